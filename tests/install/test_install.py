"""The installed cgi-bin folder with the demo tree: every folder page, every icon they name, and a reinstall."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("FOLDERVIEW_BUILD", ROOT / "build"))
# How every folder page begins: its header, in text mode, and the page.
PAGE_HEAD = b"Content-type: text/html; charset=Shift_JIS\r\n\r\n<HTML>"

class InstalledLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="fv-install-"))
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(cls.tmp)],
                       check=True, stdout=subprocess.DEVNULL)
        cls.cgi = cls.tmp / "cgi-bin"
        cls.tree = cls.tmp / "share"
        shutil.copytree(ROOT / "demo", cls.tree, symlinks=True)
        # Point the installed sample settings at the demo tree, keeping the rest of the file.
        settings = cls.cgi / "folderview.env"
        lines = settings.read_bytes().split(b"\r\n")
        lines = [b"FILE_PATH=" + bytes(cls.tree) if l.startswith(b"FILE_PATH=") else l for l in lines]
        settings.write_bytes(b"\r\n".join(lines))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_cgi(self, env, body=b""):
        full = {"PATH": "/usr/bin:/bin", "SCRIPT_NAME": "/cgi-bin/folderview.cgi", "TZ": "UTC0"}
        full.update(env)
        p = subprocess.run([str(self.cgi / "folderview.cgi")], input=body, env=full,
                           cwd=self.cgi, capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout[:400])
        return p.stdout

    def test_reinstall_keeps_settings(self):
        settings = self.cgi / "folderview.env"
        before = settings.read_bytes()
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(self.tmp)],
                       check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(settings.read_bytes(), before)

    def test_every_icon_of_every_folder_page_is_sent(self):
        folders = [""] + ["\\" + str(p.relative_to(self.tree)).replace("/", "\\")
                          for p in sorted(self.tree.rglob("*")) if p.is_dir()]
        seen = set()
        for folder in folders:
            encoded = folder.encode("cp932", "xmlcharrefreplace")  # as the program holds names
            body = b"SELECT_PATH=" + b"".join(b"%%%02X" % c for c in encoded) + b"&FLAG=0"
            page = self.run_cgi({"REQUEST_METHOD": "POST", "CONTENT_TYPE":
                                 "application/x-www-form-urlencoded",
                                 "CONTENT_LENGTH": str(len(body))}, body)
            self.assertTrue(page.startswith(PAGE_HEAD), folder)
            seen.update(re.findall(rb'\?IMAGE=([^"]+)"', page))
        self.assertIn(b"disk.gif", seen)
        self.assertIn(b"folder.gif", seen)
        for name in sorted(seen):
            with self.subTest(icon=name):
                reply = self.run_cgi({"REQUEST_METHOD": "GET", "QUERY_STRING": "IMAGE=" +
                                      name.decode("latin-1")})
                self.assertTrue(reply.startswith(b"Content-type: image/gif\n\nGIF89a"), reply[:60])


if __name__ == "__main__":
    unittest.main()
