#!/usr/bin/env python3
"""Bridge round trip and start-up, measured in the real client (development
client) under the current display; run it under xvfb-run without one:

    xvfb-run -a -s "-screen 0 1920x1080x24" python3 bench/bridge_bench.py \
        [--calls 200] [--blocks 21] [--perf] [--download-mb 360] [--rounds 5]

Prints, in one run:
  - the round trip of one call, sequential calls in --blocks interleaved
    blocks of --calls calls (the programs' order and each program's modes
    turned round from block to block), medians and quartiles, with the CPU
    time per call of each process (UI, the engine's web and network ones):
      - in the bare program (bench/bare_webview --driven): a script message
        answered at once by an evaluated resolve script (the engine's floor
        for a bound function); a scheme fetch answered at once; the same
        shaped as a bridge call (another origin, the bridge's headers);
      - in the client (started without WebDriver; its page takes its tasks
        from the stand-in): `invoke` of a trivial permitted command
        (plugin:app|version) over the custom scheme and over the
        post-message transport, and a scheme request its handler answers at
        once (OPTIONS);
    and their ratios, per block;
  - where one call's time goes in each, from performance.now() marks around
    the page's steps (before the transport, until the reply's headers, the
    body, after); with --perf, sampled CPU per call by process and library
    (perf record on every process of each program);
  - the page's bulk work against the bare program's same exchange, in
    --bulk-rounds interleaved rounds (--bulk-only picks rows by label):
    emit to 1, 100 and 1,000 listeners (until the last one ran),
    registering a listener against a plain invoke, and echoes of 100 KB,
    1 MB and 10 MB of JSON, each over both transports;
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
import queue
import signal
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import service_standin  # noqa: E402
from processes import children, client_pid, cpu_seconds, rss_mib  # noqa: E402
from webdriver import Driver  # noqa: E402

# The timed loop of the step marks, shared by both pages: `call` runs `count`
# times; `marks.now` is a fresh record for each call, which the page's
# wrappers fill in (sent, headers, reply). Returns each step's mean in ms.
STEP_MEANS = """
const stepMeans = async (count, call, marks) => {
  const sums = {}
  const add = (step, from, to) => {
    if (from !== undefined && to !== undefined) sums[step] = (sums[step] || 0) + (to - from) / count
  }
  for (let i = 0; i < count; i++) {
    const mark = marks.now = {start: performance.now()}
    await call()
    mark.end = performance.now()
    add('before', mark.start, mark.sent)
    add('headers', mark.sent, mark.headers)
    add('body', mark.headers, mark.reply)
    add('transport', mark.sent, mark.reply)
    add('after', mark.reply, mark.end)
  }
  return sums
}
"""

# An echoed payload of `size` bytes of JSON: records of a collection, with
# text that needs escaping, the same in both programs.
BENCH_PAYLOAD = """
const benchPayload = (size) => {
  const out = []
  let length = 2
  for (let i = 0; length < size; i++) {
    const item = {id: i, title: `Épisode ${i} "spécial"\\n`, watched: i % 3 === 0, score: i * 0.25, tags: ['anime', 'tv']}
    out.push(item)
    length += JSON.stringify(item).length + 1
  }
  return out
}
"""

# The client's side of the round trips runs in the stand-in's home page of a
# client started without WebDriver (a web view under automation spends more
# per evaluated script and per message than one that is not, which would
# count against the client only). The page asks the benchmark for its next
# task over plain HTTP, outside the timed loop; a task is one block of
# sequential calls in one mode:
#   "invoke"         invoke over the custom scheme;
#   "handler fetch"  a custom-scheme request that the client's handler
#                    answers at once (an OPTIONS request);
#   "post-message"   invoke over the post-message transport (the document's
#                    custom scheme was refused once, so it uses the
#                    post-message transport from then on; a custom-scheme
#                    task after it reloads the page first).
# With `marks` the block records where each call's time goes instead (see
# STEPS below). The result is the mean time per call in ms.
CLIENT_PAGE = b"""<script>
(async () => {
  while (document.body.dataset.ready !== 'true') await new Promise((r) => setTimeout(r, 20))
  const internals = window.__BRIDGE_INTERNALS__
  const real = window.fetch
  const ask = async (path) => (await real('/standin/bench/' + path)).json()
  let postMessage = false
  let fresh = true
  for (;;) {
    const task = JSON.parse(sessionStorage.getItem('bench-task')) || await ask('next')
    sessionStorage.removeItem('bench-task')
    if (task.mode === 'quit') return
    if (postMessage !== (task.mode === 'post-message' || task.transport === 'post-message')) {
      if (postMessage) {
        sessionStorage.setItem('bench-task', JSON.stringify(task))
        location.reload()
        return
      }
      window.fetch = (url, init) => String(url).startsWith('ipc:') ? Promise.reject(new TypeError('off')) : real(url, init)
      await internals.invoke('plugin:app|version')
      window.fetch = real
      postMessage = true
      fresh = true
    }
    const {call, done} = await window.__benchCall(task)
    // A new document, or a new transport, warms up with a block of its own
    // first: the bare program's page is never new.
    for (let i = fresh ? task.count : 1; i > 0; i--) await call()
    fresh = false
    await ask('start')
    let result
    if (task.marks) {
      result = await window.__benchSteps(task.count, call, real)
    } else {
      const start = performance.now()
      for (let i = 0; i < task.count; i++) await call()
      result = (performance.now() - start) / task.count
    }
    if (done) await done()
    await ask('result?' + encodeURIComponent(JSON.stringify(result)))
  }
})().catch((e) => real('/standin/bench/result?' + encodeURIComponent(JSON.stringify({error: String(e)}))))

