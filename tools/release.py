#!/usr/bin/env python3
"""Makes a Solvane release: signs the Windows installer (and the Linux
executable) with the release key, writes their .sig texts and the release
manifest latest.json, and checks the result with the client's own decoding
and verification code (release_check, built with the release preset). A
release the client would refuse is refused here, and nothing is left of it.

usage:
  tools/release.py make --version 1.0.24 --notes "Solvane 1.0.24 — ..." \\
      --windows Solvane_1.0.24_x64-setup.exe [--linux solvane] --key release.key --out dist/
  tools/release.py check dist/          (again, just before publishing dist/)

The secret key is read from the file given with --key, or from standard input
with --key -; an encrypted key's password is asked for on the terminal. Neither
is ever taken from the command's arguments, and the key is never kept: the
signing tool reads it from a private temporary file that is removed at once.
Signatures are minisign's prehashed ones with the trusted comment
"timestamp:<unix seconds>\\tfile:<name>"; `minisign -V` accepts them.

Options of make: --base-url (default https://solvane.tavik.fr/downloads/),
--pubkey <key.pub> (default: the key compiled into the client, from
CMakeLists.txt), --current <version> (default: the project's version),
--pub-date <RFC 3339> (default: now), --checker <release_check>.
"""
import argparse
import base64
import datetime
import getpass
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLATFORMS = {"windows": "windows-x86_64", "linux": "linux-x86_64"}
RECORD = ".release.json"  # what `check` needs again: the key, the current version, the files


class Refused(Exception):
    pass


def project_defaults():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    version = re.search(r"project\(Solvane VERSION (\d+\.\d+\.\d+)", text).group(1)
    pubkey = re.search(r'set\(SOLVANE_UPDATER_PUBKEY\s+"([A-Za-z0-9+/=]+)"', text).group(1)
    return version, pubkey


def read_key(source):
    """The secret key file's bytes, from a file or standard input."""
    if source == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(source, "rb") as f:
            data = f.read()
    lines = data.decode("ascii", errors="replace").splitlines()
    if len(lines) < 2 or not lines[0].startswith("untrusted comment:"):
        raise Refused("the secret key is not a minisign secret key file")
    try:
        blob = base64.b64decode(lines[1], validate=True)
    except ValueError:
        raise Refused("the secret key is not a minisign secret key file") from None
    if len(blob) != 158 or blob[:2] != b"Ed":
        raise Refused("the secret key is not an Ed25519 minisign secret key")
    return data, blob[2:4] != b"\0\0"  # the key, whether a password protects it


def sign(key_file, password, path, name, signed_at):
    """The Base64 text of the file's minisign signature (prehashed)."""
    signature = path + ".minisig"
    comment = f"timestamp:{signed_at}\tfile:{name}"
    result = subprocess.run(["minisign", "-S", "-s", key_file, "-m", path, "-x", signature, "-t", comment],
                            input=(password + "\n").encode() if password is not None else b"",
                            capture_output=True)
    if result.returncode != 0:
        message = (result.stderr or result.stdout).decode(errors="replace").strip().splitlines()
        raise Refused(f"signing {name} failed: " + (message[-1] if message else "minisign failed"))
    with open(signature, "rb") as f:
        text = base64.b64encode(f.read()).decode()
    os.remove(signature)
    return text


def run_checker(checker, out, record):
    files = [f"{platform}={os.path.join(out, name)}" for platform, name in record["files"].items()]
    result = subprocess.run([checker, "--manifest", os.path.join(out, "latest.json"), "--pubkey", record["pubkey"],
                             "--current", record["current"], *files], capture_output=True, text=True)
    if result.returncode == 1:
        raise Refused(result.stdout.strip().removeprefix("release refused: "))
    if result.returncode != 0:
        raise Refused("the release check could not run: " + result.stderr.strip())


def default_checker():
    return os.path.join(ROOT, "build", "release", "release_check")


