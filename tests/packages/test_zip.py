"""The Windows zip: exactly the files an IIS folder needs, and the unpacked folder working in place under Wine."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

ZIP = os.environ.get("FOLDERVIEW_ZIP")
UNPACKED = os.environ.get("FOLDERVIEW_UNPACKED")  # the zip unpacked into C:\inetpub\folderview
ICONS = os.environ.get("FOLDERVIEW_ICONS")  # the build's IMAGES folder
GUIDES = ("README-IIS-en.txt", "README-IIS-ja.txt")
# The CGI handler, the FastCGI handler, and the browsed folder's own web.config.
CONFIGS = ("web.config", "web.fastcgi.config", "web.share.config")
BOM = b"\xef\xbb\xbf"
# How every folder page begins: its header, in text mode, and the page.
PAGE_HEAD = b"Content-type: text/html; charset=Shift_JIS\r\n\r\n<HTML>"


def setUpModule():
    if not (ZIP and UNPACKED and ICONS):
        raise unittest.SkipTest("set FOLDERVIEW_ZIP, FOLDERVIEW_UNPACKED and FOLDERVIEW_ICONS")


def member(name):
    with zipfile.ZipFile(ZIP) as z:
        return z.read(name)


def windows_lines(case, data):
    """The lines of a text that has CR LF after every line and no line feed alone."""
    case.assertTrue(data.endswith(b"\r\n"))
    case.assertEqual(data.count(b"\n"), data.count(b"\r\n"))
    return data[:-2].split(b"\r\n")


class Contents(unittest.TestCase):
    def test_exactly_the_listed_files(self):
        icons = sorted(n for n in os.listdir(ICONS) if n.endswith(".gif"))
        self.assertIn("folder.gif", icons)
        expected = {"folderview.exe", "folderview.env", *CONFIGS, *GUIDES}
        expected |= {"IMAGES/" + n for n in icons}
        with zipfile.ZipFile(ZIP) as z:
            names = {n for n in z.namelist() if not n.endswith("/")}
            folders = {n for n in z.namelist() if n.endswith("/")}
        self.assertEqual(names, expected)
        self.assertLessEqual(folders, {"IMAGES/"})
        for name in icons:
            with open(os.path.join(ICONS, name), "rb") as f:
                self.assertEqual(member("IMAGES/" + name), f.read(), name)

    def test_sample_settings_in_shift_jis_with_cr_lf(self):
        lines = [l.decode("cp932") for l in windows_lines(self, member("folderview.env"))]
        settings = dict(l.split("=", 1) for l in lines)
        self.assertEqual(len(settings), len(lines), "a NAME=VALUE on every line")
        self.assertTrue(settings["FILE_PATH"].startswith(("C:\\", "D:\\")))
        self.assertFalse(settings["FILE_PATH"].endswith("\\"))
        self.assertIn("FILE_URL", settings)
        self.assertTrue(any(ord(c) > 0x7F for c in settings["ROOT_NAME"]))

    def test_guides_open_in_notepad_and_name_the_steps(self):
        for name in GUIDES:
            with self.subTest(name):
                data = member(name)
                self.assertTrue(data.startswith(BOM))
                text = b"\n".join(windows_lines(self, data[len(BOM):])).decode("utf-8")
                first = text.split("\n", 1)[0]
                self.assertRegex(first, r"^folderview \d+\.\d+\.\d+ ")
                for needed in ("C:\\inetpub\\folderview", "folderview.exe", *CONFIGS,
                               "FILE_PATH", "FILE_URL", "CGI", "FastCGI", ".env", "icacls",
                               "IUSR", "allowDoubleEscaping", "requestTimeout",
                               "responseBufferLimit", "stderrMode", "maxQueryString", "maxUrl"):
                    self.assertIn(needed, text)
        japanese = member("README-IIS-ja.txt").decode("utf-8-sig")
        self.assertIn("インストール", japanese)

    def test_web_configs_run_only_the_program_and_hide_the_settings(self):
        for name, module in (("web.config", "CgiModule"), ("web.fastcgi.config", "FastCgiModule")):
            with self.subTest(name):
                data = member(name)
                windows_lines(self, data)
                config = ET.fromstring(data)
                handlers = config.find("system.webServer/handlers")
                added = [(h.get("path"), h.get("modules")) for h in handlers.findall("add")]
                self.assertEqual(added, [("folderview.exe", module)])
                filtering = config.find("system.webServer/security/requestFiltering")
                denied = [e.get("fileExtension") for e in filtering.findall("fileExtensions/add")
                          if e.get("allowed") == "false"]
                self.assertIn(".env", denied)
                hidden = [s.get("segment") for s in filtering.findall("hiddenSegments/add")]
                self.assertIn("folderview.env", hidden)
                # Nothing else of the folder, the guides among them, is sent as a file.
                self.assertIn("StaticFile", [h.get("name") for h in handlers.findall("remove")])
        handlers = ET.fromstring(member("web.config")).find("system.webServer/handlers")
        self.assertIn("Execute", handlers.get("accessPolicy"))

    def test_the_configs_name_only_files_that_the_zip_holds(self):
        with zipfile.ZipFile(ZIP) as z:
            names = set(z.namelist())
        for name in CONFIGS:
            with self.subTest(name):
                comments = " ".join(re.findall(r"<!--(.*?)-->", member(name).decode(), re.S))
                # The guides and pages they send the reader to; a file of the sources is named
                # with its folder (docs/windows.md).
                named = set(re.findall(r"(?<![\w/.-])(?:[\w-]+\.md|README[\w-]*\.txt)\b",
                                       comments))
                self.assertLessEqual(named, names)

    def test_the_handlers_section_unlocked_where_the_configs_set_it_alone(self):
        # Each of the three configs holds a handlers section, which IIS locks by default.
        for name in CONFIGS:
            self.assertIsNotNone(ET.fromstring(member(name)).find("system.webServer/handlers"))
        for guide in GUIDES:
            with self.subTest(guide):
                text = member(guide).decode("utf-8-sig")
                for place in ("cgi-bin", "share"):
                    self.assertIn('appcmd unlock config "Default Web Site/%s" '
                                  "-section:system.webServer/handlers -commitpath:apphost" % place,
                                  text)
                # Unlocked for every site of the server, it is named only as what not to do.
                self.assertNotRegex(text, r"(?m)^ +appcmd unlock config /section")
                # Files of unknown types from the browsed folder.
                self.assertIn("fileExtension='.',mimeType='application/octet-stream'", text)

    def test_the_browsed_folder_sends_static_files_and_takes_double_escapes(self):
        data = member("web.share.config")
        windows_lines(self, data)
        config = ET.fromstring(data)
        # Read alone: no script or program handler there, so a second decoding never happens.
        self.assertEqual(config.find("system.webServer/handlers").get("accessPolicy"), "Read")
        filtering = config.find("system.webServer/security/requestFiltering")
        self.assertEqual(filtering.get("allowDoubleEscaping"), "true")


class UnpackedInPlace(unittest.TestCase):
    """The unpacked folder as the guide leaves it: only FILE_PATH and FILE_URL filled in."""

    def setUp(self):
        self.settings = os.path.join(UNPACKED, "folderview.env")
        with open(self.settings, "rb") as f:
            self.sample = f.read()
        self.addCleanup(self.restore)
        self.tree = tempfile.mkdtemp(prefix="folderview-zip-")
        self.addCleanup(shutil.rmtree, self.tree)
        os.makedirs(os.path.join(self.tree, "報告書"))
        with open(os.path.join(self.tree, "a.log"), "wb") as f:
            f.write(b"one\ntwo\n")
        filled = []
        for line in self.sample.split(b"\r\n"):
            if line.startswith(b"FILE_PATH="):
                line = b"FILE_PATH=Z:" + self.tree.replace("/", "\\").encode()
            elif line.startswith(b"FILE_URL="):
                line = b"FILE_URL=/files"
            filled.append(line)
        with open(self.settings, "wb") as f:
            f.write(b"\r\n".join(filled))

    def restore(self):
        with open(self.settings, "wb") as f:
            f.write(self.sample)

    def run_program(self, query):
        env = {k: v for k, v in os.environ.items()
               if k in ("PATH", "HOME", "LANG") or k.startswith(("WINE", "LC_"))}
        env.update(REQUEST_METHOD="GET", QUERY_STRING=query, GATEWAY_INTERFACE="CGI/1.1",
                   SCRIPT_NAME="/cgi-bin/folderview.exe")
        done = subprocess.run(["wine", "C:\\inetpub\\folderview\\folderview.exe"], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr[-400:])
        return done.stdout

    def test_folder_page_text_and_icon(self):
        page = self.run_program("")
        self.assertTrue(page.startswith(PAGE_HEAD), page[:200])
        self.assertIn("報告書".encode("cp932"), page)
        self.assertIn(b"a.log", page)
        self.assertIn("共有フォルダ".encode("cp932"), page)
        self.assertEqual(self.run_program("SELECT_PATH=%5Ca.log&FLAG=1"),
                         b"Content-type: text/plain\r\n\r\none\ntwo\n")
        with open(os.path.join(UNPACKED, "IMAGES", "folder.gif"), "rb") as f:
            icon = f.read()
        self.assertEqual(self.run_program("IMAGE=folder.gif"),
                         b"Content-type: image/gif\n\n" + icon)


if __name__ == "__main__":
    unittest.main()
