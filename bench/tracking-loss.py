#!/usr/bin/python3
"""Measures what posctl does when its tracking stops, against arena-sim's ground truth.

One robot drives back and forth between two far points while arena-sim pauses its stream for
2 s, N times, 4 s apart; then the tracker restarts M times. posctl runs on a pseudo-terminal
with its defaults (--stale-ms 500), as an operator runs it, and this script answers its prompts.

Figures:
- halt delay per pause that found the robot driving: from the last frame sent before the pause
  to the first frame whose applied command is 0, and to the first frame whose true wheel speeds
  are both below 0.5 units (the motors lag); p50 and max over the pauses;
- per restart: from posctl's line saying the tracker closed the connection to its line saying it
  connected again, and to the end of the binding that follows (wall clock).

Usage: bench/tracking-loss.py [BUILD_DIR] [--pauses N] [--restarts M]
"""

import argparse
import math
import os
import pty
import select
import signal
import statistics
import tempfile
import time

from arena_run import start_arena, truth_rows

FRAME_RATE = 30.0  # [frames/s] arena-sim's default
FIRST_PAUSE_S = 12.0  # [s] start-up takes about 7 s
PAUSE_EVERY_S = 4.0
PAUSE_FOR_S = 2.0
RESTART_EVERY_S = 12.0  # [s] down 1 s, connect again, bind (about 3 s), drive
LEGS = [(100, 400), (540, 100)]


def arguments():
    p = argparse.ArgumentParser(description="Halt delay and reconnect time of posctl.")
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--pauses", type=int, default=20)
    p.add_argument("--restarts", type=int, default=5)
    return p.parse_args()


def start_pausing_arena(build, truth, pauses, restarts):
    args = ["--robots", "1", "--pose", "60,45,90", "--seed", "11", "--position-noise", "0.3",
            "--ground-truth", truth]
    for start in pauses:
        args += ["--pause-stream", f"{start:g}-{start + PAUSE_FOR_S:g}"]
    for at in restarts:
        args += ["--restart-tracker-at", f"{at:g}"]
    return start_arena(build, args, "tracking-loss")


def run_posctl(build, tracker_port, link_port, until_s):
    """Runs posctl until until_s [s] after its start, answering its prompts; the times [s] of
    its lines about a closed tracker, a new connection and the end of each binding after it."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["ROBOT_LINK_PORT"] = link_port
        posctl = os.path.join(build, "bin", "posctl")
        os.execv(posctl, [posctl, "--tracker", f"127.0.0.1:{tracker_port}"])
    start = time.monotonic()
    out = ""
    texts = {"address": "Insert the robot0 address: ", "x": "target X for robot 1: ",
             "y": "target Y for robot 1: ", "closed": "closed the connection: robot halted",
             "connected": "connected to the tracker again", "bound": "robot addr=1, particle id=0"}
    scanned = {name: 0 for name in texts}  # where the next search for each text starts
    events = {"closed": [], "connected": [], "bound": []}
    leg = 0
    pending_y = None  # the y to type at the next Y prompt
    quit_sent = False
    lines_since_connect = 0
    while True:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break  # the terminal went with posctl
            if not chunk:
                break
            out += chunk.decode("ascii", "replace").replace("\r", "")
        now = time.monotonic() - start
        for name, text in texts.items():
            at = out.find(text, scanned[name])
            while at >= 0:
                scanned[name] = at + len(text)
                if name == "address":
                    os.write(fd, b"1\r")
                elif name == "x" and not quit_sent:
                    x, pending_y = LEGS[leg % 2]
                    leg += 1
                    os.write(fd, f"{x}\r".encode())
                elif name == "y" and pending_y is not None:
                    os.write(fd, f"{pending_y}\r".encode())
                    pending_y = None
                elif name == "bound":
                    # A binding names the robot's slot as it starts and once it is bound.
                    lines_since_connect += 1
                    if lines_since_connect == 2 and len(events["bound"]) < len(events["connected"]):
                        events["bound"].append(now)
                else:
                    events[name].append(now)
                    if name == "connected":
                        lines_since_connect = 0
                at = out.find(text, scanned[name])
        # Only a tail is searched again: enough for a text cut between two reads.
        if len(out) > 1 << 20:
            drop = len(out) - 4096
            out = out[drop:]
            scanned = {name: max(0, at - drop) for name, at in scanned.items()}
        if now > until_s and not quit_sent:
            os.write(fd, b"q\rq")  # a line at a prompt, a key in the run loop
            quit_sent = True
        if quit_sent and now > until_s + 10:
            os.kill(pid, signal.SIGTERM)
            break
    os.waitpid(pid, 0)
    return events


def read_truth(path):
    return {int(r["frame"]): (float(r["time_s"]), int(r["left_cmd"]), int(r["right_cmd"]),
                              float(r["left_wheel"]), float(r["right_wheel"]))
            for r in truth_rows(path)}


def summary(values):
    return (f"p50 {statistics.median(values):.0f} ms, max {max(values):.0f} ms, "
            f"min {min(values):.0f} ms (n={len(values)})")


def main():
    a = arguments()
    pauses = [FIRST_PAUSE_S + k * PAUSE_EVERY_S for k in range(a.pauses)]
    first_restart = (pauses[-1] + PAUSE_FOR_S + 4.0) if pauses else FIRST_PAUSE_S
    restarts = [first_restart + k * RESTART_EVERY_S for k in range(a.restarts)]
    until = (restarts[-1] if restarts else pauses[-1]) + RESTART_EVERY_S
    with tempfile.TemporaryDirectory() as tmp:
        truth_path = os.path.join(tmp, "truth.csv")
        arena, tracker_port, link_port = start_pausing_arena(a.build, truth_path, pauses, restarts)
        try:
            events = run_posctl(a.build, tracker_port, link_port, until)
        finally:
            arena.send_signal(signal.SIGTERM)
            arena.wait()
        truth = read_truth(truth_path)

    to_command, to_wheels, skipped = [], [], 0
    for start in pauses:
        last = math.ceil(start * FRAME_RATE - 1e-9) - 1
        t0, left, right, _, _ = truth[last]
        if left == 0 and right == 0:
            skipped += 1  # the robot stood (at a prompt) when the pause began
            continue
        f = last
        while truth[f][1] != 0 or truth[f][2] != 0:
            f += 1
        to_command.append((truth[f][0] - t0) * 1000.0)
        f = last
        while abs(truth[f][3]) >= 0.5 or abs(truth[f][4]) >= 0.5:
            f += 1
        to_wheels.append((truth[f][0] - t0) * 1000.0)
    if to_command:
        print(f"halt delay, last frame to command 0:       {summary(to_command)}")
        print(f"halt delay, last frame to true wheels < 0.5: {summary(to_wheels)}")
    print(f"pauses that found the robot standing: {skipped}")
    pairs = list(zip(events["closed"], events["connected"], events["bound"]))
    if pairs:
        connect = [(c - s) * 1000.0 for s, c, _ in pairs]
        bound = [(b - s) * 1000.0 for s, _, b in pairs]
        print(f"close seen to connected again:  {summary(connect)}")
        print(f"close seen to bound again:      {summary(bound)}")
    print(f"restarts: {len(restarts)}, reconnects seen: {len(pairs)}")


if __name__ == "__main__":
    main()
