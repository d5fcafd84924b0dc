#!/usr/bin/env bash
# Fails when a C++ file that git tracks is not as clang-format-14 (.clang-format) writes it,
# naming the files; `scripts/format-check.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc')
if [[ "${1:-}" == "--fix" ]]; then
  clang-format-14 -i "${files[@]}"
  exit 0
fi
if ! clang-format-14 --dry-run --Werror "${files[@]}" 2>/tmp/format-check.$$; then
  echo "not formatted as clang-format-14 writes them (scripts/format-check.sh --fix):" >&2
  grep -E '(warning|error):' /tmp/format-check.$$ | cut -d: -f1 | sort -u >&2
  rm -f /tmp/format-check.$$
  exit 1
fi
rm -f /tmp/format-check.$$
