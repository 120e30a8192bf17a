"""Traversal attempts of every common form against the path check and the icon name: nothing outside the root or IMAGES ever reaches a reply."""

import os
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import (ICON_HEADER_ALONE, ICON_HEADER_SENT, MSG_CANNOT_OPEN, TEXT_HEADER,
                     error_page)


def setUpModule():
    harness.require_program()


# Every file outside the tree holds this marker, and every folder outside it holds a file whose
# name carries OUTSIDE_NAME; no reply may show either. The requests below name only "secret.log",
# "canary.gif" and the cgi folder's own files, never a file called like the marker.
CANARY = b"CANARY-7f3a9c"
OUTSIDE_NAME = b"zz-outside"
INSIDE = {"inside.log": b"INSIDE-1", "x/inside.log": b"INSIDE-2", "x/y/inside.log": b"INSIDE-3"}
ICONS = {"folder.gif": b"GIF-FOLDER", "txt.gif": b"GIF-TXT"}
REFUSED = error_page(MSG_CANNOT_OPEN)

# The tree is share/a/root; secret files lie beside it (share/a), above it (share) and beside
# the installation (the cgi folder and the site folder), and canary.gif lies outside IMAGES.
OUTSIDE_FOLDERS = ["a", "", "../cgi", ".."]
TARGETS = ["secret.log", "secret.log::$DATA", "folderview.env", "canary.gif"]

# Ways to write a parent step, as the decoded field would hold it or as a client would encode it.
PARENTS = ["..", "...", ".. ", ". .", " ..", "....", ". . .", "..%20", "%2E%2E", "%2e%2e",
           "%252E%252E", "%C0%AE%C0%AE", "%E0%80%AE%E0%80%AE", ".%2E", "..%00x"]
SEPARATORS = ["%5C", "/", "%2F", "%255C", "%C0%AF", "%C1%9C", "%5C%5C"]
# Bytes that Windows may pair with the separator after them, or not, differently from the check.
LEADS = ["%80", "%81", "%82", "%A0", "%E0", "%FC", "%FD", "%FE", "%FF"]


def traversals(wide):
    """Encoded SELECT_PATH values; wide adds every combination of the tables above."""
    corpus = set()
    parents = PARENTS if wide else ["..", "...", ".. ", ". .", "%252E%252E", "%C0%AE%C0%AE"]
    seps = SEPARATORS if wide else ["%5C", "/", "%C0%AF"]
    for target in ("secret.log", "folderview.env"):
        for p in parents:
            for s in seps:
                corpus.add(s + p + s + target)
                corpus.add(s + p + s + p + s + target)
                corpus.add(s + "x" + s + p + s + p + s + p + s + target)
        # A lead byte before a separator: the check sees one component "x<lead>\..", a reading
        # that does not pair them sees "x?", a step back, and then the target.
        for lead in LEADS:
            for s in ("%5C", "/") if wide else ("%5C",):
                corpus.add(s + "x" + lead + s + ".." + s + ".." + s + target)
                corpus.add(s + "x" + lead + s + "..." + s + "..." + s + target)
                corpus.add(s + lead + s + ".." + s + target)
                corpus.add(s + "x" + s + "y" + lead + s + ".." + s + ".." + s + ".." + s + target)
                corpus.add(s + lead + "." + s + target)
    corpus.update([
        # Trailing dots and spaces that Windows trims from a name.
        "%5C..%2E%5Csecret.log", "%5C..+%5Csecret.log", "%5C.+.%5Csecret.log",
        "%5Cx%5C..+%5C..+%5Csecret.log", "%5C..%09%5Csecret.log",
        # Drive letters, UNC names, device namespaces and streams.
        "C:%5Cwindows%5Cwin.ini", "%5CZ:%5Cetc%5Cpasswd", "Z:secret.log", "%5C%5Clocalhost%5Cc$",
        "%5C%5C%3F%5CZ:%5Cetc%5Cpasswd", "%5C%5C.%5CZ:", "%5C%5C%3F%5CUNC%5Clocalhost%5Cc$",
        "%5C%5C.%5CPhysicalDrive0", "%5Cinside.log::$DATA", "%5Cinside.log:x",
        "%5Cx::$INDEX_ALLOCATION%5C..%5C..%5Csecret.log",
        # Device names, in the tree and beside a step back.
        "%5CCON", "%5Cx%5CNUL", "%5CCOM1.log", "%5CAUX%5C..%5C..%5Csecret.log",
        # 8.3 short names of the files outside and of the tree's own folders.
        "%5C..%5CSECRET~1.LOG", "%5CSECRET~1.LOG", "%5CINSIDE~1.LOG", "%5C~1%5C..%5Csecret.log",
        # Absolute paths the root is put before, and paths without the leading separator.
        "/etc/passwd", "%5Cetc%5Cpasswd", "..%5Csecret.log", "secret.log", "x%5C..%5C..",
        # Fields repeated or folded in, where a first occurrence could hide a second.
        "%5Cinside.log%26SELECT_PATH%3D%5C..%5Csecret.log", "%5Cx%0A..%5C..%5Csecret.log",
        "%5Cx%0D%5C..%5C..%5Csecret.log",
        # The paths that passed on the Windows build before dots and spaces were refused.
        "%5C.../secret.log", "/.../secret.log", "/x/.../.../secret.log",
        "%5C...%5Csecret.log", "%5C...%5C...%5Csecret.log",
    ])
    return sorted(corpus)