// The call of a task, set up outside the timed loop, and what ends it:
//   "listen"  registers a listener (all are removed when the block ends);
//   "emit"    emits to `listeners` listeners of this page and waits until the
//             last has run (the replies are awaited at the block's end);
//   "echo"    the same with a payload of `size` bytes of JSON and one
//             listener;
// anything else invokes plugin:app|version.
window.__benchCall = async (task) => {
  const internals = window.__BRIDGE_INTERNALS__
  const invoke = internals.invoke
  const listen = (event, handler) =>
    invoke('plugin:event|listen', {event, target: {kind: 'Any'}, handler: internals.transformCallback(handler)})
  const forget = async (event, ids) => {
    for (const eventId of ids) {
      window.__BRIDGE_EVENT_PLUGIN_INTERNALS__.unregisterListener(event, eventId)
      await invoke('plugin:event|unlisten', {event, eventId})
    }
  }
  if (task.mode === 'handler fetch') return {call: () => window.fetch('ipc://localhost/bare', {method: 'OPTIONS'})}
  if (task.mode === 'listen') {
    const ids = []
    return {call: async () => { ids.push(await listen('bench-listen', () => {})) }, done: () => forget('bench-listen', ids)}
  }
  if (task.mode === 'emit' || task.mode === 'echo') {
    const count = task.mode === 'emit' ? task.listeners : 1
    const payload = task.mode === 'echo' ? benchPayload(task.size) : null
    let got = 0
    let delivered = () => {}
    const ids = []
    for (let i = 0; i < count; i++) ids.push(await listen('bench', () => { if (++got === count) delivered() }))
    // An emit is timed until its last listener has run, as the bare program's
    // fan-out is; its reply is awaited when the block ends.
    const replies = []
    const call = async () => {
      got = 0
      const all = new Promise((resolve) => { delivered = resolve })
      replies.push(invoke('plugin:event|emit', {event: 'bench', payload}))
      await all
    }
    return {call, done: async () => { await Promise.all(replies); await forget('bench', ids) }}
  }
  return {call: () => invoke('plugin:app|version')}
}

