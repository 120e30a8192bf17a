"""folderview-setup on copies of the package's configuration: the settings file and every snippet name one folder and address, in the settings file's own encoding, which the program then reads."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("FOLDERVIEW_BUILD", ROOT / "build"))
SETUP = ROOT / "packaging" / "debian" / "folderview-setup"
# Where the package puts each file, below /etc.
PLACES = {
    "folderview/folderview.env": ROOT / "config" / "folderview.env",
    "apache2/conf-available/folderview.conf": ROOT / "packaging/servers/apache2/folderview.conf",
    "apache2/conf-available/folderview-fastcgi.conf":
        ROOT / "packaging/servers/apache2/folderview-fastcgi.conf",
    "lighttpd/conf-available/50-folderview.conf":
        ROOT / "packaging/servers/lighttpd/50-folderview.conf",
    "nginx/snippets/folderview.conf": ROOT / "packaging/servers/nginx/folderview.conf",
    "nginx/snippets/folderview-fastcgi.conf":
        ROOT / "packaging/servers/nginx/folderview-fastcgi.conf",
}


class SetupCommand(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="fv-setup-"))
        self.addCleanup(shutil.rmtree, self.tmp)
        self.etc = self.tmp / "etc"
        for place, source in PLACES.items():
            (self.etc / place).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(source, self.etc / place)
        self.tree = self.tmp / "共有"  # a Japanese folder name
        (self.tree / "書類").mkdir(parents=True)

    def setup(self, *args):
        return subprocess.run(["sh", str(SETUP), "--etc", str(self.etc), *args],
                              capture_output=True, timeout=30)

    def read(self, place):
        return (self.etc / place).read_bytes()

    def page(self):
        """The root folder page of the built program reading the written settings file."""
        cgi = self.tmp / "cgi"
        cgi.mkdir()
        shutil.copy(BUILD / "folderview.cgi", cgi)
        shutil.copy(self.etc / "folderview/folderview.env", cgi)
        env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET",
               "SCRIPT_NAME": "/cgi-bin/folderview.cgi"}
        done = subprocess.run([str(cgi / "folderview.cgi")], env=env, cwd=cgi,
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_every_place_names_the_folder(self):
        done = self.setup(str(self.tree) + "/", "/pub/")
        self.assertEqual(done.returncode, 0, done.stderr)
        folder = str(self.tree).encode()
        settings = self.read("folderview/folderview.env")
        # The sample settings file is Shift-JIS with CR LF line ends, and stays so.
        self.assertIn(b"FILE_PATH=" + str(self.tree).encode("cp932") + b"\r\n", settings)
        self.assertIn(b"FILE_URL=/pub\r\n", settings)
        self.assertIn(b"ROOT_NAME=" + "共有フォルダ".encode("cp932") + b"\r\n", settings)
        for place in ("apache2/conf-available/folderview.conf",
                      "apache2/conf-available/folderview-fastcgi.conf"):
            self.assertIn(b"\nDefine FOLDERVIEW_FILE_PATH " + folder + b"\n", self.read(place))
            self.assertIn(b"\nDefine FOLDERVIEW_FILE_URL /pub\n", self.read(place))
        lighttpd = self.read("lighttpd/conf-available/50-folderview.conf")
        self.assertIn(b'\nvar.folderview_file_path = "' + folder + b'/"\n', lighttpd)
        self.assertIn(b'\nvar.folderview_file_url = "/pub/"\n', lighttpd)
        for place in ("nginx/snippets/folderview.conf", "nginx/snippets/folderview-fastcgi.conf"):
            self.assertIn(b"\nlocation /pub/ {\n    alias " + folder + b"/;\n", self.read(place))
            self.assertIn(b"location = /cgi-bin/folderview.cgi {", self.read(place))
        self.assertIn("書類".encode("cp932"), self.page())
        # Run again, nothing changes.
        before = {place: self.read(place) for place in PLACES}
        self.assertEqual(self.setup(str(self.tree), "/pub").returncode, 0)
        self.assertEqual({place: self.read(place) for place in PLACES}, before)

    def test_utf8_settings_file_gets_the_folder_in_utf8(self):
        place = self.etc / "folderview/folderview.env"
        place.write_bytes("ROOT_NAME=共有\nFILE_URL=/x\n".encode("utf-8"))
        self.assertEqual(self.setup(str(self.tree)).returncode, 0)
        self.assertEqual(place.read_bytes(), ("ROOT_NAME=共有\nFILE_URL=/files\nFILE_PATH=%s\n"
                                              % self.tree).encode("utf-8"))
        page = self.page()
        self.assertIn("書類".encode("cp932"), page)
        self.assertIn("<TITLE>共有</TITLE>".encode("cp932"), page)

    def files(self):
        return sorted(str(p.relative_to(self.etc)) for p in self.etc.rglob("*") if p.is_file())

    def test_cut_short_by_a_closed_pipe_leaves_every_file_written_and_nothing_else(self):
        # "folderview-setup ... | head -1": the reader is gone before the first line.
        reader, writer = os.pipe()
        os.close(reader)
        done = subprocess.run(["sh", str(SETUP), "--etc", str(self.etc), str(self.tree), "/docs"],
                              stdout=writer, stderr=subprocess.PIPE, timeout=30)
        os.close(writer)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(self.files(), sorted(PLACES))
        lighttpd = self.read("lighttpd/conf-available/50-folderview.conf")
        self.assertIn(b'\nvar.folderview_file_url = "/docs/"\n', lighttpd)
        for place in ("nginx/snippets/folderview.conf", "nginx/snippets/folderview-fastcgi.conf"):
            self.assertIn(b"\nlocation /docs/ {\n", self.read(place))

    def test_a_link_is_written_through_and_modes_are_kept(self):
        place = self.etc / "lighttpd/conf-available/50-folderview.conf"
        kept = self.tmp / "kept.conf"
        shutil.move(place, kept)
        place.symlink_to(kept)
        os.chmod(self.etc / "folderview/folderview.env", 0o640)
        self.assertEqual(self.setup(str(self.tree)).returncode, 0)
        self.assertTrue(place.is_symlink())
        self.assertIn(b'var.folderview_file_path = "%s/"' % str(self.tree).encode(), kept.read_bytes())
        self.assertEqual(os.stat(self.etc / "folderview/folderview.env").st_mode & 0o777, 0o640)
        self.assertEqual(self.files(), sorted(PLACES))

    def test_refused(self):
        before = {place: self.read(place) for place in PLACES}
        for args in (["relative/x"], ["/"], ["/a b"], ["/a;b"], ["/srv/x", "files"],
                     ["/srv/x", "/cgi-bin/x"], ["/srv/x", "/資料"], ["/srv/é☃"]):
            with self.subTest(args):
                done = self.setup(*args)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(b"folderview-setup:", done.stderr)
        self.assertEqual({place: self.read(place) for place in PLACES}, before)


if __name__ == "__main__":
    unittest.main()
