"""What the benchmark scripts and scripts/load share: a build of the program, an installation of
it beside a tree, a free loopback port and the wait for a server on one."""
import shutil
import socket
import subprocess
import time

HOST = "127.0.0.1"


def build_program(source, build, jobs=8, extra=()):
    """A Release build of the program without its tests."""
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
