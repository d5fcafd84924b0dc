#!/usr/bin/env bash
# Fails when a C++ file that git tracks is not as clang-format-14 (.clang-format) writes it,
# naming the files; `scripts/format-check.sh --fix` rewrites them instead. Also fails on a
# co_await of a temporary, and on a line over 100 characters in the other source files.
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

# One co_await style (GCC bug 98401 with temporaries in co_await expressions): every awaited
# call is bound to a named local and awaited moved.
if git grep -nE "co_await" -- '*.cpp' '*.h' \
    | grep -vE "co_await std::move\(|co_await asio::this_coro::executor" >/tmp/format-check.$$; then
  echo "co_await on a temporary (bind it to a local, then co_await std::move(local)):" >&2
  cat /tmp/format-check.$$ >&2
  rm -f /tmp/format-check.$$
  exit 1
fi
rm -f /tmp/format-check.$$

# Lines within 100 characters (not bytes) where no formatter sees them.
mapfile -t others < <(git ls-files '*.py' '*.js' '*.sh' '*CMakeLists.txt' '*.cmake' \
  'tools/platform-sim/bin/*')
python3 - "${others[@]}" <<'PY'
import sys
long = [f"{name}:{n}" for name in sys.argv[1:]
        for n, line in enumerate(open(name, encoding="utf-8").read().split("\n"), 1)
        if len(line) > 100]
if long:
    print("lines over 100 characters:", *long, sep="\n  ", file=sys.stderr)
    sys.exit(1)
PY
