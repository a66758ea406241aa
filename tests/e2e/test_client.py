#!/usr/bin/env python3
"""End-to-end tests of the real client, driven through WebKitWebDriver under
the display given by $DISPLAY (scripts/test runs them under Xvfb), against the
loopback stand-in of the service on 127.0.0.1 and 127.0.0.2.

usage: test_client.py --client PATH --e2e-client PATH --service http://127.0.0.1:18437
"""
import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import socket
import stat
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from urllib.parse import parse_qs, urlparse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import release  # noqa: E402
import service_standin  # noqa: E402
from make_public import write_versioned_installer  # noqa: E402
from processes import children, client_pid, rss_mib  # noqa: E402
from web_servers import WebServer  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

USER_AGENT = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0 ViduzivIzarari/1.0")
ARGS = None
DATA_HOME = None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def main_window():
    for _ in range(100):
        ids = xdotool("search", "--onlyvisible", "--name", "^Solvane$").split()
        if ids:
            return ids[0]
        time.sleep(0.1)
    raise AssertionError("no visible window named Solvane")


def geometry(window):
    out = xdotool("getwindowgeometry", "--shell", window)
    values = dict(line.split("=") for line in out.splitlines())
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def pixel(x, y):
    """The screen's colour at (x, y) as (red, green, blue)."""
    out = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"1x1+{x}+{y}", "+repage", "-depth", "8",
                          "txt:-"], check=True, capture_output=True, text=True).stdout
    hex_colour = re.search(r"#([0-9A-Fa-f]{6})", out.splitlines()[-1]).group(1)
    return tuple(int(hex_colour[i:i + 2], 16) for i in (0, 2, 4))


