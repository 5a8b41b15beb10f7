#!/usr/bin/env bash
# The test command: builds and runs the C++ core tests (ctest) and the Python tests, the examples'
# included (pytest against the project installed into a virtual environment of its own,
# build/test-venv). Installs only the system packages that are missing; when it is not root, it
# prints the command that installs them and stops before doing anything else.
# The heavy suites (sanitizers, fuzzing, multi-process stress, wheel matrix) are tests/run_heavy.sh.
# Usage: bash tests/run_all.sh [--setup]   (--setup: prepare the environment, run no test)
# PYTHON names the interpreter for the virtual environment (default python3).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

setup_only=0
if [ "${1:-}" = "--setup" ]; then setup_only=1; fi

# --- system packages ---------------------------------------------------------------------------
need=()
if command -v dpkg >/dev/null 2>&1; then
  for pkg in g++ cmake libsqlite3-dev libgmp-dev libgtest-dev; do
    dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "The tests need these system packages, which are missing: ${need[*]}" >&2
    echo "Install them, then run this command again:" >&2
    echo "" >&2
    echo "    sudo apt-get update && sudo apt-get install -y ${need[*]}" >&2
    exit 1
  fi
  echo "== installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# Everything the run writes to the temporary directory (pip's build environment, pytest's tmp_path,
# the examples' scratch files) goes to one directory that is removed when the run ends.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvex-tests.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export PIP_DISABLE_PIP_VERSION_CHECK=1
unset PYTHONPATH MORVEX_CACHE_PATH

# --- the project in a virtual environment of its own ------------------------------------------
venv=$root/build/test-venv
if [ ! -x "$venv/bin/python" ]; then
  echo "== creating $venv"
  "${PYTHON:-python3}" -m venv "$venv"
fi
echo "== installing morvex and its test requirements into $venv"
"$venv/bin/python" -m pip install --quiet ".[test]"
[ "$setup_only" = 1 ] && exit 0

# --- C++ core tests ----------------------------------------------------------------------------
echo "== C++ tests"
cmake -S . -B build/tests -DMORVEX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build build/tests --target morvex_tests
if ! ctest --test-dir build/tests --output-on-failure -j"$(nproc)" >"$scratch/ctest.log" 2>&1; then
  cat "$scratch/ctest.log"
  exit 1
fi
tail -n 3 "$scratch/ctest.log"

# --- Python tests, against the installed module, from outside the source tree's imports -----
echo "== Python tests"
"$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python
echo "== all tests passed in $SECONDS s"
