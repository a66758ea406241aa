#!/usr/bin/env python3
"""A loopback stand-in of the Solvane service, for machines without it.

Serves /home, a page that uses the desktop bridge the way the service's
application does, and test pages under /e2e/. The development client
(build/release/dev/solvane) opens http://127.0.0.1:18437/home.

With --release-key (the development clients' signing key, made in
build/release/dev/devkey when that tree is configured) it also publishes a
newer release, made at start by the release tool (tools/release.py, with the
build's release_check): /downloads/latest.json offers 1.0.24, whose Windows
installer (a stand-in made with makensis, about 24 MiB) is sent at a limited
rate, so the page's progress bar has something to show. The Linux client is
offered the executable given with --linux-package (the development client's
next version, build/release/dev/next/solvane; without it, a stand-in program
with the same stamps) as linux-x86_64, and a .deb holding it (marked as
delivered by a .deb, as the packaging marks it) as linux-x86_64-deb.

usage: service_standin.py [--port 18437] [--hosts 127.0.0.1,127.0.0.2] [--pages DIR] [--release-key KEY]
                          [--linux-package FILE]
"""
import argparse
import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_public import write_stamped_program, write_versioned_installer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# Every request's method, path and headers, newest last (tests read them).
REQUESTS = []
REQUESTS_LOCK = threading.Lock()


ROOT = os.path.dirname(HERE)
RELEASE = {}  # "manifest": bytes, "packages": {file name: bytes} (when a key was given)
RATE = 12 * 1024 * 1024  # bytes per second for the package


