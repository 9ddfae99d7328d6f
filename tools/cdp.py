"""A small client of the Chrome DevTools protocol, enough to test the live view in a real
browser: starts Debian's chromium headless with a fresh profile, opens pages, sends commands
and keeps every event that arrives while it waits, so a test can look at console messages and
network requests afterwards. Uses Debian's python3-websocket; nothing is downloaded.
"""

import base64
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

import websocket

CHROMIUM = "/usr/bin/chromium"


class CdpError(Exception):
    pass


class Page:
    """One browser tab, over its own DevTools connection."""

    def __init__(self, url):
        # Chromium refuses DevTools connections that carry an Origin it was not told about.
        self.ws = websocket.create_connection(url, timeout=30, suppress_origin=True)
        self.next_id = 1
        self.events = []

    def close(self):
        self.ws.close()

    def _receive(self, timeout):
        self.ws.settimeout(timeout)
        try:
            message = json.loads(self.ws.recv())
        except websocket.WebSocketTimeoutException:
            return None
        if "id" not in message:
            self.events.append(message)
        return message

    def call(self, method, **params):
        """Sends a command and returns its result; events that come first are kept."""
        call_id = self.next_id
        self.next_id += 1
        self.ws.send(json.dumps({"id": call_id, "method": method, "params": params}))
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            message = self._receive(deadline - time.monotonic())
            if message is not None and message.get("id") == call_id:
                if "error" in message:
                    raise CdpError(f"{method}: {message['error']}")
                return message.get("result", {})
        raise CdpError(f"{method}: no answer within 60 s")

    def pump(self, seconds):
        """Takes in the events that arrive within the given time."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._receive(max(0.01, deadline - time.monotonic()))

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (promises awaited)."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise CdpError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout):
        """Evaluates expression until it is truthy; its value, or None at the deadline."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                return None
            self.pump(0.05)

    def click(self, x, y):
        """A left click at (x, y) in CSS pixels of the viewport, as a person makes one."""
        # A tab in the background draws no frames, and input waits for one.
        self.call("Page.bringToFront")
        self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x, y=y)
        self.call("Input.dispatchMouseEvent", type="mousePressed", x=x, y=y, button="left",
                  clickCount=1)
        self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x, y=y, button="left",
                  clickCount=1)

    def screenshot(self, path):
        """Writes what the tab shows into a PNG file."""
        self.call("Page.bringToFront")
        shot = self.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def events_named(self, method):
        return [e["params"] for e in self.events if e.get("method") == method]

    def errors(self):
        """Console errors, uncaught exceptions and the browser's own error entries (failed
        loads, refused policies), as text."""
        found = []
        for p in self.events_named("Runtime.consoleAPICalled"):
            if p["type"] in ("error", "assert"):
                found.append("console: " + " ".join(str(a.get("value", a.get("description")))
                                                    for a in p["args"]))
        for p in self.events_named("Runtime.exceptionThrown"):
            found.append("exception: " + json.dumps(p["exceptionDetails"])[:500])
        for p in self.events_named("Log.entryAdded"):
            if p["entry"]["level"] == "error":
                found.append("log: " + p["entry"]["text"] + " " + p["entry"].get("url", ""))
        return found

    def requested_urls(self):
        return [p["request"]["url"] for p in self.events_named("Network.requestWillBeSent")]


class Chromium:
    """Debian's chromium, headless, on a DevTools port of its own choosing."""

    def __init__(self, log_path, window="1280,900"):
        if not os.access(CHROMIUM, os.X_OK):
            raise RuntimeError(f"{CHROMIUM} is missing: run tools/install-deps.sh")
        self.profile = tempfile.mkdtemp(prefix="posctl-chromium-")
        args = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-breakpad", "--remote-debugging-port=0", f"--window-size={window}",
                f"--user-data-dir={self.profile}", "about:blank"]
        if os.geteuid() == 0:
            # Its sandbox refuses to run as root.
            args.insert(1, "--no-sandbox")
        self.log = open(log_path, "w")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        # Its first line is the port, written once the browser listens.
        active = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.monotonic() + 60
        while True:
            if os.path.exists(active):
                with open(active) as f:
                    lines = f.read().split("\n")
                if len(lines) > 1 and lines[0].isdigit():
                    self.port = int(lines[0])
                    break
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"chromium did not start; see {log_path}")
            time.sleep(0.05)

    def new_page(self, domains=("Runtime", "Log", "Network", "Page")):
        """A new tab with the DevTools domains enabled whose events are wanted; the Network
        domain sends every request and server-sent event of the page over the socket."""
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/json/new?about:blank", method="PUT")
        with urllib.request.urlopen(request, timeout=30) as answer:
            target = json.loads(answer.read())
        page = Page(target["webSocketDebuggerUrl"])
        for domain in domains:
            page.call(domain + ".enable")
        return page

    def close(self):
        if self.process.poll() is None:
            # Its own process group: the browser and its helpers.
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)
