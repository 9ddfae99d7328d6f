#!/usr/bin/python3
"""The first leg after start-up, measured by arena-sim's ground truth.

For each seed: arena-sim with one robot at a start pose drawn from the seed, posctl with a
target 250 px from the start in a direction drawn from the seed (inside the image, 60 px from
its edges), answered through a pipe. The first leg runs from the first command of the control
law after the last turn on the spot to the first stop that follows (arrival, or the halt after
4 s). Its true path length against the straight line from its start to its end is the figure;
the closest approach to a wall and the rows of the trace that open the leg with the same
heading are printed beside it. Prints one line per seed and the median and range.

Usage: bench/first-leg.py [--seeds N] [--build DIR]   (defaults: 20, build)
Runs in a private network namespace of its own (arena-sim takes the fixed ports).
"""

import argparse
import csv
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

IMAGE_W, IMAGE_H = 640, 480  # [px] arena-sim's default camera
LEG_PX = 250.0  # [px] start to target
MARGIN_PX = 60.0  # [px] targets stay this far inside the image
PX_PER_CM = 640.0 / 120.0
RADIUS_PX = 4.5 / 2 * PX_PER_CM  # [px] the robot's radius
NOISE_PX = 0.3  # [px]
TIMEOUT_S = 40.0  # [s] for one run
SPIN = (-20, 20)  # the wheel speeds of a turn on the spot


def in_namespace(argv):
    if os.environ.get("POSCTL_FIRST_LEG_IN_NAMESPACE"):
        return
    flags = "-n" if os.geteuid() == 0 else "-rn"
    env = dict(os.environ, POSCTL_FIRST_LEG_IN_NAMESPACE="1")
    script = 'ip link set lo up && exec "$0" "$@"'
    os.execvpe("unshare", ["unshare", flags, "bash", "-c", script, sys.executable] + argv, env)


def target_for(seed, x, y):
    rng = random.Random(seed)
    for _ in range(1000):
        a = rng.uniform(0.0, 2.0 * math.pi)
        tx, ty = x + LEG_PX * math.cos(a), y + LEG_PX * math.sin(a)
        if MARGIN_PX <= tx <= IMAGE_W - MARGIN_PX and MARGIN_PX <= ty <= IMAGE_H - MARGIN_PX:
            return int(round(tx)), int(round(ty))
    return IMAGE_W // 2, IMAGE_H // 2


def first_leg(rows):
    """The rows of the first leg: after the last spin, from the first non-zero command to the
    first stop after it (both included)."""
    last_spin = max((i for i, r in enumerate(rows) if r["cmd"] == SPIN), default=-1)
    start = next((i for i in range(last_spin + 1, len(rows)) if rows[i]["cmd"] != (0, 0)), None)
    if start is None:
        return []
    end = next((i for i in range(start, len(rows)) if rows[i]["cmd"] == (0, 0)), len(rows) - 1)
    return rows[start:end + 1]


