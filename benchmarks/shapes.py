"""Benchmarks of the shapes SU(2) tensor networks use most: few edges with large spins.

Run: python benchmarks/shapes.py [--repeat N] [--only GROUP ...]
Every X- and R-symbol row is measured against two references, alternating all three calls in one
run and taking medians of N runs (>= 5):
  floor  the warm canonical_basis calls of the bases the symbol reads (it cannot be cheaper);
  numpy  einsum(optimize=True) or tensordot over the same bases already in memory.
Its target: at most 2x the floor, or at most 0.1x the NumPy reference, whichever is looser.
The cold rows build a three-edge basis in a fresh interpreter that has not seen those spins, and
compare it with pywigxjpf (an independent exact Wigner-symbol library) filling the same tensor
from 3j symbols in a Python loop; target: at most 1/3 of its time.
pywigxjpf is needed only here: pip install pywigxjpf (or the `bench` extra of the package).
"""
import argparse
import os
import sys

# NumPy's BLAS gets one thread like morvex; must be set before NumPy loads it.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

import morvex
from morvex import CGSpec, Contraction, Edge, Spin

from references import einsum_x

IN, OUT = "in", "out"


def spec(edges):
    """edges: list of (doubled spin, 'in' | 'out')."""
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if d == IN else Edge.outgoing(Spin(t)) for t, d in edges])


def dmrg(t):
    # Two-site DMRG: (left bond, physical spin-1/2, right bond), contracted over the shared bond.
    return ([(t, IN), (1, IN), (t + 1, OUT)], [(t + 1, IN), (1, IN), (t, OUT)], [2], [0])


def x_workloads():
    sp = lambda t, n, pattern: [(t, pattern[k % len(pattern)]) for k in range(n)]
    return [
        ("DMRG two-site 2j=10", *dmrg(10)),
        ("DMRG two-site 2j=30", *dmrg(30)),
        ("DMRG two-site 2j=40", *dmrg(40)),
        ("DMRG two-site 2j=80", *dmrg(80)),
        ("5x(2j=4) . 3x(2j=4) on [3,4]/[0,1]", [(4, IN)] * 4 + [(4, OUT)], [(4, OUT), (4, OUT), (4, IN)], [3, 4], [0, 1]),
        ("5x(2j=4) . 3x(2j=4) on 2", sp(4, 4, [IN]) + [(4, OUT)], [(4, IN), (4, IN), (4, OUT)], [1, 3], [0, 2]),
        ("5x(2j=2) . 5x(2j=2) on 2", sp(2, 4, [IN]) + [(2, OUT)], sp(2, 4, [IN, OUT]) + [(2, OUT)], [0, 4], [1, 2]),
        ("4x(2j=20) . 3x(2j=20) on [1,2]/[0,1]", [(20, IN)] * 3 + [(20, OUT)], [(20, OUT), (20, OUT), (20, IN)], [1, 2], [0, 1]),
        ("4x(2j=20) . 3x(2j=20) on 2", [(20, IN)] * 3 + [(20, OUT)], [(20, IN), (20, OUT), (20, IN)], [0, 3], [2, 1]),
        ("4x(2j=10) . 4x(2j=10) on 2", [(10, IN)] * 3 + [(10, OUT)], [(10, IN), (10, OUT)] * 2, [1, 2], [0, 3]),
    ]


def r_workloads():
    return [
        ("4x(2j=20), middle two swapped", [(20, IN)] * 3 + [(20, OUT)], [0, 2, 1, 3]),
        ("6x(2j=4), shuffled", [(4, IN), (4, OUT), (4, IN), (4, IN), (4, OUT), (4, OUT)], [3, 0, 5, 1, 4, 2]),
    ]


COLD = [60, 100, 160]


def medians(fns, repeat):
    """Median times of the calls, alternating; the order rotates every round, since a call that
    reads the same bases right after another finds them in the processor's caches."""
    times = [[] for _ in fns]
    for r in range(repeat):
        for i in range(len(fns)):
            k = (i + r) % len(fns)
            t0 = time.perf_counter()
            fns[k]()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def fmt(t):
    return f"{t * 1e3:9.3f} ms"


def report(group, name, t, t_floor, t_np, np_name):
    r_floor, r_np = t / t_floor, t / t_np
    met = r_floor <= 2.0 or r_np <= 0.1
    print(f"{group:2} {name:38} {fmt(t)} {fmt(t_floor)} {r_floor:6.2f}x {fmt(t_np)} {r_np:8.4f}x "
          f"{np_name:9} {'ok' if met else 'MISSED'}", flush=True)
    return met


def bench_x(repeat):
    ok = True
    for name, ea, eb, axes_a, axes_b in x_workloads():
        a, b = spec(ea), spec(eb)
        con = Contraction(axes_a, axes_b)
        x, c = morvex.compute_xsymbol(a, b, con)
        ka, kb, kc = morvex.canonical_basis(a), morvex.canonical_basis(b), morvex.canonical_basis(c)
        # einsum over many large axes is far slower than everything else; measured fewer times.
        ref = lambda: einsum_x(ka, kb, kc, len(ea), len(eb), axes_a, axes_b)
        t0 = time.perf_counter()
        expected = ref()
        t_ref_once = time.perf_counter() - t0
        assert np.allclose(x, expected, atol=1e-12), name
        floor = lambda: (morvex.canonical_basis(a), morvex.canonical_basis(b), morvex.canonical_basis(c))
        fns = [lambda: morvex.compute_xsymbol(a, b, con), floor]
        if t_ref_once < 1.0:
            fns.append(ref)
        ts = medians(fns, repeat)
        ok &= report("X", name, ts[0], ts[1], ts[2] if len(ts) > 2 else t_ref_once, "einsum")
    return ok


