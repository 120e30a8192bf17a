"""The CGI script that runs the Windows build under Wine: failed starts tried again, the body read by its length."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WRAPPER = ROOT / "scripts" / "folderview-wine.cgi"
START_LIMIT = 1  # seconds the script waits for a silent start

# A stand-in for wine: each run takes the next behaviour of the list in plan, then echoes its
# input after a header, as the program does.
FAKE_WINE = r"""#!/bin/sh
dir=$(dirname "$0")
n=$(cat "$dir/runs" 2>/dev/null || echo 0)
n=$((n + 1))
echo "$n" > "$dir/runs"
what=$(sed -n "${n}p" "$dir/plan")
case $what in
  hang) exec sleep 1000 ;;
  silent) exit 0 ;;
  slow) printf 'Status: 200 OK\r\n'; sleep 3 ;;
esac
printf 'Content-type: text/plain\r\n\r\n'
cat
"""


class WineWrapper(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="fv-wine-wrapper-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        shutil.copy(WRAPPER, self.dir / "folderview.cgi")
        (self.dir / "folderview.exe").write_bytes(b"")
        wine = self.dir / "wine"
        wine.write_text(FAKE_WINE)
        wine.chmod(0o755)

    def run_wrapper(self, plan, body, keep_input_open=False):
        (self.dir / "plan").write_text("\n".join(plan) + "\n")
        env = {"PATH": f"{self.dir}:/usr/bin:/bin", "FOLDERVIEW_WINE_START_LIMIT": str(START_LIMIT),
               "REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(body))}
        began = time.monotonic()
        p = subprocess.Popen([str(self.dir / "folderview.cgi")], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        p.stdin.write(body)
        p.stdin.flush()
        held, p.stdin = p.stdin, None
        if not keep_input_open:
            held.close()
        try:
            out, _ = p.communicate(timeout=30)
        finally:
            held.close()
            p.kill()
        runs = int((self.dir / "runs").read_text())
        return out, runs, time.monotonic() - began

    def test_failed_starts_are_tried_again_with_the_whole_body(self):
        reply = b"Content-type: text/plain\r\n\r\nSELECT_PATH=%5Cd"
        cases = [
            # plan of runs, runs expected
            (["ok"], 1),
            (["hang", "ok"], 2),
            (["silent", "ok"], 2),
            (["hang", "silent", "ok"], 3),
        ]
        for plan, runs_expected in cases:
            with self.subTest(plan=plan):
                (self.dir / "runs").unlink(missing_ok=True)
                out, runs, took = self.run_wrapper(plan, b"SELECT_PATH=%5Cd")
                self.assertEqual(out, reply)
                self.assertEqual(runs, runs_expected)
                # A stuck start costs its limit, not the test's whole patience.
                self.assertLess(took, START_LIMIT * plan.count("hang") + 10)

    def test_a_reply_that_has_begun_is_never_cut(self):
        out, runs, _ = self.run_wrapper(["slow"], b"x=1")
        self.assertEqual(out, b"Status: 200 OK\r\nContent-type: text/plain\r\n\r\nx=1")
        self.assertEqual(runs, 1)

    def test_the_body_is_read_by_its_length_when_the_input_stays_open(self):
        out, runs, _ = self.run_wrapper(["ok"], b"SELECT_PATH=%5C", keep_input_open=True)
        self.assertEqual(out, b"Content-type: text/plain\r\n\r\nSELECT_PATH=%5C")
        self.assertEqual(runs, 1)


if __name__ == "__main__":
    unittest.main()
