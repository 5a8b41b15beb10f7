#!/usr/bin/env bash
# Installs what the tests need, then runs every test: the C++ core tests (ctest) and the Python
# surface (pytest against the installed wheel).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in g++ cmake libsqlite3-dev libgmp-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

python3 -m pip install --quiet --disable-pip-version-check ".[test]"

cmake -S . -B build/tests -DMORVEX_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release -Wno-dev >/dev/null
cmake --build build/tests --target morvex_tests -j"$(nproc)"
ctest --test-dir build/tests --output-on-failure -j"$(nproc)"

python3 -m pytest -q tests/python

# The whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer.
bash tests/sanitize.sh
# A minute of libFuzzer on the NPY reader, then hypothesis on the Python surface.
bash tests/fuzz/run_ci.sh
# Eight processes sharing one cache directory for a minute.
bash tests/stress/run_ci.sh
# The one wheel in fresh venvs of every CPython >= 3.10 with NumPy 1.22, 1.26 and 2.x; type checks.
bash tests/wheel_matrix.sh
