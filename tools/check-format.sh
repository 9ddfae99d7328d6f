#!/usr/bin/env bash
# Fails when a C++ file of the repository is not as the repository's .clang-format writes it,
# naming each such file and showing the change clang-format would make. `make check` runs it.
# Usage: tools/check-format.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
command -v clang-format >/dev/null || {
    echo "check-format: clang-format is missing (apt-get install clang-format)" >&2
    exit 1
}

# The tracked files in a checkout; every source file outside build folders otherwise.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
fi

off=()
for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
        off+=("$f")
    fi
done
if [ ${#off[@]} -eq 0 ]; then
    echo "check-format: ${#files[@]} files as .clang-format writes them"
    exit 0
fi
for f in "${off[@]}"; do
    echo "check-format: $f differs from .clang-format; clang-format -i $f would change:"
    clang-format "$f" | diff -u "$f" - | sed -n '3,40p' || true
done
echo "check-format: ${#off[@]} of ${#files[@]} files to format" >&2
exit 1
