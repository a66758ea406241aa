#!/usr/bin/env python3
"""Linux packaging: the .deb that CPack makes (dependencies read off the
linked libraries, the desktop entry, hicolor icons, the executable marked as
delivered by a .deb, lintian's verdict) and the per-user installation
(scripts/install-user) that the self-update can replace and
scripts/uninstall-user removes.

usage: packaging_test.py <build folder>
"""
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

BUILD = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from pnglib import read_png_rgba  # noqa: E402
SIZES = (16, 24, 32, 48, 64, 128, 256)
MARKER = re.compile(rb"__INSTALLER_KIND_MARKER_(DEB|RPM|APP|MSI|NSS|BIN)")

def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def tree(folder):
    """Every path under `folder`, relative to it."""
    out = set()
    for top, dirs, files in os.walk(folder):
        out |= {os.path.relpath(os.path.join(top, name), folder) for name in dirs + files}
    return out


def validate_desktop_entry(path):
    """desktop-file-validate's whole output (errors and hints alike)."""
    r = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    return r.stdout + r.stderr


class Packaging(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        out = os.path.join(cls.tmp.name, "packages")
        run("cpack", "-G", "DEB", "-B", out, cwd=BUILD)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.tmp.name, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_control_fields_and_dependencies_come_from_the_linked_libraries(self):
        self.assertEqual(os.path.basename(self.deb), "solvane_1.0.23_amd64.deb")
        fields = dict(re.findall(r"^ ?([A-Za-z-]+): (.*)$", run("dpkg-deb", "-I", self.deb), re.M))
        self.assertEqual(fields["Package"], "solvane")
        self.assertEqual(fields["Version"], "1.0.23")
        self.assertEqual(fields["Architecture"], "amd64")
        depends = fields["Depends"]
        for library in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "libsodium23", "libbrotli1", "libc6",
                        "libstdc++6"):
            self.assertIn(library, depends)
        self.assertNotIn("libzip", depends)  # (ZIP archives are the Windows installer's: not in this program)
        self.assertEqual(fields["Recommends"], "xdg-utils | libglib2.0-bin")  # the update's hand-over

    def test_two_packings_of_one_build_are_byte_identical(self):
        again = os.path.join(self.tmp.name, "again")
        run("cpack", "-G", "DEB", "-B", again, cwd=BUILD)
        with open(self.deb, "rb") as first, open(os.path.join(again, os.path.basename(self.deb)), "rb") as second:
            self.assertTrue(first.read() == second.read(), "the two .deb files differ")

    def test_files_follow_the_platforms_conventions(self):
        usr = os.path.join(self.root, "usr")
        self.assertTrue(os.access(os.path.join(usr, "bin", "solvane"), os.X_OK))
        # Every size is the one drawing, which is installed as the scalable
        # icon: a clear corner, the navy edge, the amber ring, the cream centre
        # where the drawing has them.
        hicolor = os.path.join(usr, "share", "icons", "hicolor")
        with open(os.path.join(hicolor, "scalable", "apps", "fr.tavik.solvane.svg"), "rb") as f, \
                open(os.path.join(ROOT, "icons", "solvane.svg"), "rb") as drawing:
            self.assertEqual(f.read(), drawing.read())
        for size in SIZES:
            width, height, rgba = read_png_rgba(os.path.join(hicolor, f"{size}x{size}", "apps",
                                                             "fr.tavik.solvane.png"))[:3]
            self.assertEqual((width, height), (size, size))

            def at(fraction, size=size, rgba=rgba):  # the pixel at `fraction` of the radius right of the centre
                x, y = int(size / 2 + fraction * size / 2), size // 2
                return tuple(rgba[(y * size + x) * 4:(y * size + x) * 4 + 4])
            self.assertEqual(rgba[3], 0, size)
            self.assertEqual(at(0), (255, 251, 235, 255), size)
            if size >= 32:
                self.assertEqual(at(0.74), (212, 160, 23, 255), size)
                self.assertEqual(at(0.92), (12, 30, 74, 255), size)
        desktop = os.path.join(usr, "share", "applications", "fr.tavik.solvane.desktop")
        self.assertEqual(validate_desktop_entry(desktop), "")
        with open(desktop, encoding="utf-8") as f:
            entry = f.read()
        self.assertIn("\nExec=/usr/bin/solvane\n", entry)
        self.assertIn("\nIcon=fr.tavik.solvane\n", entry)
        with open(os.path.join(usr, "share", "doc", "solvane", "copyright"), encoding="utf-8") as f:
            self.assertIn("\nLicense: Expat\n Permission is hereby granted", f.read())  # the compiled-in JSON library
        # What software centres show: AppStream's own validator passes it.
        metainfo = os.path.join(usr, "share", "metainfo", "fr.tavik.solvane.metainfo.xml")
        checked = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo],
                                 capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        with open(metainfo, encoding="utf-8") as f:
            self.assertIn('<release version="1.0.23" date="2026-12-13">', f.read())
        manual = os.path.join(usr, "share", "man", "man1", "solvane.1.gz")
        with gzip.open(manual, "rt", encoding="utf-8") as f:
            self.assertRegex(f.readline(), r'^\.TH SOLVANE 1 "[A-Z][a-z]+ \d{4}" "solvane 1\.0\.23" ')
        # It renders without a warning, with the sections a user looks for.
        shown = subprocess.run(["man", "--warnings", "-l", manual], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(shown.stderr, "")
        text = re.sub(".\x08", "", shown.stdout)  # (the pager's bold and underline)
        for section in ("UPDATES", "FILES", "ENVIRONMENT", "EXIT STATUS"):
            self.assertRegex(text, rf"(?m)^{section}$")
        self.assertNotIn("package manager", text)

    def test_the_packaged_executable_knows_it_came_from_a_deb(self):
        with open(os.path.join(self.root, "usr", "bin", "solvane"), "rb") as f:
            kinds = MARKER.findall(f.read())
        self.assertEqual(kinds, [b"DEB"])
        with open(os.path.join(BUILD, "solvane"), "rb") as f:  # the build's own copy is left as it was
            self.assertEqual(MARKER.findall(f.read()), [b"BIN"])

    def test_lintian_is_clean(self):
        result = subprocess.run(["lintian", "--tag-display-limit", "0", self.deb], capture_output=True, text=True)
        self.assertEqual(re.findall(r"^[EWIP]: solvane.*$", result.stdout, re.M), [])

    def test_a_per_user_installation_is_the_users_to_replace_and_to_remove(self):
        prefix = os.path.join(self.tmp.name, "home", ".local")
        # The user's own files there before, which the uninstall leaves.
        os.makedirs(os.path.join(prefix, "share", "applications"))
        with open(os.path.join(prefix, "share", "applications", "other.desktop"), "w") as f:
            f.write("[Desktop Entry]\n")
        before = tree(prefix)
        run(os.path.join(ROOT, "scripts", "install-user"), prefix, env=dict(os.environ, BUILD=BUILD))
        exe = os.path.join(prefix, "bin", "solvane")
        self.assertTrue(os.access(exe, os.W_OK | os.X_OK))
        sections = subprocess.run(["readelf", "-S", exe], capture_output=True, text=True, check=True).stdout
        self.assertNotIn(".symtab", sections)  # stripped
        self.assertLess(os.path.getsize(exe), os.path.getsize(os.path.join(BUILD, "solvane")) / 4)
        with open(exe, "rb") as f:
            self.assertEqual(MARKER.findall(f.read()), [b"BIN"])  # not a package manager's copy
        desktop = os.path.join(prefix, "share", "applications", "fr.tavik.solvane.desktop")
        self.assertEqual(validate_desktop_entry(desktop), "")
        with open(desktop, encoding="utf-8") as f:
            self.assertIn(f"\nExec={exe}\n", f.read())
        self.assertTrue(os.path.isfile(
            os.path.join(prefix, "share", "icons", "hicolor", "256x256", "apps", "fr.tavik.solvane.png")))
        # An update leaves its marks beside the executable; the user's data
        # folder is the user's.
        with open(os.path.join(prefix, "bin", ".solvane.previous"), "wb") as f:
            f.write(b"older")
        data = os.path.join(prefix, "share", "fr.tavik.solvane", "updates")
        os.makedirs(data)
        run(os.path.join(ROOT, "scripts", "uninstall-user"), prefix)
        self.assertEqual(tree(prefix), before | {"share/fr.tavik.solvane", "share/fr.tavik.solvane/updates"})


if __name__ == "__main__":
    BUILD = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