def bench_r(repeat):
    ok = True
    for name, edges, perm in r_workloads():
        s = spec(edges)
        n = len(edges)
        r, sp = morvex.compute_rsymbol(s, perm)
        kb, kp = morvex.canonical_basis(s), morvex.canonical_basis(sp)
        ref = lambda: np.tensordot(np.transpose(kb, perm + [n]), kp, axes=(list(range(n)), list(range(n))))
        assert np.allclose(r, ref(), atol=1e-12), name
        floor = lambda: (morvex.canonical_basis(s), morvex.canonical_basis(sp))
        ts = medians([lambda: morvex.compute_rsymbol(s, perm), floor, ref], repeat)
        ok &= report("R", name, ts[0], ts[1], ts[2], "tensordot")
    return ok


# Child processes: each builds one three-edge tensor of (t, t, t) and prints its seconds.
# Neither has computed a coefficient of these spins before.
COLD_MORVEX = """
import os, sys, tempfile, time
os.environ['MORVEX_CACHE_PATH'] = tempfile.mkdtemp(dir=sys.argv[2])
import numpy, morvex
from morvex import CGSpec, Edge, Spin
t = int(sys.argv[1])
# NumPy's API and the cache connection are set up on first use; that is not building.
morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.outgoing(Spin(1))]))
s = CGSpec.from_edges([Edge.incoming(Spin(t)), Edge.incoming(Spin(t)), Edge.outgoing(Spin(t))])
t0 = time.perf_counter()
morvex.canonical_basis(s)
print(time.perf_counter() - t0)
"""

# The same tensor from pywigxjpf's 3j symbols: <j1 m1; j2 m2 | J M> =
# (-1)^(j1 - j2 + M) sqrt(2J + 1) (j1 j2 J; m1 m2 -M), for every entry with M = m1 + m2.
COLD_WIGXJPF = """
import sys, time, math
import numpy as np
import pywigxjpf as wig
t = int(sys.argv[1])
wig.wig_table_init(2 * t, 3)
wig.wig_temp_init(2 * t)
t0 = time.perf_counter()
out = np.zeros((t + 1, t + 1, t + 1))
w3j = wig.wig3jj
norm = math.sqrt(t + 1)
for k1 in range(t + 1):
    m1 = 2 * k1 - t
    for k2 in range(max(0, t // 2 - k1), min(t, t + t // 2 - k1) + 1):
        m2 = 2 * k2 - t
        M = m1 + m2
        phase = -1.0 if (M // 2) % 2 else 1.0  # (-1)^((2j1 - 2j2 + 2M) / 2) with j1 = j2
        out[k1, k2, (M + t) // 2] = phase * norm * w3j(t, t, t, m1, m2, -M)
print(time.perf_counter() - t0)
"""


def bench_cold(repeat):
    try:
        import pywigxjpf  # noqa: F401
    except ImportError:
        print("cold rows skipped: pywigxjpf is not installed (pip install pywigxjpf)")
        return True
    root = tempfile.mkdtemp(prefix="morvex-bench-")
    ok = True
    try:
        for t in COLD:
            if t % 2:
                raise ValueError("three equal spins couple to 0 only when 2j is even")
            tm, tw = [], []
            for _ in range(repeat):
                for code, acc in ((COLD_MORVEX, tm), (COLD_WIGXJPF, tw)):
                    out = subprocess.run([sys.executable, "-c", code, str(t), root], capture_output=True, text=True,
                                         check=True).stdout
                    acc.append(float(out))
                for d in os.listdir(root):
                    shutil.rmtree(os.path.join(root, d), ignore_errors=True)
            m, w = statistics.median(tm), statistics.median(tw)
            met = m / w <= 1 / 3
            print(f"cold 3 x 2j={t:<4} {fmt(m)}  pywigxjpf {fmt(w)} {m / w:6.2f}x  {'ok' if met else 'MISSED'}",
                  flush=True)
            ok &= met
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--only", nargs="*", choices=["x", "r", "cold"], default=["x", "r", "cold"])
    args = ap.parse_args()
    repeat = max(5, args.repeat)
    cache = tempfile.mkdtemp(prefix="morvex-bench-")
    os.environ["MORVEX_CACHE_PATH"] = cache
    print(f"NumPy {np.__version__}; ratios are morvex / reference")
    print(f"{'':2} {'workload (doubled spins)':38} {'morvex':>12} {'floor':>12} {'':7} {'numpy':>12}")
    ok = True
    try:
        if "x" in args.only:
            ok &= bench_x(repeat)
        if "r" in args.only:
            ok &= bench_r(repeat)
        if "cold" in args.only:
            ok &= bench_cold(repeat)
    finally:
        shutil.rmtree(cache, ignore_errors=True)
    print("all targets met" if ok else "some targets missed")


if __name__ == "__main__":
    main()
