#!/usr/bin/env bash
# Checks every C and C++ source that git tracks against .clang-format with clang-format 14, and fails with
# the list of the files it would change. `clang-format-14 -i <file>` reformats one.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hpp')
misformatted=()
for file in "${files[@]}"; do
    clang-format-14 --dry-run --Werror "$file" >/dev/null 2>&1 || misformatted+=("$file")
done
if [ ${#misformatted[@]} -gt 0 ]; then
    echo "format-check: not formatted as .clang-format says (clang-format-14 -i <file>):" >&2
    printf '  %s\n' "${misformatted[@]}" >&2
    exit 1
fi
echo "format-check: ${#files[@]} files formatted as .clang-format says"
