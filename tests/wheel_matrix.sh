#!/usr/bin/env bash
# Builds the one cp310-abi3 wheel and checks its tag, files, console script and exported symbols, then runs the
# Python tests with that same wheel in fresh venvs of every CPython >= 3.10 found, paired with
# NumPy 2.x, 1.26 and the declared minimum, and type-checks the examples against its stub.
# Usage: bash tests/wheel_matrix.sh [--editable]   (--editable also checks `pip install -e .`)
set -Eeuo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
WORK=$(mktemp -d "${TMPDIR:-/tmp}/morvex-matrix.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
trap 'echo "wheel matrix: stopped by a failing command at line $LINENO: $BASH_COMMAND" >&2' ERR
unset PYTHONPATH MORVEX_CACHE_PATH
export PIP_DISABLE_PIP_VERSION_CHECK=1

EDITABLE=0
if [ "${1:-}" = "--editable" ]; then EDITABLE=1; fi

log() { printf '\n== %s\n' "$*"; }
fail() { printf 'wheel matrix: %s\n' "$*" >&2; exit 1; }

MIN_NUMPY=$(sed -n 's/^dependencies = \["numpy>=\([0-9.]*\)".*$/\1/p' pyproject.toml)
[ -n "$MIN_NUMPY" ] || fail "cannot read the lowest NumPy from pyproject.toml"

# --- interpreters: one per minor version, pyenv installs first, GIL builds only (abi3) ---------
declare -A PY_BY_MINOR=()
candidates=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3 /usr/local/bin/python3.* /usr/bin/python3.*)
for py in "${candidates[@]}"; do
  [ -x "$py" ] && [[ "$py" != *-config ]] || continue
  minor=$("$py" - <<'EOF' 2>/dev/null || true
import sys, sysconfig
if sys.version_info >= (3, 10) and not sysconfig.get_config_var("Py_GIL_DISABLED"):
    import ensurepip, venv  # noqa: F401  (a venv with pip must be possible)
    print("%d.%d" % sys.version_info[:2])
EOF
)
  [ -n "$minor" ] && [ -z "${PY_BY_MINOR[$minor]:-}" ] && PY_BY_MINOR[$minor]=$py
done
mapfile -t MINORS < <(printf '%s\n' "${!PY_BY_MINOR[@]}" | sort -t. -k2,2n)
[ "${#MINORS[@]}" -ge 2 ] || fail "need CPython of at least two minor versions >= 3.10, found: ${MINORS[*]:-none}"
log "interpreters"
for m in "${MINORS[@]}"; do echo "  $m  ${PY_BY_MINOR[$m]}"; done

# --- the wheel, built once ----------------------------------------------------------------------
log "building the wheel"
build_args=()
[ -n "${MORVEX_WHEEL_BUILD_DIR:-}" ] && build_args+=(--config-settings="build-dir=$MORVEX_WHEEL_BUILD_DIR")
python3 -m pip wheel . --no-deps -q -w "$WORK/dist" "${build_args[@]}" >"$WORK/wheel.log" 2>&1 \
  || { cat "$WORK/wheel.log"; fail "pip wheel failed"; }
mapfile -t WHEELS < <(ls "$WORK/dist")
[ "${#WHEELS[@]}" -eq 1 ] || fail "expected one wheel, got: ${WHEELS[*]}"
WHEEL="$WORK/dist/${WHEELS[0]}"
echo "  ${WHEELS[0]}"
[[ "${WHEELS[0]}" == morvex-*-cp310-abi3-linux_x86_64.whl ]] || fail "wrong wheel tag: ${WHEELS[0]}"

python3 - "$WHEEL" "$WORK/unpacked" <<'EOF' || fail "wheel contents"
import re, sys, zipfile
wheel, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(wheel) as z:
    names = sorted(z.namelist())
    z.extractall(out)
print("  files:", *names, sep="\n    ")
payload = {n for n in names if ".dist-info/" not in n}
expected = {"morvex.abi3.so", "morvex.pyi", "morvex-stubs/__init__.pyi", "morvex_cache.py"}
if payload != expected:
    sys.exit(f"payload {sorted(payload)} != {sorted(expected)}")