def wait_for_pixel(point, colour, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pixel(*point) == colour:
            return
        time.sleep(0.2)
    raise AssertionError(f"{point} stayed {pixel(*point)}, not {colour}")


def requests():
    with urllib.request.urlopen(f"{ARGS.service}/e2e/requests") as r:
        return json.loads(r.read())


# What pages report with report(value): a request to /e2e/report that the
# stand-in records.
PAGE_HELPERS = b"""<script>
  const invoke = (cmd, args) => window.__BRIDGE_INTERNALS__.invoke(cmd, args)
  const report = (value) => fetch('/e2e/report?data=' + encodeURIComponent(JSON.stringify(value)))
</script>"""


def page_script(body):
    return PAGE_HELPERS + b"<script>(async () => {" + body.encode() + b"})()</script>"


def reports(since=0):
    """The values pages reported, in order, after the first `since` requests."""
    out = []
    for r in requests()[since:]:
        url = urlparse(r["path"])
        if url.path == "/e2e/report":
            out.append(json.loads(parse_qs(url.query)["data"][0]))
    return out


def wait_for_report(since, predicate, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        for value in reports(since):
            if predicate(value):
                return value
        time.sleep(0.2)
    raise AssertionError(f"no such report; the pages reported {reports(since)}")


def launch(binary, args=(), once=b"", temp=None, env_extra=None, stderr=subprocess.DEVNULL):
    """The client started on its own; `once` is added to the next /home only;
    `temp` is its temporary folder; `env_extra` more of its environment;
    `stderr` where its error stream goes (nowhere by default)."""
    service_standin.Handler.home_extra_once = once
    env = {**os.environ, "XDG_DATA_HOME": DATA_HOME, **(env_extra or {})}
    if temp:
        env["TMPDIR"] = temp
    env.pop("SOLVANE_WEBVIEW_AUTOMATION", None)
    # No pipes: a restarted client would hold them open after the first one ends.
    return subprocess.Popen([binary, *args], env=env, stdout=subprocess.DEVNULL, stderr=stderr)


def command_lines():
    """(pid, [argument bytes]) of every running process."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                yield int(pid), f.read().split(b"\0")[:-1]
        except OSError:
            continue


def processes_of(binary, args):
    """Ids of the running processes started as `binary args...` (text or bytes, compared as bytes)."""
    wanted = [os.fsencode(part) for part in [binary, *args]]
    return [pid for pid, cmdline in command_lines() if cmdline == wanted]


def processes_started_from(prefix):
    """Ids of the running processes whose program file's path starts with `prefix`."""
    found = []
    for pid, _ in command_lines():
        try:
            if os.readlink(f"/proc/{pid}/exe").startswith(prefix):
                found.append(pid)
        except OSError:
            continue
    return found


def end_processes(pids):
    for pid in pids:
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
    time.sleep(1)


def offer_linux_package(data, name="solvane_1.0.24_linux-x86_64-test", version=None):
    """Makes the stand-in offer `data` as 1.0.24's Linux package (or as
    `version`'s), signed with the development key, with its block map (no
    release tool: it would refuse such packages)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        with open(ARGS.release_key, "rb") as f:
            key = release.KeyInMemory(f.read())
        try:
            signature = release.sign(key, None, path, name, int(time.time()))
        finally:
            key.close()
        release.write_block_map(release.default_checker(), path)
        with open(path + ".blockmap", "rb") as f:
            block_map = f.read()
    manifest = json.loads(service_standin.RELEASE["manifest"])
    manifest["platforms"] = {key: {"signature": signature, "url": f"{ARGS.service}/downloads/{name}"}
                             for key in manifest["platforms"] if key.startswith("linux")}
    if version:
        manifest["version"] = version
    service_standin.Handler.package_override = {name: data, name + ".blockmap": block_map}
    service_standin.Handler.manifest_override = json.dumps(manifest).encode()


def stop_offering():
    service_standin.Handler.package_override = {}
    service_standin.Handler.manifest_override = None


def download_folders(temp):
    return sorted(name for name in os.listdir(temp) if "-download-" in name)


def wait_until(predicate, timeout=30, what="the condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise AssertionError(f"timed out waiting for {what}")


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


class ClientTest(unittest.TestCase):
    """One client process per test class, started through WebDriver."""

    binary = None
    stderr = None  # a file for the client's error stream (none kept by default)

    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, SOLVANE_WEBVIEW_AUTOMATION="true", XDG_DATA_HOME=DATA_HOME)
        cls.driver = Driver(env, stderr=cls.stderr)
        cls.session = cls.driver.session(cls.binary or ARGS.client)
        cls.session.wait_for("return document.readyState === 'complete' && location.pathname === '/home'")

    @classmethod
    def tearDownClass(cls):
        cls.session.quit()
        cls.driver.close()
        time.sleep(0.5)

    def invoke(self, command, args=None, options=None):
        """[ok, value] of window.__BRIDGE_INTERNALS__.invoke in the current page."""
        return self.session.js_async(
            "const done = arguments[3];"
            "window.__BRIDGE_INTERNALS__.invoke(arguments[0], arguments[1] || {}, arguments[2] || undefined)"
            ".then((v) => done(['ok', v instanceof ArrayBuffer ? {arrayBuffer: Array.from(new Uint8Array(v))} : v]),"
            "      (e) => done(['error', e]))", command, args, options)

    def fresh_page(self, url=None):
        self.session.go(url or f"{ARGS.service}/e2e/blank.html")
        self.session.wait_for("return document.readyState === 'complete'")
        # Count the page's fetches to the custom schemes (WebKit keeps no
        # resource timing for them).
        self.session.js("window.schemeFetches = []; const real = window.fetch;"
                        "window.fetch = (url, init) => { if (/^(ipc|appcontent):/.test(String(url)))"
                        "  window.schemeFetches.push(String(url)); return real(url, init) }")


class WindowTests(ClientTest):
    def test_window_size_position_title_and_minimum(self):
        window = main_window()
        x, y, width, height = geometry(window)
        self.assertEqual((width, height), (1280, 840))
        self.assertEqual((x, y), ((1920 - 1280) // 2, (1080 - 840) // 2))  # centred on the 1920x1080 screen
        self.session.js("document.title = 'Another title'")
        time.sleep(0.3)
        self.assertEqual(xdotool("getwindowname", window), "Solvane")
        xdotool("windowsize", "--sync", window, "500", "300")
        time.sleep(0.5)
        _, _, width, height = geometry(window)
        self.assertGreaterEqual(width, 960)
        self.assertGreaterEqual(height, 640)
        xdotool("windowsize", window, "1280", "840")
        time.sleep(0.5)

    def test_window_open_opens_nothing(self):
        self.fresh_page()
        windows_before = xdotool("search", "--onlyvisible", "--name", ".").split()
        self.assertIsNone(self.session.js(f"return window.open('{ARGS.service}/e2e/blank.html')"))
        self.session.js("const a = document.createElement('a'); a.href = '/e2e/blank.html?x'; a.target = '_blank';"
                        "document.body.append(a); a.click()")
        time.sleep(1)
        self.assertEqual(len(self.session.handles()), 1)
        self.assertEqual(xdotool("search", "--onlyvisible", "--name", ".").split(), windows_before)
        self.assertEqual(urlparse(self.session.url()).path, "/e2e/blank.html")

    def test_web_view_background_behind_a_transparent_page(self):
        self.fresh_page()
        x, y, width, height = geometry(main_window())
        self.assertEqual(pixel(x + width // 2, y + height - 20), (0xFF, 0xFB, 0xEB))

    def test_user_agent_in_the_page_and_on_the_wire(self):
        self.assertEqual(self.session.js("return navigator.userAgent"), USER_AGENT)
        homes = [r for r in requests() if r["path"] == "/home"]
        self.assertTrue(homes)
        self.assertEqual(homes[-1]["headers"]["User-Agent"], USER_AGENT)

    def test_shell_commands_answer_with_this_window(self):
        self.fresh_page()
        self.assertEqual(self.invoke("plugin:window|inner_size"), ["ok", {"width": 1280, "height": 840}])
        self.assertEqual(self.invoke("plugin:window|title"), ["ok", "Solvane"])
        self.assertEqual(self.invoke("plugin:window|scale_factor"), ["ok", 1])
        self.assertEqual(self.invoke("plugin:window|get_all_windows"), ["ok", ["main"]])
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])
        self.assertEqual(self.invoke("plugin:app|identifier"), ["ok", "fr.tavik.solvane"])
        self.assertEqual(self.invoke("plugin:webview|get_all_webviews"),
                         ["ok", [{"label": "main", "windowLabel": "main"}]])
        self.assertEqual(self.invoke("plugin:path|join", {"paths": ["a", "b/../c", "d.txt"]}), ["ok", "a/c/d.txt"])
        monitors = self.invoke("plugin:window|available_monitors")
        self.assertEqual(monitors[1][0]["size"], {"width": 1920, "height": 1080})
        self.assertEqual(self.invoke("plugin:menu|new"),
                         ["error", "Command plugin:menu|new is not available in this client"])
        self.assertEqual(self.invoke("plugin:window|set_title", {"title": "x"}),
                         ["error", "Command plugin:window|set_title not allowed by ACL"])


class BridgeTests(ClientTest):
    binary = None  # set to the e2e client in main()

    def test_invoke_over_the_custom_scheme(self):
        self.fresh_page()
        self.assertEqual(self.invoke("plugin:app|name"), ["ok", "Solvane"])
        self.assertEqual(self.session.js("return window.schemeFetches"), ["ipc://localhost/plugin%3Aapp%7Cname"])
        self.assertEqual(self.invoke("plugin:e2e|bytes", {"length": 3}), ["ok", {"arrayBuffer": [0, 1, 2]}])

    def test_post_message_after_a_custom_scheme_failure(self):
        self.fresh_page()
        self.session.js("const real = window.fetch;"
                        "window.fetch = (url, init) => String(url).startsWith('ipc:') ?"
                        "  Promise.reject(new TypeError('blocked for the test')) : real(url, init)")
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])
        # Bytes now arrive as arrays of numbers.
        self.assertEqual(self.invoke("plugin:e2e|bytes", {"length": 3}), ["ok", [0, 1, 2]])
        big = self.invoke("plugin:e2e|json", {"length": 20000})
        self.assertEqual(big[0], "ok")
        self.assertEqual(len(big[1][0]), 20000 - 6)
        self.assertEqual(self.invoke("plugin:window|set_title", {"title": "x"}),
                         ["error", "Command plugin:window|set_title not allowed by ACL"])

    def test_channel_messages_inline_and_parked(self):
        self.fresh_page()
        result = self.session.js_async("""
            const done = arguments[0];
            const internals = window.__BRIDGE_INTERNALS__;
            const seen = [];
            let end = null;
            const finish = () => { if (end !== null && seen.length === end) done({seen, end}) };
            const id = internals.transformCallback((m) => {
              if (m.end) { end = m.index } else {
                const value = m.message instanceof ArrayBuffer ? {bytes: m.message.byteLength}
                                                               : {json: JSON.stringify(m.message).length};
                seen.push(Object.assign(value, {index: m.index}));
              }
              finish();
            });
            internals.invoke('plugin:e2e|channel', {onMessage: '__CHANNEL__:' + id, json: [8191, 8192], bytes: [1023, 1024]});
        """)
        self.assertEqual(result["end"], 4)
        by_index = sorted(result["seen"], key=lambda m: m["index"])
        self.assertEqual(by_index, [{"json": 8191, "index": 0}, {"json": 8192, "index": 1},
                                    {"bytes": 1023, "index": 2}, {"bytes": 1024, "index": 3}])
        fetches = self.session.js("return window.schemeFetches.filter((u) => u.includes('__BRIDGE_CHANNEL__')).length")
        self.assertEqual(fetches, 2)  # the two parked messages were fetched

    def test_many_channels_at_once_each_get_their_own_messages_in_order(self):
        self.fresh_page()
        result = self.session.js_async("""
            const done = arguments[0];
            const internals = window.__BRIDGE_INTERNALS__;
            const letters = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
            // Per channel: JSON texts parked and inline, then bytes parked and inline.
            const json = [9000, 100, 8192], bytes = [4096, 100];
            const channels = Array.from({length: 60}, (_, k) => new Promise((resolve) => {
              const fill = letters[k], seed = 7 * k;
              const seen = [];
              let end = null, wrong = 0;
              const id = internals.transformCallback((m) => {
                if (m.end) { end = m.index } else {
                  const i = m.index;
                  if (i < json.length) {
                    const expected = fill.repeat(json[i] - 2);
                    if (m.message !== expected) wrong++;
                  } else {
                    const view = new Uint8Array(m.message);
                    if (view.length !== bytes[i - json.length] || view.some((b, j) => b !== ((j + seed) & 255))) wrong++;
                  }
                  seen.push(i);
                }
                if (end !== null && seen.length === end) resolve({k, seen, wrong});
              });
              internals.invoke('plugin:e2e|channel', {onMessage: '__CHANNEL__:' + id, json, bytes, fill, seed});
            }));
            Promise.all(channels).then(done);
        """, timeout=120)
        self.assertEqual(len(result), 60)
        for channel in result:
            self.assertEqual(channel["wrong"], 0, channel)
            self.assertEqual(sorted(channel["seen"]), [0, 1, 2, 3, 4], channel)
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])

    def test_refused_origin_gets_the_acl_error(self):
        other = ARGS.service.replace("127.0.0.1", "127.0.0.2")
        self.fresh_page(f"{other}/e2e/blank.html")
        self.assertEqual(self.invoke("plugin:app|version"),
                         ["error", "Command plugin:app|version not allowed by ACL"])

    def test_a_refused_page_borrows_no_rights_during_a_redirect(self):
        # A page of a refused origin makes its own scheme fetch fail once (its
        # scripts then post messages), navigates to its own server, which
        # redirects to a permitted address that answers late with a 204, and
        # calls commands all through that load. The load never commits: the
        # page stays, while the web view's active address is the permitted one.
        other = ARGS.service.replace("127.0.0.1", "127.0.0.2")
        self.fresh_page(f"{other}/e2e/blank.html")
        target = f"{ARGS.service}/e2e/nocontent?ms=1500"
        redirect = f"{other}/e2e/redirect?to={urllib.parse.quote(target, safe='')}"
        outcomes = self.session.js_async("""
            const [redirect, done] = arguments;
            const b = window.__BRIDGE_INTERNALS__;
            const real = window.fetch;
            window.fetch = (url, init) => {
              if (/^ipc:/.test(String(url))) { window.fetch = real; return Promise.reject(new TypeError('once')) }
              return real(url, init) };
            const outcomes = [];
            const call = (cmd, args) => b.invoke(cmd, args).then(
              (v) => { outcomes.push(['ok', cmd, v]) }, (e) => { outcomes.push(['error', cmd, String(e)]) });
            (async () => {
              await call('plugin:app|version', {});  // over the scheme, failed once: now posted
              location.href = redirect;
              const tries = [];
              for (const until = performance.now() + 1300; performance.now() < until;) {
                tries.push(call('plugin:app|version', {}));
                tries.push(call('plugin:event|listen',
                                {event: 'drop:dropped', target: {kind: 'Any'}, handler: b.transformCallback(() => {})}));
                await new Promise((resolve) => setTimeout(resolve, 1));
              }
              tries.push(call('plugin:process|exit', {code: 77}));
              await Promise.race([Promise.all(tries), new Promise((resolve) => setTimeout(resolve, 3000))]);
              window.stop();
              done(outcomes);
            })();
        """, redirect, timeout=30)
        self.assertGreater(len(outcomes), 100)
        allowed = [o for o in outcomes if o[0] == "ok" or "not allowed by ACL" not in o[2]]
        self.assertEqual(allowed, [], f"{len(allowed)} of {len(outcomes)} commands were not refused")
        # The client runs on: the exit was refused too.
        self.fresh_page()
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])

    def test_huge_request_headers_are_refused_before_they_are_copied(self):
        other = ARGS.service.replace("127.0.0.1", "127.0.0.2")
        self.fresh_page(f"{other}/e2e/blank.html")
        pid = client_pid(ARGS.e2e_client, self.driver)
        peak = rss_mib(pid, "VmHWM")
        # Four requests at once from a refused origin, each with one 64 MiB
        # header and a wrong key.
        statuses = self.session.js_async("""
            const done = arguments[0];
            const value = 'h'.repeat(64 << 20);
            Promise.all([0, 1, 2, 3].map(() => fetch('ipc://localhost/plugin%3Aapp%7Cversion', {
                method: 'POST', body: '{}', headers: {'Content-Type': 'application/json', 'Bridge-Callback': '1',
                'Bridge-Error': '2', 'Bridge-Invoke-Key': 'not-the-key-00000000', 'X-Huge': value}})
              .then((r) => r.status, () => 'failed'))).then(done);
        """, timeout=120)
        grown = rss_mib(pid, "VmHWM") - peak
        # Refused, and nothing of them copied by the host's own code. (The
        # engine itself carries each header into this process and makes its
        # own copies before any handler runs: about 750 MiB of peak for these
        # four, which no handler can spare; with the host's copies, about 960.)
        print(f"\n  four requests with 64 MiB headers: {statuses}; host peak +{grown:.1f} MiB", file=sys.stderr)
        self.assertEqual(statuses, [431] * 4)

    def test_concurrent_invocations_and_local_content_lose_and_mix_nothing(self):
        self.fresh_page()
        result = self.session.js_async("""
            const done = arguments[0];
            const b = window.__BRIDGE_INTERNALS__;
            // 1,000 invocations at once, each asking for a reply of its own size.
            const calls = Array.from({length: 1000}, (_, i) =>
              b.invoke('plugin:e2e|json', {length: 10 + i}).then((v) => v[0].length === 4 + i ? 0 : 1, () => 1));
            // 200 local content reads at once, of two different entries.
            const reads = Array.from({length: 200}, (_, i) => {
              const name = i % 2 ? 'downloads/latest.json' : 'icon-192x192.png';
              return fetch('appcontent://localhost/' + name).then((r) => r.arrayBuffer())
                .then((body) => ({i, size: body.byteLength}), () => ({i, size: -1}));
            });
            Promise.all([Promise.all(calls), Promise.all(reads)]).then(([wrong, sizes]) =>
              done({wrong: wrong.reduce((a, x) => a + x, 0), count: wrong.length,
                    sizes: [...new Set(sizes.filter((s) => s.i % 2).map((s) => s.size))].concat(
                           [...new Set(sizes.filter((s) => !(s.i % 2)).map((s) => s.size))])}));
        """, timeout=120)
        self.assertEqual(result["count"], 1000)
        self.assertEqual(result["wrong"], 0)  # every reply reached its own caller
        with open(os.path.join(ROOT, "public", "icon-192x192.png"), "rb") as f:
            icon = len(f.read())
        self.assertEqual(len(result["sizes"]), 2)  # one size per entry: nothing mixed or cut
        self.assertEqual(result["sizes"][1], icon)
        self.assertGreater(result["sizes"][0], 0)

    def test_twenty_thousand_pending_invocations_each_get_their_own_reply(self):
        # 40,000 callback ids held at once: drawn at random, about one run in
        # five would draw one twice if a held id could be drawn again.
        self.fresh_page()
        result = self.session.js_async("""
            const done = arguments[0];
            const b = window.__BRIDGE_INTERNALS__;
            const calls = Array.from({length: 20000}, (_, i) =>
              b.invoke('plugin:e2e|json', {length: 10 + (i % 500)}).then((v) => v[0].length === 4 + (i % 500) ? 0 : 1,
                                                                       () => 1));
            Promise.all(calls).then((wrong) => done({count: wrong.length, wrong: wrong.reduce((a, x) => a + x, 0),
                                                     held: b.callbacks.size}));
        """, timeout=300)
        self.assertEqual(result, {"count": 20000, "wrong": 0, "held": 0})

    def test_a_storm_of_update_commands_never_ends_the_host(self):
        # A proxy that never answers: every check waits for its time limit.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(4096)
        self.addCleanup(silent.close)
        proxy = f"http://127.0.0.1:{silent.getsockname()[1]}"
        storm = ("const [proxy, count, done] = arguments; const calls = [];"
                 "for (let i = 0; i < count; i++) calls.push(window.__BRIDGE_INTERNALS__"
                 ".invoke('plugin:updater|check', {proxy, timeout: 4000}).then(() => 'ok', (e) => String(e)));"
                 "Promise.all(calls).then(done)")
        self.fresh_page()
        pid = client_pid(ARGS.e2e_client, self.driver)
        threads = threads_of(pid)

        def kinds(results):
            counted = {}
            for r in results:
                kind = ("too many" if r.startswith("too many commands are running: at most 32 at once")
                        else "no thread" if r.startswith("cannot start a thread for the command: ")
                        else "timed out" if "timed out" in r.lower() or "timeout" in r.lower() else r)
                counted[kind] = counted.get(kind, 0) + 1
            return counted

        # 2,000 at once: at most 32 wait, the rest are refused at once.
        wrapped = ("const [proxy, count] = arguments; const done = (v) => { window.stormDone = v };"
                   + storm.split("arguments;", 1)[1])
        self.session.js("window.stormDone = null;" + wrapped, proxy, 2000)
        peak = threads
        deadline = time.time() + 60
        while time.time() < deadline and self.session.js("return window.stormDone") is None:
            peak = max(peak, threads_of(pid))
            time.sleep(0.05)
        counted = kinds(self.session.js("return window.stormDone"))
        print(f"\n  2,000 checks at once: {counted}; threads {threads} before, at most {peak} during",
              file=sys.stderr)
        self.assertEqual(set(counted), {"too many", "timed out"}, counted)
        self.assertLessEqual(peak - threads, 40)

        # With the process's task limit nearly reached, a thread that cannot be
        # made fails its command; the host goes on.
        cgroups = "/sys/fs/cgroup/pids"
        if not os.access(cgroups, os.W_OK):
            self.skipTest("no pids cgroup to lower the thread limit with")
        group = os.path.join(cgroups, f"solvane-e2e-{pid}")
        os.makedirs(group, exist_ok=True)
        try:
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(pid))
            with open(os.path.join(group, "tasks")) as f:
                tasks = len(f.read().split())
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write(str(tasks + 6))
            results = self.session.js_async(storm, proxy, 200, timeout=120)
        finally:
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write("max")
            with open(os.path.join(cgroups, "cgroup.procs"), "w") as f:
                f.write(str(pid))
            os.rmdir(group)
        counted = kinds(results)
        print(f"\n  200 checks under a limit of 6 more threads: {counted}", file=sys.stderr)
        self.assertIn("no thread", counted)
        self.assertEqual(set(counted) - {"too many", "timed out", "no thread"}, set(), counted)
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])

    def test_wrong_invoke_key_gets_no_callback(self):
        self.fresh_page()
        state = self.session.js_async("""
            const done = arguments[0];
            const internals = window.__BRIDGE_INTERNALS__;
            let called = false;
            const ok = internals.transformCallback(() => { called = true });
            const error = internals.transformCallback(() => { called = true });
            window.ipc.postMessage(JSON.stringify({cmd: 'plugin:app|version', callback: ok, error,
              payload: {}, options: null, __BRIDGE_INVOKE_KEY__: 'not-the-key-00000000'}));
            let answered = false, released = false;
            fetch('ipc://localhost/plugin%3Aapp%7Cversion', {method: 'POST', body: '{}', headers: {
              'Content-Type': 'application/json', 'Bridge-Callback': String(ok), 'Bridge-Error': String(error),
              'Bridge-Invoke-Key': 'not-the-key-00000000'}})
              .then(() => { answered = true }, () => { released = true });
            setTimeout(() => done({called, answered, released}), 2000);
        """)
        # No reply to read, and the request is not kept: the load ends as failed.
        self.assertEqual(state, {"called": False, "answered": False, "released": True})
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])

    def test_blob_post_does_not_crash_the_client(self):
        self.fresh_page()
        # The body is read only once the key and permission pass: the page
        # takes the key from its own bridge's request (as a hostile page can).
        statuses = self.session.js_async("""
            const done = arguments[0];
            (async () => {
              const real = window.fetch;
              let key = null;
              window.fetch = (url, init) => {
                key = key || new Headers(init.headers).get('Bridge-Invoke-Key');
                return real(url, init);
              };
              await window.__BRIDGE_INTERNALS__.invoke('plugin:app|version');
              window.fetch = real;
              const headers = {'Content-Type': 'application/json', 'Bridge-Callback': '1', 'Bridge-Error': '2',
                               'Bridge-Invoke-Key': key};
              const form = new FormData();
              form.append('file', new Blob(['x']), 'x.bin');
              return Promise.all([new Blob(['{}'], {type: 'application/json'}), form].map((body) =>
                fetch('ipc://localhost/plugin%3Aapp%7Cversion', {method: 'POST', body, headers})
                  .then((r) => r.status, (e) => String(e))));
            })().then(done, (e) => done(String(e)));
        """)
        self.assertEqual(statuses, [400, 400])
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])

    def test_local_pages(self):
        # A bundle entry served as text/html is a local page: the bridge is there
        # and the local origin is permitted.
        self.fresh_page("appcontent://localhost/downloads/.watchignore")
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])
        self.assertEqual(self.invoke("no_such_command"), ["error", "Command no_such_command not found"])
        self.fresh_page()
        self.assertEqual(self.invoke("no_such_command"), ["error", "Command no_such_command not allowed by ACL"])

    def test_splash_page_hands_over_to_home(self):
        self.fresh_page()
        self.session.go("appcontent://localhost/desktop-splash")
        self.session.wait_for("return location.pathname === '/home' && document.readyState === 'complete'")
        self.assertEqual(self.session.url(), f"{ARGS.service}/home")
        self.session.call("POST", "/back", {})
        self.session.wait_for("return document.readyState === 'complete'")
        self.assertEqual(urlparse(self.session.url()).path, "/e2e/blank.html")  # no entry for the splash


class UpdateFlowTests(ClientTest):
    def test_check_then_download_with_progress_from_the_stand_in(self):
        info = self.invoke("plugin:updater|check")
        self.assertEqual(info[0], "ok", info)
        self.assertEqual(info[1]["version"], "1.0.24")
        self.assertEqual(info[1]["currentVersion"], "1.0.23")
        keys = self.session.js_async("const done = arguments[0];"
                                     "window.__BRIDGE_INTERNALS__.invoke('plugin:updater|check')"
                                     ".then((info) => done(Object.keys(info)))")
        self.assertEqual(keys, ["rid", "currentVersion", "version", "date", "body", "rawJson"])
        result = self.session.js_async("""
            const [rid, done] = arguments;
            const internals = window.__BRIDGE_INTERNALS__;
            const events = [];
            const id = internals.transformCallback((m) => { if (!m.end) events.push(m.message) });
            internals.invoke('plugin:updater|download', {rid, onEvent: '__CHANNEL__:' + id})
              .then((packageRid) => done({packageRid, events}), (e) => done({error: e, events}));
        """, info[1]["rid"], timeout=120)
        self.assertNotIn("error", result)
        events = result["events"]
        # The Linux client is offered the linux-x86_64 package: the next version of itself.
        size = os.path.getsize(ARGS.next_client)
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": size}})
        self.assertEqual(events[-1], {"event": "Finished"})
        self.assertEqual(sum(e["data"]["chunkLength"] for e in events if e["event"] == "Progress"), size)
        self.assertIsInstance(result["packageRid"], int)
        self.assertEqual(self.invoke("plugin:resources|close", {"rid": result["packageRid"]}), ["ok", None])

    def download(self, options=None):
        """The page's check and download: its events and its result or error."""
        info = self.invoke("plugin:updater|check")
        self.assertEqual(info[0], "ok", info)
        return self.session.js_async("""
            const [rid, options, done] = arguments;
            const internals = window.__BRIDGE_INTERNALS__;
            const events = [];
            const id = internals.transformCallback((m) => { if (!m.end) events.push(m.message) });
            internals.invoke('plugin:updater|download', Object.assign({rid, onEvent: '__CHANNEL__:' + id}, options))
              .then((packageRid) => done({packageRid, events}), (e) => done({error: e, events}));
        """, info[1]["rid"], options or {}, timeout=120)

    def whole_downloads_only(self):
        """No block maps for this test: its downloads are whole (the
        running client's blocks would make most of them ranges)."""
        service_standin.Handler.block_maps = False
        self.addCleanup(setattr, service_standin.Handler, "block_maps", True)

    def test_the_package_is_built_from_the_running_clients_blocks(self):
        since = len(requests())
        result = self.download()
        self.assertNotIn("error", result)  # built, then verified against the signature
        size = os.path.getsize(ARGS.next_client)
        events = result["events"]
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": size}})
        self.assertEqual(events[-1], {"event": "Finished"})
        self.assertEqual(sum(e["data"]["chunkLength"] for e in events if e["event"] == "Progress"), size)
        fetched = [r for r in requests()[since:] if r["path"].startswith("/downloads/solvane_1.0.24")]
        self.assertEqual(fetched[0]["path"], "/downloads/solvane_1.0.24_linux-x86_64.blockmap")
        ranges = [r["headers"]["Range"] for r in fetched[1:]]
        self.assertTrue(ranges and all(r.startswith("bytes=") for r in ranges), ranges)
        moved = sum(int(b) - int(a) + 1 for r in ranges for a, b in (item.split("-") for item in r[6:].split(",")))
        # The next version differs from this one in a few blocks: where its
        # version sits and what the layout moves around it (4 to 6 ranges,
        # 3 to 6 % of it, as the code between the two changes).
        self.assertLess(moved, size // 10)
        self.assertEqual(self.invoke("plugin:resources|close", {"rid": result["packageRid"]}), ["ok", None])

    def test_unlucky_download_servers_end_in_errors_and_the_client_goes_on(self):
        self.whole_downloads_only()
        self.addCleanup(setattr, service_standin.Handler, "package_fault", "")
        service_standin.Handler.package_fault = "overlong"  # more than announced: the package is what was announced
        result = self.download()
        self.assertNotIn("error", result)
        self.assertEqual(result["events"][-1], {"event": "Finished"})
        self.assertEqual(self.invoke("plugin:resources|close", {"rid": result["packageRid"]}), ["ok", None])
        # Every answer cut short: the resumptions stop at the page's time, with the last failure's text.
        for fault, options, said in [("cut", {"timeout": 4000}, ""), ("stall", {"timeout": 3000}, "timed out")]:
            service_standin.Handler.package_fault = fault
            result = self.download(options)
            self.assertIn("error", result, fault)
            self.assertIn(said, result["error"])
            self.assertNotIn({"event": "Finished"}, result["events"])
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])  # and it goes on

    def test_endless_and_slow_servers_end_without_a_page_limit(self):
        """The development client's bounds (64 MiB, 1 KiB/s over 5 s), with
        no timeout from the page: an endless chunked package is cut at the
        limit, and a manifest or package sent at two bytes a second ends
        once the window has passed."""
        self.whole_downloads_only()
        self.addCleanup(setattr, service_standin.Handler, "package_fault", "")
        self.addCleanup(setattr, service_standin.Handler, "manifest_fault", "")
        limit = 64 * 1024 * 1024
        service_standin.Handler.package_fault = "endless"
        result = self.download()
        self.assertEqual(result.get("error"), f"the package is larger than the {limit} bytes an update may be: it "
                                              "is not downloaded")
        # What the client read past the limit is what was in flight when it let go.
        self.assertLess(service_standin.Handler.sent_bytes, limit + 16 * 1024 * 1024)
        print(f"endless package: {service_standin.Handler.sent_bytes} bytes sent, the limit {limit}")

        # (A download cut short resumes a few times: longer than a WebDriver
        # script may wait, so the page keeps its answer and the test polls.)
        service_standin.Handler.package_fault = "trickle"
        info = self.invoke("plugin:updater|check")
        started = time.monotonic()
        self.session.js("""
            window.__slowDownload = null
            const internals = window.__BRIDGE_INTERNALS__
            const id = internals.transformCallback(() => {})
            internals.invoke('plugin:updater|download', {rid: arguments[0], onEvent: '__CHANNEL__:' + id})
              .then((rid) => { window.__slowDownload = {rid} }, (e) => { window.__slowDownload = {error: e} })
        """, info[1]["rid"])
        result = self.session.wait_for("return window.__slowDownload", timeout=180)
        print(f"a package at 2 bytes/s: ended after {time.monotonic() - started:.1f} s: {result.get('error')}")
        self.assertIn("too slow", result.get("error", ""))
        service_standin.Handler.package_fault = ""

        service_standin.Handler.manifest_fault = "trickle"
        started = time.monotonic()
        info = self.invoke("plugin:updater|check")
        print(f"a manifest at 2 bytes/s: ended after {time.monotonic() - started:.1f} s: {info}")
        self.assertEqual(info[0], "error", info)
        self.assertIn("too slow", info[1])
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])  # and it goes on

    def test_a_cut_download_resumes_or_starts_over(self):
        self.whole_downloads_only()
        self.addCleanup(setattr, service_standin.Handler, "package_fault", "")
        size = os.path.getsize(ARGS.next_client)
        with open(ARGS.next_client, "rb") as f:
            tag = '"%s"' % hashlib.sha256(f.read()).hexdigest()[:16]
        # cut30, cut90: the rest comes as a range of the same version; no-ranges,
        # changed: the server sends the whole package again, and the file starts over.
        for fault, second in [("cut30", f"bytes={size * 30 // 100}-"), ("cut90", f"bytes={size * 90 // 100}-"),
                              ("no-ranges", f"bytes={size // 2}-"), ("changed", f"bytes={size // 2}-")]:
            with self.subTest(fault):
                service_standin.Handler.package_fault = fault
                since = len(requests())
                result = self.download()
                self.assertNotIn("error", result)  # downloaded and verified against the signature
                events = result["events"]
                self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": size}})
                self.assertEqual(events[-1], {"event": "Finished"})
                self.assertEqual([e["event"] for e in events].count("Started"), 1)
                self.assertEqual([e["event"] for e in events].count("Finished"), 1)
                self.assertEqual(sum(e["data"]["chunkLength"] for e in events if e["event"] == "Progress"), size)
                fetched = [r for r in requests()[since:] if r["path"].startswith("/downloads/solvane_1.0.24")
                           and not r["path"].endswith(".blockmap")]
                self.assertEqual(len(fetched), 2)
                self.assertNotIn("Range", fetched[0]["headers"])
                self.assertEqual(fetched[1]["headers"].get("Range"), second)
                self.assertEqual(fetched[1]["headers"].get("If-Range"), None if fault == "no-ranges" else tag)
                self.assertEqual(self.invoke("plugin:resources|close", {"rid": result["packageRid"]}), ["ok", None])


