"""Helpers the Python tests share, imported as ``from common import ...`` (pytest puts this folder on
sys.path, as conftest.py lives here); conftest.py keeps only the fixtures. `spec` writes CGSpecs;
the child-process helpers run code in a fresh interpreter that imports the same morvex as the
tests do; `interrupt` is the Ctrl-C protocol; `dense_x` and `dense_r` are the symbols written as
NumPy contractions of the bases, the referee the library's own contractions are checked against."""
import contextlib
import hashlib
import os
import shutil
import signal
import sqlite3
import string
import subprocess
import sys
import textwrap
import time
from contextlib import closing

import numpy as np
import pytest

import morvex
from morvex import CGSpec, Edge, Spin

MODULE_DIR = os.path.dirname(os.path.abspath(morvex.__file__))


def spec(*edges):
    """spec((1, 'i'), (2, 'o')) -> CGSpec of doubled spins with directions."""
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if d == "i" else Edge.outgoing(Spin(t)) for t, d in edges])


class Raising:
    """Stands for an integer whose __index__ raises the exception it was given."""
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


# --- the cache as another SQLite connection sees it ------------------------------------------------

# The file and table every cache has: the names are part of the contract, so the tests spell them
# here once rather than asking the library.
CACHE_FILE, TABLE = "cgbasis.db", "cgbasis"


def db_path(directory=None):
    """The cache database in `directory`, by default the test's own cache directory."""
    return os.path.join(directory or os.environ["MORVEX_CACHE_PATH"], CACHE_FILE)


def journal_path(directory=None):
    """The rollback journal beside the cache database in `directory`."""
    return db_path(directory) + "-journal"


def connect_db(directory=None, read_only=False):
    """A connection of Python's own sqlite3 to the cache in `directory` (read-only on request)."""
    path = os.path.abspath(db_path(directory))
    if read_only:
        return sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    return sqlite3.connect(path)


def read_records(directory=None):
    """Every record of the cache in `directory`: {key bytes: data bytes}."""
    with contextlib.closing(connect_db(directory, read_only=True)) as con:
        return {bytes(k): bytes(v) for k, v in con.execute(f"SELECT spins, data FROM {TABLE}")}


def record_count(directory=None):
    """How many records the cache in `directory` holds."""
    with contextlib.closing(connect_db(directory, read_only=True)) as con:
        return con.execute(f"SELECT COUNT(*) FROM {TABLE}").fetchone()[0]


def put_record(key, data, directory=None):
    """Stores `data` under `key` in the cache in `directory` as another program would: no check."""
    with contextlib.closing(connect_db(directory)) as con, con:
        con.execute(f"INSERT OR REPLACE INTO {TABLE} (spins, data) VALUES (?, ?)", (key, data))


def delete_record(key, directory=None):
    with contextlib.closing(connect_db(directory)) as con, con:
        con.execute(f"DELETE FROM {TABLE} WHERE spins = ?", (key,))


def spins_of_key(key):
    """The doubled spins a record key stands for."""
    return tuple(int.from_bytes(key[i:i + 4], "little") for i in range(0, len(key), 4))


def integrity(directory=None):
    """SQLite's verdict on the cache file in `directory`: 'ok' when it is sound."""
    with contextlib.closing(connect_db(directory, read_only=True)) as con:
        return con.execute("PRAGMA integrity_check").fetchone()[0]


def file_digest(path):
    """SHA-256 of a file's bytes: a database a failing call must leave untouched keeps its digest."""
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def spin_key(spins):
    """The key of a record: the doubled spins as little-endian 32-bit integers."""
    return b"".join(int(t).to_bytes(4, "little") for t in spins)


def records(directory=None):
    """Every record of a cache, {key: data}, read through a read-only connection of its own."""
    with closing(sqlite3.connect(f"file:{db_path(str(directory) if directory else None)}?mode=ro", uri=True)) as db:
        return dict(db.execute("SELECT spins, data FROM cgbasis"))


def change_records(directory, sql, *params):
    """Runs one statement on a cache's database and commits it: how a test damages a record."""
    with closing(sqlite3.connect(db_path(str(directory)))) as db:
        db.execute(sql, params)
        db.commit()


def fill_cache(directory, spin_lists):
    """Stores the bases of the spin lists (canonical directions: all incoming but the last) in a
    cache, through morvex in a child process, so that this process keeps its own connection."""
    run_python(f"""
        import morvex
        from morvex import CGSpec, Edge, Spin
        for spins in {[list(s) for s in spin_lists]!r}:
            edges = [Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
            morvex.canonical_basis(CGSpec.from_edges(edges))
    """, MORVEX_CACHE_PATH=str(directory))


# --- child interpreters --------------------------------------------------------------------------

def child_env(**extra):
    """The environment of a child interpreter: this one's, with `extra`, finding this morvex."""
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (MODULE_DIR, env.get("PYTHONPATH")) if p)
    return env


def default_sigint():
    # A suite started in the background by a non-interactive shell inherits SIGINT ignored, and an
    # interpreter that starts with SIGINT ignored never raises KeyboardInterrupt: the children
    # that test Ctrl-C need the default disposition, whoever started the tests.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_python(code, **env):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_env(**env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)


