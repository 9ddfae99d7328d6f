#!/usr/bin/env bash
# `make bench`: the benchmarks, the frame cost on the real path, then four runs against
# arena-sim: posctl itself with one robot in a real terminal (tmux), driving and then idle at a
# prompt, the bench driver with 100 robots, the same with the live view served and three pages
# of it open in headless chromium, and the driver taking one robot to 50 random targets. CPU use
# is sampled from /proc in windows of 2 s (bench/proc-sample.sh). Prints every figure with its
# goal (medians with their range over repeats where a figure is repeated) and writes them as CSV
# into <build>/bench. The arena runs use the fixed ports 3000, 3001 and 8765, so the whole script
# runs in a private network namespace, where nothing else on the machine can collide with them.
# Usage: bench/run.sh [build-dir]     (default: build)
set -euo pipefail

build=${1:-build}
# shellcheck source=bench/arena-lib.sh
source "$(dirname "$0")/arena-lib.sh"
enter_private_network "$build"

bin=$build/bin
out=$build/bench
mkdir -p "$out"
for program in posctl posctl_bench posctl_bench_frame posctl_bench_driver arena-sim; do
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
echo "figure,value,lo,hi,unit,goal,met" >"$figures"
# figure value unit goal met [lo hi]: one measurement, or a median with its range
figure() {
    echo "\"$1\",$2,${6:-$2},${7:-$2},$3,\"$4\",$5" >>"$figures"
}
# yes when $1 <= $2
at_most() { awk -v a="$1" -v b="$2" 'BEGIN {print (a != "" && a != "nan" && a + 0 <= b + 0) ? "yes" : "no"}'; }
latency_field() { sed -n "s/.*reaction latency: .*$1=\([0-9.]*\) ms.*/\1/p" "$2"; }
link_field() { sed -n "s/.*robot link, busiest second: \([0-9]*\) command datagrams, \([0-9]*\) records.*/\\$1/p" "$2"; }

# "median lo hi" of column $1 of the samples in file $2.
spread() {
    awk -v c="$1" '{print $c}' "$2" | sort -g | awk '{v[NR] = $1}
        END {if (NR == 0) {print "nan nan nan"; exit}
             m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m, v[1], v[NR]}'
}
# Samples CPU and wake-ups of process $1 in 5 windows of 2 s into file $2.
sample_cpu() {
    bench/proc-sample.sh "$1" 5 2 >"$2" || true
}
# Figures "$3" (CPU, goal $4 % of one core) and, when $5 is given, its wake-ups (goal <= $5 per
# second) from the samples in file $1 of what $2 names.
cpu_figures() {
    local file=$1 what=$2 name=$3 goal=$4 wakeGoal=${5:-}
    read -r m lo hi < <(spread 1 "$file")
    figure "$name" "$m" "% of a core" "<= $goal" "$(at_most "$m" "$goal")" "$lo" "$hi"
    read -r m lo hi < <(spread 2 "$file")
    if [ -n "$wakeGoal" ]; then
        figure "wake-ups per second, $what" "$m" 1/s "<= $wakeGoal" "$(at_most "$m" "$wakeGoal")" "$lo" "$hi"
    else
        figure "wake-ups per second, $what" "$m" 1/s "" yes "$lo" "$hi"
    fi
}
# Waits up to $2 s until the last line of posctl's pane ends with the text $1, unchanged for 1 s.
wait_for_pane() {
    local text=$1 seconds=$2 last= same=0
    for _ in $(seq $((seconds * 4))); do
        local line
        line=$(tmux -L "$tmux_socket" capture-pane -p | sed '/^ *$/d' | tail -n 1)
        if [ "${line%"$text"}" != "$line" ] && [ "$line" = "$last" ]; then
            same=$((same + 1))
            [ "$same" -ge 4 ] && return 0
        else
            same=0
        fi
        last=$line
        sleep 0.25
    done
    return 1
}

echo "== benchmarks"
# Many short repetitions interleaved at random, so that each reader and what it is compared with
# meet the same load from elsewhere on the machine; each figure is their median.
"$bin/posctl_bench" --out="$out" --benchmark_repetitions=21 --benchmark_min_time=0.05 \
    --benchmark_enable_random_interleaving=true \
    | tee "$out/benchmarks.txt"

