"""A resident worker's kept listings, and the pages it gives again from them, are always current:
after each kind of change, asked at once and then again, every page of the resident program is byte
for byte the page of a CGI run at that moment; on tmpfs and on a disk's file system, and with a keep
so small that it drops listings and reads them again.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import fastcgi_client as fc
import harness
from harness import FIXED_MTIME, SCRIPT_NAME, form

BOUND = 30

# The folders whose pages are asked after every change: each folder that a change touches, and
# the root, which lists them all.
FOLDERS = ["", "\\d", "\\d\\sub", "\\p\\d", "\\link", "\\icons", "\\hl", "\\sl"]
# The replies that show what a page leaves out: the JSON listing (every time and size), the order
# by date (sub-folders' times), and a search, which walks the tree.
# A folder's note, read beside its listing, which a page given again shows as well.
FEATURES = ["SORT_LINKS=1", "JSON_LISTING=1", "SEARCH=1", "NOTES=README.txt"]
QUERIES = ([form(SELECT_PATH=f) if f else "" for f in FOLDERS] +
           [form(SELECT_PATH=f, FORMAT="json") for f in FOLDERS] +
           [form(SELECT_PATH="\\d", SORT="-date"), form(SELECT_PATH="", FIND="txt")])

# Without a keep, the settings file is read again only where its stamp has changed, as before
# there was a keep: a rewrite that leaves time, size and identity as they were goes unseen.
SAME_STAMP = "settings: the colour rewritten with the same size and time"

# KiB: room for about one small folder, so that asking for the pages in turn drops listings.
SMALL_KEEP = "2"


def setUpModule():
    harness.require_program()
    if harness.windows_paths():
        raise unittest.SkipTest("the POSIX build keeps listings; the Windows build keeps none")


def file_system_of(path):
    """The type of the file system that holds path, from the mount table."""
    path = os.path.realpath(path)
    best, kind = "", None
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def disk_folder():
    """A folder for temporary files on a file system of a disk, not in memory."""
    for folder in (tempfile.gettempdir(), "/var/tmp", harness.HERE):
        if os.access(folder, os.W_OK) and file_system_of(folder) not in (None, "tmpfs", "ramfs"):
            return folder
    return None


def memory_folder():
    folder = "/dev/shm"
    if os.access(folder, os.W_OK) and file_system_of(folder) == "tmpfs":
        return folder
    return None


def capped(limit, value):
    """The command that starts a program in a user namespace of its own, with one of the
    namespace's inotify limits (max_inotify_watches, max_inotify_instances) set; none where no
    such namespace can be made."""
    unshare = shutil.which("unshare")
    if not unshare:
        return None
    command = [unshare, "-Ur", "/bin/sh", "-c",
               'echo %d > /proc/sys/user/%s && exec "$@"' % (value, limit), "sh"]
    try:
        p = subprocess.run(command + ["/bin/true"], capture_output=True, timeout=BOUND)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return command if p.returncode == 0 else None


def get(query):
    return {"REQUEST_METHOD": "GET", "SCRIPT_NAME": SCRIPT_NAME, "QUERY_STRING": query}


def cgi_reply(site, env):
    full = {k: os.fsencode(v) for k, v in env.items()}
    p = subprocess.run([site.program], env=full, cwd=site.cgi, capture_output=True,
                       timeout=BOUND)
    return p.stdout, p.returncode


def write(path, data, mtime=FIXED_MTIME):
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def shortcut(address):
    return b"[InternetShortcut]\r\nURL=" + address + b"\r\n"


def fixture(site):
    site.file("d/a.txt", "a")
    site.file("d/b.log", "bb")
    site.file("d/c.url", shortcut(b"http://one.example/"))
    site.file("d/e.pdf", "e")
    site.file("d/sub/x.txt", "x")
    site.file("d/README.txt", "first note")
    os.utime(site.path("d/sub"), (FIXED_MTIME, FIXED_MTIME))
    site.file("p/d/f1.txt", "f")
    site.file("t1/one.txt", "1")
    site.file("t2/two.txt", "22")
    site.symlink("link", "t1")
    # Twenty extensions: the first icon not found has the page list IMAGES for the rest.
    for i in range(1, 21):
        site.file("icons/a.e%02d" % i, "i")
    site.icon("e03.gif", b"GIF89a3")
    site.file("out/m.txt", "moved")
    # A file with a second name elsewhere, and a link to a file elsewhere.
    site.file("o/h.txt", "h")
    site.folder("hl")
    os.link(site.path("o/h.txt"), site.path("hl/h.txt"))
    site.file("o/s.url", shortcut(b"http://one.example/"))
    site.folder("sl")
    site.symlink("sl/s.url", "../o/s.url")


def set_attribute(path, value):
    if value is None:
        os.removexattr(path, "user.DOSATTRIB", follow_symlinks=False)
    else:
        os.setxattr(path, "user.DOSATTRIB", value, follow_symlinks=False)


def changes(site):
    """(what, change) in order; each change starts from what the ones before it left."""
    p = site.path
    settings_text = [b"FILE_PATH=" + os.fsencode(site.share), b"FILE_URL=" + harness.FILE_URL.encode(),
                     b"ROOT_NAME=Top", b"TZ=UTC0"] + [line.encode() for line in FEATURES]

    def rewrite_settings(color):
        # The same size, and the time set back to the very nanosecond: only a report of the
        # change tells it.
        before = os.stat(site.settings_file)
        write(site.settings_file, b"\n".join(settings_text + [b"BGCOLOR=" + color]) + b"\n",
              mtime=None)
        os.utime(site.settings_file, ns=(before.st_atime_ns, before.st_mtime_ns))

    def grow_and_set_back():
        with open(p("d/b.log"), "ab") as f:
            f.write(b"more")
        os.utime(p("d/b.log"), (FIXED_MTIME, FIXED_MTIME))

    def same_size_file(path, data):
        before = os.stat(path)
        write(path, data, mtime=None)
        os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))

    def same_size_shortcut(path, address):
        same_size_file(path, shortcut(address))

    def replace_folder():
        os.rename(p("d"), p("d-before"))
        site.file("d/z.txt", "z")
        site.file("d/sub/w.txt", "w")

    def replace_parent():
        os.rename(p("p"), p("p-before"))
        site.file("p/d/f2.txt", "ff")

    def retarget(target):
        os.symlink(target, p("link.new"))
        os.replace(p("link.new"), p("link"))

    return [
        ("settings: a colour", lambda: rewrite_settings(b"#FFEEDD")),
        ("a file added", lambda: write(p("d/new.txt"), b"new", mtime=None)),
        ("a file removed", lambda: os.remove(p("d/new.txt"))),
        ("a file renamed", lambda: os.rename(p("d/a.txt"), p("d/a2.txt"))),
        ("a file moved in", lambda: os.rename(p("out/m.txt"), p("d/m.txt"))),
        ("a file moved out", lambda: os.rename(p("d/m.txt"), p("out/m.txt"))),
        ("a size changed with the time set back", grow_and_set_back),
        ("a time changed alone", lambda: os.utime(p("d/b.log"), (FIXED_MTIME + 3600,) * 2)),
        ("the note rewritten with the same size and time",
         lambda: same_size_file(p("d/README.txt"), b"other note")),
        ("the note removed", lambda: os.remove(p("d/README.txt"))),
        ("a shortcut rewritten with the same size and time",
         lambda: same_size_shortcut(p("d/c.url"), b"http://two.example/")),
        ("the hidden attribute set", lambda: set_attribute(p("d/e.pdf"), b"0x2")),
        ("the hidden attribute removed", lambda: set_attribute(p("d/e.pdf"), None)),
        ("a sub-folder hidden", lambda: set_attribute(p("d/sub"), b"0x2")),
        ("a sub-folder shown again", lambda: set_attribute(p("d/sub"), None)),
        ("a sub-folder added", lambda: os.mkdir(p("d/sub2"))),
        ("a file added in a sub-folder", lambda: write(p("d/sub/y.txt"), b"y", mtime=None)),
        ("a sub-folder's time set", lambda: os.utime(p("d/sub"), (FIXED_MTIME + 60,) * 2)),
        ("the folder replaced by another of the same name", replace_folder),
        ("a parent renamed away", lambda: os.rename(p("p"), p("p-away"))),
        ("the parent renamed back", lambda: os.rename(p("p-away"), p("p"))),
        ("a parent replaced by another of the same name", replace_parent),
        ("a symbolic link retargeted", lambda: retarget("t2")),
        ("a file written through its other name", lambda: write(p("o/h.txt"), b"hhh")),
        ("a linked file rewritten with the same size and time",
         lambda: same_size_shortcut(p("o/s.url"), b"http://two.example/")),
        (SAME_STAMP, lambda: rewrite_settings(b"#DDEEFF")),
        ("IMAGES: an icon added", lambda: site.icon("e18.gif", b"GIF89a18")),
        ("IMAGES: an icon renamed", lambda: os.rename(os.path.join(site.images, "e18.gif"),
                                                      os.path.join(site.images, "e19.gif"))),
        ("IMAGES: an icon removed", lambda: os.remove(os.path.join(site.images, "e03.gif"))),
    ]


class AlwaysCurrentTest(unittest.TestCase):
    maxDiff = None

    def check(self, base, keep=None, command=(), unseen=()):
        if harness.KEEPS_NOTHING:
            unseen = set(unseen) | {SAME_STAMP}
        if base is None:
            self.skipTest("no such file system to write on")
        if command is None:
            self.skipTest("no user namespace of its own for the program")
        site = harness.Site(base=base, extra_settings=FEATURES)
        self.addCleanup(site.cleanup)
        fixture(site)
        try:
            set_attribute(site.path("d/e.pdf"), None)
        except OSError as e:
            if e.errno != getattr(os, "ENODATA", 61):
                self.skipTest("the file system refuses user extended attributes: %s" % e)
        own = {} if keep is None else {"FOLDERVIEW_KEEP": keep}
        resident = fc.Resident(list(command) + [site.program], None, site.cgi, own)
        try:
            steps = [("as made", lambda: None)] + [c for c in changes(site) if c[0] not in unseen]
            for what, change in steps:
                change()
                for query in QUERIES:
                    env = get(query)
                    # At once, with no pause: first the resident program, then the CGI run. The
                    # first reply may be a page kept from before the change, given again; the
                    # second is one kept from the first.
                    got = resident.request(env, timeout=BOUND)
                    expected = cgi_reply(site, env)
                    again = resident.request(env, timeout=BOUND)
                    with self.subTest(what=what, query=query):
                        for reply in (got, again):
                            self.assertEqual((reply.stdout.split(b"\r\n"), reply.app_status),
                                             (expected[0].split(b"\r\n"), expected[1]))
        finally:
            status, err = resident.stop()
        self.assertEqual(status, 0, err)

    def test_on_tmpfs(self):
        self.check(memory_folder())

    def test_on_a_disk(self):
        self.check(disk_folder())

    def test_on_tmpfs_with_the_keep_full(self):
        self.check(memory_folder(), SMALL_KEEP)

    def test_on_a_disk_with_the_keep_full(self):
        self.check(disk_folder(), SMALL_KEEP)


class RestlessFolderTest(unittest.TestCase):
    """A folder that changes before every request, so that each listing kept of it is dropped
    unused (and its next reads are not kept for a while), then goes quiet, then changes once more:
    every page is still the page of a CGI run at that moment."""

    def test_changing_before_every_request_then_quiet(self):
        base = memory_folder() or disk_folder()
        if base is None:
            self.skipTest("no such file system to write on")
        site = harness.Site(base=base)
        self.addCleanup(site.cleanup)
        site.file("d/a.txt", "a")
        counter = site.path("d/a.txt")
        query = form(SELECT_PATH="\\d")

        def grow(i):
            write(counter, b"x" * (i + 1))  # a size changed, the time set back

        def touch(i):
            os.utime(counter, (FIXED_MTIME + i, FIXED_MTIME + i))  # the time alone

        def add(i):
            write(site.path("d/n%02d.txt" % i), b"n")  # an entry more

        resident = fc.Resident([site.program], None, site.cgi, {})
        try:
            # Enough rounds that the pauses after unused listings reach some length; then
            # enough quiet requests for the last pause to end; then one change more.
            rounds = [(fn, i) for i in range(45) for fn in [(grow, touch, add)[i % 3]]]
            rounds += [(None, i) for i in range(70)] + [(grow, 99)]
            for change, i in rounds:
                if change:
                    change(i)
                env = get(query)
                got = resident.request(env, timeout=BOUND)
                expected = cgi_reply(site, env)
                with self.subTest(round=i, change=change and change.__name__):
                    self.assertEqual((got.stdout, got.app_status), expected)
        finally:
            status, err = resident.stop()
        self.assertEqual(status, 0, err)


class FaultTest(AlwaysCurrentTest):
    """Where watches run out or inotify cannot be had at all, folders are read as without the
    keep: never an error page, never a stale reply."""

    test_on_a_disk = test_on_a_disk_with_the_keep_full = None
    test_on_tmpfs = test_on_tmpfs_with_the_keep_full = None

    def test_out_of_watches(self):
        # A few watches: some folders are kept, others cannot be watched.
        self.check(memory_folder(), command=capped("max_inotify_watches", 3))

    def test_no_inotify(self):
        self.check(memory_folder(), command=capped("max_inotify_instances", 0),
                   unseen={SAME_STAMP})


if __name__ == "__main__":
    unittest.main()