def make(args):
    current, compiled_key = project_defaults()
    pubkey = compiled_key
    if args.pubkey:
        with open(args.pubkey, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
    current = args.current or current
    if not os.path.exists(args.checker):
        raise Refused(f"{args.checker} is missing: build the release preset first (scripts/build release)")
    inputs = {}
    if args.windows:
        inputs["windows"] = (args.windows, f"Solvane_{args.version}_x64-setup.exe")
    if args.linux:
        inputs["linux"] = (args.linux, f"solvane_{args.version}_linux-x86_64")
    if not inputs:
        raise Refused("nothing to release: give --windows and/or --linux")
    if os.path.exists(args.out) and os.listdir(args.out):
        raise Refused(f"{args.out} is not empty")
    pub_date = args.pub_date or datetime.datetime.now(datetime.timezone.utc).isoformat(
        timespec="milliseconds").replace("+00:00", "Z")
    key_bytes, encrypted = read_key(args.key)
    password = None
    if encrypted:
        try:
            password = getpass.getpass("Password of the release key: ")
        except (EOFError, OSError):
            raise Refused("the release key is encrypted and no terminal can ask for its password") from None

    os.makedirs(args.out, exist_ok=True)
    made = []
    try:
        with tempfile.TemporaryDirectory(prefix="solvane-release-") as private:
            os.chmod(private, 0o700)
            key_file = os.path.join(private, "release.key")
            with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                f.write(key_bytes)
            signed_at = int(time.time())
            platforms = {}
            for system, (source, name) in inputs.items():
                target = os.path.join(args.out, name)
                shutil.copyfile(source, target)
                made.append(target)
                if system == "linux":
                    os.chmod(target, 0o755)
                signature = sign(key_file, password, target, name, signed_at)
                with open(target + ".sig", "w", encoding="ascii") as f:
                    f.write(signature)  # no final line feed, as the release area keeps them
                made.append(target + ".sig")
                platforms[PLATFORMS[system]] = {"signature": signature, "url": args.base_url + name}
        manifest = {"version": args.version, "notes": args.notes, "pub_date": pub_date, "platforms": platforms}
        with open(os.path.join(args.out, "latest.json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
        made.append(os.path.join(args.out, "latest.json"))
        record = {"pubkey": pubkey, "current": current,
                  "files": {PLATFORMS[s]: name for s, (_, name) in inputs.items()}}
        with open(os.path.join(args.out, RECORD), "w", encoding="utf-8") as f:
            json.dump(record, f, indent=2)
        made.append(os.path.join(args.out, RECORD))
        run_checker(args.checker, args.out, record)
    except BaseException:
        for path in made:
            if os.path.exists(path):
                os.remove(path)
        if os.path.isdir(args.out) and not os.listdir(args.out):
            os.rmdir(args.out)
        raise
    print(f"release {args.version}: {', '.join(sorted(record['files']))} signed and checked in {args.out}")


def check(args):
    try:
        with open(os.path.join(args.folder, RECORD), encoding="utf-8") as f:
            record = json.load(f)
    except OSError:
        raise Refused(f"{args.folder} was not made by this tool (no {RECORD})") from None
    run_checker(args.checker, args.folder, record)
    print(f"release in {args.folder}: ok")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make", help="sign, write the manifest, check")
    m.add_argument("--version", required=True)
    m.add_argument("--notes", required=True)
    m.add_argument("--windows", help="the Windows installer")
    m.add_argument("--linux", help="the Linux executable")
    m.add_argument("--key", required=True, help="the secret key file, or - for standard input")
    m.add_argument("--out", required=True)
    m.add_argument("--base-url", default="https://solvane.tavik.fr/downloads/")
    m.add_argument("--pubkey", help="the public key file the client trusts (default: the compiled-in key)")
    m.add_argument("--current", help="the version the clients run now (default: the project's)")
    m.add_argument("--pub-date", help="the release date, RFC 3339 (default: now)")
    m.add_argument("--checker", default=default_checker())
    c = sub.add_parser("check", help="check a release folder again before publishing it")
    c.add_argument("folder")
    c.add_argument("--checker", default=default_checker())
    args = parser.parse_args()
    try:
        make(args) if args.command == "make" else check(args)
    except Refused as refusal:
        sys.exit(f"release refused: {refusal}")


if __name__ == "__main__":
    main()
