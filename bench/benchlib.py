"""What the benchmark scripts and scripts/load share: a build of the program, an installation of
it beside a tree, a free loopback port and the wait for a server on one, a temporary folder and
the folders and sockets opened to the web servers' workers, the servers started and stopped, the
nginx and Apache configurations."""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

HOST = "127.0.0.1"


def build_program(source, build, jobs=None, extra=()):
    """A Release build of the program without its tests, in jobs parallel jobs: where none are
    named, CMAKE_BUILD_PARALLEL_LEVEL's, else as many as there are cores, eight at most."""
    jobs = jobs or int(os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or
                       min(8, len(os.sched_getaffinity(0))))
    subprocess.run(["cmake", "-S", str(source), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DFOLDERVIEW_TESTS=OFF", *map(str, extra)], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "-j%d" % jobs], check=True,
                   stdout=subprocess.DEVNULL)


def install(program, cgi, tree, images, tz="JST-9"):
    """The program, its icons and a settings file naming the tree, in the folder cgi."""
    cgi.mkdir(parents=True)
    shutil.copy(program, cgi / "folderview.cgi")
    shutil.copytree(images, cgi / "IMAGES")
    (cgi / "folderview.env").write_bytes(
        b"FILE_PATH=" + bytes(tree) + b"\nFILE_URL=/files\nROOT_NAME=Top\nTZ=" + tz.encode() +
        b"\n")


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10, where=""):
    """Returns once a server accepts on the port; ends the script where none does in time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"no server on port {port}" + (f"; see {where}" if where else ""))


@contextlib.contextmanager
def temporary_folder(prefix):
    """A fresh folder that the web servers' workers (another user) may enter, removed at the end
    with all that was made in it."""
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    os.chmod(folder, 0o755)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def open_to_all(folder):
    """Lets every user read the folder and all below it, and go into its folders: the web
    servers' workers run as another user."""
    subprocess.run(["chmod", "-R", "a+rX", str(folder)], check=True)


def open_socket_to_all(sock):
    """Waits for a responder's socket to appear and lets nginx's and lighttpd's workers (another
    user) connect to it."""
    for _ in range(200):
        if sock.exists():
            break
        time.sleep(0.05)
    os.chmod(sock, 0o666)


class Processes:
    """Servers and responders started in sessions of their own, so that each is stopped with its
    children: asked to end (SIGTERM), then killed where it has not ended within grace seconds.
    Used as a context, it stops them all at its end, however the script leaves it. cpus: where
    given (a list such as "0-3"), each runs on those processors alone (taskset), so that a load
    generator on others does not take their time."""

    def __init__(self, grace=30, cpus=None):
        self.grace = grace
        self.procs = []
        self.pin = ["taskset", "-c", cpus] if cpus else []

    def spawn(self, argv, env=None):
        self.procs.append(subprocess.Popen(self.pin + [str(a) for a in argv], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))

    def stop(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for p in self.procs:
            try:
                p.wait(timeout=self.grace)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def lighttpd(folder, port, modules, root, settings):
    """A lighttpd configuration in folder, on the port, with the modules named and root as its
    document root; settings: the rest of it. Gives the command that starts it in the
    foreground."""
    conf = folder / "lighttpd.conf"
    names = ", ".join(f'"mod_{name}"' for name in modules)
    conf.write_text(f"""
server.modules = ({names})
server.bind = "{HOST}"
server.port = {port}
server.document-root = "{root}"
server.pid-file = "{folder}/lighttpd.pid"
server.errorlog = "{folder}/lighttpd-error.log"
{settings}""")
    return ["lighttpd", "-D", "-f", conf]


def nginx(folder, http, workers=1, connections=None):
    """An nginx configuration in folder, with its temporary files there too; http is what its
    http block holds besides (servers, upstreams, settings); connections: each worker's most
    connections, nginx's own default where none. Gives the command that starts it in the
    foreground."""
    prefix = folder / "nginx"
    prefix.mkdir()
    conf = folder / "nginx.conf"
    events = f"worker_connections {connections};" if connections else ""
    conf.write_text(f"""
daemon off;
worker_processes {workers};
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log;
events {{ {events} }}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  fastcgi_temp_path {prefix}/fastcgi;
  proxy_temp_path {prefix}/proxy;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
{http}
}}
""")
    return ["nginx", "-p", prefix, "-e", folder / "nginx-error.log", "-c", conf]


def apache_autoindex(folder, port, tree, extra=""):
    """An Apache configuration in folder that lists the tree at /list/ with mod_autoindex (event
    MPM), on the port; extra: more directives. Gives the command that starts it in the
    foreground."""
    modules = "/usr/lib/apache2/modules"
    user = "User www-data\nGroup www-data\n" if os.geteuid() == 0 else ""
    conf = folder / "apache.conf"
    conf.write_text(f"""
ServerRoot "{folder}"
ServerName {HOST}
Listen {HOST}:{port}
PidFile "{folder}/apache.pid"
DefaultRuntimeDir "{folder}"
ErrorLog "{folder}/apache-error.log"
{extra}
{user}
LoadModule mpm_event_module {modules}/mod_mpm_event.so
LoadModule authz_core_module {modules}/mod_authz_core.so
LoadModule alias_module {modules}/mod_alias.so
LoadModule mime_module {modules}/mod_mime.so
LoadModule autoindex_module {modules}/mod_autoindex.so
TypesConfig /etc/mime.types
DocumentRoot "{tree}"
Alias /list/ "{tree}/"
<Directory "{tree}">
  Options +Indexes
  Require all granted
</Directory>
""")
    return ["apache2", "-f", conf, "-DFOREGROUND"]
