"""End-to-end checks that Windows device names (CON, NUL, COM1, ...) are never read as files."""

import harness
from harness import ICON_HEADER_ALONE, ICON_HEADER_SENT, MSG_CANNOT_OPEN, TEXT_HEADER, error_page, form


def setUpModule():
    harness.require_program()


# On Windows these names open a device in every folder (older Windows ignore the extension, and
# FindFirstFile reports them as files): CON would wait for console input, COM1 for a serial line,
# and the reply would hang or carry device bytes. No fixture file has such a name, so every build
# must answer as for a file that cannot be opened.
DEVICES = ["CON", "con", "NUL", "AUX", "PRN", "COM1", "LPT1", "CON.txt", "nul.gif"]

# Names that merely begin like a device are ordinary files.
LOOKALIKES = ["CONSOLE.txt", "NULL.log", "COM10.txt", "con1.gif"]


class DeviceNameTest(harness.SiteTestCase):

    def setUp(self):
        self.s = self.site(icons={name: b"GIF" + name.encode("ascii") for name in LOOKALIKES})
        self.s.folder("f")
        for name in LOOKALIKES:
            self.s.file(name, name)
            self.s.file("f/" + name, name)

    def test_file_text_of_a_device_is_the_error_page(self):
        for folder in ("", "\\f"):
            for name in DEVICES:
                path = folder + "\\" + name
                with self.subTest(path):
                    self.assertReply(self.s.get(form(SELECT_PATH=path, FLAG="1"), timeout=15),
                                     error_page(MSG_CANNOT_OPEN), status=1)

    def test_icon_of_a_device_is_the_header_alone(self):
        for name in DEVICES:
            with self.subTest(name):
                self.assertReply(self.s.get("IMAGE=" + name, timeout=15), ICON_HEADER_ALONE)

    def test_names_that_only_begin_like_a_device_are_read(self):
        for folder in ("", "\\f"):
            for name in LOOKALIKES:
                path = folder + "\\" + name
                with self.subTest(path):
                    self.assertReply(self.s.get(form(SELECT_PATH=path, FLAG="1")),
                                     TEXT_HEADER + name.encode("ascii"))
        for name in LOOKALIKES:
            with self.subTest("IMAGE=" + name):
                self.assertReply(self.s.get("IMAGE=" + name),
                                 ICON_HEADER_SENT + b"GIF" + name.encode("ascii"))
