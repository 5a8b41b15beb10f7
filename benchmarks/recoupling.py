"""Benchmarks of the recoupling engine against the dense path and independent references, as ratios.

Run: python benchmarks/recoupling.py [--repeat N] [--only GROUP ...]
Groups and their targets (ratios printed side by side; no row is a timed test):
  reversal  R of 18 spin-1/2 edges (17 incoming, one outgoing) reversed, through compute_rsymbol,
            which recouples it: time against numpy.ones((om, om)) in the same fresh interpreter
            (target <= 1.0x), its entries exactly +-1 and 0, peak resident growth against the
            result, and |R R^T - 1|. Beside it, X of A = (2j=30 in, in, in; out) and
            B = (30 in; out, out) joined on A's last edge and B's first, cold (target <= 1 s).
  table     shapes inside the dense frontier, the engine (morvex.recoupled_xsymbol /
            recoupled_rsymbol) against the dense path with its bases cached (compute_*, warm):
            target <= 1.0x on every row. Skipped where this morvex has no recoupled_* functions.
  sixj      A = (j1, j2, j3 in; J out), B = (J in, y in; j2 out), Contraction([1, 3], [2, 0]): a
            warm X (one column of 6j symbols) against pywigxjpf computing the same column in a
            Python loop (target <= 0.15x at 2j = 42, <= 0.02x at 2j = 200, <= 1.0x elsewhere),
            and the largest error in ulp against exact values (SymPy, over entries above 1e-6 of
            the column's largest; target <= 4 ulp). Through recoupled_xsymbol where this morvex
            has it, else compute_xsymbol (beyond the frontier it recouples too).
Medians of N runs (default 7), each morvex call alternated with its reference.
pywigxjpf is needed for the sixj group: pip install pywigxjpf (or the `bench` extra of the package).
"""
import argparse
import math
import os
import sys

# NumPy's BLAS gets one thread like morvex (its idle threads spin on the cores being measured);
# must be set before NumPy loads it.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import shutil
import statistics
import subprocess
import tempfile
import textwrap
import time

import numpy as np

import morvex
from morvex import CGSpec, Contraction, Edge, Spin

RECOUPLED_X = getattr(morvex, "recoupled_xsymbol", None)
RECOUPLED_R = getattr(morvex, "recoupled_rsymbol", None)


def spec(edges):
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if d == "in" else Edge.outgoing(Spin(t)) for t, d in edges])


def medians(calls, repeat):
    """Median seconds of each call, the calls alternated in every round."""
    times = [[] for _ in calls]
    for _ in range(repeat):
        for k, call in enumerate(calls):
            t = time.perf_counter()
            call()
            times[k].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def seconds(t):
    return f"{t * 1e6:9.1f} us" if t < 1e-3 else (f"{t * 1e3:9.2f} ms" if t < 1 else f"{t:9.2f} s ")


# --- reversal --------------------------------------------------------------------------------------

def in_child(code):
    """Runs code in a fresh interpreter with its own cache directory: figures of one call alone."""
    cache = tempfile.mkdtemp(prefix="morvex-bench-")
    try:
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                             env=dict(os.environ, MORVEX_CACHE_PATH=cache), check=True)
        return out.stdout.strip()
    finally:
        shutil.rmtree(cache)


R18 = """
import resource, statistics, time
import numpy as np, morvex
from morvex import CGSpec, Edge, Spin
s = CGSpec.from_edges([Edge.incoming(Spin(1))] * 17 + [Edge.outgoing(Spin(1))])
perm = list(range(17, -1, -1))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
r, _ = morvex.compute_rsymbol(s, perm)
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
om = r.shape[0]
exact = bool(np.isin(r, (-1.0, 0.0, 1.0)).all())
err = np.abs(r @ r.T - np.eye(om)).max()
del r
ours, ones = [], []
for _ in range(%d):
    t = time.perf_counter(); x = morvex.compute_rsymbol(s, perm); ours.append(time.perf_counter() - t); del x
    t = time.perf_counter(); x = np.ones((om, om)); ones.append(time.perf_counter() - t); del x
mo, mn = statistics.median(ours), statistics.median(ones)
print(f"R 18 x 1/2 reversed: {om} x {om}, {mo * 1e3:.1f} ms, numpy.ones {mn * 1e3:.1f} ms, ratio {mo / mn:.2f} "
      f"(target <= 1.0); entries exactly +-1 and 0: {exact}; peak growth {grown / (om * om * 8):.2f}x the result; "
      f"|R R^T - 1| = {err:.1e}")
"""


X30 = """
import time, morvex
from morvex import CGSpec, Contraction, Edge, Spin
i, o = (lambda t: Edge.incoming(Spin(t))), (lambda t: Edge.outgoing(Spin(t)))
a = CGSpec.from_edges([i(30), i(30), i(30), o(30)])
b = CGSpec.from_edges([i(30), o(30), o(30)])
t = time.perf_counter()
x, c = morvex.compute_xsymbol(a, b, Contraction([3], [0]))
dt = time.perf_counter() - t
print(f"X 30: A 4 x (2j=30), B 3 x (2j=30), one pair: X {x.shape}, {dt * 1e3:.1f} ms (target <= 1000)")
"""


def reversal_rows(repeat):
    print(in_child(R18 % repeat))
    print(in_child(X30))


# --- table -----------------------------------------------------------------------------------------

def same(t, n, last_out=True):
    return [(t, "in")] * (n - 1) + [(t, "out" if last_out else "in")]