def make_deb(executable, version, path, package="solvane", architecture="amd64"):
    """A .deb of `package` (solvane) at `version` for `architecture` holding
    `executable` as /usr/bin/solvane, marked as delivered by a .deb
    (packaging/linux/mark_kind.py), made by dpkg-deb."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr", "bin"))
        with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write(f"Package: {package}\nVersion: {version}\nArchitecture: {architecture}\n"
                    "Maintainer: tavik <desktop@tavik.fr>\nDescription: Solvane desktop client\n")
        program = os.path.join(root, "usr", "bin", "solvane")
        shutil.copyfile(executable, program)
        os.chmod(program, 0o755)
        subprocess.run([sys.executable, os.path.join(ROOT, "packaging", "linux", "mark_kind.py"), program, "DEB"],
                       check=True)
        subprocess.run(["dpkg-deb", "--build", "--root-owner-group", "-Zgzip", "-z1", root, path], check=True,
                       stdout=subprocess.DEVNULL)


def publish_release(key, origin, linux_package=None):
    """Makes the 1.0.24 release with the release tool (tools/release.py), signed
    with `key` and checked by the build's release_check against the key's public
    half, exactly as a real release is made; then offers its files."""
    pubkey = os.path.splitext(os.path.abspath(key))[0] + ".pub"
    with tempfile.TemporaryDirectory() as tmp:
        installer = os.path.join(tmp, "installer.exe")
        # About 24 MiB, so that the progress bar has something to show.
        with open(pubkey, "rb") as f:
            trusted = base64.b64encode(f.read()).decode()
        write_versioned_installer(installer, "1.0.24", origin, trusted, padding=24 * 1024 * 1024)
        if not linux_package:  # (a tree without the next client: a stand-in program in its place)
            with open(pubkey, "rb") as f:
                linux_package = os.path.join(tmp, "solvane")
                write_stamped_program(linux_package, "1.0.24", origin, base64.b64encode(f.read()).decode())
        out = os.path.join(tmp, "release")
        command = [sys.executable, os.path.join(HERE, "release.py"), "make", "--version", "1.0.24",
                   "--notes", "Solvane 1.0.24 — nouvelle page de collection, corrections.", "--windows", installer,
                   "--key", key, "--pubkey", pubkey, "--current", "1.0.23", "--base-url", f"{origin}/downloads/",
                   "--out", out]
        deb = os.path.join(tmp, "solvane.deb")
        make_deb(linux_package, "1.0.24", deb)
        command += ["--linux", linux_package, "--deb", deb]
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        packages = {}
        for name in os.listdir(out):
            if not name.startswith("."):
                with open(os.path.join(out, name), "rb") as f:
                    packages[name] = f.read()
    RELEASE.update(manifest=packages.pop("latest.json"), packages=packages)


ETAGS = {}  # id of a package's bytes -> (the bytes, their ETag): hashed once, not per request
ETAGS_LOCK = threading.Lock()


def etag(body):
    with ETAGS_LOCK:
        known = ETAGS.get(id(body))
        if known and known[0] is body:
            return known[1]
    tag = '"%s"' % hashlib.sha256(body).hexdigest()[:16]
    with ETAGS_LOCK:
        ETAGS[id(body)] = (body, tag)
    return tag


class Handler(BaseHTTPRequestHandler):
    pages = None  # folder of extra pages under /e2e/
    home_delay = 0.0  # seconds /home waits before answering (tests of the first paint)
    home_extra = b""  # markup appended to /home (tests that need the first page to act)
    home_extra_once = b""  # appended to the next /home only (a first run that acts, then a restarted one)
    flags = set()  # names a page may wait for at /e2e/flag/<name> (200 once raised, 404 before)
    package_fault = ""  # tests of unlucky downloads (see send_package)
    block_maps = True  # False: the packages' block maps are not found (downloads are whole)
    manifest_override = None  # tests: another manifest (bytes) in place of the release's
    manifest_fault = ""  # "trickle": the manifest is sent at two bytes a second
    sent_bytes = 0  # what the last endless package sent before the client let go
    package_override = {}  # tests: more packages by name under /downloads/
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet unless asked
        if os.environ.get("SOLVANE_STANDIN_LOG"):
            sys.stderr.write("standin: " + (fmt % args) + "\n")

    def send_body(self, status, body, content_type="text/html; charset=utf-8", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client went away (a test ended it)

    def send_package(self, body):
        """A package, with its ETag; a range is sent as asked (206, several as
        multipart/byteranges) unless an If-Range names another version; a
        file's block map is one of them (<file>.blockmap). Handler.package_fault
        makes it unlucky:
          cut       every answer ends after half of what it announced
          cut30     the first answer (a request without a range) ends after
          cut90     30 % or 90 % of it; the ranges that follow are sent whole
          no-ranges the first answer is cut at half, and every range request
                    gets the whole package again (200, no validator)
          changed   the first answer is cut at half; afterwards the package
                    has another ETag, so a resumption gets it whole (200)
          stall     half of the first answer, then nothing for 30 s
          overlong  more bytes than announced
          endless   a 200 without a length (chunked) that never ends
          trickle   the package at two bytes a second
        The rate is RATE bytes a second."""
        fault = Handler.package_fault
        if fault == "endless":
            return self.send_endless()
        if fault == "trickle":
            return self.send_trickle(body, "application/octet-stream")
        first = "Range" not in self.headers
        tag = etag(body)
        spans = self.ranges_asked(len(body))
        if spans and len(spans) > 1 and not fault:
            return self.send_ranges(body, spans)
        if fault == "changed" and not first:
            tag = tag[:-1] + '-changed"'
        start = None
        if spans and fault != "no-ranges" and self.headers.get("If-Range", tag) == tag and spans[0][0] < len(body):
            start = spans[0][0]
        part = body if start is None else body[start:spans[0][1] + 1]
        self.send_response(200 if start is None else 206)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(part)))
        if fault != "no-ranges":
            self.send_header("ETag", tag)
            self.send_header("Accept-Ranges", "bytes")
        if start is not None:
            self.send_header("Content-Range", f"bytes {start}-{start + len(part) - 1}/{len(body)}")
        self.end_headers()
        cut = {"cut": 50, "stall": 50 if first else None, "cut30": 30 if first else None,
               "cut90": 90 if first else None, "no-ranges": 50 if first else None,
               "changed": 50 if first else None}.get(fault)
        sent = part if cut is None else part[: len(part) * cut // 100]
        try:
            self.write_at_rate(sent)
            if fault == "overlong":
                self.wfile.write(b"more than was announced" * 4096)
            elif fault == "stall" and first:
                time.sleep(30)
        except (BrokenPipeError, ConnectionResetError):
            pass
        if fault:
            self.close_connection = True

    def send_endless(self):
        """Chunks of noise for as long as the client reads them; what was sent
        is in Handler.sent_bytes."""
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk = os.urandom(64 * 1024)
        Handler.sent_bytes = 0
        try:
            while True:
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                Handler.sent_bytes += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def send_trickle(self, body, content_type):
        """`body` with its length, at two bytes a second."""
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for offset in range(0, len(body), 2):
                self.wfile.write(body[offset:offset + 2])
                self.wfile.flush()
                time.sleep(1)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def ranges_asked(self, length):
        """The ranges of "Range: bytes=<first>-<last>,...", or None."""
        wanted = self.headers.get("Range", "")
        if not wanted.startswith("bytes="):
            return None
        spans = []
        for item in wanted[len("bytes="):].split(","):
            first, _, last = item.strip().partition("-")
            if not first.isdigit() or (last and not last.isdigit()):
                return None
            spans.append((int(first), min(int(last), length - 1) if last else length - 1))
        return spans

    def send_ranges(self, body, spans):
        """Several ranges of a package: multipart/byteranges, at RATE."""
        boundary = "solvane-standin-ranges"
        parts = []
        for first, last in spans:
            parts.append((f"\r\n--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                          f"Content-Range: bytes {first}-{last}/{len(body)}\r\n\r\n").encode())
            parts.append(body[first:last + 1])
        parts.append(f"\r\n--{boundary}--\r\n".encode())
        self.send_response(206)
        self.send_header("Content-Type", f"multipart/byteranges; boundary={boundary}")
        self.send_header("Content-Length", str(sum(len(p) for p in parts)))
        self.end_headers()
        try:
            for part in parts:
                self.write_at_rate(part)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def write_at_rate(self, data):
        """`data`, in pieces of 256 KiB at RATE bytes a second."""
        for offset in range(0, len(data), 256 * 1024):
            piece = data[offset:offset + 256 * 1024]
            self.wfile.write(piece)
            time.sleep(len(piece) / RATE)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urlparse(self.path)
        query = parse_qs(url.query)
        with REQUESTS_LOCK:
            if not url.path.startswith("/e2e/requests"):
                REQUESTS.append({"method": self.command, "path": self.path, "host": self.headers.get("Host"),
                                 "headers": dict(self.headers.items())})
        if url.path in ("/", "/home"):
            # The page's extra is taken as the request arrives: a delayed page of
            # an instance that has ended meanwhile must not take the next one's.
            extra, Handler.home_extra_once = Handler.home_extra_once, b""
            time.sleep(Handler.home_delay)
            with open(os.path.join(HERE, "standin", "home.html"), "rb") as f:
                self.send_body(200, f.read() + Handler.home_extra + extra)
        elif url.path == "/standin/loaded":  # the home page reports its load event here
            self.send_body(204, b"")
        elif url.path.endswith(".blockmap") and not Handler.block_maps:
            self.send_body(404, b"no block maps here")
        elif url.path == "/downloads/latest.json" and (RELEASE or Handler.manifest_override):
            manifest = Handler.manifest_override or RELEASE["manifest"]
            if Handler.manifest_fault == "trickle":
                self.send_trickle(manifest, "application/json")
            else:
                self.send_body(200, manifest, "application/json")
        elif url.path.startswith("/downloads/") and url.path[11:] in Handler.package_override:
            self.send_package(Handler.package_override[url.path[11:]])
        elif RELEASE and url.path.startswith("/downloads/") and url.path[11:] in RELEASE["packages"]:
            self.send_package(RELEASE["packages"][url.path[11:]])
        elif url.path == "/e2e/requests":
            with REQUESTS_LOCK:
                self.send_body(200, json.dumps(REQUESTS).encode(), "application/json")
        elif url.path == "/e2e/slow":
            # Sends the head of the page at once and its body later: the window
            # shows its own background meanwhile.
            delay = int(query.get("ms", ["3000"])[0]) / 1000
            time.sleep(delay)
            self.send_body(200, b"<!doctype html><title>slow</title><body style='background:#123456'>late</body>")
        elif url.path == "/e2e/redirect":
            # A server redirect to the address given (a hostile page's own server).
            self.send_response(302)
            self.send_header("Location", query.get("to", ["/"])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path == "/e2e/nocontent":
            # Nothing to show, after a while: a navigation here never commits.
            time.sleep(int(query.get("ms", ["0"])[0]) / 1000)
            self.send_body(204, b"")
        elif url.path.startswith("/e2e/flag/"):
            self.send_body(200 if url.path[10:] in Handler.flags else 404, b"", "text/plain")
        elif url.path.startswith("/e2e/") and self.pages:
            name = os.path.basename(url.path)
            path = os.path.join(self.pages, name)
            if os.path.isfile(path):
                kind = "text/html; charset=utf-8" if name.endswith(".html") else "application/octet-stream"
                with open(path, "rb") as f:
                    self.send_body(200, f.read(), kind)
            else:
                self.send_body(404, b"not found", "text/plain")
        else:
            self.send_body(404, b"not found", "text/plain")


DEMO_SCRIPT = b"""<script>
  // Without a user: check for updates, then download, by themselves.
  (async () => {
    const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
    await wait(1200)
    document.getElementById('check').click()
    for (let i = 0; i < 50 && document.getElementById('download').disabled; i++) await wait(100)
    await wait(800)
    if (!document.getElementById('download').disabled) document.getElementById('download').click()
  })()
</script>
"""


def serve(hosts, port, pages, release_key=None, linux_package=None):
    Handler.pages = pages
    if release_key:
        publish_release(release_key, f"http://{hosts[0]}:{port}", linux_package)
    servers = []
    for host in hosts:
        server = ThreadingHTTPServer((host, port), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
    return servers


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=18437)
    parser.add_argument("--hosts", default="127.0.0.1")
    parser.add_argument("--pages", default=None)
    parser.add_argument("--release-key", default=None, help="minisign secret key that signs the offered release")
    parser.add_argument("--linux-package", default=None, help="the executable offered to the Linux client as 1.0.24")
    parser.add_argument("--demo", action="store_true",
                        help="the home page runs the update flow by itself (for a run without a user)")
    args = parser.parse_args()
    if args.demo:
        Handler.home_extra = DEMO_SCRIPT
    serve(args.hosts.split(","), args.port, args.pages, args.release_key, args.linux_package)
    print(f"stand-in of the service on http://{args.hosts.split(',')[0]}:{args.port}/home", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
