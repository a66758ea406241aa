#!/usr/bin/env python3
"""The real solvane.exe under wine with the test runtime beside it (a stand-in
WebView2 loader of the tests, never shipped): what the client asked of the
runtime (environment, settings, scripts before the first navigation, the
window), and the page's side played through the runtime's control channel:
invocations over http://ipc.localhost (from the page and from a worker) and
the post-message transport, events, local content, new-window and close
requests, focus, visibility and position as the window changes, and exit
with a code. The end-
to-end client (the product plus the e2e command group and a 64 MiB local
entry) shows the parked channel message and the streamed entry.

usage: webview_test.py <solvane.exe> <solvane_e2e.exe>   (under an X server; both beside the test runtime)
"""
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_RUN = os.path.join(HERE, "..", "..", "scripts", "wine-run")
SERVICE = "https://solvane.tavik.fr"
DEFAULT_ARGUMENTS = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection"
CLIENT, E2E_CLIENT = sys.argv[1:3] if len(sys.argv) > 2 else (None, None)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Client:
    """One client process and its runtime's control channel."""

    def __init__(self, exe, environment=None):
        self.folder = tempfile.mkdtemp(prefix="solvane-webview-")
        port_file = os.path.join(self.folder, "port")
        env = dict(os.environ, SOLVANE_TEST_RUNTIME_PORT_FILE=windows_path(port_file), **(environment or {}))
        self.process = subprocess.Popen([WINE_RUN, exe], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        deadline = time.time() + 120
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if self.process.poll() is not None or time.time() > deadline:
                raise AssertionError("the client did not create a web view: " + self.stop())
            time.sleep(0.2)
        self.socket = socket.create_connection(("127.0.0.1", int(open(port_file).read())), timeout=120)
        self.reader = self.socket.makefile("rb")
        # (A page acts once its document has loaded, as a real one does.)
        self.wait_for(lambda s: s.get("loadsCompleted"), "the first page")
        self.key = re.search(r"const invokeKey = JSON\.parse\('\"([^\"]+)\"'\)",
                             "\n".join(self.state()["scripts"])).group(1)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        _, err = self.process.communicate(timeout=60)
        return err.decode(errors="replace")

    def call(self, **op):
        self.socket.sendall((json.dumps(op) + "\n").encode())
        return json.loads(self.reader.readline())

    def state(self):
        return self.call(op="state")

    def wait_for(self, ready, what, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            state = self.state()
            if ready(state):
                return state
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)

    def request(self, url, method="GET", headers=(), body=None, piece=65536, digest=False, source="document",
                whole=False):
        """The client's reply to a request raised as the page (or, with
        source="worker", as from a service worker): (head, body or its SHA-256
        and size, what reading it cost). `whole`: the reply is read as the
        real runtime reads it, on a thread of its own, rewound first and
        collected whole."""
        op = {"op": "request", "url": url, "method": method, "headers": [list(h) for h in headers], "piece": piece,
              "source": source, "whole": whole}
        if body is not None:
            op["body"] = body
        self.socket.sendall((json.dumps(op) + "\n").encode())
        head = json.loads(self.reader.readline())
        if "status" not in head:
            return head, None, None
        hasher, data, pieces = hashlib.sha256(), bytearray(), 0
        while True:
            n = int(self.reader.readline())
            if n == 0:
                break
            chunk = self.reader.read(n)
            pieces += 1
            if digest:
                hasher.update(chunk)
            else:
                data += chunk
        cost = json.loads(self.reader.readline())
        cost["pieces"] = pieces
        return head, (hasher.hexdigest() if digest else bytes(data)), cost

    def invoke(self, command, args=None, origin=SERVICE, key=None, callback=1, error=2):
        quoted = "".join(c if c.isalnum() or c in "-_.~" else "%%%02X" % ord(c) for c in command)
        headers = [("Content-Type", "application/json"), ("Bridge-Callback", str(callback)),
                   ("Bridge-Error", str(error)), ("Bridge-Invoke-Key", key or self.key), ("Origin", origin)]
        head, body, _ = self.request("http://ipc.localhost/" + quoted, "POST", headers, json.dumps(args or {}))
        return head, body

    def executed(self, since=0):
        return self.call(op="executed", **{"from": since})

    def post(self, command, args, callback, error=2, key=None, source=SERVICE + "/home"):
        """An invocation over the post-message transport, as the page's bridge sends it."""
        text = json.dumps({"cmd": command, "callback": callback, "error": error, "payload": args,
                           "options": None, "__BRIDGE_INVOKE_KEY__": key or self.key})
        return self.call(op="message", text=text, source=source)

    def script_for(self, callback, since, timeout=30):
        """The first script evaluated since `since` that runs `callback`."""
        needle = f"runCallback({callback},"
        deadline = time.time() + timeout
        while time.time() < deadline:
            for script in self.executed(since):
                if needle in script:
                    return script
            time.sleep(0.1)
        raise AssertionError(f"no script ran callback {callback}")


# Runs each script (a JSON list on standard input) in a context whose window
# is a child frame's (its top is another window), and prints what each left
# on the window: the names it defined.
CHILD_FRAME_JS = """
const vm = require('vm')
const scripts = JSON.parse(require('fs').readFileSync(0, 'utf8'))
const left = scripts.map((script) => {
  const window = {top: {}, chrome: {webview: {postMessage() {}}}}
  vm.runInNewContext(script, {window})
  return Object.getOwnPropertyNames(window).filter((name) => !['top', 'chrome'].includes(name))
})
console.log(JSON.stringify(left))
"""


def header(head, name):
    for line in head["headers"].split("\r\n"):
        key, _, value = line.partition(": ")
        if key.lower() == name.lower():
            return value
    return None


class Product(unittest.TestCase):
    """solvane.exe, started once for the tests of this class, in French."""

    @classmethod
    def setUpClass(cls):
        cls.client = Client(CLIENT, {"LANG": "fr_FR.UTF-8", "LC_ALL": "fr_FR.UTF-8"})

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()

    def test_environment_settings_scripts_and_window(self):
        state = self.client.state()
        # A runtime was found: no missing-runtime dialog.
        dialogs = subprocess.run(["xdotool", "search", "--name", "^Error$"], capture_output=True, text=True).stdout
        self.assertEqual(dialogs.strip(), "")
        env = state["environment"]
        local = subprocess.run([WINE_RUN, "cmd", "/c", "echo %LOCALAPPDATA%"], capture_output=True,
                               text=True).stdout.strip()
        self.assertEqual(env["dataFolder"], local + "\\fr.tavik.solvane")
        self.assertIsNone(env["browserFolder"])
        self.assertEqual(env["arguments"], DEFAULT_ARGUMENTS)
        self.assertEqual(env["language"], env["userLocale"])
        self.assertEqual(env["language"], "fr-FR")
        self.assertEqual(env["apartment"], "STA")
        settings = state["settings"]
        self.assertTrue(settings["UserAgent"].endswith(" ViduzivIzarari/1.0"))
        expected = {"IsScriptEnabled": True, "AreDevToolsEnabled": False, "AreDefaultContextMenusEnabled": True,
                    "IsZoomControlEnabled": False, "IsPinchZoomEnabled": False, "IsSwipeNavigationEnabled": False,
                    "IsGeneralAutofillEnabled": True, "IsWebMessageEnabled": True}
        self.assertEqual({k: settings.get(k) for k in expected}, expected)
        controller = state["controller"]
        self.assertEqual(controller["background"], [255, 251, 235, 255])
        self.assertEqual(controller["backgroundAtCreation"], "FFFFFBEB")  # before the first paint
        self.assertNotIn("offMainThread", state)  # every call into the runtime from its own thread
        self.assertTrue(controller["allowExternalDrop"])  # the drops reach the runtime's own window
        self.assertTrue(controller["visible"] and controller["parentIsChild"])
        # The runtime's events the client listens to (not the title's: it keeps its own).
        self.assertEqual(sorted(state["subscribed"]),
                         ["ContentLoading", "NavigationCompleted", "NavigationStarting", "NewWindowRequested",
                          "ProcessFailed", "WebMessageReceived", "WebResourceRequested", "WindowCloseRequested"])
        # The page scripts, all registered before the one navigation to /home.
        scripts = state["scripts"]
        self.assertIn("window.chrome.webview.postMessage(s)", scripts[0])
        self.assertTrue(any("__BRIDGE_INTERNALS__" in s for s in scripts))
        self.assertIn("solvane-drop", scripts[-1])  # the page's side of file drops
        self.assertEqual(state["navigations"], [{"url": SERVICE + "/home", "scriptsBefore": len(scripts)}])
        # The runtime runs them in every frame: each does its work only in the top
        # document. Run as a child frame would run them, they leave nothing behind.
        for script in scripts:
            self.assertTrue(script.startswith("(function () {\nif (window !== window.top) return\n"), script[:80])
        child = subprocess.run(["node", "-e", CHILD_FRAME_JS], input=json.dumps(scripts), capture_output=True,
                               text=True, check=True)
        self.assertEqual(json.loads(child.stdout), [[] for _ in scripts], child.stderr)
        # Requests of every source, workers' too, through the filter that can say so.
        self.assertEqual([(f["uri"], f["sourceKinds"]) for f in state["filters"]],
                         [("http://ipc.*", 0xFFFFFFFF), ("http://appcontent.*", 0xFFFFFFFF)])
        self.assertNotIn("olderFilters", state)
        window = state["window"]
        scale = window["dpi"] / 96
        self.assertEqual(window["title"], "Solvane")
        self.assertEqual(window["client"], [round(1280 * scale), round(840 * scale)])
        self.assertEqual(window["host"], window["client"])
        self.assertEqual(controller["bounds"], [0, 0] + window["client"])
        self.assertIn(window["awareness"], PER_MONITOR)
        self.assertEqual(window["minimumClient"], [round(960 * scale), round(640 * scale)])
        # The page's own title is not followed.
        self.assertEqual(self.client.call(op="title", title="Autre titre"), {"listeners": 0})
        self.assertEqual(self.client.state()["window"]["title"], "Solvane")

    def test_invocations_over_the_custom_scheme(self):
        head, body = self.client.invoke("plugin:app|version")
        self.assertTrue(head["deferred"])
        self.assertEqual((head["status"], body), (200, b'"1.0.23"'))
        self.assertEqual(header(head, "Bridge-Response"), "ok")
        self.assertEqual(header(head, "Access-Control-Allow-Origin"), "*")
        # Arguments travel in the request's body.
        head, body = self.client.invoke("plugin:path|extname", {"path": "archive.tar.gz"})
        self.assertEqual((head["status"], body), (200, b'"gz"'))
        # A wrong key: an answer the page's fetch cannot read (no body, no
        # access-control header), and nothing goes to the network.
        head, body = self.client.invoke("plugin:app|version", key="not-the-key-00000000")
        self.assertEqual((head["status"], head["content"], body), (403, False, b""))
        self.assertIsNone(header(head, "Access-Control-Allow-Origin"))
        # A service worker's invocation reaches the bridge like the page's.
        headers = [("Content-Type", "application/json"), ("Bridge-Callback", "1"), ("Bridge-Error", "2"),
                   ("Bridge-Invoke-Key", self.client.key), ("Origin", SERVICE)]
        head, body, _ = self.client.request("http://ipc.localhost/plugin%3Aapp%7Cversion", "POST", headers, "{}",
                                            source="worker")
        self.assertEqual((head["status"], body), (200, b'"1.0.23"'))
        # A plain fetch without the key.
        head, body, _ = self.client.request("http://ipc.localhost/plugin%3Aapp%7Cversion", "POST",
                                            [("Origin", SERVICE)], "{}")
        self.assertEqual((head["status"], body), (500, b"missing Bridge-Invoke-Key header"))
        cases = [  # command, origin, reply
            ("plugin:app|version", "https://other.example", "Command plugin:app|version not allowed by ACL"),
            ("plugin:window|set_title", SERVICE, "Command plugin:window|set_title not allowed by ACL"),
            ("no_such_command", "http://appcontent.localhost", "Command no_such_command not found"),
        ]
        for command, origin, reply in cases:
            head, body = self.client.invoke(command, origin=origin)
            self.assertEqual(header(head, "Bridge-Response"), "error", command)
            self.assertEqual(json.loads(body), reply)
        head, _, _ = self.client.request("http://ipc.localhost/plugin%3Aapp%7Cversion", "GET")
        self.assertEqual(head["status"], 405)
        # Headers larger than the bridge takes: refused before anything else.
        huge = headers + [("X-Huge", "h" * (1 << 20))]
        head, body, _ = self.client.request("http://ipc.localhost/plugin%3Aapp%7Cversion", "POST", huge, "{}")
        self.assertEqual((head["status"], body),
                         (431, b"request headers larger than the 64 KiB one may carry are refused"))
        self.assertNotIn("offMainThread", self.client.state())  # every reply handed over on the runtime's thread

    def test_a_page_pays_one_preflight_per_address(self):
        # The runtime sends a CORS preflight before each cross-origin call
        # it does not remember one for: the client's answer is kept.
        # (Over more than the 5 s a preflight is kept for without the
        # answer's own age.)
        before = self.client.state().get("preflights", 0)
        for i in range(100):
            head, body = self.client.invoke("plugin:app|name")
            self.assertEqual(head.get("status"), 200, head)
            if i == 49:
                time.sleep(6)
        self.assertEqual(self.client.state()["preflights"] - before, 1)

    def test_post_message_and_events(self):
        since = len(self.client.executed())
        self.client.post("plugin:app|version", {}, callback=11)
        self.assertEqual(self.client.script_for(11, since), 'window.__BRIDGE_INTERNALS__.runCallback(11, "1.0.23")')
        # A listener registered and an event emitted: delivered as a script.
        self.client.post("plugin:event|listen", {"event": "news", "target": {"kind": "Any"}, "handler": 12},
                         callback=13)
        self.client.script_for(13, since)
        self.client.post("plugin:event|emit", {"event": "news", "payload": {"n": 42}}, callback=14)
        self.client.script_for(14, since)
        prefix = "window.__BRIDGE_INTERNALS__.deliverEvent("
        delivered = [s for s in self.client.executed(since) if s.startswith(prefix)
                     and json.loads(s[len(prefix):-1])["payload"] == {"n": 42}]
        self.assertTrue(delivered, "the event reached no script")
        self.assertNotIn("offMainThread", self.client.state())  # scripts evaluated on the runtime's thread only

    def test_a_message_is_judged_by_the_document_that_posted_it(self):
        # The web view shows the service's page; a message whose document is
        # elsewhere (a page being left, a frame) gets no rights from that.
        since = len(self.client.executed())
        self.client.post("plugin:app|version", {}, callback=31, error=32, source="http://127.0.0.2:9/e2e/blank.html")
        self.assertEqual(self.client.script_for(32, since),
                         'window.__BRIDGE_INTERNALS__.runCallback(32, "Command plugin:app|version not allowed by ACL")')
        self.client.post("plugin:app|version", {}, callback=33, error=34)
        self.assertEqual(self.client.script_for(33, since), 'window.__BRIDGE_INTERNALS__.runCallback(33, "1.0.23")')

    def test_local_content(self):
        head, body, _ = self.client.request("http://appcontent.localhost/desktop-splash.html")
        self.assertEqual(head["status"], 200)
        self.assertEqual(header(head, "Content-Type"), "text/html")
        self.assertIn(b"<html", body.lower())
        head, body, _ = self.client.request("http://appcontent.localhost/no/such/file.txt")
        self.assertEqual((head["status"], body), (500, b"asset not found: no/such/file.txt"))
        head, _, _ = self.client.request("http://elsewhere.example/")
        self.assertEqual(head, {"filtered": False})
        # A cross-origin fetch with a header of the page's own pays a
        # preflight, which local content does not answer for that header:
        # the runtime never sends the request.
        head, _, _ = self.client.request("http://appcontent.localhost/desktop-splash.html",
                                         headers=[("Origin", SERVICE), ("X-Page", "1")])
        self.assertTrue(head.get("corsRefused", "").startswith("the preflight's answer does not allow"), head)

    def test_new_window_is_handled_and_opens_nothing(self):
        self.assertEqual(self.client.call(op="newWindow", uri="https://other.example/"),
                         {"handled": True, "windowGiven": False})


# The process's own awareness: per-monitor, from its manifest (wine 8 reports
# PerMonitorV2 as per-monitor; Windows as V2 itself). Unaware without it.
PER_MONITOR = ("PerMonitorV2", "PerMonitor")


def set_dpi(dpi):
    """The DPI of wine's screen for the processes started from now on."""
    subprocess.run([WINE_RUN, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                    "/d", str(dpi), "/f"], capture_output=True, check=True)


class Scaled(unittest.TestCase):
    """solvane.exe on a screen of 144 DPI (150 %): drawn at that scale by
    itself (per-monitor aware), its sizes in physical pixels."""

    def test_sizes_and_scale_at_150_percent(self):
        width, height = (int(v) for v in subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                                                        text=True).stdout.split())
        if width < 2000 or height < 1400:  # (scripts/test gives the Windows tests a screen of 2560x1600)
            self.skipTest(f"a screen of {width}x{height} cannot hold the window at 150 %")
        set_dpi(144)
        try:
            client = Client(CLIENT)
        finally:
            set_dpi(96)
        try:
            window = client.state()["window"]
            self.assertIn(window["awareness"], PER_MONITOR)
            self.assertEqual(window["windowDpi"], 144)
            self.assertEqual(window["client"], [1920, 1260])
            self.assertEqual(window["minimumClient"], [1440, 960])
            since = len(client.executed())
            client.post("plugin:window|scale_factor", {}, callback=41)
            self.assertEqual(client.script_for(41, since), "window.__BRIDGE_INTERNALS__.runCallback(41, 1.5)")
        finally:
            client.stop()


