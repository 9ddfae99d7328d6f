"""The live view in a real browser: posctl --view against a real arena-sim (tracker on port
3000), its page opened in headless chromium and driven over the DevTools protocol. One run,
in order: the page loads with no console errors and asks nothing of any place but the posctl
that served it; the robot is drawn where posctl's /state says (within 1 px); requests without
the token, with a foreign Host or from another origin are refused, also from a real page on
another origin; a click on the robot, then on the map, sends it there, judged by the arena's
ground truth at the frame posctl saw it arrive; when posctl ends the page says so, and when
posctl is started again it prints the same token and the same page shows its data again, with
no reload.
Then three robots given with --address: clicks answer posctl's target prompts (the console
shows each value as coming from the live view), every robot is drawn where /state says and
stands at its clicked target by the arena's ground truth, and the page shows the tracking-lost
banner while arena-sim pauses its stream.

Usage: view_browser_test.py POSCTL ARENA_SIM
"""

import atexit
import csv
import faulthandler
import http.client
import json
import math
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import fcntl
import struct
import threading
import time
import unittest
import http.server

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import cdp  # noqa: E402

POSCTL = None     # from the command line
ARENA_SIM = None

ADDRESS = 1
ARRIVAL_PX = 55.0
# The controller judges arrival by its estimate of the centre, a few pixels off the true one
# with the noise set here (as the end-to-end tests reason it: 3 sigma in both axes and the
# heading's lag through the last curve).
NOISE_PX = 0.3
ESTIMATE_SLACK_PX = 3.0 * NOISE_PX * math.sqrt(2.0) + 3.0
START = (30, 45, 0)          # [cm, cm, deg]: (160 px, 240 px), facing +x
FIRST_TARGET = (560, 240)    # [px] far ahead, so the robot drives for the whole period
SECOND_TARGET = (100, 240)   # [px] far behind it then
TIMEOUT_S = 60.0             # [s] for anything a loaded machine may be slow at
# Where a robot's disc is on the map, in image pixels: its centre as moved by its group.
DRAWN_AT = """const drawnAt = (g, body) => {
                const moved = g.transform.baseVal.consolidate();
                const m = moved ? moved.matrix : {e: 0, f: 0};
                return [m.e + body.cx.baseVal.value, m.f + body.cy.baseVal.value];
            };"""


