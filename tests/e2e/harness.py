"""Runs the built folderview program as a CGI process inside a throw-away installation and builds the reply bytes it must give."""

import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

RUNNER = shlex.split(os.environ.get("FOLDERVIEW_RUNNER", ""))

# "fastcgi": every request goes to the program started resident (one per site and program path),
# through FastCGI, instead of a CGI process of its own; the replies must be the same bytes.
TRANSPORT = os.environ.get("FOLDERVIEW_TRANSPORT", "cgi")
FASTCGI = TRANSPORT == "fastcgi"

# The address under which the web server would start the program; every link
# back to the program and every icon address on a page is built on it.
SCRIPT_NAME = "/cgi-bin/folderview.cgi"
FILE_URL = "http://files.example/share"
ROOT_NAME = "Top"

# All fixture files get this last-write time so that date texts are known:
# 2021-03-04 20:06:07 UTC, a Thursday; in JST-9 it is already Friday the 5th.
FIXED_MTIME = 1614888367
DATE_UTC = "Thu Mar 04 20:06:07 2021\n"
DATE_JST = "Fri Mar 05 05:06:07 2021\n"

MSG_NO_SETTINGS_NAME = "環境設定定義ファイルが読込めませんでした"
MSG_CANNOT_OPEN_SETTINGS = "ファイルが開けません[%s]"
MSG_CANNOT_OPEN = "ファイルが開けませんでした。"
MSG_NO_MEMORY = "メモリ領域が確保できませんでした。"


def find_program():
    given = os.environ.get("FOLDERVIEW_PROGRAM")
    if given:
        return os.path.abspath(given)
    for name in ("folderview.cgi", "folderview.exe"):
        candidate = os.path.join(REPO, "build", name)
        if os.path.exists(candidate):
            return candidate
    return None


PROGRAM = find_program()


def require_program():
    if not PROGRAM or not os.path.isfile(PROGRAM):
        raise unittest.SkipTest(
            "no built program: build it or set FOLDERVIEW_PROGRAM")


# Set where the program is a sanitizer build, whose shadow memory needs far more address space
# than any limit a test could set.
SANITIZED = bool(os.environ.get("FOLDERVIEW_SANITIZED"))

# Set where the program is a build that keeps no listings between resident requests (the
# portable build, without inotify).
KEEPS_NOTHING = bool(os.environ.get("FOLDERVIEW_KEEPS_NOTHING"))


# The FastCGI application's settings that the IIS guides give (the relay plays IIS with them):
# signalBeforeTerminateSeconds, activityTimeout, requestTimeout.
IIS_SETTINGS = ["--signal", "10", "--activity-timeout", "300", "--request-timeout", "14400"]


def iis_relay_command(arguments, settings=IIS_SETTINGS):
    """The relay that plays IIS (tests/iis/iis_relay.cpp) before arguments: its options, then the
    program and the program's arguments."""
    relay = native(os.path.join(os.path.dirname(PROGRAM), "iis_relay.exe"))
    return RUNNER + [relay] + list(settings) + list(arguments)


def windows_paths():
    # A Windows build sees the fixture through the runner's drive mapping.
    style = os.environ.get("FOLDERVIEW_PATH_STYLE")
    if style:
        return style == "windows"
    return bool(RUNNER) and os.path.basename(RUNNER[0]).startswith("wine")


def native(path):
    """The form in which the program under test is given a path of this machine."""
    if windows_paths():
        return "Z:" + os.path.abspath(path).replace("/", "\\")
    return path


# The Windows build under Wine: Wine hands the program its environment and command line as
# Unicode, converted from the locale's UTF-8, and the program reads them through the wide
# functions and converts them to code page 932 itself, whatever the ANSI code page; Wine starts a
# program by its full Windows path.

# What the runner itself needs of this process's environment: Wine's own settings, the locale,
# from which Wine takes the ANSI code page (the suite runs under two of them), and the temporary
# folder, under which Wine finds its server's socket: without it a Wine process (the relay among
# them) starts a second server, which holds on to the pipes it inherits.
RUNNER_ENVIRONMENT = ("PATH", "HOME", "DISPLAY", "XDG_RUNTIME_DIR", "LANG", "LANGUAGE",
                      "TMPDIR", "TMP", "TEMP")


def runner_keeps(key):
    return key in RUNNER_ENVIRONMENT or key.startswith(("WINE", "LC_"))


