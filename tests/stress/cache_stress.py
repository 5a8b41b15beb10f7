"""Stress of the shared basis cache: several processes (fresh interpreters, and children forked from
a process with the cache open) share one cache directory and, for a fixed time, compute
overlapping random selections of canonical bases (in every direction pattern), X-symbols and
R-symbols, all starting on an empty database so that they race to build, store and read the same
records. Nothing may be lost: every call succeeds, every result agrees bit for bit
across processes and with a run on a private cache, PRAGMA integrity_check is ok, and every stored
record holds exactly the bytes a private cache holds for its key.

Usage: cache_stress.py [--processes 8] [--seconds 60] [--seed S] [--cache DIR]
Exit status 0 when all of that holds; the summary line gives processes, calls, time and errors.
"""
import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

import morvex
from morvex import CGSpec, Contraction, Edge, Spin

MAX_BASIS_BYTES = 2 << 20  # keeps one store well inside SQLite's 5 s busy timeout of the others
# Every EPOCH_SECONDS the processes move on to a new pool, so that they race to build and store new
# records during the whole run, not just at its start.
EPOCH_SECONDS = 10


def make_spec(spins, dirs):
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if d == "i" else Edge.outgoing(Spin(t)) for t, d in zip(spins, dirs)])


def basis_bytes(spins):
    spec = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins])
    n = spec.om_dimension() * 8
    for t in spins:
        n *= t + 1
    return n


def valid_basis(spins):
    try:
        return basis_bytes(spins) <= MAX_BASIS_BYTES and (len(spins) != 2 or spins[0] == spins[1])
    except ValueError:  # no OM configuration
        return False


def work_items(seed):
    """The shared pool, the same in every process: (name, kind, arguments) with plain values."""
    rng = random.Random(seed)
    spin_lists = set()
    while len(spin_lists) < 160:
        spins = tuple(rng.randrange(4) for _ in range(rng.randint(2, 8)))
        if valid_basis(spins):
            spin_lists.add(spins)
    spin_lists = sorted(spin_lists)
    items = []
    for spins in spin_lists:
        dirs = "".join(rng.choice("io") for _ in spins)
        items.append((f"basis {spins} {dirs}", "basis", [spins, dirs]))
    for spins in rng.sample(spin_lists, 40):
        perm = list(range(len(spins)))
        rng.shuffle(perm)
        items.append((f"rsymbol {spins} {perm}", "rsymbol", [spins, "i" * len(spins), perm]))
    # X-symbols join the last edge of A with the first edge of B; their contracted spec must stay
    # small as well.
    pairs = [(a, b) for a in spin_lists for b in spin_lists if a[-1] == b[0] and valid_basis(a[:-1] + b[1:])]
    for a, b in rng.sample(pairs, min(40, len(pairs))):
        items.append((f"xsymbol {a} {b}", "xsymbol", [a, b]))
    return items


def compute(kind, args):
    """The result of one item as a digest of everything it returns."""
    if kind == "basis":
        spins, dirs = args
        parts = [morvex.canonical_basis(make_spec(spins, dirs))]
    elif kind == "rsymbol":
        spins, dirs, perm = args
        r, s = morvex.compute_rsymbol(make_spec(spins, dirs), perm)
        parts = [r, s.get_spins(), s.get_directions()]
    else:
        a, b = args
        x, c = morvex.compute_xsymbol(make_spec(a, "i" * (len(a) - 1) + "o"), make_spec(b, "i" * len(b)),
                                      Contraction([len(a) - 1], [0]))
        parts = [x, c.get_spins(), c.get_directions()]
    h = hashlib.sha256()
    for p in parts:
        if hasattr(p, "tobytes"):
            h.update(repr((p.shape, p.dtype.str)).encode())
            h.update(p.tobytes())
        else:
            h.update(repr(p).encode())
    return h.hexdigest()


