"""End-to-end checks of start-up, the settings file, request assembly from GET and POST, field selection and decoding, refused paths and the dispatch."""

import os
import time
import unittest

import harness
from harness import (ICON_HEADER_ALONE, ICON_HEADER_SENT, MSG_CANNOT_OPEN,
                     MSG_CANNOT_OPEN_SETTINGS, MSG_NO_SETTINGS_NAME, SCRIPT_NAME,
                     TEXT_HEADER, cat, error_page, form, sj)
from test_folder_page import folder_row, page, path_row


def setUpModule():
    harness.require_program()


FOLDER_ICON = b"GIF89a\x10\x00\x0a\x1a\x0d\x0a\xff\x00;"

# The files live in f/, so that the root page stays one row long; e/ is an
# empty folder whose page shows that the folder page was chosen.
FILES = {
    "f/a.txt": b"A",
    "f/b.txt": b"B",
    "f/a b.txt": b"A-B",
    "f/%zz.txt": b"Z",
    "f/p%": b"P",
    "f/q%4": b"Q",
    "f/表.txt": b"HYO",
    "f/表..": b"K",
    "f/a..b": b"A..B",
    "f/...x": b"DOTS-X",
    "f/x...": b"X-DOTS",
    "f/.hidden": b"HIDDEN",
    "f/ポ.txt": b"PO",
}

ROOT_FOLDERS = [folder_row(1, r"\\e", "e"), folder_row(1, r"\\f", "f")]
ROOT = page(folders=ROOT_FOLDERS)
PAGE_E = page(path_rows=[path_row(1, r"\\e", "e")])
REFUSED = error_page(MSG_CANNOT_OPEN)


def text(body):
    return TEXT_HEADER + body


def fixture(site):
    site.folder("e")
    for rel, data in FILES.items():
        site.file(rel, data)
    site.icon("folder.gif", FOLDER_ICON)
    return site


A = form(SELECT_PATH="\\f\\a.txt", FLAG="1")
B = form(SELECT_PATH="\\f\\b.txt", FLAG="1")


class RequestCase(harness.SiteTestCase):

    def setUp(self):
        self.s = fixture(self.site())

    def check(self, got, expected, status=0):
        out, code = got
        self.assertEqual(out, expected)
        self.assertEqual(code, status)


# ------------------------------------------------------------ request text


