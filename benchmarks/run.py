"""Benchmarks: morvex against the reference a user would write with NumPy, measured in one run.

Run: python benchmarks/run.py [--repeat N] [--blas-threads N]
Each workload alternates the morvex call and its reference, takes the median of N runs (>= 5),
and prints both times and their ratio (morvex / reference: below 1 means morvex is faster).

morvex computes on one core, so NumPy's BLAS gets one thread too (--blas-threads, or
OPENBLAS_NUM_THREADS in the environment, changes that).
With more, BLAS workers keep spinning on the other cores after each reference call, and on a
small machine the morvex call that follows runs beside them.
"""
import argparse
import io
import os
import sys


def _blas_threads():
    """--blas-threads N, else OPENBLAS_NUM_THREADS from the environment, else 1."""
    for i, arg in enumerate(sys.argv):
        if arg == "--blas-threads" and i + 1 < len(sys.argv):
            return sys.argv[i + 1]
        if arg.startswith("--blas-threads="):
            return arg.split("=", 1)[1]
    return os.environ.get("OPENBLAS_NUM_THREADS", "1")


# Must be set before NumPy loads its BLAS.
_THREADS = _blas_threads()
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = _THREADS

import random
import shutil
import sqlite3
import statistics
import subprocess
import tempfile
import time

import numpy as np

import morvex
from morvex import CGSpec, Contraction, Edge, Spin

from references import einsum_x

COLD_SPECS = [
    ("12 x spin-1/2", [1] * 12),
    ("14 x spin-1/2", [1] * 14),
    ("8 x spin-1", [2] * 8),
    ("6 x spin-2", [4] * 6),
    ("4 x spin-10", [20] * 4),
    ("3 x spin-50", [100] * 3),
]


def canonical_spec(spins):
    return CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))])


def random_spec(rng, spins):
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if rng.random() < 0.5 else Edge.outgoing(Spin(t)) for t in spins])


def median_pair(fn_a, fn_b, repeat, setup=None):
    ta, tb = [], []
    for _ in range(repeat):
        for fn, acc in ((fn_a, ta), (fn_b, tb)):
            if setup:
                setup()
            t0 = time.perf_counter()
            fn()
            acc.append(time.perf_counter() - t0)
    return statistics.median(ta), statistics.median(tb)


