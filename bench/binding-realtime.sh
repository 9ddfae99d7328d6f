#!/usr/bin/env bash
# The binding check over a long clean run in real time (not in CI): arena-sim with 8 robots and
# --position-noise 1, posctl driving all of them back and forth along their own lanes with a
# looped mission and writing its events file. At the end it counts the robots the check found
# suspect (events to "binding" with a reason other than "binding asked for"): on a clean run
# every one of them is a false alarm. Runs in a private network namespace (the fixed ports).
# Usage: bench/binding-realtime.sh [seconds] [build-dir] [seed]   (defaults: 1800, build, 1)
set -euo pipefail

seconds=${1:-1800}
build=${2:-build}
seed=${3:-1}
# shellcheck source=bench/arena-lib.sh
source "$(dirname "$0")/arena-lib.sh"
enter_private_network "$seconds" "$build" "$seed"

bin=$build/bin
out=$build/binding-realtime
mkdir -p "$out"
for program in posctl arena-sim; do
    if [ ! -x "$bin/$program" ]; then
        echo "binding-realtime: $bin/$program is missing; build it first" >&2
        exit 1
    fi
done

arena_pid=
posctl_pid=
cleanup() {
    for pid in $posctl_pid $arena_pid; do
        kill -INT "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

# Eight lanes 10 cm apart (53 px on the 640 x 480 image of the 120 x 90 cm arena), each robot
# starting in its own, facing along it, so that no two robots ever touch: a push between robots
# would be a real disagreement, not a false alarm.
poses=()
mission=$out/lanes.mission
: >"$mission"
for i in $(seq 1 8); do
    y_cm=$((i * 10))
    poses+=(--pose "20,$y_cm,0")
    y_px=$(awk -v y="$y_cm" 'BEGIN { printf "%d", y * 480 / 90 }')
    printf '%d, 540, %d\n%d, 100, %d, 1\n' "$i" "$y_px" "$i" "$y_px" >>"$mission"
done

"$bin/arena-sim" --count 8 --seed "$seed" --position-noise 1 "${poses[@]}" \
    >"$out/arena.log" 2>&1 &
arena_pid=$!
for _ in $(seq 100); do
    port_accepting && break
    sleep 0.1
done
port_accepting || { echo "binding-realtime: arena-sim did not start; see $out/arena.log" >&2; exit 1; }

events=$out/events.jsonl
rm -f "$events"
"$bin/posctl" --address 1,2,3,4,5,6,7,8 --mission "$mission" --loop --events "$events" \
    </dev/null >"$out/posctl.log" 2>&1 &
posctl_pid=$!
sleep "$seconds"
if ! kill -0 "$posctl_pid" 2>/dev/null; then
    echo "binding-realtime: posctl ended before the run did; see $out/posctl.log" >&2
    exit 1
fi
kill -INT "$posctl_pid"
wait "$posctl_pid" || true
posctl_pid=

suspects=$(grep '"new":"binding"' "$events" | grep -vc '"reason":"binding asked for"' || true)
arrivals=$(grep -c '"new":"arrived"' "$events" || true)
echo "binding check, ${seconds} s real time, 8 robots, --position-noise 1, seed $seed:" \
    "false alarms ${suspects}, arrivals ${arrivals}"
grep '"new":"binding"' "$events" | grep -v '"reason":"binding asked for"' || true
