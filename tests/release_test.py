#!/usr/bin/env python3
"""tools/release.py with real keys made by the minisign command: what it
writes, that minisign -V accepts it, and the releases it refuses (another key,
a file edited after signing, a version not above the current one, a
malformed date, a wrong password) with nothing left behind.

usage: release_test.py <release_check>
"""
import base64
import json
import os
import shutil
import pty
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "tools", "release.py")
CHECKER = None


def run(*args, stdin=b""):
    return subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True)


class ReleaseTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        for name in ("a", "b"):
            subprocess.run(["minisign", "-G", "-W", "-p", cls.path(name + ".pub"), "-s", cls.path(name + ".key")],
                           check=True, capture_output=True)
        subprocess.run(["minisign", "-G", "-p", cls.path("enc.pub"), "-s", cls.path("enc.key")],
                       input=b"correct horse\ncorrect horse\n", check=True, capture_output=True)
        with open(cls.path("setup.exe"), "wb") as f:
            f.write(b"MZ" + os.urandom(100000))
        # A real x86-64 program (the tool checks what the client would), and the
        # same built for another processor.
        shutil.copy("/bin/true", cls.path("solvane"))
        with open(cls.path("solvane"), "rb") as f:
            arm = bytearray(f.read())
        arm[18:20] = (183).to_bytes(2, "little")
        with open(cls.path("solvane-arm64"), "wb") as f:
            f.write(arm)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def make(self, out, key="a.key", pubkey="a.pub", version="1.0.24", extra=(), stdin=b"", linux="solvane"):
        args = ["make", "--version", version, "--notes", "Solvane 1.0.24 — corrections.", "--windows",
                self.path("setup.exe"), "--linux", self.path(linux), "--key",
                key if key == "-" else self.path(key), "--pubkey", self.path(pubkey), "--current", "1.0.23",
                "--out", self.path(out), "--checker", CHECKER, "--base-url", "https://example.test/downloads/",
                *extra]
        return run(*args, stdin=stdin)

    def test_a_release_is_signed_described_and_accepted_by_minisign(self):
        r = self.make("good", extra=("--pub-date", "2026-12-13T10:00:00.250Z"))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.path("good")
        with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
            text = f.read()
        manifest = json.loads(text)
        self.assertEqual(list(manifest), ["version", "notes", "pub_date", "platforms"])
        self.assertEqual(manifest["pub_date"], "2026-12-13T10:00:00.250Z")
        self.assertEqual(sorted(manifest["platforms"]), ["linux-x86_64", "windows-x86_64"])
        self.assertTrue(text.endswith("}\n") and '\n  "version": "1.0.24"' in text)
        for platform, name in [("windows-x86_64", "Solvane_1.0.24_x64-setup.exe"),
                               ("linux-x86_64", "solvane_1.0.24_linux-x86_64")]:
            entry = manifest["platforms"][platform]
            self.assertEqual(list(entry), ["signature", "url"])
            self.assertEqual(entry["url"], "https://example.test/downloads/" + name)
            with open(os.path.join(out, name + ".sig"), encoding="ascii") as f:
                sig = f.read()
            self.assertEqual(sig, entry["signature"])
            decoded = base64.b64decode(sig)
            lines = decoded.decode().split("\n")
            self.assertEqual(base64.b64decode(lines[1])[:2], b"ED")  # prehashed
            self.assertRegex(lines[2], r"^trusted comment: timestamp:\d{10}\tfile:" + re.escape(name) + "$")
            with open(self.path("check.minisig"), "wb") as f:
                f.write(decoded)
            verified = subprocess.run(["minisign", "-V", "-p", self.path("a.pub"), "-m", os.path.join(out, name),
                                       "-x", self.path("check.minisig")], capture_output=True)
            self.assertEqual(verified.returncode, 0, verified.stderr)
        self.assertEqual(run("check", out, "--checker", CHECKER).returncode, 0)

    def test_releases_the_client_would_refuse_are_refused_and_leave_nothing(self):
        cases = [
            ("another key", dict(key="b.key"), "does not verify"),
            ("not above", dict(version="1.0.23"), "is not above the current version 1.0.23"),
            ("bad date", dict(extra=("--pub-date", "2026-13-40T00:00:00Z")), "invalid value for `pub_date`"),
            ("not an x86-64 program", dict(linux="solvane-arm64"),
             "the update is not a program for this machine: it is built for ARM64, not x86-64"),
        ]
        for label, options, message in cases:
            with self.subTest(label):
                out = "refused-" + label.replace(" ", "-")
                r = self.make(out, **options)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr.decode())
                self.assertFalse(os.path.exists(self.path(out)))

    def test_a_file_edited_after_signing_is_refused_before_publishing(self):
        self.assertEqual(self.make("edited").returncode, 0)
        with open(os.path.join(self.path("edited"), "solvane_1.0.24_linux-x86_64"), "ab") as f:
            f.write(b"\0")
        r = run("check", self.path("edited"), "--checker", CHECKER)
        self.assertEqual(r.returncode, 1)
        self.assertIn("linux-x86_64: solvane_1.0.24_linux-x86_64 does not verify", r.stderr.decode())

    def test_the_key_can_come_from_standard_input(self):
        with open(self.path("a.key"), "rb") as f:
            r = self.make("stdin", key="-", stdin=f.read())
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_an_encrypted_key_asks_for_its_password_on_the_terminal(self):
        for password, code, said in [(b"correct horse", 0, b"signed and checked"),
                                     (b"wrong", 1, b"Wrong password for that key")]:
            with self.subTest(password=password):
                out = self.path("enc-" + password.decode().replace(" ", "-"))
                args = [sys.executable, TOOL, "make", "--version", "1.0.24", "--notes", "n", "--linux",
                        self.path("solvane"), "--key", self.path("enc.key"), "--pubkey", self.path("enc.pub"),
                        "--current", "1.0.23", "--out", out, "--checker", CHECKER]
                pid, terminal = pty.fork()
                if pid == 0:
                    os.execv(sys.executable, args)
                transcript = b""
                while b"Password" not in transcript:
                    transcript += os.read(terminal, 1024)
                os.write(terminal, password + b"\n")
                while True:
                    try:
                        chunk = os.read(terminal, 1024)
                    except OSError:
                        break
                    if not chunk:
                        break
                    transcript += chunk
                _, status = os.waitpid(pid, 0)
                self.assertEqual(os.waitstatus_to_exitcode(status), code, transcript)
                self.assertIn(said, transcript)
                self.assertNotIn(password + b"\r\n", transcript.split(b"Password", 1)[1][:40])  # not echoed


if __name__ == "__main__":
    CHECKER = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