def epochs(seconds):
    return max(1, int(-(-seconds // EPOCH_SECONDS)))


def worker(index, seconds, seed, out_path, start_at):
    rng = random.Random(seed * 1000 + index)
    # Overlapping selections from each epoch's pool.
    mine = [rng.sample(items, len(items) * 3 // 5) for items in (work_items(seed + e) for e in range(epochs(seconds)))]
    digests, errors, calls = {}, [], 0
    while time.time() < start_at:
        time.sleep(0.001)
    begin = time.monotonic()
    while (now := time.monotonic() - begin) < seconds:
        name, kind, args = rng.choice(mine[min(int(now // EPOCH_SECONDS), len(mine) - 1)])
        calls += 1
        try:
            d = compute(kind, args)
        except Exception as e:  # noqa: BLE001 - every failure is counted and reported
            errors.append(f"{name}: {e!r}")
            continue
        if digests.setdefault(name, d) != d:
            errors.append(f"{name}: result changed within one process")
    with open(out_path, "w") as f:
        json.dump({"calls": calls, "errors": errors, "digests": digests}, f)


class Forked:
    """A worker forked from this process, with the part of Popen's interface used here."""

    def __init__(self, run):
        self.pid = os.fork()
        if self.pid == 0:
            code = 1
            try:
                run()
                code = 0
            except BaseException:  # noqa: BLE001 - the child reports and ends here, whatever happened
                traceback.print_exc()
            finally:
                os._exit(code)

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired("forked worker", timeout)
            time.sleep(0.05)

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)


def records(db):
    con = sqlite3.connect(db)
    try:
        return dict(con.execute("SELECT spins, data FROM cgbasis").fetchall()), \
            con.execute("PRAGMA integrity_check").fetchall()
    finally:
        con.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--processes", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--cache", default=None)
    parser.add_argument("--worker", type=int, default=None)
    parser.add_argument("--out", default=None)
    parser.add_argument("--start-at", type=float, default=0)
    args = parser.parse_args()
    if args.worker is not None:
        worker(args.worker, args.seconds, args.seed, args.out, args.start_at)
        return 0

    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    scratch = tempfile.mkdtemp(prefix="morvex-stress-")
    shared = args.cache or os.path.join(scratch, "shared")
    env = dict(os.environ, MORVEX_CACHE_PATH=shared)
    # Half the workers are forked from this process once it has the shared cache open itself, as
    # multiprocessing's fork start method hands an open connection to its children; the others
    # are fresh interpreters.
    os.environ["MORVEX_CACHE_PATH"] = shared
    name, kind, item_args = work_items(seed)[0]
    parent = {"calls": 1, "errors": [], "digests": {name: compute(kind, item_args)}}
    start_at = time.time() + 2  # every worker has imported everything and starts at once
    procs = []
    for k in range(args.processes):
        out = os.path.join(scratch, f"worker-{k}.json")
        if k % 2:
            procs.append((Forked(lambda k=k, out=out: worker(k, args.seconds, seed, out, start_at)), out))
            continue
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", str(k), "--seconds", str(args.seconds),
               "--seed", str(seed), "--out", out, "--start-at", str(start_at)]
        procs.append((subprocess.Popen(cmd, env=env), out))
    began = time.monotonic()
    failures = []
    for p, _ in procs:
        try:
            status = p.wait(timeout=args.seconds + 600)
        except subprocess.TimeoutExpired:
            p.kill()
            status = "hung"
        if status != 0:
            failures.append(f"worker ended with status {status}")
    elapsed = time.monotonic() - began

    results = [parent] + [json.load(open(out)) for p, out in procs if os.path.exists(out)]
    calls = sum(r["calls"] for r in results)
    errors = [e for r in results for e in r["errors"]]
    failures += errors[:20]

    # Every item anyone computed, once more on a private cache: the reference bits.
    os.environ["MORVEX_CACHE_PATH"] = os.path.join(scratch, "reference")
    items = {name: (kind, item_args) for e in range(epochs(args.seconds))
             for name, kind, item_args in work_items(seed + e)}
    computed = sorted({name for r in results for name in r["digests"]})
    for name in computed:
        reference = compute(*items[name])
        seen = {r["digests"][name] for r in results if name in r["digests"]}
        if seen != {reference}:
            failures.append(f"{name}: {len(seen)} different results, reference not among them" if reference not in seen
                            else f"{name}: processes disagree")
    stored, integrity = records(os.path.join(shared, "cgbasis.db"))
    reference_records, _ = records(os.path.join(scratch, "reference", "cgbasis.db"))
    if integrity != [("ok",)]:
        failures.append(f"integrity_check: {integrity}")
    for key, data in stored.items():
        if reference_records.get(key) != data:
            failures.append(f"record {key.hex()} differs from the private cache's")
    missing = set(reference_records) - set(stored)
    if missing:
        failures.append(f"{len(missing)} records were never stored")

    print(f"cache stress: {args.processes} processes, {args.seconds:g} s ({elapsed:.1f} s wall), {calls} calls, "
          f"{len(computed)} distinct results, {len(stored)} records, integrity {integrity[0][0]}, "
          f"errors: {len(errors)}, seed {seed}")
    for f in failures[:20]:
        print("FAIL", f, file=sys.stderr)
    if failures:
        print(f"the caches are kept in {scratch}", file=sys.stderr)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
