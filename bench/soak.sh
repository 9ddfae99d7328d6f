#!/usr/bin/env bash
# The soak run (not in CI): arena-sim with 100 robots and the bench driver controlling all of
# them through the position controller, random targets answered by the driver, for a long time.
# Every 10 s it samples both processes' resident memory (VmRSS, VmHWM from /proc/PID/status) into
# a CSV, and at the end reports start, end and peak, whether memory stayed flat after the first
# minute, whether both processes lived to the end and exited cleanly, and whether the robots kept
# reaching targets (at least one arrival per robot, the last within a minute of the end). Exit
# status 1 when anything failed. Runs in a private network namespace (arena-sim takes the fixed ports).
# Usage: bench/soak.sh [seconds] [build-dir]     (defaults: 1800, build)
set -euo pipefail

seconds=${1:-1800}
build=${2:-build}
# shellcheck source=bench/arena-lib.sh
source "$(dirname "$0")/arena-lib.sh"
enter_private_network "$seconds" "$build"

bin=$build/bin
out=$build/soak
mkdir -p "$out"
for program in posctl_bench_driver arena-sim; do
    if [ ! -x "$bin/$program" ]; then
        echo "soak: $bin/$program is missing; build it first" >&2
        exit 1
    fi
done

sample_every=10        # [s]
flat_after=60          # [s] memory at this time is the reference for "flat"
flat_share=5           # [%] end RSS may exceed the reference by this share ...
flat_slack_kb=512      # [kB] ... or by this much, whichever is larger

arena_pid=
driver_pid=
cleanup() {
    for pid in $driver_pid $arena_pid; do
        kill -INT "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap cleanup EXIT

arena_log=$out/arena.log
"$bin/arena-sim" --count 100 --seed 5 >"$arena_log" 2>&1 &
arena_pid=$!
for _ in $(seq 100); do
    port_accepting && break
    sleep 0.1
done
port_accepting || { echo "soak: arena-sim did not start; see $arena_log" >&2; exit 1; }

# Slot i of the controller is the robot the tracker reports as particle i.
binding=$(sed -n 's/^robot \([0-9]*\) (particle \([0-9]*\)).*/\2 \1/p' "$arena_log" \
    | head -n 100 | sort -n | awk '{print $2}' | paste -sd, -)
"$bin/posctl_bench_driver" --binding "$binding" --seconds "$seconds" --seed 5 \
    --report "$out/driver-report.txt" --targets-csv "$out/driver-targets.csv" \
    >"$out/driver.log" 2>&1 &
driver_pid=$!

# "rss_kb,hwm_kb" of process $1, or "," once it is gone.
memory_of() {
    awk '/^VmRSS:/ {r=$2} /^VmHWM:/ {h=$2} END {print r "," h}' "/proc/$1/status" 2>/dev/null \
        || echo ","
}

csv=$out/memory.csv
echo "time_s,driver_rss_kb,driver_hwm_kb,arena_rss_kb,arena_hwm_kb" >"$csv"
start=$SECONDS
arena_alive=yes
driver_alive_to_end=yes
while :; do
    elapsed=$((SECONDS - start))
    echo "$elapsed,$(memory_of "$driver_pid"),$(memory_of "$arena_pid")" >>"$csv"
    [ -d "/proc/$arena_pid" ] || arena_alive=no
    if [ ! -d "/proc/$driver_pid" ] || [ "$(cut -d' ' -f3 "/proc/$driver_pid/stat")" = Z ]; then
        # The driver ends by itself after its run; earlier than a sample before the end is a failure.
        [ "$elapsed" -ge $((seconds - sample_every)) ] || driver_alive_to_end=no
        break
    fi
    [ "$arena_alive" = yes ] || break
    sleep "$sample_every"
done

driver_status=0
wait "$driver_pid" || driver_status=$?
driver_pid=
[ -d "/proc/$arena_pid" ] || arena_alive=no
arena_status=0
kill -INT "$arena_pid" 2>/dev/null || true
wait "$arena_pid" || arena_status=$?
arena_pid=

# start, reference (first sample at or after flat_after), end and peak RSS of CSV column $1.
summary() {
    awk -F, -v c="$1" -v ref_at="$flat_after" -v share="$flat_share" -v slack="$flat_slack_kb" '
        NR == 1 || $c == "" { next }
        { if (first == "") first = $c; if (ref == "" && $1 >= ref_at) ref = $c
          last = $c; if ($c > peak) peak = $c }
        END {
            if (ref == "") ref = first
            limit = ref * share / 100; if (limit < slack) limit = slack
            printf "start=%s kB, at %d s=%s kB, end=%s kB, max=%s kB, %s\n", first, ref_at, ref,
                last, peak, (last - ref <= limit) ? "flat" : "GREW"
        }' "$csv"
}
driver_memory=$(summary 2)
arena_memory=$(summary 4)

echo "soak: $seconds s, 100 robots, samples every $sample_every s in $csv"
peak_hwm() { awk -F, -v c="$1" 'NR > 1 && $c > m { m = $c } END { print m }' "$csv"; }
echo "driver RSS: $driver_memory; peak VmHWM $(peak_hwm 3) kB"
echo "arena-sim RSS: $arena_memory; peak VmHWM $(peak_hwm 5) kB"
echo "driver: alive to the end: $driver_alive_to_end, exit status $driver_status"
echo "arena-sim: alive to the end: $arena_alive, exit status $arena_status"
grep -E '^(targets|reached)=' "$out/driver-report.txt" 2>/dev/null | paste -sd' ' - || true

# Progress: the robots must keep reaching targets to the end, not merely stay alive. A fleet that
# stalls (robots waiting on one another's rebinding, a binding gone wrong) reaches none for long.
stall_s=60             # [s] longest stretch without an arrival at the end of the run
arrivals=$(sed -n 's/^arrivals=//p' "$out/driver-report.txt" 2>/dev/null)
last_arrival=$(sed -n 's/^last_arrival_s=//p' "$out/driver-report.txt" 2>/dev/null)
progress=yes
if [ -z "$arrivals" ] || [ "$arrivals" -lt 100 ] ||
    awk -v last="${last_arrival:--1}" -v end="$seconds" -v stall="$stall_s" \
        'BEGIN { exit !(last < 0 || end - last > stall) }'; then
    progress=no
fi
echo "progress: ${arrivals:-no} arrivals, the last ${last_arrival:-never} s into the run" \
    "(at least 100, none more than $stall_s s before the end): $progress"

failed=no
[ "$progress" = yes ] || failed=yes
case "$driver_memory $arena_memory" in *GREW*) failed=yes ;; esac
[ "$driver_alive_to_end" = yes ] && [ "$arena_alive" = yes ] || failed=yes
[ "$driver_status" -eq 0 ] && [ "$arena_status" -eq 0 ] || failed=yes
if [ "$failed" = yes ]; then
    echo "soak: FAILED"
    exit 1
fi
echo "soak: passed"
