#!/usr/bin/env python3
"""Differential updates from real web servers: the release of the
differential benchmark (bench/differential_bench.py: --mb MB of noise, about
5 % changed in 24 places) published by nginx as it comes, nginx with
max_ranges 1 (several ranges answered with the whole file), nginx answering
501 to several ranges, lighttpd, and nginx with max_ranges 1 over HTTPS and
HTTP/2 (the single ranges as streams of one connection); each on loopback,
started with a configuration written at run time.

    python3 bench/hosts_bench.py [--mb 40] [--rounds 3]

For each server, the updater's own code (build/release/bench/updater_bench
--download, a fresh process each time) downloads and verifies the release
whole and built from the older file's blocks, in turn, throttled to 10 MB/s a
connection and unthrottled. Prints the bytes the server sent for the package
(its access log) against the changed bytes and the map, what crossed the
loopback interface during the build (on a quiet machine: the whole exchange), and the time of the
build from blocks against the whole download, with the spread over rounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from differential_bench import download_command, free_port, write_release  # noqa: E402
from web_servers import WebServer  # noqa: E402

HOSTS = [("nginx", "nginx", {}), ("nginx, max_ranges 1", "nginx", {"max_ranges": 1}),
         ("nginx, 501 to several", "nginx", {"refuse_several": True}), ("lighttpd", "lighttpd", {}),
         ("nginx, max_ranges 1, h2", "nginx", {"max_ranges": 1, "tls": True})]


def loopback_bytes():
    """Everything that crossed the loopback interface so far (requests,
    answers, TCP/IP headers): what reached the client, unlike a server's log,
    which also counts what it left in its own socket buffer when the client
    closed the connection."""
    with open("/sys/class/net/lo/statistics/rx_bytes") as f:
        return int(f.read())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "updater_bench"))
    parser.add_argument("--checker", default=os.path.join(ROOT, "build", "release", "release_check"))
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="solvane-hosts-bench-")
    try:
        folder = os.path.join(root, "downloads")
        os.makedirs(folder)
        _, newer, changed = write_release(root, folder, args.mb, args.checker)
        map_bytes = os.path.getsize(os.path.join(folder, "newer.blockmap"))
        port = free_port()

        def run(server, base):
            scheme = "https" if server.tls else "http"
            command = download_command(args.bench, f"{scheme}://127.0.0.1:{port}/downloads/newer", root)
            command += [os.path.join(root, "older")] if base else []
            command += ["--ca", server.certificate] if server.tls else []
            before = loopback_bytes()
            t0 = time.perf_counter()
            r = subprocess.run(command, capture_output=True, text=True)
            seconds = time.perf_counter() - t0
            wire.append(loopback_bytes() - before)
            if r.returncode != 0:
                raise RuntimeError(r.stderr)
            if base and "built from blocks" not in r.stderr:
                raise RuntimeError("the download was not built from blocks: " + r.stderr)
            return seconds

        print(f"a {args.mb} MB release, {changed} bytes ({changed / len(newer):.1%}) changed in 24 places, "
              f"a block map of {map_bytes} bytes, {args.rounds} interleaved rounds each")
        for rate, label in ((10e6, "throttled to 10 MB/s a connection"), (None, "loopback, unthrottled")):
            print(f"  {label}")
            for name, kind, options in HOSTS:
                whole, built, sent, wire = [], [], [], []
                for r in range(args.rounds):
                    for base in ((False, True) if r % 2 == 0 else (True, False)):
                        with WebServer(kind, root, port, rate=rate, **options) as server:
                            seconds = run(server, base)
                        (built if base else whole).append(seconds)
                        if not base:
                            wire.pop()
                        else:
                            sent.append(sum(b for _, b, _, _, path in server.final if path == "/downloads/newer"))
                ratios = sorted(b / w for b, w in zip(built, whole))
                bytes_sent, on_wire = statistics.median(sent), statistics.median(wire)
                print(f"    {name:24} sent {bytes_sent / 1e6:6.2f} MB = {bytes_sent / (changed + map_bytes):4.2f}x "
                      f"(changed + map), on the wire {on_wire / 1e6:6.2f} MB   whole {statistics.median(whole):6.2f} s   from blocks "
                      f"{statistics.median(built):6.2f} s   {statistics.median(ratios):4.2f}x "
                      f"({ratios[0]:.2f}-{ratios[-1]:.2f})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
