"""A table of X-symbols on a Dask cluster, with one cache per node on the node's own disk, shared
by the worker processes of that node; at the end each node sends its records to this process,
which merges them into one cache with `morvex-cache merge`.

The table is that of xsymbol_table_pool.py: every contraction (t0 x t1 -> T) with (T -> t2 x t3)
over the edge T, for doubled spins up to a bound. Three things make the cluster run as it should:
- One cache per node, on local disk. The processes of one node share it safely (SQLite's file
  locks work on a local file system), so each basis is built once per node, not once per
  process. A network file system (NFS, Lustre, GPFS) is no place for a cache that is written
  to: many writers there rely on file locks that such file systems do not implement reliably,
  and the database can be damaged. Reading a cache that nobody writes any more (a prebuilt one,
  --prebuilt), or writing a file that one process alone writes, needs no locks between machines:
  that much a shared file system does safely.
- Records travel over Dask, not over a shared disk: the workers read their node's cache through
  SQLite, in batches, and send them here, where each batch is merged into the cache that
  MORVEX_CACHE_PATH names (by default .morvex/).
- malloc's trimming threshold. Dask's nannies start their workers with MALLOC_TRIM_THRESHOLD_ =
  65536, which hands freed memory back to the system at once: morvex, which reads bases of tens
  of kilobytes from its cache and frees them call after call, then runs about 1.5 times slower.
  A nanny plugin, which the scheduler hands to every nanny (also those a batch job starts later
  on another node), drops the setting before the worker process is spawned; the client's own
  Dask configuration would reach only the nannies started in this process.

Before it starts, the script says how much disk the run takes: its records stay in the merged
cache, and while it runs the node caches hold as much again. With --slurm the cluster is a
dask_jobqueue.SLURMCluster (queue, sizes and walltime are the site's); otherwise a
distributed.LocalCluster of worker processes on this machine, one node.

Needs distributed (pip install "morvex[dask]"); --slurm also needs dask-jobqueue.
Run: python examples/xsymbol_table_dask.py [max doubled spin] [workers]
     python examples/xsymbol_table_dask.py 14 8 --slurm --jobs 4 --memory 32GB --walltime 02:00:00
"""
import argparse
import fcntl
import importlib
import math
import os
import pathlib
import pickle
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid
from contextlib import closing
from typing import Any, cast

try:
    import dask.config
    from distributed import Client, LocalCluster, Nanny, NannyPlugin, Worker, WorkerPlugin
except ModuleNotFoundError:
    raise SystemExit('xsymbol_table_dask.py needs distributed, which morvex\'s "dask" extra installs: '
                     'pip install "morvex[dask]" (or pip install distributed)') from None

import numpy as np
import numpy.typing as npt

from morvex import CGSpec, Contraction, Edge, Spin, compute_xsymbol

Array = npt.NDArray[np.float64]
Key = tuple[int, int, int, int, int]  # (t0, t1, T, t2, t3), doubled spins
Job = tuple[Key, CGSpec, CGSpec, Contraction]
Row = tuple[bytes, bytes]  # a cache record: its key and its data

TRIM = "MALLOC_TRIM_THRESHOLD_"
BATCH_BYTES = 64 << 20  # records sent from a node per message; bounds the memory and the part file


class KeepMallocTrimming(NannyPlugin):
    """Removes Dask's MALLOC_TRIM_THRESHOLD_ from what a nanny gives the worker process it spawns
    (malloc reads the variable once, when the process starts, so it must be gone before)."""

    def setup(self, nanny: Nanny) -> None:
        dropped = nanny.pre_spawn_env.pop(TRIM, None)
        nanny.env.pop(TRIM, None)
        # A nanny sets its pre-spawn variables in its own environment; one that spawned a worker
        # before this plugin came keeps Dask's value there, unless it was the user's own.
        if dropped is not None and os.environ.get(TRIM) == dropped:
            del os.environ[TRIM]
        # Such a nanny starts its worker again; nannies that register later have none yet.
        self.restart = nanny.process is not None


class NodeCache(WorkerPlugin):
    """Points MORVEX_CACHE_PATH of every worker process at one cache per node, morvex-<run> in
    `root` on the node's own disk (by default the node's temporary directory); with `prebuilt`,
    merges that cache into it first, through SQLite, never by a file copy."""

    def __init__(self, run: str, root: str | None = None, prebuilt: str | None = None) -> None:
        self.run = run
        self.root = root
        self.prebuilt = prebuilt

    def setup(self, worker: Worker) -> None:
        path = os.path.join(self.root or tempfile.gettempdir(), f"morvex-{self.run}")
        os.environ["MORVEX_CACHE_PATH"] = path  # morvex reads it on every cache operation
        if self.prebuilt is None:
            return
        # One process of the node merges, the others wait for it on a file lock: waiting in
        # SQLite instead, they would give up after its busy timeout while a large merge runs.
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "prebuilt.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            done = os.path.join(path, "prebuilt.merged")
            if not os.path.exists(done):
                subprocess.run([sys.executable, "-m", "morvex_cache", "merge", path, self.prebuilt],
                               check=True, stdout=subprocess.DEVNULL)
                open(done, "w").close()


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