// Where one call's time goes, from performance.now() marks around the page's
// own steps (a block of its own: the marks cost time themselves). Per call:
// "before", the page script before the transport (invoke's callbacks and
// message, until the fetch or the post); "transport", until the reply reaches
// runCallback (for the scheme split into "headers", until the response's
// headers, and "body", its reading); "after", runCallback and the promise's
// settling. Means in ms (performance.now() is coarse; a mean over many calls
// is not).
window.__benchSteps = async (count, call, real) => {
  const internals = window.__BRIDGE_INTERNALS__
  const marks = {now: {}}
  window.fetch = (url, init) => {
    const mark = marks.now
    mark.sent = performance.now()
    return real(url, init).then((response) => { mark.headers = performance.now(); return response })
  }
  const handler = window.webkit.messageHandlers.ipc
  const post = handler.postMessage.bind(handler)
  handler.postMessage = (text) => { marks.now.sent = performance.now(); return post(text) }
  const get = internals.callbacks.get.bind(internals.callbacks)
  internals.callbacks.get = (id) => { marks.now.reply = performance.now(); return get(id) }
  const sums = await stepMeans(count, call, marks)
  window.fetch = real
  delete handler.postMessage
  delete internals.callbacks.get
  return sums
}
""" + STEP_MEANS.encode() + BENCH_PAYLOAD.encode() + b"""</script>"""


class ClientPage:
    """A client started without WebDriver whose home page runs the tasks."""

    def __init__(self, binary, env):
        self.tasks, self.results, self.started = queue.Queue(), queue.Queue(), queue.Queue()
        original = service_standin.Handler.do_GET

        def do_get(handler):
            path = handler.path
            if path.startswith("/standin/bench/"):
                what = path[len("/standin/bench/"):]
                if what == "next":
                    answer = self.tasks.get()
                elif what == "start":
                    self.started.put(time.perf_counter())
                    answer = self.on_start() if self.on_start else None
                else:
                    self.results.put(json.loads(urllib.parse.unquote(what.split("?", 1)[1])))
                    answer = None
                return handler.send_body(200, json.dumps(answer).encode(), "application/json")
            return original(handler)

        self.on_start = None
        self.original = original
        service_standin.Handler.do_GET = do_get
        service_standin.Handler.home_extra = CLIENT_PAGE
        self.process = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid

    def run(self, mode, count, marks=False, on_start=None, **extra):
        """Runs one task; `on_start` is called when the timed loop begins."""
        self.on_start = on_start
        self.tasks.put({"mode": mode, "count": count, "marks": marks, **extra})
        result = self.results.get(timeout=600)
        if isinstance(result, dict) and "error" in result:
            raise RuntimeError(result["error"])
        return result

    def close(self):
        self.tasks.put({"mode": "quit"})
        deadline = time.time() + 10
        while not self.tasks.empty() and time.time() < deadline:  # the page takes it and stops asking
            time.sleep(0.05)
        time.sleep(0.2)
        self.process.terminate()
        self.process.wait(30)
        service_standin.Handler.home_extra = b""
        service_standin.Handler.do_GET = self.original


# The same tasks in the bare program's page: "bare handler" (a script message
# answered at once by an evaluated resolve script), "bare fetch" (a POST to
# its scheme answered at once with a JSON text, read as JSON) or "bare bridge
# fetch" (the exchange of a bridge call without the bridge: a POST with the
# same request headers to a scheme of another origin, answered at once with
# the same reply headers, read the same way); with marks as in the client's
# page.
BARE_TASK = STEP_MEANS + """
const count = %d, mode = %s, steps = %s;
const real = window.fetch;
const bridgeFetch = async () => {
  const headers = new Headers({});
  headers.set('Content-Type', 'application/json');
  headers.set('Bridge-Callback', '1234567890');
  headers.set('Bridge-Error', '987654321');
  headers.set('Bridge-Invoke-Key', 'abcdefghijklmnopqrstuvwxyz012345');
  const response = await window.fetch('bare-ipc://localhost/ping', {method: 'POST', body: '{}', headers});
  const ok = response.headers.get('Bridge-Response') === 'ok';
  const kind = (response.headers.get('content-type') || '').split(',')[0];
  return ok && kind === 'application/json' && response.json();
};
const call = mode === 'bare handler' ? () => window.__bare.call()
  : mode === 'bare bridge fetch' ? bridgeFetch
  : async () => (await window.fetch('bare://localhost/ping', {method: 'POST', body: '{}'})).json();
