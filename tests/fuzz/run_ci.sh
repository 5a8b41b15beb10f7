#!/usr/bin/env bash
# Short fuzzing run for CI: builds the NPY reader's libFuzzer harness (CMake target npy_fuzz) with
# clang (installed from Debian when missing) under ASan and UBSan, with warnings as errors, fuzzes
# it from the seed corpus for about a minute, then fuzzes the Python surface with hypothesis
# (against the morvex that python3 imports).
# Exits non-zero on any crash, hang, leak or sanitizer report. FUZZ_SECONDS and SURFACE_EXAMPLES
# change the amount of work.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${FUZZ_SECONDS:-60}"
examples="${SURFACE_EXAMPLES:-2000}"
work="${FUZZ_WORK_DIR:-build/fuzz}"

# <expected> of libstdc++ 12 needs a clang whose concepts support is C++20-complete: 19 or later.
find_clang() {
  for cxx in clang++-19 clang++-20 clang++-21 clang++-22; do
    if command -v "$cxx" >/dev/null 2>&1; then echo "$cxx"; return 0; fi
  done
  return 1
}
if ! cxx="$(find_clang)" || ! "$cxx" -fsanitize=fuzzer -x c++ -o /dev/null - <<<'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' 2>/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null
  cxx="$(find_clang)"
fi

mkdir -p "$work/corpus" "$work/artifacts"
# The harness is a target of the project's one build description, linked to the core library.
cmake -S . -B "$work/build" -DCMAKE_CXX_COMPILER="$cxx" -DMORVEX_BUILD_FUZZ=ON -DMORVEX_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build "$work/build" --target npy_fuzz -j"$(nproc)"
cp "$work/build/npy_fuzz" "$work/npy_fuzz"

# New inputs go to the scratch corpus; the seeds in the repository are only read.
"$work/npy_fuzz" "$work/corpus" tests/fuzz/corpus/npy -dict=tests/fuzz/npy.dict \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 2>"$work/fuzz.log" || {
  tail -n 60 "$work/fuzz.log"
  echo "npy fuzzing failed; the input that broke it is in $work/artifacts/" >&2
  exit 1
}
grep -E "^Done|stat::number_of_executed_units" "$work/fuzz.log"

# The interpreter must survive every call; the log names the last calls made if it does not.
MORVEX_CACHE_PATH="$work/surface-cache" python3 tests/fuzz/surface_fuzz.py --examples "$examples" --log "$work/surface_calls.log" \
  --stderr "$work/surface_stderr.txt" || {
  status=$?
  tail -n 5 "$work/surface_calls.log" >&2
  tail -c 4000 "$work/surface_stderr.txt" >&2
  echo "Python surface fuzzing failed (exit status $status)" >&2
  exit 1
}
