"""End-to-end checks of the JSON listing: its header, the entries' fields, shortcut addresses, the order, names with every hostile character read back by a JSON parser, the value that opens each entry, the FORMAT field, and errors answered in JSON."""

import json
import os
import sys
import unittest

import harness
from harness import FIXED_MTIME, MSG_CANNOT_OPEN, MSG_CANNOT_OPEN_SETTINGS, TEXT_HEADER, form

ON = ["JSON_LISTING=1"]
HEADER = b"Content-type: application/json; charset=utf-8\r\n\r\n"
ISO = "2021-03-04T20:06:07Z"  # FIXED_MTIME


def setUpModule():
    harness.require_program()


def json_error(message):
    return HEADER + json.dumps({"error": message}, ensure_ascii=False,
                               separators=(",", ":")).encode("utf-8") + b"\r\n"


def body(out):
    return json.loads(out[len(HEADER):].decode("utf-8"))


class JsonListingTest(harness.SiteTestCase):

    def listing(self, site, path="", **fields):
        out, status = site.get(form(SELECT_PATH=path, FORMAT="json", **fields))
        self.assertEqual(status, 0, out[:300])
        self.assertTrue(out.startswith(HEADER), out[:80])
        # The body is UTF-8 JSON; the text-mode stream ends its lines CR LF, which JSON reads
        # as white space.
        return body(out)

    def test_fields_of_folders_files_and_shortcuts(self):
        site = self.site(extra_settings=ON)
        site.folder("docs/sub")
        os.utime(site.path("docs/sub"), (FIXED_MTIME, FIXED_MTIME))
        site.file("docs/report.txt", "12345")
        site.file("docs/web.url", "[InternetShortcut]\nURL=http://example.com/a?b=1\n")
        site.file("docs/empty.url", "[InternetShortcut]\n")
        got = self.listing(site, "\\docs")
        self.assertEqual(got, {"path": "\\docs", "entries": [
            {"name": "sub", "kind": "folder", "select_path": "%5Cdocs%5Csub", "time": ISO,
             "seconds": FIXED_MTIME},
            {"name": "empty.url", "kind": "file", "select_path": "%5Cdocs%5Cempty.url",
             "size": 19, "time": ISO, "seconds": FIXED_MTIME, "address": None},
            {"name": "report.txt", "kind": "file", "select_path": "%5Cdocs%5Creport.txt",
             "size": 5, "time": ISO, "seconds": FIXED_MTIME},
            {"name": "web.url", "kind": "file", "select_path": "%5Cdocs%5Cweb.url", "size": 48,
             "time": ISO, "seconds": FIXED_MTIME, "address": "http://example.com/a?b=1"},
        ]})
        # A folder path written with a separator at its end, the root as "\" too: one backslash
        # before each name.
        self.assertEqual([e["select_path"] for e in self.listing(site, "\\docs\\")["entries"]],
                         [e["select_path"] for e in got["entries"]])
        self.assertEqual([e["select_path"] for e in self.listing(site, "\\")["entries"]],
                         ["%5Cdocs"])

    def test_order_and_size(self):
        site = self.site(extra_settings=ON)
        site.sparse_file("big.bin", 2 ** 40 + 3)
        site.file("small.bin", "1")
        got = self.listing(site, SORT="-size")
        self.assertEqual([(e["name"], e["size"]) for e in got["entries"]],
                         [("big.bin", 2 ** 40 + 3), ("small.bin", 1)])

    def test_format_field_read_as_every_field_and_matched_as_a_name(self):
        site = self.site(extra_settings=ON)
        site.file("a.txt", "1")
        listing = site.get(form(FORMAT="json"))
        self.assertTrue(listing[0].startswith(HEADER))
        page = site.get("")
        # Decoded, ended at a zero byte, trimmed, then without regard to ASCII case.
        for query in ("FORMAT=JSON", "FORMAT=Json", "FORMAT=+json%09", "FORMAT=%6Aso%6E",
                      "FORMAT=json%00page"):
            with self.subTest(query):
                self.assertEqual(site.get(query), listing)
        for value in ("jsonp", "js on", "ｊｓｏｎ", ""):
            with self.subTest(value):
                self.assertEqual(site.get(form(FORMAT=value)), page)
        # An icon or a file's text is asked for before the listing.
        self.assertEqual(site.get(form(SELECT_PATH="\\a.txt", FLAG="1", FORMAT="json")),
                         (TEXT_HEADER + b"1", 0))

    def test_errors_answer_in_json_with_the_error_page_status(self):
        site = self.site(extra_settings=ON)
        site.file("a.txt", "1")
        site.folder("empty")
        error = json_error(MSG_CANNOT_OPEN)
        cases = [
            ("refused path", "\\.."),
            ("refused path, a colon", "\\a:b"),
            ("a folder that is not there", "\\missing"),
            ("a file", "\\a.txt"),
        ]
        for label, path in cases:
            with self.subTest(label):
                self.assertEqual(site.get(form(SELECT_PATH=path, FORMAT="json")), (error, 1))
        # The same requests without FORMAT: the error page, and the page that lists nothing.
        self.assertEqual(site.get(form(SELECT_PATH="\\..")),
                         (harness.error_page(MSG_CANNOT_OPEN), 1))
        self.assertEqual(site.get(form(SELECT_PATH="\\missing"))[1], 0)
        self.assertEqual(self.listing(site, "\\empty"), {"path": "\\empty", "entries": []})
        site = self.site(omit=("FILE_PATH",), extra_settings=ON)
        self.assertEqual(site.get(form(FORMAT="json")), (error, 1))
        self.assertEqual(site.get(form(FORMAT="xml")), (harness.error_page(MSG_CANNOT_OPEN), 1))

    def test_a_folder_that_cannot_be_read(self):
        import test_faults
        site = self.site(extra_settings=ON)
        site.file("locked/inner.txt", "1")
        user = test_faults.nobody(site)
        os.chmod(site.path("locked"), 0)
        self.assertEqual(site.get(form(SELECT_PATH="\\locked", FORMAT="json"), user=user),
                         (json_error(MSG_CANNOT_OPEN), 1))

    def test_settings_file_that_cannot_be_opened(self):
        # The page goes on below the error page; the listing goes on with the message beside it.
        site = self.site(settings=None)
        site.file("a.txt", "1")
        env = {"FILE_PATH": site.native(site.share), "JSON_LISTING": "1"}
        message = MSG_CANNOT_OPEN_SETTINGS % site.native(site.settings_file)
        out, status = site.get(form(FORMAT="json"), env=env)
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith(HEADER), out[:80])
        got = body(out)
        self.assertEqual(got["warning"], message)
        self.assertEqual([e["name"] for e in got["entries"]], ["a.txt"])
        out, status = site.get(form(SELECT_PATH="\\..", FORMAT="json"), env=env)
        self.assertEqual((body(out), status), ({"error": MSG_CANNOT_OPEN, "warning": message}, 1))
        # Without FORMAT: the error page, then the page, as ever.
        out, status = site.get("", env=env)
        self.assertTrue(out.startswith(harness.error_page(message) + b"Content-type: text/html"))
        # A program whose name holds no "." names no settings file: that error ends the request.
        argv0 = os.path.join(site.cgi, "folderview")
        self.assertEqual(site.get(form(FORMAT="json"), env=env, argv0=argv0),
                         (json_error(harness.MSG_NO_SETTINGS_NAME), 1))
        self.assertEqual(site.get("", env=env, argv0=argv0),
                         (harness.error_page(harness.MSG_NO_SETTINGS_NAME), 1))

    def test_hostile_names_round_trip(self):
        names = [
            'quote " and backslash \\', "apostrophe ' and <tag> & amp", "&#65; &amp; text",
            "表ソ能", "ｶﾞｷﾞ half-width", "yen ¥ and overline ‾", "euro € and emoji 😀",
            "line\u2028separator\u2029", "nbsp\u00a0 and bom\ufeff", "del \x7f",
        ]
        if not harness.windows_paths():
            names += ["controls \x01\x08\x1b\x1f", "tab\tline\nfeed\rreturn", "a\\b\\\\c"]
        site = self.site(extra_settings=ON)
        for i, name in enumerate(names):
            with open(site.path(name), "wb") as f:
                f.write(b"x" * i)
        got = self.listing(site)
        self.assertEqual(sorted((e["name"], e["size"]) for e in got["entries"]),
                         sorted((name, i) for i, name in enumerate(names)))

    @unittest.skipIf(harness.windows_paths(), "Windows names are UTF-16")
    def test_a_name_outside_utf8_goes_as_the_page_shows_it(self):
        # Such a name is held as its bytes, read as code page 932; a byte that is no character of
        # it is U+FFFD.
        site = self.site(extra_settings=ON)
        with open(os.path.join(os.fsencode(site.share), b"\x95\x5c\x83\x7e\xff"), "wb"):
            pass
        got = self.listing(site)
        self.assertEqual([e["name"] for e in got["entries"]], ["表ミ\ufffd"])
        self.assertEqual([e["select_path"] for e in got["entries"]], ["%5C%95%5C%83~%FF"])

    def test_selected_path_outside_code_page_932(self):
        site = self.site(extra_settings=ON)
        site.folder("😀/in")
        got = self.listing(site, "\\&#128512;")
        self.assertEqual(got["path"], "\\😀")
        self.assertEqual([e["name"] for e in got["entries"]], ["in"])
        self.assertEqual([e["select_path"] for e in got["entries"]], ["%5C%26%23128512%3B%5Cin"])


