#!/usr/bin/env python3
"""The published Linux payload (build/<preset>/payload/solvane), read as an ELF
file: hardened as Debian's own packages are (position-independent, full
RELRO with immediate binding, the stack protector, fortified functions),
stripped with its debug information kept beside the build's executable and
named by a debug link, and with no build path or build date in its bytes.

usage: hardening_test.py <build folder> <source folder>
"""
import datetime
import os
import re
import subprocess
import sys
import unittest

BUILD = SOURCE = None


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


class Payload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.payload = os.path.join(BUILD, "payload", "solvane")
        cls.debug = os.path.join(BUILD, "solvane.debug")

    def test_it_is_hardened_as_debian_packages_are(self):
        self.assertIn("DYN (Position-Independent Executable file)", readelf("-h", self.payload))
        self.assertRegex(readelf("-l", self.payload), r"\bGNU_RELRO\b")
        dynamic = readelf("-d", self.payload)
        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: NOW PIE")
        imported = readelf("--dyn-syms", self.payload)
        self.assertRegex(imported, r"\b__stack_chk_fail\b")
        self.assertRegex(imported, r"\b__\w+_chk\b")  # a fortified function (__fprintf_chk, ...)

    def test_it_is_stripped_and_its_debug_information_stays_in_the_build(self):
        sections = readelf("-S", self.payload)
        self.assertNotRegex(sections, r"\.symtab|\.debug_")
        link = subprocess.run(["objcopy", "--dump-section", ".gnu_debuglink=/dev/stdout", self.payload,
                               "/dev/null"], check=True, capture_output=True).stdout
        self.assertEqual(link.split(b"\0", 1)[0], b"solvane.debug")
        self.assertRegex(readelf("-S", self.debug), r"\.debug_info")
        self.assertLess(os.path.getsize(self.payload), os.path.getsize(os.path.join(BUILD, "solvane")) / 10)

    def test_it_embeds_no_build_path_or_build_date(self):
        with open(self.payload, "rb") as f:
            data = f.read()
        for path in {os.path.realpath(BUILD), os.path.realpath(SOURCE), BUILD, SOURCE}:
            self.assertNotIn(path.encode(), data)
        built = datetime.datetime.fromtimestamp(os.path.getmtime(self.payload))
        for form in ("%b %e %Y", "%b %d %Y", "%Y-%m-%d"):  # __DATE__ and ISO dates
            self.assertNotIn(built.strftime(form).encode(), data)
        self.assertRegex(data.decode("latin-1"), r"solvane-version:\d+\.\d+\.\d+\0")  # what the release tool reads


if __name__ == "__main__":
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
