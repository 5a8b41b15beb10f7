#!/usr/bin/env bash
# Checks that the C++ sources are formatted as .clang-format says, changing nothing: lists every
# place clang-format would change and exits non-zero when there is one. Installs Debian's
# clang-format when it is missing and this runs as root; otherwise says how to install it.
# CLANG_FORMAT names another binary. To apply the format: clang-format -i <files>.
set -euo pipefail
cd "$(dirname "$0")/.."

tool="${CLANG_FORMAT:-clang-format}"
if ! command -v "$tool" >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format >/dev/null
  else
    echo "$tool not found; install it with: sudo apt-get install clang-format" >&2
    exit 2
  fi
fi

mapfile -t files < <(find src tests -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
if "$tool" --dry-run --Werror "${files[@]}"; then
  echo "format check: ${#files[@]} files as .clang-format says"
else
  echo "format check failed: run clang-format -i on the files named above" >&2
  exit 1
fi
