#!/usr/bin/env bash
# Samples a running process: for each of WINDOWS windows of SECONDS seconds, prints one line
# "cpu_percent wakeups_per_second": the CPU time of all its threads (from
# /proc/PID/task/*/schedstat, in nanoseconds) as a percentage of one core, and how often its
# threads were switched in (voluntary and involuntary context switches summed).
# Usage: bench/proc-sample.sh PID WINDOWS SECONDS
set -euo pipefail
pid=$1 windows=$2 seconds=$3

# "cpu_ns switches" summed over the threads alive now.
snapshot() {
    local ns=0 sw=0 t v
    for t in /proc/"$pid"/task/*; do
        read -r v _ <"$t/schedstat" 2>/dev/null || continue
        ns=$((ns + v))
        v=$(awk '/^(non)?voluntary_ctxt_switches:/ {s += $2} END {print s + 0}' "$t/status" \
            2>/dev/null || echo 0)
        sw=$((sw + v))
    done
    echo "$ns $sw"
}

for _ in $(seq "$windows"); do
    [ -d "/proc/$pid" ] || exit 1
    read -r ns0 sw0 < <(snapshot)
    t0=$(date +%s%N)
    sleep "$seconds"
    read -r ns1 sw1 < <(snapshot)
    t1=$(date +%s%N)
    awk -v c=$((ns1 - ns0)) -v s=$((sw1 - sw0)) -v t=$((t1 - t0)) \
        'BEGIN {printf "%.3f %.1f\n", 100 * c / t, s * 1e9 / t}'
done