class FollowTest(harness.SiteTestCase):
    """Every entry of a listing over hostile names, followed by its select_path, opens that very
    entry: a file its text, a folder its own listing; none is opened by two entries."""

    def build(self):
        from test_hostile_names import UNPAIRED, hostile_names, windows_name
        # Names that look alike in JSON: a name that really is "&#233;" beside "é", and on
        # POSIX two names whose bytes are no characters (both U+FFFD), a name in two cases, and
        # names that no value opens: one ending in a blank, one holding a backslash.
        names = hostile_names() + UNPAIRED + [
            ("a reference as its name", b"&#233;"), ("the character", "é".encode("cp932", "xmlcharrefreplace")),
        ]
        posix = [("not UTF-8 FE", b"\xfe\xfe"), ("not UTF-8 FF", b"\xff\xff"),
                 ("upper case", b"Case"), ("lower case", b"case"), ("blank at the end", b"end "),
                 ("backslash", b"x\\y")]
        if not harness.windows_paths():
            names += posix
        site = self.site(extra_settings=ON)
        root = os.fsencode(site.share)
        made = {}  # label: the program's name, as the JSON listing's select_path carries it
        for label, name in names:
            disk = "é".encode() if label == "the character" else name
            if harness.windows_paths():
                disk, why = windows_name(name) if label != "the character" else (disk, None)
                if disk is None or len(disk) + 5 > 255:
                    continue
            with open(os.path.join(root, disk + b".log"), "wb") as f:
                f.write(b"FILE " + label.encode())
            os.mkdir(os.path.join(root, b"d" + disk))
            with open(os.path.join(root, b"d" + disk, b"in.log"), "wb") as f:
                f.write(b"IN " + label.encode())
            made[label] = name
        return site, made

    def follow(self, site, value, flag):
        query = "SELECT_PATH=" + value + ("&FLAG=1" if flag else "&FORMAT=json")
        return site.get(query)

    def test_each_entry_followed_opens_itself(self):
        from test_hostile_names import plain_bytes
        site, made = self.build()
        got = body(site.get(form(FORMAT="json"))[0])
        values = [e["select_path"] for e in got["entries"] if e["select_path"] is not None]
        self.assertEqual(len(values), len(set(values)))
        opened = {}  # what each entry opened: its label
        for e in got["entries"]:
            value = e["select_path"]
            if value is None:
                continue
            self.assertRegex(value, r"\A[A-Za-z0-9._~%-]+\Z")
            if e["kind"] == "file":
                out, status = self.follow(site, value, True)
                self.assertEqual(status, 0, e)
                self.assertTrue(out.startswith(TEXT_HEADER + b"FILE "), (e, out[:100]))
                opened[value] = out[len(TEXT_HEADER) + 5:].decode()
                continue
            out, status = self.follow(site, value, False)
            self.assertEqual(status, 0, (e, out[:300]))
            inside = body(out)["entries"]
            self.assertEqual([i["name"] for i in inside], ["in.log"], e)
            label = None
            if inside[0]["select_path"] is not None:
                text, status = self.follow(site, inside[0]["select_path"], True)
                self.assertTrue(text.startswith(TEXT_HEADER + b"IN "), (e, text[:100]))
                label = text[len(TEXT_HEADER) + 3:].decode()
            opened[value] = ("folder", label)
        files = sorted(v for v in opened.values() if isinstance(v, str))
        self.assertEqual(len(files), len(set(files)))
        # Every name that a path can carry is followed to its own entry; of the two that look
        # alike in the program, the one that the path reaches. A folder's name ends in a blank
        # where the name does, which trimming takes off; a file's in ".log".
        def carried(name):
            return not any(c in plain_bytes(name) for c in b':"<>\\')
        expected = sorted(label for label, name in made.items()
                          if carried(name) and label != "the character")
        self.assertEqual(files, expected)
        folders = [v for v in opened.values() if isinstance(v, tuple)]
        expected_folders = [label for label in expected if not made[label].endswith(b" ")]
        self.assertEqual(len(folders), len(expected_folders))
        # A folder's entries follow too, but where its program name ends in a lead byte, which
        # takes the backslash after it: no value opens them. Only a POSIX name can: a Windows
        # name is whole characters.
        def ends_in_lead(name):
            return (not harness.windows_paths()
                    and plain_bytes(b"d" + name + b"x")[-1:] != b"x")
        self.assertEqual(sorted(label for _, label in folders if label is not None),
                         sorted(label for label in expected_folders
                                if not ends_in_lead(made[label])))

if __name__ == "__main__":
    unittest.main()