echo "== frame cost on the real path: 1 and 100 robots, blocks of 100 frames alternating"
start_arena "$out/arena-frame.log" --count 100 --seed 4
"$bin/posctl_bench_frame" --repeats 7 --frames 100 --out "$out/frame-cost.csv" | tee "$out/frame-cost.txt"
stop_arena
frame_field() { awk -F, -v n="$1" -v c="$2" '$1 == n {print $c}' "$out/frame-cost.csv"; }
f1=$(frame_field 1 2)
f100=$(frame_field 100 2)
figure "frame cost, 1 robot (TCP, stand-in, status to a pty)" "${f1:-nan}" us "" yes \
    "$(frame_field 1 3)" "$(frame_field 1 4)"
figure "frame cost, 100 robots (TCP, stand-in, status to a pty)" "${f100:-nan}" us "<= 300" \
    "$(at_most "${f100:-nan}" 300)" "$(frame_field 100 3)" "$(frame_field 100 4)"
ratio=$(awk -v a="${f100:-0}" -v b="${f1:-0}" 'BEGIN {print (b > 0 ? a / b : "nan")}')
figure "frame cost, 100 robots / 1 robot" "$ratio" ratio "<= 20" "$(at_most "$ratio" 20)"

echo "== posctl, one robot, in a terminal (tmux): driving, then idle at a prompt"
start_arena "$out/arena-posctl.log" --seed 1 --ground-truth "$out/truth-posctl.csv"
tmux -L "$tmux_socket" new-session -d -x 100 -y 40 "exec $bin/posctl"
posctl_pid=$(tmux -L "$tmux_socket" list-panes -F '#{pane_pid}')
sample_memory "$posctl_pid" "$out/posctl-memory.csv" 90 &
memory_pid=$!
tmux -L "$tmux_socket" send-keys 1 Enter
# Targets typed ahead: posctl keeps them pending and takes one pair at each prompt, so it drives
# back and forth between two points without waiting for anyone, until they run out.
for _ in $(seq 6); do
    tmux -L "$tmux_socket" send-keys 140 Enter 240 Enter 500 Enter 240 Enter
done
for _ in $(seq 80); do
    tmux -L "$tmux_socket" capture-pane -p | grep -q "Controller freq" && break
    sleep 0.25
done
sleep 1
sample_cpu "$posctl_pid" "$out/cpu-posctl-driving.txt"
if wait_for_pane "target X for robot 1:" 60; then
    sample_cpu "$posctl_pid" "$out/cpu-posctl-idle.txt"
else
    echo "bench: posctl did not come to rest at a prompt" >&2
    : >"$out/cpu-posctl-idle.txt"
fi
tmux -L "$tmux_socket" send-keys q Enter
for _ in $(seq 50); do
    [ -d "/proc/$posctl_pid" ] || break
    sleep 0.1
done
kill "$memory_pid" 2>/dev/null || true
wait "$memory_pid" 2>/dev/null || true
tmux -L "$tmux_socket" kill-server 2>/dev/null || true
stop_arena
cpu_figures "$out/cpu-posctl-driving.txt" "posctl driving 1 robot" \
    "CPU, posctl driving 1 robot against arena-sim" 3
cpu_figures "$out/cpu-posctl-idle.txt" "posctl idle at a prompt" "CPU, posctl idle at a prompt" 0.5 10
log=$out/arena-posctl.log
p50=$(latency_field p50 "$log")
p99=$(latency_field p99 "$log")
figure "latency, 1 robot (posctl), p50" "${p50:-nan}" ms "" yes
figure "latency, 1 robot (posctl), p90" "$(latency_field p90 "$log")" ms "" yes
figure "latency, 1 robot (posctl), p99" "${p99:-nan}" ms "<= 1" "$(at_most "${p99:-nan}" 1)"
figure "robot link, 1 robot: command datagrams in the busiest second" "$(link_field 1 "$log")" 1/s "" yes
hwm=$(tail -n 1 "$out/posctl-memory.csv" | cut -d, -f2)
figure "memory, posctl 1 robot: peak resident (VmHWM)" "${hwm:-nan}" kB "< 8192" "$(at_most "${hwm:-nan}" 8191)"