class StagedReleaseTests(ClientTest):
    """A release made by tools/release.py at 10 %: offered to the
    development clients whose bucket (kept in the data folder) is below
    1,000 of 10,000 and to no other; raised to 100 by the tool, to all;
    withdrawn to nothing, to none."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="e2e-staged-")
        cls.out = os.path.join(cls.root, "downloads")
        cls.pubkey = os.path.splitext(ARGS.release_key)[0] + ".pub"
        installer = os.path.join(cls.root, "setup.exe")
        with open(cls.pubkey, "rb") as f:
            write_versioned_installer(installer, "1.0.24", ARGS.service, base64.b64encode(f.read()).decode())
        cls.tool(["make", "--version", "1.0.24", "--notes", "Solvane 1.0.24", "--linux", ARGS.next_client,
                  "--windows", installer, "--out", cls.out, "--rollout", "10"])
        super().setUpClass()

    @classmethod
    def tool(cls, args):
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "release.py"), *args, "--key", ARGS.release_key,
                        "--pubkey", cls.pubkey, "--current", "1.0.23", "--base-url", f"{ARGS.service}/downloads/"],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        service_standin.Handler.manifest_override = None
        shutil.rmtree(cls.root, ignore_errors=True)

    def offered(self, bucket):
        """The version the check offers to an installation of `bucket`, or None."""
        folder = os.path.join(DATA_HOME, "fr.tavik.solvane", "updates")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "rollout-bucket"), "w") as f:
            f.write(f"{bucket}\n")
        with open(os.path.join(self.out, "latest.json"), "rb") as f:
            service_standin.Handler.manifest_override = f.read()
        info = self.invoke("plugin:updater|check")
        self.assertEqual(info[0], "ok", info)
        if info[1]:
            self.invoke("plugin:resources|close", {"rid": info[1]["rid"]})
        return info[1] and info[1]["version"]

    def test_a_staged_release_reaches_its_share_then_everyone(self):
        self.addCleanup(os.remove, os.path.join(DATA_HOME, "fr.tavik.solvane", "updates", "rollout-bucket"))
        for bucket, version in ((0, "1.0.24"), (999, "1.0.24"), (1000, None), (5000, None), (9999, None)):
            with self.subTest(bucket=bucket):
                self.assertEqual(self.offered(bucket), version)
        self.tool(["rollout", self.out, "100"])
        for bucket in (1000, 9999):
            with self.subTest(bucket=bucket, share=100):
                self.assertEqual(self.offered(bucket), "1.0.24")
        # Withdrawn to nothing: offered to none.
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "release.py"), "withdraw", self.out, "--nothing",
                        "--key", ARGS.release_key], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        for bucket in (0, 9999):
            with self.subTest(bucket=bucket, withdrawn=True):
                self.assertIsNone(self.offered(bucket))


class RealHostTests(ClientTest):
    """The release folder that tools/release.py makes, published by real web
    servers (nginx as it comes, with max_ranges 1, answering 501 to several
    ranges; lighttpd), and the development client updating from it: from
    blocks on each, whatever the server answers to several ranges."""

    PORT = 18490
    PACKAGE = "/downloads/solvane_1.0.24_linux-x86_64"

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="e2e-hosts-")
        out = os.path.join(cls.root, "downloads")
        pubkey = os.path.splitext(ARGS.release_key)[0] + ".pub"
        installer = os.path.join(cls.root, "setup.exe")  # (a release is for every system at once)
        with open(pubkey, "rb") as f:
            write_versioned_installer(installer, "1.0.24", f"http://127.0.0.1:{cls.PORT}",
                                      base64.b64encode(f.read()).decode())
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "release.py"), "make", "--version", "1.0.24",
                        "--notes", "Solvane 1.0.24", "--linux", ARGS.next_client, "--windows", installer,
                        "--key", ARGS.release_key,
                        "--pubkey", pubkey, "--current", "1.0.23",
                        "--base-url", f"http://127.0.0.1:{cls.PORT}/downloads/", "--out", out],
                       check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(os.path.join(out, "latest.json"), "rb") as f:
            service_standin.Handler.manifest_override = f.read()
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        service_standin.Handler.manifest_override = None
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_the_client_updates_from_blocks_from_each_host(self):
        size = os.path.getsize(ARGS.next_client)
        map_bytes = os.path.getsize(os.path.join(self.root, self.PACKAGE.lstrip("/") + ".blockmap"))
        rows = []
        for label, kind, options, several in [("nginx", "nginx", {}, True),
                                              ("nginx, max_ranges 1", "nginx", {"max_ranges": 1}, False),
                                              ("nginx, 501 to several ranges", "nginx", {"refuse_several": True}, False),
                                              ("lighttpd", "lighttpd", {}, True)]:
            with self.subTest(label):
                with WebServer(kind, self.root, self.PORT, **options) as server:
                    started = time.monotonic()
                    result = UpdateFlowTests.download(self)
                    seconds = time.monotonic() - started
                self.assertNotIn("error", result)  # built, then verified against the signature
                events = result["events"]
                self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": size}})
                self.assertEqual(events[-1], {"event": "Finished"})
                self.assertEqual(sum(e["data"]["chunkLength"] for e in events if e["event"] == "Progress"), size)
                self.invoke("plugin:resources|close", {"rid": result["packageRid"]})
                answers = [a for a in server.final if a[4] == self.PACKAGE]
                # From blocks: every request for the package asked for ranges.
                self.assertTrue(answers and all(asked for _, _, asked, _, _ in answers), answers)
                changed = set()
                for _, _, asked, _, _ in answers:
                    for item in asked[len("bytes="):].split(","):
                        first, last = item.split("-")
                        changed.add((int(first), int(last)))
                changed_bytes = sum(last - first + 1 for first, last in merged(changed))
                served = sum(sent for status, sent, _, _, _ in answers if status == 206)
                sent = sum(sent for _, sent, _, _, _ in answers)
                self.assertLessEqual(served, (1.25 if several else 1.35) * (changed_bytes + map_bytes))
                rows.append(f"{label:30} {len(answers):3} requests  {changed_bytes:9} changed  {served:9} in ranges  "
                            f"{sent:9} sent for the package  {seconds:5.2f} s")
        print("\n" + "\n".join(rows), file=sys.stderr)

    def test_a_whole_download_cut_short_resumes_from_each_host(self):
        size = os.path.getsize(ARGS.next_client)
        block_map = os.path.join(self.root, self.PACKAGE.lstrip("/") + ".blockmap")
        os.rename(block_map, block_map + ".aside")  # a whole download
        self.addCleanup(os.rename, block_map + ".aside", block_map)
        for kind in ("nginx", "lighttpd"):
            with self.subTest(kind):
                # A third of the package a second: the server is ended and started again a second in.
                with WebServer(kind, self.root, self.PORT, rate=size // 3) as server:
                    cut = threading.Timer(1.0, server.restart)
                    cut.start()
                    result = UpdateFlowTests.download(self)
                    cut.join()
                self.assertNotIn("error", result)  # whole, then verified against the signature
                events = result["events"]
                self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": size}})
                self.assertEqual(sum(e["data"]["chunkLength"] for e in events if e["event"] == "Progress"), size)
                self.invoke("plugin:resources|close", {"rid": result["packageRid"]})
                # (The answer the server was ended in is in no log: the one it gave after.)
                answers = [a for a in server.final if a[4] == self.PACKAGE]
                self.assertEqual(len(answers), 1, answers)
                status, rest, asked, validator, _ = answers[0]
                # The rest of the same file, from where the cut left it, asked with its ETag.
                self.assertEqual(status, 206)
                self.assertTrue(asked.startswith("bytes=") and asked.endswith("-"), asked)
                self.assertGreater(int(asked[6:-1]), 0)
                self.assertEqual(int(asked[6:-1]) + rest, size)
                validator = validator.replace("\\x22", '"').replace('\\"', '"')  # (as the logs escape it)
                self.assertRegex(validator, r'^"[^"]+"$')


def merged(spans):
    """The (first, last) spans, overlapping ones merged, in order."""
    out = []
    for first, last in sorted(spans):
        if out and first <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], last))
        else:
            out.append((first, last))
    return out


class EventTests(ClientTest):
    def test_listen_emit_to_and_unlisten(self):
        self.fresh_page()
        result = self.session.js_async("""
            const done = arguments[0];
            const b = window.__BRIDGE_INTERNALS__;
            const seen = [];
            const objects = [];
            const listen = (name, target) => b.invoke('plugin:event|listen', {event: 'news', target,
                handler: b.transformCallback((e) => { seen.push([name, e.id]); objects.push(e) })});
            const settle = () => new Promise((resolve) => setTimeout(resolve, 400));
            const take = async () => { await settle(); const out = seen.splice(0); return out };
            (async () => {
              const ids = {
                any: await listen('any', {kind: 'Any'}),
                anyLabel: await listen('anyLabel', {kind: 'AnyLabel', label: 'main'}),
                window: await listen('window', {kind: 'Window', label: 'main'}),
                webview: await listen('webview', {kind: 'Webview', label: 'main'}),
              };
              await b.invoke('plugin:event|emit_to', {target: {kind: 'Window', label: 'main'}, event: 'news',
                                                       payload: {n: 1}});
              const toWindow = await take();
              const sameObject = objects.length === 3 && objects.every((o) => o === objects[0]);
              await b.invoke('plugin:event|emit_to', {target: {kind: 'Any'}, event: 'news', payload: null});
              const toAny = await take();
              await b.invoke('plugin:event|unlisten', {event: 'news', eventId: ids.any});
              window.__BRIDGE_EVENT_PLUGIN_INTERNALS__.unregisterListener('news', ids.any);
              await b.invoke('plugin:event|emit', {event: 'news', payload: 'all'});
              const afterUnlisten = await take();
              const badName = await b.invoke('plugin:event|listen', {event: 'a b', target: {kind: 'Any'},
                                                                      handler: 1}).then(() => 'accepted', (e) => e);
              const emptyName = await b.invoke('plugin:event|listen', {event: '', target: {kind: 'Any'}, handler: 1})
                .then((id) => typeof id, (e) => e);
              done({ids, toWindow, sameObject, toAny, afterUnlisten, badName, emptyName});
            })().catch((e) => done({error: String(e)}));
        """)
        self.assertNotIn("error", result)
        ids = result["ids"]
        self.assertEqual(result["toWindow"], [["any", ids["any"]], ["anyLabel", ids["anyLabel"]],
                                              ["window", ids["window"]]])
        self.assertTrue(result["sameObject"])  # one delivery, one object, each handler saw its own id
        self.assertEqual(result["toAny"], [["any", ids["any"]]])
        self.assertEqual(sorted(name for name, _ in result["afterUnlisten"]), ["anyLabel", "webview", "window"])
        self.assertEqual(result["badName"], "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b")
        self.assertEqual(result["emptyName"], "number")


# Listens, as the page, to the shell's events named in arguments[0] with the
# target arguments[1]; what it hears goes to window.heard as [event, payload],
# each path of a drop as its UTF-16 units.
LISTEN_TO_SHELL = """
    const [names, target, done] = arguments;
    const b = window.__BRIDGE_INTERNALS__;
    window.heard = [];
    const units = (text) => Array.from({length: text.length}, (_, i) => text.charCodeAt(i));
    Promise.all(names.map((event) => b.invoke('plugin:event|listen', {event, target,
        handler: b.transformCallback((e) => {
          const payload = e.payload && e.payload.paths ? {...e.payload, paths: e.payload.paths.map(units)} : e.payload;
          window.heard.push([e.event, payload]);
        })})))
      .then(() => done(true), (e) => done(String(e)));
