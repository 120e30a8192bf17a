"""A small FastCGI client, as a web server is one: records, a request on a connection, and the
program started resident on a listening socket given as its standard input."""

import os
import socket
import struct
import subprocess
import tempfile
import threading

VERSION = 1
BEGIN_REQUEST, ABORT_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT, STDERR = 1, 2, 3, 4, 5, 6, 7
GET_VALUES, GET_VALUES_RESULT, UNKNOWN_TYPE = 9, 10, 11
RESPONDER = 1
KEEP_CONN = 1


def record(rtype, request_id, content=b"", padding=None):
    if padding is None:
        padding = -len(content) % 8
    return struct.pack(">BBHHBB", VERSION, rtype, request_id, len(content), padding, 0) + content \
        + b"\0" * padding


def stream(rtype, request_id, data, piece=65528):
    """A stream's records, the empty one that ends it included."""
    out = [record(rtype, request_id, data[i:i + piece]) for i in range(0, len(data), piece)]
    return b"".join(out) + record(rtype, request_id)


def pair_length(n):
    return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)


def pairs(items):
    return b"".join(pair_length(len(k)) + pair_length(len(v)) + k + v for k, v in items)


def begin(request_id, keep=False, role=RESPONDER):
    return record(BEGIN_REQUEST, request_id,
                  struct.pack(">HB5x", role, KEEP_CONN if keep else 0))


def request_bytes(env, body=b"", request_id=1, keep=False):
    items = [(os.fsencode(k), os.fsencode(v) if isinstance(v, str) else v) for k, v in env.items()]
    return begin(request_id, keep) + stream(PARAMS, request_id, pairs(items)) \
        + stream(STDIN, request_id, body)


def read_records(sock):
    """Yields (type, request id, content) until the peer closes the connection."""
    buffer = bytearray()
    at = 0
    while True:
        while len(buffer) - at >= 8:
            _, rtype, rid, length, padding, _ = struct.unpack_from(">BBHHBB", buffer, at)
            if len(buffer) - at < 8 + length + padding:
                break
            yield rtype, rid, bytes(buffer[at + 8:at + 8 + length])
            at += 8 + length + padding
        del buffer[:at]
        at = 0
        chunk = sock.recv(1 << 18)
        if not chunk:
            if buffer:
                raise ConnectionError("connection closed inside a record")
            return
        buffer += chunk


class Reply:
    def __init__(self):
        self.stdout = b""
        self.stdout_parts = []
        self.stderr = b""
        self.app_status = None
        self.protocol_status = None
        self.others = []


def exchange(sock, data, request_id=1):
    """Sends data (written from a thread of its own, as a server writes the body while it reads
    the reply) and reads the records of request_id until its end."""
    def send():
        try:
            sock.sendall(data)
        except OSError:
            pass
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    reply = Reply()
    for rtype, rid, content in read_records(sock):
        if rid != request_id:
            reply.others.append((rtype, rid, content))
        elif rtype == STDOUT:
            reply.stdout_parts.append(content)
        elif rtype == STDERR:
            reply.stderr += content
        elif rtype == END_REQUEST:
            reply.app_status, reply.protocol_status = struct.unpack(">IB3x", content)
            break
    reply.stdout = b"".join(reply.stdout_parts)
    sender.join(timeout=60)
    return reply