class Lifecycle(unittest.TestCase):
    """Each test with a client of its own."""

    def test_close_request_destroys_only_the_web_view(self):
        client = Client(CLIENT)
        try:
            client.call(op="close")
            state = client.wait_for(lambda s: not s["window"]["hostAlive"], "the web view's window to go")
            self.assertTrue(state["window"]["mainAlive"])
            self.assertTrue(state["controller"]["closed"])
            self.assertIsNone(client.process.poll())
        finally:
            client.stop()

    def test_the_controller_is_closed_before_its_window_goes(self):
        end_file = os.path.join(tempfile.mkdtemp(prefix="solvane-webview-"), "end.json")
        client = Client(CLIENT, {"SOLVANE_TEST_RUNTIME_END_FILE": windows_path(end_file)})
        try:
            client.call(op="window", action="close")  # the user closes the window
            self.assertEqual(client.process.wait(60), 0)
        finally:
            client.stop()
        with open(end_file) as f:
            ended = json.load(f)
        self.assertEqual((ended.get("closed"), ended.get("closedWithItsWindow")), (True, True))
        shutil.rmtree(os.path.dirname(end_file), ignore_errors=True)

    def test_focus_visibility_and_position_follow_the_window(self):
        client = Client(CLIENT)
        try:
            state = client.wait_for(lambda s: s["controller"].get("focusMoves"), "the focus to move into the page")
            self.assertEqual(set(state["controller"]["focusMoves"]), {0})  # COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
            bounds = state["controller"]["bounds"]
            moves = len(state["controller"]["focusMoves"])

            client.call(op="window", action="minimize")
            state = client.wait_for(lambda s: s["controller"]["visibility"][-1] is False, "the web view to hide")
            self.assertEqual(state["controller"]["bounds"], bounds)  # hidden, not made 0x0
            client.call(op="window", action="restore")
            state = client.wait_for(lambda s: s["controller"]["visibility"][-1] is True, "the web view to show")
            self.assertEqual(state["controller"]["bounds"], bounds)

            client.call(op="window", action="move", x=40, y=30)
            client.wait_for(lambda s: s["controller"].get("parentMoved"), "the controller to hear of the move")
            client.call(op="window", action="activate")
            state = client.wait_for(lambda s: len(s["controller"]["focusMoves"]) > moves, "the focus on activation")
            self.assertNotIn("offMainThread", state)
        finally:
            client.stop()

    def fatal_run(self, env_extra, shot=None):
        """A start that ends in the fatal error box: the box is found by its
        title (a screenshot kept as `shot`), dismissed, and the process's
        status, error stream and the seconds until the box are returned."""
        env = dict(os.environ, **env_extra)
        process = subprocess.Popen([WINE_RUN, CLIENT], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        try:
            started, box = time.time(), ""
            while not box and time.time() < started + 120 and process.poll() is None:
                box = subprocess.run(["xdotool", "search", "--name", "^Error$"], capture_output=True,
                                     text=True).stdout.split("\n")[0].strip()
                time.sleep(0.3)
            self.assertTrue(box, "no message box titled Error")
            seconds = time.time() - started
            if shot:
                time.sleep(1)  # drawn
                subprocess.run(["import", "-window", "root", os.path.join(os.path.dirname(CLIENT), shot)], check=False)
            self.assertIsNone(process.poll())  # it waits for the user
            subprocess.run(["xdotool", "windowactivate", "--sync", box], capture_output=True)
            subprocess.run(["xdotool", "key", "--window", box, "Return"], capture_output=True)
            _, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
        return process.returncode, err.decode(errors="replace"), seconds

    def test_a_data_folder_that_cannot_be_written_is_the_start_ups_failure(self):
        local = subprocess.run([WINE_RUN, "cmd", "/c", "echo %LOCALAPPDATA%"], capture_output=True,
                               text=True).stdout.strip()
        status, err, _ = self.fatal_run({"SOLVANE_TEST_RUNTIME_DENY": local})
        self.assertEqual(status, 1)
        self.assertIn("Failed to setup app: the web view's data folder " + local + "\\fr.tavik.solvane cannot be "
                      "written: ", err)
        self.assertIn("(0x80070005)", err)

    def test_a_start_up_failure_is_shown_to_a_user_without_a_console(self):
        status, err, _ = self.fatal_run({"SOLVANE_TEST_RUNTIME_FAIL_ENVIRONMENT": "80004005"},
                                        shot="start-up-failure.png")
        self.assertEqual(status, 1)
        # The system's words and the code as the runtime's documentation gives it.
        self.assertIn("Failed to setup app: cannot create the WebView2 environment: ", err)
        self.assertIn("(0x80004005)", err)

    def first_page_of_a_client_started_meanwhile(self, port_file, process, before=None):
        """The control channel of a client whose port file appears (a
        relaunched or second instance), once its first page is under way;
        `before` runs once its first attempt at the environment is made."""
        deadline = time.time() + 120
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            self.assertLess(time.time(), deadline, "no second client")
            time.sleep(0.2)
        control = socket.create_connection(("127.0.0.1", int(open(port_file).read())), timeout=120)
        reader = control.makefile("rb")

        def state():
            control.sendall(b'{"op": "state"}\n')
            return json.loads(reader.readline())
        if before:
            before(state())
        while not state().get("navigations"):
            self.assertLess(time.time(), deadline, "the client made no page")
            time.sleep(0.2)
        found = state()
        control.sendall(b'{"op": "window", "action": "close"}\n')
        reader.readline()
        if process:
            self.assertEqual(process.wait(60), 0)
        control.close()
        return found

    def test_a_restart_shows_its_window_while_the_old_browser_process_winds_down(self):
        client = Client(CLIENT)
        port_file = os.path.join(client.folder, "port")
        try:
            open(port_file, "w").close()  # the new process writes its own
            client.post("plugin:process|restart", {}, callback=41)
            self.assertEqual(client.process.wait(60), 0)
            state = self.first_page_of_a_client_started_meanwhile(port_file, None)
        finally:
            client.stop()
        # The runtime refused the first attempt (the old process's browser
        # process still held the data folder), then made the environment.
        results = [a["result"] for a in state["environmentAttempts"]]
        self.assertEqual((results[0], results[-1]), (-2147019873, 0), results)  # 0x8007139F, then S_OK
        self.assertEqual(state["navigations"][0]["url"], SERVICE + "/home")
        time.sleep(3)  # (the next test's client finds the folder free)

    def test_a_second_instance_shows_its_window(self):
        first = Client(CLIENT)
        folder = tempfile.mkdtemp(prefix="solvane-webview-")
        port_file = os.path.join(folder, "port")
        try:
            # Made with the same options: the first one's browser process is shared.
            env = dict(os.environ, SOLVANE_TEST_RUNTIME_PORT_FILE=windows_path(port_file))
            second = subprocess.Popen([WINE_RUN, CLIENT], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            state = self.first_page_of_a_client_started_meanwhile(port_file, second)
            self.assertEqual([a["result"] for a in state["environmentAttempts"]], [0])
            self.assertIsNone(first.process.poll())

            # Made with other options: refused while the first one runs and its
            # browser process winds down, then made.
            os.remove(port_file)
            env["SOLVANE_TEST_RUNTIME_OPTIONS_TAG"] = "other"
            other = subprocess.Popen([WINE_RUN, CLIENT], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)

            def end_the_first(s):
                self.assertEqual(s["environmentAttempts"][0]["result"], -2147019873)
                first.call(op="window", action="close")
                self.assertEqual(first.process.wait(60), 0)
            state = self.first_page_of_a_client_started_meanwhile(port_file, other, end_the_first)
            results = [a["result"] for a in state["environmentAttempts"]]
            self.assertEqual((results[0], results[-1]), (-2147019873, 0), results)
        finally:
            first.stop()
            shutil.rmtree(folder, ignore_errors=True)
        time.sleep(3)

    def test_a_window_closed_while_the_web_view_is_made_ends_with_0_and_no_box(self):
        # The runtime answers "busy" for a while (several seconds of tries):
        # the user closes the window meanwhile.
        folder = tempfile.mkdtemp(prefix="solvane-webview-")
        port_file = os.path.join(folder, "port")
        env = dict(os.environ, SOLVANE_TEST_RUNTIME_PORT_FILE=windows_path(port_file),
                   SOLVANE_TEST_RUNTIME_BUSY="6:8007139F")
        process = subprocess.Popen([WINE_RUN, CLIENT], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        try:
            deadline = time.time() + 120
            while not (os.path.exists(port_file) and open(port_file).read().strip()) and time.time() < deadline:
                time.sleep(0.2)
            with socket.create_connection(("127.0.0.1", int(open(port_file).read())), timeout=60) as control:
                control.sendall((json.dumps({"op": "window", "action": "close"}) + "\n").encode())
                self.assertEqual(json.loads(control.makefile("rb").readline()), {"ok": True})
            _, err = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
            shutil.rmtree(folder, ignore_errors=True)
        self.assertEqual(process.returncode, 0, err)
        self.assertNotIn(b"Failed to setup app", err)

    def test_a_runtime_that_never_answers_ends_in_the_fatal_error(self):
        status, err, seconds = self.fatal_run({"SOLVANE_TEST_RUNTIME_SILENT": "1"})
        print(f"the fatal box after {seconds:.1f} s")
        self.assertEqual(status, 1)
        self.assertIn("Failed to setup app: the WebView2 runtime did not answer within 30 seconds", err)

    def test_a_browser_process_that_ends_is_replaced_and_a_render_process_reloads(self):
        client = Client(CLIENT)
        try:
            scripts = len(client.state()["scripts"])
            since = len(client.executed())
            client.post("plugin:event|listen", {"event": "news", "target": {"kind": "Any"}, "handler": 12},
                        callback=13)
            client.script_for(13, since)

            client.call(op="processFailed", kind=0)  # the browser process exited
            state = client.wait_for(lambda s: len(s["navigations"]) == 2 and s.get("loadsCompleted") == 2, "a new page")
            # A new environment and controller in the same window, the scripts again, then /home.
            self.assertEqual(len(state["environmentAttempts"]), 2)
            self.assertEqual(state["navigations"][1], {"url": SERVICE + "/home", "scriptsBefore": 2 * scripts})
            self.assertTrue(state["window"]["hostAlive"] and state["window"]["mainAlive"])
            head, body = client.invoke("plugin:app|version")
            self.assertEqual((head["status"], body), (200, b'"1.0.23"'))
            since = len(client.executed())
            client.post("plugin:event|emit", {"event": "news", "payload": 1}, callback=14)
            client.script_for(14, since)
            self.assertEqual([s for s in client.executed(since) if "{event: 'news'" in s], [])  # its listener went

            client.call(op="processFailed", kind=1)  # a render process exited: the page loads again
            client.wait_for(lambda s: s.get("reloads") == 1, "a reload")

            # Two more ends within the minute: the client gives up, and says why.
            client.call(op="processFailed", kind=0)
            client.wait_for(lambda s: len(s["navigations"]) == 3, "a third page")
            client.call(op="processFailed", kind=0)
            box, deadline = "", time.time() + 60
            while not box and time.time() < deadline:
                box = subprocess.run(["xdotool", "search", "--name", "^Error$"], capture_output=True,
                                     text=True).stdout.split("\n")[0].strip()
                time.sleep(0.3)
            self.assertTrue(box, "no message box titled Error")
            # Two more ends while the box is up (raised by the released web
            # view): nothing is made again, and there is still one box.
            client.call(op="processFailed", kind=0)
            client.call(op="processFailed", kind=0)
            time.sleep(2)
            boxes = subprocess.run(["xdotool", "search", "--name", "^Error$"], capture_output=True,
                                   text=True).stdout.split()
            self.assertEqual(boxes, [box])
            self.assertEqual(len(client.state()["environmentAttempts"]), 3)
            subprocess.run(["xdotool", "windowactivate", "--sync", box], capture_output=True)
            subprocess.run(["xdotool", "key", "--window", box, "Return"], capture_output=True)
            self.assertEqual(client.process.wait(60), 1)
        finally:
            err = client.stop()
        self.assertEqual(err.count("Failed to setup app"), 1, err)
        self.assertIn("Failed to setup app: the web view's browser process ended 3 times within a minute", err)

    def test_exit_with_a_code(self):
        client = Client(CLIENT)
        try:
            client.post("plugin:process|exit", {"code": 3}, callback=21)
            self.assertEqual(client.process.wait(60), 3)
        finally:
            client.stop()

    def test_parked_channel_message_and_streamed_entry(self):
        client = Client(E2E_CLIENT)
        try:
            since = len(client.executed())
            client.post("plugin:e2e|channel", {"onMessage": "__CHANNEL__:31", "json": [8192], "bytes": []},
                        callback=32)
            client.script_for(32, since)
            parked = client.script_for(31, since)
            data_id = re.search(r"'Bridge-Channel-Id': '(\d+)'", parked).group(1)
            headers = [("Content-Type", "application/json"), ("Bridge-Callback", "1"), ("Bridge-Error", "2"),
                       ("Bridge-Invoke-Key", client.key), ("Origin", SERVICE), ("Bridge-Channel-Id", data_id)]
            fetch = "http://ipc.localhost/plugin%3A__BRIDGE_CHANNEL__%7Cfetch"
            head, body, _ = client.request(fetch, "POST", headers, "null")
            self.assertEqual(head["status"], 200)
            self.assertEqual(body, b'"' + b"j" * 8190 + b'"')
            head, body, _ = client.request(fetch, "POST", headers, "null")
            self.assertEqual(json.loads(body), "data not found")

            _, expected = client.invoke("plugin:e2e|large")
            expected = json.loads(expected)
            for name in ("large.bin", "large-stored.bin"):
                head, digest, cost = client.request("http://appcontent.localhost/e2e/" + name, piece=16384,
                                                    digest=True)
                self.assertEqual(head["status"], 200, name)
                self.assertEqual((cost["bytes"], digest), (expected["size"], expected["sha256"]), name)
                growth = cost["workingSetPeak"] - cost["workingSetBefore"]
                print(f"{name}: {cost['bytes']} bytes in {cost['pieces']} pieces, working set grew by "
                      f"{growth / 2**20:.1f} MiB", file=sys.stderr)
                self.assertLess(growth, expected["size"] // 4, name)
                # Read the real runtime's way: the same bytes.
                head, digest, cost = client.request("http://appcontent.localhost/e2e/" + name, digest=True,
                                                    whole=True)
                self.assertEqual((head["agile"], head["rewound"]), (True, True), name)
                if head["length"] is None:  # a size not known is not answered as 0
                    self.assertEqual(head["stat"] & 0xFFFFFFFF, 0x80004001, name)  # E_NOTIMPL
                else:
                    self.assertEqual(head["length"], expected["size"], name)
                self.assertEqual((cost["bytes"], digest), (expected["size"], expected["sha256"]), name)
        finally:
            client.stop()


def set_light_theme(light):
    """Whether the user's apps are light, in wine's registry."""
    subprocess.run([WINE_RUN, "reg", "add", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize",
                    "/v", "AppsUseLightTheme", "/t", "REG_DWORD", "/d", str(int(light)), "/f"], capture_output=True,
                   check=True)


class ShellEvents(unittest.TestCase):
    """The window's and the web view's own notifications and file drops, heard
    by a page that listens; each test with a client of its own."""

    def setUp(self):
        self.client = Client(CLIENT)
        self.addCleanup(self.client.stop)

    def listen(self, names):
        since = len(self.client.executed())
        for i, name in enumerate(names):
            self.client.post("plugin:event|listen", {"event": name, "target": {"kind": "Window", "label": "main"},
                                                     "handler": 500 + i}, callback=600 + i)
        for i in range(len(names)):
            self.client.script_for(600 + i, since)

    def heard(self, since, name=None):
        """[event, payload] of each delivery evaluated since `since`."""
        out = []
        for script in self.client.executed(since):
            found = re.match(r'window\.__BRIDGE_INTERNALS__\.deliverEvent\(\{"event":"([^"]*)","payload":(.*),'
                             r'"list":\d+(,"ids":\[[\d,]*\])?\}\)$', script)
            if found and (name is None or found.group(1) == name):
                out.append([found.group(1), json.loads(found.group(2))])
        return out

    def wait_to_hear(self, since, event, payload=None):
        deadline = time.time() + 30
        while time.time() < deadline:
            heard = self.heard(since, event)
            if heard and (payload is None or [event, payload] in heard):
                return heard
            time.sleep(0.1)
        raise AssertionError(f"no {event} {payload}: heard {self.heard(since)[-5:]}")

    def test_resize_move_focus_scale_and_theme(self):
        # A page that does not listen is handed no script at all.
        since = len(self.client.executed())
        self.client.call(op="window", action="resize", width=1000, height=760, steps=20)
        self.client.call(op="window", action="move", x=60, y=50)
        self.client.call(op="window", action="deactivate")
        self.client.call(op="window", action="activate")
        time.sleep(0.5)
        self.assertEqual(self.client.executed(since), [])

        self.listen(["window:resized", "window:moved", "window:focused", "window:unfocused", "window:scale-changed",
                     "window:theme-changed"])
        since = len(self.client.executed())
        self.client.call(op="window", action="resize", width=1100, height=800, steps=200)  # a storm of sizes
        client = self.client.wait_for(lambda s: True, "the state")["window"]["client"]
        resized = self.wait_to_hear(since, "window:resized", {"width": client[0], "height": client[1]})
        self.assertLessEqual(len(resized), 50, resized)
        self.assertEqual(resized[-1][1], {"width": client[0], "height": client[1]})

        since = len(self.client.executed())
        self.client.call(op="window", action="move", x=40, y=30)
        moved = self.wait_to_hear(since, "window:moved")[-1][1]
        self.assertGreaterEqual((moved["x"], moved["y"]), (40, 30))  # the client area, inside the frame

        since = len(self.client.executed())
        self.client.call(op="window", action="deactivate")
        self.wait_to_hear(since, "window:unfocused", None)
        self.client.call(op="window", action="activate")
        self.wait_to_hear(since, "window:focused", None)

        since = len(self.client.executed())
        self.client.call(op="window", action="dpi", dpi=144)  # to a monitor at 150 %
        client = self.client.wait_for(lambda s: True, "the state")["window"]["client"]
        self.wait_to_hear(since, "window:scale-changed",
                          {"scaleFactor": 1.5, "size": {"width": client[0], "height": client[1]}})

        self.addCleanup(set_light_theme, True)
        since = len(self.client.executed())
        self.client.call(op="window", action="dark")
        self.wait_to_hear(since, "window:theme-changed", "dark")
        self.assertNotIn("offMainThread", self.client.state())

    def test_a_close_request_is_heard_then_the_window_closes(self):
        self.listen(["window:close-requested"])
        since = len(self.client.executed())
        self.client.call(op="window", action="close")
        self.wait_to_hear(since, "window:close-requested", None)
        self.assertEqual(self.client.process.wait(60), 0)

    def test_a_load_that_fails_is_heard_as_finished_on_its_error_page(self):
        self.listen(["webview:load-started", "webview:load-finished"])
        since = len(self.client.executed())
        self.assertEqual(self.client.call(op="failLoads", status=12), {"ok": True})  # the host cannot be reached
        self.client.call(op="processFailed", kind=1)  # a render process ended: the page loads again, and fails
        self.wait_to_hear(since, "webview:load-started", {"url": SERVICE + "/home"})
        state = self.client.state()
        self.assertEqual(state["loads"][-1], {"url": SERVICE + "/home", "failure": 12})
        self.assertTrue(state["window"]["hostAlive"] and state["window"]["mainAlive"])
        self.assertIsNone(self.client.process.poll())

    def test_a_load_is_heard_by_the_page_it_starts_in(self):
        self.listen(["webview:load-started"])
        since = len(self.client.executed())
        self.client.call(op="processFailed", kind=1)  # a render process ended: the page loads again
        self.wait_to_hear(since, "webview:load-started", {"url": SERVICE + "/home"})

    def page_drags(self, since):
        """The drag events the runtime handed to the page since `since`."""
        return self.client.state().get("pageDrags", [])[since:]

    def post_as_the_drop_script(self, drags, units=None):
        """Posts what the page's drop script posts for these drag events (it
        is run in a JavaScript engine by the Linux suite): each step of an
        outside drag of files, the drop with its files as File objects."""
        token = re.search(r"'\\u0001solvane-drop ([0-9a-f]+) '", "\n".join(self.client.state()["scripts"])).group(1)
        prefix = "\x01solvane-drop " + token + " "
        for d in drags:
            if not d.get("files", True):
                continue
            step = {"dragenter": "enter", "dragover": "over", "dragleave": "leave", "drop": "drop"}[d["type"]]
            text = prefix + step + ("" if step == "leave" else f" {d['x']} {d['y']}")
            op = {"source": SERVICE + "/home", "text": text}
            if step == "drop":
                op["paths"] = d["paths"] if units is None else d["paths"][:-1]
                if units is not None:
                    op["units"] = units
            self.assertEqual(self.client.call(op="message", **op), {"ok": True})

    def test_files_dropped_from_another_application_arrive_as_their_paths(self):
        self.listen(["drop:entered", "drop:over", "drop:dropped", "drop:left"])
        host = self.client.state()["window"]["host"]
        # The runtime's own window covers the web view and takes the drag:
        # external drops stay on, and the page hands the files over.
        self.assertTrue(self.client.state()["controller"]["allowExternalDrop"])
        self.assertIn("solvane-drop", "\n".join(self.client.state()["scripts"]))
        since, drags_since = len(self.client.executed()), len(self.page_drags(0))
        # Two files: a name with spaces and one with an unpaired surrogate,
        # which a Windows file name may hold.
        lone = [ord(c) for c in "C:\\films\\"] + [0xD800] + [ord(c) for c in ".mkv"]
        done = self.client.call(op="drag", paths=["C:\\films\\épisode 1.mkv"], units=lone)
        self.assertEqual(done["effect"], 1, done)  # DROPEFFECT_COPY
        self.assertNotIn("refusedDrags", self.client.state())
        drags = self.page_drags(drags_since)
        self.assertEqual((drags[0]["type"], drags[-1]["type"]), ("dragenter", "drop"), drags)
        self.assertEqual(len(drags[-1]["paths"]), 2)
        self.post_as_the_drop_script(drags, units=lone)
        heard = self.wait_to_hear(since, "drop:dropped")
        kinds = [e[0] for e in self.heard(since)]
        self.assertEqual(kinds[0], "drop:entered", kinds)
        self.assertEqual(kinds[-1], "drop:dropped", kinds)
        self.assertTrue(set(kinds[1:-1]) <= {"drop:over"}, kinds)
        # The names are not the page's to read before the drop.
        self.assertEqual(self.heard(since, "drop:entered")[0][1],
                         {"paths": [], "position": {"x": host[0] // 2, "y": host[1] // 2}})
        # The payload's text keeps the unit: a JSON escape of the lone surrogate.
        raw = [s for s in self.client.executed(since) if '"event":"drop:dropped"' in s][0]
        self.assertIn('"paths":["C:\\\\films\\\\\\u00e9pisode 1.mkv","C:\\\\films\\\\\\ud800.mkv"]', raw)
        self.assertEqual(heard[-1][1]["position"], {"x": host[0] // 2, "y": host[1] // 2})

        # Files dragged over the window, then the drag given up: left.
        since, drags_since = len(self.client.executed()), len(self.page_drags(0))
        done = self.client.call(op="drag", paths=["C:\\films\\a.mkv"], drop=False)
        drags = self.page_drags(drags_since)
        self.assertEqual((drags[0]["type"], drags[-1]["type"]), ("dragenter", "dragleave"), drags)
        self.post_as_the_drop_script(drags)
        self.wait_to_hear(since, "drop:left", None)
        kinds = [e[0] for e in self.heard(since)]
        self.assertEqual((kinds[0], kinds[-1]), ("drop:entered", "drop:left"), kinds)

        # Many files: all of them, in order.
        many = [f"C:\\films\\episode {i}.mkv" for i in range(20000)]
        since, drags_since = len(self.client.executed()), len(self.page_drags(0))
        started = time.monotonic()
        done = self.client.call(op="drag", paths=many)
        self.assertEqual(done["effect"], 1, done)
        self.post_as_the_drop_script(self.page_drags(drags_since))
        heard = self.wait_to_hear(since, "drop:dropped")
        print(f"a drop of {len(many)} files: {time.monotonic() - started:.2f} s from the drag to the event")
        self.assertEqual(heard[-1][1]["paths"], many)

        # A step posted by anyone else (the page's own script, without the
        # web view's token) is taken from the bridge and told to no one.
        since = len(self.client.executed())
        for text in ["\x01solvane-drop 00 drop 1 1", "\x01solvane-drop enter 1 1"]:
            self.client.call(op="message", source=SERVICE + "/home", text=text, paths=["C:\\x.mkv"])
        # A text from outside reaches the page as a drag without files, which
        # the drop script refuses and posts nothing of.
        drags_since = len(self.page_drags(0))
        self.client.call(op="drag", text="not a file")
        self.assertTrue(all(not d["files"] for d in self.page_drags(drags_since)))
        time.sleep(0.5)
        self.assertEqual(self.heard(since), [])
        self.assertEqual(self.client.executed(since), [])

        # With external drops off, as the client had them before its drops
        # went through the page, the runtime's own window refuses the drag:
        # the page gets nothing.
        self.assertEqual(self.client.call(op="allowExternalDrop", allow=False), {"ok": True})
        drags_since = len(self.page_drags(0))
        done = self.client.call(op="drag", paths=["C:\\films\\a.mkv"])
        self.assertEqual(done["effect"], 0, done)
        state = self.client.state()
        self.assertGreater(state["refusedDrags"], 0)
        self.assertEqual(state.get("pageDrags", [])[drags_since:], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
