#!/usr/bin/env python3
"""Starts or stops the loopback servers for the Windows programs' HTTP tests:
the update servers (tests/update_server.py) with a package signed by the
minisign command, and real web servers from Debian's packages (nginx as it
comes, nginx with max_ranges 1, nginx answering 501 to several ranges,
lighttpd, nginx with max_ranges 1 over HTTPS and HTTP/2) serving a folder
with a release and an older file it differs from in eight places, its
signature made the same way (the test writes the release's block map there
itself); and a forwarding proxy. `start` leaves them running and writes
<dir>/fixture.json: the update servers' ports, the CA file, the public key,
the package's signature, the web servers' ports and logs, folder (served
as /downloads/) and signature, and a forwarding proxy's (tinyproxy) port and
log.

usage: http_fixture.py start|stop <dir>
"""
import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "update_server.py")
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from web_servers import Proxy, WebServer  # noqa: E402

# (The last over HTTPS and HTTP/2, with the update servers' certificate.)
HOSTS = [("nginx", "nginx", {}), ("nginx, max_ranges 1", "nginx", {"max_ranges": 1}),
         ("nginx, 501 to several ranges", "nginx", {"refuse_several": True}), ("lighttpd", "lighttpd", {}),
         ("nginx, max_ranges 1, HTTPS", "nginx", {"max_ranges": 1, "tls": True})]


def b64(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sign(folder, name):
    subprocess.run(["minisign", "-S", "-s", "k.key", "-m", name], cwd=folder, check=True, capture_output=True)
    return b64(os.path.join(folder, name + ".minisig"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(folder):
    try:
        with open(os.path.join(folder, "server.pid")) as f:
            os.killpg(int(f.read()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


def start(folder):
    stop(folder)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    # The servers end when their standard input does: a pipe that stays open
    # until `stop` ends the whole group.
    server = subprocess.Popen(f"sleep 86400 | '{sys.executable}' '{os.path.abspath(__file__)}' serve '{folder}'",
                              shell=True, start_new_session=True, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "serve.log"), "w"))
    with open(os.path.join(folder, "server.pid"), "w") as f:
        f.write(str(server.pid))
    fixture = os.path.join(folder, "fixture.json")
    deadline = time.time() + 60
    while time.time() < deadline and not os.path.exists(fixture):
        if server.poll() is not None:
            break
        time.sleep(0.1)
    if not os.path.exists(fixture):
        with open(os.path.join(folder, "serve.log")) as f:
            sys.exit("the servers did not start: " + f.read())


def serve(folder):
    write(os.path.join(folder, "package.exe"), bytes(i % 251 for i in range(200000)))
    subprocess.run(["minisign", "-G", "-W", "-p", "k.pub", "-s", "k.key"], cwd=folder, check=True,
                   capture_output=True)
    signature = sign(folder, "package.exe")
    web = os.path.join(folder, "web")  # (the servers' rules are for /downloads/, as on the service's host)
    hosts = os.path.join(web, "downloads")
    os.makedirs(hosts)
    release = random.Random(11).randbytes(600000)
    older = bytearray(release)
    for spot in range(8):
        for i in range(spot * 70000 + 20000, spot * 70000 + 20100):
            older[i] ^= 0xFF
    write(os.path.join(hosts, "release.exe"), release)
    write(os.path.join(hosts, "older"), bytes(older))
    shutil.copy(os.path.join(folder, "k.key"), hosts)
    hosts_signature = sign(hosts, "release.exe")
    os.remove(os.path.join(hosts, "k.key"))

    # A SIGTERM to the group ends this process through its `finally`s, so
    # that each web server's folder goes with it.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with ExitStack() as running:
        stand_in = subprocess.Popen([sys.executable, SERVER, "--dir", folder], stdout=subprocess.PIPE, text=True)
        running.callback(stand_in.wait)
        ports = json.loads(stand_in.stdout.readline())
        servers = []
        for name, kind, options in HOSTS:
            port = free_port()
            if options.get("tls"):
                options = dict(options, certificate=os.path.join(folder, "server.pem"),
                               key=os.path.join(folder, "server.key"))
            server = running.enter_context(WebServer(kind, web, port, **options))
            servers.append({"name": name, "port": port, "tls": server.tls, "log": server.log})
        proxy = running.enter_context(Proxy(free_port()))
        fixture = dict(ports, proxy={"port": proxy.port, "log": proxy.log}, ca=os.path.join(folder, "ca.pem"), pubkey=b64(os.path.join(folder, "k.pub")),
                       signature=signature, hosts=servers, hostsFolder=hosts, hostsSignature=hosts_signature)
        with open(os.path.join(folder, "fixture.json.new"), "w") as f:
            json.dump(fixture, f)
        os.rename(os.path.join(folder, "fixture.json.new"), os.path.join(folder, "fixture.json"))
        sys.stdin.read()


if __name__ == "__main__":
    {"start": start, "stop": stop, "serve": serve}[sys.argv[1]](os.path.abspath(sys.argv[2]))