def run_child(code, timeout=300, **env):
    """Runs code in a child interpreter; (returncode, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(**env),
                          capture_output=True, text=True, timeout=timeout, preexec_fn=default_sigint)
    return done.returncode, done.stdout, done.stderr


def run_python(code, timeout=300, **env):
    """Runs code in a child interpreter that must succeed; its stdout."""
    returncode, out, err = run_child(code, timeout, **env)
    assert returncode == 0, err
    return out


def run_in_private_mounts(setup, code, **env):
    """Runs code in a fresh interpreter inside a mount namespace of its own, after the shell
    commands `setup` have made its mounts (seen by that child alone). Skips the calling test when
    no such namespace or mount can be made here."""
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        pytest.skip("unshare and mount are needed for a private mount")
    done = subprocess.run(["unshare", "--mount", "sh", "-c", f"{{ {setup} ; }} || exit 97\nexec \"$@\"", "sh",
                           sys.executable, "-c", textwrap.dedent(code)],
                          env=child_env(**env), capture_output=True, text=True, timeout=120)
    if done.returncode == 97 or "unshare failed" in done.stderr:
        pytest.skip(f"no private mount can be made here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    return done.stdout


def sanitized():
    """True when AddressSanitizer is loaded: it reserves terabytes of address space and keeps freed
    memory in quarantine, so address-space limits and RSS figures mean nothing under it."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# --- caches filled, and stores killed, by child processes ----------------------------------------

def store_bases(cache, spin_lists):
    """Builds and stores the bases of these doubled spins (every edge incoming) in a child."""
    run_python(f"""
        import morvex
        from morvex import CGSpec, Edge, Spin
        for spins in {[list(s) for s in spin_lists]}:
            morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins]))
    """, MORVEX_CACHE_PATH=str(cache))


# A 56 MB record: its store takes long enough to be killed halfway.
LARGE_SPINS = [1] * 14


def kill_during_large_store(cache):
    """Leaves `cache` with a hot journal of its own: a child is SIGKILLed while it writes a large
    record, once the file has grown by 20 MB."""
    db, journal = db_path(str(cache)), journal_path(str(cache))
    child = start_python(f"""
        import morvex
        from morvex import CGSpec, Edge, Spin
        print("ready", flush=True)
        morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(t)) for t in {LARGE_SPINS}]))
    """, MORVEX_CACHE_PATH=str(cache))
    assert child.stdout.readline() == "ready\n"
    start_size = os.path.getsize(db) if os.path.exists(db) else 0
    deadline = time.monotonic() + 120
    while not (os.path.exists(journal) and os.path.getsize(db) > start_size + (20 << 20)) \
            and time.monotonic() < deadline:
        assert child.poll() is None, "the store ended before it could be killed"
        time.sleep(0.001)
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert os.path.getsize(journal) > 0


# --- Ctrl-C --------------------------------------------------------------------------------------

# The call runs after "ready"; the parent sends SIGINT. Afterwards the same process must go on
# working: a small basis is built and stored.
INTERRUPTED = """
import os, signal, sys, time
import morvex
from morvex import CGSpec, Contraction, Edge, Spin
%s
morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(1))] * 2))  # NumPy is imported now
print("ready", flush=True)
try:
    %s
    print("finished", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
print("after", morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(2))] * 4)).shape, flush=True)
"""


def interrupt(setup, call, when, cache, timeout=300):
    """Runs `call` in a child and sends SIGINT once `when()` is true (polled every millisecond)
    or after `when` seconds. Returns the seconds from the signal to the KeyboardInterrupt."""
    child = start_python(INTERRUPTED % (textwrap.dedent(setup), call), MORVEX_CACHE_PATH=str(cache))
    assert child.stdout.readline() == "ready\n", child.communicate()[1]
    if callable(when):
        deadline = time.monotonic() + timeout
        while not when() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
    else:
        time.sleep(when)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=timeout)
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted"), (lines, "the call ended before the signal: take a longer one")
    assert lines[1] == "after (3, 3, 3, 3, 3)"
    return float(lines[0].split()[1]) - sent


def check_cache(cache, key, present):
    """The cache in `cache` is a sound database that holds `present` records (0 or 1) under `key`."""
    assert integrity(str(cache)) == "ok"
    with contextlib.closing(connect_db(str(cache), read_only=True)) as con:
        assert con.execute(f"SELECT COUNT(*) FROM {TABLE} WHERE spins = ?", (key,)).fetchone() == (present,)


# --- the symbols as dense contractions -----------------------------------------------------------

def dense_x(a, b, c, axes_a, axes_b):
    """X by einsum over the bases canonical_basis returns: the reference, independent of the library's contraction."""
    ka, kb, kc = morvex.canonical_basis(a), morvex.canonical_basis(b), morvex.canonical_basis(c)
    letters = iter(string.ascii_letters)
    sa = [next(letters) for _ in range(a.num_external())]
    sb = [next(letters) for _ in range(b.num_external())]
    for i, j in zip(axes_a, axes_b):
        sb[j] = sa[i]
    free = [sa[k] for k in range(len(sa)) if k not in axes_a] + [sb[k] for k in range(len(sb)) if k not in axes_b]
    expr = f"{''.join(sa)}A,{''.join(sb)}B,{''.join(free)}C->ABC"
    return np.einsum(expr, ka, kb, kc, optimize=True)


def dense_r(s, perm, sp):
    """R by tensordot: the overlap of the basis of `s`, its axes permuted, with the basis of `sp`."""
    n = s.num_external()
    permuted = np.transpose(morvex.canonical_basis(s), list(perm) + [n])
    return np.tensordot(permuted, morvex.canonical_basis(sp), axes=(list(range(n)), list(range(n))))
