#!/usr/bin/env python3
"""Build and release step: signs Windows programs in place with their
publisher's Authenticode certificate, by osslsigncode, when one is given:

    SOLVANE_SIGN_PKCS12          the PKCS#12 file (certificate, chain, key)
    SOLVANE_SIGN_PASSWORD_FILE   a file holding its password, or
    SOLVANE_SIGN_PASSWORD        the password itself
    SOLVANE_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp server (optional: a
                                 signature without a timestamp stops being
                                 valid when the certificate expires)

usage: authenticode_sign.py [--quiet] <program.exe>...

Without SOLVANE_SIGN_PKCS12 nothing is signed, and it says so (--quiet: not
even that, for a step whose next one says it). The password reaches
osslsigncode through an anonymous in-memory file, never its command line or a
disk; the certificate file is the publisher's and never enters the
repository. A signed program replaces the unsigned one by a rename.
"""
import os
import subprocess
import sys
import tempfile

DESCRIPTION = "Solvane"
URL = "https://solvane.tavik.fr"


def password():
    path = os.environ.get("SOLVANE_SIGN_PASSWORD_FILE")
    if path:
        with open(path, "rb") as f:
            return f.read().rstrip(b"\r\n")
    return os.environ.get("SOLVANE_SIGN_PASSWORD", "").encode()


def sign(program, pkcs12, secret, timestamp):
    fd = os.memfd_create("signing-password", os.MFD_CLOEXEC)
    signed = None
    try:
        os.write(fd, secret)
        folder = os.path.dirname(os.path.abspath(program))
        handle, signed = tempfile.mkstemp(prefix=".signing-", suffix=".exe", dir=folder)
        os.close(handle)
        os.remove(signed)  # (osslsigncode writes a new file)
        command = ["osslsigncode", "sign", "-pkcs12", pkcs12, "-readpass", f"/dev/fd/{fd}", "-h", "sha256",
                   "-n", DESCRIPTION, "-i", URL, "-in", program, "-out", signed]
        if timestamp:
            command[2:2] = ["-ts", timestamp]
        result = subprocess.run(command, capture_output=True, text=True, pass_fds=(fd,))
        if result.returncode != 0:
            said = (result.stderr or result.stdout).strip().splitlines()
            sys.exit(f"authenticode_sign: {program} could not be signed: {said[-1] if said else 'osslsigncode failed'}")
        os.chmod(signed, os.stat(program).st_mode & 0o777)
        os.rename(signed, program)
        signed = None
    finally:
        os.close(fd)
        if signed and os.path.exists(signed):
            os.remove(signed)


def main():
    args = sys.argv[1:]
    quiet = "--quiet" in args
    programs = [a for a in args if a != "--quiet"]
    if not programs:
        sys.exit(__doc__)
    pkcs12 = os.environ.get("SOLVANE_SIGN_PKCS12")
    if not pkcs12:
        if not quiet:
            print("authenticode_sign: no SOLVANE_SIGN_PKCS12: the Windows programs stay unsigned "
                  "(Windows shows them as from an unknown publisher)")
        return
    if not os.path.isfile(pkcs12):
        sys.exit(f"authenticode_sign: SOLVANE_SIGN_PKCS12 is {pkcs12}, which is not a file")
    secret = password()
    for program in programs:
        sign(program, pkcs12, secret, os.environ.get("SOLVANE_SIGN_TIMESTAMP_URL"))
        print(f"authenticode_sign: signed {os.path.basename(program)}")


if __name__ == "__main__":
    main()
