"""Memory running out during a folder page: the error page follows what was written, status 1."""
import os
import resource
import subprocess
import unittest

import harness


@unittest.skipIf(harness.windows_paths(), "address-space limits are set on the POSIX build only")
@unittest.skipIf(harness.SANITIZED, "AddressSanitizer reserves terabytes of address space at start")
class MemoryRunsOut(unittest.TestCase):
    def test_every_limit_ends_in_the_page_or_the_error_page(self):
        harness.require_program()
        cases = [
            ("the root", ""),
            # named in other letters: the name is found by reading the parent folder
            ("a folder found by its name's letters", harness.form(SELECT_PATH="\\SUB", FLAG="0")),
        ]
        with harness.Site() as site:
            os.makedirs(os.path.join(site.share, "sub"))
            for i in range(3000):
                site.file("f%04d-%s.txt" % (i, "x" * 200))
                site.file("sub/f%04d-%s.txt" % (i, "x" * 200))
            for label, query in cases:
                with self.subTest(label):
                    self.walk_down_the_limits(site, query)

    def walk_down_the_limits(self, site, query):
        env = {"REQUEST_METHOD": "GET", "QUERY_STRING": query,
               "SCRIPT_NAME": harness.SCRIPT_NAME}

        def run(limit):
            def cap():
                resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            p = subprocess.run([site.program], env=env, cwd=site.cgi, capture_output=True,
                               preexec_fn=cap, timeout=30)
            return p.stdout, p.returncode

        full, status = run(resource.RLIM_INFINITY)
        self.assertEqual(status, 0)
        self.assertIn(b"f2999-", full)
        head = full[:full.index(b"<FORM")]
        error = harness.error_page(harness.MSG_NO_MEMORY)
        # Find the least limit under which the page is complete, then walk down from there
        # to where the program can no longer start: every run in between ends with the
        # error page after what was written so far.
        low, high = 1 << 20, 1 << 32
        while high - low > 64 << 10:
            middle = (low + high) // 2
            if run(middle)[1] == 0:
                high = middle
            else:
                low = middle
        failures = 0
        limit = high - (128 << 10)
        while limit > 1 << 20:
            out, status = run(limit)
            limit -= 256 << 10
            if status == 0:
                self.assertEqual(out, full, limit)
                continue
            if not out.startswith(head):
                break  # too little memory to start at all
            self.assertEqual(status, 1, (limit, out[-300:]))
            self.assertTrue(out.endswith(error), (limit, out[-300:]))
            failures += 1
        self.assertGreater(failures, 0, "no limit made the scan run out of memory")

if __name__ == "__main__":
    unittest.main()
