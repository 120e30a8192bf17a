"""The folders of src/ include one another in one direction only: each includes only the folders
below it in the order of docs/design.md, never one above it."""

import os
import re
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
# Top to bottom: a folder may include itself and the folders after it.
ORDER = ["request", "reply", "platform", "fastcgi", "io", "text"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


class IncludesTest(unittest.TestCase):
    def test_each_folder_includes_only_those_below_it(self):
        self.assertEqual(sorted(ORDER), sorted(
            d for d in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, d))))
        for folder in ORDER:
            below = set(ORDER[ORDER.index(folder):])
            for top, _, files in os.walk(os.path.join(SRC, folder)):
                for name in files:
                    path = os.path.join(top, name)
                    with open(path, encoding="utf-8") as f:
                        for included in INCLUDE.findall(f.read()):
                            with self.subTest(path=os.path.relpath(path, SRC)):
                                self.assertIn(included, below)


if __name__ == "__main__":
    unittest.main()
