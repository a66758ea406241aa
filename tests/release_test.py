#!/usr/bin/env python3
"""tools/release.py with real keys made by the minisign command: what it
writes, that minisign -V accepts it, the releases it refuses with nothing
left behind (another key, a payload of another version, a version not above
the current one, a malformed date, a wrong password), the folders its check
refuses whatever the folder says of itself (URLs, kind-suffixed entries,
duplicated keys, .sig files deleted or swapped, stray files), and a run
killed while signing, which leaves nothing of the key.

usage: release_test.py <release_check>
"""
import base64
import json
import os
import shutil
import pty
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "tools", "release.py")
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from make_public import write_versioned_installer  # noqa: E402
CHECKER = None


def run(*args, stdin=b"", env=None):
    return subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True, env=env)


def debian_package(path, version):
    """A small .deb of solvane at `version` for amd64, made by dpkg-deb."""
    root = path + ".root"
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
        f.write(f"Package: solvane\nVersion: {version}\nArchitecture: amd64\nMaintainer: tavik <desktop@tavik.fr>\n"
                "Description: test package\n")
    subprocess.run(["dpkg-deb", "--build", "--root-owner-group", root, path], check=True, capture_output=True)


def linux_program(path, version, machine=62):
    """A real program of this machine (/bin/true) with a client's version
    stamp, for `machine` (ELF e_machine)."""
    with open("/bin/true", "rb") as f:
        program = bytearray(f.read())
    program[18:20] = machine.to_bytes(2, "little")
    with open(path, "wb") as f:
        f.write(program + b"\0solvane-version:" + version.encode() + b"\0")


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
        # The payloads of 1.0.24 as the build makes them (the tool checks what
        # the client would, and the version each carries), and the mistakes.
        write_versioned_installer(cls.path("setup.exe"), "1.0.24")
        write_versioned_installer(cls.path("setup-1.0.23.exe"), "1.0.23")
        linux_program(cls.path("solvane"), "1.0.24")
        linux_program(cls.path("solvane-1.0.23"), "1.0.23")
        linux_program(cls.path("solvane-arm64"), "1.0.24", machine=183)
        debian_package(cls.path("solvane.deb"), "1.0.24")
        debian_package(cls.path("solvane-1.0.23.deb"), "1.0.23")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def make(self, out, key="a.key", pubkey="a.pub", version="1.0.24", extra=(), stdin=b"", linux="solvane",
             windows="setup.exe", current=("--current", "1.0.23"), base_url="https://example.test/downloads/",
             env=None, deb=None):
        args = ["make", "--version", version, "--notes", "Solvane 1.0.24 — corrections.", "--windows",
                self.path(windows), "--linux", self.path(linux), "--key",
                key if key == "-" else self.path(key), "--pubkey", self.path(pubkey), *current,
                "--out", self.path(out), "--checker", CHECKER, "--base-url", base_url, *extra]
        if deb:
            args += ["--deb", self.path(deb)]
        return run(*args, stdin=stdin, env=env)

    def check(self, folder, pubkey="a.pub"):
        return run("check", folder, "--checker", CHECKER, "--pubkey", self.path(pubkey), "--current", "1.0.23",
                   "--base-url", "https://example.test/downloads/")

    def test_a_release_is_signed_described_and_accepted_by_minisign(self):
        r = self.make("good", extra=("--pub-date", "2026-12-13T10:00:00.250Z"), deb="solvane.deb")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.path("good")
        with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
            text = f.read()
        manifest = json.loads(text)
        self.assertEqual(list(manifest), ["version", "notes", "pub_date", "platforms"])
        self.assertEqual(manifest["pub_date"], "2026-12-13T10:00:00.250Z")
        self.assertEqual(sorted(manifest["platforms"]), ["linux-x86_64", "linux-x86_64-deb", "windows-x86_64"])
        self.assertTrue(text.endswith("}\n") and '\n  "version": "1.0.24"' in text)
        for platform, name in [("windows-x86_64", "Solvane_1.0.24_x64-setup.exe"),
                               ("linux-x86_64", "solvane_1.0.24_linux-x86_64"),
                               ("linux-x86_64-deb", "solvane_1.0.24_amd64.deb")]:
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
        self.assertEqual(sorted(os.listdir(out)), ["SHA256SUMS", "SHA256SUMS.minisig", "Solvane_1.0.24_x64-setup.exe",
                                                   "Solvane_1.0.24_x64-setup.exe.blockmap",
                                                   "Solvane_1.0.24_x64-setup.exe.sig", "latest.json",
                                                   "solvane_1.0.24_amd64.deb", "solvane_1.0.24_amd64.deb.blockmap",
                                                   "solvane_1.0.24_amd64.deb.sig", "solvane_1.0.24_linux-x86_64",
                                                   "solvane_1.0.24_linux-x86_64.blockmap",
                                                   "solvane_1.0.24_linux-x86_64.sig"])
        verified = subprocess.run(["minisign", "-V", "-p", self.path("a.pub"), "-m", os.path.join(out, "SHA256SUMS")],
                                  capture_output=True)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, capture_output=True, text=True)
        self.assertEqual(sums.returncode, 0, sums.stdout)
        self.assertEqual(len(sums.stdout.splitlines()), 10)  # every file but the two of SHA256SUMS
        r = self.check(out)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_releases_the_client_would_refuse_are_refused_and_leave_nothing(self):
        cases = [
            ("another key", dict(key="b.key"), "does not verify"),
            ("not above", dict(version="1.0.23"), "is not above the current version 1.0.23"),
            ("bad date", dict(extra=("--pub-date", "2026-13-40T00:00:00Z")), "invalid value for `pub_date`"),
            ("not an x86-64 program", dict(linux="solvane-arm64"),
             "the update is not a program for this machine: it is built for ARM64, not x86-64"),
            ("the 1.0.23 Linux build published as 1.0.24", dict(linux="solvane-1.0.23"),
             "solvane_1.0.24_linux-x86_64: is version 1.0.23, not the manifest's 1.0.24"),
            ("the 1.0.23 installer published as 1.0.24", dict(windows="setup-1.0.23.exe"),
             "Solvane_1.0.24_x64-setup.exe: is version 1.0.23, not the manifest's 1.0.24"),
            ("plain http", dict(base_url="http://example.test/downloads/"), "is not https"),
            ("not the downloads folder", dict(base_url="https://example.test/files/"), "does not end in /downloads/"),
            ("a tree already at the release's version", dict(version="1.0.23", current=()),
             "the tree is already at 1.0.23, the version being released: give --current"),
            ("the 1.0.23 .deb published as 1.0.24", dict(deb="solvane-1.0.23.deb"),
             "solvane-1.0.23.deb: its Version is 1.0.23, not 1.0.24"),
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
        r = self.check(self.path("edited"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("solvane_1.0.24_linux-x86_64: does not verify", r.stderr.decode())

    def test_the_check_trusts_nothing_the_folder_says(self):
        self.assertEqual(self.make("base", deb="solvane.deb").returncode, 0)
        self.assertEqual(self.make("other-key", key="b.key", pubkey="b.pub").returncode, 0)
        base = self.path("base")
        setup, linux = "Solvane_1.0.24_x64-setup.exe", "solvane_1.0.24_linux-x86_64"
        with open(os.path.join(base, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        good = manifest["platforms"]["windows-x86_64"]

        def with_entries(entries):
            changed = json.loads(json.dumps(manifest))
            changed["platforms"].update(entries)
            return json.dumps(changed)

        def url(name, origin="https://example.test/downloads/"):
            return {"signature": good["signature"], "url": origin + name}

        duplicated = json.dumps(manifest).replace('"platforms": {', '"platforms": {"linux-x86_64": ' +
                                                   json.dumps(manifest["platforms"]["linux-x86_64"]) + ", ", 1)
        cases = [
            ("another host", {"latest.json": with_entries({"windows-x86_64": url(setup, "https://other.example/downloads/")})},
             "the URL https://other.example/downloads/" + setup + " is not a file under"),
            ("plain http", {"latest.json": with_entries({"windows-x86_64": url(setup, "http://example.test/downloads/")})},
             "is not a file under https://example.test/downloads/"),
            ("an old file", {"latest.json": with_entries({"windows-x86_64": url("old-" + setup)})},
             "names no payload of the release (old-" + setup + ")"),
            ("a kind-suffixed key with a bad signature",
             {"latest.json": with_entries({"windows-x86_64-nsis": {"signature": "not-a-signature", "url": good["url"]}})},
             setup + ".sig: differs from the manifest's signature (windows-x86_64-nsis)"),
            ("a Linux kind-suffixed key naming the installer",
             {"latest.json": with_entries({"linux-x86_64-deb": good})}, setup + ": is not a Debian package"),
            ("a duplicated key", {"latest.json": duplicated}, "latest.json: `linux-x86_64` is given twice"),
            ("a folder re-signed with another key",
             {name: ("copy", "other-key", name) for name in os.listdir(self.path("other-key"))},
             "does not verify"),
            ("a deleted .sig", {setup + ".sig": None}, setup + ".sig: is missing"),
            ("swapped .sig files", {setup + ".sig": ("copy", "base", linux + ".sig")},
             setup + ".sig: differs from the manifest's signature (windows-x86_64)"),
            ("a stray unsigned file", {"notes.txt": "hello"}, "notes.txt: no platform entry names it"),
            ("a deleted block map", {linux + ".blockmap": None}, linux + ".blockmap: is missing"),
            ("swapped block maps", {setup + ".blockmap": ("copy", "base", linux + ".blockmap")},
             setup + ".blockmap: is not the block map of " + setup),
            ("an edited SHA256SUMS", {"SHA256SUMS": "0" * 64 + "  latest.json\n"}, "SHA256SUMS: does not verify"),
            ("no SHA256SUMS signature", {"SHA256SUMS.minisig": None}, "SHA256SUMS.minisig: is missing"),
            ("a .deb swapped after signing", {"solvane_1.0.24_amd64.deb": ("copy", "", "solvane-1.0.23.deb")},
             "solvane_1.0.24_amd64.deb: does not verify"),
        ]
        for label, changes, message in cases:
            with self.subTest(label):
                folder = self.path("tampered")
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(base, folder)
                for name, content in changes.items():
                    target = os.path.join(folder, name)
                    if content is None:
                        os.remove(target)
                    elif isinstance(content, tuple):
                        shutil.copyfile(self.path(os.path.join(content[1], content[2])), target)
                    else:
                        with open(target, "w", encoding="utf-8") as f:
                            f.write(content)
                before = sorted(os.listdir(folder))
                r = self.check(folder)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(sorted(os.listdir(folder)), before)

    def test_the_base_url_gets_its_final_slash_and_an_empty_out_folder_stays(self):
        r = self.make("no-slash", base_url="https://example.test/downloads")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.path("no-slash"), "latest.json"), encoding="utf-8") as f:
            urls = [entry["url"] for entry in json.load(f)["platforms"].values()]
        self.assertIn("https://example.test/downloads/solvane_1.0.24_linux-x86_64", urls)
        os.mkdir(self.path("empty"))
        self.assertNotEqual(self.make("empty", key="b.key").returncode, 0)
        self.assertEqual(os.listdir(self.path("empty")), [])

    def test_a_run_killed_while_signing_leaves_nothing_of_the_key(self):
        with open(self.path("a.key"), "rb") as f:
            secret_line = f.read().splitlines()[1]
        real = shutil.which("minisign")
        fake = self.path("fakebin")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, "minisign"), "w") as f:  # signs after a pause, long enough to be killed
            f.write(f'#!/bin/sh\necho $$ > "{self.path("signing")}"\nsleep 30\nexec {real} "$@"\n')
        os.chmod(os.path.join(fake, "minisign"), 0o755)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(sig.name):
                tmp = self.path("tmp-" + sig.name)
                os.makedirs(tmp)
                out = self.path("killed-" + sig.name)
                env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"], TMPDIR=tmp)
                args = [sys.executable, TOOL, "make", "--version", "1.0.24", "--notes", "n", "--linux",
                        self.path("solvane"), "--key", "-", "--pubkey", self.path("a.pub"), "--current", "1.0.23",
                        "--out", out, "--checker", CHECKER]
                if os.path.exists(self.path("signing")):
                    os.remove(self.path("signing"))
                with open(self.path("a.key"), "rb") as key:
                    tool = subprocess.Popen(args, stdin=key, env=env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 20
                while not os.path.exists(self.path("signing")) and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)
                tool.send_signal(sig)
                tool.wait(timeout=20)
                with open(self.path("signing")) as f:
                    try:
                        os.kill(int(f.read()), signal.SIGKILL)  # (a killed tool leaves its child behind)
                    except (ValueError, ProcessLookupError):
                        pass
                for root in (tmp, self.dir, "/dev/shm"):
                    for folder, _, files in os.walk(root):
                        for name in files:
                            path = os.path.join(folder, name)
                            if path == self.path("a.key") or not os.path.isfile(path):
                                continue
                            with open(path, "rb") as f:
                                self.assertNotIn(secret_line, f.read(), path)
                if sig == signal.SIGTERM:
                    self.assertFalse(os.path.exists(out))  # and nothing half-made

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
