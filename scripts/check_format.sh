#!/usr/bin/env bash
# Fails when a tracked C++ source differs from clang-format's output.
#   scripts/check_format.sh         check
#   scripts/check_format.sh --fix   rewrite the files in place
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run -Werror "${files[@]}"
fi
