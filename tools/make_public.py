#!/usr/bin/env python3
"""Remakes the stand-in files of public/.

The service's own binary files are not ours, so the repository carries
stand-ins of the same kinds: PNG images of the stated sizes, a 64-bit NSIS
installer of the previous release built with makensis, a ZIP archive as the
Android package, and the installer's minisign signature made with the
project's release key. The manifests and the splash page are written for the
service host given with --host.

usage (from the repository root, with nsis, minisign and python3 installed):

    tools/make_public.py --key /path/to/release.key [--host solvane.tavik.fr]

The release key's secret half is never committed; without --key the script
keeps the existing installer and signature and rewrites everything else.
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pnglib import write_png  # noqa: E402

INSTALLER = "Zeduvuv_1.0.22_x64-setup.exe"
APK = "Zeduvuv_1.0.2.apk"
SIGNED_AT = 1787615010  # 2026-08-24 23:43:30 UTC
PUB_DATE = "2026-08-24T23:43:48.139Z"

NAVY = bytes((12, 30, 74, 255))
AMBER = bytes((212, 160, 23, 255))
CREAM = bytes((255, 251, 235, 255))
CLEAR = bytes(4)


def ring_rows(width, height, cx, cy, radius, background):
    """A navy-amber-navy ring with a cream centre on `background`."""
    rows = []
    for y in range(height):
        row = bytearray()
        dy = (y - cy) / radius
        for x in range(width):
            dx = (x - cx) / radius
            r = (dx * dx + dy * dy) ** 0.5
            if r > 1.0:
                row += background
            elif r > 0.88:
                row += NAVY
            elif r > 0.64:
                row += AMBER
            elif r > 0.52:
                row += NAVY
            else:
                row += CREAM
        rows.append(bytes(row))
    return rows


def write_images(public):
    write_png(os.path.join(public, "vedodor-uvurezu-rori.png"), 1536, 1024,
              ring_rows(1536, 1024, 767.5, 511.5, 360, CREAM))
    for side in (512, 192):
        write_png(os.path.join(public, f"icon-{side}x{side}.png"), side, side,
                  ring_rows(side, side, (side - 1) / 2, (side - 1) / 2, side / 2 - 1, CLEAR))


NSIS_SCRIPT = r"""
Unicode true
Target amd64-unicode
Name "Solvane 1.0.22"
OutFile "{out}"
InstallDir "$LOCALAPPDATA\Solvane"
RequestExecutionLevel user
Section
  ; Stand-in of the 1.0.22 installer: records the command line it was given.
  FileOpen $0 "$TEMP\Zeduvuv_1.0.22_x64-setup.log" w
  FileWrite $0 "$CMDLINE"
  FileClose $0
{padding}SectionEnd
"""


def write_installer(downloads):
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "installer.nsi")
        with open(script, "w") as f:
            f.write(NSIS_SCRIPT.format(out=os.path.abspath(os.path.join(downloads, INSTALLER))))
        subprocess.run(["makensis", "-V2", script], check=True)


VERSIONED_SCRIPT = r"""
Unicode true
Target amd64-unicode
{compress}
Name "Solvane {version}"
OutFile "{out}"
InstallDir "$LOCALAPPDATA\Solvane"
RequestExecutionLevel user
VIProductVersion "{version}.0"
VIAddVersionKey /LANG=0 "ProductName" "Solvane"
VIAddVersionKey /LANG=0 "FileVersion" "{version}"
VIAddVersionKey /LANG=0 "ProductVersion" "{version}"
VIAddVersionKey /LANG=0 "SolvaneService" "{service}"
VIAddVersionKey /LANG=0 "SolvanePubkey" "{pubkey}"
Section
  ; Stand-in of the {version} installer: records the command line it was given.
  FileOpen $0 "$TEMP\Solvane_{version}_x64-setup.log" w
  FileWrite $0 "$CMDLINE"
  FileClose $0
{padding}SectionEnd
"""


def write_versioned_installer(out, version, service, pubkey, padding=0, product=False, program=None):
    """A stand-in installer of `version` that carries it in its version
    resource with the service its program reaches and the update key it
    trusts (Base64 of the .pub file), as a real one does (the release tool
    and the client compare them with the release's and their own); with
    `padding`, a file of that many bytes inside, stored as it is (a larger
    download for the progress bar to show); with `product`, a solvane.exe
    (a few bytes) for its install folder, as the release tool requires of
    an installer for a service that is not the loopback stand-in; with
    `program`, that file as the solvane.exe."""
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "installer.nsi")
        compress, extra = "", ""
        if program:
            shutil.copyfile(program, os.path.join(tmp, "solvane.exe"))
            extra += '  SetOutPath "$INSTDIR"\n  File "solvane.exe"\n'
        elif product:
            with open(os.path.join(tmp, "solvane.exe"), "wb") as f:
                f.write(b"MZ stand-in of the product")
            extra += '  SetOutPath "$INSTDIR"\n  File "solvane.exe"\n'
        if padding:
            with open(os.path.join(tmp, "padding.bin"), "wb") as f:
                f.write(bytes(i % 251 for i in range(padding)))
            compress = "SetCompress off"
            extra += '  SetOutPath "$PLUGINSDIR"\n  File "padding.bin"\n'
        with open(script, "w", encoding="utf-8") as f:
            f.write(VERSIONED_SCRIPT.format(out=os.path.abspath(out), version=version, service=service,
                                            pubkey=pubkey, compress=compress, padding=extra))
        subprocess.run(["makensis", "-V2", script], check=True, stdin=subprocess.DEVNULL, capture_output=True)


def write_stamped_program(out, version, service, pubkey, machine=62, program="/bin/true"):
    """A stand-in Linux program: a real program of this machine (`program`)
    for `machine` (ELF e_machine) with a client's stamps: its version, the
    service it reaches (scheme://host[:port]) and the update key it trusts
    (Base64 of the .pub file), which the release tool compares with the
    release's."""
    with open(program, "rb") as f:
        program = bytearray(f.read())
    program[18:20] = machine.to_bytes(2, "little")
    stamps = b"".join(b"\0solvane-" + name + b":" + value.encode() + b"\0"
                      for name, value in ((b"version", version), (b"service", service), (b"pubkey", pubkey)))
    stamps += b"__INSTALLER_KIND_MARKER_BIN\0"  # (which packaging/linux/mark_kind.py sets)
    with open(out, "wb") as f:
        f.write(program + stamps)
    os.chmod(out, 0o755)


def write_signature(downloads, key):
    installer = os.path.join(downloads, INSTALLER)
    with tempfile.TemporaryDirectory() as tmp:
        sig = os.path.join(tmp, "installer.minisig")
        subprocess.run(["minisign", "-S", "-s", key, "-m", installer, "-x", sig,
                        "-t", f"timestamp:{SIGNED_AT}\tfile:{INSTALLER}"],
                       check=True, stdin=subprocess.DEVNULL)
        text = base64.b64encode(open(sig, "rb").read())
    with open(installer + ".sig", "wb") as f:
        f.write(text)  # no final line feed


def write_apk(downloads):
    path = os.path.join(downloads, APK)
    members = [
        ("AndroidManifest.xml", b"\x03\x00\x08\x00" + b"\x00" * 60),
        ("classes.dex", b"dex\n035\x00" + bytes(range(256)) * 4),
        ("resources.arsc", b"\x02\x00\x0c\x00" + b"\x00" * 60),
        ("res/values/strings.xml", b"<resources><string name=\"app_name\">Solvane</string></resources>\n"),
        ("META-INF/MANIFEST.MF", b"Manifest-Version: 1.0\nCreated-By: Solvane release tools\n"),
    ]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:  # fixed timestamps keep the archive reproducible
            z.writestr(zipfile.ZipInfo(name, date_time=(2026, 7, 28, 19, 25, 30)), data, zipfile.ZIP_DEFLATED)


def write_json(path, value):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(json.dumps(value, indent=2, ensure_ascii=False) + "\n")


SPLASH = """<!doctype html>
<html lang="fr">
  <head>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>Solvane</title>
    <link rel="preconnect" href="{origin}" crossorigin />
    <link rel="dns-prefetch" href="{origin}" />
    <style>
      * {{ box-sizing: border-box; margin: 0; padding: 0; }}
      body {{
        min-height: 100vh;
        display: flex;
        flex-direction: column;
        align-items: center;
        justify-content: center;
        gap: 16px;
        background: #fffbeb;
        color: #0c1e4a;
        font-family: system-ui, sans-serif;
      }}
      .brand {{
        font-size: 1.75rem;
        font-weight: 700;
        letter-spacing: 0.02em;
      }}
      .spinner {{
        width: 28px;
        height: 28px;
        border: 3px solid #d4a017;
        border-top-color: transparent;
        border-radius: 50%;
        animation: spin 0.7s linear infinite;
      }}
      @keyframes spin {{
        to {{ transform: rotate(360deg); }}
      }}
    </style>
    <script>
      location.replace("{origin}/home");
    </script>
  </head>
  <body>
    <div class="brand">Solvane</div>
    <div class="spinner" aria-label="Chargement"></div>
  </body>
</html>
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--key", help="minisign secret key of the release key pair")
    parser.add_argument("--host", default="solvane.tavik.fr", help="the service's web host")
    parser.add_argument("--scheme", default="https", help="the service's scheme (http for a loopback stand-in)")
    parser.add_argument("--texts-only", action="store_true",
                        help="rewrite only the manifests and the splash page (keeps the binary files)")
    parser.add_argument("--public", default="public", help="folder to write")
    args = parser.parse_args()
    origin = f"{args.scheme}://{args.host}"
    public = args.public
    downloads = os.path.join(public, "downloads")
    uploads = os.path.join(public, "uploads")
    os.makedirs(downloads, exist_ok=True)
    os.makedirs(uploads, exist_ok=True)

    if not args.texts_only:
        write_images(public)
        with open(os.path.join(downloads, ".watchignore"), "w") as f:
            f.write("*\n")
        open(os.path.join(uploads, ".gitkeep"), "w").close()
        write_apk(downloads)
    if args.key and not args.texts_only:
        write_installer(downloads)
        write_signature(downloads, args.key)
    elif not os.path.exists(os.path.join(downloads, INSTALLER + ".sig")):
        sys.exit("no signature yet: pass --key with the release key")

    signature = open(os.path.join(downloads, INSTALLER + ".sig")).read()
    write_json(os.path.join(downloads, "latest.json"), {
        "version": "1.0.22",
        "notes": "Solvane 1.0.22 — améliorations et corrections.",
        "pub_date": PUB_DATE,
        "platforms": {
            "windows-x86_64": {
                "signature": signature,
                "url": f"{origin}/downloads/{INSTALLER}",
            }
        },
    })
    write_json(os.path.join(downloads, "latest-android.json"), {
        "version": "1.0.2",
        "platform": "android",
        "url": f"{origin}/downloads/{APK}",
        "pub_date": "2026-07-28T19:25:31.071Z",
        "notes": "Solvane 1.0.2 — application Android (hors Play Store).",
    })
    with open(os.path.join(public, "desktop-splash.html"), "w", encoding="utf-8", newline="\n") as f:
        f.write(SPLASH.format(origin=origin))


if __name__ == "__main__":
    main()
