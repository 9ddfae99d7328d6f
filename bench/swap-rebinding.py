#!/usr/bin/python3
"""Measures a rebinding after a swap of blob ids, against arena-sim's ground truth.

Four robots drive a mission of three legs each in lanes 160 px apart (as the end-to-end swap test
does); 14 s into the run arena-sim swaps the blob ids of robots 1 and 3. posctl runs on a
pseudo-terminal with --mission. Per seed, from the ground truth:
- swap to both swapped robots driving again: from the swap to the first frame, after their last
  spin, in which each is told neither to stand nor to spin (the later of the two);
- how far robots 2 and 4, which the swap does not touch, truly drove meanwhile [px];
- when each robot truly reached its last waypoint [s of arena time], and when the mission ended.
Prints medians with their range over the seeds.

Usage: bench/swap-rebinding.py [BUILD_DIR] [--seeds N]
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

SWAP_S = 14.0  # [s] mid-way through the second leg, as in the end-to-end test
PX_PER_CM = 640.0 / 120.0
REACHED_PX = 55.0 + 4.3  # the arrival distance and the estimate's slack, as the test uses
ROBOTS = [(1, 15.0), (2, 45.0), (3, 75.0), (4, 105.0)]  # address, lane x [cm]; all at y 45 cm
SWAPPED = (1, 3)
OTHERS = (2, 4)


def arguments():
    p = argparse.ArgumentParser(description="Rebinding after a swap, and the others meanwhile.")
    p.add_argument("build", nargs="?", default="build")
    p.add_argument("--seeds", type=int, default=5)
    return p.parse_args()


def waypoints(lane_cm):
    lane = round(lane_cm * PX_PER_CM)
    return [(lane, 80), (lane, 400), (lane, 240)]


def start_swapping_arena(build, truth, seed):
    args = ["--count", "4", "--position-noise", "0.3", "--seed", str(seed),
            "--swap-ids", f"{SWAPPED[0]},{SWAPPED[1]}@{SWAP_S:g}", "--ground-truth", truth]
    for _, lane in ROBOTS:
        args += ["--pose", f"{lane:g},45,90"]
    return start_arena(build, args, "swap-rebinding")


def run_posctl(build, directory, tracker_port, link_port, timeout_s=120.0):
    mission = "".join(f"{a},{x},{y}\n" for a, lane in ROBOTS for x, y in waypoints(lane))
    with open(os.path.join(directory, "lanes.mission"), "w") as f:
        f.write(mission)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(directory)
        os.environ["ROBOT_LINK_PORT"] = link_port
        posctl = os.path.join(build, "bin", "posctl")
        os.execv(posctl, [posctl, "--address", ",".join(str(a) for a, _ in ROBOTS), "--mission",
                          "lanes.mission", "--tracker", f"127.0.0.1:{tracker_port}"])
    start = time.monotonic()
    out = b""
    while time.monotonic() - start < timeout_s:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            out = (out + chunk)[-65536:]
    else:
        os.kill(pid, signal.SIGTERM)
    os.waitpid(pid, 0)
    return out.decode("ascii", "replace")


def read_truth(path):
    return [(float(r["time_s"]), int(r["address"]), float(r["x_px"]), float(r["y_px"]),
             int(r["left_cmd"]), int(r["right_cmd"])) for r in truth_rows(path)]


def measure(rows):
    by = {a: [r for r in rows if r[1] == a] for a, _ in ROBOTS}
    spin = lambda r: r[4] == -20 and r[5] == 20
    stand = lambda r: r[4] == 0 and r[5] == 0
    driving_again = []
    for a in SWAPPED:
        after = [r for r in by[a] if r[0] >= SWAP_S]
        spins = [r[0] for r in after if spin(r)]
        if not spins:
            return None
        again = next((r[0] for r in after if r[0] > spins[-1] and not spin(r) and not stand(r)),
                     None)
        if again is None:
            return None
        driving_again.append(again)
    bound_s = max(driving_again)
    moved = {}
    for a in OTHERS:
        path = [r for r in by[a] if SWAP_S <= r[0] <= bound_s]
        moved[a] = sum(math.hypot(q[2] - p[2], q[3] - p[3]) for p, q in zip(path, path[1:]))
    arrived = {}
    for a, lane in ROBOTS:
        t_from = 0.0
        for x, y in waypoints(lane):
            t_from = next((r[0] for r in by[a]
                           if r[0] >= t_from and math.hypot(r[2] - x, r[3] - y) <= REACHED_PX),
                          math.nan)
        arrived[a] = t_from
    return bound_s - SWAP_S, moved, arrived


def spread(values, unit):
    return (f"{statistics.median(values):.2f} {unit} (range {min(values):.2f}..{max(values):.2f}, "
            f"n={len(values)})")


def main():
    a = arguments()
    rebind, moved, arrived = [], {k: [] for k in OTHERS}, {k: [] for k, _ in ROBOTS}
    for seed in range(1, a.seeds + 1):
        with tempfile.TemporaryDirectory() as tmp:
            truth_path = os.path.join(tmp, "truth.csv")
            arena, tracker_port, link_port = start_swapping_arena(a.build, truth_path, seed)
            try:
                run_posctl(os.path.abspath(a.build), tmp, tracker_port, link_port)
            finally:
                arena.send_signal(signal.SIGTERM)
                arena.wait()
            m = measure(read_truth(truth_path))
        if m is None:
            print(f"seed {seed}: the swapped robots were not seen spinning and driving again")
            continue
        rebind.append(m[0])
        for k in OTHERS:
            moved[k].append(m[1][k])
        for k, _ in ROBOTS:
            arrived[k].append(m[2][k])
        print(f"seed {seed}: both driving again {m[0]:.2f} s after the swap; robots 2, 4 drove "
              f"{m[1][2]:.0f}, {m[1][4]:.0f} px meanwhile; last waypoint at "
              + ", ".join(f"{k}: {m[2][k]:.2f} s" for k, _ in ROBOTS))
    if not rebind:
        return
    print(f"swap to both swapped robots driving again: {spread(rebind, 's')}")
    for k in OTHERS:
        print(f"robot {k} drove meanwhile: {spread(moved[k], 'px')}")
    for k, _ in ROBOTS:
        print(f"robot {k} at its last waypoint: {spread(arrived[k], 's')}")


if __name__ == "__main__":
    main()