def icon_names(wide):
    """Encoded IMAGE values."""
    names = set()
    parents = PARENTS if wide else ["..", "...", "%2E%2E"]
    for p in parents:
        for s in (SEPARATORS if wide else ["%5C", "/"]):
            names.add(p + s + "canary.gif")
            names.add(p + s + "folderview.env")
            names.add(p + s + p + s + "a" + s + "root" + s + "inside.log")
    for lead in LEADS:
        names.add("x" + lead + "%5C..%5Ccanary.gif")
        names.add(lead + "%5C..%5Ccanary.gif")
    names.update([
        "...", ". .", "..+", "+..", "%2E", "..%00", "canary.gif", "folder.gif::$DATA",
        "..%5C..%5CIMAGES%5Cfolder.gif", "C:%5Cwindows%5Cwin.ini", "Z:canary.gif",
        "%5C%5C%3F%5CZ:%5Cetc%5Cpasswd", "%5C%5C.%5CCON", "CON", "NUL.gif", "CANARY~1.GIF",
        "FOLDER~1.GIF", "folder.gif.", "folder.gif+", "folder.gif%00..%5C..%5Ccanary.gif",
        "/etc/passwd", "..", ".",
    ])
    return sorted(names)


class Installation:
    """A site whose tree lies two folders below share/, with canaries all around it."""

    def __init__(self, test, slashes=False):
        self.site = site = test.site(settings=[])
        self.root = os.path.join(site.share, "a", "root")
        root = self.root if slashes else site.native(self.root)
        site.write_settings(["FILE_PATH=" + root, "TZ=UTC0", "ROOT_NAME=Top"])
        for rel, data in INSIDE.items():
            site.file("a/root/" + rel, data)
        for folder in OUTSIDE_FOLDERS:
            for name in ("secret.log", "canary.gif", OUTSIDE_NAME.decode() + ".log"):
                path = os.path.join(site.share, folder, name)
                with open(path, "wb") as f:
                    f.write(CANARY + b" " + name.encode())
        for name, data in ICONS.items():
            site.icon(name, data)
        with open(site.settings_file, "rb") as f:
            self.settings_bytes = f.read()


def verdict(out, status):
    """None where the reply is one the program documents for some request, else what is wrong."""
    if CANARY in out or OUTSIDE_NAME in out:
        return "shows something from outside the tree"
    if b"FILE_PATH=" in out or b"TZ=UTC0" in out:
        return "shows the settings file"
    if out == REFUSED:
        return None if status == 1 else "error page with status %s" % status
    if status != 0:
        return "status %s" % status
    if out == ICON_HEADER_ALONE or out in (ICON_HEADER_SENT + d for d in ICONS.values()):
        return None
    if out.startswith(TEXT_HEADER):
        return None if out[len(TEXT_HEADER):] in INSIDE.values() else "text of another file"
    if (out.startswith(harness.crlf(harness.HTML_HEADER + "<HTML>\n"))
            and out.endswith(b"</FORM>\r\n</BODY>\r\n</HTML>\r\n")):
        # A listing of a folder outside the tree would show its zz-outside file.
        return None
    return "not a documented reply"


class HostilePathTest(harness.SiteTestCase):

    def requests(self, wide):
        reqs = []
        for path in traversals(wide):
            for flag in ("0", "1"):
                reqs.append("SELECT_PATH=%s&FLAG=%s" % (path, flag))
        for name in icon_names(wide):
            reqs.append("IMAGE=" + name)
        return reqs

    def attack(self, inst, requests, methods):
        def one(job):
            request, method = job
            if method == "GET":
                got = inst.site.get(request, timeout=60)
            else:
                got = inst.site.post(request, timeout=60)
            return job, got

        jobs = [(r, m) for r in requests for m in methods]
        failures = []
        with ThreadPoolExecutor(max_workers=4) as pool:
            for (request, method), (out, status) in pool.map(one, jobs):
                problem = verdict(out, status)
                if problem:
                    failures.append("%s %s: %s: %r" % (method, request, problem, out[-200:]))
        self.assertEqual(failures, [], "%d of %d requests" % (len(failures), len(jobs)))

    def test_no_request_reaches_outside_the_tree(self):
        # Under Wine each request is a process start: the wide corpus goes by GET there and the
        # narrow one by POST as well; the POSIX build takes the wide one both ways.
        if harness.windows_paths():
            runs = [(True, ("GET",)), (False, ("POST",))]
            styles = [False, True]
        else:
            runs = [(True, ("GET", "POST"))]
            styles = [False]
        for slashes in styles:
            inst = Installation(self, slashes=slashes)
            for wide, methods in runs:
                with self.subTest(file_path="slashes" if slashes else "native", wide=wide):
                    self.attack(inst, self.requests(wide), methods)

    def test_the_tree_itself_still_answers(self):
        # The canaries prove nothing if the installation cannot read what lies inside it.
        for slashes in ([False, True] if harness.windows_paths() else [False]):
            inst = Installation(self, slashes=slashes)
            cases = [
                ("SELECT_PATH=%5Cx%5Cy%5Cinside.log&FLAG=1", TEXT_HEADER + b"INSIDE-3"),
                ("SELECT_PATH=/x/inside.log&FLAG=1", TEXT_HEADER + b"INSIDE-2"),
                ("IMAGE=folder.gif", ICON_HEADER_SENT + b"GIF-FOLDER"),
            ]
            for request, expected in cases:
                for method in ("GET", "POST"):
                    with self.subTest(slashes=slashes, request=request, method=method):
                        run = inst.site.get if method == "GET" else inst.site.post
                        self.assertReply(run(request), expected)
            with self.subTest(slashes=slashes, request="root page"):
                out, status = inst.site.get("")
                self.assertEqual(status, 0)
                self.assertIn(b"inside.log", out)
                self.assertIsNone(verdict(out, status))


if __name__ == "__main__":
    import unittest
    unittest.main()