echo "== bench driver, 100 robots, 15 s of control"
start_arena "$out/arena-100.log" --count 100 --seed 2
# Slot i of the controller is the robot the tracker reports as particle i.
binding=$(sed -n 's/^robot \([0-9]*\) (particle \([0-9]*\)).*/\2 \1/p' "$out/arena-100.log" \
    | head -n 100 | sort -n | awk '{print $2}' | paste -sd, -)
"$bin/posctl_bench_driver" --binding "$binding" --seconds 15 --seed 2 \
    --report "$out/driver-100.txt" &
driver_pid=$!
sample_memory "$driver_pid" "$out/driver-100-memory.csv" 20 &
memory_pid=$!
sleep 3
sample_cpu "$driver_pid" "$out/cpu-driver-100.txt"
wait "$driver_pid"
wait "$memory_pid" 2>/dev/null || true
stop_arena
cpu_figures "$out/cpu-driver-100.txt" "driver with 100 robots" \
    "CPU, 100 robots (controller and its robot library)" 10
log=$out/arena-100.log
p99=$(latency_field p99 "$log")
arrivals=$(sed -n 's/^arrivals=//p' "$out/driver-100.txt")
# The fleet must make progress, not only keep its latency: half the robots reach a target
# (about 100 do in these 15 s).
figure "progress, 100 robots (driver): targets reached in 15 s" "${arrivals:-0}" arrivals \
    ">= 50" "$(at_most 50 "${arrivals:-0}")"
figure "latency, 100 robots (driver), p50" "$(latency_field p50 "$log")" ms "" yes
figure "latency, 100 robots (driver), p90" "$(latency_field p90 "$log")" ms "" yes
figure "latency, 100 robots (driver), p99" "${p99:-nan}" ms "<= 3" "$(at_most "${p99:-nan}" 3)"
figure "robot link, 100 robots: command datagrams in the busiest second" "$(link_field 1 "$log")" 1/s "far below 66000" yes
figure "robot link, 100 robots: command records in the busiest second" "$(link_field 2 "$log")" 1/s "" yes
# Flat: the peak after the first 2 s of control against the peak at the end.
early=$(awk -F, 'NR > 1 && $1 >= 2 {print $2; exit}' "$out/driver-100-memory.csv")
hwm=$(tail -n 1 "$out/driver-100-memory.csv" | cut -d, -f2)
figure "memory, driver 100 robots: peak resident (VmHWM)" "${hwm:-nan}" kB "< 8192" "$(at_most "${hwm:-nan}" 8191)"
growth=$((${hwm:-0} - ${early:-0}))
figure "memory, driver 100 robots: VmHWM growth after 2 s" "$growth" kB "flat (<= 256)" "$(at_most "$growth" 256)"

echo "== bench driver, 100 robots, --view with three pages open, 15 s of control, 3 repeats"
# Each repeat runs the driver plainly, then with the view and three pages, then the same with the
# control loop at real-time priority (--realtime 20, where this user may have it), so each p99
# with pages meets the same load from elsewhere on the machine as the one it is compared with.
# "p50 p99" per repeat.
view_modes="plain view"
if chrt -f 1 true 2>/dev/null; then
    view_modes="plain view realtime"