meta = next(n for n in names if n.endswith(".dist-info/METADATA"))
requires = [l for l in open(f"{out}/{meta}") if l.startswith("Requires-Dist:") and "extra ==" not in l]
print("  run-time requirements:", *[r.split(":", 1)[1].strip() for r in requires])
names_required = sorted(re.match(r"[A-Za-z0-9_.-]+", r.split(":", 1)[1].strip()).group(0) for r in requires)
if names_required != ["numpy", "tqdm"]:
    sys.exit("numpy and tqdm (the cache tool's progress bar) must be the only run-time requirements")
entry_points = next(n for n in names if n.endswith(".dist-info/entry_points.txt"))
if "morvex-cache = morvex_cache:main" not in open(f"{out}/{entry_points}").read():
    sys.exit("the wheel does not declare the console script morvex-cache")
EOF
exported=$(nm -D --defined-only "$WORK/unpacked/morvex.abi3.so" | awk '{print $3}')
echo "  exported symbols: $exported"
[ "$exported" = "PyInit_morvex" ] || fail "morvex.abi3.so must export PyInit_morvex only"
cmp -s "$WORK/unpacked/morvex.pyi" morvex.pyi || fail "the wheel's stub is not the repository's morvex.pyi"

# --- the matrix ---------------------------------------------------------------------------------
# NumPy 2.x on every interpreter; 1.26 (no wheels past 3.12) on the oldest and newest that have
# it; the declared minimum on the oldest interpreter, if that is 3.10 (NumPy 1.22 stops there).
CELLS=()
for m in "${MINORS[@]}"; do CELLS+=("$m|numpy>=2,<3"); done
old126=() ; for m in "${MINORS[@]}"; do [ "${m#3.}" -le 12 ] && old126+=("$m"); done
if [ "${#old126[@]}" -gt 0 ]; then
  CELLS+=("${old126[0]}|numpy==1.26.*")
  [ "${#old126[@]}" -gt 1 ] && CELLS+=("${old126[-1]}|numpy==1.26.*")
fi
if [ "${MINORS[0]}" = "3.10" ]; then CELLS+=("3.10|numpy==$MIN_NUMPY"); fi
TYPECHECK_MINOR=${MINORS[-1]}

# The assertion lines of failed tests, without the captured output around them.
failure_lines() { grep -E '^(E  |FAILED |ERROR |[^ ]+\.py:[0-9]+: )' "$1" | head -60 || true; }

