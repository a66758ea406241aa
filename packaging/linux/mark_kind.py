#!/usr/bin/env python3
"""Writes the installer kind into an executable: the last three letters of its
27-character marker "__INSTALLER_KIND_MARKER_XXX" (DEB, RPM, APP, MSI, NSS, or
BIN: the Linux build's own, a plain program).

usage: mark_kind.py <executable> <KIND>
"""
import sys

PREFIX = b"__INSTALLER_KIND_MARKER_"
KINDS = (b"DEB", b"RPM", b"APP", b"MSI", b"NSS", b"BIN")


def main():
    path, kind = sys.argv[1], sys.argv[2].encode()
    if kind not in KINDS:
        sys.exit(f"unknown kind {kind.decode()}")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    found, at = [], data.find(PREFIX)
    while at >= 0:
        if bytes(data[at + 24:at + 27]) in KINDS:
            found.append(at)
        at = data.find(PREFIX, at + 1)
    if len(found) != 1:
        sys.exit(f"{path}: expected one installer-kind marker, found {len(found)}")
    data[found[0] + 24:found[0] + 27] = kind
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