class RequestTextTest(RequestCase):

    def post(self, body, query=None, length=None, ctype="application/x-www-form-urlencoded",
             method="POST"):
        env = {"REQUEST_METHOD": method, "SCRIPT_NAME": SCRIPT_NAME}
        body = sj(body)
        if query is not None:
            env["QUERY_STRING"] = query
        if length is not False:
            env["CONTENT_LENGTH"] = str(len(body)) if length is None else length
        if ctype is not None:
            env["CONTENT_TYPE"] = ctype
        return self.s.run(env=env, stdin=body)

    def test_get(self):
        cases = [
            ("query string", A, text(b"A")),
            ("empty query string", "", ROOT),
        ]
        for label, query, expected in cases:
            with self.subTest(label):
                self.check(self.s.get(query), expected)
        with self.subTest("no query string"):
            self.check(self.s.get(), ROOT)
        with self.subTest("the body of a GET is not read"):
            self.check(self.post(B, query=A, method="GET"), text(b"A"))
            self.check(self.post(B, method="GET"), ROOT)

    def test_post(self):
        long_junk = "JUNK=" + "x" * 30000 + "&"
        cases = [
            # (label, body, query, CONTENT_LENGTH or None for the body's, expected)
            ("body alone", B, None, None, text(b"B")),
            ("body and query string joined", form(SELECT_PATH="\\f\\b.txt"), "FLAG=1", None,
             text(b"B")),
            ("query string supplies what the body lacks", "FLAG=1",
             form(SELECT_PATH="\\f\\a.txt"), None, text(b"A")),
            ("body comes before the query string", B, A, None, text(b"B")),
            ("length 0 takes the query string", B, A, "0", text(b"A")),
            ("negative length gives an empty request", B, A, "-1", ROOT),
            ("input ends before the first byte", b"", A, "5", ROOT),
            ("at most CONTENT_LENGTH bytes", B + "junk", None, str(len(B)), text(b"B")),
            ("input shorter than CONTENT_LENGTH", B, None, str(len(B) + 100), text(b"B")),
            ("reading stops after a line feed", b"FLAG=1\n" + sj(B), A, None, text(b"A")),
            ("CRLF at the end of the body", sj(B) + b"\r\n", None, None, text(b"B")),
            ("length with blanks and sign", B, None, "  +%d" % len(B), text(b"B")),
            ("length that is no number reads nothing", B, A, "abc", text(b"A")),
            ("body longer than 20,000 bytes", long_junk + B, None, None, text(b"B")),
            ("input read as text ends at 0x1A", sj(B) + b"\x1ajunk", None, None, text(b"B")),
        ]
        for label, body, query, length, expected in cases:
            with self.subTest(label):
                self.check(self.post(body, query=query, length=length), expected)

    def test_post_that_is_not_read(self):
        cases = [
            ("no CONTENT_TYPE", dict(ctype=None)),
            ("no CONTENT_LENGTH", dict(length=False)),
            ("lower-case method", dict(method="post")),
            ("other method", dict(method="PUT")),
        ]
        for label, kwargs in cases:
            with self.subTest(label):
                self.check(self.post(B, query=A, **kwargs), ROOT)
        with self.subTest("no REQUEST_METHOD at all"):
            self.check(self.s.run(env={"QUERY_STRING": A, "SCRIPT_NAME": SCRIPT_NAME}), ROOT)
        with self.subTest("lower-case GET"):
            self.check(self.post(B, query=A, method="get"), ROOT)
        with self.subTest("variable names match without regard to case"):
            self.check(self.s.run(env={"Request_Method": "GET", "query_string": A}),
                       text(b"A"))

    def test_body_is_form_fields_whatever_its_type(self):
        self.check(self.post(B, ctype="text/plain"), text(b"B"))
        self.check(self.post(B, ctype=""), text(b"B"))


# ------------------------------------------------------------ fields


class FieldsTest(RequestCase):

    def test_field_selection(self):
        cases = [
            ("first occurrence wins",
             "FLAG=1&SELECT_PATH=%5Cf%5Ca.txt&SELECT_PATH=%5Cf%5Cb.txt", b"A"),
            ("key found inside another name", "SELECT_PATH=%5Cf%5Ca.txt&XFLAG=1", b"A"),
            ("key found inside a longer key first",
             "XSELECT_PATH=%5Cf%5Cb.txt&SELECT_PATH=%5Cf%5Ca.txt&FLAG=1", b"B"),
            ("value ends at a carriage return", "SELECT_PATH=%5Cf%5Ca.txt\rjunk&FLAG=1", b"A"),
            ("value ends at a line feed", "SELECT_PATH=%5Cf%5Ca.txt\njunk&FLAG=1", b"A"),
        ]
        for label, query, body in cases:
            with self.subTest(label):
                self.check(self.s.get(query), text(body))
        with self.subTest("keys match with case: no path is the root folder, not a file"):
            self.check(self.s.get("select_path=%5Cf%5Ca.txt&FLAG=1"), REFUSED, status=1)

    def test_decoding_and_trimming(self):
        cases = [
            ("plus is a blank", "%5Cf%5Ca+b.txt", b"A-B"),
            ("blanks trimmed", "+%5Cf%5Ca.txt+", b"A"),
            ("tab and line feed trimmed", "%09%5Cf%5Ca.txt%0A", b"A"),
            ("0xA1 0xA1 pairs trimmed", "%A1%A1+%5Cf%5Ca.txt%A1%A1", b"A"),
            ("lower-case hexadecimal digits", "%5cf%5ca.txt", b"A"),
            ("bad escape kept as it is", "%5Cf%5C%zz.txt", b"Z"),
            ("percent at the end kept", "%5Cf%5Cp%", b"P"),
            ("percent with one digit kept", "%5Cf%5Cq%4", b"Q"),
            ("zero byte ends the value", "%5Cf%5Ca.txt%00.bak", b"A"),
            ("escaped Shift-JIS with 0x5C second byte", "%5Cf%5C%95%5C.txt", b"HYO"),
        ]
        for label, value, body in cases:
            with self.subTest(label):
                self.check(self.s.get("SELECT_PATH=" + value + "&FLAG=1"), text(body))
        with self.subTest("raw Shift-JIS bytes in the query string"):
            query = b"SELECT_PATH=\\f\\" + sj("表") + b".txt&FLAG=1"
            self.check(self.s.get(query), text(b"HYO"))

    def test_flag(self):
        cases = [
            ("1", text(b"A")),
            ("%31", text(b"A")),
            ("+1+", text(b"A")),
            ("+" * 25000 + "1", text(b"A")),
            ("0", None),
            ("2", None),
            ("", None),
            ("01", None),
            ("1x", None),
        ]
        for flag, expected in cases:
            with self.subTest(flag=flag[:10]):
                if expected is None:
                    self.check(self.s.get("SELECT_PATH=%5Ce&FLAG=" + flag), PAGE_E)
                else:
                    self.check(self.s.get("SELECT_PATH=%5Cf%5Ca.txt&FLAG=" + flag), expected)

    def test_image_is_dispatched_first(self):
        icon = ICON_HEADER_SENT + FOLDER_ICON
        cases = [
            ("over FLAG=1", "IMAGE=folder.gif&FLAG=1&SELECT_PATH=%5Cf%5Ca.txt", icon),
            ("the path is not checked", "SELECT_PATH=%5C..%5Cx&IMAGE=folder.gif", icon),
            ("posted", None, icon),
            ("a blank name is no icon request", "IMAGE=+&" + A, text(b"A")),
        ]
        for label, query, expected in cases:
            with self.subTest(label):
                if query is None:
                    got = self.s.post("IMAGE=folder.gif")
                else:
                    got = self.s.get(query)
                self.check(got, expected)