def table_rows():
    """(label, kind, arguments): the issue's shapes inside the dense frontier."""
    rows = []
    for t in (2, 10, 20, 40):
        rows.append((f"X 3-edge . 3-edge on one pair, 2j = {t}", "x",
                     (spec([(t, "in"), (t, "in"), (t, "out")]), spec([(t, "in"), (t, "out"), (t, "out")]),
                      Contraction([2], [0]))))
    for t in (2, 10):
        rows.append((f"X 4-edge . 4-edge on two pairs, 2j = {t}", "x",
                     (spec(same(t, 4)), spec([(t, "out"), (t, "in"), (t, "out"), (t, "in")]),
                      Contraction([2, 3], [0, 1]))))
    for n in (6, 10, 14, 16):
        perm = list(range(n))
        perm[n // 2 - 1], perm[n // 2] = perm[n // 2], perm[n // 2 - 1]
        rows.append((f"R {n} x 1/2, one adjacent swap", "r", (spec(same(1, n)), perm)))
    for n in (8, 12, 16):
        rows.append((f"R {n} x 1/2 reversed", "r", (spec(same(1, n)), list(range(n - 1, -1, -1)))))
    for t in (4, 8):
        rows.append((f"R 4 x (2j = {t}), middle swap", "r", (spec(same(t, 4)), [0, 2, 1, 3])))
    rows.append(("R 5 x (2j = 4) reversed", "r", (spec(same(4, 5)), [4, 3, 2, 1, 0])))
    return rows


def table(repeat):
    if RECOUPLED_X is None or RECOUPLED_R is None:
        print("table: skipped, this morvex has no recoupled_xsymbol / recoupled_rsymbol")
        return
    worst = 0.0
    for label, kind, args in table_rows():
        dense, engine = (morvex.compute_xsymbol, RECOUPLED_X) if kind == "x" else (morvex.compute_rsymbol, RECOUPLED_R)
        d, _ = dense(*args)  # stores the bases: the dense path runs warm from here on
        e, _ = engine(*args)
        diff = float(np.abs(d - e).max())
        rounds = repeat if d.size < 1 << 16 else max(3, repeat // 3)
        te, td = medians([lambda: engine(*args), lambda: dense(*args)], rounds)
        worst = max(worst, te / td)
        print(f"{label:40s} engine {seconds(te)}, dense cached {seconds(td)}, ratio {te / td:5.2f} "
              f"(target <= 1.0), max |diff| {diff:.1e}")
    print(f"table: worst ratio {worst:.2f} (target <= 1.0)")


# --- sixj ------------------------------------------------------------------------------------------

SIXJ_ROWS = [((42,) * 5, 0.15), ((60,) * 5, 1.0), ((100,) * 5, 1.0), ((200,) * 5, 0.02),
             ((100, 60, 80, 120, 140), 1.0), ((150, 90, 120, 180, 200), 1.0)]


def sixj_row(two, target, repeat):
    import pywigxjpf as wig
    from sympy import Rational
    from sympy.physics.wigner import wigner_6j

    j1, j2, j3, J, y = two
    a = spec([(j1, "in"), (j2, "in"), (j3, "in"), (J, "out")])
    b = spec([(J, "in"), (y, "in"), (j2, "out")])
    c = Contraction([1, 3], [2, 0])
    xsymbol = RECOUPLED_X or morvex.compute_xsymbol
    j12s = [cfg[0] for cfg in a.om_configurations()]
    x, _ = xsymbol(a, b, c)  # warm: the 6j symbols are remembered from here on
    mo, mw = medians([lambda: xsymbol(a, b, c), lambda: [wig.wig6jj(j1, j2, j12, J, j3, y) for j12 in j12s]],
                     repeat)
    largest, worst = np.abs(x).max(), 0.0
    step = max(1, len(j12s) // 25)  # SymPy's exact values are slow: a sample of the column
    for k in range(0, len(j12s), step):
        j12 = j12s[k]
        exact = float(((-1) ** ((3 * j12 - j2 - j3 + y) // 2) * (j12 + 1) ** Rational(1, 2)
                       * wigner_6j(*(Rational(v, 2) for v in (j1, j2, j12, J, j3, y)))).evalf(40))
        if abs(exact) > 1e-6 * largest:
            worst = max(worst, abs(x[k, 0, 0] - exact) / math.ulp(exact))
    print(f"6j column {two}: {len(j12s)} symbols, morvex {seconds(mo)}, pywigxjpf {seconds(mw)}, "
          f"ratio {mo / mw:5.3f} (target <= {target}), worst {worst:.1f} ulp (target <= 4)")


def sixj(repeat):
    import pywigxjpf as wig
    wig.wig_table_init(2 * 1000, 6)
    wig.wig_temp_init(2 * 1000)
    print(f"sixj: through {'recoupled_xsymbol' if RECOUPLED_X else 'compute_xsymbol'}")
    for two, target in SIXJ_ROWS:
        sixj_row(two, target, repeat)


GROUPS = {"reversal": reversal_rows, "table": table, "sixj": sixj}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--only", nargs="*", choices=sorted(GROUPS), default=list(GROUPS))
    args = parser.parse_args()
    cache = tempfile.mkdtemp(prefix="morvex-bench-")
    os.environ["MORVEX_CACHE_PATH"] = cache
    try:
        for name in args.only:
            GROUPS[name](args.repeat)
    finally:
        shutil.rmtree(cache)


if __name__ == "__main__":
    main()
