#!/usr/bin/env python3
"""tools/release.py with real keys made by the minisign command: what it
writes, that minisign -V accepts it, the releases it refuses with nothing
left behind (another key, a payload of another version, a version not above
the current one, a malformed date, a wrong password) and the mistakes a
publisher makes (a program or a cut file as the installer, a development or
unstripped Linux program, one system only, base URLs and dates the clients
cannot use, a .deb whose program is another version), each with one line
that says what to do; the folders its check refuses whatever the folder
says of itself (URLs, kind-suffixed entries and typos, duplicated keys,
.sig files deleted, swapped, linked or naming another file, SHA256SUMS
listing a file twice, stray files) and the SHA256SUMS forms it takes; a
run ended or killed at each step, which leaves no folder that looks like a
release and nothing of the key; two runs into one folder; and the same
bytes from the same inputs.

usage: release_test.py <release_check>
"""
import base64
import hashlib
import json
import os
import shutil
import pty
import re
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "tools", "release.py")
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from make_public import write_stamped_program, write_versioned_installer  # noqa: E402
from test_certificates import publisher, root, sign as authenticode_sign  # noqa: E402
CHECKER = None


def run(*args, stdin=b"", env=None):
    return subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True, env=env)


SERVICE = "https://example.test"  # the service of the releases made here (their base URL's origin)
BASE_URL = SERVICE + "/downloads/"


def pubkey_of(path):
    """The Base64 of a .pub file, as the build stamps it into a client."""
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def debian_package(path, version, program, marker="DEB", package="solvane", architecture="amd64"):
    """A small .deb of `package` at `version` for `architecture` holding
    `program` as usr/bin/solvane, marked as the packaging marks it
    (packaging/linux/mark_kind.py), made by dpkg-deb."""
    root = path + ".root"
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "bin"))
    shutil.copyfile(program, os.path.join(root, "usr", "bin", "solvane"))
    subprocess.run([sys.executable, os.path.join(HERE, "..", "packaging", "linux", "mark_kind.py"),
                    os.path.join(root, "usr", "bin", "solvane"), marker], check=True)
    with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
        f.write(f"Package: {package}\nVersion: {version}\nArchitecture: {architecture}\n"
                "Maintainer: tavik <desktop@tavik.fr>\nDescription: test package\n")
    subprocess.run(["dpkg-deb", "--build", "--root-owner-group", root, path], check=True, capture_output=True)