def free_port():
    """A port nothing listens on now; posctl takes it a moment later."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(done, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = done()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(step)


class Arena:
    """arena-sim on port 3000 with the robots given as (address, pose), its ground truth in a
    file, and a tap on its tracker stream that knows the current frame."""

    def __init__(self, directory, robots=((ADDRESS, START),), extra=()):
        self.truth_path = os.path.join(directory, "truth.csv")
        self.output = ""
        args = [ARENA_SIM, "--tracker-port", "3000", "--link-port", "0",
                "--robots", ",".join(str(a) for a, _ in robots)]
        for _, pose in robots:
            args += ["--pose", ",".join(map(str, pose))]
        args += ["--position-noise", str(NOISE_PX), "--seed", "5",
                 "--ground-truth", self.truth_path, *extra]
        # Other test runs on this machine may hold port 3000 for a while.
        for _ in range(50):
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            text=True)
            self.started = time.monotonic()
            line = self.process.stdout.readline()
            self.output += line
            found = re.search(r"robot link on 127\.0\.0\.1:(\d+)", line)
            if found:
                self.link_port = int(found.group(1))
                break
            self.output += self.process.stdout.read()
            self.process.wait()
            time.sleep(3)
        else:
            raise RuntimeError("arena-sim could not listen on port 3000:\n" + self.output)
        threading.Thread(target=self._gather, daemon=True).start()
        self.frame = 0
        self.tap = socket.create_connection(("127.0.0.1", 3000), timeout=30)
        threading.Thread(target=self._follow, daemon=True).start()

    def _gather(self):
        for line in self.process.stdout:
            self.output += line

    def _follow(self):
        pending = b""
        while True:
            try:
                data = self.tap.recv(65536)
            except OSError:
                return
            if not data:
                return
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                found = re.match(rb"\$FRAMENUMBER,(\d+)\*", line)
                if found:
                    self.frame = int(found.group(1))

    def stop(self):
        """Ends the run; the ground truth is complete once it has."""
        self.tap.close()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)

    def truth_at(self, frame, address=ADDRESS):
        with open(self.truth_path) as f:
            rows = csv.DictReader(line for line in f if not line.startswith("#"))
            for row in rows:
                if int(row["frame"]) == frame and int(row["address"]) == address:
                    return float(row["x_px"]), float(row["y_px"])
        return None


class Posctl:
    """posctl on a pseudo-terminal of 100 x 40, as an operator runs it."""

    def __init__(self, directory, link_port, args=(), view_port=None):
        self.output = ""
        self.lock = threading.Lock()
        # The token is kept in the test's own folder, where a posctl started again finds it.
        env = dict(os.environ, ROBOT_LINK_PORT=str(link_port),
                   XDG_STATE_HOME=os.path.join(directory, "state"))
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.chdir(directory)
            os.execve(POSCTL, [POSCTL, "--view", str(view_port or free_port()), *args], env)
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 0, 0))
        self.status = None
        threading.Thread(target=self._gather, daemon=True).start()

    def _gather(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.output += data.decode("utf-8", "replace").replace("\r", "")

    def text(self):
        with self.lock:
            return self.output

    def type(self, keys):
        os.write(self.master, keys.encode())

    def wait_for(self, pattern, since, timeout=TIMEOUT_S):
        """The first match of the regular expression after position since."""
        return wait_until(lambda: re.compile(pattern).search(self.text(), since), timeout)

    def answer_target(self, x, y, since):
        """Answers the target prompts found after since; the output position after them."""
        found = self.wait_for(r"target X for robot 1: ", since)
        if not found:
            raise AssertionError("no target prompt:\n" + self.text()[since:])
        self.type(f"{x}\r")
        found = self.wait_for(r"target Y for robot 1: ", found.end())
        if not found:
            raise AssertionError("no Y prompt:\n" + self.text()[since:])
        self.type(f"{y}\r")
        return found.end()

    def end(self):
        """SIGTERM, as a shell's kill sends; its exit status."""
        if self.status is None:
            os.kill(self.pid, signal.SIGTERM)
            self.status = os.waitpid(self.pid, 0)[1]
        return self.status

    def kill(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.status = os.waitpid(self.pid, 0)[1]


class OtherSite(http.server.BaseHTTPRequestHandler):
    """A page on another origin (another port of this machine), as a site an attacker runs."""

    # The browser may open a connection it never sends on; it must not hold the server.
    timeout = 5

    def do_GET(self):
        body = b"<!doctype html><title>another site</title><p>elsewhere</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LiveViewInTheBrowser(unittest.TestCase):
    """The steps run in the order of their names, on one run of posctl and arena-sim; what one
    step leaves for the next (where posctl's output had got to) is kept on the class, as each
    step runs on an instance of its own."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="posctl-view-")
        cls.failed = False
        cls.arena = cls.posctl = cls.browser = None
        # Whatever happens to the test process, its children do not outlive it.
        atexit.register(cls.tearDownClass)
        try:
            cls.arena = Arena(cls.dir)
            cls.browser = cdp.Chromium(os.path.join(cls.dir, "chromium.log"))
            cls.posctl = Posctl(cls.dir, cls.arena.link_port)
            if not cls.posctl.wait_for(r"Insert the robot0 address: ", 0):
                raise RuntimeError("no address prompt:\n" + cls.posctl.text())
            cls.posctl.type(f"{ADDRESS}\r")
            found = cls.posctl.wait_for(r"live view: (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))\n", 0)
            if not found:
                raise RuntimeError("no live view address:\n" + cls.posctl.text())
            cls.url, cls.port, cls.token = found.group(1), int(found.group(2)), found.group(3)
            cls.host = f"127.0.0.1:{cls.port}"
            # Opened while posctl binds the robot and calibrates.
            cls.page = cls.browser.new_page()
            cls.page.call("Page.navigate", url=cls.url)
            cls.after = cls.posctl.answer_target(*FIRST_TARGET, 0)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.posctl:
            cls.posctl.kill()
        if cls.arena:
            cls.arena.stop()
        if cls.browser:
            cls.browser.close()
            cls.browser = None
        if cls.failed:
            print(f"\nkept {cls.dir}")
            if cls.posctl:
                print("posctl printed:\n" + cls.posctl.text()[-4000:])
            if cls.arena:
                print("arena-sim printed:\n" + cls.arena.output[-2000:])
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        # A step that failed leaves the run in no state for the next ones.
        if type(self).failed:
            self.skipTest("an earlier step failed")

    def run(self, result=None):
        before = len(result.failures) + len(result.errors)
        unittest.TestCase.run(self, result)
        if len(result.failures) + len(result.errors) > before:
            type(self).failed = True

    # ---- helpers ----

    def request(self, method, path, headers=None, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            connection.close()

    def state(self):
        status, _, body = self.request("GET", "/state?token=" + self.token)
        self.assertEqual(status, 200)
        return json.loads(body)

    def robot_in_state(self):
        return next(r for r in self.state()["robots"] if r["address"] == ADDRESS)

    def client_point(self, x, y):
        """Where the image pixel (x, y) lies in the viewport, by the map's own transform."""
        return self.page.evaluate(f"""(() => {{
            const arena = document.getElementById("arena");
            const p = arena.createSVGPoint();
            p.x = {x}; p.y = {y};
            const q = p.matrixTransform(arena.getScreenCTM());
            return [q.x, q.y];
        }})()""")

    # ---- the steps ----

    def test_1_the_page_loads_cleanly_from_posctl_alone(self):
        shown = self.page.wait_for(f"""(() => {{
            const r = window.arenaView && window.arenaView.robots[{ADDRESS}];
            return window.arenaView.connected && r && r.state === "driving" && r.diameterPx > 0;
        }})()""", TIMEOUT_S)
        self.assertTrue(shown, "the page never showed the robot driving")
        self.assertEqual(self.page.errors(), [])
        urls = self.page.requested_urls()
        self.assertTrue(any(u.startswith(f"http://{self.host}/events?") for u in urls), urls)
        for url in urls:
            self.assertTrue(url.startswith(f"http://{self.host}/"), url)
        # Sized from the image: camera pixels are the map's own units.
        self.assertEqual(self.page.evaluate(
            "document.getElementById('arena').getAttribute('viewBox')"), "0 0 640 480")

    def test_2_the_robot_is_drawn_where_posctl_says(self):
        # At the next prompt (the robot arrived, or the period ran out) the loop waits, so the
        # snapshot holds still and the page can be compared with it.
        found = self.posctl.wait_for(r"target X for robot 1: ", self.after)
        self.assertTrue(found, "no second prompt")
        type(self).after = found.start()
        state = self.state()
        robot = next(r for r in state["robots"] if r["address"] == ADDRESS)
        drawn = self.page.wait_for(f"""(() => {{
            const v = window.arenaView;
            if (v.version !== {state["version"]}) return null;
            {DRAWN_AT}
            const g = document.querySelector('#robots g[data-address="{ADDRESS}"]');
            const body = g.querySelector("circle.body");
            return {{model: [v.robots[{ADDRESS}].drawnX, v.robots[{ADDRESS}].drawnY],
                     attributes: [parseFloat(g.dataset.x), parseFloat(g.dataset.y)],
                     circle: drawnAt(g, body),
                     radius: parseFloat(body.getAttribute("r")),
                     target: [parseFloat(document.querySelector("#targets circle.arrival").getAttribute("cx")),
                              parseFloat(document.querySelector("#targets circle.arrival").getAttribute("cy"))]}};
        }})()""", TIMEOUT_S)
        self.assertTrue(drawn, "the page never drew snapshot %d" % state["version"])
        for name in ("model", "attributes", "circle"):
            self.assertAlmostEqual(drawn[name][0], robot["x"], delta=1.0, msg=name)
            self.assertAlmostEqual(drawn[name][1], robot["y"], delta=1.0, msg=name)
        self.assertAlmostEqual(drawn["radius"], robot["diameterPx"] / 2, delta=0.5)
        self.assertEqual(drawn["target"], [robot["target"]["x"], robot["target"]["y"]])

    def test_3_what_is_not_the_page_is_refused(self):
        # Driving again, so that a target let through would take effect within a pass.
        type(self).after = self.posctl.answer_target(*SECOND_TARGET, self.after)
        second = {"x": SECOND_TARGET[0], "y": SECOND_TARGET[1]}
        self.assertTrue(wait_until(lambda: self.robot_in_state()["target"] == second, TIMEOUT_S))
        target = json.dumps({"address": ADDRESS, "x": 100, "y": 100})
        json_type = {"Content-Type": "application/json"}
        cases = [
            ("no token", "GET", "/state", {}, None, 403),
            ("a wrong token", "GET", "/state?token=" + "0" * 64, {}, None, 403),
            ("the page without its token", "GET", "/", {}, None, 403),
            ("a foreign Host (DNS rebinding)", "GET", "/state?token=" + self.token,
             {"Host": f"evil.example:{self.port}"}, None, 403),
            ("a POST from another origin", "POST", "/target?token=" + self.token,
             dict(json_type, Origin="http://evil.example"), target, 403),
        ]
        for legend, method, path, headers, body, status in cases:
            with self.subTest(legend):
                got, answer_headers, _ = self.request(method, path, headers, body)
                self.assertEqual(got, status)
                self.assertFalse([h for h in answer_headers
                                  if h.lower().startswith("access-control")])

        # A real page on another origin that knows the token: its JSON post needs a preflight,
        # which is refused; a plain-text post goes out without asking and is refused too.
        site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OtherSite)
        site.daemon_threads = True
        threading.Thread(target=site.serve_forever, daemon=True).start()
        other = self.browser.new_page()
        try:
            other.call("Page.navigate", url=f"http://127.0.0.1:{site.server_port}/")
            self.assertTrue(other.wait_for("document.readyState === 'complete'", TIMEOUT_S))
            endpoint = f"http://{self.host}/target?token={self.token}"
            outcome = other.evaluate(f"""(async () => {{
                const out = {{}};
                try {{
                    const r = await fetch("{endpoint}", {{method: "POST",
                        headers: {{"Content-Type": "application/json"}}, body: '{target}'}});
                    out.json = "answered " + r.status;
                }} catch (e) {{ out.json = "refused"; }}
                try {{
                    await fetch("{endpoint}", {{method: "POST", mode: "no-cors",
                        headers: {{"Content-Type": "text/plain"}}, body: '{target}'}});
                    out.text = "sent";
                }} catch (e) {{ out.text = "refused"; }}
                return out;
            }})()""")
            self.assertEqual(outcome, {"json": "refused", "text": "sent"})
        finally:
            other.close()
            site.shutdown()
            site.server_close()
        time.sleep(0.5)
        self.assertEqual(self.robot_in_state()["target"], second, "a refused target got through")

    def test_4_a_click_sends_the_robot_there(self):
        # At the next prompt, a far target again; the click follows at once, well within the
        # 4 s before posctl would ask again.
        found = self.posctl.wait_for(r"target X for robot 1: ", self.after)
        self.assertTrue(found, "no prompt after the second target")
        x = self.robot_in_state()["x"]
        far = (560, 240) if x < 320 else (80, 240)
        type(self).after = self.posctl.answer_target(*far, found.start())
        robot = self.page.wait_for(f"""(() => {{
            const r = window.arenaView.robots[{ADDRESS}];
            return r.state === "driving" && r.target.x === {far[0]} ? r : null;
        }})()""", TIMEOUT_S)
        self.assertTrue(robot, "the page does not show the robot driving again")
        self.page.click(*self.client_point(robot["drawnX"], robot["drawnY"]))
        self.assertTrue(self.page.wait_for(f"window.arenaView.selected === {ADDRESS}", 10),
                        "the robot was not picked")
        # 150 px from where the robot is now, towards the middle of the image.
        x, y = self.page.evaluate(
            f"[arenaView.robots[{ADDRESS}].drawnX, arenaView.robots[{ADDRESS}].drawnY]")
        d = math.hypot(320 - x, 240 - y) or 1.0
        goal = (int(x + 150 * (320 - x) / d), int(y + 150 * (240 - y) / d))
        self.page.click(*self.client_point(goal[0] + 0.5, goal[1] + 0.5))
        sent = self.page.wait_for("window.arenaView.lastTarget", 10)
        self.assertEqual(sent and sent["status"], 202, sent)
        # The browser places a click on a whole CSS pixel, which is most of an image pixel.
        taken = self.robot_in_state()["target"]
        self.assertLessEqual(abs(taken["x"] - goal[0]), 1, "not the clicked point, or not at once")
        self.assertLessEqual(abs(taken["y"] - goal[1]), 1, "not the clicked point, or not at once")
        goal = (taken["x"], taken["y"])

        # posctl asks for the next target when the robot has arrived.
        found = self.posctl.wait_for(r"target X for robot 1: ", self.after)
        self.assertTrue(found, "posctl did not ask again")
        frame = self.arena.frame
        shown = re.findall(r"dist= *([0-9.]+)", self.posctl.text()[self.after:found.start()])
        self.assertTrue(shown and float(shown[-1]) <= ARRIVAL_PX,
                        "the prompt came before the robot arrived: %s" % shown[-3:])
        self.assertEqual(self.page.errors(), [])

        self.arena.stop()
        truth = self.arena.truth_at(frame)
        self.assertIsNotNone(truth, f"no ground truth for frame {frame}")
        miss = math.hypot(truth[0] - goal[0], truth[1] - goal[1])
        self.assertLessEqual(miss, ARRIVAL_PX + ESTIMATE_SLACK_PX,
                             f"the robot stood at {truth}, {miss:.1f} px from {goal}")

    def test_5_the_page_says_when_posctl_is_gone(self):
        self.posctl.end()
        mark = self.page.wait_for("""(() => {
            const v = window.arenaView;
            const m = document.getElementById("connection");
            return !v.connected && m.className === "down" ? m.textContent : null;
        })()""", TIMEOUT_S)
        self.assertTrue(mark and mark.startswith("disconnected"), mark)

    def test_6_the_page_reconnects_when_posctl_starts_again(self):
        # Marks the document: a reload would lose it.
        self.page.evaluate("window.leftOpen = true")
        shown = self.page.evaluate("window.arenaView.shown")
        cls = type(self)
        # The arena of the run before was ended to read its ground truth.
        cls.arena = Arena(cls.dir)
        cls.posctl = Posctl(cls.dir, cls.arena.link_port, view_port=cls.port)
        self.assertTrue(cls.posctl.wait_for(r"Insert the robot0 address: ", 0), cls.posctl.text())
        cls.posctl.type(f"{ADDRESS}\r")
        found = cls.posctl.wait_for(r"live view: (http://\S+)\n", 0)
        self.assertTrue(found, cls.posctl.text())
        self.assertEqual(found.group(1), cls.url, "posctl started again has another address")
        back = self.page.wait_for(f"""(() => {{
            const v = window.arenaView;
            return window.leftOpen && v.connected && v.shown > {shown} &&
                document.getElementById("connection").className === "up" ? v.shown : null;
        }})()""", TIMEOUT_S)
        self.assertTrue(back, "the page did not show the new run's data")
        # Live, not one snapshot: the page follows the robot as it drives off.
        cls.posctl.answer_target(*SECOND_TARGET, found.end())
        self.assertTrue(self.page.wait_for(f"""(() => {{
            const v = window.arenaView, r = v.robots[{ADDRESS}];
            return v.shown > {back} && r && r.state === "driving" && r.target.x === {SECOND_TARGET[0]};
        }})()""", TIMEOUT_S), "the page does not follow the new run")
        # The only complaints are of the connections refused while posctl was gone.
        errors = [e for e in self.page.errors() if "ERR_CONNECTION_REFUSED" not in e]
        self.assertEqual(errors, [])


