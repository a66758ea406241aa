#!/usr/bin/env python3
"""Makes a Solvane release: signs the Windows installer (and the Linux
executable) with the release key, writes their .sig texts and the release
manifest latest.json, and checks the result with the client's own decoding
and verification code (release_check, built by scripts/build release). A
release the client would refuse is refused here, and nothing is left of it.

usage:
  tools/release.py make --version 1.0.24 --notes "Solvane 1.0.24 — ..." \\
      --windows Solvane_1.0.24_x64-setup.exe [--linux solvane] [--deb solvane_1.0.24_amd64.deb] \\
      --key release.key --out dist/ [--current 1.0.23]
  tools/release.py check dist/ [--current 1.0.23]   (again, just before publishing dist/)

The secret key is read from the file given with --key, or from standard input
with --key -; an encrypted key's password is asked for on the terminal. Neither
is ever taken from the command's arguments, and the key never reaches a disk:
the signing tool reads it from an anonymous in-memory file, which goes with the
process however it ends. Signatures are minisign's prehashed ones with the
trusted comment "timestamp:<unix seconds>\\tfile:<name>"; `minisign -V` accepts
them. Beside the files: SHA256SUMS (every file's SHA-256) and its signature
SHA256SUMS.minisig, which `minisign -Vm SHA256SUMS` checks; and beside each
payload its block map (<file>.blockmap), from which a client that holds an
older version builds the new one and fetches only the blocks it lacks. The .deb is
a payload too, under the platform key linux-x86_64-deb (copies installed from
it download it and hand it to the system's package installer), after its
control file says it is solvane, of this version, for amd64.

What the check trusts comes from the build or the command line, never from
the folder it checks: --pubkey <key.pub> (default: the key compiled into the
client, from CMakeLists.txt), --current <version> (the version the clients
run now; default: the project's, unless the tree is already at the version
being released), --base-url (default https://solvane.tavik.fr/downloads/).
Options of make also: --pub-date <RFC 3339> (default: now); of both:
--checker <release_check>.
"""
import argparse
import base64
import datetime
import getpass
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLATFORMS = {"windows": "windows-x86_64", "linux": "linux-x86_64", "deb": "linux-x86_64-deb"}
DEFAULT_BASE_URL = "https://solvane.tavik.fr/downloads/"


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


class KeyInMemory:
    """The secret key in an anonymous in-memory file: the signing tool opens it
    by its descriptor, and nothing of it is ever written to a disk."""

    def __init__(self, key_bytes):
        self.fd = os.memfd_create("release-key", os.MFD_CLOEXEC)
        os.write(self.fd, key_bytes)

    def path(self):
        return f"/dev/fd/{self.fd}"

    def close(self):
        os.close(self.fd)


def sign(key, password, path, name, signed_at):
    """The Base64 text of the file's minisign signature (prehashed); `key` is
    a KeyInMemory."""
    signature = sign_file(key, password, path, name, signed_at)
    with open(signature, "rb") as f:
        text = base64.b64encode(f.read()).decode()
    os.remove(signature)
    return text


def sign_file(key, password, path, name, signed_at):
    """Signs `path` into minisign's own file, path + ".minisig", and returns its
    path; `key` is a KeyInMemory."""
    signature = path + ".minisig"
    comment = f"timestamp:{signed_at}\tfile:{name}"
    result = subprocess.run(["minisign", "-S", "-s", key.path(), "-m", path, "-x", signature, "-t", comment],
                            input=(password + "\n").encode() if password is not None else b"",
                            capture_output=True, pass_fds=(key.fd,))
    if result.returncode != 0:
        message = (result.stderr or result.stdout).decode(errors="replace").strip().splitlines()
        raise Refused(f"signing {name} failed: " + (message[-1] if message else "minisign failed"))
    return signature