def trace_opening(trace_path):
    """The heading of the trace's first row and the rows that open the trace with it."""
    with open(trace_path, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        return float("nan"), 0
    first = rows[0]["robTheta"]
    return float(first), next((i for i, r in enumerate(rows) if r["robTheta"] != first),
                              len(rows))


def heading_error(a, b):
    """[deg] a - b folded into -180..180."""
    return (a - b + 180.0) % 360.0 - 180.0


def run_seed(seed, bin_dir, work):
    truth = os.path.join(work, "truth-%d.csv" % seed)
    trace = os.path.join(work, "trace-%d.csv" % seed)
    arena = subprocess.Popen(
        [os.path.join(bin_dir, "arena-sim"), "--seed", str(seed), "--position-noise",
         str(NOISE_PX), "--ground-truth", truth],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    start = None
    while start is None:
        line = arena.stdout.readline()
        if not line:
            raise RuntimeError("arena-sim ended at start")
        m = re.match(r"robot 1 \(particle \d+\): .*\(([\d.]+) px, ([\d.]+) px\)", line)
        if m:
            start = (float(m.group(1)), float(m.group(2)))
    tx, ty = target_for(seed, *start)

    out = open(os.path.join(work, "posctl-%d.log" % seed), "w+")
    posctl = subprocess.Popen(
        [os.path.join(bin_dir, "posctl"), "--trace-file", trace], stdin=subprocess.PIPE,
        stdout=out, stderr=subprocess.STDOUT, cwd=work)
    posctl.stdin.write(("1\n%d\n%d\n" % (tx, ty)).encode())
    posctl.stdin.flush()
    deadline = time.monotonic() + TIMEOUT_S
    # The second prompt comes after the first leg: arrival, or 4 s without it.
    while time.monotonic() < deadline:
        out.seek(0)
        if out.read().count("target X for robot") >= 2:
            break
        time.sleep(0.2)
    posctl.stdin.close()
    posctl.wait(timeout=10)
    time.sleep(0.3)
    arena.terminate()
    arena.communicate(timeout=10)

    rows = []
    with open(truth, newline="") as f:
        # arena-sim ends the file with comment lines of its own.
        for r in csv.DictReader(line for line in f if not line.startswith("#")):
            rows.append({"x": float(r["x_px"]), "y": float(r["y_px"]),
                         "heading": float(r["heading_deg"]),
                         "cmd": (int(r["left_cmd"]), int(r["right_cmd"]))})
    leg = first_leg(rows)
    if len(leg) < 2:
        raise RuntimeError("seed %d: no first leg in the ground truth" % seed)
    path = sum(math.hypot(b["x"] - a["x"], b["y"] - a["y"]) for a, b in zip(leg, leg[1:]))
    straight = math.hypot(leg[-1]["x"] - leg[0]["x"], leg[-1]["y"] - leg[0]["y"])
    wall = min(min(r["x"], r["y"], IMAGE_W - r["x"], IMAGE_H - r["y"]) for r in leg) - RADIUS_PX
    end_dist = math.hypot(leg[-1]["x"] - tx, leg[-1]["y"] - ty)
    shown, same = trace_opening(trace)
    bearing = math.degrees(math.atan2(-(ty - leg[0]["y"]), tx - leg[0]["x"])) % 360.0
    return {"seed": seed, "ratio": path / straight if straight > 0 else float("inf"),
            "path": path, "straight": straight, "wall": wall, "end": end_dist, "same": same,
            "estimate_error": heading_error(shown, leg[0]["heading"]),
            "turn": heading_error(bearing, leg[0]["heading"])}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=20)
    parser.add_argument("--build", default="build")
    args = parser.parse_args()
    in_namespace([os.path.abspath(sys.argv[0])] + sys.argv[1:])
    bin_dir = os.path.abspath(os.path.join(args.build, "bin"))
    work = tempfile.mkdtemp(prefix="first-leg-")
    results = []
    try:
        for seed in range(1, args.seeds + 1):
            r = run_seed(seed, bin_dir, work)
            results.append(r)
            print("seed %2d: path %5.0f px, straight %5.0f px, ratio %.2f, closest to a wall "
                  "%5.1f px, ends %4.1f px from the target; heading estimate off by %4.0f deg at "
                  "the start, the target %4.0f deg off the true heading; trace opens with %d "
                  "rows of one heading" % (r["seed"], r["path"], r["straight"], r["ratio"],
                                           r["wall"], r["end"], r["estimate_error"], r["turn"],
                                           r["same"]), flush=True)
    finally:
        if os.environ.get("KEEP") is None: shutil.rmtree(work, ignore_errors=True)
        else: print(work)
    ratios = [r["ratio"] for r in results]
    same = [r["same"] for r in results]
    print("first leg, true path / straight line over %d seeds: median %.2f, range %.2f to %.2f"
          % (len(ratios), statistics.median(ratios), min(ratios), max(ratios)))
    print("rows of one heading opening the trace: median %g, range %d to %d"
          % (statistics.median(same), min(same), max(same)))


if __name__ == "__main__":
    main()