class Resident:
    """The program started resident as lighttpd's bin-path starts it: standard input is a
    listening Unix socket. Requests go over one keep-alive connection, opened again when the
    program closes it."""

    def __init__(self, args, executable, cwd, env, user=None):
        self.folder = tempfile.mkdtemp(prefix="folderview-fcgi-")
        self.path = os.path.join(self.folder, "socket")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(self.path)
        listener.listen(16)
        if user is not None:
            os.chown(self.folder, _uid(user), -1)
            os.chmod(self.path, 0o777)
        self.proc = subprocess.Popen(args, executable=executable, cwd=cwd, env=env,
                                     stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True, user=user)
        listener.close()
        self.sock = None
        self.next_id = 1
        # One request at a time, as the program answers them: tests that send from many threads
        # take turns on the one connection.
        self.lock = threading.Lock()

    def request(self, env, body=b"", timeout=30):
        with self.lock:
            return self._request(env, body, timeout)

    def connect(self):
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(self.path)
        return sock

    def _request(self, env, body, timeout):
        for attempt in range(2):
            if self.sock is None:
                self.sock = self.connect()
            self.sock.settimeout(timeout)
            request_id = self.next_id
            self.next_id = self.next_id % 65535 + 1
            try:
                reply = exchange(self.sock, request_bytes(env, body, request_id, keep=True),
                                 request_id)
            except (ConnectionError, BrokenPipeError):
                reply = None
            if reply is not None and reply.app_status is not None:
                return reply
            # Closed before the end: a connection the program had let go of is opened again.
            self.sock.close()
            self.sock = None
            if self.proc.poll() is not None:
                break
        raise AssertionError("no end of request from the resident program (status %s): %s"
                             % (self.proc.poll(), self.stderr_text()))

    def stderr_text(self):
        return ""

    def stop(self, timeout=30):
        """Ends the program as a service manager does (SIGTERM); gives its exit status and what
        it wrote to standard error."""
        return self.stop_process(timeout)

    def stop_process(self, timeout):
        if self.sock is not None:
            self.sock.close()
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            _, err = self.proc.communicate()
        try:
            os.unlink(self.path)
            os.rmdir(self.folder)
        except OSError:
            pass
        return self.proc.returncode, err


class RelayedResident(Resident):
    """The Windows build under Wine behind the relay, which plays IIS (tests/iis/iis_relay.cpp):
    it starts the program on a pipe of its own, as IIS does, keeps that one connection for the
    instance's life and takes each TCP connection's requests on a loopback port to it. What
    happens to the instance comes as lines of the relay's standard output (events); commands go
    to its standard input (command), and its end stops the instance and the relay."""

    # Starts of Wine itself that may fail on a machine busy with other suites: before the relay
    # runs a line of its own (seen once; the relay says why on standard error whenever it fails,
    # so a start with nothing at all on either stream is Wine's), or inside the relay's
    # CreateProcess, before the program runs a line (error 1359, an internal error, seen once on
    # two cores). Both are tried again.
    WINE_STARTS = 3
    NOT_STARTED = b"iis_relay: cannot start the program"

    def __init__(self, args, cwd, env):
        self.folder = None
        self.path = None
        for _ in range(self.WINE_STARTS):
            self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         start_new_session=True)
            lines = []
            line = self.proc.stdout.readline()
            while line.startswith(b"started "):
                lines.append(line.decode().split())
                line = self.proc.stdout.readline()
            if line.strip().isdigit():
                break
            err = self.proc.stderr.read()
            status = self.proc.wait()
            if (line or err) and not err.startswith(self.NOT_STARTED):
                break
        if not line.strip().isdigit():
            raise AssertionError("the relay did not start: %r %r (status %s)"
                                 % (line, err[-2000:], status))
        self.port = int(line)
        self.sock = None
        self.next_id = 1
        self.lock = threading.Lock()
        self.lines = lines
        self.lines_changed = threading.Condition()
        self.reader = threading.Thread(target=self._read_events, daemon=True)
        self.reader.start()

    def _read_events(self):
        for line in self.proc.stdout:
            with self.lines_changed:
                self.lines.append(line.decode().split())
                self.lines_changed.notify_all()

    def events(self, kind):
        """The event lines of one kind so far, as lists of their words after the first."""
        with self.lines_changed:
            return [words[1:] for words in self.lines if words and words[0] == kind]

    def wait_event(self, kind, count=1, timeout=60):
        """Waits until count lines of kind have come; gives the last."""
        with self.lines_changed:
            self.lines_changed.wait_for(lambda: len(self.events(kind)) >= count, timeout)
        found = self.events(kind)
        if len(found) < count:
            raise AssertionError("no %r event from the relay within %d s: %r"
                                 % (kind, timeout, self.lines))
        return found[count - 1]

    def command(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port))

    # The relay waits signalBeforeTerminateSeconds for the program after the shutdown event.
    def stop(self, timeout=60):
        if self.sock is not None:
            self.sock.close()
            self.sock = None
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        err = self.proc.stderr.read()
        self.reader.join(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, err


def _uid(user):
    import pwd
    return pwd.getpwnam(user).pw_uid if isinstance(user, str) else user