def native_env_value(value):
    """The environment bytes that reach the program as value (code page 932 bytes under Wine)."""
    if windows_paths() and isinstance(value, bytes):
        try:
            return value.decode("cp932").encode("utf-8")
        except UnicodeDecodeError:
            return value  # no Windows environment can hold these bytes; Wine shows "?" for them
    return value


def native_command(argv0):
    """Arguments before the program's own ones that start it with argv0 as its own path."""
    if not windows_paths():
        return RUNNER + [argv0]
    if os.path.isabs(argv0):
        return RUNNER + [native(argv0)]
    # Wine would make a relative program path absolute; cmd passes the command as typed, as a web
    # server that starts the program by a bare name does.
    return RUNNER + ["cmd", "/c", argv0]


# ---------------------------------------------------------------- bytes


def sj(text):
    """Page text as the program writes it: Shift-JIS (code page 932)."""
    if isinstance(text, bytes):
        return text
    return text.encode("cp932")


def cat(*parts):
    return b"".join(sj(p) for p in parts)


def crlf(data):
    """Text mode on the wire: every line feed goes out as CR LF."""
    return sj(data).replace(b"\n", b"\r\n")


# The header of every HTML reply (folder page, search page, error page), before text mode.
HTML_HEADER = "Content-type: text/html; charset=Shift_JIS\n\n"


def error_page(message):
    return crlf(cat(
        HTML_HEADER,
        "<HTML>\n",
        "<HEAD>\n",
        "<TITLE>ファイルサーチ</TITLE>\n",
        "</HEAD>\n",
        '<BODY BGCOLOR="#0EFFFF">',
        "<H3>", message, "</H3>\n",
        "</BODY>\n",
        "</HTML>\n",
    ))


TEXT_HEADER = b"Content-type: text/plain\r\n\r\n"
# An icon that is sent goes out after the switch to binary mode, header included.
ICON_HEADER_SENT = b"Content-type: image/gif\n\n"
ICON_HEADER_ALONE = b"Content-type: image/gif\r\n\r\n"


def quote(value):
    """Percent-encodes every byte but letters and digits, as a browser form would at worst."""
    raw = sj(value)
    return "".join(
        chr(b) if (0x30 <= b <= 0x39 or 0x41 <= b <= 0x5A or 0x61 <= b <= 0x7A)
        else "%%%02X" % b
        for b in raw)


def form(*pairs, **fields):
    """A URL-encoded request text; pairs keep their order and may repeat a key."""
    items = list(pairs) + list(fields.items())
    return "&".join("%s=%s" % (k, quote(v)) for k, v in items)


# ---------------------------------------------------------------- site


