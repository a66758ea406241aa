#!/usr/bin/env python3
"""Bridge round trip and start-up, measured in the real client (development
client) under the current display; run it under xvfb-run without one:

    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/bridge_bench.py [--calls 2000] [--blocks 20]

Prints, in one run:
  - `invoke` of a trivial permitted command (plugin:app|version) over the
    custom scheme vs a bare custom-scheme fetch that the handler answers at
    once (an OPTIONS request), both sequential, from the same page, in
    --blocks interleaved blocks of --calls / --blocks calls, the order of the
    two turned round every block;
  - the same invoke over the post-message transport (in a page of its own);
  - the time from starting the executable to the first page's load event;
  - a page-driven update download (check, then download with a channel) of
    a signed package of --download-mb MB (0: skipped) from the stand-in on
    loopback vs `curl | b2sum` of the same file from the same server (which
    writes nothing) and vs `curl | tee <file> | b2sum` (which writes the file,
    as ours does), --rounds interleaved rounds whose order turns round every
    round, with the main process's peak memory growth and the rate of
    Progress events the page received.
"""
import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import service_standin  # noqa: E402
from processes import client_pid, rss_mib  # noqa: E402
from webdriver import Driver  # noqa: E402

ROUND_TRIPS = """
const [count, rounds, mode, done] = arguments;
const internals = window.__BRIDGE_INTERNALS__;
const real = window.fetch;
(async () => {
  if (mode === 'post-message') {
    // The custom scheme refused once: this document uses the post-message transport from now on.
    window.fetch = (url, init) => String(url).startsWith('ipc:') ? Promise.reject(new TypeError('off')) : real(url, init);
    await internals.invoke('plugin:app|version');
    window.fetch = real;
  }
  await internals.invoke('plugin:app|version');
  const times = {bare: [], [mode]: []};
  // Interleaved blocks, the order turned round every block: bare, mode, mode, bare, ...
  for (let r = 0; r < rounds; r++) {
    for (const which of r % 2 ? [mode, 'bare'] : ['bare', mode]) {
      const start = performance.now();
      for (let i = 0; i < count; i++) {
        if (which === 'bare') await real('ipc://localhost/bare', {method: 'OPTIONS'});
        else await internals.invoke('plugin:app|version');
      }
      times[which].push((performance.now() - start) / count);
    }
  }
  done(times);
})();
"""

DOWNLOAD = """
const [done] = arguments;
const internals = window.__BRIDGE_INTERNALS__;
(async () => {
  const info = await internals.invoke('plugin:updater|check');
  let progress = 0;
  const id = internals.transformCallback((m) => { if (!m.end && m.message.event === 'Progress') progress++ });
  const start = performance.now();
  const rid = await internals.invoke('plugin:updater|download', {rid: info.rid, onEvent: '__CHANNEL__:' + id});
  const ms = performance.now() - start;
  await internals.invoke('plugin:resources|close', {rid});
  await internals.invoke('plugin:resources|close', {rid: info.rid});
  done({ms, progress});
})().catch((e) => done({error: String(e)}));
"""


