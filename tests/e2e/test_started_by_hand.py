"""Started by hand outside a web server: the version on standard error, the reply bytes unchanged."""

import os
import pty
import re
import subprocess
import unittest

import harness
from harness import SCRIPT_NAME, native_command, native_env_value, runner_keeps


def setUpModule():
    harness.require_program()


def project_version():
    with open(os.path.join(harness.REPO, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(folderview VERSION (\S+)", f.read()).group(1)


def visible(terminal_text):
    """The characters a terminal shows, without blanks: Wine's console draws the text with
    cursor movements between the characters, and a blank as a step to the right."""
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\s", b"", terminal_text)


def run(site, env, args=(), terminal=False):
    """One run with standard error on a terminal or a pipe; returns (stdout, stderr, status)."""
    full = {k: v for k, v in os.environ.items() if harness.RUNNER and runner_keeps(k)}
    full.update({k: native_env_value(v) for k, v in env.items()})
    full = {k: os.fsencode(v) if isinstance(v, str) else v for k, v in full.items()}
    command = native_command(site.program) + list(args)
    if terminal:
        leader, follower = pty.openpty()
        try:
            proc = subprocess.Popen(command, cwd=site.cgi, env=full, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=follower)
        finally:
            os.close(follower)
        out = proc.stdout.read()
        proc.wait(timeout=30)
        err = b""
        while True:
            try:
                piece = os.read(leader, 4096)
            except OSError:  # the terminal is gone once the program has ended
                break
            if not piece:
                break
            err += piece
        os.close(leader)
        return out, err, proc.returncode
    proc = subprocess.run(command, cwd=site.cgi, env=full, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)
    return proc.stdout, proc.stderr, proc.returncode


class StartedByHand(harness.SiteTestCase):
    def test_notice_only_for_a_terminal_outside_a_web_server(self):
        site = self.site()
        site.file("a.log", b"A")
        get = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": SCRIPT_NAME, "QUERY_STRING": "x"}
        expected, _, status = run(site, get)
        self.assertEqual(status, 0)
        self.assertTrue(expected.startswith(b"Content-type: text/html; charset=Shift_JIS\r\n"),
                        expected[:80])
        cgi = dict(get, GATEWAY_INTERFACE="CGI/1.1")
        cases = [
            # (what, environment, arguments, terminal, notice expected)
            ("by hand", get, (), True, True),
            ("by hand, a query as arguments", get, ("x",), True, True),
            ("a web server with a terminal", cgi, (), True, False),
            ("a query as arguments alone", get, ("x",), False, False),
            ("a web server", cgi, ("x",), False, False),
        ]
        for what, env, args, terminal, notice in cases:
            with self.subTest(what):
                out, err, status = run(site, env, args, terminal)
                self.assertEqual(out, expected)
                self.assertEqual(status, 0)
                if not notice:
                    self.assertEqual(err, b"")
                    continue
                shown = visible(err)
                self.assertIn(b"folderview" + project_version().encode() + b":", shown)
                self.assertIn(b"Settingsfile:", shown)
                self.assertIn(b"folderview.env", shown)


if __name__ == "__main__":
    unittest.main()
