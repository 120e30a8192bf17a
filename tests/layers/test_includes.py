"""The folders of src/ include one another in one direction only: each includes only the folders
below it in the order of docs/design.md, never one above it, and every include names its folder
from src/, so that none slips past the order as a path written with "../"."""

import os
import re
import unittest

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
# Top to bottom, a level a line: a folder may include itself and the folders of the levels after
# its own, never another folder of its own level (two folders side by side know nothing of each
# other). A new folder takes its place here, with a level of its own or beside another.
LEVELS = [
    ["request"],
    ["reply", "server"],
    ["platform"],
    ["fastcgi"],
    ["io"],
    ["text"],
]
# Files that the build writes, included by their bare names from its folder of generated files.
GENERATED = {"cp932_table.inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]*)"', re.M)


def include_faults(folder, text, levels=LEVELS, neighbours=()):
    """What is wrong with the quoted includes of a file of src/<folder> holding text: a list of
    (include, why), empty where all keep the order. neighbours: the names of the files beside it,
    which it may include by their bare names."""
    level_of = {name: i for i, level in enumerate(levels) for name in level}
    faults = []
    for included in INCLUDE.findall(text):
        parts = included.split("/")
        if any(part in (".", "..", "") for part in parts):
            faults.append((included, "a path with '.' or '..': name the folder from src/"))
        elif len(parts) == 1:
            if included not in GENERATED and included not in neighbours:
                faults.append((included, "a bare name that is neither beside it nor generated"))
        elif parts[0] not in level_of:
            faults.append((included, "a folder of no level"))
        elif parts[0] != folder and level_of[parts[0]] <= level_of[folder]:
            faults.append((included, "a folder not below " + folder))
    return faults


class IncludesTest(unittest.TestCase):
    def test_every_folder_has_a_level(self):
        self.assertEqual(sorted(name for level in LEVELS for name in level), sorted(
            d for d in os.listdir(SRC) if os.path.isdir(os.path.join(SRC, d))))

    def test_each_folder_includes_only_those_below_it(self):
        for level in LEVELS:
            for folder in level:
                for top, _, files in os.walk(os.path.join(SRC, folder)):
                    for name in files:
                        path = os.path.join(top, name)
                        with open(path, encoding="utf-8") as f:
                            text = f.read()
                        with self.subTest(path=os.path.relpath(path, SRC)):
                            self.assertEqual(include_faults(folder, text, neighbours=files), [])

    def test_the_check_catches_each_way_round_the_order(self):
        levels = [["top"], ["left", "right"], ["low"]]
        cases = [
            # folder, include, whether it keeps the order
            ("left", "low/x.h", True),
            ("left", "left/x.h", True),
            ("left", "right/x.h", False),  # side by side
            ("low", "top/x.h", False),  # upwards
            ("low", "../top/x.h", False),  # upwards, written from the file's own folder
            ("left", "../low/x.h", False),  # downwards, but past the rule of naming the folder
            ("left", "left/../top/x.h", False),
            ("left", "./x.h", False),
            ("left", "x.h", True),  # beside it
            ("left", "y.h", False),  # nothing of that name beside it
            ("left", "cp932_table.inc", True),
            ("left", "other/x.h", False),
        ]
        for folder, included, keeps in cases:
            with self.subTest(folder=folder, include=included):
                text = '// a file\n#include <vector>\n  #  include "%s"\n' % included
                faults = include_faults(folder, text, levels, neighbours=["x.h"])
                self.assertEqual(faults == [], keeps, faults)


if __name__ == "__main__":
    unittest.main()
