#!/usr/bin/env python3
"""Local content in the real engine: a page of the end-to-end client
(development client) reads its 64 MiB entries with a stream reader — the one
compressed (decoded as it is read) and the one stored (handed out as it is) —
against a bare web view program that serves the same bytes from memory with
nothing in between (bench/bare_webview, same tree). Interleaved rounds;
prints the medians of the first bytes and of the full read, the median ratio
with its spread, and the growth of the client's peak memory.

    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/local_content_bench.py [--rounds 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import service_standin  # noqa: E402
from processes import client_pid, rss_mib  # noqa: E402
from test_client import READ_ENTRY  # noqa: E402
from webdriver import Driver  # noqa: E402

ENTRIES = ("large.bin", "large-stored.bin")


def bare_read(bare, page):
    """One read in a fresh bare program, after one read to warm it up."""
    output = subprocess.run([bare, page], capture_output=True, timeout=300, check=True).stdout
    return json.loads(output.decode().strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", default=os.path.join(ROOT, "build", "release", "dev", "solvane_e2e"))
    parser.add_argument("--bare", default=os.path.join(ROOT, "build", "release", "bench", "bare_webview"))
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    service_standin.serve(["127.0.0.1"], 18437, os.path.join(ROOT, "tests", "e2e", "pages"))
    data = tempfile.mkdtemp(prefix="solvane-bench-")
    page = os.path.join(data, "bare.html")
    with open(page, "w") as f:  # the same reader, reporting through the title: a warm-up read, then one measured
        f.write("<!doctype html><title>bare</title><script>\nconst read = (url) => new Promise((done) => "
                "(function () {" + READ_ENTRY + "})(url, done));\n"
                "read('bare://localhost/large.bin').then(() => read('bare://localhost/large.bin'))"
                ".then((r) => { document.title = JSON.stringify(r) });\n</script>")

    env = dict(os.environ, SOLVANE_WEBVIEW_AUTOMATION="true", XDG_DATA_HOME=data)
    driver = Driver(env)
    session = driver.session(args.client)
    pid = client_pid(args.client, driver)

    def ours(name):
        """One read in a fresh page, after one read to warm it up (as the bare program does)."""
        session.go("http://127.0.0.1:18437/e2e/blank.html")
        session.wait_for("return document.readyState === 'complete'")
        for _ in range(2):
            result = session.js_async(READ_ENTRY, "appcontent://localhost/e2e/" + name, timeout=300)
            if result.get("status") != 200:
                raise RuntimeError(f"{name}: {result}")
        return result

    for name in ENTRIES:
        ours(name)  # the engine's own caches settle first
    before = rss_mib(pid, "VmHWM")
    results = {name: [] for name in ENTRIES}
    bare = []
    for _ in range(args.rounds):
        for name in ENTRIES:
            results[name].append(ours(name))
        bare.append(bare_read(args.bare, page))
    growth = rss_mib(pid, "VmHWM") - before
    session.quit()
    driver.close()

    expected = bare[0]["digest"]
    for name in ENTRIES:
        if any(r["digest"] != expected for r in results[name]):
            raise RuntimeError(f"{name} does not hold the bare program's bytes")
    print(f"{'':52} {'ours':>9} {'bare':>9} {'ratio':>7}")
    for name in ENTRIES:
        for what, key in (("first bytes", "first"), ("full read", "total")):
            a = [r[key] for r in results[name]]
            b = [r[key] for r in bare]
            ratios = sorted(x / y for x, y in zip(a, b))
            label = f"64 MiB {name}, {what} (ms)"
            print(f"{label:52} {statistics.median(a):9.1f} {statistics.median(b):9.1f} "
                  f"{statistics.median(ratios):6.2f}x  ({ratios[0]:.2f}-{ratios[-1]:.2f} over {len(ratios)} "
                  "interleaved rounds) vs the bare program")
    print(f"{'client peak growth over the measured reads (MiB)':52} {growth:9.1f}")


if __name__ == "__main__":
    main()
