#!/usr/bin/env bash
# `make bench`: the benchmarks, then three runs against arena-sim: posctl itself with one robot
# in a real terminal (tmux), the bench driver with 100 robots, and the driver taking one robot
# to 50 random targets. Prints every figure with its goal and writes them as CSV into
# <build>/bench. The arena runs use the fixed ports 3000 and 3001, so the whole script runs in
# a private network namespace, where nothing else on the machine can collide with them.
# Usage: bench/run.sh [build-dir]     (default: build)
set -euo pipefail

build=${1:-build}
if [ -z "${POSCTL_BENCH_IN_NAMESPACE:-}" ]; then
    # Root makes a network namespace directly; anyone else through a user namespace.
    unshare_flags=-n
    [ "$(id -u)" -eq 0 ] || unshare_flags=-rn
    exec unshare $unshare_flags env POSCTL_BENCH_IN_NAMESPACE=1 \
        bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$build"
fi

bin=$build/bin
out=$build/bench
mkdir -p "$out"
for program in posctl posctl_bench posctl_bench_driver arena-sim; do
    if [ ! -x "$bin/$program" ]; then
        echo "bench: $bin/$program is missing; run 'make bench'" >&2
        exit 1
    fi
done
command -v tmux >/dev/null || { echo "bench: tmux is missing (apt-get install tmux)" >&2; exit 1; }

