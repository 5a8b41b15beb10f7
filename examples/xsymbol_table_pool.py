"""A table of X-symbols computed by a pool of worker processes that share one cache directory.

The table covers every contraction (t0 x t1 -> T) with (T -> t2 x t3) over the edge T, for
doubled spins t0 ... t3 up to a bound and every T both sides allow: one X-symbol per sector
combination. CGSpecs pickle, so the jobs are sent to the workers as CGSpec and
Contraction values; the workers inherit MORVEX_CACHE_PATH and build each canonical basis once
for all of them (SQLite arbitrates the shared cache). The parent then checks a sample of the
table against its own computation and counts the records in the shared cache.

Run: python examples/xsymbol_table_pool.py [max doubled spin] [workers]
"""
import concurrent.futures
import contextlib
import multiprocessing
import os
import pathlib
import sqlite3
import sys

import numpy as np
import numpy.typing as npt

from morvex import CGSpec, Contraction, Edge, Spin, compute_xsymbol

Array = npt.NDArray[np.float64]
Key = tuple[int, int, int, int, int]  # (t0, t1, T, t2, t3), doubled spins
Job = tuple[Key, CGSpec, CGSpec, Contraction]


def jobs(max_twice: int) -> list[Job]:
    """One job per sector combination: A = (t0 in, t1 in, T out), B = (T in, t2 out, t3 out)."""
    found: list[Job] = []
    spins = range(1, max_twice + 1)
    for t0 in spins:
        for t1 in spins:
            for total in range(abs(t0 - t1), t0 + t1 + 1, 2):
                for t2 in spins:
                    for t3 in spins:
                        if not abs(t2 - t3) <= total <= t2 + t3 or (total + t2 + t3) % 2:
                            continue
                        a = CGSpec.from_edges([Edge.incoming(Spin(t0)), Edge.incoming(Spin(t1)),
                                               Edge.outgoing(Spin(total))])
                        b = CGSpec.from_edges([Edge.incoming(Spin(total)), Edge.outgoing(Spin(t2)),
                                               Edge.outgoing(Spin(t3))])
                        found.append(((t0, t1, total, t2, t3), a, b, Contraction([2], [0])))
    return found


def work(job: Job) -> tuple[Key, Array, CGSpec]:
    """Runs in a worker process: the job arrives pickled, the result goes back pickled."""
    key, a, b, contraction = job
    x, c = compute_xsymbol(a, b, contraction)
    return key, x, c


def main() -> None:
    max_twice = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    # The workers inherit the environment: name the shared cache before the pool starts. An
    # already set MORVEX_CACHE_PATH is kept; otherwise the default, .morvex/ here.
    cache = os.environ.setdefault("MORVEX_CACHE_PATH", ".morvex")

    todo = jobs(max_twice)
    table: dict[Key, tuple[Array, CGSpec]] = {}
    # "spawn" starts clean interpreters on every platform; each opens the shared cache itself.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        for key, x, c in pool.map(work, todo, chunksize=8):
            table[key] = (x, c)

    sizes = sorted({x.size for x, _ in table.values()})
    print(f"X-symbol table: {len(table)} sector combinations (doubled spins up to {max_twice}) "
          f"from {workers} worker processes")
    print(f"  X-symbol sizes from {sizes[0]} to {sizes[-1]} entries")

    # Every seventh entry again in this process, from the cache the workers filled.
    worst = 0.0
    for key, a, b, contraction in todo[::7]:
        x, c = compute_xsymbol(a, b, contraction)
        worst = max(worst, float(np.abs(x - table[key][0]).max()))
        if c != table[key][1]:
            raise SystemExit(f"{key}: the worker's result spec differs")
    print(f"  {len(todo[::7])} entries recomputed here, largest difference {worst:.1e}")
    if worst != 0.0:
        raise SystemExit("a worker's X-symbol differs from this process's")

    database = pathlib.Path(cache, "cgbasis.db")
    with contextlib.closing(sqlite3.connect(database.resolve().as_uri() + "?mode=ro", uri=True)) as db:
        (records,) = db.execute("SELECT count(*) FROM cgbasis").fetchone()
    print(f"  shared cache {database}: {records} canonical bases")


if __name__ == "__main__":
    main()
