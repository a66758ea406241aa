#!/usr/bin/env python3
"""Loopback HTTP and HTTPS servers for the updater tests.

Serves the files of --dir on three ports: plain HTTP, HTTPS with a
certificate of a test certificate authority made at start (its certificate is
written to <dir>/ca.pem), and HTTPS with a self-signed certificate. Prints
{"http": port, "https": port, "selfsigned": port} on one line, then serves
until stdin closes.

Paths: /<file> (with Range, one range or several as multipart/byteranges); /status/<code>; /sleep/<ms>/<file>; /nolength/<file> (no
Content-Length); /cut/<file> (announces the whole length, sends half, closes);
/flood/<file> (ranges as /<file>, then bytes after the close delimiter for a
minute, without a length); /trickle/<file> (one byte every half second);
/resume/<scenario>/<percent>/<file>?<run> (a first answer cut after <percent>
% of the file, then what <scenario> says of the requests that follow, counted
per path and query: see RESUMPTIONS); /log (the requests so far, as JSON).
"""
import argparse
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
SEEN = {}  # path with query -> requests so far (the resume paths)
SEEN_LOCK = threading.Lock()

# How the requests after a cut first answer are met, by scenario:
#   ranges        a range is sent as asked (206), with the ETag of the first
#                 answer; an If-Range naming another gets the whole file
#   last-modified the same with a Last-Modified date as the only validator
#   no-ranges     the whole file again (200) every time, without a validator
#   changed       the file has a new ETag: an If-Range naming the old one
#                 gets the whole file (200) under the new one
#   wrong-range   206 with the rest from the wrong place (the file's start)
#   busy          503 to the first resumption, then as ranges
#   cut-again     as ranges, but every answer is cut after half of it
#   short         the first resumption is a 206 of the whole rest whose own
#                 length (and body) ends half-way, then as ranges
RESUMPTIONS = ("ranges", "last-modified", "no-ranges", "changed", "wrong-range", "busy", "cut-again", "short")
MODIFIED = "Wed, 09 Dec 2026 10:00:00 GMT"
# <host>/<file>: several ranges answered as hosts do: the whole file (ok-200),
# a refusal (ok-416, ok-501: single ranges are served), only the first range,
# only the first 3 parts, the first half of each range, the parts in reverse
# order, near ranges coalesced,
# the RFC's padding and preamble; or no range at all (refuses-ranges).
HOSTS = ("ok-200", "ok-416", "ok-501", "first-only", "limit-3", "halves", "reversed", "coalesced", "padded",
         "refuses-ranges")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", length=True, close=False):
        self.send_response(status)
        if length:
            self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        # A request for an absolute URL is one sent through this server as a proxy.
        proxied = self.path.startswith("http://")
        path = "/" + self.path.split("/", 3)[3] if proxied else self.path
        parts = path.lstrip("/").split("/")
        if parts[0] == "log":
            return self.reply(200, json.dumps(LOG).encode())
        LOG.append({"path": path, "headers": dict(self.headers.items()), "proxied": proxied,
                    "peer": self.client_address[1],  # the client's port: one per connection
                    "header_lines": [f"{name}: {value}" for name, value in self.headers.items()]})
        if parts[0] == "redirect":  # redirect/<port>/<path>: to plain http on that port
            self.send_response(302)
            self.send_header("Location", f"http://127.0.0.1:{parts[1]}/" + "/".join(parts[2:]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "endless":  # a body that never ends
            self.send_response(200)
            self.end_headers()
            chunk = b"[" * 65536
            try:
                for _ in range(4096):  # 256 MiB at the most
                    self.wfile.write(chunk)
            except OSError:  # the client gave up, as it should
                pass
            self.close_connection = True
            return
        if parts[0] == "status":
            return self.reply(int(parts[1]), b"")
        if parts[0] == "resume":
            return self.resume(parts[1], int(parts[2]), parts[3])
        if parts[0] == "sleep":
            time.sleep(int(parts[1]) / 1000)
            parts = parts[2:]
        mode = None
        if parts[0] in ("nolength", "cut", "overlong", "flood", "trickle") or parts[0] in HOSTS:
            mode, parts = parts[0], parts[1:]
        elif parts[0] == "stall":  # stall/<ms>/<file>: half the body, a pause, the rest
            mode, pause, parts = "stall", int(parts[1]) / 1000, parts[2:]
        path = os.path.join(self.root, parts[0].split("?")[0])
        if not os.path.isfile(path):
            return self.reply(404, b"not found")
        body = open(path, "rb").read()
        if mode == "nolength":
            return self.reply(200, body, length=False, close=True)
        if mode == "overlong":  # more bytes than the announced length
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body + b"\0 and some more that no one announced" * 1000)
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "stall":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                time.sleep(pause)
                self.wfile.write(body[len(body) // 2:])
            except OSError:  # the client gave up
                pass
            self.close_connection = True
            return
        if mode == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:  # the client gave up
                pass
            self.close_connection = True
            return
        if (mode in (None, "flood") or mode in HOSTS) and self.headers.get("Range", "").startswith("bytes="):
            return self.ranges(body, flood=mode == "flood", host=mode if mode in HOSTS else None)
        if mode == "cut":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(200, body)


    def ranges(self, body, flood=False, host=None):
        """The ranges "bytes=<first>-<last>,..." of the file: one as a 206
        with its Content-Range, several as multipart/byteranges (with
        `flood`, followed by a minute of bytes and no length). `host` answers
        several ranges as one of HOSTS does."""
        spans = []
        for item in self.headers["Range"][len("bytes="):].split(","):
            first, last = item.strip().split("-")
            first = int(first)
            last = min(int(last), len(body) - 1) if last else len(body) - 1
            spans.append((first, last))
        if host == "refuses-ranges":
            return self.reply(501, b"ranges are not served here")
        if len(spans) > 1 and host in ("ok-200", "ok-416", "ok-501"):
            if host == "ok-200":  # the whole file, as a host that does not serve several ranges
                return self.reply(200, body)
            return self.reply(int(host[3:]), b"several ranges are not served here")
        if len(spans) > 1 and host == "first-only":
            spans = spans[:1]
        if len(spans) > 1 and host == "limit-3":
            spans = spans[:3]
        if len(spans) > 1 and host == "halves":  # the first half of each range
            spans = [(first, first + (last - first) // 2) for first, last in spans]
        if len(spans) > 1 and host == "reversed":
            spans.reverse()
        if len(spans) > 1 and host == "coalesced":  # ranges less than 128 KiB apart become one
            merged = [spans[0]]
            for first, last in spans[1:]:
                if first - merged[-1][1] <= 128 * 1024:
                    merged[-1] = (merged[-1][0], last)
                else:
                    merged.append((first, last))
            spans = merged
        if len(spans) == 1:
            first, last = spans[0]
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(body)}")
            self.send_header("Content-Length", str(last - first + 1))
            self.end_headers()
            self.wfile.write(body[first:last + 1])
            return
        boundary = "3d6b6a416f9b5"
        parts = b""
        if host == "padded":  # a preamble, padding after the delimiters, header names in lower case, an epilogue
            parts = b"This is a multipart answer."
            for first, last in spans:
                parts += (f"\r\n--{boundary} \t\r\ncontent-range: bytes {first}-{last}/{len(body)}\r\n"
                          "content-type: application/octet-stream\r\n\r\n").encode() + body[first:last + 1]
            parts += f"\r\n--{boundary}--  \r\nThe end.\r\n".encode()
        for first, last in spans if host != "padded" else []:
            parts += (f"\r\n--{boundary}\r\nContent-Type: application/octet-stream\r\n"
                      f"Content-Range: bytes {first}-{last}/{len(body)}\r\n\r\n").encode() + body[first:last + 1]
        if host != "padded":
            parts += f"\r\n--{boundary}--\r\n".encode()
        self.send_response(206)
        self.send_header("Content-Type", f"multipart/byteranges; boundary={boundary}")
        if not flood:
            self.send_header("Content-Length", str(len(parts)))
            self.end_headers()
            self.wfile.write(parts)
            return
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(parts)
            end = time.monotonic() + 60
            while time.monotonic() < end:
                self.wfile.write(b"epilogue " * 7000)
        except OSError:  # the client has what it asked for and left
            pass

    def resume(self, scenario, percent, name):
        with SEEN_LOCK:
            count = SEEN.get(self.path, 0)
            SEEN[self.path] = count + 1
        path = os.path.join(self.root, name.split("?")[0])
        body = open(path, "rb").read()
        tag = '"v2"' if scenario == "changed" and count > 0 else '"v1"'
        validator = [] if scenario == "no-ranges" else \
            [("Last-Modified", MODIFIED)] if scenario == "last-modified" else [("ETag", tag)]
        wanted = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        start = int(wanted[len("bytes="):].rstrip("-")) if count > 0 and wanted.startswith("bytes=") else None
        if scenario == "busy" and count == 1:
            return self.reply(503, b"busy")
        if scenario == "short" and count == 1 and start is not None:
            rest = body[start:]
            self.send_response(206)
            self.send_header("ETag", tag)
            self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
            self.send_header("Content-Length", str(len(rest) // 2))
            self.end_headers()
            self.wfile.write(rest[:len(rest) // 2])
            return
        if start is not None and scenario not in ("no-ranges",) and (if_range is None or
                                                                     if_range == dict(validator).get("ETag") or
                                                                     if_range == dict(validator).get("Last-Modified")):
            first = 0 if scenario == "wrong-range" else start
            part = body[first:]
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{len(body) - 1}/{len(body)}")
        else:
            part = body
            self.send_response(200)
        for header in validator:
            self.send_header(*header)
        self.send_header("Content-Length", str(len(part)))
        self.end_headers()
        cut = len(part) * percent // 100 if count == 0 else len(part) // 2 if scenario == "cut-again" else None
        try:
            self.wfile.write(part if cut is None else part[:cut])
            self.wfile.flush()
        except OSError:
            pass
        if cut is not None:
            self.close_connection = True


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificates(d):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
            "-days", "2", "-subj", "/CN=Solvane test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr",
            "-subj", "/CN=127.0.0.1")
    with open(f"{d}/san.cnf", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2", "-extfile", f"{d}/san.cnf")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/self.key", "-out", f"{d}/self.pem",
            "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")


def start(cert=None, key=None):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    Handler.root = args.dir
    make_certificates(args.dir)
    ports = {"http": start(), "https": start(f"{args.dir}/server.pem", f"{args.dir}/server.key"),
             "selfsigned": start(f"{args.dir}/self.pem", f"{args.dir}/self.key")}
    print(json.dumps(ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