# ------------------------------------------------------------ refusals


class RefusedPathTest(harness.SiteTestCase):

    REFUSED_PATHS = [
        "\\..\\windows",
        "\\f\\..\\..",
        "\\f\\..\\f\\a.txt",
        "\\f\\..",
        "\\..",
        "..",
        "/../f/a.txt",
        "\\f/../..",
        "C:\\x",
        "\\f\\a:b",
        '\\f\\a"b',
        "\\f\\a<b",
        "\\f\\a>b",
        "f\\a.txt",   # no leading separator: FILE_PATH + "f..." names a sibling
        "2\\secret",
        b"\\\x83:x",  # a byte below 0x40 is never a second byte
        b"\\\x83\"x",
        b"\\\x83>x",
        b"\\\x83/..",
        cat("\\", "表", "\\.."),  # 0x95 0x5C does not hide the separator after it
        # Components of dots and spaces alone: a platform may read any of them as a step up.
        "\\...",
        "\\.",
        "\\f\\.\\a.txt",
        "\\.. ",
        "\\. .",
        "\\ ..\\x",
        "\\f\\ \\a.txt",
    ]

    # A file planted beside the root folder; FILE_PATH is the share.
    CANARY = b"CANARY-BESIDE-THE-ROOT"
    DOT_TRAVERSALS = [
        "\\.../secret.txt",
        "/.../secret.txt",
        "/x/.../.../secret.txt",
        "\\...\\secret.txt",
        "\\.. /secret.txt",
        "/. ./secret.txt",
        "/x/.../secret.txt",
    ]

    def test_refused_paths_give_the_error_page(self):
        site = fixture(self.site(extra_settings=["BGCOLOR=red", "BACKGROUND=bg.gif"]))
        site.file("../share2/secret", b"SECRET")
        for path in self.REFUSED_PATHS:
            for flag in ("1", "0"):
                with self.subTest(path=path, flag=flag):
                    self.assertReply(site.get(form(SELECT_PATH=path, FLAG=flag)),
                                     REFUSED, status=1)
        with self.subTest("posted"):
            self.assertReply(site.post(form(SELECT_PATH="\\..\\share2\\secret", FLAG="1")),
                             REFUSED, status=1)

    def test_dots_and_spaces_never_leave_the_root(self):
        # Written with slashes, FILE_PATH is a path that the Windows build hands to the file
        # system as it stands, so the platform's own reading of "..." decides; written natively
        # (Z:\\... under Wine) it goes through the drive mapping.
        for style in ("native", "slashes"):
            site = self.site(settings=[])
            share = site.native(site.share) if style == "native" else site.share
            site.write_settings(["FILE_PATH=" + share, "TZ=UTC0"])
            site.folder("x")
            site.file("../secret.txt", self.CANARY)
            for path in self.DOT_TRAVERSALS:
                for flag in ("1", "0"):
                    for method in ("GET", "POST"):
                        with self.subTest(style=style, path=path, flag=flag, method=method):
                            request = form(SELECT_PATH=path, FLAG=flag)
                            got = site.get(request) if method == "GET" else site.post(request)
                            self.assertNotIn(self.CANARY, got[0])
                            self.assertReply(got, REFUSED, status=1)

    def test_paths_that_pass(self):
        site = fixture(self.site())
        cases = [
            ("leading slash", "/f/a.txt", b"A"),
            ("slashes and backslashes", "/f\\a.txt", b"A"),
            ("two dots after a 0x5C second byte", cat("\\f\\", "表.."), b"K"),
            ("two dots inside a name", "\\f\\a..b", b"A..B"),
            ("three dots before a name", "\\f\\...x", b"DOTS-X"),
            ("three dots after a name", "\\f\\x...", b"X-DOTS"),
            ("a dot before a name", "\\f\\.hidden", b"HIDDEN"),
            ("double-byte character 0x83 0x7C", "\\f\\ポ.txt", b"PO"),
        ]
        for label, path, body in cases:
            with self.subTest(label):
                if harness.windows_paths() and harness.sj(path).endswith(b"."):
                    # Windows drops the dots that end a file name before it looks on the disk,
                    # so no Windows file is named "表.." or "x...": there they read the files
                    # 表 and x.
                    site.file("f/" + ("表" if "表" in label or "0x5C" in label else "x"), body)
                self.assertReply(site.get(form(SELECT_PATH=path, FLAG="1")), text(body))