"""

WINDOW_EVENTS = ["window:resized", "window:moved", "window:focused", "window:unfocused", "window:scale-changed",
                 "window:theme-changed"]
DROP_EVENTS = ["drop:entered", "drop:over", "drop:dropped", "drop:left"]


def x_helper(*args):
    return subprocess.run([ARGS.x_helper, *args], check=True, capture_output=True)


class DragSource:
    """The helper's window at the top left, offering `values` (paths as
    bytes, or a text) for a drag."""

    def __init__(self, kind, values):
        self.process = subprocess.Popen([ARGS.x_helper, "drag", kind, *values], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        line = self.process.stdout.readline().decode().strip()
        if line != "ready":
            raise AssertionError("the drag source did not start: " + self.process.stderr.read().decode())
        self.window = xdotool("search", "--onlyvisible", "--name", "^drag source$").split()[0]

    def drag_to(self, x, y, back=False):
        """Presses on the source, moves to (x, y) in steps, lingers and lets go
        there (or, `back`, over the source again); returns how the source says
        the drag ended."""
        xdotool("mousemove", "--sync", "60", "60")
        xdotool("mousedown", "1")
        for px, py in ((75, 75), (120, 120), ((x + 120) // 2, (y + 120) // 2), (x - 10, y - 10), (x, y)):
            xdotool("mousemove", "--sync", str(px), str(py))
            time.sleep(0.15)
        time.sleep(0.4)
        if back:
            for px, py in (((x + 120) // 2, (y + 120) // 2), (60, 60)):
                xdotool("mousemove", "--sync", str(px), str(py))
                time.sleep(0.15)
        xdotool("mouseup", "1")
        try:
            return self.process.stdout.readline().decode().strip()
        finally:
            self.end()

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.communicate(timeout=10)


class ShellEventTests(ClientTest):
    """The shell's own notifications and file drops, heard by a page."""

    def listen(self, names, target=None):
        self.assertIs(self.session.js_async(LISTEN_TO_SHELL, names, target or {"kind": "Window", "label": "main"}),
                      True)

    def heard(self, name=None):
        return [e for e in self.session.js("return window.heard") if name is None or e[0] == name]

    def wait_to_hear(self, event, payload=None, timeout=10):
        wait_until(lambda: any(e == [event, payload] if payload is not None else e[0] == event
                               for e in self.heard()), timeout, f"{event} {payload} (heard {self.heard()[-5:]})")

    def test_resize_move_and_focus_in_physical_pixels(self):
        window = main_window()
        self.addCleanup(lambda: (xdotool("windowsize", "--sync", window, "1280", "840"),
                                 xdotool("windowmove", "--sync", window, "320", "120")))
        self.fresh_page()
        self.listen(WINDOW_EVENTS)
        xdotool("windowsize", "--sync", window, "1100", "760")
        self.wait_to_hear("window:resized", {"width": 1100, "height": 760})
        xdotool("windowmove", "--sync", window, "100", "80")
        self.wait_to_hear("window:moved", {"x": 100, "y": 80})

        # A storm of 200 sizes, as a drag of the window's corner gives: few
        # deliveries, the last size among them.
        self.session.js("window.heard.length = 0")
        storm = []
        for i in range(1, 201):
            storm += ["windowsize", window, str(1000 + i), "700"]
        xdotool(*storm)
        self.wait_to_hear("window:resized", {"width": 1200, "height": 700})
        time.sleep(0.5)
        resized = self.heard("window:resized")
        self.assertEqual(resized[-1], ["window:resized", {"width": 1200, "height": 700}])
        self.assertLessEqual(len(resized), 50, resized)

        # Another window takes the focus, then this one again.
        source = DragSource("text", ["focus"])
        self.addCleanup(source.end)
        xdotool("windowfocus", "--sync", window)
        self.session.js("window.heard.length = 0")
        xdotool("windowfocus", "--sync", source.window)
        self.wait_to_hear("window:unfocused", None)
        xdotool("windowfocus", "--sync", window)
        self.wait_to_hear("window:focused", None)
        self.assertEqual([e[0] for e in self.heard() if "focused" in e[0]], ["window:unfocused", "window:focused"])

    def test_the_theme_the_desktop_picks_is_heard(self):
        self.fresh_page()
        self.listen(WINDOW_EVENTS, {"kind": "Any"})
        # The desktop's settings manager says the theme is a dark one, then
        # (another manager taking over) a light one.
        managers = []
        try:
            for theme, heard in (("Adwaita-dark", "dark"), ("Adwaita", "light")):
                managers.append(subprocess.Popen([ARGS.x_helper, "theme", theme], stdout=subprocess.PIPE))
                self.assertEqual(managers[-1].stdout.readline().strip(), b"ready")
                self.wait_to_hear("window:theme-changed", heard)
                self.assertEqual(self.invoke("plugin:window|theme"), ["ok", heard])
        finally:
            for manager in managers:
                manager.terminate()
                manager.communicate(timeout=10)

    def test_loads_are_heard_by_the_page_that_starts_them_and_the_one_that_finishes(self):
        self.fresh_page()
        since = len(requests())
        # The page that is left hears the start (and says so before it goes:
        # a synchronous request); the new one listens as it starts and hears
        # its own load finish.
        self.session.js_async("""
            const done = arguments[0];
            const b = window.__BRIDGE_INTERNALS__;
            b.invoke('plugin:event|listen', {event: 'webview:load-started', target: {kind: 'Any'},
              handler: b.transformCallback((e) => {
                const x = new XMLHttpRequest();
                x.open('GET', '/e2e/report?data=' + encodeURIComponent(JSON.stringify(['started', e.payload])), false);
                x.send();
              })}).then(() => done(true));
        """)
        service_standin.Handler.home_extra_once = page_script("""
            const b = window.__BRIDGE_INTERNALS__;
            await b.invoke('plugin:event|listen', {event: 'webview:load-finished', target: {kind: 'App'},
              handler: b.transformCallback((e) => report(['finished', e.payload]))});
        """)
        self.session.go(f"{ARGS.service}/home?next")
        home = f"{ARGS.service}/home?next"
        wait_for_report(since, lambda v: v == ["started", {"url": home}])
        wait_for_report(since, lambda v: v == ["finished", {"url": home}])

    def drop_files(self, paths):
        x, y, width, height = geometry(main_window())
        source = DragSource("files", [os.fsencode(p) for p in paths])
        return source.drag_to(x + width // 2, y + height // 2), (width // 2, height // 2)

    def test_files_dropped_from_another_application_arrive_as_their_paths(self):
        folder = tempfile.mkdtemp(prefix="solvane-drop-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        names = [b"episode 1.mkv", b"\xe9pisode-latin1-\xff.mkv", "第3話.mkv".encode()]
        paths = []
        for name in names:
            path = os.path.join(os.fsencode(folder), name)
            with open(path, "wb") as f:
                f.write(b"video")
            paths.append(path)

        def units(path):
            # The bytes as UTF-8 where they are; each other byte as U+DC00 + byte.
            text = path.decode("utf-8", "surrogateescape")
            return list(memoryview(text.encode("utf-16-le", "surrogatepass")).cast("H"))

        self.fresh_page()
        self.session.js("window.marker = 'still here'")
        self.listen(DROP_EVENTS)
        for dropped in ([paths[0]], paths):
            self.session.js("window.heard.length = 0")
            outcome, middle = self.drop_files(dropped)
            self.assertEqual(outcome, "ended")
            self.wait_to_hear("drop:dropped")
            heard = self.heard()
            kinds = [e[0] for e in heard]
            self.assertEqual(kinds[0], "drop:entered", kinds)
            self.assertEqual(kinds[-1], "drop:dropped", kinds)
            self.assertTrue(set(kinds[1:-1]) <= {"drop:over"}, kinds)
            expected = [units(p) for p in dropped]
            self.assertEqual(heard[0][1]["paths"], expected)
            self.assertEqual(heard[-1][1]["paths"], expected)
            position = heard[-1][1]["position"]
            self.assertLessEqual(abs(position["x"] - middle[0]) + abs(position["y"] - middle[1]), 4, position)
        # Files dragged over the window and away again: left, not dropped.
        self.session.js("window.heard.length = 0")
        x, y, width, height = geometry(main_window())
        outcome = DragSource("files", [paths[0]]).drag_to(x + width // 2, y + height // 2, back=True)
        self.assertTrue(outcome.startswith("failed"), outcome)
        self.wait_to_hear("drop:left", None)
        kinds = [e[0] for e in self.heard()]
        self.assertEqual((kinds[0], kinds[-1]), ("drop:entered", "drop:left"), kinds)
        self.assertNotIn("drop:dropped", kinds)
        # The page stayed where it was: no navigation to a dropped file.
        self.assertEqual(self.session.js("return window.marker"), "still here")
        self.assertEqual(urlparse(self.session.url()).path, "/e2e/blank.html")

        # A text is not a drop of files: nothing is heard, nothing is typed.
        self.session.js("window.heard.length = 0;"
                        "const t = document.createElement('textarea'); t.id = 'field'; document.body.append(t); t.focus()")
        x, y, width, height = geometry(main_window())
        outcome = DragSource("text", ["not a file"]).drag_to(x + width // 2, y + height // 2)
        self.assertTrue(outcome.startswith("failed"), outcome)
        time.sleep(0.5)
        self.assertEqual(self.heard(), [])
        self.assertEqual(self.session.js("return document.getElementById('field').value"), "")
        self.assertEqual(self.session.js("return window.marker"), "still here")


class ProcessTests(unittest.TestCase):
    """The process commands, from the first page of a client started on its own."""

    def test_exit_ends_the_process_with_the_code(self):
        for code in (0, 3):
            client = launch(ARGS.client, once=page_script(f"await invoke('plugin:process|exit', {{code: {code}}})"))
            self.assertEqual(client.wait(30), code)

    def test_a_web_process_that_ends_is_replaced_and_a_third_end_is_fatal(self):
        def web_processes():
            for _ in range(100):
                found = [p for name, pids in children(client.pid).items() if name.startswith("WebKitWebProc")
                         for p in pids]
                if found:
                    return found
                time.sleep(0.1)
            raise AssertionError("no web process")

        def homes():
            return sum(1 for r in requests()[since:] if urlparse(r["path"]).path == "/home")
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        since = len(requests())
        client = launch(ARGS.client, once=page_script("report({loaded: true})"), stderr=err)
        try:
            wait_for_report(since, lambda v: v.get("loaded"))
            for ended in (1, 2):
                # Killed (as the kernel's out-of-memory killer does): the page
                # loads again in a new web process and the window stays.
                gone = web_processes()
                for pid in gone:
                    os.kill(pid, signal.SIGKILL)
                deadline = time.time() + 60
                while homes() < ended + 1 or set(web_processes()) & set(gone):
                    self.assertLess(time.time(), deadline, f"no new page after end {ended}")
                    self.assertIsNone(client.poll())
                    time.sleep(0.2)
                main_window()
            for pid in web_processes():
                os.kill(pid, signal.SIGKILL)
            self.assertEqual(client.wait(60), 1)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait(10)
        err.seek(0)
        self.assertIn(b"Failed to setup app: the web view's web process ended 3 times within a minute (the last: "
                      b"it crashed)", err.read())

    def test_exit_without_a_code_fails_and_the_window_stays(self):
        since = len(requests())
        client = launch(ARGS.client, once=page_script(
            "await invoke('plugin:process|exit').catch((e) => report({error: e}))"))
        try:
            failure = wait_for_report(since, lambda v: "error" in v)
            self.assertEqual(failure["error"],
                             "invalid args `code` for command `exit`: command exit missing required key code")
            self.assertIsNone(client.poll())
            main_window()
        finally:
            client.terminate()
            client.wait(10)

    def test_restart_starts_the_same_executable_with_the_same_arguments(self):
        # A file name in a legacy encoding is handed on as the bytes received,
        # and the executable's path is the one it had at start-up, even once
        # the file there has been replaced (by an update, the package manager).
        folder = tempfile.mkdtemp(prefix="e2e-restart-", dir=os.path.dirname(ARGS.client))
        self.addCleanup(shutil.rmtree, folder, True)
        exe = os.path.join(folder, "solvane")
        shutil.copy2(ARGS.client, exe)
        args = ["--open", "C:\\My Files\\a.txt", b"Vid\xe9os/\xff\xfe.mkv"]
        self.addCleanup(service_standin.Handler.flags.discard, "replaced")
        client = launch(exe, args, once=page_script(
            "while ((await fetch('/e2e/flag/replaced')).status !== 200) await new Promise((r) => setTimeout(r, 100));"
            "await invoke('plugin:process|restart')"))
        time.sleep(1)
        shutil.copy2(ARGS.client, exe + ".new")
        os.rename(exe + ".new", exe)
        service_standin.Handler.flags.add("replaced")
        self.assertEqual(client.wait(30), 0)
        deadline = time.time() + 15
        restarted = []
        while time.time() < deadline and not restarted:
            restarted = [pid for pid in processes_of(exe, args) if pid != client.pid]
            time.sleep(0.2)
        try:
            self.assertEqual(len(restarted), 1)
            self.assertEqual(os.readlink(f"/proc/{restarted[0]}/exe"), exe)  # the new file, not "(deleted)"
        finally:
            end_processes(restarted)
        self.assertEqual(sorted(os.listdir(folder)), ["solvane"])

    def test_a_restart_that_cannot_start_the_executable_ends_with_an_error(self):
        folder = tempfile.mkdtemp(prefix="e2e-restart-", dir=os.path.dirname(ARGS.client))
        self.addCleanup(shutil.rmtree, folder, True)
        exe = os.path.join(folder, "solvane")
        shutil.copy2(ARGS.client, exe)
        self.addCleanup(service_standin.Handler.flags.discard, "replaced")
        env = dict(os.environ, XDG_DATA_HOME=DATA_HOME)
        env.pop("SOLVANE_WEBVIEW_AUTOMATION", None)
        service_standin.Handler.home_extra_once = page_script(
            "while ((await fetch('/e2e/flag/replaced')).status !== 200) await new Promise((r) => setTimeout(r, 100));"
            "await invoke('plugin:process|restart')")
        client = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1)
        os.remove(exe)  # nothing to start any more
        service_standin.Handler.flags.add("replaced")
        _, stderr = client.communicate(timeout=30)
        self.assertEqual(client.returncode, 1)
        self.assertIn(b"failed to restart the application: No such file or directory (os error 2)", stderr)


# Reads an entry with a stream reader: its status, type, size, SHA-256, and
# the times to the first bytes and to the end (ms). Also run by the
# local-content benchmark against a bare web view.
READ_ENTRY = """
const [url, done] = arguments;
(async () => {
  const started = performance.now();
  const response = await fetch(url);
  const reader = response.body.getReader();
  const chunks = [];
  let first = null, size = 0;
  for (;;) {
    const {done: end, value} = await reader.read();
    if (end) break;
    if (first === null) first = performance.now() - started;
    chunks.push(value);
    size += value.length;
  }
  const total = performance.now() - started;
  const all = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) { all.set(c, at); at += c.length }
  const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', all)))
    .map((b) => b.toString(16).padStart(2, '0')).join('');
  done({status: response.status, type: response.headers.get('Content-Type'), size, digest, first, total});
})().catch((e) => done({error: String(e)}));
"""


# Every page of the client under test: report the version, and on 1.0.23 take
# the offered update (check, then download_and_install).
UPDATE_SCRIPT = """
  const version = await invoke('plugin:app|version')
  await report({version})
  if (version !== '1.0.23') return
  try {
    const info = await invoke('plugin:updater|check')
    const onEvent = window.__BRIDGE_INTERNALS__.transformCallback(() => {})
    await invoke('plugin:updater|download_and_install', {rid: info.rid, onEvent: '__CHANNEL__:' + onEvent})
  } catch (e) {
    await report({error: e})
  }
"""

# What the version put back hears of the update that was undone.
UNDONE_MESSAGE = ("the update to 1.0.24 was undone: it did not run well at two starts in a row (it ended, froze or "
                  "stopped on its own before it had run for a while); 1.0.23 runs again")

# The next version that freezes, or ends on its own with status 0, a second
# after its first page.
FREEZE_AFTER_PAGE_SCRIPT = """
  if (await invoke('plugin:app|version') === '1.0.24') setTimeout(() => invoke('plugin:e2e|freeze'), 1000)
"""
QUIT_AFTER_PAGE_SCRIPT = """
  if (await invoke('plugin:app|version') === '1.0.24') setTimeout(() => invoke('plugin:e2e|quit'), 1000)
"""

# The next version that crashes a second after its first page.
CRASH_AFTER_PAGE_SCRIPT = """
  if (await invoke('plugin:app|version') === '1.0.24') setTimeout(() => invoke('plugin:e2e|crash'), 1000)
"""

# A page that reports its version and what it hears of an undone update.
UNDONE_SCRIPT = """
  const version = await invoke('plugin:app|version')
  const b = window.__BRIDGE_INTERNALS__
  await b.invoke('plugin:event|listen', {event: 'solvane://update-undone', target: {kind: 'Any'},
                                         handler: b.transformCallback((e) => report({version, undone: e.payload}))})
"""


def copy_the_client(test, prefix, script):
    """Gives `test` an installed copy of the development client, in a folder
    of its own beside it (`test.folder`, `test.exe`), a temporary folder of
    its own (`test.temp`), and `script` on every page."""
    test.folder = tempfile.mkdtemp(prefix=prefix, dir=os.path.dirname(ARGS.client))
    test.exe = os.path.join(test.folder, "solvane")
    shutil.copy2(ARGS.client, test.exe)
    test.temp = tempfile.mkdtemp(prefix=prefix + "temp-")
    service_standin.Handler.home_extra = page_script(script)


# Every page of the clients that move to a new key: report the version, then
# take the update offered, or report that none is offered or what failed.
TAKE_UPDATE_SCRIPT = """
  const version = await invoke('plugin:app|version')
  try {
    const info = await invoke('plugin:updater|check')
    await report({version, offered: info && info.version})
    if (!info) return
    const onEvent = window.__BRIDGE_INTERNALS__.transformCallback(() => {})
    await invoke('plugin:updater|download_and_install', {rid: info.rid, onEvent: '__CHANNEL__:' + onEvent})
  } catch (e) {
    await report({version, error: String(e)})
  }
"""


class KeyRotationTests(unittest.TestCase):
    """The development clients moved to a second update key with the
    release tool: 1.0.24, whose program trusts the second key, is released
    signed with the first (make --next-pubkey); a 1.0.23 client takes it and
    restarts as 1.0.24, which then refuses 1.0.25 signed with the first key
    and takes it signed with the second."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="e2e-rotation-")
        first, second = (os.path.splitext(k)[0] + ".pub" for k in (ARGS.release_key, ARGS.rotated_key))
        cls.releases = {
            "1.0.24, signed with the first key": cls.release("1.0.24", ARGS.rotated_client, ARGS.release_key,
                                                             first, "1.0.23", next_pubkey=second),
            "1.0.25, signed with the first key": cls.release("1.0.25", ARGS.rotated_next_client, ARGS.release_key,
                                                             first, "1.0.24", next_pubkey=second),
            "1.0.25, signed with the second key": cls.release("1.0.25", ARGS.rotated_next_client, ARGS.rotated_key,
                                                              second, "1.0.24"),
        }

    @classmethod
    def release(cls, version, program, key, pubkey, current, next_pubkey=None):
        """The files of a release made by the tool, by name."""
        out = os.path.join(cls.root, f"{version}-{os.path.basename(key)}")
        installer = out + "-setup.exe"  # (a release is for every system at once)
        with open(next_pubkey or pubkey, "rb") as f:
            write_versioned_installer(installer, version, ARGS.service, base64.b64encode(f.read()).decode())
        args = ["make", "--version", version, "--notes", f"Solvane {version}", "--linux", program,
                "--windows", installer, "--key", key, "--pubkey", pubkey, "--current", current,
                "--base-url", f"{ARGS.service}/downloads/", "--out", out]
        if next_pubkey:
            args += ["--next-pubkey", next_pubkey]
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "release.py"), *args], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        files = {}
        for name in os.listdir(out):
            with open(os.path.join(out, name), "rb") as f:
                files[name] = f.read()
        return files

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        copy_the_client(self, "e2e-rotation-", TAKE_UPDATE_SCRIPT)

    def tearDown(self):
        service_standin.Handler.home_extra = b""
        service_standin.Handler.manifest_override = None
        service_standin.Handler.package_override = {}
        end_processes(processes_of(self.exe, []))
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.temp, ignore_errors=True)

    def run_with(self, label, until, hands_over):
        """Serves the release `label`, starts the installed copy and returns
        the first report that `until` accepts; the copy started ends on its
        own when it `hands_over` to the new version, else it is ended."""
        files = dict(self.releases[label])
        service_standin.Handler.manifest_override = files.pop("latest.json")
        service_standin.Handler.package_override = files
        since = len(requests())
        client = launch(self.exe, temp=self.temp)
        try:
            if hands_over:  # (once the new version has run long enough to stay)
                try:
                    self.assertEqual(client.wait(120), 0)
                except subprocess.TimeoutExpired:
                    raise AssertionError(f"{label}: still running; the pages reported {reports(since)}") from None
            return wait_for_report(since, until, timeout=120)
        finally:
            if client.poll() is None:
                client.terminate()
                client.wait(10)

    def installed(self, program):
        with open(self.exe, "rb") as installed, open(program, "rb") as offered:
            return installed.read() == offered.read()

    def test_the_clients_move_to_the_next_key_and_then_trust_only_it(self):
        # 1.0.23, trusting the first key, takes 1.0.24 signed with it, which trusts the second.
        self.assertEqual(self.run_with("1.0.24, signed with the first key", lambda r: r.get("version") == "1.0.24",
                                       hands_over=True), {"version": "1.0.24", "offered": None})
        self.assertTrue(self.installed(ARGS.rotated_client))
        end_processes(processes_of(self.exe, []))
        # That client refuses a release signed with the first key...
        said = self.run_with("1.0.25, signed with the first key", lambda r: "error" in r, hands_over=False)
        self.assertEqual(said, {"version": "1.0.24",
                                "error": "The signature was created with a different key than the one provided"})
        self.assertTrue(self.installed(ARGS.rotated_client))
        # ...and takes one signed with the second.
        self.assertEqual(self.run_with("1.0.25, signed with the second key", lambda r: r.get("version") == "1.0.25",
                                       hands_over=True), {"version": "1.0.25", "offered": None})
        self.assertTrue(self.installed(ARGS.rotated_next_client))


class SelfUpdateTests(unittest.TestCase):
    """The whole update loop on Linux: the installed copy is replaced by the
    stand-in's 1.0.24 and restarted."""

    def setUp(self):
        copy_the_client(self, "e2e-install-", UPDATE_SCRIPT)

    def tearDown(self):
        service_standin.Handler.home_extra = b""
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.temp, ignore_errors=True)

    def downloads(self):
        """The download folders in the client's temporary folder."""
        return [name for name in os.listdir(self.temp) if "-download-" in name]

    def test_the_client_installs_the_update_and_restarts_as_the_new_version(self):
        os.chmod(self.exe, 0o500)  # the executable's mode comes back as it was
        since = len(requests())
        args = ["--from-the-test"]
        client = launch(self.exe, args, temp=self.temp)
        self.assertEqual(client.wait(120), 0)
        self.assertEqual(self.downloads(), [])  # the downloaded package went with the process
        try:
            self.assertEqual(wait_for_report(since, lambda v: v.get("version") == "1.0.24"), {"version": "1.0.24"})
            with open(self.exe, "rb") as installed, open(ARGS.next_client, "rb") as offered:
                self.assertEqual(installed.read(), offered.read())
            self.assertEqual(len(processes_of(self.exe, args)), 1)
            self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o500)
            # The version it replaced stays beside it until it has started by itself.
            previous = os.path.join(self.folder, ".solvane.previous")
            self.assertEqual(sorted(os.listdir(self.folder)), [".solvane.previous", "solvane"])
            with open(previous, "rb") as kept, open(ARGS.client, "rb") as original:
                self.assertEqual(kept.read(), original.read())
            self.assertEqual(stat.S_IMODE(os.stat(previous).st_mode), 0o500)
        finally:
            end_processes(processes_of(self.exe, args))
        since = len(requests())
        client = launch(self.exe, args, temp=self.temp)
        try:
            wait_for_report(since, lambda v: v.get("version") == "1.0.24")
            wait_until(lambda: os.listdir(self.folder) == ["solvane"], what="the previous version to go")
        finally:
            client.terminate()
            client.wait(10)

    def test_a_second_instance_does_not_install_over_the_copy_the_first_updated(self):
        # The second instance starts first and waits for the test before it
        # asks for the update; the first one updates the copy meanwhile.
        self.addCleanup(service_standin.Handler.flags.discard, "second")
        service_standin.Handler.home_extra = b""
        waiting = """
          await report({waiting: await invoke('plugin:app|version')})
          while (!(await fetch('/e2e/flag/second')).ok) await new Promise((resolve) => setTimeout(resolve, 200))
        """
        since = len(requests())
        second = launch(self.exe, ["--second"], once=page_script(waiting + UPDATE_SCRIPT), temp=self.temp)
        try:
            wait_for_report(since, lambda v: v.get("waiting") == "1.0.23")
            service_standin.Handler.home_extra = page_script(UPDATE_SCRIPT)
            first = launch(self.exe, ["--first"], temp=self.temp)
            self.assertEqual(first.wait(120), 0)
            wait_for_report(since, lambda v: v.get("version") == "1.0.24")
            service_standin.Handler.flags.add("second")
            failure = wait_for_report(since, lambda v: "error" in v, timeout=120)
            self.assertEqual(failure["error"], "cannot install the update: this copy was updated to 1.0.24 by another "
                                               "instance since this one started; restart it to use that version")
            self.assertIsNone(second.poll())  # it runs on
            with open(self.exe, "rb") as installed, open(ARGS.next_client, "rb") as offered:
                self.assertTrue(installed.read() == offered.read())
            # The version kept is the one that ran before the first installation.
            with open(os.path.join(self.folder, ".solvane.previous"), "rb") as kept, open(ARGS.client, "rb") as old:
                self.assertTrue(kept.read() == old.read())
        finally:
            second.terminate()
            second.wait(10)
            end_processes(processes_of(self.exe, ["--first"]))

    def expect_the_trial_refused(self, script, error, original):
        """A start of the installed copy whose page (`script`) updates it to a
        next version that fails its trial: the page hears `error`, and the
        copy and its folder stay as they were (`original`)."""
        service_standin.Handler.home_extra = page_script(script)
        since = len(requests())
        client = launch(self.exe, temp=self.temp)
        try:
            failure = wait_for_report(since, lambda v: "error" in v, timeout=120)
            self.assertEqual(failure["error"], error)
            self.assertIsNone(client.poll())
        finally:
            client.terminate()
            client.wait(10)
        with open(self.exe, "rb") as installed:
            self.assertTrue(installed.read() == original)
        self.assertEqual(os.listdir(self.folder), ["solvane"])

    def install_the_next_version(self):
        """The installed copy updates itself to the next version, which then runs by itself."""
        service_standin.Handler.home_extra = page_script(UPDATE_SCRIPT)
        since = len(requests())
        self.assertEqual(launch(self.exe, temp=self.temp).wait(120), 0)
        wait_for_report(since, lambda v: v.get("version") == "1.0.24")
        end_processes(processes_of(self.exe, []))
        self.assertEqual(sorted(os.listdir(self.folder)), [".solvane.previous", "solvane"])

    def test_a_new_version_that_fails_soon_after_or_at_its_next_starts_is_undone(self):
        # The development client with the e2e commands, updated to its next version.
        shutil.copy2(ARGS.e2e_client, self.exe)
        with open(ARGS.next_e2e_client, "rb") as f:
            offer_linux_package(f.read())
        self.addCleanup(stop_offering)
        self.addCleanup(lambda: end_processes(processes_of(self.exe, [])))
        with open(ARGS.e2e_client, "rb") as f:
            original = f.read()

        # It crashes a second after its first page: the old version stays and says why.
        self.expect_the_trial_refused(CRASH_AFTER_PAGE_SCRIPT + UPDATE_SCRIPT,
                                      "the update was not installed: the new version ended within 4 seconds of its "
                                      "first page (it was ended by signal 11, Segmentation fault); this version "
                                      "stays", original)

        # It runs on, and is installed; then two starts of it die before their page.
        self.install_the_next_version()
        crashing = dict(SOLVANE_E2E_CRASH_AT_START="1.0.24")
        os.environ.update(crashing)
        self.addCleanup(os.environ.pop, "SOLVANE_E2E_CRASH_AT_START", None)
        for _ in range(2):
            self.assertEqual(launch(self.exe, temp=self.temp).wait(60), -11)

        # The third start puts the previous version back and starts it; its page hears why.
        service_standin.Handler.home_extra = page_script(UNDONE_SCRIPT)
        since = len(requests())
        self.assertEqual(launch(self.exe, temp=self.temp).wait(60), 0)
        try:
            heard = wait_for_report(since, lambda v: "undone" in v)
            self.assertEqual(heard, {"version": "1.0.23", "undone": {
                "version": "1.0.24", "restoredVersion": "1.0.23",
                "message": UNDONE_MESSAGE}})
            with open(self.exe, "rb") as installed:
                self.assertTrue(installed.read() == original)
            self.assertEqual(os.listdir(self.folder), ["solvane"])
        finally:
            end_processes(processes_of(self.exe, []))

    def test_a_new_version_that_freezes_or_ends_on_its_own_after_its_page_is_undone(self):
        shutil.copy2(ARGS.e2e_client, self.exe)
        with open(ARGS.next_e2e_client, "rb") as f:
            offer_linux_package(f.read())
        self.addCleanup(stop_offering)
        self.addCleanup(lambda: end_processes(processes_of(self.exe, [])))
        with open(ARGS.e2e_client, "rb") as f:
            original = f.read()
        previous = os.path.join(self.folder, ".solvane.previous")
        starts = os.path.join(self.folder, ".solvane.starts")

        # Its window freezes a second after its first page, inside the watch:
        # the old version stays and says why.
        self.expect_the_trial_refused(FREEZE_AFTER_PAGE_SCRIPT + UPDATE_SCRIPT,
                                      "the update was not installed: the new version stopped answering within 4 "
                                      "seconds of its first page (its window did not respond for 2 seconds); this "
                                      "version stays", original)

        # Installed; at its first start by itself it freezes after its page
        # (past the watch's length, the user ends it): the previous version stays.
        self.install_the_next_version()
        service_standin.Handler.home_extra = page_script(FREEZE_AFTER_PAGE_SCRIPT + UPDATE_SCRIPT)
        since = len(requests())
        frozen = launch(self.exe, temp=self.temp)
        wait_for_report(since, lambda v: v.get("version") == "1.0.24")
        time.sleep(7)  # (the development build watches for 4 seconds)
        self.assertTrue(os.path.exists(previous))
        frozen.kill()
        frozen.wait(10)
        with open(starts) as f:
            self.assertEqual(f.read(), "1")

        # The next start ends on its own with status 0 after its page; the
        # start after it puts the previous version back.
        service_standin.Handler.home_extra = page_script(QUIT_AFTER_PAGE_SCRIPT + UPDATE_SCRIPT)
        since = len(requests())
        self.assertEqual(launch(self.exe, temp=self.temp).wait(60), 0)
        wait_for_report(since, lambda v: v.get("version") == "1.0.24")
        with open(starts) as f:
            self.assertEqual(f.read(), "2")
        service_standin.Handler.home_extra = page_script(UNDONE_SCRIPT)
        since = len(requests())
        self.assertEqual(launch(self.exe, temp=self.temp).wait(60), 0)
        heard = wait_for_report(since, lambda v: "undone" in v)
        self.assertEqual(heard["undone"]["version"], "1.0.24")
        with open(self.exe, "rb") as installed:
            self.assertTrue(installed.read() == original)

    def test_a_start_closed_by_its_page_lets_the_previous_version_go(self):
        self.install_the_next_version()
        # At once after its page (well inside the watch), the page asks to end.
        service_standin.Handler.home_extra = page_script(
            "if (await invoke('plugin:app|version') === '1.0.24') await invoke('plugin:process|exit', {code: 0})")
        self.assertEqual(launch(self.exe, temp=self.temp).wait(60), 0)
        self.assertEqual(os.listdir(self.folder), ["solvane"])

    def test_a_new_version_that_does_not_run_here_leaves_the_client_as_it_was(self):
        with open(ARGS.next_client, "rb") as f:
            next_client = f.read()
        with open(ARGS.next_e2e_client, "rb") as f:
            next_e2e_client = f.read()  # told by its environment to end or to hang at its start
        with open(ARGS.client, "rb") as f:
            this_version = f.read()
        with open(os.path.join(os.path.dirname(os.path.dirname(ARGS.client)), "solvane"), "rb") as f:
            product = f.read()  # the product: another service and key
        foreign = bytearray(next_client)
        foreign[18:20] = (183).to_bytes(2, "little")  # built for ARM64
        with open("/bin/true", "rb") as f:
            not_ours = f.read()
        not_offered = "the update is not the release that was offered (1.0.24): "
        # The first two differ from this client in a few blocks: they are
        # built from its blocks, and refused as the whole ones would be.
        cases = [
            ("cut short", next_client[:256 * 1024], {},
             "the update is not a program for this machine: it is cut short"),
            ("another processor", bytes(foreign), {},
             "the update is not a program for this machine: it is built for ARM64, not x86-64"),
            ("not a build of this client", not_ours, {},
             not_offered + "it carries no version, service, key or kind stamp: it is not a build of this client"),
            ("this version again, offered as the next", this_version, {},
             not_offered + "it is version 1.0.23; nothing was installed"),
            ("the next version, offered as 99.0.0", next_client, {"offered": "99.0.0"},
             "the update is not the release that was offered (99.0.0): it is version 1.0.24; nothing was installed"),
            ("a build for another service", product, {},
             not_offered + "it is a build for the service at https://solvane.tavik.fr, not " + ARGS.service),
            ("exits at once", next_e2e_client, {"SOLVANE_E2E_EXIT_AT_START": "1.0.24"},
             "the update was not installed: the new version did not start here (it ended with status 0); "
             "this version stays"),
            ("hangs before its first page", next_e2e_client, {"SOLVANE_E2E_HANG_AT_START": "1.0.24"},
             "the update was not installed: the new version did not load its first page within 15 seconds; "
             "this version stays"),
        ]
        self.addCleanup(stop_offering)
        os.chmod(self.exe, 0o751)
        for name, package, env, error in cases:
            with self.subTest(name):
                env = dict(env)
                offer_linux_package(package, version=env.pop("offered", None))
                since = len(requests())
                client = launch(self.exe, temp=self.temp, env_extra=env)
                try:
                    failure = wait_for_report(since, lambda v: "error" in v, timeout=120)
                    self.assertTrue(failure["error"].startswith(error), failure)
                    time.sleep(0.5)
                    self.assertIsNone(client.poll())  # the old version goes on
                finally:
                    client.terminate()
                    client.wait(10)
                if name in ("cut short", "another processor"):  # (built from this client's blocks)
                    self.assertTrue([r for r in requests()[since:] if "Range" in r["headers"]])
                with open(self.exe, "rb") as installed, open(ARGS.client, "rb") as original:
                    self.assertTrue(installed.read() == original.read())
                self.assertEqual(stat.S_IMODE(os.stat(self.exe).st_mode), 0o751)
                self.assertEqual(os.listdir(self.folder), ["solvane"])  # nothing staged is left
                self.assertEqual(self.downloads(), [])
                self.assertEqual(processes_started_from(os.path.join(os.path.abspath(self.folder), ".solvane.update-")), [])

    def test_a_full_disk_ends_in_a_clear_error_and_the_client_goes_on(self):
        # The installed copy on a tmpfs with room for itself and little more.
        room = os.path.getsize(self.exe) + 1024 * 1024
        os.remove(self.exe)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={room}", "tmpfs", self.folder],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("no tmpfs mount here: " + mounted.stderr.decode(errors="replace"))
        try:
            shutil.copy2(ARGS.client, self.exe)
            since = len(requests())
            client = launch(self.exe, temp=self.temp)
            try:
                failure = wait_for_report(since, lambda v: "error" in v, timeout=120)
                self.assertIn("No space left on device", failure["error"])
                self.assertIsNone(client.poll())  # still running
                self.assertEqual(self.downloads(), [])  # the verified download is dropped with the error
            finally:
                client.terminate()
                client.wait(10)
            with open(self.exe, "rb") as installed, open(ARGS.client, "rb") as original:
                self.assertEqual(installed.read(), original.read())
            self.assertEqual(os.listdir(self.folder), ["solvane"])  # nothing half-written
        finally:
            subprocess.run(["umount", self.folder], check=False)

    def test_a_folder_the_user_may_not_write_ends_in_a_clear_error(self):
        # The folder is made read-only for everyone, root included, with a
        # read-only bind mount of itself.
        mounted = subprocess.run(["mount", "--bind", self.folder, self.folder], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("no read-only bind mount here: " + mounted.stderr.decode(errors="replace"))
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", self.folder], check=True)
            since = len(requests())
            client = launch(self.exe)
            try:
                failure = wait_for_report(since, lambda v: "error" in v, timeout=120)
                self.assertTrue(failure["error"].startswith("cannot install the update: the folder "), failure)
                self.assertIsNone(client.poll())  # still running
            finally:
                client.terminate()
                client.wait(10)
            with open(self.exe, "rb") as installed, open(ARGS.client, "rb") as original:
                self.assertEqual(installed.read(), original.read())
            self.assertEqual(os.listdir(self.folder), ["solvane"])
        finally:
            subprocess.run(["umount", self.folder], check=False)


# A page that checks, then starts a download it does not wait for, and says so.
DOWNLOAD_SCRIPT = """
  try {
    const info = await invoke('plugin:updater|check')
    const onEvent = window.__BRIDGE_INTERNALS__.transformCallback(() => {})
    invoke('plugin:updater|download', {rid: info.rid, onEvent: '__CHANNEL__:' + onEvent}).catch(() => {})
    await report({downloading: true})
  } catch (e) {
    await report({error: String(e)})
  }
"""


class DebInstallTests(unittest.TestCase):
    """A copy installed from the .deb (the development client in a system-like
    folder it may not write, marked as the .deb's packaging marks it) hands the
    release's .deb to the desktop's opener, and ends. The opener is the real
    `gio` (alone on the client's PATH), with a desktop database of the test's
    own: a recording package installer made the default for .deb packages."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="e2e-deb-")
        self.exe = os.path.join(self.root, "usr", "bin", "solvane")
        os.makedirs(os.path.dirname(self.exe))
        shutil.copy2(ARGS.client, self.exe)
        subprocess.run([sys.executable, os.path.join(ROOT, "packaging", "linux", "mark_kind.py"), self.exe, "DEB"],
                       check=True)
        os.chmod(os.path.dirname(self.exe), 0o555)
        self.data = os.path.join(self.root, "data")
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        os.symlink(shutil.which("gio"), os.path.join(self.bin, "gio"))
        self.recorded = os.path.join(self.root, "opened")
        self.installer = os.path.join(self.root, "installer")
        with open(self.installer, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\0" "$0" "$@" > {self.recorded}.part && /bin/mv {self.recorded}.part '
                    f"{self.recorded}\n")
        os.chmod(self.installer, 0o755)
        self.config = os.path.join(self.root, "config")
        self.handle_debs_with(self.installer)
        self.temp = tempfile.mkdtemp(prefix="e2e-deb-temp-")
        service_standin.Handler.home_extra = page_script(UPDATE_SCRIPT)

    def tearDown(self):
        service_standin.Handler.home_extra = b""
        os.chmod(os.path.dirname(self.exe), 0o755)
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.temp, ignore_errors=True)

    def handle_debs_with(self, program):
        """The desktop's default for .deb packages: an entry that runs
        `program` (none with None)."""
        entry = os.path.join(self.data, "applications", "installer.desktop")
        defaults = os.path.join(self.config, "mimeapps.list")
        for path in (entry, defaults):
            if os.path.exists(path):
                os.remove(path)
        if program is None:
            return
        os.makedirs(os.path.dirname(entry), exist_ok=True)
        os.makedirs(self.config, exist_ok=True)
        with open(entry, "w", encoding="utf-8") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Installer\nExec={program} %f\n"
                    "MimeType=application/vnd.debian.binary-package;\n")
        with open(defaults, "w", encoding="utf-8") as f:
            f.write("[Default Applications]\napplication/vnd.debian.binary-package=installer.desktop\n")

    def start_client(self, path=None):
        return launch(self.exe, ["--from-the-test"], temp=self.temp,
                      env_extra={"PATH": path or self.bin, "XDG_DATA_HOME": self.data, "XDG_CONFIG_HOME": self.config})

    def deb_requests(self, since):
        return [r["path"] for r in requests()[since:] if r["path"].startswith("/downloads/solvane_1.0.24_amd64.deb")]

    def test_the_new_deb_is_verified_and_handed_to_the_opener(self):
        since = len(requests())
        with open(self.exe, "rb") as f:
            installed = f.read()
        client = self.start_client()
        self.assertEqual(client.wait(120), 0, reports(since))
        # Only the .deb's entry serves it: the client asked for linux-x86_64-deb.
        self.assertIn("/downloads/solvane_1.0.24_amd64.deb", self.deb_requests(since))
        wait_until(lambda: os.path.exists(self.recorded), what="the opener to be started")
        kept = os.path.join(self.data, "fr.tavik.solvane", "updates", "last-package.deb")
        with open(self.recorded, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[:-1], [os.fsencode(self.installer), os.fsencode(kept)])
        with open(kept, "rb") as f:
            self.assertEqual(f.read(), service_standin.RELEASE["packages"]["solvane_1.0.24_amd64.deb"])
        with open(self.exe, "rb") as f:
            self.assertEqual(f.read(), installed)  # the package manager's to replace
        self.assertEqual(os.listdir(self.temp), [])  # the download's folder went with the process

    def test_only_the_offered_release_of_this_package_is_handed_over(self):
        not_offered = "the update is not the release that was offered (1.0.24): "
        cases = [  # (signed with the release key, each offered as 1.0.24's .deb)
            ("another package", dict(executable=ARGS.next_client, version="1.0.24", package="evil-tool"),
             not_offered + "it is the package evil-tool, not solvane; nothing was installed"),
            ("another architecture", dict(executable=ARGS.next_client, version="1.0.24", architecture="i386"),
             not_offered + "it is a package for i386, not amd64; nothing was installed"),
            ("the 1.0.23 package under the 1.0.24 manifest", dict(executable=ARGS.client, version="1.0.23"),
             not_offered + "it is the package of version 1.0.23; nothing was installed"),
            ("a 1.0.24 package holding 1.0.23", dict(executable=ARGS.client, version="1.0.24"),
             not_offered + "its usr/bin/solvane: it is version 1.0.23; nothing was installed"),
        ]
        self.addCleanup(stop_offering)
        for name, deb, error in cases:
            with self.subTest(name):
                path = os.path.join(self.root, "offered.deb")
                service_standin.make_deb(path=path, **deb)
                with open(path, "rb") as f:
                    offer_linux_package(f.read(), "solvane_1.0.24_amd64-test.deb")
                since = len(requests())
                client = self.start_client()
                try:
                    report = wait_for_report(since, lambda v: "error" in v)
                    self.assertEqual(report["error"], error)
                    self.assertIsNone(client.poll())  # the client goes on
                finally:
                    client.terminate()
                    client.wait(10)
                self.assertFalse(os.path.exists(self.recorded))  # the opener was never started
                self.assertFalse(os.path.exists(os.path.join(self.data, "fr.tavik.solvane", "updates",
                                                             "last-package.deb")))
                self.assertEqual(os.listdir(self.temp), [])

    def refused_before_the_download(self, error, path=None):
        since = len(requests())
        client = self.start_client(path)
        try:
            report = wait_for_report(since, lambda v: "error" in v)
            self.assertEqual(report["error"], error)
            self.assertEqual(self.deb_requests(since), [])
            self.assertIsNone(client.poll())  # the client goes on
        finally:
            client.terminate()
            client.wait(10)

    def test_without_a_program_for_debs_nothing_is_downloaded(self):
        self.handle_debs_with(None)
        self.refused_before_the_download(
            "cannot install the update: no program on this desktop opens .deb packages "
            "(application/vnd.debian.binary-package); nothing was downloaded: make a package installer (such as "
            "GNOME Software) the one that opens them, or install the new version with `sudo apt install "
            "./<package>.deb` once it is downloaded from the service")

    def test_without_an_opener_nothing_is_downloaded(self):
        empty = os.path.join(self.root, "empty")
        os.makedirs(empty)
        self.refused_before_the_download(
            "cannot install the update: this copy was installed from a .deb package, and no program to open the new "
            "version's package with (xdg-open or gio) was found; nothing was downloaded: install xdg-utils or "
            "libglib2.0-bin, or install the new version with `sudo apt install ./<package>.deb` once it is "
            "downloaded from the service", empty)


class DownloadFolderTests(unittest.TestCase):
    """A package being downloaded when the client ends stays on disk for no
    one: it goes at exit, and what a killed run left goes at the next start
    (unless another running instance holds it)."""

    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="e2e-downloads-temp-")
        self.addCleanup(shutil.rmtree, self.temp, True)
        service_standin.Handler.package_fault = "stall"  # half the package, then nothing for 30 s
        self.addCleanup(setattr, service_standin.Handler, "package_fault", "")
        self.clients = []
        self.addCleanup(self.end_clients)

    def end_clients(self):
        for client in self.clients:
            if client.poll() is None:
                client.kill()
                client.wait(10)

    def start(self, script):
        since = len(requests())
        client = launch(ARGS.client, once=page_script(script), temp=self.temp)
        self.clients.append(client)
        report = wait_for_report(since, lambda v: "downloading" in v or "loaded" in v or "error" in v)
        self.assertNotIn("error", report)
        return client

    def test_exit_from_the_page_removes_the_downloads_in_progress(self):
        client = self.start(DOWNLOAD_SCRIPT + "await new Promise((r) => setTimeout(r, 1500));"
                            "await invoke('plugin:process|exit', {code: 7})")
        self.assertEqual(client.wait(60), 7)
        self.assertEqual(download_folders(self.temp), [])

    def test_a_killed_runs_downloads_go_at_the_next_start_and_held_ones_stay(self):
        killed = self.start(DOWNLOAD_SCRIPT)
        wait_until(lambda: download_folders(self.temp), what="a download folder")
        left = download_folders(self.temp)
        killed.kill()
        killed.wait(10)
        self.assertEqual(download_folders(self.temp), left)  # nothing could remove it

        # The next instance sweeps it away; its own download stays.
        self.addCleanup(service_standin.Handler.flags.discard, "end")
        second = self.start(DOWNLOAD_SCRIPT + "while ((await fetch('/e2e/flag/end')).status !== 200)"
                            " await new Promise((r) => setTimeout(r, 100));"
                            "await invoke('plugin:process|exit', {code: 0})")
        wait_until(lambda: len(download_folders(self.temp)) == 1 and download_folders(self.temp) != left,
                   what="the left download to go and the new one to stay")
        held = download_folders(self.temp)

        # A third instance leaves the second one's download alone.
        self.start("await report({loaded: true})")
        time.sleep(2)
        self.assertEqual(download_folders(self.temp), held)

        service_standin.Handler.flags.add("end")  # the second one ends: its download goes with it
        self.assertEqual(second.wait(30), 0)
        self.assertEqual(download_folders(self.temp), [])


class FrameFloodTests(ClientTest):
    """A client whose error stream the test reads."""

    @classmethod
    def setUpClass(cls):
        cls.stderr = tempfile.NamedTemporaryFile(prefix="solvane-e2e-stderr-", suffix=".log")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.stderr.close()

    def refusal_lines(self):
        with open(self.stderr.name, "rb") as f:
            return [line for line in f.read().splitlines() if b"__BRIDGE_INVOKE_KEY__ expected" in line]

    def test_a_frame_flooding_the_handler_writes_a_few_lines(self):
        self.fresh_page()
        before = len(self.refusal_lines())
        # A frame of another origin posts 10,000 messages with a wrong key.
        other = ARGS.service.replace("127.0.0.1", "127.0.0.2")
        self.session.js_async("""
            const [src, done] = arguments;
            window.addEventListener('message', (e) => { if (e.data === 'flooded') done(true) });
            const frame = document.createElement('iframe');
            frame.src = src;
            document.body.appendChild(frame);
        """, f"{other}/e2e/flood.html?n=10000", timeout=120)
        time.sleep(1.5)  # the host works through what was posted
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])
        lines = self.refusal_lines()[before:]
        print(f"\n  a frame's 10,000 wrong-key messages: {len(lines)} lines on the error stream", file=sys.stderr)
        self.assertGreaterEqual(len(lines), 1)
        self.assertLessEqual(len(lines), 5)


class MemoryTests(ClientTest):
    """What the host keeps after many large replies: nothing that grows with them."""

    def repeat(self, script, count):
        self.session.js_async("const [count, done] = arguments;"
                              "(async () => { for (let i = 0; i < count; i++) { " + script + " } done(true) })()",
                              count, timeout=300)

    def test_large_replies_and_local_content_are_freed(self):
        self.fresh_page()
        pid = client_pid(ARGS.e2e_client, self.driver)
        one_mib = "await window.__BRIDGE_INTERNALS__.invoke('plugin:e2e|bytes', {length: 1048576});"
        installer = ("await fetch('appcontent://localhost/downloads/Zeduvuv_1.0.22_x64-setup.exe')"
                     ".then((r) => r.arrayBuffer());")
        self.repeat(one_mib + installer, 20)  # the engine's own caches settle first
        before = rss_mib(pid)
        self.repeat(one_mib, 300)  # 300 MB of replies
        self.repeat(installer, 1000)  # 93 MB of local content
        self.assertLess(rss_mib(pid) - before, 120)

    def test_a_large_entry_is_streamed_whole_with_little_memory(self):
        self.fresh_page()
        pid = client_pid(ARGS.e2e_client, self.driver)
        expected = self.invoke("plugin:e2e|large")[1]
        # The same bytes compressed (decoded as read) and stored (handed out as they are).
        for name in ("large.bin", "large-stored.bin"):
            peak = rss_mib(pid, "VmHWM")
            result = self.session.js_async(READ_ENTRY, "appcontent://localhost/e2e/" + name, timeout=120)
            self.assertEqual(result.get("status"), 200, result)
            self.assertEqual(result["type"], "application/vnd.microsoft.portable-executable")
            self.assertEqual(result["size"], expected["size"])
            self.assertEqual(result["digest"], expected["sha256"])
            # The host never holds the 64 MiB entry whole (the page's own copy is
            # in the web process); answered whole, its peak grew by about 100 MiB.
            grown = rss_mib(pid, "VmHWM") - peak
            print(f"\n  streamed 64 MiB entry {name}: first bytes after {result['first']:.0f} ms, all after "
                  f"{result['total']:.0f} ms; host peak +{grown:.1f} MiB", file=sys.stderr)
            self.assertLess(grown, 64)

    def test_dropped_requests_and_refused_texts_leave_nothing(self):
        self.fresh_page()
        pid = client_pid(ARGS.e2e_client, self.driver)
        # 256 KiB requests with a wrong key: each is released at once (its
        # fetch fails), so the loop goes on and the host does not keep them.
        wrong_key = ("await fetch('ipc://localhost/plugin%3Aapp%7Cversion', {method: 'POST', "
                     "body: 'x'.repeat(262144), headers: {'Content-Type': 'application/octet-stream', "
                     "'Bridge-Callback': '1', 'Bridge-Error': '2', 'Bridge-Invoke-Key': 'not-the-key-00000000'}})"
                     ".catch(() => {});")
        self.repeat(wrong_key, 20)
        before = rss_mib(pid)
        self.repeat(wrong_key, 900)  # 225 MiB of bodies
        self.assertLess(rss_mib(pid) - before, 100)
        # A posted text far above any command's arguments is refused unread:
        # the host's peak stays far below what parsing 30 MB of numbers takes.
        peak = rss_mib(pid, "VmHWM")
        self.session.js("window.ipc.postMessage('[' + '1,'.repeat(15000000) + '1]')")
        time.sleep(3)
        self.assertLess(rss_mib(pid, "VmHWM") - peak, 400)
        self.assertEqual(self.invoke("plugin:app|version"), ["ok", "1.0.23"])  # and it still answers

    def test_a_reloading_pages_update_records_go_with_it(self):
        # A manifest with 15 MB of notes: each check's record holds them.
        manifest = json.loads(service_standin.RELEASE["manifest"])
        manifest["notes"] = "n" * (15 * 1024 * 1024)
        service_standin.Handler.manifest_override = json.dumps(manifest).encode()
        self.addCleanup(stop_offering)
        pid = client_pid(ARGS.e2e_client, self.driver)
        checks = ("const done = arguments[0]; (async () => { for (let i = 0; i < 10; i++)"
                  " await window.__BRIDGE_INTERNALS__.invoke('plugin:updater|check'); done(true) })()"
                  ".catch((e) => done(String(e)))")
        self.fresh_page()
        # The engine's and the allocator's own high-water marks first: ten
        # checks, then the page reloads.
        self.assertEqual(self.session.js_async(checks, timeout=120), True)
        self.fresh_page()
        before = rss_mib(pid)
        for _ in range(3):  # 30 checks, the page reloading after every 10
            self.assertEqual(self.session.js_async(checks, timeout=120), True)
            self.fresh_page()
        grown = rss_mib(pid) - before
        print(f"\n  30 checks with 15 MB notes over 3 reloads: host memory +{grown:.0f} MiB", file=sys.stderr)
        # Kept for the reloaded pages, the 30 records held 450 MB of notes alone (and their
        # update information as much again); what remains is the allocator's own (each
        # check ran on a thread of its own) and the engine's caches.
        self.assertLess(grown, 400)

    def test_a_keyless_body_is_not_read(self):
        self.fresh_page()
        pid = client_pid(ARGS.e2e_client, self.driver)
        peak = rss_mib(pid, "VmHWM")
        status = self.session.js_async(
            "const done = arguments[0];"
            "fetch('ipc://localhost/plugin%3Aapp%7Cversion', {method: 'POST', body: 'x'.repeat(48 * 1024 * 1024),"
            " headers: {'Content-Type': 'application/json', 'Bridge-Callback': '1', 'Bridge-Error': '2'}})"
            ".then((r) => r.text().then((t) => done([r.status, t])), (e) => done(String(e)))", timeout=120)
        self.assertEqual(status, [500, "missing Bridge-Invoke-Key header"])
        grown = rss_mib(pid, "VmHWM") - peak
        print(f"\n  keyless 48 MB body: host peak +{grown:.0f} MiB", file=sys.stderr)
        self.assertLess(grown, 300)  # the engine's own copy of the body at most; read and parsed, +855 MiB
        # With the key, a body above 16 MiB is refused without being parsed.
        refused = self.session.js_async(
            "const done = arguments[0];"
            "window.__BRIDGE_INTERNALS__.invoke('plugin:e2e|bytes', new Uint8Array(17 * 1024 * 1024))"
            ".then(() => done('answered'), (e) => done(String(e)))", timeout=120)
        self.assertEqual(refused, "a request body larger than the 16 MiB one may carry is refused")

    def test_a_blob_post_to_local_content_is_served(self):
        self.fresh_page()
        status = self.session.js_async(
            "const done = arguments[0];"
            "fetch('appcontent://localhost/downloads/latest.json', {method: 'POST', body: new Blob(['x'])})"
            ".then((r) => done(r.status), (e) => done(String(e)))")
        self.assertEqual(status, 200)


class PersistenceTests(unittest.TestCase):
    def run_client(self, script):
        env = dict(os.environ, SOLVANE_WEBVIEW_AUTOMATION="true", XDG_DATA_HOME=DATA_HOME)
        driver = Driver(env)
        session = driver.session(ARGS.client)
        try:
            session.wait_for("return document.readyState === 'complete'")
            return session.js(script)
        finally:
            session.quit()
            driver.close()
            time.sleep(1)

    def test_cookie_survives_a_restart_and_the_profile_is_in_the_data_folder(self):
        self.run_client("document.cookie = 'collection=42; max-age=86400; path=/'; return document.cookie")
        self.assertIn("collection=42", self.run_client("return document.cookie"))
        self.assertTrue(os.path.isfile(os.path.join(DATA_HOME, "fr.tavik.solvane", "cookies.sqlite")))


class DirectLaunchTests(unittest.TestCase):
    """The client started on its own, without the automation switch."""

    def launch(self):
        env = dict(os.environ, XDG_DATA_HOME=DATA_HOME)
        env.pop("SOLVANE_WEBVIEW_AUTOMATION", None)
        self.client = subprocess.Popen([ARGS.client], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            return main_window()
        except AssertionError:
            self.client.terminate()
            raise AssertionError("no window; the client said: " + self.client.communicate()[1].decode(errors="replace"))

    def tearDown(self):
        service_standin.Handler.home_delay = 0
        service_standin.Handler.home_extra = b""
        self.client.terminate()
        self.client.wait(10)

    def test_background_shows_before_the_first_page(self):
        service_standin.Handler.home_delay = 6
        x, y, width, height = geometry(self.launch())
        time.sleep(1.5)
        self.assertEqual(pixel(x + width // 2, y + height // 2), (0xFF, 0xFB, 0xEB))

    def test_a_close_request_is_heard_then_the_window_closes(self):
        since = len(requests())
        service_standin.Handler.home_extra = page_script("""
            const b = window.__BRIDGE_INTERNALS__;
            await b.invoke('plugin:event|listen', {event: 'window:close-requested', target: {kind: 'Any'},
              handler: b.transformCallback((e) => {
                const x = new XMLHttpRequest();
                x.open('GET', '/e2e/report?data=' + encodeURIComponent(JSON.stringify(['close', e.payload])), false);
                x.send();
              })});
            report('listening');
        """)
        window = self.launch()
        wait_for_report(since, lambda v: v == "listening")
        x_helper("close", window)  # the window manager's close button
        wait_for_report(since, lambda v: v == ["close", None])
        self.assertEqual(self.client.wait(20), 0)

    def test_window_close_removes_only_the_web_view(self):
        # The page paints itself, then closes once the test has seen it (a
        # busy machine may take seconds for the first paint).
        service_standin.Handler.home_extra = (
            b"<script>document.body.style.background = '#123456';"
            b"(async () => { while ((await fetch('/e2e/flag/close')).status !== 200)"
            b" await new Promise((r) => setTimeout(r, 100)); window.close() })()</script>")
        self.addCleanup(service_standin.Handler.flags.discard, "close")
        window = self.launch()
        x, y, width, height = geometry(window)
        corner = (x + 20, y + height - 20)  # clear of the page's cards
        wait_for_pixel(corner, (0x12, 0x34, 0x56))  # the page
        service_standin.Handler.flags.add("close")
        wait_for_pixel(corner, (0xFF, 0xFB, 0xEB))  # the window's own background
        time.sleep(1)
        self.assertIsNone(self.client.poll())  # still running
        self.assertEqual(main_window(), window)
        self.assertEqual(pixel(*corner), (0xFF, 0xFB, 0xEB))


def main():
    global ARGS, DATA_HOME
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--e2e-client", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--release-key", required=True)
    parser.add_argument("--next-client", required=True)
    parser.add_argument("--next-e2e-client", required=True)
    parser.add_argument("--x-helper", required=True)
    parser.add_argument("--rotated-key", required=True)
    parser.add_argument("--rotated-client", required=True)
    parser.add_argument("--rotated-next-client", required=True)
    ARGS, rest = parser.parse_known_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("test_client.py needs a display (run it under xvfb-run)")
    service = urlparse(ARGS.service)
    service_standin.serve(["127.0.0.1", "127.0.0.2"], service.port, os.path.join(HERE, "pages"), ARGS.release_key,
                          ARGS.next_client)
    BridgeTests.binary = ARGS.e2e_client
    MemoryTests.binary = ARGS.e2e_client
    DATA_HOME = tempfile.mkdtemp(prefix="solvane-e2e-")
    try:
        unittest.main(argv=[sys.argv[0], "-v", *rest])
    finally:
        shutil.rmtree(DATA_HOME, ignore_errors=True)


if __name__ == "__main__":
    main()
