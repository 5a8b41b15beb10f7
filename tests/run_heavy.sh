#!/usr/bin/env bash
# The heavy suites, after tests/run_all.sh: the format check, the whole test suite under
# AddressSanitizer and UndefinedBehaviorSanitizer (built with -Werror), fuzzing, the multi-process
# cache stress test and the wheel matrix. About 17 minutes on two cores. They run against
# build/test-venv, the environment that tests/run_all.sh prepares (prepared here too when it is
# missing). The fuzzer needs clang 19 or later; when it is missing and this is not root, the
# command that installs it is printed first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if ! command -v clang++-19 >/dev/null && ! command -v clang++-20 >/dev/null \
   && ! command -v clang++-21 >/dev/null && ! command -v clang++-22 >/dev/null && [ "$(id -u)" -ne 0 ]; then
  echo "The fuzzing suite needs clang 19 or later with its libFuzzer runtime. Install them, then run" >&2
  echo "this command again:" >&2
  echo "" >&2
  echo "    sudo apt-get update && sudo apt-get install -y clang-19 libclang-rt-19-dev" >&2
  exit 1
fi

venv=$root/build/test-venv
if ! "$venv/bin/python" -c 'import morvex' >/dev/null 2>&1; then
  bash tests/run_all.sh --setup
fi
# The suites use the python3 they find first: the test environment's.
export PATH="$venv/bin:$PATH"
unset PYTHONPATH MORVEX_CACHE_PATH

# Whatever the suites leave in the temporary directory goes when the run ends.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvex-heavy.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

step() {  # title command...
  local title=$1 started=$SECONDS; shift
  printf '\n== %s\n' "$title"
  "$@"
  printf '== %s: passed in %d s\n' "$title" "$((SECONDS - started))"
}

# The C++ sources as .clang-format lays them out.
step "format" bash tests/check_format.sh
# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer.
step "sanitizers" bash tests/sanitize.sh
# A minute of libFuzzer on the NPY reader, then hypothesis on the Python surface.
step "fuzzing" bash tests/fuzz/run_ci.sh
# Eight processes sharing one cache directory for a minute.
step "cache stress" bash tests/stress/run_ci.sh
# The one wheel in fresh venvs of every CPython >= 3.10 with NumPy 1.22, 1.26 and 2.x; type checks.
step "wheel matrix" bash tests/wheel_matrix.sh
echo "== all heavy suites passed in $SECONDS s"