class ReleaseFixture(unittest.TestCase):
    """The keys and payloads the tests release, and how they run the tool."""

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
        a = pubkey_of(cls.path("a.pub"))
        write_versioned_installer(cls.path("setup.exe"), "1.0.24", SERVICE, a, product=True)
        write_versioned_installer(cls.path("setup-1.0.23.exe"), "1.0.23", SERVICE, a, product=True)
        write_versioned_installer(cls.path("setup-staging.exe"), "1.0.24", "https://staging.example.test", a,
                                  product=True)
        write_versioned_installer(cls.path("setup-b.exe"), "1.0.24", SERVICE, pubkey_of(cls.path("b.pub")),
                                  product=True)
        write_versioned_installer(cls.path("setup-enc.exe"), "1.0.24", SERVICE, pubkey_of(cls.path("enc.pub")),
                                  product=True)
        write_versioned_installer(cls.path("setup-nothing.exe"), "1.0.24", SERVICE, a)  # installs nothing
        write_stamped_program(cls.path("solvane"), "1.0.24", SERVICE, a)
        write_stamped_program(cls.path("solvane-b"), "1.0.24", SERVICE, pubkey_of(cls.path("b.pub")))
        write_stamped_program(cls.path("solvane-enc"), "1.0.24", SERVICE, pubkey_of(cls.path("enc.pub")))
        write_stamped_program(cls.path("solvane-1.0.23"), "1.0.23", SERVICE, a)
        write_stamped_program(cls.path("solvane-arm64"), "1.0.24", SERVICE, a, machine=183)
        debian_package(cls.path("solvane.deb"), "1.0.24", cls.path("solvane"))
        debian_package(cls.path("solvane-1.0.23.deb"), "1.0.23", cls.path("solvane-1.0.23"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def make_args(self, out, key="a.key", pubkey="a.pub", version="1.0.24", extra=(), linux="solvane",
                  windows="setup.exe", current=("--current", "1.0.23"), base_url=BASE_URL, deb=None,
                  notes=("--notes", "Solvane 1.0.24 — corrections.")):
        args = ["make", "--version", version, *notes, "--key", key if key == "-" else self.path(key),
                "--pubkey", self.path(pubkey), *current, "--out", self.path(out), "--checker", CHECKER,
                "--base-url", base_url, *extra]
        for option, name in (("--windows", windows), ("--linux", linux), ("--deb", deb)):
            if name:
                args += [option, self.path(name)]
        return args

    def make(self, out, stdin=b"", env=None, **options):
        return run(*self.make_args(out, **options), stdin=stdin, env=env)

    def paused_make(self, out, pause_on, **options):
        """A make that stops where a signing or the checker is given an
        argument ending in `pause_on`, until `go` is called; returns the
        process and `go`."""
        bin_dir = self.path("pausing-bin")
        if not os.path.isdir(bin_dir):
            os.makedirs(bin_dir)
            for name, real in (("minisign", shutil.which("minisign")), ("release_check", CHECKER)):
                with open(os.path.join(bin_dir, name), "w") as f:
                    f.write('#!/bin/sh\nfor a in "$@"; do case "$a" in *"$PAUSE_ON") touch "$PAUSED"\n'
                            '  while [ ! -e "$GO" ]; do sleep 0.05; done;; esac; done\n'
                            f'exec {real} "$@"\n')
                os.chmod(os.path.join(bin_dir, name), 0o755)
        marks = tempfile.mkdtemp(dir=self.dir)
        paused, go = os.path.join(marks, "paused"), os.path.join(marks, "go")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], PAUSE_ON=pause_on, PAUSED=paused,
                   GO=go)
        args = self.make_args(out, **options)
        args[args.index("--checker") + 1] = os.path.join(bin_dir, "release_check")
        tool = subprocess.Popen([sys.executable, TOOL, *args], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(paused):
            self.assertLess(time.monotonic(), deadline, "the make never reached " + pause_on)
            self.assertIsNone(tool.poll(), tool.stderr.read() if tool.poll() is not None else "")
            time.sleep(0.02)
        return tool, lambda: open(go, "w").close()

    def assertRefusedInOneLine(self, r, message):
        """Refused (exit 1) with `message`, in one line: no traceback."""
        said = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(message, said)
        self.assertEqual(len(said.strip().splitlines()), 1, r.stderr)

    def as_given(self, message, windows="setup.exe", linux="solvane", deb=None, **_):
        """`message` as make says it of the file it names: the published name
        and the path the publisher gave."""
        for name, source in (("Solvane_1.0.24_x64-setup.exe", windows), ("solvane_1.0.24_linux-x86_64", linux),
                             ("solvane_1.0.24_amd64.deb", deb)):
            if source and message.startswith(name + ":"):
                return f"{name} (given as {self.path(source)}):" + message[len(name) + 1:]
            if source and message.startswith(name + "'s "):
                return f"{name} (given as {self.path(source)}): its " + message[len(name) + 3:]
        return message

    def unfinished(self, out):
        """The unfinished releases left beside `out`."""
        return [n for n in os.listdir(self.dir) if n.startswith(f".{out}.making-")]

    def check(self, folder, pubkey="a.pub"):
        return run("check", folder, "--checker", CHECKER, "--pubkey", self.path(pubkey), "--current", "1.0.23",
                   "--base-url", BASE_URL)

class ReleaseTool(ReleaseFixture):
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

    def test_a_staged_release_is_made_raised_and_ended(self):
        r = self.make("staged", extra=("--rollout", "10"))
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.path("staged")

        def manifest():
            with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
                return json.load(f)

        def sums_verify():
            verified = subprocess.run(["minisign", "-V", "-p", self.path("a.pub"), "-m",
                                       os.path.join(out, "SHA256SUMS")], capture_output=True)
            sums = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=out, capture_output=True)
            return verified.returncode == 0 and sums.returncode == 0

        self.assertEqual(list(manifest()), ["version", "notes", "pub_date", "platforms", "rollout"])
        self.assertEqual(manifest()["rollout"], 10)
        self.assertTrue(sums_verify())
        args = ("--key", self.path("a.key"), "--checker", CHECKER, "--pubkey", self.path("a.pub"), "--current",
                "1.0.23", "--base-url", BASE_URL)
        # Raised, lowered, held back, then ended: SHA256SUMS is signed again
        # each time and the folder passes the check.
        for share, member in (("50", 50), ("2.5", 2.5), ("0", 0), ("100", None)):
            r = run("rollout", out, share, *args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(manifest().get("rollout"), member, share)
            self.assertTrue(sums_verify(), share)
            self.assertEqual(self.check(out).returncode, 0, share)
        self.assertEqual(list(manifest()), ["version", "notes", "pub_date", "platforms"])
        self.assertEqual([n for n in os.listdir(out) if n.startswith(".")], [])  # no temporary file left

        # Shares the buckets cannot express, for make and for rollout alike,
        # refused before anything is signed.
        for share, message in (("150", "the rollout 150 is not a percentage from 0 to 100"),
                               ("-1", "the rollout -1 is not a percentage from 0 to 100"),
                               ("ten", "the rollout ten is not a percentage from 0 to 100"),
                               ("nan", "the rollout nan is not a percentage from 0 to 100"),
                               ("0.001", "the rollout 0.001 is finer than a hundredth of a percent")):
            self.assertRefusedInOneLine(self.make("staged-bad", extra=("--rollout", share)), message)
            self.assertFalse(os.path.exists(self.path("staged-bad")))
            self.assertRefusedInOneLine(run("rollout", out, share, *args), message)
        # A manifest edited by hand to a share the clients refuse is refused
        # by the check.
        edited = manifest()
        edited["rollout"] = 120
        with open(os.path.join(out, "latest.json"), "w", encoding="utf-8") as f:
            json.dump(edited, f)
        self.assertIn("invalid value for `rollout`: 120, expected a percentage from 0 to 100",
                      self.check(out).stderr.decode())

    def test_publishing_serves_a_whole_release_at_every_moment_and_withdrawing_puts_the_last_back(self):
        self.assertEqual(self.make("pub-1.0.23", version="1.0.23", linux="solvane-1.0.23",
                                   windows="setup-1.0.23.exe", current=("--current", "1.0.22")).returncode, 0)
        self.assertEqual(self.make("pub-1.0.24").returncode, 0)
        dest = self.path("served")
        os.makedirs(dest)

        def publish(folder, current, *extra):
            return run("publish", self.path(folder), dest, "--checker", CHECKER, "--pubkey", self.path("a.pub"),
                       "--current", current, "--base-url", BASE_URL, *extra)

        def served():
            with open(os.path.join(dest, "latest.json"), encoding="utf-8") as f:
                return json.load(f)

        self.assertEqual(publish("pub-1.0.23", "1.0.22").returncode, 0)
        # A reader polling the served folder while 1.0.24 is published: every
        # manifest it reads names files that are there, with their signatures.
        seen, broken, stop = set(), [], threading.Event()

        def poll():
            while not stop.is_set():
                try:
                    manifest = served()
                except (OSError, ValueError) as error:
                    broken.append(f"latest.json: {error}")
                    continue
                seen.add(manifest["version"])
                for entry in manifest["platforms"].values():
                    name = entry["url"].rsplit("/", 1)[-1]
                    for file in (name, name + ".sig", name + ".blockmap"):
                        if not os.path.isfile(os.path.join(dest, file)):
                            broken.append(f"{manifest['version']} names {file}, which is not there")

        poller = threading.Thread(target=poll)
        poller.start()
        try:
            r = publish("pub-1.0.24", "1.0.23")
        finally:
            stop.set()
            poller.join()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(broken, [])
        self.assertEqual(served()["version"], "1.0.24")
        self.assertIn("kept for clients in the middle of a download", r.stdout.decode())
        self.assertTrue(os.path.isfile(os.path.join(dest, "solvane_1.0.23_linux-x86_64")))  # kept
        self.assertEqual([n for n in os.listdir(dest) if n.startswith(".")], [])

        # Again: nothing changes.
        times = {n: os.stat(os.path.join(dest, n)).st_mtime_ns for n in os.listdir(dest)}
        r = publish("pub-1.0.24", "1.0.23")
        self.assertIn("nothing to change", r.stdout.decode())
        self.assertEqual({n: os.stat(os.path.join(dest, n)).st_mtime_ns for n in os.listdir(dest)}, times)

        # Withdrawn: the previous manifest is served again, from its folder or its file.
        for previous in ("pub-1.0.23", os.path.join("pub-1.0.23", "latest.json")):
            r = run("withdraw", dest, "--previous", self.path(previous))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(served()["version"], "1.0.23")
            self.assertIn("keep it until a release above 1.0.24", r.stdout.decode())
            # The served sums describe what is served again.
            self.assertEqual(subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=dest,
                                            capture_output=True).returncode, 0)
            with open(os.path.join(dest, "SHA256SUMS"), "rb") as f, \
                    open(self.path(os.path.join("pub-1.0.23", "SHA256SUMS")), "rb") as g:
                self.assertEqual(f.read(), g.read())
            self.assertEqual(publish("pub-1.0.24", "1.0.23").returncode, 0)
        self.assertRefusedInOneLine(run("withdraw", dest, "--previous", self.path("pub-1.0.24")),
                                    "is the release being withdrawn (1.0.24), not the one before it")
        # The next release must be above the withdrawn one: the check, told
        # what was published, refuses one below it.
        r = run("check", self.path("pub-1.0.23"), "--checker", CHECKER, "--pubkey", self.path("a.pub"), "--current",
                "1.0.22", "--base-url", BASE_URL, "--previous", self.path("pub-1.0.24"))
        self.assertRefusedInOneLine(r, "the version 1.0.23 is below 1.0.24, the release published before it")
        r = run("check", self.path("pub-1.0.24"), "--checker", CHECKER, "--pubkey", self.path("a.pub"), "--current",
                "1.0.23", "--base-url", BASE_URL, "--previous", self.path("pub-1.0.23"))
        self.assertEqual(r.returncode, 0, r.stderr)

        # A file published with other bytes is never replaced.
        tampered = os.path.join(dest, "solvane_1.0.24_linux-x86_64.sig")
        with open(tampered, "a") as f:
            f.write(" ")
        self.assertRefusedInOneLine(publish("pub-1.0.24", "1.0.23"),
                                    f"{tampered} is already published with other bytes")
        os.remove(tampered)
        self.assertEqual(publish("pub-1.0.24", "1.0.23").returncode, 0)

        # Pruned: only the release's own files stay, and 1.0.23 can no longer be put back.
        r = publish("pub-1.0.24", "1.0.23", "--prune")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(dest)), sorted(os.listdir(self.path("pub-1.0.24"))))
        self.assertRefusedInOneLine(run("withdraw", dest, "--previous", self.path("pub-1.0.23")),
                                    "the host no longer serves release 1.0.23's")
        self.assertEqual(served()["version"], "1.0.24")
        # Withdrawn to nothing (no release before it is served): offered to no installation, the sums signed again.
        self.assertRefusedInOneLine(run("withdraw", dest, "--nothing"), "withdraw --nothing signs SHA256SUMS "
                                                                        "again: give --key")
        r = run("withdraw", dest, "--nothing", "--key", self.path("a.key"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("offers 1.0.24 to no installation that has not taken it", r.stdout.decode())
        self.assertEqual((served()["version"], served()["rollout"]), ("1.0.24", 0))
        self.assertEqual(subprocess.run(["minisign", "-Vm", "SHA256SUMS", "-p", self.path("a.pub")], cwd=dest,
                                        capture_output=True).returncode, 0)
        self.assertEqual(subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=dest,
                                        capture_output=True).returncode, 0)
        self.assertRefusedInOneLine(run("publish", self.path("pub-1.0.24"), self.path("nowhere"), "--checker",
                                        CHECKER, "--pubkey", self.path("a.pub"), "--current", "1.0.23",
                                        "--base-url", BASE_URL), "is not a folder")

    def test_a_release_is_checked_against_the_previous_one_before_anything_is_signed(self):
        self.assertEqual(self.make("prev-1.0.24", extra=("--pub-date", "2026-12-13T10:00:00Z")).returncode, 0)
        previous = self.path("prev-1.0.24")
        write_stamped_program(self.path("solvane-rebuilt"), "1.0.24", SERVICE, pubkey_of(self.path("a.pub")),
                              program="/bin/false")
        cases = [
            ("a version below it, the clients' own lowered", dict(version="1.0.23", linux="solvane-1.0.23",
                                                                 windows="setup-1.0.23.exe",
                                                                 current=("--current", "1.0.22")),
             "the version 1.0.23 is below 1.0.24, the release published before it"),
            ("the same version, another build", dict(linux="solvane-rebuilt"),
             f"{self.path('solvane-rebuilt')}: 1.0.24 is already published with another linux payload"),
            ("a date before it", dict(extra=("--pub-date", "2026-12-01T00:00:00Z")),
             "the pub_date 2026-12-01T00:00:00Z is before the previous release's (2026-12-13T10:00:00Z, 1.0.24)"),
        ]
        for label, options, message in cases:
            for given in (previous, os.path.join(previous, "latest.json")):
                with self.subTest(label, previous=given):
                    extra = options.get("extra", ()) + ("--previous", given)
                    # (an encrypted key: refused before its password is asked)
                    r = self.make("against-previous", key="enc.key", **dict(options, extra=extra))
                    self.assertRefusedInOneLine(r, message)
                    self.assertFalse(os.path.exists(self.path("against-previous")))
        # The same build again under its version is no mistake.
        r = self.make("same-again", extra=("--pub-date", "2026-12-13T10:00:00Z", "--previous", previous))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRefusedInOneLine(self.make("no-previous", extra=("--previous", self.path("nowhere"))),
                                    f"--previous {self.path('nowhere')}: not a release folder or manifest")

    def test_a_release_signed_with_the_current_key_moves_the_clients_to_the_next(self):
        # Programs that trust b, signed with a: what moves the clients from a to b.
        next_key = ("--next-pubkey", self.path("b.pub"))
        r = self.make("rotation", linux="solvane-b", windows="setup-b.exe", extra=next_key)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.path("rotation")
        with open(os.path.join(out, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        for entry in manifest["platforms"].values():  # signed with the key the clients trust now
            name = entry["url"].rsplit("/", 1)[-1]
            with open(self.path("rotation.minisig"), "wb") as f:
                f.write(base64.b64decode(entry["signature"]))
            for key, verifies in (("a.pub", 0), ("b.pub", 1)):
                verified = subprocess.run(["minisign", "-V", "-p", self.path(key), "-m", os.path.join(out, name),
                                           "-x", self.path("rotation.minisig")], capture_output=True)
                self.assertEqual(verified.returncode, verifies, (name, key))
                if verifies == 0:  # its signed comment names b: the clients take a program that trusts b only then
                    self.assertRegex(verified.stdout.decode(), "(?m)^Trusted comment: timestamp:[0-9]+\t"
                                     f"file:{re.escape(name)}\tnext-key:{re.escape(pubkey_of(self.path('b.pub')))}$")
        self.assertRefusedInOneLine(self.check(out), "its trusted comment moves the clients to another update key "
                                                     "(next-key): check the release with --next-pubkey")
        r = run("check", out, "--checker", CHECKER, "--pubkey", self.path("a.pub"), "--current", "1.0.23",
                "--base-url", BASE_URL, "--next-pubkey", self.path("enc.pub"))
        self.assertRefusedInOneLine(r, "its trusted comment moves the clients to another key than --next-pubkey")
        r = run("check", out, "--checker", CHECKER, "--pubkey", self.path("a.pub"), "--current", "1.0.23",
                "--base-url", BASE_URL, *next_key)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Without the option, the message says it; with it, programs that
        # still trust the current key are the mistake.
        self.assertRefusedInOneLine(self.make("rotation-without", linux="solvane-b", windows="setup-b.exe"),
                                    "or, to move the clients to a new key, give --next-pubkey with it")
        self.assertRefusedInOneLine(self.make("rotation-stale", extra=next_key),
                                    "trusts another update key than the next one this release moves the clients to")
        self.assertRefusedInOneLine(self.make("rotation-missing", extra=("--next-pubkey", self.path("c.pub"))),
                                    f"the next public key file {self.path('c.pub')} cannot be read")

    def test_a_check_with_the_defaults_says_which_option_is_missing(self):
        self.assertEqual(self.make("defaults").returncode, 0)
        r = run("check", self.path("defaults"), "--checker", CHECKER, "--current", "1.0.23")
        self.assertRefusedInOneLine(r, "checked with the defaults; give --base-url https://example.test/downloads/ "
                                       "(the address the folder was made for)")
        r = run("check", self.path("defaults"), "--checker", CHECKER, "--current", "1.0.23", "--base-url", BASE_URL)
        self.assertRefusedInOneLine(r, "checked with the defaults; give --pubkey <the .pub file of the key the "
                                       "release is signed with>")

    def test_releases_the_client_would_refuse_are_refused_and_leave_nothing(self):
        cases = [
            ("another key", dict(key="b.key"), "does not verify"),
            ("not above", dict(version="1.0.23"), "is not above the current version 1.0.23"),
            ("bad date", dict(extra=("--pub-date", "2026-13-40T00:00:00Z")), "invalid value for `pub_date`"),
            ("not an x86-64 program", dict(linux="solvane-arm64"),
             "is not a program for x86-64 Linux, which the Linux clients run on: it is built for ARM64, not x86-64"),
            ("the 1.0.23 Linux build published as 1.0.24", dict(linux="solvane-1.0.23"),
             "solvane_1.0.24_linux-x86_64: is version 1.0.23, not the manifest's 1.0.24"),
            ("the 1.0.23 installer published as 1.0.24", dict(windows="setup-1.0.23.exe"),
             "Solvane_1.0.24_x64-setup.exe: is version 1.0.23, not the manifest's 1.0.24"),
            ("plain http", dict(base_url="http://example.test/downloads/"), "is not https"),
            ("not the downloads folder", dict(base_url="https://example.test/files/"), "is not the service's downloads folder"),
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
                self.assertIn(self.as_given(message, **options), r.stderr.decode())
                self.assertFalse(os.path.exists(self.path(out)))

    def test_mistakes_a_publisher_makes_are_refused_with_what_to_do(self):
        dev_key = pubkey_of(self.path("b.pub"))  # (a key on a developer's disk)
        write_stamped_program(self.path("solvane-dev"), "1.0.24", "http://127.0.0.1:18437", dev_key)
        write_stamped_program(self.path("solvane-loopback"), "1.0.24", "http://127.0.0.1:18437",
                              pubkey_of(self.path("a.pub")))
        with tempfile.TemporaryDirectory() as tmp:  # a program as the compiler leaves it, with its symbols
            source = os.path.join(tmp, "main.c")
            with open(source, "w") as f:
                f.write("int main(void) { return 0; }\n")
            subprocess.run(["gcc", "-g", source, "-o", os.path.join(tmp, "main")], check=True)
            write_stamped_program(self.path("solvane-unstripped"), "1.0.24", SERVICE, pubkey_of(self.path("a.pub")),
                                  program=os.path.join(tmp, "main"))
        with open(self.path("setup.exe"), "rb") as f:
            installer = f.read()
        cut = installer.index(b"\xef\xbe\xad\xdeNullsoftInst") + 100  # (past its header, as a cut download is)
        with open(self.path("setup-cut.exe"), "wb") as f:
            f.write(installer[:cut])
        with open(self.path("not-an-installer.exe"), "wb") as f:  # MZ and a version resource, nothing installed
            f.write(b"MZ" + b"\0" * 58 + "ProductVersion\0\0".encode("utf-16-le") + "1.0.24\0".encode("utf-16-le"))
        debian_package(self.path("solvane-mixed.deb"), "1.0.24", self.path("solvane-1.0.23"))
        debian_package(self.path("solvane-unmarked.deb"), "1.0.24", self.path("solvane"), marker="BIN")
        debian_package(self.path("solvane-other-key.deb"), "1.0.24", self.path("solvane-b"))
        write_stamped_program(self.path("solvane-marked-deb"), "1.0.24", SERVICE, pubkey_of(self.path("a.pub")))
        subprocess.run([sys.executable, os.path.join(HERE, "..", "packaging", "linux", "mark_kind.py"),
                        self.path("solvane-marked-deb"), "DEB"], check=True)
        cases = [
            ("a program in place of the installer", dict(windows="not-an-installer.exe"),
             "Solvane_1.0.24_x64-setup.exe: is not an NSIS installer (it has no installer header)"),
            ("the installer cut short", dict(windows="setup-cut.exe"),
             f"Solvane_1.0.24_x64-setup.exe: is cut short: its installer header says {len(installer)} bytes, the "
             f"file has {cut}"),
            ("the development client", dict(linux="solvane-dev"),
             "solvane_1.0.24_linux-x86_64: trusts another update key than the one this release is checked with"),
            ("a client of the loopback service", dict(linux="solvane-loopback"),
             "reaches the service at http://127.0.0.1:18437, not at the base URL's host example.test"),
            ("an unstripped program", dict(linux="solvane-unstripped"),
             "solvane_1.0.24_linux-x86_64: is not stripped"),
            ("Linux only", dict(windows=None), "a release is for every system at once: give --windows and --linux"),
            ("Windows only", dict(linux=None), "a release is for every system at once"),
            ("another host", dict(base_url="https://other.example/downloads/"),
             "reaches the service at https://example.test, not at the base URL's host other.example"),
            ("another folder", dict(base_url="https://example.test/beta/downloads/"),
             "is not the service's downloads folder"),
            ("loopback http", dict(base_url="http://127.0.0.1/downloads/"), "not at the base URL's host 127.0.0.1"),
            ("a user and password", dict(base_url="https://user:secret@example.test/downloads/"),
             "carries a user name or password"),
            ("a query", dict(base_url="https://example.test/downloads/?list"), "has a query or a fragment"),
            ("a fragment", dict(base_url="https://example.test/downloads/#top"), "has a query or a fragment"),
            ("a date a year before 0000 in UTC", dict(extra=("--pub-date", "0000-01-01T00:00:00+00:01")),
             "its pub_date cannot be written back by the clients (Failed to format date)"),
            ("a date past 9999 in UTC", dict(extra=("--pub-date", "9999-12-31T23:59:59-00:01")),
             "the pub_date 9999-12-31T23:59:59-00:01 is more than a day ahead of now"),
            ("the Unix epoch", dict(extra=("--pub-date", "1970-01-01T00:00:00Z")),
             "the pub_date 1970-01-01T00:00:00Z is before the client's first release (2026-08-24)"),
            ("a date far ahead", dict(extra=("--pub-date", "2999-01-01T00:00:00Z")),
             "the pub_date 2999-01-01T00:00:00Z is more than a day ahead of now"),
            ("a .deb whose program is another version", dict(deb="solvane-mixed.deb"),
             "solvane-mixed.deb: its /usr/bin/solvane is version 1.0.23, not 1.0.24"),
            ("an installer for another service", dict(windows="setup-staging.exe"),
             "Solvane_1.0.24_x64-setup.exe: reaches the service at https://staging.example.test, not at the base "
             "URL's host example.test"),
            ("an installer of a build that trusts another key", dict(windows="setup-b.exe"),
             "Solvane_1.0.24_x64-setup.exe: trusts another update key than the one this release is checked with"),
            ("a .deb whose program kept the plain copy's marker", dict(deb="solvane-unmarked.deb"),
             "solvane_1.0.24_amd64.deb's usr/bin/solvane: is marked as the program of a plain copy (BIN), not of a "
             "copy installed from the .deb (DEB)"),
            ("a .deb whose program trusts another key", dict(deb="solvane-other-key.deb"),
             "solvane_1.0.24_amd64.deb's usr/bin/solvane: trusts another update key"),
            ("the tests' stand-in installer, which installs nothing", dict(windows="setup-nothing.exe"),
             "Solvane_1.0.24_x64-setup.exe (given as " + self.path("setup-nothing.exe") + "): installs no "
             "solvane.exe (a stand-in installer of the tests?)"),
            ("the .deb's program as the Linux payload", dict(linux="solvane-marked-deb"),
             "solvane_1.0.24_linux-x86_64: is marked as the program of a copy installed from the .deb (DEB), not of "
             "a plain copy (BIN)"),
        ]
        for label, options, message in cases:
            with self.subTest(label):
                out = "mistake-" + label.replace(" ", "-")
                self.assertRefusedInOneLine(self.make(out, **options), self.as_given(message, **options))
                self.assertFalse(os.path.exists(self.path(out)))
                self.assertEqual(self.unfinished(out), [])

    def test_a_killed_make_leaves_nothing_that_looks_like_a_release(self):
        for step in ("solvane_1.0.24_linux-x86_64", "SHA256SUMS", "--folder"):  # signing, the sums, the check
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL):
                with self.subTest(step=step, signal=sig.name):
                    out = "killed"
                    tool, go = self.paused_make(out, step)
                    tool.send_signal(sig)
                    _, stderr = tool.communicate(timeout=30)
                    go()
                    self.assertEqual(tool.returncode, -sig if sig == signal.SIGKILL else 128 + sig)
                    self.assertFalse(os.path.exists(self.path(out)))
                    if sig != signal.SIGKILL:
                        self.assertIn(f"ended by {sig.name}: removed the unfinished release".encode(), stderr)
                        self.assertEqual(self.unfinished(out), [])
                    else:  # the next make removes what the killed one left
                        self.assertEqual(len(self.unfinished(out)), 1)
                        r = self.make(out)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(self.unfinished(out), [])
                        shutil.rmtree(self.path(out))

    def test_two_makes_into_one_folder_never_touch_each_others_files(self):
        for label, other, first_wins in [("the other finishes first", {}, False),
                                         ("the other is refused", dict(key="b.key"), True)]:
            with self.subTest(label):
                out = "shared-" + label.replace(" ", "-")
                tool, go = self.paused_make(out, "--folder")
                other_run = self.make(out, **other)
                go()
                _, stderr = tool.communicate(timeout=60)
                self.assertEqual(tool.returncode, 0 if first_wins else 1, stderr)
                if not first_wins:
                    self.assertIn(b"cannot take the release", stderr)
                    self.assertEqual(other_run.returncode, 0, other_run.stderr)
                sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=self.path(out), capture_output=True)
                self.assertEqual(sums.returncode, 0, sums.stdout)
                self.assertEqual(len(os.listdir(self.path(out))), 9)
                self.assertEqual(self.unfinished(out), [])

    def test_the_same_inputs_make_the_same_bytes(self):
        folders = []
        for name in ("same-1", "same-2"):
            time.sleep(1.1)  # (the clock's second moves on between the runs)
            r = self.make(name, extra=("--pub-date", "2026-12-13T10:00:00Z"))
            self.assertEqual(r.returncode, 0, r.stderr)
            files = {}
            for file in os.listdir(self.path(name)):
                with open(os.path.join(self.path(name), file), "rb") as f:
                    files[file] = f.read()
            folders.append(files)
        self.assertEqual(folders[0], folders[1])
        signature = base64.b64decode(folders[0]["solvane_1.0.24_linux-x86_64.sig"]).decode()
        self.assertIn("trusted comment: timestamp:1797156000\tfile:solvane_1.0.24_linux-x86_64", signature)

    def test_unclear_inputs_get_a_line_that_says_what_is_wrong(self):
        os.symlink(self.path("nowhere"), self.path("dangling"))
        with open(self.path("a-file"), "w") as f:
            f.write("x")
        cases = [
            ("a missing key file", dict(key="no.key"), "the secret key file " + self.path("no.key") +
             " cannot be read: No such file or directory"),
            ("a missing payload", dict(linux="no-such-program"), "the linux payload " + self.path("no-such-program") +
             " cannot be read: No such file or directory"),
            ("an out folder that is a dangling link", dict(out="dangling"), "dangling is a symbolic link"),
            ("an out folder that is a file", dict(out="a-file"), "a-file is a file, not a folder"),
            ("a version with a slash", dict(version="1.0.24/x"), "the version 1.0.24/x is not a version such as 1.0.24"),
            ("notes that are not UTF-8", dict(notes=(b"--notes", b"Solvane \xff")),
             "the notes are not valid UTF-8 (byte 8)"),
        ]
        for label, options, message in cases:
            with self.subTest(label):
                out = options.pop("out", "unclear")
                r = run(*[a if isinstance(a, bytes) else a.encode() for a in self.make_args(out, **options)])
                self.assertRefusedInOneLine(r, message)

    def test_long_notes_come_from_a_file_and_addresses_are_compared_in_lower_case(self):
        notes = "Solvane 1.0.24 — " + "une longue liste de corrections. " * 8000  # over 128 KiB
        with open(self.path("notes.md"), "w", encoding="utf-8") as f:
            f.write(notes)
        r = self.make("long-notes", notes=("--notes-file", self.path("notes.md")),
                      base_url="HTTPS://Example.TEST/downloads/")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.path("long-notes"), "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        self.assertEqual(manifest["notes"], notes)
        self.assertEqual(manifest["platforms"]["linux-x86_64"]["url"],
                         "https://example.test/downloads/solvane_1.0.24_linux-x86_64")

    def test_a_file_edited_after_signing_is_refused_before_publishing(self):
        self.assertEqual(self.make("edited").returncode, 0)
        with open(os.path.join(self.path("edited"), "solvane_1.0.24_linux-x86_64"), "ab") as f:
            f.write(b"\0")
        r = self.check(self.path("edited"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("solvane_1.0.24_linux-x86_64: does not verify", r.stderr.decode())

    def test_the_check_trusts_nothing_the_folder_says(self):
        self.assertEqual(self.make("base", deb="solvane.deb").returncode, 0)
        self.assertEqual(self.make("other-key", key="b.key", pubkey="b.pub", linux="solvane-b",
                                   windows="setup-b.exe").returncode, 0)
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

        without_windows = json.dumps(dict(manifest, platforms={k: v for k, v in manifest["platforms"].items()
                                                               if not k.startswith("windows")}))
        with open(os.path.join(base, "SHA256SUMS"), encoding="utf-8") as f:
            sums = f.read()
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
            ("a platform-key typo", {"latest.json": with_entries({"linux-x86-64": manifest["platforms"]["linux-x86_64"]})},
             "latest.json: no client asks for the platform key `linux-x86-64`"),
            ("one system only", {"latest.json": without_windows},
             "latest.json: it has no `windows-x86_64` entry: every Windows client's update check would fail"),
            ("a file listed twice in SHA256SUMS, a wrong hash first",
             {"SHA256SUMS": ("signed", "0" * 64 + "  latest.json\n" + sums)}, "SHA256SUMS: lists latest.json twice"),
            ("a payload that is a link", {linux: ("link", linux)}, linux + ": is a symbolic link"),
            ("a .sig that is a link", {setup + ".sig": ("link", setup + ".sig")}, setup + ".sig: is a symbolic link"),
            ("a trusted comment that names another file", {linux: ("comment", "file:" + setup)},
             linux + ".sig: its trusted comment names another file (file:" + setup + ")"),
        ]
        for label, changes, message in cases:
            with self.subTest(label):
                folder = self.path("tampered")
                shutil.rmtree(folder, ignore_errors=True)
                shutil.copytree(base, folder)
                for name, content in changes.items():
                    self.change(folder, name, content)
                before = sorted(os.listdir(folder))
                r = self.check(folder)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(sorted(os.listdir(folder)), before)

    def change(self, folder, name, content):
        """Changes a file of a release folder: None removes it; ("copy",
        folder, file) copies another's over it; ("signed", text) writes it and
        signs it anew with the release key; ("link", file) puts a link to a
        copy of the file elsewhere in its place; ("comment", text) signs it
        anew with that trusted comment, in its .sig and the manifest; else
        `content` is its new text."""
        target = os.path.join(folder, name)
        kind = content[0] if isinstance(content, tuple) else None
        if content is None:
            os.remove(target)
        elif kind == "copy":
            shutil.copyfile(self.path(os.path.join(content[1], content[2])), target)
        elif kind == "link":
            elsewhere = self.path("elsewhere-" + content[1])
            shutil.copyfile(target, elsewhere)
            os.remove(target)
            os.symlink(elsewhere, target)
        elif kind in ("signed", "comment"):
            if kind == "signed":
                with open(target, "w", encoding="utf-8", newline="") as f:
                    f.write(content[1])
            comment = content[1] if kind == "comment" else "timestamp:0\tfile:" + name
            subprocess.run(["minisign", "-S", "-s", self.path("a.key"), "-m", target, "-x", target + ".minisig",
                            "-t", comment], check=True, capture_output=True)
            if kind == "comment":
                with open(target + ".minisig", "rb") as f:
                    signature = base64.b64encode(f.read()).decode()
                os.remove(target + ".minisig")
                with open(target + ".sig", "w", encoding="ascii") as f:
                    f.write(signature)
                with open(os.path.join(folder, "latest.json"), encoding="utf-8") as f:
                    manifest = json.load(f)
                for entry in manifest["platforms"].values():
                    if entry["url"].endswith("/" + name):
                        entry["signature"] = signature
                with open(os.path.join(folder, "latest.json"), "w", encoding="utf-8") as f:
                    json.dump(manifest, f)
        else:
            with open(target, "w", encoding="utf-8") as f:
                f.write(content)

    def test_every_form_sha256sum_reads_passes_the_check(self):
        self.assertEqual(self.make("sums-forms").returncode, 0)
        with open(os.path.join(self.path("sums-forms"), "SHA256SUMS"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        forms = {"upper-case hashes": "".join(line[:64].upper() + line[64:] + "\n" for line in lines),
                 "the binary marker": "".join(line[:64] + " *" + line[66:] + "\n" for line in lines),
                 "CRLF line ends": "".join(line + "\r\n" for line in lines)}
        for label, text in forms.items():
            with self.subTest(label):
                folder = self.path("sums-" + label.replace(" ", "-"))
                shutil.copytree(self.path("sums-forms"), folder)
                self.change(folder, "SHA256SUMS", ("signed", text))
                r = self.check(folder)
                self.assertEqual(r.returncode, 0, r.stderr)
                sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=folder, capture_output=True)
                self.assertEqual(sums.returncode, 0, sums.stdout)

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
                        self.path("solvane"), "--windows", self.path("setup.exe"), "--key", "-", "--pubkey",
                        self.path("a.pub"), "--current", "1.0.23", "--base-url", BASE_URL, "--out", out,
                        "--checker", CHECKER]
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
                        self.path("solvane-enc"), "--windows", self.path("setup-enc.exe"), "--key", self.path("enc.key"),
                        "--pubkey", self.path("enc.pub"), "--current", "1.0.23", "--base-url", BASE_URL, "--out", out,
                        "--checker", CHECKER]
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


class ReadmeExample(unittest.TestCase):
    """The README's example with the development key runs as written (with
    this build's folder and a temporary one in place of /tmp)."""

    def test_the_readme_example_makes_and_checks_a_release(self):
        with open(os.path.join(HERE, "..", "README.md"), encoding="utf-8") as f:
            readme = f.read()
        block = re.search(r"<!-- release-example -->\n```sh\n(.*?)```", readme, re.S)
        self.assertIsNotNone(block, "the README has no release example")
        build = os.path.dirname(os.path.abspath(CHECKER))
        with tempfile.TemporaryDirectory() as tmp:
            script = block.group(1).replace("build/release/", build + "/").replace("/tmp/solvane-", tmp + "/")
            r = subprocess.run(["bash", "-e", "-c", script], cwd=os.path.join(HERE, ".."), capture_output=True,
                               text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn(f"release in {tmp}/dist: ok", r.stdout)
            with open(os.path.join(tmp, "dist", "latest.json"), encoding="utf-8") as f:
                self.assertEqual(json.load(f)["version"], "1.0.24")

class AuthenticodeReleases(ReleaseFixture):
    """The Windows installer's Authenticode signatures, made with test
    publishers (tests/test_certificates.py): a release signed by the
    publisher passes, named by its certificate or its thumbprint; every way
    a signing step goes wrong is refused before anything is signed with the
    release key, each with its own message."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ours = publisher(cls.dir, "Solvane Test Publisher", "Solvane Test Root")
        expired = publisher(cls.dir, "Solvane Test Publisher", "Solvane Test Root", file_name="expired",
                            dates=("20260101000000Z", "20260201000000Z"))
        theirs = publisher(cls.dir, "Someone Else", "Other Root")
        with open(cls.path("roots.pem"), "w") as out:  # both publishers' roots: a chain is not what tells them apart
            for name in ("Solvane Test Root", "Other Root"):
                with open(root(cls.dir, name)) as f:
                    out.write(f.read())
        a = pubkey_of(cls.path("a.pub"))
        write_versioned_installer(cls.path("program.exe"), "1.0.24", SERVICE, a)  # (a PE file, which signs as one)
        programs = {}
        for name, pkcs12 in (("ours", ours), ("expired", expired), ("theirs", theirs), ("unsigned", None)):
            programs[name] = cls.path(f"solvane-{name}.exe")
            shutil.copyfile(cls.path("program.exe"), programs[name])
            if pkcs12:
                authenticode_sign(programs[name], pkcs12)
        for name, program, pkcs12 in (("signed", "ours", ours), ("unsigned-of-signed", "ours", None),
                                      ("theirs", "theirs", theirs), ("expired", "expired", expired),
                                      ("signed-of-unsigned", "unsigned", ours), ("signed-of-theirs", "theirs", ours)):
            write_versioned_installer(cls.path(f"setup-{name}.exe"), "1.0.24", SERVICE, a, program=programs[program])
            if pkcs12:
                authenticode_sign(cls.path(f"setup-{name}.exe"), pkcs12)
        with open(cls.path("setup-signed.exe"), "rb") as f:
            tampered = bytearray(f.read())
        tampered[len(tampered) // 2] ^= 1
        with open(cls.path("setup-tampered.exe"), "wb") as f:
            f.write(tampered)
        with open(cls.path("Solvane Test Publisher.pem"), "rb") as f:
            der = ssl.PEM_cert_to_DER_cert(f.read().decode())
        cls.thumbprint = ":".join(f"{b:02x}" for b in hashlib.sha256(der).digest())  # (as a viewer shows it)

    def test_signatures_are_checked_before_anything_is_signed(self):
        roots = ("--authenticode-roots", self.path("roots.pem"))
        ours = ("--publisher", self.path("Solvane Test Publisher.pem"))
        given = "Solvane_1.0.24_x64-setup.exe (given as {}): "
        cases = [
            ("signed by the publisher, named by its certificate", "setup-signed.exe", roots + ours, None),
            ("signed by the publisher, named by its thumbprint", "setup-signed.exe",
             roots + ("--publisher", self.thumbprint), None),
            ("signed, no publisher named", "setup-signed.exe", roots, None),
            ("unsigned, no publisher named", "setup.exe", (), "is unsigned: Windows shows it as from an unknown "
                                                             "publisher"),
            ("unsigned, with a publisher named", "setup.exe", roots + ours,
             "is not Authenticode-signed, and --publisher asks for the publisher's signature"),
            ("a signed program in an unsigned installer", "setup-unsigned-of-signed.exe", roots,
             "is not Authenticode-signed, but the solvane.exe it installs is (by CN=Solvane Test Publisher, O=tavik): "
             "sign the installer too"),
            ("signed by another publisher", "setup-theirs.exe", roots + ours,
             "is signed by CN=Someone Else, O=tavik (issued by CN=Other Root, SHA-256 thumbprint "),
            ("changed after it was signed", "setup-tampered.exe", roots + ours,
             "does not match its Authenticode signature: it was changed after it was signed"),
            ("signed by an expired certificate without a timestamp", "setup-expired.exe", roots,
             "is signed by a certificate that expired on 2026-02-01 and the signature has no timestamp"),
            ("a signed installer of an unsigned program", "setup-signed-of-unsigned.exe", roots,
             "is signed, but the solvane.exe it installs is not"),
            ("a program of another publisher", "setup-signed-of-theirs.exe", roots,
             "is signed by CN=Solvane Test Publisher, O=tavik, but the solvane.exe it installs by another publisher, "
             "CN=Someone Else, O=tavik"),
            ("a root that is not trusted", "setup-signed.exe", ours,
             "carries an Authenticode signature by CN=Solvane Test Publisher, O=tavik that does not verify against "
             "the system's roots"),
            ("a publisher that is neither a certificate nor a thumbprint", "setup-signed.exe",
             roots + ("--publisher", "Solvane"), "--publisher Solvane is neither a certificate file nor a SHA-256 "
                                                 "thumbprint"),
        ]
        for label, windows, extra, message in cases:
            with self.subTest(label):
                out = "signed-" + label.replace(" ", "-")
                r = self.make(out, windows=windows, extra=extra)
                if message is None or message.startswith("is unsigned"):
                    self.assertEqual(r.returncode, 0, r.stderr)
                    said = r.stdout.decode()
                    self.assertEqual(" is unsigned: " in said, message is not None, said)
                    if message:
                        self.assertIn(f"release.py: {given.format(self.path(windows))[:-2]} {message}", said)
                    continue
                self.assertRefusedInOneLine(r, given.format(self.path(windows)) + message)
                self.assertFalse(os.path.exists(self.path(out)))
                self.assertEqual(self.unfinished(out), [])

    def test_the_check_before_publishing_names_the_publisher_too(self):
        roots = ("--authenticode-roots", self.path("roots.pem"))
        self.assertEqual(self.make("signed-release", windows="setup-signed.exe", extra=roots).returncode, 0)
        for label, publisher_given, message in (
                ("ours", self.thumbprint, None),
                ("another", "00" * 32, "Solvane_1.0.24_x64-setup.exe: is signed by CN=Solvane Test Publisher, "
                                       "O=tavik (issued by CN=Solvane Test Root, SHA-256 thumbprint ")):
            with self.subTest(label):
                r = run("check", self.path("signed-release"), "--checker", CHECKER, "--pubkey", self.path("a.pub"),
                        "--current", "1.0.23", "--base-url", BASE_URL, *roots, "--publisher", publisher_given)
                if message is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertRefusedInOneLine(r, message)
                    self.assertIn("not by the publisher given (" + "0" * 64 + ")", r.stderr.decode())


if __name__ == "__main__":
    CHECKER = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
