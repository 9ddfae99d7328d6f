#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (coverage, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs all of them at once for SECONDS each (default 60). Fails
# when any target finds a crash, a hang, a leak or undefined behaviour; the input that did it is
# left in <build>/artifacts/<target>/. The repository's corpus only seeds the runs: what they
# add stays in <build>/corpus/<target>/. Usage: tools/run-fuzzers.sh [SECONDS] [BUILD_DIR]
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build/fuzz}

# Target name and the longest input it is given [bytes]: the stream one must be long enough for
# an over-long field and a sentence with too many fields.
targets=(
    "tracker_client 8192"
    "message_typed 4096"
    "console_input 8192"
)

# Warnings are errors here too, as in every build `make check` makes.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPOSCTL_FUZZ=ON -DPOSCTL_WERROR=ON >/dev/null
names=()
for t in "${targets[@]}"; do
    names+=("fuzz_${t%% *}")
done
cmake --build "$build" -j "$(nproc)" --target "${names[@]}"

pids=()
for t in "${targets[@]}"; do
    name=${t%% *}
    maxlen=${t##* }
    mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
    "$build/bin/fuzz_$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" \
        "$build/corpus/$name" "$root/tests/fuzz/corpus/$name" >"$build/$name.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    name=${targets[$i]%% *}
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: //p' "$build/$name.log")
        echo "fuzz_$name: clean for ${seconds} s, ${runs} runs ($build/$name.log)"
    else
        failed=1
        echo "fuzz_$name: FAILED; the end of its log ($build/$name.log):"
        tail -n 40 "$build/$name.log"
    fi
done
exit $failed
