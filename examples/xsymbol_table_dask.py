"""A table of X-symbols on a Dask cluster, each worker with a cache of its own on local disk, the
workers' caches merged into one at the end with `morvex-cache merge`.

The table is that of xsymbol_table_pool.py: every contraction (t0 x t1 -> T) with (T -> t2 x t3)
over the edge T, for doubled spins up to a bound. A worker plugin points MORVEX_CACHE_PATH of
each worker process at a directory of its own under a root on local disk (never a network file
system: SQLite's locks are not reliable there); the plugin can also fill each worker's cache
from a prebuilt one first. One task goes out per (t0, t1), the results come back with
`gather`, and the workers' caches are merged, through SQLite, into the cache MORVEX_CACHE_PATH
names here (by default .morvex/). Here the cluster is a `distributed.LocalCluster` of worker processes; the
README shows the same on `dask_jobqueue.SLURMCluster`.

Run: python examples/xsymbol_table_dask.py [max doubled spin] [workers]
"""
import os
import pathlib
import pickle
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from contextlib import closing
from typing import Any, cast

import numpy as np
import numpy.typing as npt
import dask.config
from distributed import Client, LocalCluster, Worker, WorkerPlugin

from morvex import CGSpec, Contraction, Edge, Spin, compute_xsymbol

Array = npt.NDArray[np.float64]
Key = tuple[int, int, int, int, int]  # (t0, t1, T, t2, t3), doubled spins
Job = tuple[Key, CGSpec, CGSpec, Contraction]


class CacheDirPerWorker(WorkerPlugin):
    """Gives every worker process the cache directory root/<worker name>, on the worker's own
    disk; with `prebuilt`, merges that cache into it first (through SQLite, never a file copy)."""

    def __init__(self, root: str, prebuilt: str | None = None) -> None:
        self.root = root
        self.prebuilt = prebuilt

    def setup(self, worker: Worker) -> None:
        path = os.path.join(self.root, f"worker-{worker.name}")
        os.environ["MORVEX_CACHE_PATH"] = path  # morvex reads it on every cache operation
        if self.prebuilt is not None:
            subprocess.run([sys.executable, "-m", "morvex_cache", "merge", path, self.prebuilt],
                           check=True, stdout=subprocess.DEVNULL)


def jobs(max_twice: int, sector: tuple[int, int] | None = None) -> list[Job]:
    """One job per sector combination: A = (t0 in, t1 in, T out), B = (T in, t2 out, t3 out);
    only those of one (t0, t1) when `sector` is given."""
    found: list[Job] = []
    spins = range(1, max_twice + 1)
    for t0 in spins:
        for t1 in spins:
            if sector is not None and (t0, t1) != sector:
                continue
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


def work(max_twice: int, sector: tuple[int, int]) -> bytes:
    """Runs on a worker: the sector's jobs are made there (only two numbers travel to it), and
    its results go back as one pickle. Returned as they are, each of the many small arrays would
    travel as a frame of its own, which costs more than computing it."""
    todo = jobs(max_twice, sector)
    results = [(key, *compute_xsymbol(a, b, contraction)) for key, a, b, contraction in todo]
    return pickle.dumps(results, protocol=pickle.HIGHEST_PROTOCOL)


def count_records(cache: pathlib.Path) -> int:
    with closing(sqlite3.connect(f"{cache.resolve().as_uri()}/cgbasis.db?mode=ro", uri=True)) as db:
        (records,) = db.execute("SELECT count(*) FROM cgbasis").fetchone()
    return int(records)


def main() -> None:
    max_twice = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    workers = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    merged = pathlib.Path(os.environ.get("MORVEX_CACHE_PATH", ".morvex"))
    todo = jobs(max_twice)
    # One task per (t0, t1): the bases of A (t0 t1 T) and of the result C (t0 t1 t2 t3), the
    # larger ones, are then built by one worker only, since the workers share no cache. Largest
    # first, so that no worker is left with a big task at the end.
    sectors = sorted({key[:2] for key, *_ in todo}, key=lambda s: -(s[0] + 1) * (s[1] + 1))

    # The workers' caches and Dask's own scratch files, on local disk, gone at the end.
    root = tempfile.mkdtemp(prefix="morvex-dask-")
    try:
        # No dashboard: None turns it off, which distributed's annotations do not admit.
        no_dashboard: dict[str, Any] = {"dashboard_address": None}
        # distributed leaves these two constructors unannotated.
        # Dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536, which hands freed memory back
        # to the system at once: morvex, which reads bases of tens of kilobytes from its cache
        # and frees them call after call, then runs 60% slower. Its other settings stay.
        environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
        environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        with dask.config.set({"temporary-directory": os.path.join(root, "dask"),
                              "distributed.nanny.pre-spawn-environ": environ}), \
                LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                             **no_dashboard) as cluster, \
                Client(cluster) as client:  # type: ignore[no-untyped-call]
            client.register_plugin(CacheDirPerWorker(os.path.join(root, "caches")))
            started = time.perf_counter()
            futures = client.map(work, [max_twice] * len(sectors), sectors, pure=False)
            # A synchronous client gathers the results themselves (its annotation also admits the
            # coroutine of an asynchronous one).
            pickles = cast(list[bytes], client.gather(futures))
            table: dict[Key, tuple[Array, CGSpec]] = {}
            for part in pickles:
                batch: list[tuple[Key, Array, CGSpec]] = pickle.loads(part)
                table.update((key, (x, c)) for key, x, c in batch)
            seconds = time.perf_counter() - started
        print(f"X-symbol table: {len(table)} sector combinations (doubled spins up to {max_twice}) "
              f"from {workers} Dask workers in {seconds:.1f} s")

        parts = sorted(pathlib.Path(root, "caches").iterdir())
        counts = [count_records(p) for p in parts]
        # The tool merges through SQLite: each record once, the workers' equal records compared.
        subprocess.run([sys.executable, "-m", "morvex_cache", "merge", str(merged), *map(str, parts)],
                       check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(root)
    total = count_records(merged)
    print(f"  worker caches: {' + '.join(map(str, counts))} = {sum(counts)} records; "
          f"merged into {merged / 'cgbasis.db'}: {total} records")

    # Every seventh entry again in this process, from the merged cache: nothing to build.
    os.environ["MORVEX_CACHE_PATH"] = str(merged)
    worst = 0.0
    for key, a, b, contraction in todo[::7]:
        x, c = compute_xsymbol(a, b, contraction)
        worst = max(worst, float(np.abs(x - table[key][0]).max()))
        if c != table[key][1]:
            raise SystemExit(f"{key}: the worker's result spec differs")
    print(f"  {len(todo[::7])} entries recomputed here, largest difference {worst:.1e}")
    if worst != 0.0 or count_records(merged) != total:
        raise SystemExit("a worker's X-symbol differs from this process's, or a basis was missing")


if __name__ == "__main__":
    main()
