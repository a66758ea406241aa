#!/usr/bin/env python3
"""A loopback stand-in of the Solvane service, for machines without it.

Serves /home, a page that uses the desktop bridge the way the service's
application does, and test pages under /e2e/. The development build of the
client (CMake preset "dev") opens http://127.0.0.1:18437/home.

usage: service_standin.py [--port 18437] [--hosts 127.0.0.1,127.0.0.2] [--pages DIR]
"""
import argparse
import json
import os
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

HERE = os.path.dirname(os.path.abspath(__file__))

# Every request's method, path and headers, newest last (tests read them).
REQUESTS = []
REQUESTS_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    pages = None  # folder of extra pages under /e2e/
    home_delay = 0.0  # seconds /home waits before answering (tests of the first paint)
    home_extra = b""  # markup appended to /home (tests that need the first page to act)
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
            time.sleep(Handler.home_delay)
            with open(os.path.join(HERE, "standin", "home.html"), "rb") as f:
                self.send_body(200, f.read() + Handler.home_extra)
        elif url.path == "/standin/loaded":  # the home page reports its load event here
            self.send_body(204, b"")
        elif url.path == "/e2e/requests":
            with REQUESTS_LOCK:
                self.send_body(200, json.dumps(REQUESTS).encode(), "application/json")
        elif url.path == "/e2e/slow":
            # Sends the head of the page at once and its body later: the window
            # shows its own background meanwhile.
            delay = int(query.get("ms", ["3000"])[0]) / 1000
            time.sleep(delay)
            self.send_body(200, b"<!doctype html><title>slow</title><body style='background:#123456'>late</body>")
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


def serve(hosts, port, pages):
    Handler.pages = pages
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
    args = parser.parse_args()
    serve(args.hosts.split(","), args.port, args.pages)
    print(f"stand-in of the service on http://{args.hosts.split(',')[0]}:{args.port}/home", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