class FreshCache:
    """Points MORVEX_CACHE_PATH at a new empty directory on every call.

    The previous directory is deleted first: hundreds of megabytes of cache files left behind
    would be written back to disk while later workloads run, and slow them at random."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="morvex-bench-")
        self.n = 0

    def __call__(self):
        if self.n:
            shutil.rmtree(os.path.join(self.root, str(self.n)), ignore_errors=True)
        self.n += 1
        path = os.path.join(self.root, str(self.n))
        os.environ["MORVEX_CACHE_PATH"] = path
        return path

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def fmt(t):
    return f"{t * 1e3:10.3f} ms"


def row(rows, group, name, t_m, t_r, ref):
    rows.append((group, name, t_m, t_r, ref))
    print(f"{group:6} {name:34} {fmt(t_m)} {fmt(t_r)} {t_m / t_r:8.2f}x  vs {ref}", flush=True)


def peak_memory(spins):
    """Peak RSS (VmHWM, which starts afresh at exec) of a fresh interpreter that builds one basis
    cold, minus its RSS after the imports."""
    code = (
        "import os, sys; os.environ['MORVEX_CACHE_PATH'] = sys.argv[1];"
        "import numpy, morvex; from morvex import *;"
        "kb = lambda key: int([l for l in open('/proc/self/status') if l.startswith(key)][0].split()[1]);"
        "spins = %r;"
        "spec = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]);"
        "base = kb('VmRSS');"
        "b = canonical_basis(spec);"
        "print(kb('VmHWM') - base, b.nbytes)"
    ) % (spins,)
    with tempfile.TemporaryDirectory(prefix="morvex-bench-") as cache:
        out = subprocess.run([sys.executable, "-c", code, cache], capture_output=True, text=True, check=True)
    out = out.stdout.split()
    return int(out[0]) * 1024, int(out[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--blas-threads", default=_THREADS, help="threads of NumPy's BLAS (default 1)")
    args = ap.parse_args()
    repeat = max(5, args.repeat)
    rows = []
    fresh = FreshCache()
    print(f"NumPy {np.__version__}, BLAS threads {os.environ['OPENBLAS_NUM_THREADS']}")
    print(f"{'group':6} {'workload':34} {'morvex':>13} {'reference':>13} {'ratio':>9}")
    try:
        # Cold builds against writing an array of the same size.
        for name, spins in COLD_SPECS:
            spec = canonical_spec(spins)
            shape = tuple(spec.edges[k].j.dimension() for k in range(len(spins))) + (spec.om_dimension(),)
            t_m, t_r = median_pair(lambda: morvex.canonical_basis(spec), lambda: np.ones(shape), repeat, setup=fresh)
            mb = np.prod(shape) * 8 / 1e6
            row(rows, "cold", f"{name} ({mb:.1f} MB)", t_m, t_r, "numpy.ones(shape)")

        # Warm hits against numpy.load of the same record's bytes.
        path = fresh()
        warm = COLD_SPECS + [("4-edge small", [1, 2, 2, 1])]
        for name, spins in warm:
            spec = canonical_spec(spins)
            morvex.canonical_basis(spec)
        con = sqlite3.connect(os.path.join(path, "cgbasis.db"))
        for name, spins in warm:
            spec = canonical_spec(spins)
            key = b"".join(int(t).to_bytes(4, "little") for t in spins)
            blob = con.execute("SELECT data FROM cgbasis WHERE spins = ?", (key,)).fetchone()[0]
            t_m, t_r = median_pair(lambda: morvex.canonical_basis(spec), lambda: np.load(io.BytesIO(blob)), repeat)
            row(rows, "warm", name, t_m, t_r, "numpy.load(record bytes)")
        con.close()

        # X-symbols against einsum over the three bases already in memory.
        rng = random.Random(1)
        for name, sa_spins, sb_spins, npairs in [
            ("6+6 spin-1/2 on 2 edges", [1] * 6, [1] * 6, 2),
            ("5+5 spin-1 on 2 edges", [2] * 5, [2] * 5, 2),
            ("8+8 spin-1/2 on 3 edges", [1] * 8, [1] * 8, 3),
        ]:
            a, b = random_spec(rng, sa_spins), random_spec(rng, sb_spins)
            axes_a = rng.sample(range(len(sa_spins)), npairs)
            axes_b = rng.sample(range(len(sb_spins)), npairs)
            con_ab = Contraction(axes_a, axes_b)
            x, c = morvex.compute_xsymbol(a, b, con_ab)
            ka, kb, kc = morvex.canonical_basis(a), morvex.canonical_basis(b), morvex.canonical_basis(c)
            ref = einsum_x(ka, kb, kc, len(sa_spins), len(sb_spins), axes_a, axes_b)
            assert np.allclose(x, ref, atol=1e-12)
            t_m, t_r = median_pair(
                lambda: morvex.compute_xsymbol(a, b, con_ab),
                lambda: einsum_x(ka, kb, kc, len(sa_spins), len(sb_spins), axes_a, axes_b),
                repeat,
            )
            row(rows, "X", name, t_m, t_r, "einsum(optimize=True), bases in memory")

        # R-symbols against tensordot of the transposed bases.
        for name, spins in [("10 x spin-1/2", [1] * 10), ("7 x spin-1", [2] * 7)]:
            s = random_spec(rng, spins)
            n = len(spins)
            perm = list(range(n))
            rng.shuffle(perm)
            r, sp = morvex.compute_rsymbol(s, perm)
            kb, kp = morvex.canonical_basis(s), morvex.canonical_basis(sp)

            def ref():
                return np.tensordot(np.transpose(kb, perm + [n]), kp, axes=(list(range(n)), list(range(n))))

            assert np.allclose(r, ref(), atol=1e-12)
            t_m, t_r = median_pair(lambda: morvex.compute_rsymbol(s, perm), ref, repeat)
            row(rows, "R", name, t_m, t_r, "tensordot(transpose), bases in memory")
    finally:
        fresh.close()

    largest = max(COLD_SPECS, key=lambda c: np.prod([t + 1 for t in c[1]]) * canonical_spec(c[1]).om_dimension())
    grown, nbytes = peak_memory(largest[1])
    print(f"peak   {largest[0]:34} max RSS grew {grown / 1e6:.1f} MB for a {nbytes / 1e6:.1f} MB output: "
          f"{grown / nbytes:.2f}x the output")


if __name__ == "__main__":
    main()