def offer_package(megabytes, key, origin):
    """A signed package of `megabytes` MB of random bytes, offered as 1.0.24
    by the stand-in; returns its path."""
    folder = tempfile.mkdtemp(prefix="solvane-bench-package-")
    path = os.path.join(folder, "package")
    with open(path, "wb") as f:
        for _ in range(megabytes):
            f.write(os.urandom(1000 * 1000))
    subprocess.run(["minisign", "-S", "-s", key, "-m", path, "-x", path + ".minisig", "-t", "bench"],
                   check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    entry = {"url": f"{origin}/downloads/package", "signature": signature}
    manifest = {"version": "1.0.24", "platforms": {"linux-x86_64": entry, "windows-x86_64": entry}}
    with open(path, "rb") as f:
        service_standin.RELEASE.update(manifest=json.dumps(manifest).encode(), packages={"package": f.read()})
    service_standin.RATE = float("inf")  # as fast as the server can send
    return path


def bench_download(session, client, megabytes, rounds, key):
    origin = "http://127.0.0.1:18437"
    package = offer_package(megabytes, key, origin)
    session.go(origin + "/home")
    session.wait_for("return document.body && document.body.dataset.ready === 'true'")
    pid = client_pid(client, session.driver)
    before = rss_mib(pid, "VmHWM")
    copy = os.path.join(os.path.dirname(package), "copy")
    references = {"curl | b2sum": f"curl -s {origin}/downloads/package | b2sum >/dev/null",
                  "curl | tee <file> | b2sum": f"curl -s {origin}/downloads/package | tee {copy} | b2sum >/dev/null"}
    ours, rates = [], []
    theirs = {name: [] for name in references}

    def run_ours():
        result = session.js_async(DOWNLOAD, timeout=600)
        if "error" in result:
            raise RuntimeError(result["error"])
        ours.append(result["ms"] / 1000)
        rates.append(result["progress"] / ours[-1])

    def run_reference(name):
        t0 = time.perf_counter()
        subprocess.run(references[name], shell=True, check=True)
        theirs[name].append(time.perf_counter() - t0)
        if os.path.exists(copy):
            os.remove(copy)

    try:
        for r in range(rounds):
            steps = [run_ours] + [lambda name=name: run_reference(name) for name in references]
            for step in (steps if r % 2 == 0 else steps[::-1]):
                step()
        growth = rss_mib(pid, "VmHWM") - before
    finally:
        service_standin.RELEASE.clear()
        subprocess.run(["rm", "-rf", os.path.dirname(package)])
    return ours, theirs, rates, growth


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", default=os.path.join(ROOT, "build", "release", "dev", "solvane"))
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--blocks", type=int, default=20)
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--download-mb", type=int, default=360)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--key", default=os.path.join(ROOT, "build", "release", "dev", "devkey", "dev.key"),
                        help="the development client's release key (its public half is compiled in)")
    args = parser.parse_args()
    service_standin.serve(["127.0.0.1"], 18437, None)
    data = tempfile.mkdtemp(prefix="solvane-bench-")

    env = dict(os.environ, SOLVANE_WEBVIEW_AUTOMATION="true", XDG_DATA_HOME=data)
    driver = Driver(env)
    session = driver.session(args.client)
    results = {}
    for mode in ("invoke", "post-message"):
        session.go("http://127.0.0.1:18437/home")
        session.wait_for("return document.body && document.body.dataset.ready === 'true'")
        results[mode] = session.js_async(ROUND_TRIPS, args.calls // args.blocks, args.blocks, mode, timeout=600)
    download = bench_download(session, args.client, args.download_mb, args.rounds, args.key) \
        if args.download_mb else None
    session.quit()
    driver.close()

    # Start-up: from starting the process to the home page's load event.
    loaded = threading.Event()
    original = service_standin.Handler.do_GET

    def spy(handler):
        if handler.path.startswith("/standin/loaded"):
            loaded.set()
        return original(handler)

    service_standin.Handler.do_GET = spy
    starts = []
    env.pop("SOLVANE_WEBVIEW_AUTOMATION")
    for _ in range(args.starts):
        loaded.clear()
        t0 = time.perf_counter()
        client = subprocess.Popen([args.client], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if loaded.wait(60):
            starts.append(time.perf_counter() - t0)
        client.terminate()
        client.wait(10)

    print(f"{'':48} {'ours':>10} {'reference':>10} {'ratio':>7}")
    for mode, label in (("invoke", "invoke round trip, custom scheme (ms)"),
                        ("post-message", "invoke round trip, post-message (ms)")):
        ours, bare = results[mode][mode], results[mode]["bare"]
        ratios = sorted(a / b for a, b in zip(ours, bare))
        print(f"{label:48} {statistics.median(ours):10.3f} {statistics.median(bare):10.3f} "
              f"{statistics.median(ratios):6.2f}x  ({ratios[0]:.2f}-{ratios[-1]:.2f} over {len(ratios)} interleaved "
              "blocks) vs a bare scheme fetch answered at once")
    if starts:
        print(f"{'start to first page loaded (s), median of ' + str(len(starts)):48} {statistics.median(starts):10.3f}")
    if download:
        ours, theirs, rates, growth = download
        what = f"page-driven {args.download_mb} MB download + verify (s)"
        for name, times in theirs.items():
            ratios = sorted(a / b for a, b in zip(ours, times))
            print(f"{what:48} {statistics.median(ours):10.3f} {statistics.median(times):10.3f} "
                  f"{statistics.median(ratios):6.2f}x  ({ratios[0]:.2f}-{ratios[-1]:.2f} over {len(ratios)} "
                  f"interleaved rounds) vs {name} from the same server")
        print(f"{'  main process peak growth over the rounds (MiB)':48} {growth:10.1f}")
        print(f"{'  Progress events per second (median)':48} {statistics.median(rates):10.1f}")


if __name__ == "__main__":
    main()