# ------------------------------------------------------------ start-up


class StartUpTest(harness.SiteTestCase):

    def test_missing_settings_file_error_page_then_the_request_goes_on(self):
        site = self.site(settings=None)
        fixture(site)
        server = {"FILE_PATH": site.native(site.share), "ROOT_NAME": "Top", "TZ": "UTC0"}
        message = MSG_CANNOT_OPEN_SETTINGS % site.native(site.settings_file)
        first = error_page(message)
        with self.subTest("root page"):
            self.assertReply(site.get(env=server), first + ROOT)
        with self.subTest("file text"):
            self.assertReply(site.get(A, env=server), first + text(b"A"))
        with self.subTest("nothing from the server either: no root folder to list"):
            self.assertReply(site.get(), first + error_page(MSG_CANNOT_OPEN), status=1)
        with self.subTest("icon: the switch to binary covers the unsent error page"):
            self.assertReply(site.get("IMAGE=folder.gif"),
                             first.replace(b"\r\n", b"\n") + ICON_HEADER_SENT + FOLDER_ICON)
        with self.subTest("missing icon: all in text mode"):
            self.assertReply(site.get("IMAGE=none.gif"), first + ICON_HEADER_ALONE)

    def test_message_carries_a_long_settings_path_whole(self):
        site = fixture(self.site(settings=None))
        argv0 = os.path.join(site.root, "d" * 120, "e" * 120, "folderview" + site.ext)
        settings = os.path.join(os.path.dirname(argv0), "folderview.env")
        server = {"FILE_PATH": site.native(site.share), "ROOT_NAME": "Top", "TZ": "UTC0"}
        self.assertReply(site.get(env=server, argv0=argv0),
                         error_page(MSG_CANNOT_OPEN_SETTINGS % site.native(settings)) + ROOT)

    def test_program_path_without_extension(self):
        site = fixture(self.site())
        cases = [
            ("file name without a dot", os.path.join(site.cgi, "folderview")),
            ("dot only in the folder name", os.path.join(site.root, "cgi.d", "folderview")),
        ]
        for label, argv0 in cases:
            with self.subTest(label):
                site.write_settings(site.standard_settings(),
                                    path=os.path.join(os.path.dirname(argv0), "folderview.env"))
                self.assertReply(site.get(A, argv0=argv0),
                                 error_page(MSG_NO_SETTINGS_NAME), status=1)

    def test_settings_file_is_named_after_the_program(self):
        site = fixture(self.site(settings=None))
        cases = [
            ("prog.cgi", "prog.env"),
            ("fv.test.cgi", "fv.test.env"),
        ]
        for program, settings in cases:
            with self.subTest(program):
                site.write_settings(site.standard_settings(),
                                    path=os.path.join(site.cgi, settings))
                self.assertReply(site.get(A, argv0=os.path.join(site.cgi, program)),
                                 text(b"A"))

    @unittest.skipIf(harness.RUNNER and not harness.windows_paths(),
                     "a relative program path depends on the runner")
    def test_relative_program_path_is_taken_from_the_working_folder(self):
        site = fixture(self.site())
        icon = ICON_HEADER_SENT + FOLDER_ICON
        if harness.windows_paths():
            # Windows takes the program path as given: a bare name has no folder, so
            # CURRENT_DIRECTORY is removed and no icon is found, while the settings file
            # is still opened from the working folder.
            icon = ICON_HEADER_ALONE
        self.assertReply(site.get("IMAGE=folder.gif", argv0="folderview" + site.ext), icon)
        self.assertReply(site.get(A, argv0="folderview" + site.ext), text(b"A"))

    def test_current_directory(self):
        site = fixture(self.site())
        other = os.path.join(site.root, "elsewhere")
        os.makedirs(os.path.join(other, "IMAGES"))
        with open(os.path.join(other, "IMAGES", "folder.gif"), "wb") as f:
            f.write(b"OTHER")
        sent = ICON_HEADER_SENT + FOLDER_ICON
        with self.subTest("the program's folder replaces the server's entry"):
            self.assertReply(site.get("IMAGE=folder.gif",
                                      env={"CURRENT_DIRECTORY": site.native(other)}), sent)
        with self.subTest("an empty settings line removes it"):
            site.write_settings(site.standard_settings() + ["CURRENT_DIRECTORY="])
            self.assertReply(site.get("IMAGE=folder.gif"), ICON_HEADER_ALONE)
        with self.subTest("a settings line replaces it"):
            site.write_settings(site.standard_settings() +
                                ["current_directory=" + site.native(other)])
            self.assertReply(site.get("IMAGE=folder.gif"), ICON_HEADER_SENT + b"OTHER")