def stored_bytes(todo: list[Job]) -> tuple[int, int]:
    """The records the table stores, one per spin list of A, B and C, and their size: 8 bytes an
    element of a basis of shape (2j+1, ..., om)."""
    lists = set()
    for (t0, t1, total, t2, t3), *_ in todo:
        lists.update([(t0, t1, total), (total, t2, t3), (t0, t1, t2, t3)])
    size = 0
    for spins in lists:
        spec = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))])
        size += 8 * spec.om_dimension() * math.prod(t + 1 for t in spins)
    return len(lists), size


def human(size: float) -> str:
    for unit in ("bytes", "kB", "MB", "GB"):
        if size < 1000 or unit == "GB":
            return f"{size:.0f} {unit}" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1000
    raise AssertionError("unreachable")


# --- run on the workers ---------------------------------------------------------------------------

def work(max_twice: int, sector: tuple[int, int]) -> bytes:
    """The sector's jobs are made on the worker (only two numbers travel to it), and its results
    go back as one pickle. Returned as they are, each of the many small arrays would travel as a
    frame of its own, which costs more than computing it."""
    todo = jobs(max_twice, sector)
    results = [(key, *compute_xsymbol(a, b, contraction)) for key, a, b, contraction in todo]
    return pickle.dumps(results, protocol=pickle.HIGHEST_PROTOCOL)


def node_name() -> str:
    return socket.gethostname()


def trim_setting() -> str | None:
    return os.environ.get(TRIM)


def read_records(after: bytes, limit: int) -> tuple[str, list[Row]]:
    """This node's cache table definition and its records with keys above `after`, in key order,
    up to about `limit` bytes; read through SQLite, which honours a journal a killed process left."""
    database = os.path.join(os.environ["MORVEX_CACHE_PATH"], "cgbasis.db")
    rows: list[Row] = []
    size = 0
    with closing(sqlite3.connect(database)) as db:
        (schema,) = db.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'cgbasis'").fetchone()
        for key, data in db.execute("SELECT spins, data FROM cgbasis WHERE spins > ? ORDER BY spins", (after,)):
            rows.append((key, data))
            size += len(data)
            if size >= limit:
                break
    return schema, rows


def remove_node_cache() -> None:
    shutil.rmtree(os.environ["MORVEX_CACHE_PATH"], ignore_errors=True)


# --- on the client ------------------------------------------------------------------------------

def count_records(cache: pathlib.Path) -> int:
    with closing(sqlite3.connect(f"{cache.resolve().as_uri()}/cgbasis.db?mode=ro", uri=True)) as db:
        (records,) = db.execute("SELECT count(*) FROM cgbasis").fetchone()
    return int(records)


def on_worker(client: Client, address: str, function: Any, *args: Any) -> Any:
    """Runs `function` on one worker, outside the task graph; its return value."""
    # A synchronous client returns the results themselves, by worker address.
    return cast(dict[str, Any], client.run(function, *args, workers=[address]))[address]


def collect(client: Client, merged: pathlib.Path, scratch: pathlib.Path) -> list[int]:
    """Brings the records of every node's cache here, batch by batch, and merges each batch into
    `merged` with `morvex-cache merge` (through SQLite: each record once, equal keys compared);
    removes the node caches. The number of records each node sent."""
    hosts = cast(dict[str, str], client.run(node_name))
    one_per_node: dict[str, str] = {}
    for address, host in sorted(hosts.items()):
        one_per_node.setdefault(host, address)
    counts = []
    for host, address in sorted(one_per_node.items()):
        sent, after = 0, b""
        while True:
            schema, rows = cast(tuple[str, list[Row]], on_worker(client, address, read_records, after, BATCH_BYTES))
            if not rows:
                break
            part = scratch / f"part-{host}"
            part.mkdir()
            with closing(sqlite3.connect(part / "cgbasis.db")) as db:
                db.execute(schema)
                db.executemany("INSERT INTO cgbasis (spins, data) VALUES (?, ?)", rows)
                db.commit()
            subprocess.run([sys.executable, "-m", "morvex_cache", "merge", str(merged), str(part)],
                           check=True, stdout=subprocess.DEVNULL)
            shutil.rmtree(part)
            sent += len(rows)
            after = rows[-1][0]
        on_worker(client, address, remove_node_cache)
        counts.append(sent)
    return counts


