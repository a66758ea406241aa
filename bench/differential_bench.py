#!/usr/bin/env python3
"""Differential updates against whole downloads, from the stand-in of the
service (tools/service_standin.py) on loopback:

    python3 bench/differential_bench.py [--mb 40] [--rounds 5]

A release of --mb MB (noise, as compressed code is) differs from the file the
client has in about 5 % of its bytes, spread through it in 24 places (changed,
inserted and removed, in turn). Each round downloads and verifies it twice
with the updater's own code (build/release/bench/updater_bench --download, a
fresh process each time): whole, and built from the older file's blocks plus
ranges of the rest; the order turns round every round. Once with the stand-in
throttled to 10 MB/s, once as fast as it sends. Prints the bytes fetched
against the changed bytes and the map, the time ratios with their spread, the
map's size and how fast the older file is cut.
"""
import argparse
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import service_standin  # noqa: E402


def noise(size, seed):
    """`size` bytes that do not repeat (a keyed BLAKE2 stream)."""
    import hashlib
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.blake2b(counter.to_bytes(8, "little"), key=seed.to_bytes(8, "little"), digest_size=64).digest()
        counter += 1
    return bytes(out[:size])


def edited(older, places=24, share=0.05):
    """The newer release: `places` edits spread evenly through `older`, in
    turn a change, an insertion and a removal, the first two together
    `share` of its size. Returns it and its changed bytes (the bytes of it
    that the older file does not have where they are)."""
    edits = [("change", "insert", "remove")[i % 3] for i in range(places)]
    size = int(len(older) * share / sum(e != "remove" for e in edits))
    step = len(older) // places
    parts, changed, at = [], 0, 0
    fresh = noise(size * places, 2)
    for i, kind in enumerate(edits):
        place = i * step + step // 2
        parts.append(older[at:place])
        if kind == "change":
            parts.append(fresh[i * size:(i + 1) * size])
            at = place + size
            changed += size
        elif kind == "insert":
            parts.append(fresh[i * size:(i + 1) * size])
            at = place
            changed += size
        else:
            at = place + size
    parts.append(older[at:])
    return b"".join(parts), changed


def write_release(older_folder, newer_folder, mb, checker):
    """The older file (`mb` MB of noise) in `older_folder`, the newer one
    (about 5 % changed) in `newer_folder` with its block map, signed with a
    new key; the signature and the key in the Base64 the updater takes
    (sig.b64, key.b64) beside the older file. Returns (older, newer,
    changed bytes)."""
    older = noise(mb * 1000 * 1000, 1)
    newer, changed = edited(older)
    for folder, name, data in ((older_folder, "older", older), (newer_folder, "newer", newer)):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    subprocess.run(f"cd {older_folder} && minisign -G -W -p k.pub -s k.key >/dev/null && "
                   f"minisign -S -s k.key -m {os.path.join(newer_folder, 'newer')} -x newer.minisig >/dev/null && "
                   "base64 -w0 newer.minisig > sig.b64 && base64 -w0 k.pub > key.b64", shell=True, check=True)
    subprocess.run([checker, "--write-block-map", os.path.join(newer_folder, "newer")], check=True)
    return older, newer, changed


def download_command(bench, url, folder):
    """The updater's own download of `url` (updater_bench --download), with
    the signature and key that write_release left in `folder`."""
    return [bench, "--download", url, os.path.join(folder, "sig.b64"), os.path.join(folder, "key.b64")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "updater_bench"))
    parser.add_argument("--checker", default=os.path.join(ROOT, "build", "release", "release_check"))
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="solvane-differential-bench-")
    try:
        older, newer, changed = write_release(folder, folder, args.mb, args.checker)
        with open(os.path.join(folder, "newer.blockmap"), "rb") as f:
            block_map = f.read()

        port = free_port()
        service_standin.RELEASE.update(manifest=b"{}", packages={"newer": newer, "newer.blockmap": block_map})
        service_standin.serve(["127.0.0.1"], port, None)
        command = download_command(args.bench, f"http://127.0.0.1:{port}/downloads/newer", folder)

        def run(base):
            t0 = time.perf_counter()
            r = subprocess.run(command + ([os.path.join(folder, "older")] if base else []), capture_output=True,
                               text=True)
            seconds = time.perf_counter() - t0
            if r.returncode != 0:
                raise RuntimeError(r.stderr)
            return seconds, r.stderr

        print(f"a {args.mb} MB release, {changed} bytes ({changed / len(newer):.1%}) changed in 24 places, "
              f"{args.rounds} interleaved rounds each")
        note = ""
        for rate, label in ((10e6, "throttled to 10 MB/s"), (float("inf"), "loopback, unthrottled")):
            service_standin.RATE = rate
            whole, built = [], []
            for r in range(args.rounds):
                order = (False, True) if r % 2 == 0 else (True, False)
                for base in order:
                    seconds, text = run(base)
                    (built if base else whole).append(seconds)
                    if base:
                        note = text
            ratios = sorted(b / w for b, w in zip(built, whole))
            print(f"  {label:24} whole {statistics.median(whole):7.3f} s   from blocks {statistics.median(built):7.3f} s"
                  f"   {statistics.median(ratios):5.2f}x  ({ratios[0]:.2f}-{ratios[-1]:.2f} over {len(ratios)} rounds)")
        match = re.search(r"(\d+) fetched in (\d+) ranges.*cut in (\d+) ms\); block map (\d+) bytes", note)
        if not match:
            raise RuntimeError("the download was not built from blocks: " + note)
        fetched, ranges, cut_ms, map_bytes = (int(g) for g in match.groups())
        print(f"  bytes fetched            {fetched} in {ranges} ranges + the map {map_bytes} = "
              f"{(fetched + map_bytes) / (changed + map_bytes):.2f}x (changed bytes + the map); "
              f"{fetched / changed:.2f}x the changed bytes alone")
        print(f"  block map                {map_bytes} bytes ({map_bytes / len(newer):.2%} of the release)")
        print(f"  cutting the older file   {len(older) / 1e6 / max(cut_ms, 1) * 1000:.0f} MB/s "
              f"({cut_ms} ms for {len(older) / 1e6:.0f} MB, blocks and their hashes)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
