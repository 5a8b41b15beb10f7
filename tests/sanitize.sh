#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer: builds the library,
# its C++ tests and the Python extension with MORVEX_SANITIZE=ON and warnings as errors, runs
# ctest, then pytest against that extension with the sanitizer runtimes preloaded into the
# (uninstrumented) interpreter.
# Exits non-zero on any failure or sanitizer report. SANITIZE_BUILD_DIR overrides the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${SANITIZE_BUILD_DIR:-build/sanitize}"
jobs="$(nproc)"

cmake -S . -B "$build" -DMORVEX_BUILD_TESTS=ON -DMORVEX_SANITIZE=ON -DMORVEX_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
  >/dev/null
cmake --build "$build" -j"$jobs"

# A huge allocation is a MemoryError the tests expect, not a sanitizer abort. UBSan findings are
# fatal (the build already has -fno-sanitize-recover=undefined).
export ASAN_OPTIONS="allocator_may_return_null=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

# CPython itself is not built for LeakSanitizer and keeps much of its memory until exit, so leak
# detection stays off for the interpreter; leaks are checked by the C++ run above and by
# tests/python/test_leaks.py.
runtime_asan="$(g++ -print-file-name=libasan.so)"
runtime_ubsan="$(g++ -print-file-name=libubsan.so)"
for lib in "$runtime_asan" "$runtime_ubsan"; do
  [ -e "$lib" ] || { echo "sanitizer runtime $lib not found" >&2; exit 1; }
done
module_dir="$(cd "$build" && pwd)"
LD_PRELOAD="$runtime_asan $runtime_ubsan" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" PYTHONPATH="$module_dir" \
  python3 - <<PY
import morvex, os, sys
if os.path.dirname(morvex.__file__) != "$module_dir":
    sys.exit(f"pytest would test {morvex.__file__}, not the sanitized build in $module_dir")
PY
LD_PRELOAD="$runtime_asan $runtime_ubsan" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" PYTHONPATH="$module_dir" \
  python3 -m pytest -q -p no:cacheprovider --basetemp "$module_dir/pytest-tmp" tests/python
