#!/usr/bin/env python3
"""Makes the Authenticode-signed files of the Windows client's publisher test
(solvane_win32_tests, under wine) with test publishers made now by openssl
(tests/test_certificates.py): a stand-in of the signed running program, and
the release's test installer signed by its publisher, by a renewal of its
certificate, by another publisher, by one of the same name under another
root, and signed then changed. The two roots go beside them in DER, for the
test to trust while it runs.

usage: signed_fixture.py <dir> <test-setup.exe> <a program to sign as the running one>
"""
import os
import shutil
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from test_certificates import publisher, root, sign  # noqa: E402


def main():
    folder, setup, program = sys.argv[1:4]
    shutil.rmtree(folder, ignore_errors=True)
    certificates = os.path.join(folder, "certificates")
    os.makedirs(certificates)
    ours = publisher(certificates, "Solvane Test Publisher", "Solvane Test Root")
    renewed = publisher(certificates, "Solvane Test Publisher", "Solvane Test Root", file_name="renewed")
    theirs = publisher(certificates, "Someone Else", "Other Root")
    impostor = publisher(certificates, "Solvane Test Publisher", "Other Root", file_name="impostor")
    for name in ("Solvane Test Root", "Other Root"):
        with open(root(certificates, name)) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        with open(os.path.join(folder, name.replace(" ", "-").lower() + ".der"), "wb") as f:
            f.write(der)
    sign(program, ours, os.path.join(folder, "program-ours.exe"))
    for name, pkcs12 in (("ours", ours), ("renewed", renewed), ("theirs", theirs), ("impostor", impostor)):
        sign(setup, pkcs12, os.path.join(folder, f"setup-{name}.exe"))
    with open(os.path.join(folder, "setup-ours.exe"), "rb") as f:
        changed = bytearray(f.read())
    changed[len(changed) // 2] ^= 1  # (inside the packed files: the version resource reads as before)
    with open(os.path.join(folder, "setup-changed.exe"), "wb") as f:
        f.write(changed)
    print(f"signed_fixture: signed files in {folder}")


if __name__ == "__main__":
    main()
