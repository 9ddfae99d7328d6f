#!/usr/bin/env bash
# The binding check's figures, faster than real time (posctl_bench_binding: the controller
# drives arena-sim's world model in process): false alarms over 30 simulated minutes of 8 robots
# in clean and harsher conditions, and how soon a swap of two driving robots' blob ids is found
# over 20 seeds. About a minute. Usage: bench/binding-soak.sh [build-dir] [extra options...]
# (extra options, such as --window 0.8, go to every run, for trying other thresholds).
set -euo pipefail

build=${1:-build}
shift || true
soak=$build/bin/posctl_bench_binding
if [ ! -x "$soak" ]; then
    echo "binding-soak: $soak is missing; build first" >&2
    exit 1
fi

printf '%-52s %s\n' "30 min, 8 robots" "false alarms, residual/tolerance max, bend gap max [deg]"
while IFS='|' read -r label options; do
    for seed in 1 2 3; do
        # shellcheck disable=SC2086
        out=$("$soak" --robots 8 --seconds 1800 --seed "$seed" $options "$@")
        alarms=$(sed -n 's/.*false_alarms=\([0-9]*\).*/\1/p' <<<"$out")
        ratio=$(sed -n 's/^residual.* max=\([0-9.]*\).*/\1/p' <<<"$out")
        bend=$(sed -n 's/^turn gap.* max=\([0-9.]*\).*/\1/p' <<<"$out")
        printf '%-52s %s, %s, %s\n' "$label, seed $seed" "$alarms" "$ratio" "$bend"
    done
done <<'RUNS'
noise 1 px, 5 % frames dropped|--position-noise 1 --drop-rate 0.05
noise 2 px, 20 % frames dropped|--position-noise 2 --drop-rate 0.2
noise 1 px, 5 % dropped, commands 20 ms late|--position-noise 1 --drop-rate 0.05 --link-delay-ms 20
noise 1 px, 5 % dropped, 60 frames/s|--position-noise 1 --drop-rate 0.05 --frame-rate 60
RUNS

# A swap 20 s into the run, between two robots that are driving then; per seed the time until
# both are found (the later of the two).
delays=()
missed=0
for seed in $(seq 1 20); do
    line=$("$soak" --robots 8 --seconds 60 --swap-at 20 --seed "$seed" --position-noise 1 \
        --drop-rate 0.05 "$@" | grep '^swap')
    pair=$(sed -n 's/.*found_after_s=\([-0-9.]*\),\([-0-9.]*\).*/\1 \2/p' <<<"$line")
    read -r a b <<<"$pair"
    if [[ $a == -* || $b == -* ]]; then
        missed=$((missed + 1))
        continue
    fi
    delays+=("$(awk -v a="$a" -v b="$b" 'BEGIN { print (a > b ? a : b) }')")
done
sorted=$(printf '%s\n' "${delays[@]}" | sort -g)
count=${#delays[@]}
p50=$(sed -n "$(((count + 1) / 2))p" <<<"$sorted")
max=$(tail -n 1 <<<"$sorted")
echo "swap found (both robots), 20 seeds: p50 ${p50} s, max ${max} s, not found within 5 s: ${missed}"