declare -a SUMMARY=()
status=0
run_cell() {  # minor numpy-requirement
  local minor=$1 req=$2 venv="$WORK/venv-$1-$RANDOM" started=$SECONDS
  LAST_VENV=""
  "${PY_BY_MINOR[$minor]}" -m venv "$venv"
  local logf="$venv.log"
  if ! "$venv/bin/pip" install -q --only-binary=:all: "$WHEEL[test]" "$req" >"$logf" 2>&1; then
    SUMMARY+=("$minor | $req | install failed (see below)"); tail -20 "$logf"; status=1; return 0
  fi
  local numpy_version where
  numpy_version=$(cd "$WORK" && "$venv/bin/python" -c 'import numpy; print(numpy.__version__)')
  where=$(cd "$WORK" && "$venv/bin/python" -c 'import morvex; print(morvex.__file__)')
  [[ "$where" == "$venv"/* ]] || { SUMMARY+=("$minor | $numpy_version | imported morvex from $where"); status=1; return 0; }
  local result
  # The tests' tmp_path directories stay inside $WORK, which goes at exit.
  if "$venv/bin/pytest" -q -p no:cacheprovider --basetemp "$venv.tmp" tests/python >"$logf.pytest" 2>&1; then
    result=$(tail -1 "$logf.pytest")
  else
    result="FAILED: $(tail -1 "$logf.pytest")"; failure_lines "$logf.pytest"; status=1
  fi
  SUMMARY+=("$minor | numpy $numpy_version | $result | $((SECONDS - started)) s")
  LAST_VENV=$venv
}

for cell in "${CELLS[@]}"; do
  minor=${cell%%|*}; req=${cell#*|}
  log "CPython $minor with $req"
  run_cell "$minor" "$req"
  echo "  ${SUMMARY[-1]}"
  if [ "$minor" = "$TYPECHECK_MINOR" ] && [ "$req" = "numpy>=2,<3" ]; then TYPECHECK_VENV=$LAST_VENV; fi
done

# --- type checkers against the installed stub ---------------------------------------------------
log "type checking the examples (CPython $TYPECHECK_MINOR)"
if [ -z "${TYPECHECK_VENV:-}" ]; then
  fail "no environment for type checking"
fi
"$TYPECHECK_VENV/bin/pip" install -q --only-binary=:all: mypy pyright >"$WORK/typecheck-install.log" 2>&1 \
  || { cat "$WORK/typecheck-install.log"; fail "installing mypy and pyright failed"; }
# Checked from an empty directory: only the installed stub can tell the checkers about morvex.
mkdir "$WORK/typecheck" && cd "$WORK/typecheck"
cat > misuse.py <<'EOF'
import morvex
wrong: int = morvex.Spin(1).value()
EOF
examples=("$ROOT"/examples/*.py)
# Pyright's strict mode also rejects the loosely typed APIs of matplotlib (its **kwargs) and of
# Dask (unannotated constructors and results), so the examples that import them are checked in
# pyright's standard mode.
strict=() standard=()
for f in "${examples[@]}"; do
  if grep -Eq '^\s*(import|from) (matplotlib|dask|distributed)' "$f"; then standard+=("$f"); else strict+=("$f"); fi
done
mkdir strict && echo '{"typeCheckingMode": "strict"}' > strict/pyrightconfig.json
mypy_out=$("$TYPECHECK_VENV/bin/mypy" --strict --no-incremental "${examples[@]}" 2>&1) && mypy_rc=0 || mypy_rc=$?
echo "  mypy --strict: $(tail -1 <<<"$mypy_out")"
[ "$mypy_rc" -eq 0 ] || { echo "$mypy_out"; status=1; }
stub_out=$("$TYPECHECK_VENV/bin/mypy" --strict --no-incremental "$ROOT/morvex.pyi" 2>&1) || { echo "$stub_out"; status=1; }
echo "  mypy --strict on the stub itself: $(tail -1 <<<"$stub_out")"
pyright() { "$TYPECHECK_VENV/bin/pyright" --pythonpath "$TYPECHECK_VENV/bin/python" "$@"; }
run_pyright() {  # mode file...
  local mode=$1 out rc; shift
  [ $# -gt 0 ] || return 0
  local args=("$@")
  if [ "$mode" = strict ]; then args=(--project strict "$@"); fi
  out=$(pyright "${args[@]}" 2>&1) && rc=0 || rc=$?
  echo "  pyright ($mode mode, $# files): $(tail -1 <<<"$out")"
  if [ "$rc" -ne 0 ]; then echo "$out"; status=1; fi
}
run_pyright strict "${strict[@]}"
run_pyright standard "${standard[@]}"
# The checkers must really see morvex's types: a float assigned to an int is an error in both.
"$TYPECHECK_VENV/bin/mypy" --strict --no-incremental misuse.py >/dev/null 2>&1 \
  && { echo "  mypy did not see the stub's types"; status=1; }
pyright misuse.py >/dev/null 2>&1 && { echo "  pyright did not see the stub's types"; status=1; }
cd "$ROOT"

# --- editable install (opt-in: it compiles the extension once more) -----------------------------
if [ "$EDITABLE" = 1 ]; then
  minor=${MINORS[0]}
  log "editable install (CPython $minor)"
  venv="$WORK/venv-editable"
  "${PY_BY_MINOR[$minor]}" -m venv "$venv"
  if "$venv/bin/pip" install -q -e ".[test]" "${build_args[@]}" >"$venv.log" 2>&1 \
     && (cd "$WORK" && "$venv/bin/python" -c 'import morvex; print("  imports", morvex.__file__)') \
     && "$venv/bin/pytest" -q -p no:cacheprovider --basetemp "$venv.tmp" tests/python >"$venv.pytest" 2>&1; then
    SUMMARY+=("$minor | editable | $(tail -1 "$venv.pytest")")
  else
    tail -20 "$venv.log" || true
    [ -f "$venv.pytest" ] && failure_lines "$venv.pytest"
    SUMMARY+=("$minor | editable | FAILED"); status=1
  fi
fi

log "summary (wheel ${WHEELS[0]})"
printf '  %s\n' "${SUMMARY[@]}"
[ "$status" -eq 0 ] && echo "wheel matrix: all environments passed" || echo "wheel matrix: FAILED"
exit "$status"
