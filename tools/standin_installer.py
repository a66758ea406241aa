#!/usr/bin/env python3
"""Makes a stand-in Windows installer for trying the release tool without a
Windows build: an NSIS installer (makensis) that installs nothing and carries
in its version resource the version, the service its program would reach and
the update key it would trust, as the product's installer does. The release
tool accepts it only for the loopback stand-in of the service.

usage: tools/standin_installer.py <version> <service origin> <key.pub> <out.exe>
  e.g. tools/standin_installer.py 1.0.24 http://127.0.0.1:18437 build/release/dev/devkey/dev.pub /tmp/setup.exe
"""
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_public import write_versioned_installer  # noqa: E402


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    version, service, pubkey, out = sys.argv[1:]
    try:
        with open(pubkey, "rb") as f:
            trusted = base64.b64encode(f.read()).decode()
    except OSError as error:
        sys.exit(f"standin_installer: {pubkey}: {error.strerror}")
    write_versioned_installer(out, version, service, trusted)
    print(f"standin_installer: {out} (version {version}, for {service})")


if __name__ == "__main__":
    main()
