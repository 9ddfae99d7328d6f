#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (float-cast-overflow
# included) in its own build directory and runs every test there. The first report of either
# ends the process with an error, so the test in which it happens fails. Nothing is suppressed,
# and any compiler warning fails the build.
# Usage: tools/check-sanitized.sh [BUILD_DIR] (default build/asan)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/asan}
jobs=$(nproc)

# Stack traces for undefined behaviour too; stricter checks than the defaults for the rest.
export UBSAN_OPTIONS=print_stacktrace=1
export ASAN_OPTIONS=strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1

cmake -S "$root" -B "$build" -G Ninja -DPOSCTL_SANITIZE=ON -DPOSCTL_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build" && ctest --output-on-failure -j "$jobs"
