#!/usr/bin/env python3
"""Starts or stops the loopback update servers (tests/update_server.py) for
the Windows programs' HTTP tests, with a package signed by the minisign
command. `start` leaves the servers running and writes <dir>/fixture.json:
their ports, the CA file, the public key and the package's signature.

usage: http_fixture.py start|stop <dir>
"""
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "update_server.py")


def b64(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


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
    with open(os.path.join(folder, "package.exe"), "wb") as f:
        f.write(bytes(i % 251 for i in range(200000)))
    subprocess.run(["minisign", "-G", "-W", "-p", "k.pub", "-s", "k.key"], cwd=folder, check=True,
                   capture_output=True)
    subprocess.run(["minisign", "-S", "-s", "k.key", "-m", "package.exe"], cwd=folder, check=True, capture_output=True)
    ports_file = os.path.join(folder, "ports.json")
    # The servers end when their standard input does: a pipe that stays open
    # until `stop` ends the whole group.
    server = subprocess.Popen(f"sleep 86400 | python3 '{SERVER}' --dir '{folder}' > '{ports_file}'", shell=True,
                              start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    with open(os.path.join(folder, "server.pid"), "w") as f:
        f.write(str(server.pid))
    deadline = time.time() + 60
    while time.time() < deadline and not (os.path.exists(ports_file) and os.path.getsize(ports_file) > 0):
        time.sleep(0.1)
    with open(ports_file) as f:
        ports = json.loads(f.readline())
    fixture = dict(ports, ca=os.path.join(folder, "ca.pem"), pubkey=b64(os.path.join(folder, "k.pub")),
                   signature=b64(os.path.join(folder, "package.exe.minisig")))
    with open(os.path.join(folder, "fixture.json"), "w") as f:
        json.dump(fixture, f)


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]](os.path.abspath(sys.argv[2]))
