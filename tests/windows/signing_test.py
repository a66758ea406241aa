#!/usr/bin/env python3
"""Authenticode signing of the Windows programs (tools/authenticode_sign.py)
with a test publisher made here by openssl (a root and a code-signing
certificate under it): the program and an installer packed from the signed
program are signed and verify with osslsigncode against the test root (and
not against another root); the solvane.exe the installer installs verifies
too; the password never reaches a command line; a wrong password fails and
leaves the file as it was; without a certificate nothing changes and the
step says so.

usage: signing_test.py <solvane.exe> <the installer's makensis defines and script...>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIGN = os.path.join(HERE, "..", "..", "tools", "authenticode_sign.py")
sys.path.insert(0, os.path.join(HERE, ".."))
from test_certificates import publisher  # noqa: E402
PROGRAM = None
MAKENSIS = None  # the installer's makensis arguments, its program's (-DEXE=) and output's (-DOUT=) aside


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        cls.pkcs12 = publisher(cls.dir, "Solvane Test Publisher", "Solvane Test Root")
        publisher(cls.dir, "Someone Else", "Other Root")
        cls.password = os.path.join(cls.dir, "password")
        with open(cls.password, "w") as f:
            f.write("test password\n")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def copy(self, name):
        path = os.path.join(self.dir, name)
        shutil.copyfile(PROGRAM, path)
        return path

    def sign(self, *files, env=None, quiet=False):
        base = {k: v for k, v in os.environ.items() if not k.startswith("SOLVANE_SIGN_")}
        return subprocess.run([sys.executable, SIGN, *(["--quiet"] if quiet else []), *files],
                              env={**base, **(env or {})}, capture_output=True, text=True)

    def verify(self, path, root="Solvane Test Root"):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(self.dir, root + ".pem"),
                               "-in", path], capture_output=True, text=True)

    def signing_env(self, **extra):
        return {"SOLVANE_SIGN_PKCS12": self.pkcs12, "SOLVANE_SIGN_PASSWORD_FILE": self.password, **extra}

    def test_the_program_and_its_installer_are_signed_and_verify(self):
        program = self.copy("solvane.exe")
        r = self.sign(program, env=self.signing_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.verify(program).returncode, 0, self.verify(program).stdout)
        self.assertNotEqual(self.verify(program, root="Other Root").returncode, 0)  # another publisher's root
        # The installer packed from the signed program, signed in its turn.
        setup = os.path.join(self.dir, "setup.exe")
        defines = [a for a in MAKENSIS if a.startswith("-D")]
        script = [a for a in MAKENSIS if not a.startswith("-D")]
        subprocess.run(["makensis", "-V2", *defines, f"-DEXE={program}", f"-DOUT={setup}", *script], check=True,
                       capture_output=True)
        self.assertEqual(self.sign(setup, env=self.signing_env()).returncode, 0)
        self.assertEqual(self.verify(setup).returncode, 0)
        installed = os.path.join(self.dir, "installed")
        subprocess.run(["7z", "x", "-y", f"-o{installed}", setup, "solvane.exe"], check=True, capture_output=True)
        self.assertEqual(self.verify(os.path.join(installed, "solvane.exe")).returncode, 0)
        said = self.verify(setup).stdout
        self.assertIn("Solvane Test Publisher", said)

    def test_the_password_never_reaches_a_command_line(self):
        bin_dir = os.path.join(self.dir, "recording-bin")
        os.makedirs(bin_dir, exist_ok=True)
        record = os.path.join(self.dir, "argv")
        with open(os.path.join(bin_dir, "osslsigncode"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > {record}\nexec {shutil.which("osslsigncode")} "$@"\n')
        os.chmod(os.path.join(bin_dir, "osslsigncode"), 0o755)
        program = self.copy("recorded.exe")
        for env in (self.signing_env(), {"SOLVANE_SIGN_PKCS12": self.pkcs12,
                                         "SOLVANE_SIGN_PASSWORD": "test password"}):
            r = self.sign(program, env={**env, "PATH": bin_dir + os.pathsep + os.environ["PATH"]})
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(record) as f:
                argv = f.read()
            self.assertNotIn("test password", argv)
            self.assertIn("-readpass\n/dev/fd/", argv)
            self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".signing-")], [])

    def test_a_wrong_password_fails_and_leaves_the_file(self):
        program = self.copy("wrong.exe")
        r = self.sign(program, env={"SOLVANE_SIGN_PKCS12": self.pkcs12, "SOLVANE_SIGN_PASSWORD": "wrong"})
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("wrong.exe could not be signed", r.stderr)
        with open(program, "rb") as f, open(PROGRAM, "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".signing-")], [])
        r = self.sign(program, env={"SOLVANE_SIGN_PKCS12": os.path.join(self.dir, "missing.p12")})
        self.assertIn("which is not a file", r.stderr)

    def test_without_a_certificate_nothing_is_signed_and_the_step_says_so(self):
        program = self.copy("unsigned.exe")
        r = self.sign(program)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("no SOLVANE_SIGN_PKCS12: the Windows programs stay unsigned", r.stdout)
        self.assertEqual(self.sign(program, quiet=True).stdout, "")
        with open(program, "rb") as f, open(PROGRAM, "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertNotEqual(self.verify(program).returncode, 0)


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    MAKENSIS = sys.argv[2:]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
