#!/usr/bin/env python3
"""Bridge round trip and start-up, measured in the real client (development
build) under the current display; run it under xvfb-run without one:

    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/bridge_bench.py [--calls 1000]

Prints, in one run:
  - `invoke` of a trivial permitted command (plugin:app|version) over the
    custom scheme vs a bare custom-scheme fetch that the handler answers at
    once (an OPTIONS request), both sequential, from the same page;
  - the same invoke over the post-message transport;
  - the time from starting the executable to the first page's load event.
"""
import argparse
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
from webdriver import Driver  # noqa: E402

ROUND_TRIPS = """
const [count, mode, done] = arguments;
const internals = window.__BRIDGE_INTERNALS__;
(async () => {
  if (mode === 'post-message') {
    const real = window.fetch;
    window.fetch = (url, init) => String(url).startsWith('ipc:') ? Promise.reject(new TypeError('off')) : real(url, init);
    await internals.invoke('plugin:app|version');
  }
  const start = performance.now();
  for (let i = 0; i < count; i++) {
    if (mode === 'bare') await fetch('ipc://localhost/bare', {method: 'OPTIONS'});
    else await internals.invoke('plugin:app|version');
  }
  done((performance.now() - start) / count);
})();
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", default=os.path.join(ROOT, "build", "dev", "solvane"))
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--starts", type=int, default=5)
    args = parser.parse_args()
    service_standin.serve(["127.0.0.1"], 18437, None)
    data = tempfile.mkdtemp(prefix="solvane-bench-")

    env = dict(os.environ, SOLVANE_WEBVIEW_AUTOMATION="true", XDG_DATA_HOME=data)
    driver = Driver(env)
    session = driver.session(args.client)
    results = {}
    for mode in ("bare", "invoke", "post-message"):
        session.go("http://127.0.0.1:18437/home")
        session.wait_for("return document.body && document.body.dataset.ready === 'true'")
        results[mode] = session.js_async(ROUND_TRIPS, args.calls, mode, timeout=600)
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
    print(f"{'invoke round trip, custom scheme (ms)':48} {results['invoke']:10.3f} {results['bare']:10.3f} "
          f"{results['invoke'] / results['bare']:6.2f}x  vs bare scheme fetch answered at once")
    print(f"{'invoke round trip, post-message (ms)':48} {results['post-message']:10.3f} {results['bare']:10.3f} "
          f"{results['post-message'] / results['bare']:6.2f}x  vs bare scheme fetch answered at once")
    if starts:
        print(f"{'start to first page loaded (s), median of ' + str(len(starts)):48} {statistics.median(starts):10.3f}")


if __name__ == "__main__":
    main()