class Site:
    """A temporary installation: cgi/ with the program, its settings file and
    IMAGES/, and share/, the tree that FILE_PATH names."""

    def __init__(self, settings=(), extra_settings=(), omit=(), icons=None, eol="\n", base=None):
        """settings: None for no settings file, () for the standard lines less
        the names in omit, or explicit lines, where "{share}" stands for the
        share's path; extra_settings follow either. base: the folder to make the installation
        in (the system's folder for temporary files where none)."""
        self.root = tempfile.mkdtemp(prefix="folderview-e2e-", dir=base)
        self.cgi = os.path.join(self.root, "cgi")
        self.share = os.path.join(self.root, "share")
        self.images = os.path.join(self.cgi, "IMAGES")
        os.makedirs(self.images)
        os.makedirs(self.share)
        self.residents = {}
        # Requests sent from several threads at once must share one program, not start one each.
        self.residents_lock = threading.Lock()
        self.ext = os.path.splitext(PROGRAM)[1] if PROGRAM else ".cgi"
        self.program = os.path.join(self.cgi, "folderview" + self.ext)
        if PROGRAM:
            shutil.copy2(PROGRAM, self.program)
        self.settings_file = os.path.join(self.cgi, "folderview.env")
        if settings is not None:
            if settings == ():
                lines = [l for l in self.standard_settings()
                         if l.split("=", 1)[0] not in omit]
            else:
                share = self.native(self.share)
                lines = [l.replace("{share}", share) if isinstance(l, str) else l
                         for l in settings]
            self.write_settings(lines + list(extra_settings), eol=eol)
        for name, data in (icons or {}).items():
            self.icon(name, data)

    def stop_residents(self):
        """Stops the resident programs; a status other than 0 (a sanitizer's finding) fails."""
        import fastcgi_client
        residents, self.residents = self.residents, {}
        for resident in residents.values():
            status, err = resident.stop()
            if status != 0 and isinstance(resident, fastcgi_client.RelayedResident):
                # Under Wine the status says nothing of leaks, and every reply has been checked;
                # a program that did not end in time (seen on a busy machine) is reported only.
                sys.stderr.write("the relayed program ended with status %s: %s\n"
                                 % (status, err.decode(errors="replace")[-500:]))
            elif status != 0:
                raise AssertionError("the resident program ended with status %s: %s"
                                     % (status, err.decode(errors="replace")[-2000:]))

    def cleanup(self):
        self.stop_residents()
        for top, dirs, files in os.walk(self.root):
            for d in dirs:
                path = os.path.join(top, d)
                if not os.path.islink(path):
                    os.chmod(path, 0o755)
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def native(self, path):
        return native(path)

    # settings

    def standard_settings(self):
        return [
            "FILE_PATH=" + self.native(self.share),
            "FILE_URL=" + FILE_URL,
            "ROOT_NAME=" + ROOT_NAME,
            "TZ=UTC0",
        ]

    def write_settings(self, lines, eol="\n", path=None):
        data = b"".join(sj(line) + sj(eol) for line in lines)
        path = path or self.settings_file
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    # fixture tree, paths relative to share/ with "/" between components

    def path(self, rel):
        return os.path.join(self.share, *rel.split("/"))

    def folder(self, rel):
        os.makedirs(self.path(rel), exist_ok=True)
        return self.path(rel)

    def file(self, rel, data=b"", mtime=FIXED_MTIME):
        path = self.path(rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(sj(data))
        os.utime(path, (mtime, mtime))
        return path

    def sparse_file(self, rel, size, mtime=FIXED_MTIME):
        path = self.file(rel)
        try:
            os.truncate(path, size)
        except OSError as e:
            raise unittest.SkipTest("file system refuses a sparse file of %d bytes: %s" % (size, e))
        os.utime(path, (mtime, mtime))
        return path

    def dosattrib(self, rel, value):
        try:
            os.setxattr(self.path(rel), "user.DOSATTRIB", value.encode("ascii"),
                        follow_symlinks=False)
        except (OSError, AttributeError) as e:
            raise unittest.SkipTest("file system refuses user extended attributes: %s" % e)

    def fifo(self, rel):
        os.mkfifo(self.path(rel))

    def unix_socket(self, rel):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.bind(self.path(rel))
        except OSError as e:
            raise unittest.SkipTest("cannot make a socket entry: %s" % e)
        finally:
            s.close()

    def symlink(self, rel, target):
        os.symlink(target, self.path(rel))

    def icon(self, name, data):
        path = os.path.join(self.images, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def open_to_everyone(self):
        """Lets another user walk the whole installation (for runs as that user)."""
        for top, dirs, files in os.walk(self.root):
            os.chmod(top, 0o755)
            for name in files:
                path = os.path.join(top, name)
                if not os.path.islink(path):
                    os.chmod(path, os.stat(path).st_mode | 0o444)

    # running

    def program_at(self, argv0):
        """Copies the program to argv0 (relative to cgi/) unless it is there."""
        target = argv0 if os.path.isabs(argv0) else os.path.join(self.cgi, argv0)
        if not os.path.exists(target):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(PROGRAM, target)
        return target

    def start(self, env=None, argv0=None, user=None):
        """Starts one request with its standard streams as pipes; returns the process."""
        args, exe, cwd, full_env = self.command(env, argv0)
        return subprocess.Popen(
            args, executable=exe, cwd=cwd, env=full_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True, user=user)

    def command(self, env, argv0):
        """The arguments, executable (None under a runner), folder and environment of a run."""
        if argv0 is None:
            executable = self.program
            first = self.program
        else:
            executable = self.program_at(argv0)
            first = argv0
        full_env = {}
        if RUNNER:
            for key, value in os.environ.items():
                if runner_keeps(key):
                    full_env[key] = value
        for key, value in (env or {}).items():
            full_env[key] = native_env_value(value)
        full_env = {k: os.fsencode(v) if isinstance(v, str) else v
                    for k, v in full_env.items()}
        cwd = os.path.dirname(executable)
        if RUNNER:
            return native_command(first), None, cwd, full_env
        return [first], executable, cwd, full_env

    def run(self, env=None, stdin=b"", argv0=None, timeout=30, user=None, with_log=False):
        """Runs one request; returns (stdout bytes, exit status), and with with_log also the
        problem lines that reached the web server's error log (standard error of a CGI run, the
        request's stderr records in resident mode), as bytes."""
        args, exe, cwd, full_env = self.command(env, argv0)
        if FASTCGI:
            first = argv0 if argv0 is not None else self.program
            out, status, log = self.run_resident(first, args, exe, cwd, full_env, env or {},
                                                 stdin, timeout, user)
            return (out, status, log) if with_log else (out, status)
        # Every reply begins with a header, so no output at all means the runner did not start
        # the program; Wine does that on rare occasions, ending at once or hanging. Such a run is
        # tried again, and so is one that Wine ends with status 127 (seen once in some 5,000
        # runs, four at a time, after a complete reply), a status the program never gives.
        for attempt in range(3 if RUNNER else 1):
            proc = subprocess.Popen(
                args, executable=exe, cwd=cwd, env=full_env,
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True, user=user)
            try:
                out, err = proc.communicate(sj(stdin), timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
                out, err = proc.communicate()
                if out or not RUNNER:
                    raise AssertionError("program did not end within %d s" % timeout)
            if out and not (RUNNER and proc.returncode == 127):
                break
            sys.stderr.write("no output or status 127 (status %s, attempt %d): %s\n"
                             % (proc.returncode, attempt + 1, err.decode(errors="replace")[-500:]))
        return (out, proc.returncode, err) if with_log else (out, proc.returncode)

    def run_resident(self, first, args, exe, cwd, process_env, request_env, stdin, timeout, user):
        import fastcgi_client
        # What the program reads of its own environment stays there; the rest are the request's
        # parameters, as the bytes a web server sends (no conversion for Wine's environment).
        own = {k: v for k, v in process_env.items()
               if runner_keeps(k) or k.startswith("FOLDERVIEW_")}
        key = (tuple(args), user, tuple(sorted(own.items())))
        with self.residents_lock:
            resident = self.residents.get(key)
            if resident is None:
                resident = self.start_resident(first, args, exe, cwd, own, user)
                self.residents[key] = resident
        params = {k: v for k, v in request_env.items() if k not in own}
        reply = resident.request(params, sj(stdin), timeout=timeout)
        return reply.stdout, reply.app_status, reply.stderr

    def start_resident(self, first, args, exe, cwd, own, user):
        import fastcgi_client
        if not windows_paths():
            return fastcgi_client.Resident(args, exe, cwd, own, user)
        program = native(first) if os.path.isabs(first) else first
        # IIS starts a program by its full path with CreateProcess, which takes no path of
        # MAX_PATH or more; Wine's own start, which the CGI runs use, does.
        if len(program) >= 260:
            raise unittest.SkipTest("a program path of 260 or more characters cannot be "
                                    "started with CreateProcess, as IIS starts it")
        return fastcgi_client.RelayedResident(iis_relay_command([program]), cwd, own)

    def get(self, query=None, env=None, **kwargs):
        request = {"REQUEST_METHOD": "GET", "SCRIPT_NAME": SCRIPT_NAME}
        if query is not None:
            request["QUERY_STRING"] = query
        request.update(env or {})
        return self.run(env=request, **kwargs)

    def post(self, body, query=None, env=None, **kwargs):
        body = sj(body)
        request = {
            "REQUEST_METHOD": "POST",
            "SCRIPT_NAME": SCRIPT_NAME,
            "CONTENT_TYPE": "application/x-www-form-urlencoded",
            "CONTENT_LENGTH": str(len(body)),
        }
        if query is not None:
            request["QUERY_STRING"] = query
        request.update(env or {})
        return self.run(env=request, stdin=body, **kwargs)


class SiteTestCase(unittest.TestCase):
    """Gives each test a fresh site through self.site(...)."""

    maxDiff = None

    def site(self, **kwargs):
        site = Site(**kwargs)
        self.addCleanup(site.cleanup)
        return site

    def assertReply(self, got, expected, status=0):
        out, code = got
        self.assertEqual(out, expected)
        self.assertEqual(code, status)
