#!/usr/bin/env bash
# Makes sure the Debian packages the build needs are installed. As root it installs what is
# missing with apt-get; otherwise it prints the exact line to run and fails.
set -euo pipefail

packages=(
    cmake            # build system
    ninja-build      # build tool
    g++              # compiler
    make             # top-level entry points
    libgtest-dev     # unit tests
    libgmock-dev     # unit tests (matchers)
    libbenchmark-dev # benchmarks under bench/
    libcli11-dev     # command-line options of posctl, arena-sim and tracker-record (header-only)
    tmux             # make bench: runs posctl in a real terminal
    clang            # make check: the libFuzzer targets build only with clang
    clang-format     # make check: fails on a C++ file that .clang-format would change
    libclang-rt-14-dev # make check: libFuzzer and clang's sanitizer runtimes
    python3          # tools/plot-run, as Debian's own /usr/bin/python3
    python3-matplotlib # tools/plot-run: draws a run into a PNG (its test runs in make test)
    libcpp-httplib-dev # posctl --view: the live view's HTTP server
    chromium         # make test: the live view's page tested in a real browser, headless
    python3-websocket # make test: drives that browser over the DevTools protocol
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    echo "Installing missing build packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "Missing build packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