# ---- Three robots, their targets clicked at the prompts, and a pause of the tracker ----

FLEET = (                   # address, start pose [cm, cm, deg]
    (1, (20, 20, 0)),       # (107 px, 107 px)
    (2, (60, 45, 90)),      # (320 px, 240 px)
    (3, (100, 70, 180)),    # (533 px, 373 px)
)
PX_PER_CM = 640 / 120       # arena-sim's image over its arena
FLEET_TARGETS = {1: (200, 150), 2: (330, 140), 3: (440, 400)}  # [px] about 100 px away
# Tracker pauses of 2.5 s every 10 s from 45 s of the arena's time on: one falls while the
# robots drive, whenever start-up ends on a loaded machine.
PAUSES = [f"{t}-{t + 2.5}" for t in range(45, 400, 10)]


class FleetInTheBrowser(unittest.TestCase):
    """Three robots bound by posctl --address; the steps run in order on one run."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="posctl-fleet-")
        cls.failed = False
        cls.arena = cls.posctl = cls.browser = None
        atexit.register(cls.tearDownClass)
        try:
            extra = [a for p in PAUSES for a in ("--pause-stream", p)]
            cls.arena = Arena(cls.dir, FLEET, extra)
            cls.browser = cdp.Chromium(os.path.join(cls.dir, "chromium.log"))
            addresses = ",".join(str(a) for a, _ in FLEET)
            cls.posctl = Posctl(cls.dir, cls.arena.link_port, ["--address", addresses])
            found = cls.posctl.wait_for(
                r"live view: (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))\n", 0)
            if not found:
                raise RuntimeError("no live view address:\n" + cls.posctl.text())
            cls.url, cls.port, cls.token = found.group(1), int(found.group(2)), found.group(3)
            cls.page = cls.browser.new_page()
            cls.page.call("Page.navigate", url=cls.url)
            cls.after = 0
        except Exception:
            cls.tearDownClass()
            raise

    tearDownClass = LiveViewInTheBrowser.__dict__["tearDownClass"]
    setUp = LiveViewInTheBrowser.setUp
    run = LiveViewInTheBrowser.run
    request = LiveViewInTheBrowser.request
    state = LiveViewInTheBrowser.state
    client_point = LiveViewInTheBrowser.client_point

    def next_prompt(self):
        """The next target X prompt, for whichever robot posctl asks about (slot order)."""
        found = self.posctl.wait_for(r"target X for robot (\d+): ", self.after)
        self.assertTrue(found, "no target prompt:\n" + self.posctl.text()[self.after:])
        return found

    def test_1_clicks_answer_the_prompts_and_the_console_says_so(self):
        asked = []
        for _ in FLEET:
            found = self.next_prompt()
            address = int(found.group(1))
            asked.append(address)
            type(self).after = found.start()
            shown = self.page.wait_for(f"""(() => {{
                const v = window.arenaView, p = v.prompt;
                const e = document.getElementById("prompt");
                return p && p.address === {address} && p.axis === "X" && !e.hidden
                    && v.robots[{address}] && v.robots[{address}].state === "waiting"
                    ? e.textContent : null;
            }})()""", TIMEOUT_S)
            self.assertTrue(shown and str(address) in shown,
                            f"the page does not show the prompt for robot {address}")
            # Robot 3 is picked in its panel, the others on the map.
            if address == 3:
                self.page.evaluate(
                    f"document.querySelector('#panels section[data-address=\"{address}\"]').click()")
            else:
                x, y = self.page.evaluate(
                    f"[arenaView.robots[{address}].drawnX, arenaView.robots[{address}].drawnY]")
                point = self.client_point(x, y)
                self.page.click(*point)
            self.assertTrue(self.page.wait_for(f"window.arenaView.selected === {address}", 10),
                            self.page.evaluate(f"""(() => {{
                                const e = document.elementFromPoint({point[0]}, {point[1]});
                                return [window.arenaView.selected, e && e.outerHTML];
                            }})()""") if address != 3 else "")
            goal = FLEET_TARGETS[address]
            self.page.click(*self.client_point(goal[0] + 0.5, goal[1] + 0.5))
            answered = self.posctl.wait_for(
                rf"target X for robot {address}: (\d+) \(from the live view\)\n"
                rf"target Y for robot {address}: (\d+) \(from the live view\)\n", self.after)
            self.assertTrue(answered, "the console does not show the clicked answers:\n"
                            + self.posctl.text()[self.after:])
            taken = (int(answered.group(1)), int(answered.group(2)))
            self.assertLessEqual(abs(taken[0] - goal[0]), 1, taken)
            self.assertLessEqual(abs(taken[1] - goal[1]), 1, taken)
            FLEET_TARGETS[address] = taken
            type(self).after = answered.end()
        self.assertEqual(sorted(asked), [a for a, _ in FLEET])
        self.assertEqual(self.page.errors(), [])

    def test_2_every_robot_is_drawn_where_posctl_says_and_arrived(self):
        # The next prompt comes when all have arrived (or the period ran out); the loop then
        # waits, and the snapshot holds still.
        found = self.next_prompt()
        frame = self.arena.frame
        type(self).after = found.start()
        state = self.state()
        drawn = self.page.wait_for(f"""(() => {{
            const v = window.arenaView;
            if (v.version !== {state["version"]}) return null;
            {DRAWN_AT}
            const out = {{}};
            for (const g of document.querySelectorAll("#robots g[data-address]")) {{
                const a = g.dataset.address, body = g.querySelector("circle.body");
                out[a] = {{model: [v.robots[a].drawnX, v.robots[a].drawnY],
                          attributes: [parseFloat(g.dataset.x), parseFloat(g.dataset.y)],
                          circle: drawnAt(g, body)}};
            }}
            return out;
        }})()""", TIMEOUT_S)
        self.assertTrue(drawn, "the page never drew snapshot %d" % state["version"])
        self.assertEqual(sorted(drawn), sorted(str(a) for a, _ in FLEET))
        for robot in state["robots"]:
            for name, point in drawn[str(robot["address"])].items():
                with self.subTest(robot=robot["address"], drawn=name):
                    self.assertAlmostEqual(point[0], robot["x"], delta=1.0)
                    self.assertAlmostEqual(point[1], robot["y"], delta=1.0)
        for address, _ in FLEET:
            goal = FLEET_TARGETS[address]
            truth = self.arena.truth_at(frame, address)
            self.assertIsNotNone(truth, f"no ground truth for frame {frame}")
            miss = math.hypot(truth[0] - goal[0], truth[1] - goal[1])
            with self.subTest(robot=address):
                self.assertLessEqual(miss, ARRIVAL_PX + ESTIMATE_SLACK_PX,
                                     f"robot {address} stood at {truth}, {miss:.1f} px from {goal}")

    def drive_until(self, expression, timeout):
        """Answers every round of prompts, typed on one line, sending each robot back and forth
        between its start and its clicked target (near enough to arrive within the period)
        until the page's expression is truthy; its value, or None at the deadline."""
        starts = {a: (int(p[0] * PX_PER_CM), int(p[1] * PX_PER_CM)) for a, p in FLEET}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.posctl.wait_for(r"target X for robot \d+: ", self.after, timeout=0.2)
            if found:
                # The robots in slot order, the order of the prompts.
                robots = self.state()["robots"]
                goals = []
                for r in robots:
                    there = FLEET_TARGETS[r["address"]]
                    near = math.hypot(r["x"] - there[0], r["y"] - there[1]) < 2 * ARRIVAL_PX
                    goals.append(starts[r["address"]] if near else there)
                self.posctl.type(" ".join(f"{x} {y}" for x, y in goals) + "\r")
                # The line answers the whole round: the prompts after the first take their
                # numbers from it. Typed again at each of them, the extra lines would reach the
                # run loop as keys, their blanks each a space that binds the robots anew.
                last = robots[-1]["address"]
                answered = self.posctl.wait_for(rf"target Y for robot {last}: \d+\n",
                                                found.end())
                self.assertTrue(answered, "the round's line answered not every prompt:\n"
                                + self.posctl.text()[found.start():])
                type(self).after = answered.end()
            value = self.page.evaluate(expression)
            if value:
                return value
        return None

    def test_3_the_banner_shows_while_the_tracker_pauses(self):
        banner = self.drive_until("""(() => {
            const b = document.getElementById("banner");
            const lost = Object.values(window.arenaView.robots).every((r) => r.state === "lost");
            return !b.hidden && lost ? b.textContent : null;
        })()""", TIMEOUT_S)
        self.assertTrue(banner, "no banner during the tracker's pauses")
        self.assertTrue(banner.startswith("Tracking lost"), banner)
        self.assertTrue(self.state()["tracker"]["stale"])
        self.assertEqual(self.page.errors(), [])

if __name__ == "__main__":
    # A step that hangs shows where, well before the test's own time limit ends it.
    faulthandler.dump_traceback_later(int(os.environ.get("VIEW_TEST_WATCHDOG_S", "300")),
                                      exit=True)
    POSCTL, ARENA_SIM = (os.path.abspath(p) for p in sys.argv[1:3])
    del sys.argv[1:3]
    unittest.main(verbosity=2)