class SettingsFileTest(harness.SiteTestCase):

    def root_page(self, lines, env=None, eol="\n"):
        site = self.site(omit=("ROOT_NAME",), extra_settings=lines, eol=eol)
        return site.get(env=env)

    def test_lines(self):
        cases = [
            ("plain", ["ROOT_NAME=Top"], page(title="Top")),
            ("line ends stripped", ["  ROOT_NAME=Top \t"], page(title="Top")),
            ("0xA1 0xA1 at the end stripped", [b"ROOT_NAME=Top\xa1\xa1"], page(title="Top")),
            ("single 0xA1 kept", [b"ROOT_NAME=Top\xa1"], page(title=b"Top\xa1")),
            ("blanks around '=' belong to name and value", ["ROOT_NAME = Top"],
             page(title="")),
            ("lines without a name or '=' ignored", ["=Top", "ROOT_NAME", "", "ROOT_NAME=x"],
             page(title="x")),
            ("later line wins, whatever the case", ["ROOT_NAME=One", "root_name=Two"],
             page(title="Two")),
            ("an empty value removes the entry", ["ROOT_NAME=One", "ROOT_NAME="],
             page(title="")),
            ("long line is one line",
             ["JUNK=" + "x" * 19994 + "BGCOLOR=red", "ROOT_NAME=" + "y" * 30000],
             page(title="y" * 30000)),
            ("text ends at 0x1A", [b"ROOT_NAME=Top", b"\x1aBGCOLOR=red"], page(title="Top")),
        ]
        for label, lines, expected in cases:
            with self.subTest(label):
                self.assertReply(self.root_page(lines), expected)

    def test_crlf_lines(self):
        site = fixture(self.site(eol="\r\n", extra_settings=["BGCOLOR=red"]))
        self.assertReply(site.get(), page(body_attrs=' BGCOLOR="red"', folders=ROOT_FOLDERS))
        self.assertReply(site.get(A), text(b"A"))

    def test_settings_replace_cgi_variables(self):
        site = fixture(self.site(extra_settings=["QUERY_STRING=" + A]))
        self.assertReply(site.get(B), text(b"A"))

    def test_settings_from_the_server_environment(self):
        site = fixture(self.site(omit=("FILE_PATH", "ROOT_NAME")))
        self.assertReply(site.get(A, env={"FILE_PATH": site.native(site.share)}), text(b"A"))
        self.assertReply(site.get(env={"file_path": site.native(site.share),
                                       "Root_Name": "Top"}), ROOT)