await call();
if (!steps) {
  const start = performance.now();
  for (let i = 0; i < count; i++) await call();
  return (performance.now() - start) / count;
}
const marks = {now: {}};
window.fetch = (url, init) => {
  const mark = marks.now;
  mark.sent = performance.now();
  return real(url, init).then((response) => { mark.headers = performance.now(); return response; });
};
const handler = window.webkit.messageHandlers.bare;
const post = handler.postMessage.bind(handler);
handler.postMessage = (id) => { marks.now.sent = performance.now(); return post(id); };
const resolve = window.__bare.resolve;
window.__bare.resolve = (id, value) => { marks.now.reply = performance.now(); return resolve(id, value); };
const response = Response.prototype.json;
Response.prototype.json = function () {
  const mark = marks.now;
  return response.call(this).then((value) => { mark.reply = performance.now(); return value; });
};
const sums = await stepMeans(count, call, marks);
window.fetch = real;
window.__bare.resolve = resolve;
Response.prototype.json = response;
delete handler.postMessage;
return sums;
"""

# The bulk tasks in the bare program's page: "bare emit" (a script message
# answered by an evaluated call of `listeners` functions, waiting until the
# last has run), "bare emit fetch" (the same started by a POST to its scheme,
# whose reply is not waited for, as the client's emit), "bare echo" (a script message with a payload of `size` bytes
# of JSON, echoed by an evaluated script) and "bare echo fetch" (the same
# payload POSTed to its scheme, answered with "null" and echoed the same way).
BARE_BULK_TASK = """
const bare = window.__bare, handler = window.webkit.messageHandlers.bare;
let call;
if (mode === 'bare emit' || mode === 'bare emit fetch') {
  let got = 0, delivered = () => {};
  bare.fans = [];
  for (let i = 0; i < listeners; i++) bare.fans.push(() => { if (++got === listeners) delivered(); });
  const replies = [];
  call = async () => {
    got = 0;
    const all = new Promise((resolve) => { delivered = resolve; });
    if (mode === 'bare emit') handler.postMessage('fan');
    else replies.push(window.fetch('bare://localhost/fan', {method: 'POST', body: '{}'}).then((r) => r.json()));
    await all;
  };
} else {
  const payload = benchPayload(size);
  call = async () => {
    const echoed = new Promise((resolve) => { bare.echoed = resolve; });
    if (mode === 'bare echo') {
      handler.postMessage('echo:' + JSON.stringify(payload));
    } else {
      const init = {method: 'POST', body: JSON.stringify(payload), headers: {'Content-Type': 'application/json'}};
      await (await window.fetch('bare://localhost/echo', init)).json();
    }
    await echoed;
  };
}
await call();
const start = performance.now();
for (let i = 0; i < count; i++) await call();
return (performance.now() - start) / count;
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


