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
  tools/release.py rollout dist/ 50 --key release.key   (a staged release's share: raise or lower it)
  tools/release.py publish dist/ /srv/downloads [--prune]   (into the folder the host serves)
  tools/release.py withdraw /srv/downloads --previous dist-1.0.23/   (offer the previous release again)
  tools/release.py withdraw /srv/downloads --nothing --key release.key   (offer no release)

`publish` checks the folder, then copies every file into the served folder
through a hidden file and a rename, latest.json last: at every moment the host
serves a whole release, the old one or the new one. The earlier releases'
files stay (clients may be in the middle of a download) until --prune; a file
already published with other bytes is refused; publishing the same folder
again changes nothing. `withdraw` puts the previous release's manifest back
(its files must still be served); installations that took the withdrawn
release keep it until a release above it.

A release can be staged: `make --rollout 10` offers it to 10 % of the
installations (each keeps a random bucket of its own, from 0 to 9,999, and
takes a release whose share in hundredths of a percent is above its bucket);
`rollout FOLDER P` sets another share (0 holds it back from all the
installations that have not taken it, 100 offers it to all and ends the
staging). The share is the manifest's `rollout` member, which the manifest
format ignores: clients older than staging take the release at once. Setting
it signs SHA256SUMS again, so it needs the key.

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
A release that moves the clients to a new key B (after a leak of A, say):
`make --next-pubkey B.pub --key A.key ...`: its programs trust B, its files
are signed with A, which the clients trust now, and each signature's trusted
comment names B ("\tnext-key:<Base64 of B.pub>"), without which the clients
refuse a program that trusts another key than their own; once the fleet runs it,
releases are signed with B. The checks of such a release (check, rollout,
publish) take --next-pubkey too.

The Windows installer's Authenticode signatures are checked as well
(tools/authenticode.py): --publisher <certificate or SHA-256 thumbprint>
requires the installer to be signed by it; --authenticode-roots <file> names
the roots the signatures chain to (default: the system's).

Options of make also: --pub-date <RFC 3339> (default: now; not before the
client's first release, not more than a day ahead) and --previous <folder or
latest.json> (the release published before: this one must be above it, or
the same bytes under the same version, and not dated before it); of all:
--checker <release_check>.
"""
import argparse
import base64
import datetime
import fcntl
import filecmp
import getpass
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

import authenticode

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
    data = sys.stdin.buffer.read() if source == "-" else read_input(source, "the secret key file")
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


def sign(key, password, path, name, signed_at, next_pubkey=None):
    """The Base64 text of the file's minisign signature (prehashed); `key` is
    a KeyInMemory. In a release that moves the clients to a new key, its
    trusted comment names that key (`next_pubkey`, Base64 of its .pub file):
    the clients install a program that trusts another key than their own
    only when the signature they verify says so."""
    signature = sign_file(key, password, path, name, signed_at, next_pubkey)
    with open(signature, "rb") as f:
        text = base64.b64encode(f.read()).decode()
    os.remove(signature)
    return text


def sign_file(key, password, path, name, signed_at, next_pubkey=None):
    """Signs `path` into minisign's own file, path + ".minisig", and returns its
    path; `key` is a KeyInMemory."""
    signature = path + ".minisig"
    comment = f"timestamp:{signed_at}\tfile:{name}" + (f"\tnext-key:{next_pubkey}" if next_pubkey else "")
    result = subprocess.run(["minisign", "-S", "-s", key.path(), "-m", path, "-x", signature, "-t", comment],
                            input=(password + "\n").encode() if password is not None else b"",
                            capture_output=True, pass_fds=(key.fd,))
    if result.returncode != 0:
        message = (result.stderr or result.stdout).decode(errors="replace").strip().splitlines()
        raise Refused(f"signing {name} failed: " + (message[-1] if message else "minisign failed"))
    return signature


DEB_PROGRAM = "./usr/bin/solvane"


def check_deb(path, version):
    """Refuses a .deb whose control file is not solvane's, of `version`, for
    amd64, or whose program carries another version."""
    name = os.path.basename(path)
    result = subprocess.run(["dpkg-deb", "-f", path, "Package", "Version", "Architecture"], capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise Refused(f"{name}: not a Debian package: {result.stderr.strip()}")
    fields = dict(line.split(": ", 1) for line in result.stdout.splitlines() if ": " in line)
    wanted = {"Package": "solvane", "Version": version, "Architecture": "amd64"}
    for field, value in wanted.items():
        if fields.get(field) != value:
            raise Refused(f"{name}: its {field} is {fields.get(field)}, not {value}")
    tar = subprocess.run(f"dpkg-deb --fsys-tarfile {shlex.quote(path)} | tar -xOf - {DEB_PROGRAM}", shell=True,
                         capture_output=True)
    if tar.returncode != 0 or not tar.stdout:
        raise Refused(f"{name}: holds no {DEB_PROGRAM[1:]}: the package installs the client there")
    stamp = re.search(rb"\0solvane-version:([^\0]{1,64})\0", tar.stdout)
    carried = stamp.group(1).decode(errors="replace") if stamp else None
    if carried != version:
        raise Refused(f"{name}: its {DEB_PROGRAM[1:]} is version {carried or 'unknown (no version stamp)'}, not "
                      f"{version}: the control file says {version}, but users would run another version")


def write_sums(folder):
    """SHA256SUMS: every other file of `folder` (not its signature), sorted,
    as sha256sum writes them."""
    lines = []
    for name in sorted(os.listdir(folder)):
        if name in ("SHA256SUMS", "SHA256SUMS.minisig"):
            continue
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


def next_key(args):
    """--next-pubkey's key (Base64 of the .pub file), or None."""
    if not getattr(args, "next_pubkey", None):
        return None
    return base64.b64encode(read_input(args.next_pubkey, "the next public key file")).decode()


def run_checker(checker, folder, pubkey, current, base_url, next_pubkey=None):
    if not os.path.exists(checker):
        raise Refused(f"{checker} is missing: build it first (scripts/build release)")
    extra = ["--next-pubkey", next_pubkey] if next_pubkey else []
    result = subprocess.run([checker, "--folder", folder, "--pubkey", pubkey, "--current", current,
                             "--base-url", base_url, *extra], capture_output=True, text=True)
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
    """The address the files are published under, with its final slash, its
    scheme and host in lower case (as the clients compare them)."""
    url = args.base_url if args.base_url.endswith("/") else args.base_url + "/"
    scheme, sep, rest = url.partition("://")
    if not sep:
        return url  # (the checker says what is wrong with it)
    authority, slash, path = rest.partition("/")
    if "@" not in authority:  # (user info is the checker's to refuse, as given)
        authority = authority.lower()
    return scheme.lower() + sep + authority + slash + path


VERSION = re.compile(r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?")


def read_input(path, what, content=True):
    """The bytes of an input file (or, without `content`, only whether it
    opens), or a refusal that names it."""
    try:
        with open(path, "rb") as f:
            return f.read() if content else None
    except OSError as error:
        raise Refused(f"{what} {path} cannot be read: {error.strerror}") from None


def notes_of(args):
    """The release notes, from --notes or --notes-file, as valid UTF-8."""
    if args.notes_file is not None:
        data = read_input(args.notes_file, "the notes file")
    else:
        data = os.fsencode(args.notes)  # (the argument's own bytes)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Refused(f"the notes are not valid UTF-8 (byte {error.start}): the clients show them as text") from None


def signing_time(pub_date):
    """The signatures' trusted timestamp: the release date's (so that the same
    inputs sign to the same bytes), else SOURCE_DATE_EPOCH, else now."""
    if pub_date:
        try:
            return int(datetime.datetime.fromisoformat(pub_date.replace("Z", "+00:00")).timestamp())
        except (ValueError, OverflowError):
            pass  # (the checker says what is wrong with the date)
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        if not epoch.isdigit():
            raise Refused(f"SOURCE_DATE_EPOCH is {epoch}, not a number of seconds")
        return int(epoch)
    return int(time.time())


def rollout_share(text):
    """A staged release's share from the command line: a percentage from 0 to
    100, in hundredths of a percent at most (the buckets' grain); an integer
    stays one in the manifest."""
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 <= value <= 100:
        raise Refused(f"the rollout {text} is not a percentage from 0 to 100")
    if abs(value * 100 - round(value * 100)) > 1e-9:
        raise Refused(f"the rollout {text} is finer than a hundredth of a percent, the grain of the installations' "
                      "buckets")
    return int(value) if value == int(value) else round(value, 2)


def replace_file(folder, name, write, mode):
    """folder/name made by `write(file)` in a hidden file beside it, flushed,
    then renamed over the name: a reader gets the old file or the whole new
    one, never a part."""
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            write(out)
            out.flush()
            os.fsync(out.fileno())
        os.chmod(temporary, mode)
        os.rename(temporary, os.path.join(folder, name))
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def write_manifest(folder, manifest):
    """latest.json, replaced at once."""
    text = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
    replace_file(folder, "latest.json", lambda out: out.write(text.encode("utf-8")), 0o644)


def ask_password(encrypted):
    if not encrypted:
        return None
    try:
        return getpass.getpass("Password of the release key: ")
    except (EOFError, OSError):
        raise Refused("the release key is encrypted and no terminal can ask for its password") from None


def folder_manifest(folder):
    """The manifest of the release in `folder`, and its version as written."""
    path = os.path.join(folder, "latest.json")
    try:
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
        return manifest, str(manifest["version"])
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refused(f"{path} is not a release manifest ({error})") from None


def set_share(folder, manifest, share, key_file):
    """Writes `manifest` into `folder` offered to `share` % of the
    installations, and signs SHA256SUMS again with the key in `key_file`."""
    key_bytes, encrypted = read_key(key_file)
    password = ask_password(encrypted)
    if share == 100:
        manifest.pop("rollout", None)
    else:
        manifest["rollout"] = share
    key = KeyInMemory(key_bytes)
    try:
        write_manifest(folder, manifest)
        sign_file(key, password, write_sums(folder), "SHA256SUMS", int(time.time()))
    finally:
        key.close()


def rollout(args):
    share = rollout_share(args.percent)
    manifest, version = folder_manifest(args.folder)
    pubkey, current = trusted(args, version.lstrip("v"))
    before = manifest.get("rollout", 100)
    set_share(args.folder, manifest, share, args.key)
    run_checker(args.checker, args.folder, pubkey, current, base_url(args), next_key(args))
    reach = "every installation" if share == 100 else f"{share} % of the installations"
    print(f"release {version} in {args.folder}: offered to {reach} (was {before} %)")


def version_key(version):
    """The precedence of a semantic version, as the clients compare them."""
    core, _, pre = version.split("+", 1)[0].partition("-")
    numbers = tuple(int(part) for part in core.split("."))
    if not pre:
        return numbers + (1, ())
    return numbers + (0, tuple((0, int(p), "") if p.isdigit() else (1, 0, p) for p in pre.split(".")))


# No release of the client is older (1.0.22's date); a later date is checked
# against the previous release's with --previous.
FIRST_RELEASE = datetime.datetime(2026, 8, 24, tzinfo=datetime.timezone.utc)


def read_previous(path):
    """The previous release's manifest and folder, from its folder or its
    latest.json."""
    manifest_path = os.path.join(path, "latest.json") if os.path.isdir(path) else path
    try:
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
        str(manifest["version"])
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refused(f"--previous {path}: not a release folder or manifest ({error})") from None
    return manifest, os.path.dirname(os.path.abspath(manifest_path))


def check_against_previous(args, inputs, pub_date):
    """Refuses, before anything is signed, a release the clients that run
    the previous one would never be offered or would be offered twice: a
    version below it, the same version with other bytes, a date before it;
    and a date before the first release or more than a day ahead."""
    when = None
    try:
        when = datetime.datetime.fromisoformat(pub_date.replace("Z", "+00:00"))
        if when.tzinfo is None:
            when = None
    except ValueError:
        pass  # (the checker says what is wrong with the date)
    if when:
        try:
            if when < FIRST_RELEASE:
                raise Refused(f"the pub_date {pub_date} is before the client's first release (2026-08-24): give "
                              "--pub-date the release's own date, or leave it out for now")
            if when - datetime.datetime.now(datetime.timezone.utc) > datetime.timedelta(days=1):
                raise Refused(f"the pub_date {pub_date} is more than a day ahead of now: give --pub-date the "
                              "release's own date, or leave it out for now")
        except OverflowError:
            pass  # (at the edge of the calendar: the checker says whether the clients can write it)
    if not args.previous:
        return
    manifest, folder = read_previous(args.previous)
    old = str(manifest["version"]).lstrip("v")
    try:
        below = version_key(args.version) < version_key(old)
        same = version_key(args.version) == version_key(old)
    except ValueError:
        raise Refused(f"--previous {args.previous}: its version {old} is not a version such as 1.0.24") from None
    if below:
        raise Refused(f"the version {args.version} is below {old}, the release published before it: the clients "
                      f"that took {old} would never be offered it; release a version above {old}")
    if same:
        for key, (source, name) in inputs.items():
            published = os.path.join(folder, name)
            if not os.path.isfile(published) or not filecmp.cmp(source, published, shallow=False):
                raise Refused(f"{source}: {args.version} is already published with another {key} payload "
                              f"({published}): a different build under the same version would reach some clients "
                              "and not others; release it as a new version")
    old_date = manifest.get("pub_date")
    if when and isinstance(old_date, str):
        try:
            before = datetime.datetime.fromisoformat(old_date.replace("Z", "+00:00"))
            if before.tzinfo and when < before:
                raise Refused(f"the pub_date {pub_date} is before the previous release's ({old_date}, {old}): give "
                              "--pub-date the release's own date, or leave it out for now")
        except (ValueError, OverflowError):
            pass


LOOPBACK = ("127.0.0.1", "localhost")


def check_installer_files(path, name, base):
    """Refuses a Windows installer that does not install the product: it must
    carry solvane.exe (the tests' stand-in installers, which install nothing,
    pass only for the loopback stand-in of the service). Listed by 7-Zip,
    which reads NSIS installers."""
    if urllib.parse.urlsplit(base).hostname in LOOPBACK:
        return
    if not shutil.which("7z"):
        raise Refused("7z (Debian's p7zip-full) is needed to list the Windows installer's files: install it")
    result = subprocess.run(["7z", "l", "-ba", "-slt", path], capture_output=True, text=True)
    if result.returncode != 0:
        return  # not an installer 7-Zip reads (a program, a cut file): the checker says what it is
    files = [line[len("Path = "):] for line in result.stdout.splitlines() if line.startswith("Path = ")]
    if "solvane.exe" not in files:
        raise Refused(f"{name}: installs no solvane.exe (a stand-in installer of the tests?): publish the installer "
                      "that scripts/build windows makes")


def check_signatures(args, path, name):
    """The installer's Authenticode signatures (tools/authenticode.py)."""
    try:
        unsigned = authenticode.check_installer(path, args.publisher, args.authenticode_roots)
    except authenticode.Unverified as why:
        raise Refused(f"{name}: {why}") from None
    if unsigned:
        print(f"release.py: {name} is {unsigned}")


def named_as_given(refusal, inputs):
    """The checker's refusal of a release being made, with the file it names
    as the publisher gave it: "<published name> (given as <path>)"."""
    if "(given as " in refusal:
        return refusal
    for source, name in inputs:
        for named, given in ((f"{name}:", f"{name} (given as {source}):"),
                             (f"{name}'s ", f"{name} (given as {source}): its ")):
            if named in refusal:
                return refusal.replace(named, given, 1)
    return refusal


def check_out(out):
    """Refuses an --out that is not a folder to fill: a file, a link, a folder
    that is not empty."""
    if os.path.islink(out):
        raise Refused(f"{out} is a symbolic link: give the folder itself (or a name that does not exist yet)")
    if os.path.exists(out) and not os.path.isdir(out):
        raise Refused(f"{out} is a file, not a folder")
    if os.path.isdir(out) and os.listdir(out):
        raise Refused(f"{out} is not empty")
    if not os.path.isdir(os.path.dirname(os.path.abspath(out))):
        raise Refused(f"the folder {os.path.dirname(os.path.abspath(out))} of {out} does not exist")


class Ended(BaseException):
    """A signal that ends the run (TERM, INT, HUP): what was made goes."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum
        self.removed = None


def hold_folder(folder):
    """Holds `folder` (a lock on the folder itself) while this run makes the
    release there; the system lets go however the run ends."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def remove_abandoned(out):
    """Removes, beside `out`, the unfinished releases of runs that were
    killed (no run holds them any more)."""
    parent, prefix = os.path.dirname(out), f".{os.path.basename(out)}.making-"
    for name in os.listdir(parent):
        folder = os.path.join(parent, name)
        if not name.startswith(prefix) or os.path.islink(folder) or not os.path.isdir(folder):
            continue
        try:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue  # another run is making it
        finally:
            os.close(fd)
        shutil.rmtree(folder, ignore_errors=True)


def make(args):
    if not VERSION.fullmatch(args.version):
        raise Refused(f"the version {args.version} is not a version such as 1.0.24")
    pubkey, current = trusted(args, args.version)
    next_pubkey = next_key(args)
    if not os.path.exists(args.checker):
        raise Refused(f"{args.checker} is missing: build it first (scripts/build release)")
    share = rollout_share(args.rollout) if args.rollout is not None else 100
    if not args.windows or not args.linux:
        raise Refused("a release is for every system at once: give --windows and --linux (the clients of a system "
                      "left out would fail every update check)")
    notes = notes_of(args)
    inputs = {"windows": (args.windows, f"Solvane_{args.version}_x64-setup.exe"),
              "linux": (args.linux, f"solvane_{args.version}_linux-x86_64")}
    if args.deb:
        inputs["deb"] = (args.deb, f"solvane_{args.version}_amd64.deb")
    for system, (source, _) in inputs.items():
        read_input(source, f"the {system} payload", content=False)  # (a clear word for a missing input, first)
    if args.deb:
        check_deb(args.deb, args.version)
    check_out(args.out)
    pub_date = args.pub_date or datetime.datetime.now(datetime.timezone.utc).isoformat(
        timespec="milliseconds").replace("+00:00", "Z")
    check_against_previous(args, inputs, pub_date)
    check_installer_files(args.windows, f"{inputs['windows'][1]} (given as {args.windows})", base_url(args))
    check_signatures(args, args.windows, f"{inputs['windows'][1]} (given as {args.windows})")
    signed_at = signing_time(args.pub_date)
    key_bytes, encrypted = read_key(args.key)
    password = ask_password(encrypted)

    # Made in a folder of its own beside --out, checked, then renamed into
    # place: a run that ends at any moment leaves no folder that looks like a
    # release, and a rename never replaces a folder that another run filled.
    out = os.path.abspath(args.out)
    remove_abandoned(out)
    making = tempfile.mkdtemp(prefix=f".{os.path.basename(out)}.making-", dir=os.path.dirname(out))
    key = KeyInMemory(key_bytes)
    try:
        hold = hold_folder(making)
        platforms = {}
        for system, (source, name) in inputs.items():
            target = os.path.join(making, name)
            shutil.copyfile(source, target)
            if system == "linux":
                os.chmod(target, 0o755)
            signature = sign(key, password, target, name, signed_at, next_pubkey)
            write_block_map(args.checker, target)
            with open(target + ".sig", "w", encoding="ascii") as f:
                f.write(signature)  # no final line feed, as the release area keeps them
            platforms[PLATFORMS[system]] = {"signature": signature, "url": base_url(args) + name}
        manifest = {"version": args.version, "notes": notes, "pub_date": pub_date, "platforms": platforms}
        if share != 100:
            manifest["rollout"] = share
        with open(os.path.join(making, "latest.json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
        sign_file(key, password, write_sums(making), "SHA256SUMS", signed_at)
        try:
            run_checker(args.checker, making, pubkey, current, base_url(args), next_pubkey)
        except Refused as refusal:
            raise Refused(named_as_given(str(refusal), inputs.values())) from None
        os.chmod(making, 0o755)  # (made private; published as a folder is)
        try:
            os.rename(making, out)  # (onto nothing, or an empty folder; never onto another run's files)
        except OSError as error:
            raise Refused(f"{args.out} cannot take the release ({error.strerror}): another run filled it meanwhile?")
    except Ended as ended:
        shutil.rmtree(making, ignore_errors=True)
        ended.removed = making
        raise
    except BaseException:
        shutil.rmtree(making, ignore_errors=True)
        raise
    finally:
        key.close()
    os.close(hold)
    print(f"release {args.version}: {', '.join(sorted(platforms))} signed and checked in {args.out}")


def missing_option_hint(args, manifest, refusal):
    """What to give when a check with the defaults (the production key and
    address) fails on a folder made for others: the option that is missing.
    The check never takes them from the folder it checks."""
    hints = []
    if args.base_url == DEFAULT_BASE_URL and " is not a file under " + DEFAULT_BASE_URL in refusal:
        urls = [e.get("url", "") for e in (manifest.get("platforms") or {}).values() if isinstance(e, dict)]
        folders = {u.rsplit("/", 1)[0] + "/" for u in urls if "/" in u}
        if len(folders) == 1:
            hints.append(f"--base-url {folders.pop()} (the address the folder was made for)")
        else:
            hints.append("--base-url <the address the release is published under>")
    if not args.pubkey and "does not verify" in refusal:
        hints.append("--pubkey <the .pub file of the key the release is signed with>, when it is not the "
                     "production key compiled into the client")
    return " — checked with the defaults; give " + " and ".join(hints) if hints else ""


def check(args):
    manifest = {}
    try:
        with open(os.path.join(args.folder, "latest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        version = str(manifest.get("version", ""))
    except (OSError, ValueError, AttributeError):
        version = ""  # (the checker says what is wrong with it)
    pubkey, current = trusted(args, version.lstrip("v"))
    try:
        run_checker(args.checker, args.folder, pubkey, current, base_url(args), next_key(args))
    except Refused as refusal:
        raise Refused(str(refusal) + missing_option_hint(args, manifest, str(refusal))) from None
    platforms = manifest.get("platforms") if isinstance(manifest.get("platforms"), dict) else {}
    for key in ("windows-x86_64", "windows-x86_64-nsis"):
        entry = platforms.get(key)
        if isinstance(entry, dict):  # (the checker has found its file in the folder)
            name = urllib.parse.unquote(urllib.parse.urlsplit(entry.get("url", "")).path.rsplit("/", 1)[-1])
            check_installer_files(os.path.join(args.folder, name), name, base_url(args))
            check_signatures(args, os.path.join(args.folder, name), name)
    if getattr(args, "previous", None) and isinstance(manifest.get("platforms"), dict):
        # (the checker has found every entry's file in the folder)
        inputs = {}
        for key, entry in manifest["platforms"].items():
            name = urllib.parse.unquote(urllib.parse.urlsplit(entry["url"]).path.rsplit("/", 1)[-1])
            inputs[key] = (os.path.join(args.folder, name), name)
        args.version = version.lstrip("v")
        check_against_previous(args, inputs, str(manifest.get("pub_date", "")))
    deb = os.path.join(args.folder, f"solvane_{version.lstrip('v')}_amd64.deb")
    if os.path.exists(deb):
        check_deb(deb, version.lstrip("v"))
    print(f"release in {args.folder}: ok")


def place(source, dest_folder, name):
    """Copies `source` to dest_folder/name, replaced at once."""
    def copy(out):
        with open(source, "rb") as f:
            shutil.copyfileobj(f, out, 1 << 20)
    replace_file(dest_folder, name, copy, os.stat(source).st_mode & 0o777 | 0o444)


def publish(args):
    """Copies a checked release folder into the folder the host serves:
    every other file first, latest.json last, each by a rename."""
    check(args)
    dest = args.dest
    if os.path.islink(dest) or not os.path.isdir(dest):
        raise Refused(f"{dest} is not a folder (give the folder the host serves, which must exist)")
    names = sorted(os.listdir(args.folder))
    for name in names:
        there = os.path.join(dest, name)
        if name in ("latest.json", "SHA256SUMS", "SHA256SUMS.minisig") or not os.path.lexists(there):
            continue
        if os.path.islink(there) or not os.path.isfile(there):
            raise Refused(f"{there} is not a file: remove it, then publish again")
        if not filecmp.cmp(os.path.join(args.folder, name), there, shallow=False):
            raise Refused(f"{there} is already published with other bytes: a different build under the same "
                          "version would reach some clients and not others; release it as a new version")
    published = [n for n in names if n != "latest.json"] + ["latest.json"]
    changed = []
    for name in published:  # (payloads, signatures and maps before the manifest that names them)
        there = os.path.join(dest, name)
        source = os.path.join(args.folder, name)
        if os.path.isfile(there) and not os.path.islink(there) and filecmp.cmp(source, there, shallow=False):
            continue
        place(source, dest, name)
        changed.append(name)
    pruned = []
    if args.prune:
        for name in sorted(os.listdir(dest)):
            if name not in names and not name.startswith(".") and os.path.isfile(os.path.join(dest, name)):
                os.remove(os.path.join(dest, name))
                pruned.append(name)
    said = f"{len(changed)} file(s) written" if changed else "nothing to change"
    if pruned:
        said += f", {len(pruned)} of earlier releases removed"
    elif not args.prune:
        said += " (earlier releases' files kept for clients in the middle of a download: --prune removes them)"
    print(f"published {args.folder} to {dest}: {said}")


def withdraw_to_nothing(args):
    """Makes the served folder offer its release to no installation that has
    not taken it (a staged share of 0), SHA256SUMS signed again."""
    manifest, version = folder_manifest(args.dest)
    version = version.lstrip("v")
    set_share(args.dest, manifest, 0, args.key)
    print(f"{args.dest} offers {version} to no installation that has not taken it (its share is 0 %; clients "
          f"older than staged releases ignore the share): installations that took {version} keep it until a "
          f"release above {version}")


def withdraw(args):
    """Makes the served folder offer the previous release again (or, with
    --nothing, no release)."""
    if args.nothing:
        if not args.key:
            raise Refused("withdraw --nothing signs SHA256SUMS again: give --key")
        return withdraw_to_nothing(args)
    previous = args.previous
    if os.path.isdir(previous):
        previous = os.path.join(previous, "latest.json")
    try:
        with open(previous, encoding="utf-8") as f:
            manifest = json.load(f)
        old = str(manifest["version"]).lstrip("v")
        entries = manifest["platforms"]
        with open(os.path.join(args.dest, "latest.json"), encoding="utf-8") as f:
            withdrawn = str(json.load(f)["version"]).lstrip("v")
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise Refused(f"a release manifest cannot be read ({error})") from None
    if old == withdrawn:
        raise Refused(f"{previous} is the release being withdrawn ({withdrawn}), not the one before it")
    for key, entry in entries.items():
        name = urllib.parse.unquote(urllib.parse.urlsplit(entry["url"]).path.rsplit("/", 1)[-1])
        for file in (name, name + ".sig"):
            if not os.path.isfile(os.path.join(args.dest, file)):
                raise Refused(f"{os.path.join(args.dest, file)} is missing: the host no longer serves release "
                              f"{old}'s {key} payload (published without --prune, it stays); publish {old} again")
    # Its SHA256SUMS and their signature too, when they are beside its
    # manifest: the served ones describe the withdrawn release.
    folder = os.path.dirname(os.path.abspath(previous))
    sums = [n for n in ("SHA256SUMS", "SHA256SUMS.minisig") if os.path.isfile(os.path.join(folder, n))]
    if len(sums) == 2:
        for name in sums:
            place(os.path.join(folder, name), args.dest, name)
    write_manifest(args.dest, manifest)
    print(f"{args.dest} offers {old} again in place of {withdrawn}: installations that took {withdrawn} keep it "
          f"until a release above {withdrawn}")
    if len(sums) != 2:
        print(f"release.py: {folder} holds no signed SHA256SUMS of {old}: the served SHA256SUMS still describes "
              f"{withdrawn} (publish {old}'s folder again to put them back)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    m = sub.add_parser("make", help="sign, write the manifest, check")
    m.add_argument("--version", required=True)
    notes = m.add_mutually_exclusive_group(required=True)
    notes.add_argument("--notes", help="the release notes (Markdown)")
    notes.add_argument("--notes-file", help="a file holding the release notes, for notes of any length")
    m.add_argument("--windows", help="the Windows installer")
    m.add_argument("--linux", help="the Linux executable")
    m.add_argument("--deb", help="the Debian package, for copies installed from the previous one")
    m.add_argument("--key", required=True, help="the secret key file, or - for standard input")
    m.add_argument("--out", required=True)
    m.add_argument("--pub-date", help="the release date, RFC 3339 (default: now)")
    m.add_argument("--previous", help="the release published before this one (its folder or latest.json): "
                                      "this one must be above it, and dated after it")
    m.add_argument("--rollout", help="offer the release to this percentage of the installations only (a staged "
                                     "release; default 100)")
    c = sub.add_parser("check", help="check a release folder again before publishing it")
    c.add_argument("folder")
    c.add_argument("--previous", help="the release published before this one (its folder or latest.json): this "
                                      "one must be above it (a withdrawn release's version included)")
    r = sub.add_parser("rollout", help="offer a staged release to another share of the installations")
    r.add_argument("folder")
    r.add_argument("percent", help="the new share, 0 to 100 (100 ends the staging)")
    r.add_argument("--key", required=True, help="the secret key file, or - for standard input (SHA256SUMS is "
                                                "signed again)")
    pb = sub.add_parser("publish", help="copy a checked release into the folder the host serves, manifest last")
    pb.add_argument("folder")
    pb.add_argument("dest")
    pb.add_argument("--prune", action="store_true", help="remove the earlier releases' files from DEST")
    w = sub.add_parser("withdraw", help="make the served folder offer the previous release again")
    w.add_argument("dest")
    what = w.add_mutually_exclusive_group(required=True)
    what.add_argument("--previous", help="the previous release's folder or its latest.json")
    what.add_argument("--nothing", action="store_true", help="offer no release (when there is none before it): "
                                                             "its share becomes 0 %%")
    w.add_argument("--key", help="with --nothing: the secret key file, or - for standard input (SHA256SUMS is "
                                 "signed again)")
    for p in (m, c, r, pb):
        p.add_argument("--next-pubkey", help="a release that moves the clients to a new key: the new key's .pub "
                                             "file, which its programs trust (it is still signed with --key)")
        p.add_argument("--base-url", default=DEFAULT_BASE_URL)
        p.add_argument("--pubkey", help="the public key file the client trusts (default: the compiled-in key)")
        p.add_argument("--current", help="the version the clients run now (default: the project's)")
        p.add_argument("--checker", default=default_checker())
        p.add_argument("--publisher", help="the Windows installer must be Authenticode-signed by this certificate "
                                           "(its file, PEM or DER, or its SHA-256 thumbprint)")
        p.add_argument("--authenticode-roots", help="a file of the root certificates that Authenticode signatures "
                                                    "must chain to (default: the system's)")
    args = parser.parse_args()

    def end(signum, frame):
        raise Ended(signum)

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, end)
    try:
        {"make": make, "check": check, "rollout": rollout, "publish": publish, "withdraw": withdraw}[args.command](args)
    except Ended as ended:
        what = f"removed the unfinished release {ended.removed}" if ended.removed else "nothing was made"
        print(f"release.py: ended by {signal.Signals(ended.signum).name}: {what}", file=sys.stderr)
        sys.exit(128 + ended.signum)
    except Refused as refusal:
        sys.exit(f"release refused: {refusal}")
    except OSError as error:  # (a file that went away meanwhile, a full disk: one line, never a traceback)
        where = f" ({error.filename})" if error.filename else ""
        sys.exit(f"release refused: {error.strerror or error}{where}")


if __name__ == "__main__":
    main()
