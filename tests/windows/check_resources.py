#!/usr/bin/env python3
"""The Windows executable's headers and resources: the GUI subsystem, the
hardening (ASLR with high-entropy addresses, DEP, the stack protector and
fortified functions), the icon group 32512 with its six PNG images, the
version information and the manifest (Common-Controls 6, per-monitor scaling).

usage: check_resources.py <solvane.exe>
"""
import os
import re
import subprocess
import sys
import tempfile


def main():
    exe = sys.argv[1]
    failures = []
    headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], check=True, capture_output=True,
                             text=True).stdout
    if not re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", headers, re.M):
        failures.append("not a GUI-subsystem program")
    if "file format pei-x86-64" not in subprocess.run(["x86_64-w64-mingw32-objdump", "-f", exe], check=True,
                                                     capture_output=True, text=True).stdout:
        failures.append("not a 64-bit program")

    for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
        if not re.search(r"^\s+" + flag + "$", headers, re.M):
            failures.append(f"DllCharacteristics lack {flag}")
    symbols = subprocess.run(["x86_64-w64-mingw32-objdump", "-t", exe], check=True, capture_output=True,
                             text=True).stdout
    for symbol, what in (("__stack_chk_fail", "the stack protector"), ("__memcpy_chk", "fortified functions")):
        if not re.search(r"\s" + symbol + "$", symbols, re.M):
            failures.append(f"built without {what} (no {symbol})")

    with tempfile.TemporaryDirectory() as tmp:
        rc = os.path.join(tmp, "out.rc")
        subprocess.run(["x86_64-w64-mingw32-windres", "-J", "coff", "-i", exe, "-O", "rc", "-o", rc], check=True,
                       capture_output=True)
        with open(rc, encoding="latin-1") as f:
            text = f.read()

    # The icon group 32512: six 32-bit images of 16, 24, 32, 48, 64 and 256
    # pixels (written 0), the largest last, each stored as PNG.
    group = re.search(r"^32512 14 /\* RT_GROUP_ICON \*/\nBEGIN\n(.*?)\nEND", text, re.M | re.S)
    if not group:
        failures.append("no icon group 32512")
    else:
        elements = re.findall(r'"\\(\d{3})\\(\d{3})\\000\\000", 1, 32, 0x[0-9a-f]+L, (\d+)', group.group(1))
        sides = [int(w, 8) for w, h, _ in elements]
        if sides != [16, 24, 32, 48, 64, 0]:
            failures.append(f"icon group images are {sides}, not 16, 24, 32, 48, 64, 256 (0)")
        for _, _, index in elements:
            image = re.search(r"^%s 3 /\* RT_ICON \*/\nBEGIN\n\s*0x474e5089L" % index, text, re.M)
            if not image:
                failures.append(f"icon image {index} is not stored as PNG")

    for key, value in [("CompanyName", "tavik"), ("FileDescription", "Solvane"), ("FileVersion", "1.0.23"),
                       ("ProductName", "Solvane"), ("ProductVersion", "1.0.23")]:
        if f'VALUE "{key}", "{value}"\n' not in text:
            failures.append(f"version information lacks {key} {value}")
    if "FILEVERSION 1, 0, 23, 0\n" not in text or "PRODUCTVERSION 1, 0, 23, 0\n" not in text:
        failures.append("fixed version is not 1.0.23.0")
    if 'BLOCK "000004b0"' not in text or 'VALUE "Translation", 0x0, 1200' not in text:
        failures.append("not the language-neutral Unicode string table")
    manifest = re.search(r"^1 24 /\* RT_MANIFEST \*/", text, re.M)
    if not manifest or not re.search(r'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""', text) \
            or 'publicKeyToken=""6595b64144ccf1df""' not in text:
        failures.append("no Common-Controls 6 manifest")
    if not re.search(r"<dpiAwareness[^>]*>PerMonitorV2, PerMonitor</dpiAwareness>", text) \
            or not re.search(r"<dpiAware[^>]*>true/pm</dpiAware>", text):
        failures.append("the manifest does not declare per-monitor scaling")

    if failures:
        sys.stderr.write(text[:4000] + "\n")
        sys.exit("\n".join(failures))
    print("resources: GUI subsystem, icon group, version information, manifest")


if __name__ == "__main__":
    main()