tmux_socket=posctl-bench-$$
arena_pid=
cleanup() {
    tmux -L "$tmux_socket" kill-server 2>/dev/null || true
    if [ -n "$arena_pid" ]; then
        kill -INT "$arena_pid" 2>/dev/null || true
        wait "$arena_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT

port_accepting() {
    (exec 3<>"/dev/tcp/127.0.0.1/3000") 2>/dev/null
}

# Starts arena-sim with the given options, its output in $1, and waits until it listens.
start_arena() {
    local log=$1
    shift
    "$bin/arena-sim" "$@" >"$log" 2>&1 &
    arena_pid=$!
    for _ in $(seq 100); do
        port_accepting && return 0
        sleep 0.1
    done
    echo "bench: arena-sim did not start; see $log" >&2
    exit 1
}

stop_arena() {
    kill -INT "$arena_pid"
    wait "$arena_pid" || true
    arena_pid=
}

# Appends "time_s,vmhwm_kb,vmrss_kb" rows for process $1 to file $2 every 0.25 s for $3 s, or
# until the process is gone.
sample_memory() {
    local pid=$1 file=$2 seconds=$3
    echo "time_s,vmhwm_kb,vmrss_kb" >"$file"
    local start=$SECONDS n=0
    while [ $((SECONDS - start)) -lt "$seconds" ] && [ -r "/proc/$pid/status" ]; do
        awk -v n="$n" '/^VmHWM:/ {h=$2} /^VmRSS:/ {r=$2} END {if (h) print n * 0.25 "," h "," r}' \
            "/proc/$pid/status" >>"$file" 2>/dev/null || true
        n=$((n + 1))
        sleep 0.25
    done
}

figures=$out/arena-figures.csv
echo "figure,value,unit,goal,met" >"$figures"
# figure value unit goal met
figure() {
    echo "\"$1\",$2,$3,\"$4\",$5" >>"$figures"
}
# yes when $1 <= $2
at_most() { awk -v a="$1" -v b="$2" 'BEGIN {print (a <= b) ? "yes" : "no"}'; }
latency_field() { sed -n "s/.*reaction latency: .*$1=\([0-9.]*\) ms.*/\1/p" "$2"; }
link_field() { sed -n "s/.*robot link, busiest second: \([0-9]*\) command datagrams, \([0-9]*\) records.*/\\$1/p" "$2"; }

echo "== benchmarks"
# Repetitions interleaved at random, so that the codec and the reference it is compared with
# meet the same load from elsewhere on the machine; each figure takes the fastest repetition.
"$bin/posctl_bench" --out="$out" --benchmark_repetitions=9 --benchmark_min_time=0.2 \
    --benchmark_enable_random_interleaving=true \
    | tee "$out/benchmarks.txt"

echo "== posctl, one robot, in a terminal (tmux), 20 s of control"
start_arena "$out/arena-posctl.log" --seed 1 --ground-truth "$out/truth-posctl.csv"
tmux -L "$tmux_socket" new-session -d -x 100 -y 40 "exec $bin/posctl"
posctl_pid=$(tmux -L "$tmux_socket" list-panes -F '#{pane_pid}')
tmux -L "$tmux_socket" send-keys 1 Enter
# Targets typed ahead: posctl keeps them pending and takes one pair at each prompt, so it drives
# back and forth between two points without waiting for anyone.
for _ in $(seq 15); do
    tmux -L "$tmux_socket" send-keys 140 Enter 240 Enter 500 Enter 240 Enter
done
sample_memory "$posctl_pid" "$out/posctl-memory.csv" 26
tmux -L "$tmux_socket" send-keys q
for _ in $(seq 50); do
    [ -d "/proc/$posctl_pid" ] || break
    sleep 0.1
done
tmux -L "$tmux_socket" kill-server 2>/dev/null || true
stop_arena
log=$out/arena-posctl.log
p50=$(latency_field p50 "$log")
p99=$(latency_field p99 "$log")
figure "latency, 1 robot (posctl), p50" "${p50:-nan}" ms "<= 0.5" "$(at_most "${p50:-1e9}" 0.5)"
figure "latency, 1 robot (posctl), p90" "$(latency_field p90 "$log")" ms "" yes
figure "latency, 1 robot (posctl), p99" "${p99:-nan}" ms "<= 2" "$(at_most "${p99:-1e9}" 2)"
figure "robot link, 1 robot: command datagrams in the busiest second" "$(link_field 1 "$log")" 1/s "" yes
hwm=$(tail -n 1 "$out/posctl-memory.csv" | cut -d, -f2)
figure "memory, posctl 1 robot: peak resident (VmHWM)" "${hwm:-nan}" kB "< 8192" "$(at_most "${hwm:-1e9}" 8191)"

echo "== bench driver, 100 robots, 15 s of control"
start_arena "$out/arena-100.log" --count 100 --seed 2
# Slot i of the controller is the robot the tracker reports as particle i.
binding=$(sed -n 's/^robot \([0-9]*\) (particle \([0-9]*\)).*/\2 \1/p' "$out/arena-100.log" \
    | head -n 100 | sort -n | awk '{print $2}' | paste -sd, -)
"$bin/posctl_bench_driver" --binding "$binding" --seconds 15 --seed 2 \
    --report "$out/driver-100.txt" &
driver_pid=$!
sample_memory "$driver_pid" "$out/driver-100-memory.csv" 20
wait "$driver_pid"
stop_arena
log=$out/arena-100.log
p99=$(latency_field p99 "$log")
arrivals=$(sed -n 's/^arrivals=//p' "$out/driver-100.txt")
# The fleet must make progress, not only keep its latency: half the robots reach a target
# (about 100 do in these 15 s).
figure "progress, 100 robots (driver): targets reached in 15 s" "${arrivals:-0}" arrivals \
    ">= 50" "$(at_most 50 "${arrivals:-0}")"
figure "latency, 100 robots (driver), p50" "$(latency_field p50 "$log")" ms "" yes
figure "latency, 100 robots (driver), p90" "$(latency_field p90 "$log")" ms "" yes
figure "latency, 100 robots (driver), p99" "${p99:-nan}" ms "<= 5" "$(at_most "${p99:-1e9}" 5)"
figure "robot link, 100 robots: command datagrams in the busiest second" "$(link_field 1 "$log")" 1/s "far below 66000" yes
figure "robot link, 100 robots: command records in the busiest second" "$(link_field 2 "$log")" 1/s "" yes
# Flat: the peak after the first 2 s of control against the peak at the end.
early=$(awk -F, 'NR > 1 && $1 >= 2 {print $2; exit}' "$out/driver-100-memory.csv")
hwm=$(tail -n 1 "$out/driver-100-memory.csv" | cut -d, -f2)
figure "memory, driver 100 robots: peak resident (VmHWM)" "${hwm:-nan}" kB "< 8192" "$(at_most "${hwm:-1e9}" 8191)"
growth=$((${hwm:-0} - ${early:-0}))
figure "memory, driver 100 robots: VmHWM growth after 2 s" "$growth" kB "flat (<= 256)" "$(at_most "$growth" 256)"

echo "== bench driver, one robot, 50 random targets"
start_arena "$out/arena-targets.log" --seed 3
"$bin/posctl_bench_driver" --address 1 --targets 50 --seed 3 --report "$out/driver-targets.txt" \
    --targets-csv "$out/targets.csv"
stop_arena
value() { sed -n "s/^$1=//p" "$out/driver-targets.txt"; }
figure "arrival: time / straight-line time, median" "$(value ratio_median)" ratio "about 1.3 .. 1.5 for plain go-to-goal" yes
figure "arrival: time / straight-line time, p90" "$(value ratio_p90)" ratio "" yes
figure "arrival: time / straight at the law's speed ramp, median" "$(value ramp_ratio_median)" ratio "" yes
figure "arrival: time / straight at the law's speed ramp, p90" "$(value ramp_ratio_p90)" ratio "" yes
figure "arrival: targets reached within the 4 s period" "$(value reached)" "of $(value targets)" "" yes
log=$out/arena-targets.log
figure "latency, 1 robot (driver), p99" "$(latency_field p99 "$log")" ms "" yes

echo
echo "== figures"
{
    tail -n +2 "$out/figures.csv"
    tail -n +2 "$figures"
} | awk -F'"' '{
    split($3, v, ","); printf "%-66s %12s  %-7s %-40s %s\n", $2, v[2], v[3], $4, substr($5, 2)
}'
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
echo "CSV: $out/figures.csv, $figures; logs and runs in $out"
if [ "$(at_most 50 "${arrivals:-0}")" != yes ]; then
    echo "bench: the 100 robots stopped making progress (${arrivals:-no} arrivals in 15 s)" >&2
    exit 1
fi
