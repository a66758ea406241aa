#!/usr/bin/env python3
"""The product's NSIS script under wine, built around a recorder in place of
the application (it writes its command line beside itself): a per-user
installation under the user's local programs folder with its uninstall
entry; /R starts the installed application with the arguments after /ARGS;
/P finishes without a question; without /R nothing is started; the
uninstaller removes what was installed. And the product's own installer is
an NSIS installer of the product's version.

usage: installer_test.py <test-setup.exe> <Solvane_<version>_x64-setup.exe>   (in the wine session)
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "..", "..", "scripts", "wine-run")
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PREFIX = os.environ.get("WINEPREFIX", os.path.join(ROOT, "build", "wine"))
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\fr.tavik.solvane"
SETUP = PRODUCT_SETUP = None


def wine(*args, timeout=120):
    return subprocess.run([WINE_RUN, *args], capture_output=True, timeout=timeout)


def windows_user():
    out = wine("cmd", "/c", "echo %USERNAME%").stdout.decode(errors="replace").strip()
    return out.splitlines()[-1].strip()


class InstallerTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = os.path.join(PREFIX, "drive_c", "users", windows_user(), "AppData", "Local", "Programs",
                                  "Solvane")
        cls.record = os.path.join(cls.folder, "cmdline.txt")

    def setUp(self):
        self.uninstall()

    def tearDown(self):
        self.uninstall()

    def uninstall(self):
        if os.path.exists(os.path.join(self.folder, "uninstall.exe")):
            wine(os.path.join(self.folder, "uninstall.exe"), "/S")
            # The uninstaller removes itself after the application's files.
            self.wait_until(lambda: not os.path.exists(os.path.join(self.folder, "uninstall.exe")))
        if os.path.exists(self.record):
            os.remove(self.record)

    def wait_until(self, condition, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition():
                return True
            time.sleep(0.2)
        return False

    def started_with(self):
        """The parameters the installed application was started with, or None."""
        if not self.wait_until(lambda: os.path.exists(self.record) and os.path.getsize(self.record) > 0, 15):
            return None
        time.sleep(0.3)
        with open(self.record, "rb") as f:
            line = f.read().decode("utf-16-le")
        program_end = line.index('"', 1) + 1
        return line[program_end:].lstrip(" ")

    def registry(self):
        out = wine("reg", "query", KEY).stdout.decode(errors="replace")
        values = {}
        for line in out.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def test_silent_update_installs_for_the_user_and_starts_the_app_with_its_arguments(self):
        wine(SETUP, "/S", "/R", "/UPDATE", "/ARGS", "--open", "C:\\My Files\\a.txt")
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "solvane.exe")))
        with open(os.path.join(self.folder, "WebView2Loader.dll"), "rb") as loader:  # beside the application
            self.assertEqual(loader.read(2), b"MZ")
        self.assertEqual(sorted(os.listdir(os.path.join(self.folder, "licenses"))),
                         ["WebView2Loader.txt", "brotli.txt", "curl.txt", "gcc-runtime.txt", "libsodium.txt",
                          "libzip.txt", "mingw-w64-runtime.txt", "nlohmann-json.txt", "zlib.txt"])
        self.assertEqual(self.started_with(), '--open "C:\\My Files\\a.txt"')
        values = self.registry()
        self.assertEqual(values.get("DisplayName"), "Solvane")
        self.assertEqual(values.get("DisplayVersion"), "1.0.24")
        self.assertEqual(values.get("Publisher"), "tavik")
        self.assertTrue(values.get("InstallLocation", "").endswith("\\AppData\\Local\\Programs\\Solvane"), values)

    def test_passive_finishes_by_itself_and_starts_the_app_with_its_arguments(self):
        wine(SETUP, "/P", "/R", "/UPDATE", "/ARGS", "--x", "a b", timeout=60)
        self.assertEqual(self.started_with(), '--x "a b"')  # read back by the C runtime: --x, then a b

    def test_an_empty_argument_list_starts_the_app_bare(self):
        wine(SETUP, "/S", "/R", "/UPDATE", "/ARGS")
        self.assertEqual(self.started_with(), "")

    def test_without_r_nothing_is_started_even_when_the_app_arguments_hold_r(self):
        wine(SETUP, "/S", "/UPDATE", "/ARGS", "/R", "x")
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "solvane.exe")))
        self.assertIsNone(self.started_with())

    def test_the_uninstaller_removes_the_application_and_its_entry(self):
        wine(SETUP, "/S")
        self.assertTrue(os.path.isfile(os.path.join(self.folder, "uninstall.exe")))
        # What the application left in its data folder: the installer an
        # update kept (removed with it) and the user's profile (kept).
        data = os.path.join(os.path.dirname(os.path.dirname(self.folder)), "fr.tavik.solvane")
        kept = os.path.join(data, "updates", "last-installer")
        profile = os.path.join(data, "EBWebView", "Local State")
        for path in (kept, profile):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"x")
        self.addCleanup(shutil.rmtree, data, True)
        self.uninstall()
        self.assertFalse(os.path.exists(os.path.dirname(kept)))
        self.assertTrue(os.path.isfile(profile))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "solvane.exe")))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "WebView2Loader.dll")))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "licenses")))
        self.assertEqual(self.registry(), {})

    def test_the_products_installer_is_an_nsis_installer_of_this_version(self):
        with open(PRODUCT_SETUP, "rb") as f:
            data = f.read()
        self.assertEqual(data[:2], b"MZ")
        self.assertIn(b"NullsoftInst", data)
        self.assertIn("1.0.23".encode("utf-16-le"), data)  # its version information
        # What a client reads before it launches it: the service and key of the program inside.
        self.assertIn("SolvaneService\0https://solvane.tavik.fr\0".encode("utf-16-le"), data)
        self.assertIn("SolvanePubkey".encode("utf-16-le"), data)


if __name__ == "__main__":
    SETUP, PRODUCT_SETUP = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
