"""Whether a folder download, as a server sent it, holds the folder: its Content-Length, and every
file and folder below it byte for byte, nothing more."""

import os
import sys
import zipfile


def main(head_path, body_path, folder):
    with open(head_path, "rb") as f:
        headers = f.read().decode("latin-1").lower()
    length = os.path.getsize(body_path)
    if "content-length: %d\r\n" % length not in headers:
        sys.exit("Content-Length is not the body's %d bytes: %s" % (length, headers))
    expected = {}
    for top, dirs, files in os.walk(folder):
        rel = os.path.relpath(top, folder)
        for d in dirs:
            expected[os.path.normpath(os.path.join(rel, d)) + "/"] = None
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                expected[os.path.normpath(os.path.join(rel, name))] = f.read()
    with zipfile.ZipFile(body_path) as z:
        if z.testzip() is not None:
            sys.exit("a CRC does not match")
        got = {i.filename: None if i.is_dir() else z.read(i) for i in z.infolist()}
    if got != expected:
        sys.exit("the archive holds %s, the folder %s" % (sorted(got), sorted(expected)))


if __name__ == "__main__":
    main(*sys.argv[1:])
