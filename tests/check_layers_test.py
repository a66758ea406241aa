#!/usr/bin/env python3
"""scripts/check-layers against small trees made for each case: the includes
it lets through, and those it refuses (against the layers, against the
updater's rooms, a backend's header seen from outside its folder, a circle).

usage: check_layers_test.py <source folder>
"""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = None

# Files every tree has: one per layer and room, each including nothing.
BASE_TREE = [
    "base/result.h", "platform/os.h", "platform/linux/gtk.utils.h", "platform/win32/win32.com.h",
    "bridge/bridge.h", "content/asset_bundle.h", "commands/groups.h", "app/shell.h",
    "updater/updater_settings.h", "updater/net/http_client.h", "updater/verify/minisign.h",
    "updater/check/update_check.h", "updater/download/package_file.h", "updater/download/block_map.h",
    "updater/install/installer.h",
]


def run_checker(includes):
    """Runs the checker on a tree where each (file, header) of `includes` is
    one include; returns (exit code, its messages)."""
    with tempfile.TemporaryDirectory() as root:
        src = pathlib.Path(root) / "src"
        texts = {name: "" for name in BASE_TREE}
        for name, header in includes:
            texts[name] = texts.get(name, "") + f'#include "{header}"\n'
        for name, text in texts.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        done = subprocess.run([sys.executable, str(SOURCE / "scripts" / "check-layers"), root],
                              capture_output=True, text=True)
        return done.returncode, done.stderr


class CheckLayers(unittest.TestCase):
    def test_includes_that_follow_the_layers_and_rooms_pass(self):
        cases = {
            "a room sees base and platform": [("updater/net/http_client.h", "base/result.h"),
                                              ("updater/verify/minisign.h", "platform/os.h")],
            "check sees net": [("updater/check/update_check.h", "updater/net/http_client.h")],
            "download sees net, verify and check": [
                ("updater/download/block_map.h", "updater/net/http_client.h"),
                ("updater/download/block_map.h", "updater/verify/minisign.h"),
                ("updater/download/block_map.h", "updater/check/update_check.h")],
            "install sees check and the package file": [
                ("updater/install/installer.h", "updater/check/update_check.h"),
                ("updater/install/installer.h", "updater/download/package_file.h")],
            "every room sees the settings": [("updater/check/update_check.h", "updater/updater_settings.h")],
            "a backend sees its own folder": [("platform/linux/gtk.window.cpp", "platform/linux/gtk.utils.h")],
            "the platform interfaces see a backend": [("platform/os.h", "platform/win32/win32.com.h")],
            "commands see every room": [("commands/groups.h", "updater/install/installer.h"),
                                        ("commands/groups.h", "updater/download/block_map.h")],
        }
        for name, includes in cases.items():
            with self.subTest(name):
                code, messages = run_checker(includes)
                self.assertEqual(code, 0, messages)

    def test_includes_against_the_layers_rooms_or_backends_fail(self):
        cases = {
            "base includes platform": ("base/result.h", "platform/os.h", "platform is not below it"),
            "net includes check": ("updater/net/http_client.h", "updater/check/update_check.h",
                                   "updater/check is not below it"),
            "verify includes download": ("updater/verify/minisign.h", "updater/download/block_map.h",
                                         "updater/download is not below it"),
            "check includes download": ("updater/check/update_check.h", "updater/download/package_file.h",
                                        "updater/download is not below it"),
            "install includes more of download than the package file": (
                "updater/install/installer.h", "updater/download/block_map.h", "updater/download is not below it"),
            "install includes net": ("updater/install/installer.h", "updater/net/http_client.h",
                                     "updater/net is not below it"),
            "the settings include a room": ("updater/updater_settings.h", "updater/check/update_check.h",
                                            "updater/check is not below it"),
            "the core includes a backend": ("bridge/bridge.h", "platform/linux/gtk.utils.h",
                                            "a backend's headers are its own"),
            "the app includes a backend": ("app/shell.h", "platform/win32/win32.com.h",
                                           "a backend's headers are its own"),
            "a backend includes another": ("platform/linux/gtk.utils.h", "platform/win32/win32.com.h",
                                           "a backend's headers are its own"),
            "a folder that is no layer": ("bridge/bridge.h", "tools/thing.h", "from no known layer"),
        }
        for name, (file, header, why) in cases.items():
            with self.subTest(name):
                code, messages = run_checker([(file, header)])
                self.assertEqual(code, 1, name)
                self.assertIn(f'"{header}" ({why})' if "known layer" not in why else why, messages)

    def test_headers_that_include_each_other_fail(self):
        code, messages = run_checker([("updater/download/block_map.h", "updater/download/package_file.h"),
                                      ("updater/download/package_file.h", "updater/download/block_map.h")])
        self.assertEqual(code, 1)
        self.assertIn("headers include each other in a circle: updater/download/block_map.h -> "
                      "updater/download/package_file.h -> updater/download/block_map.h", messages)

    def test_the_projects_own_tree_passes(self):
        done = subprocess.run([sys.executable, str(SOURCE / "scripts" / "check-layers")],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    SOURCE = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main()
