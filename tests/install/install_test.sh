#!/usr/bin/env bash
# What `make install` leaves, from a temporary prefix: posctl, arena-sim, tracker-record and
# plot-run land in PREFIX/bin and run from there (posctl's live view from PREFIX/lib/posctl), in a working directory away from the source
# and build trees, with only PREFIX/bin and the system's directories on the PATH; nothing
# installed refers back into the build tree.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/posctl-install-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "install test: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" ||
    fail "cmake --install failed: $(cat "$work/install.log")"
bin=$work/prefix/bin
for program in posctl arena-sim tracker-record plot-run; do
    [ -x "$bin/$program" ] || fail "$bin/$program is missing or not executable"
done

cd "$work"
export PATH="$bin:/usr/bin:/bin"
[ "$(command -v posctl)" = "$bin/posctl" ] || fail "posctl is not found in $bin on the PATH"

posctl --help >help.txt || fail "posctl --help failed"
grep -q '^Usage: posctl \[OPTIONS\]' help.txt || fail "posctl --help shows no usage: $(head -3 help.txt)"

# The live view's module is loaded from the prefix: the installed posctl prints its address
# (and then waits for a tracker that is not there, until the time is up). The tracker's port is
# a free one too: on port 3000 another test's tracker would lose its client to this run.
[ -f "$work/prefix/lib/posctl/libposctl-view.so" ] || fail "the live view's module is missing"
free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(free_port)
tracker_port=$(free_port)
XDG_STATE_HOME="$work/state" timeout 3 posctl --address 1 --view "$port" --tracker "127.0.0.1:$tracker_port" \
    </dev/null >view.txt 2>&1 || true
grep -q "live view: http://127\.0\.0\.1:$port/?token=[0-9a-f]\{64\}" view.txt ||
    fail "posctl --view did not start its view: $(head -5 view.txt)"

# A second of simulated arena on free ports.
arena-sim --duration 1 --tracker-port 0 --link-port 0 >arena.txt 2>&1 ||
    fail "arena-sim failed: $(cat arena.txt)"
grep -q '^arena-sim: stopped after 1\.' arena.txt || fail "arena-sim did not run: $(cat arena.txt)"

tracker-record --help >record.txt || fail "tracker-record --help failed"
grep -q -- '--output' record.txt || fail "tracker-record --help: $(cat record.txt)"

# A real picture, so plot-run's imports are loaded from where it is installed.
plot-run "$source/tests/tools/data/logFile.csv" -o run.png >plot.txt 2>&1 ||
    fail "plot-run failed: $(cat plot.txt)"
[ -s run.png ] || fail "plot-run wrote no picture"

for program in posctl arena-sim tracker-record; do
    if readelf -d "$bin/$program" | grep -E 'R(UN)?PATH' | grep -q -F "$build"; then
        fail "$program keeps a run path into the build tree: $(readelf -d "$bin/$program" | grep PATH)"
    fi
done
if grep -q -F -e "$build" -e "$source" "$bin/plot-run"; then
    fail "plot-run refers to the source or build tree"
fi
echo "install test: posctl, arena-sim, tracker-record and plot-run run from $bin"
