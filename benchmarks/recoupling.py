"""Benchmarks of X- and R-symbols beyond the dense bases, answered by recoupling from OM labels.

Run: python benchmarks/recoupling.py [--repeat N]
Rows and their targets (ratios printed; no row is a timed test):
  6j family  A = (j1, j2, j3 in; J out), B = (J in, y in; j2 out), Contraction([1, 3], [2, 0]):
             the whole X (one column of 6j symbols) against pywigxjpf computing the same column
             in a Python loop (target <= 1.0x), and the largest error in ulp against exact values
             (SymPy, over entries above 1e-6 of the column's largest; target <= 4 ulp).
  R 18 x 1/2 the R-symbol of 17 incoming spin-1/2 edges and an outgoing one under the reversed
             permutation: seconds (target <= 10 s), peak resident growth against the result
             (target <= 3x), and R R^T - 1.
  X 30       A = (2j=30 in, in, in; out), B = (30 in; out, out) joined on A's last edge and B's
             first: seconds (target <= 1 s).
Medians of N runs (default 7), each morvex call alternated with its reference.
pywigxjpf is needed here: pip install pywigxjpf (or the `bench` extra of the package).
"""
import argparse
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

import morvex
from morvex import CGSpec, Contraction, Edge, Spin


def spec(edges):
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if d == "in" else Edge.outgoing(Spin(t)) for t, d in edges])


SIXJ_ROWS = [(42,) * 5, (60,) * 5, (100,) * 5, (200,) * 5, (100, 60, 80, 120, 140), (150, 90, 120, 180, 200)]


def sixj_row(two, repeat):
    import pywigxjpf as wig
    from sympy import Rational
    from sympy.physics.wigner import wigner_6j

    j1, j2, j3, J, y = two
    a = spec([(j1, "in"), (j2, "in"), (j3, "in"), (J, "out")])
    b = spec([(J, "in"), (y, "in"), (j2, "out")])
    c = Contraction([1, 3], [2, 0])
    j12s = [cfg[0] for cfg in a.om_configurations()]
    x, _ = morvex.compute_xsymbol(a, b, c)
    ours, theirs = [], []
    for _ in range(repeat):
        t = time.perf_counter()
        morvex.compute_xsymbol(a, b, c)
        ours.append(time.perf_counter() - t)
        t = time.perf_counter()
        [wig.wig6jj(j1, j2, j12, J, j3, y) for j12 in j12s]
        theirs.append(time.perf_counter() - t)
    largest, worst = np.abs(x).max(), 0.0
    step = max(1, len(j12s) // 25)  # SymPy's exact values are slow: a sample of the column
    for k in range(0, len(j12s), step):
        j12 = j12s[k]
        exact = float(((-1) ** ((3 * j12 - j2 - j3 + y) // 2) * (j12 + 1) ** Rational(1, 2)
                       * wigner_6j(*(Rational(v, 2) for v in (j1, j2, j12, J, j3, y)))).evalf(40))
        if abs(exact) > 1e-6 * largest:
            worst = max(worst, abs(x[k, 0, 0] - exact) / math.ulp(exact))
    mo, mw = statistics.median(ours), statistics.median(theirs)
    print(f"6j column {two}: {len(j12s)} symbols, morvex {mo * 1e6:9.1f} us, pywigxjpf {mw * 1e6:9.1f} us, "
          f"ratio {mo / mw:5.2f} (target <= 1.0), worst {worst:.1f} ulp (target <= 4)")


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
import resource, time
import numpy as np, morvex
from morvex import CGSpec, Edge, Spin
s = CGSpec.from_edges([Edge.incoming(Spin(1))] * 17 + [Edge.outgoing(Spin(1))])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t = time.perf_counter()
r, _ = morvex.compute_rsymbol(s, list(range(17, -1, -1)))
dt = time.perf_counter() - t
grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
err = np.abs(r @ r.T - np.eye(len(r))).max()
print(f"R 18 x 1/2 reversed: {r.shape[0]} x {r.shape[1]}, {dt:.2f} s (target <= 10), peak growth "
      f"{grown / r.nbytes:.2f}x the result (target <= 3), |R R^T - 1| = {err:.1e}")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    import pywigxjpf as wig
    wig.wig_table_init(2 * 1000, 6)
    wig.wig_temp_init(2 * 1000)
    cache = tempfile.mkdtemp(prefix="morvex-bench-")
    os.environ["MORVEX_CACHE_PATH"] = cache
    try:
        for two in SIXJ_ROWS:
            sixj_row(two, args.repeat)
    finally:
        shutil.rmtree(cache)
    print(in_child(R18))
    print(in_child(X30))


if __name__ == "__main__":
    main()