# Seconds after its last change before the settings file's stamp is one that a resident program
# keeps (the program's settling time, and a little more); before that it reads the file again
# for every request, so an edit can be missed only once the stamp has settled.
SETTLED = 3.5


class SettingsEditTest(harness.SiteTestCase):
    """An edit of the settings file counts from the next request, also one that keeps its size
    and sets its times back. A resident program keeps the lines between requests; a CGI run reads
    them afresh, and must give the same."""

    def edit_in_place(self, site, data, reference):
        with open(site.settings_file, "r+b") as f:  # cp -p, rsync -t --inplace
            f.write(data)
            f.truncate()
        os.utime(site.settings_file, ns=(reference.st_atime_ns, reference.st_mtime_ns))

    def touch_r(self, site, data, reference):
        with open(site.settings_file, "r+b") as f:
            f.write(data)
        other = site.settings_file + ".ref"  # touch -r other: the times of another file
        with open(other, "wb"):
            pass
        os.utime(other, ns=(reference.st_atime_ns, reference.st_mtime_ns))
        times = os.stat(other)
        os.utime(site.settings_file, ns=(times.st_atime_ns, times.st_mtime_ns))

    def replace_by_copy(self, site, data, reference):
        new = site.settings_file + ".new"  # an editor that saves a copy over the file
        with open(new, "wb") as f:
            f.write(data)
        os.utime(new, ns=(reference.st_atime_ns, reference.st_mtime_ns))
        os.replace(new, site.settings_file)

    def title(self, site):
        out, status = site.get()
        self.assertEqual(status, 0)
        return out.split(b"<TITLE>", 1)[1].split(b"</TITLE>", 1)[0]

    def test_edit_with_the_same_size_and_time(self):
        edits = [self.edit_in_place, self.touch_r, self.replace_by_copy]
        sites = [self.site(omit=("ROOT_NAME",), extra_settings=["ROOT_NAME=Before"])
                 for _ in edits]
        for site in sites:
            self.assertEqual(self.title(site), b"Before")
        if harness.FASTCGI:
            time.sleep(SETTLED)
        for edit, site in zip(edits, sites):
            with self.subTest(edit.__name__):
                before = os.stat(site.settings_file)
                self.assertEqual(self.title(site), b"Before")
                with open(site.settings_file, "rb") as f:
                    data = f.read().replace(b"Before", b"After!")
                edit(site, data, before)
                after = os.stat(site.settings_file)
                self.assertEqual((after.st_size, after.st_mtime_ns),
                                 (before.st_size, before.st_mtime_ns))
                self.assertEqual(self.title(site), b"After!")
                # And an edit right after that one, within the step of its times.
                self.edit_in_place(site, data.replace(b"After!", b"Again!"), after)
                self.assertEqual(self.title(site), b"Again!")


if __name__ == "__main__":
    unittest.main()