class BareProgram:
    """bench/bare_webview --driven: runs function bodies in its page."""

    def __init__(self, binary, env):
        self.process = subprocess.Popen([binary, "--driven"], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the bare web view did not start")

    def run(self, body):
        self.process.stdin.write(json.dumps(body) + "\n")
        self.process.stdin.flush()
        result = json.loads(self.process.stdout.readline())
        if isinstance(result, dict) and "error" in result:
            raise RuntimeError(result["error"])
        return result

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


def program_processes(pid):
    """The processes of one web view program, by kind: its own ("UI") and
    the engine's ("web", "network")."""
    found = {"UI": [pid]}
    for name, pids in children(pid).items():
        if name.startswith("WebKitWeb"):
            found["web"] = pids
        elif name.startswith("WebKitNetwork"):
            found["network"] = pids
    return found


CLIENT_MODES = ("invoke", "handler fetch", "post-message")
BARE_MODES = ("bare handler", "bare fetch", "bare bridge fetch")


class RoundTrips:
    """Interleaved blocks of sequential calls in the bare program and in the
    client, with the CPU time each program's processes spent per call."""

    def __init__(self, client, bare, calls):
        self.client, self.bare, self.calls = client, bare, calls
        self.times = {}  # mode -> [ms per call, one per block]
        self.cpu = {}    # mode -> {process kind -> CPU seconds over all its blocks}

    def run(self, mode, count, marks=False, on_start=None):
        """One task; `on_start` is called as its timed loop begins (for the
        bare program: just before it is handed over)."""
        if mode in BARE_MODES:
            if on_start:
                on_start()
            return self.bare.run(BARE_TASK % (count, json.dumps(mode), json.dumps(marks)))
        return self.client.run(mode, count, marks, on_start)

    def processes(self, mode):
        return program_processes(self.bare.process.pid if mode in BARE_MODES else self.client.pid)

    def measure(self, mode):
        processes = self.processes(mode)
        before = {}

        def snapshot():
            before.update({kind: sum(cpu_seconds(p) for p in pids) for kind, pids in processes.items()})

        self.times.setdefault(mode, []).append(self.run(mode, self.calls, on_start=snapshot))
        spent = self.cpu.setdefault(mode, {})
        for kind, pids in processes.items():
            spent[kind] = spent.get(kind, 0) + sum(cpu_seconds(p) for p in pids) - before[kind]

    def block(self, r):
        """Block r: each program's modes, the programs' order and the modes'
        order within each turned round from block to block."""
        units = [list(BARE_MODES), list(CLIENT_MODES)]
        for unit in (units if r % 2 == 0 else units[::-1]):
            turn = (r // 2) % len(unit)
            for mode in unit[turn:] + unit[:turn]:
                self.measure(mode)

    def cpu_per_call(self, mode):
        blocks = len(self.times[mode])
        return {kind: seconds * 1000 / (blocks * self.calls) for kind, seconds in self.cpu[mode].items()}

    def steps(self, count):
        """The performance.now() steps of each kind of call (means in ms)."""
        return {mode: self.run(mode, count, marks=True)
                for mode in ("bare handler", "post-message", "bare fetch", "bare bridge fetch", "handler fetch",
                             "invoke")}

    def profile(self, count, folder):
        """Where each kind of call's CPU goes, from `perf record` on every
        process of its program over one block: sampled CPU ms per call by
        process kind and library."""
        profiles = {}
        for mode in ("bare handler", "post-message", "bare bridge fetch", "invoke"):
            self.run(mode, 20)  # the page's transport is set before recording
            processes = self.processes(mode)
            kind_of = {int(tid): kind for kind, pids in processes.items() for pid in pids
                       for tid in os.listdir(f"/proc/{pid}/task")}
            data = os.path.join(folder, mode.replace(" ", "-") + ".perf")
            recorder = subprocess.Popen(["perf", "record", "-q", "-F", str(PERF_HZ), "-o", data,
                                         "-p", ",".join(str(p) for pids in processes.values() for p in pids)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            self.run(mode, count)
            recorder.send_signal(signal.SIGINT)
            recorder.wait(60)
            samples = subprocess.run(["perf", "script", "-i", data, "-F", "tid,ip,dso"], capture_output=True,
                                     text=True).stdout
            counts = {}
            for line in samples.splitlines():
                fields = line.split()
                if len(fields) < 2 or not fields[0].isdigit():
                    continue
                where = (kind_of.get(int(fields[0]), "other"), os.path.basename(fields[-1].strip("()")))
                counts[where] = counts.get(where, 0) + 1
            profiles[mode] = {where: n * 1000 / PERF_HZ / count for where, n in counts.items()}
        return profiles


PERF_HZ = 4000
STEPS = ("before", "transport", "headers", "body", "after")


# The page's bulk work against the bare program's same exchange: (label,
# calls per block, the client's task, the reference task). A reference task
# of the bare program names a bare mode; one of the client's another task.
KB = 1000
BULK = [(f"emit to {n} listener{'s' if n > 1 else ''}, {transport}", 300,
         {"mode": "emit", "listeners": n, "transport": transport}, {"mode": "bare emit", "listeners": n})
        for transport in ("scheme", "post-message") for n in (1, 100, 1000)]
# The scheme's emit against the same exchange over the bare program's scheme.
BULK += [(f"emit to {n} listener{'s' if n > 1 else ''}, scheme (vs scheme)", 300,
          {"mode": "emit", "listeners": n, "transport": "scheme"}, {"mode": "bare emit fetch", "listeners": n})
         for n in (1, 1000)]
BULK += [(f"register a listener, {transport} (vs invoke)", 200,
          {"mode": "listen", "transport": transport}, {"mode": "invoke", "transport": transport, "client": True})
         for transport in ("scheme", "post-message")]
BULK += [(f"echo of {size // KB if size < 1000 * KB else size // KB // KB} {'KB' if size < 1000 * KB else 'MB'}, "
          f"{transport}", calls, {"mode": "echo", "size": size, "transport": transport},
          {"mode": "bare echo fetch" if transport == "scheme" else "bare echo", "size": size})
         for transport in ("scheme", "post-message")
         for size, calls in ((100 * KB, 40), (1000 * KB, 10), (10000 * KB, 3))]


def run_bulk_task(client, bare, count, task):
    """ms per call of one block of `task` in its program."""
    task = dict(task)
    if task.pop("client", False) or not task["mode"].startswith("bare"):
        mode = task.pop("mode")
        return client.run(mode, count, **task)
    values = "const count = %d, mode = %s, size = %d, listeners = %d;" % (
        count, json.dumps(task["mode"]), task.get("size", 0), task.get("listeners", 0))
    return bare.run(BENCH_PAYLOAD + values + BARE_BULK_TASK)


def bench_bulk(client, bare, rounds, only=""):
    """Interleaved rounds of every bulk pair: the pair's order turns round
    from round to round, and so does the transports' (each switch of the
    client's page to the scheme reloads it). Returns label -> (ours, theirs),
    ms per call, one per round."""
    chosen = [pair for pair in BULK if only in pair[0]]
    times = {label: ([], []) for label, *_ in chosen}
    for r in range(rounds):
        pairs = chosen if r % 2 == 0 else chosen[::-1]
        for label, count, ours, theirs in pairs:
            order = ((0, ours), (1, theirs)) if r % 2 == 0 else ((1, theirs), (0, ours))
            for which, task in order:
                times[label][which].append(run_bulk_task(client, bare, count, task))
    return times


def spread(values):
    """The median and the quartiles of `values`."""
    q = statistics.quantiles(values, n=4, method="inclusive")
    return statistics.median(values), q[0], q[2]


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


ORIGIN = "http://127.0.0.1:18437"  # the development client's service


def bench_download(session, client, megabytes, rounds, key):
    origin = ORIGIN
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
    parser.add_argument("--bare", default=os.path.join(ROOT, "build", "release", "bench", "bare_webview"))
    parser.add_argument("--calls", type=int, default=200, help="calls per block")
    parser.add_argument("--blocks", type=int, default=21)
    parser.add_argument("--perf", action="store_true",
                        help="also profile a block of each kind of call with perf record on every process")
    parser.add_argument("--starts", type=int, default=5)
    parser.add_argument("--bulk-rounds", type=int, default=5,
                        help="interleaved rounds of the bulk work (events, listeners, large payloads; 0: skipped)")
    parser.add_argument("--bulk-only", default="", help="only the bulk rows whose label contains this text")
    parser.add_argument("--download-mb", type=int, default=360)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--key", default=os.path.join(ROOT, "build", "release", "dev", "devkey", "dev.key"),
                        help="the development client's release key (its public half is compiled in)")
    args = parser.parse_args()
    try:
        service_standin.serve(["127.0.0.1"], 18437, None)
    except OSError as e:
        sys.exit(f"the development client's service address 127.0.0.1:18437 is taken ({e}): "
                 "stop what holds it (another stand-in or benchmark?) and run again")
    data = tempfile.mkdtemp(prefix="solvane-bench-")

    env = dict(os.environ, XDG_DATA_HOME=data)
    client, bare = ClientPage(args.client, env), BareProgram(args.bare, env)
    trips = RoundTrips(client, bare, args.calls)
    for r in range(args.blocks):
        trips.block(r)
    bulk = bench_bulk(client, bare, args.bulk_rounds, args.bulk_only) if args.bulk_rounds else None
    steps = trips.steps(args.calls * 10) if args.blocks else {}
    profiles = trips.profile(args.calls * 10, data) if args.perf else None
    client.close()
    bare.close()
    subprocess.run(["rm", "-rf", data])
    data = tempfile.mkdtemp(prefix="solvane-bench-")
    env["XDG_DATA_HOME"] = data

    download = None
    if args.download_mb:
        env["SOLVANE_WEBVIEW_AUTOMATION"] = "true"
        driver = Driver(env)
        session = driver.session(args.client)
        download = bench_download(session, args.client, args.download_mb, args.rounds, args.key)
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
    env.pop("SOLVANE_WEBVIEW_AUTOMATION", None)
    for _ in range(args.starts):
        loaded.clear()
        t0 = time.perf_counter()
        client = subprocess.Popen([args.client], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if loaded.wait(60):
            starts.append(time.perf_counter() - t0)
        client.terminate()
        client.wait(10)
    subprocess.run(["rm", "-rf", data])

    if args.blocks:
        print(f"round trip of one call, {args.blocks} interleaved blocks of {args.calls} calls "
              "(ms per call: median, quartiles; CPU ms per call by process)")
        rows = (("bare handler", "script message + evaluated resolve, bare program"),
                ("bare fetch", "scheme fetch (POST, JSON reply), bare program"),
                ("bare bridge fetch", "the same, shaped as a bridge call, bare program"),
                ("handler fetch", "scheme fetch answered at once (OPTIONS), client"),
                ("post-message", "invoke, post-message transport, client"),
                ("invoke", "invoke, custom scheme, client"))
        for mode, label in rows:
            median, low, high = spread(trips.times[mode])
            cpu = "  ".join(f"{kind} {ms:.3f}" for kind, ms in trips.cpu_per_call(mode).items())
            print(f"  {label:52} {median:7.3f}  ({low:.3f}-{high:.3f})  CPU: {cpu}")
        for ours, reference in (("post-message", "bare handler"), ("invoke", "bare handler"),
                                ("invoke", "bare bridge fetch"), ("invoke", "bare fetch"),
                                ("bare bridge fetch", "bare handler"), ("bare fetch", "bare handler")):
            median, low, high = spread([a / b for a, b in zip(trips.times[ours], trips.times[reference])])
            print(f"  {ours + ' / ' + reference:52} {median:6.2f}x  ({low:.2f}-{high:.2f}, per block)")
    if bulk:
        print(f"the page's bulk work, {args.bulk_rounds} interleaved rounds (ms per call: median of ours, of the "
              "reference; the median ratio per round and its range)")
        for label, (ours, theirs) in bulk.items():
            ratios = sorted(a / b for a, b in zip(ours, theirs))
            reference = next(t for l_, _, _, t in BULK if l_ == label)
            name = reference["mode"] + (" (client)" if reference.get("client") else "")
            print(f"  {label:40} {statistics.median(ours):9.3f} {statistics.median(theirs):9.3f} "
                  f"{statistics.median(ratios):6.2f}x  ({ratios[0]:.2f}-{ratios[-1]:.2f}) vs {name}")
    if steps:
        print(f"where a call's time goes (performance.now() marks, means over {args.calls * 10} calls, ms)")
    for mode, kinds in steps.items():
        print(f"  {mode:18} " + "  ".join(f"{step} {kinds[step]:.3f}" for step in STEPS if step in kinds))
    if profiles:
        print(f"perf record on every process of the program over {args.calls * 10} calls: sampled CPU ms per call, "
              "by process and library (0.01 ms and more)")
        for mode, where in profiles.items():
            total = {}
            for (kind, _), ms in where.items():
                total[kind] = total.get(kind, 0) + ms
            print(f"  {mode}: " + "  ".join(f"{kind} {ms:.3f}" for kind, ms in sorted(total.items())))
            rows_ = sorted(((ms, kind, dso) for (kind, dso), ms in where.items() if ms >= 0.01), reverse=True)
            for ms, kind, dso in rows_:
                print(f"      {kind:8} {dso:40} {ms:.3f}")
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