fi
: >"$out/view-latency.txt"
: >"$out/view-realtime-latency.txt"
: >"$out/view-plain-latency.txt"
: >"$out/view-pages-cpu.txt"
view_repeats=3
pages_open=0
rates_all=
for repeat in $(seq "$view_repeats"); do
    for mode in $view_modes; do
        log=$out/arena-100-$mode-$repeat.log
        start_arena "$log" --count 100 --seed 2
        binding=$(sed -n 's/^robot \([0-9]*\) (particle \([0-9]*\)).*/\2 \1/p' "$log" \
            | head -n 100 | sort -n | awk '{print $2}' | paste -sd, -)
        if [ "$mode" = plain ]; then
            "$bin/posctl_bench_driver" --binding "$binding" --seconds 15 --seed 2 \
                --report "$out/driver-100-plain-$repeat.txt"
            stop_arena
            echo "$(latency_field p50 "$log") $(latency_field p99 "$log")" >>"$out/view-plain-latency.txt"
            continue
        fi
        rm -f "$out/view-url.txt"
        realtime=()
        [ "$mode" = realtime ] && realtime=(--realtime 20)
        # The view's token is kept in the bench's own folder, not the user's.
        XDG_STATE_HOME=$out/state "$bin/posctl_bench_driver" "${realtime[@]}" --binding "$binding" \
            --seconds 15 --seed 2 --report "$out/driver-100-$mode-$repeat.txt" --view 8765 \
            --view-url "$out/view-url.txt" &
        driver_pid=$!
        for _ in $(seq 100); do
            [ -s "$out/view-url.txt" ] && break
            sleep 0.1
        done
        pages_log=$out/view-pages-$mode-$repeat.log
        /usr/bin/python3 bench/view-pages.py "$(cat "$out/view-url.txt")" 3 "$out" >"$pages_log" 2>&1 &
        pages_pid=$!
        wait "$driver_pid"
        kill -TERM "$pages_pid" 2>/dev/null || true
        wait "$pages_pid" || true
        stop_arena
        latencies=$out/view-latency.txt
        [ "$mode" = realtime ] && latencies=$out/view-realtime-latency.txt
        echo "$(latency_field p50 "$log") $(latency_field p99 "$log")" >>"$latencies"
        pages_open=$((pages_open + 3 * $(grep -c "pages open" "$pages_log" || true)))
        rates_all="$rates_all $(sed -n 's/^snapshots drawn per second, each page: //p' "$pages_log")"
        sed -n 's/^CPU of the browsers, % of a core: //p' "$pages_log" >>"$out/view-pages-cpu.txt"
    done
done
read -r m lo hi < <(spread 1 "$out/view-latency.txt")
figure "latency, 100 robots, --view, 3 pages (driver), p50" "$m" ms "" yes "$lo" "$hi"
read -r m lo hi < <(spread 2 "$out/view-latency.txt")
figure "latency, 100 robots, --view, 3 pages (driver), p99" "$m" ms "<= 3" "$(at_most "$m" 3)" "$lo" "$hi"
read -r m lo hi < <(spread 2 "$out/view-plain-latency.txt")
figure "latency, 100 robots, same repeats without --view, p99" "$m" ms "" yes "$lo" "$hi"
if [ -s "$out/view-realtime-latency.txt" ]; then
    read -r m lo hi < <(spread 2 "$out/view-realtime-latency.txt")
    figure "latency, 100 robots, --view, 3 pages, --realtime 20 (driver), p99" "$m" ms "<= 3" \
        "$(at_most "$m" 3)" "$lo" "$hi"
else
    echo "latency with --realtime: not measured, this user may not take a real-time priority"
fi
read -r m lo hi < <(spread 1 "$out/view-pages-cpu.txt")
figure "live view: CPU of the three pages' browsers" "$m" "% of a core" "" yes "$lo" "$hi"
view_runs=$((view_repeats * ($(wc -w <<<"$view_modes") - 1)))
figure "live view: pages open during those runs" "$pages_open" pages "$((3 * view_runs))" \
    "$([ "$pages_open" -eq $((3 * view_runs)) ] && echo yes || echo no)"
most=$(echo "${rates_all:-nan}" | tr ', ' '\n\n' | sed '/^$/d' | sort -g | tail -n 1)
figure "live view: snapshots drawn per second, busiest page (all:${rates_all:- none})" "${most:-nan}" 1/s "<= 30" "$(at_most "${most:-1e9}" 30)"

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
    split($3, v, ","); value = v[2]
    if (v[3] != v[2] || v[4] != v[2]) value = sprintf("%s (%s..%s)", v[2], v[3], v[4])
    printf "%-62s %24s  %-12s %-26s %s\n", $2, value, v[5], $4, substr($5, 2)
}'
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) cores"
echo "CSV: $out/figures.csv, $figures; logs and runs in $out"
if [ "$(at_most 50 "${arrivals:-0}")" != yes ]; then
    echo "bench: the 100 robots stopped making progress (${arrivals:-no} arrivals in 15 s)" >&2
    exit 1
fi