def make_cluster(args: argparse.Namespace) -> Any:
    """A cluster with no workers yet: the plugins are registered before the first one starts."""
    if not args.slurm:
        # No dashboard: None turns it off, which distributed's annotations do not admit.
        no_dashboard: dict[str, Any] = {"dashboard_address": None}
        return LocalCluster(n_workers=0, threads_per_worker=1, processes=True,  # type: ignore[no-untyped-call]
                            **no_dashboard)
    try:
        jobqueue = importlib.import_module("dask_jobqueue")
    except ModuleNotFoundError:
        raise SystemExit("--slurm needs dask-jobqueue: pip install dask-jobqueue") from None
    # One job a node, one single-threaded worker process a core; Dask's own scratch files on
    # the node's local disk.
    return jobqueue.SLURMCluster(cores=args.workers, processes=args.workers, memory=args.memory,
                                 walltime=args.walltime, queue=args.queue, local_directory="$TMPDIR")


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n", 1)[0])
    parser.add_argument("max_twice", nargs="?", type=int, default=4, help="largest doubled spin (default 4)")
    parser.add_argument("workers", nargs="?", type=int, default=2,
                        help="worker processes (with --slurm: per job, one job a node; default 2)")
    parser.add_argument("--prebuilt", help="a cache merged into every node's cache first (read only)")
    slurm = parser.add_argument_group("Slurm")
    slurm.add_argument("--slurm", action="store_true", help="run on a dask_jobqueue.SLURMCluster")
    slurm.add_argument("--jobs", type=int, default=2, help="batch jobs, one a node (default 2)")
    slurm.add_argument("--memory", default="16GB", help="memory of a job (default 16GB)")
    slurm.add_argument("--walltime", default="01:00:00", help="walltime of a job (default 01:00:00)")
    slurm.add_argument("--queue", help="the partition")
    slurm.add_argument("--job-script", action="store_true",
                       help="print the batch script a job would run, and stop (submits nothing)")
    args = parser.parse_args()
    if args.job_script and not args.slurm:
        parser.error("--job-script goes with --slurm")
    return args


def main() -> None:
    args = arguments()
    max_twice, workers = args.max_twice, args.workers
    merged = pathlib.Path(os.environ.get("MORVEX_CACHE_PATH", ".morvex"))
    todo = jobs(max_twice)
    records, size = stored_bytes(todo)
    if not args.job_script:
        # On a cluster this disk holds the merged cache and one batch; on a local cluster also the
        # one node's cache.
        peak = size + BATCH_BYTES if args.slurm else 2 * size
        print(f"This run keeps {records} canonical bases, {human(size)}, in {merged}/; while it runs each "
              f"node's cache holds up to as much again: {human(peak)} of disk at the peak here.", flush=True)
        where = next(p for p in [merged.absolute(), *merged.absolute().parents] if p.exists())
        if shutil.disk_usage(where).free < peak:
            raise SystemExit(f"only {human(shutil.disk_usage(where).free)} free there: choose a smaller "
                             "spin bound, or another MORVEX_CACHE_PATH")
    # One task per (t0, t1): the bases of A (t0 t1 T) and of the result C (t0 t1 t2 t3), the
    # larger ones, are then built on one node only. Largest first, so that no worker is left with
    # a big task at the end.
    sectors = sorted({key[:2] for key, *_ in todo}, key=lambda s: -(s[0] + 1) * (s[1] + 1))

    # This process's scratch: a local cluster's node cache, the parts received.
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="morvex-dask-"))
    try:
        # Dask's own files (the scheduler's, and a local cluster's workers') go there too.
        with dask.config.set({"temporary-directory": str(scratch / "dask")}), make_cluster(args) as cluster, \
                Client(cluster) as client:  # type: ignore[no-untyped-call]
            if args.job_script:
                print(cluster.job_script())
                return
            client.register_plugin(KeepMallocTrimming())
            # A local cluster's one node keeps its cache in this process's scratch directory.
            client.register_plugin(NodeCache(uuid.uuid4().hex[:12], None if args.slurm else str(scratch),
                                             args.prebuilt))
            if args.slurm:
                cluster.scale(jobs=args.jobs)
                client.wait_for_workers(args.jobs * workers)
            else:
                cluster.scale(workers)
                client.wait_for_workers(workers)
            settings = cast(dict[str, str | None], client.run(trim_setting))
            if any(value is not None for value in settings.values()):
                raise SystemExit(f"{TRIM} reached a worker: {settings}")
            print(f"  {len(settings)} workers started without Dask's {TRIM}", flush=True)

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
                  f"from {len(settings)} Dask workers in {seconds:.1f} s", flush=True)
            counts = collect(client, merged, scratch)
    finally:
        shutil.rmtree(scratch)
    total = count_records(merged)
    print(f"  node caches: {' + '.join(map(str, counts))} records from {len(counts)} "
          f"node{'s' if len(counts) > 1 else ''}; merged into {merged / 'cgbasis.db'}: {total} records")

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