def check_deb(path, version):
    """Refuses a .deb whose control file is not solvane's, of `version`, for amd64."""
    result = subprocess.run(["dpkg-deb", "-f", path, "Package", "Version", "Architecture"], capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise Refused(f"{os.path.basename(path)}: not a Debian package: {result.stderr.strip()}")
    fields = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    wanted = {"Package": "solvane", "Version": version, "Architecture": "amd64"}
    for field, value in wanted.items():
        if fields.get(field) != value:
            raise Refused(f"{os.path.basename(path)}: its {field} is {fields.get(field)}, not {value}")


def write_sums(folder):
    """SHA256SUMS: every file of `folder`, sorted, as sha256sum writes them."""
    lines = []
    for name in sorted(os.listdir(folder)):
        digest = hashlib.sha256()
        with open(os.path.join(folder, name), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        lines.append(f"{digest.hexdigest()}  {name}\n")
    path = os.path.join(folder, "SHA256SUMS")
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(lines)
    return path


def trusted(args, version):
    """The key the clients trust and the version they run, from the command
    line or the build; `version` is the release's."""
    project_version, compiled_key = project_defaults()
    pubkey = compiled_key
    if args.pubkey:
        with open(args.pubkey, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
    current = args.current
    if not current:
        if version == project_version:
            raise Refused(f"the tree is already at {version}, the version being released: give --current "
                          "<the version the clients run now>")
        current = project_version
    return pubkey, current


def run_checker(checker, folder, pubkey, current, base_url):
    if not os.path.exists(checker):
        raise Refused(f"{checker} is missing: build it first (scripts/build release)")
    result = subprocess.run([checker, "--folder", folder, "--pubkey", pubkey, "--current", current,
                             "--base-url", base_url], capture_output=True, text=True)
    if result.returncode == 1:
        raise Refused(result.stdout.strip().removeprefix("release refused: "))
    if result.returncode != 0:
        raise Refused("the release check could not run: " + result.stderr.strip())


def write_block_map(checker, path):
    """<path>.blockmap: the blocks of the package, for clients that hold an
    older version (made by the clients' own code, in the checker)."""
    result = subprocess.run([checker, "--write-block-map", path], capture_output=True, text=True)
    if result.returncode != 0:
        raise Refused("the block map could not be made: " + result.stderr.strip())


def default_checker():
    return os.path.join(ROOT, "build", "release", "release_check")


def base_url(args):
    """The address the files are published under, with its final slash."""
    return args.base_url if args.base_url.endswith("/") else args.base_url + "/"


def make(args):
    pubkey, current = trusted(args, args.version)
    if not os.path.exists(args.checker):
        raise Refused(f"{args.checker} is missing: build it first (scripts/build release)")
    inputs = {}
    if args.windows:
        inputs["windows"] = (args.windows, f"Solvane_{args.version}_x64-setup.exe")
    if args.linux:
        inputs["linux"] = (args.linux, f"solvane_{args.version}_linux-x86_64")
    if not inputs:
        raise Refused("nothing to release: give --windows and/or --linux")
    if args.deb:
        check_deb(args.deb, args.version)
        inputs["deb"] = (args.deb, f"solvane_{args.version}_amd64.deb")
    out_existed = os.path.exists(args.out)
    if out_existed and os.listdir(args.out):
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
    key = KeyInMemory(key_bytes)
    # An ended run (Ctrl-C, SIGTERM) removes what it made, as a refusal does.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    try:
        signed_at = int(time.time())
        platforms = {}
        for system, (source, name) in inputs.items():
            target = os.path.join(args.out, name)
            made.append(target)  # (before the copy: a copy cut short goes too)
            shutil.copyfile(source, target)
            if system == "linux":
                os.chmod(target, 0o755)
            signature = sign(key, password, target, name, signed_at)
            made += [target + ".sig", target + ".blockmap"]
            write_block_map(args.checker, target)
            with open(target + ".sig", "w", encoding="ascii") as f:
                f.write(signature)  # no final line feed, as the release area keeps them
            platforms[PLATFORMS[system]] = {"signature": signature, "url": base_url(args) + name}
        manifest = {"version": args.version, "notes": args.notes, "pub_date": pub_date, "platforms": platforms}
        made.append(os.path.join(args.out, "latest.json"))
        with open(os.path.join(args.out, "latest.json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
        made += [os.path.join(args.out, "SHA256SUMS"), os.path.join(args.out, "SHA256SUMS.minisig")]
        sign_file(key, password, write_sums(args.out), "SHA256SUMS", signed_at)
        run_checker(args.checker, args.out, pubkey, current, base_url(args))
    except BaseException:
        for path in made:
            if os.path.exists(path):
                os.remove(path)
        if not out_existed and os.path.isdir(args.out) and not os.listdir(args.out):
            os.rmdir(args.out)
        raise
    finally:
        key.close()
    print(f"release {args.version}: {', '.join(sorted(platforms))} signed and checked in {args.out}")


def check(args):
    try:
        with open(os.path.join(args.folder, "latest.json"), encoding="utf-8") as f:
            version = str(json.load(f).get("version", ""))
    except (OSError, ValueError, AttributeError):
        version = ""  # (the checker says what is wrong with it)
    pubkey, current = trusted(args, version.lstrip("v"))
    run_checker(args.checker, args.folder, pubkey, current, base_url(args))
    deb = os.path.join(args.folder, f"solvane_{version.lstrip('v')}_amd64.deb")
    if os.path.exists(deb):
        check_deb(deb, version.lstrip("v"))
    print(f"release in {args.folder}: ok")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make", help="sign, write the manifest, check")
    m.add_argument("--version", required=True)
    m.add_argument("--notes", required=True)
    m.add_argument("--windows", help="the Windows installer")
    m.add_argument("--linux", help="the Linux executable")
    m.add_argument("--deb", help="the Debian package, for copies installed from the previous one")
    m.add_argument("--key", required=True, help="the secret key file, or - for standard input")
    m.add_argument("--out", required=True)
    m.add_argument("--pub-date", help="the release date, RFC 3339 (default: now)")
    c = sub.add_parser("check", help="check a release folder again before publishing it")
    c.add_argument("folder")
    for p in (m, c):
        p.add_argument("--base-url", default=DEFAULT_BASE_URL)
        p.add_argument("--pubkey", help="the public key file the client trusts (default: the compiled-in key)")
        p.add_argument("--current", help="the version the clients run now (default: the project's)")
        p.add_argument("--checker", default=default_checker())
    args = parser.parse_args()
    try:
        make(args) if args.command == "make" else check(args)
    except Refused as refusal:
        sys.exit(f"release refused: {refusal}")


if __name__ == "__main__":
    main()
