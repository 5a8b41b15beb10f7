"""Reliability of the library as a whole: no leaks over many calls, the same results from many
threads, cache faults that end in the documented RuntimeError (damaged records, a read-only file
system, a process killed while storing), oversized requests that end in MemoryError, long calls
that Ctrl-C interrupts, and fatal internal errors that end only the call."""
import ctypes
import ctypes.util
import gc
import hashlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

import morvex
from morvex import CGSpec, Contraction, Edge, Spin

from conftest import child_env, run_python, sanitized, spec, start_python


def db_path(directory=None):
    return os.path.join(directory or os.environ["MORVEX_CACHE_PATH"], "cgbasis.db")


SPEC_A = spec((1, "i"), (1, "i"), (2, "o"))
SPEC_B = spec((2, "i"), (1, "o"), (1, "o"))
SPEC4 = spec((1, "i"), (1, "i"), (1, "i"), (1, "i"))


# --- leaks ---------------------------------------------------------------------------------------

class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap_probe():
    """Bytes the C heap has handed out (glibc's mallinfo2), or None where it cannot be asked."""
    libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
    if not hasattr(libc, "mallinfo2") or sanitized():
        return None
    libc.mallinfo2.restype = _Mallinfo2

    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd
    return in_use


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def settle():
    """Collects garbage and empties CPython's type attribute cache, which keeps the last looked-up
    name of each of its 4096 slots alive: the fresh name strings of PyObject_GetAttrString fill it
    bit by bit and would pass for a slow leak."""
    gc.collect()
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()


def windowed_growth(round_fn, rounds, windows, warmup):
    """Runs round_fn in `windows` windows of `rounds` rounds after `warmup` rounds, and returns the
    growth of traced Python memory, C heap and RSS in each window. A leak grows in every window;
    the interpreter's caches and free lists settle at one-off moments, in one window at most."""
    heap = _heap_probe()
    growth = {"traced": [], "heap": [], "rss": []}
    tracemalloc.start()
    try:
        for _ in range(warmup):
            round_fn()
        for _ in range(windows):
            settle()
            start = (tracemalloc.get_traced_memory()[0], heap() if heap else 0, rss_bytes())
            for _ in range(rounds):
                round_fn()
            settle()
            end = (tracemalloc.get_traced_memory()[0], heap() if heap else 0, rss_bytes())
            growth["traced"].append(end[0] - start[0])
            growth["heap"].append(end[1] - start[1])
            growth["rss"].append(end[2] - start[2])
    finally:
        tracemalloc.stop()
    if not heap:
        del growth["heap"]
    return growth


def expect_error(exc_type, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{call} did not raise {exc_type.__name__}")


@pytest.fixture
def every_function_once(cache_dir, tmp_path, capfd):
    """One round calls every public function, on its successful paths and on each kind of
    failure: argument errors, core errors, cache errors, MemoryError and the fatal error."""
    a_flipped = SPEC_A.with_inverted_axes([0, 2])
    one_edge = spec((3, "i"))
    unequal = spec((1, "i"), (3, "o"))
    oversized = spec(*[(2000, "i")] * 3, (2000, "o"))
    contraction = Contraction([2], [0])
    bad_contractions = [Contraction([5], [0]), Contraction([0], [0]), Contraction([2, 2], [0, 0])]
    perms = [[1, 0, 2, 3], [0, 1, 2], [0, 0, 2, 3], [0, 1, 2, 4]]
    blocker = tmp_path / "a-file"
    blocker.write_text("not a directory")
    # A damaged record: its lookups fail every time, and nothing is ever stored over it.
    damaged = spec((2, "i"), (2, "i"), (2, "i"), (2, "o"))
    morvex.canonical_basis(damaged)
    with sqlite3.connect(db_path()) as con:
        con.execute("UPDATE cgbasis SET data = zeroblob(16) WHERE spins = ?", (bytes.fromhex("02000000") * 4,))
    good_dir = os.environ["MORVEX_CACHE_PATH"]

    def one_round():
        morvex.canonical_basis(SPEC_A), morvex.canonical_basis(a_flipped), morvex.canonical_basis(spec=SPEC4)
        for s in (one_edge, unequal):
            expect_error(ValueError, morvex.canonical_basis, s)
        expect_error(TypeError, morvex.canonical_basis, [SPEC_A])
        expect_error(MemoryError, morvex.canonical_basis, oversized)
        expect_error(RuntimeError, morvex.canonical_basis, damaged)
        os.environ["MORVEX_CACHE_PATH"] = str(blocker)
        try:
            expect_error(RuntimeError, morvex.canonical_basis, SPEC_A)
        finally:
            os.environ["MORVEX_CACHE_PATH"] = good_dir
        morvex.compute_xsymbol(SPEC_A, SPEC_B, contraction)
        morvex.compute_xsymbol(spec_b=SPEC_A, spec_a=SPEC_B, contraction=Contraction([0], [2]))
        for c in bad_contractions:
            expect_error((ValueError, RuntimeError), morvex.compute_xsymbol, SPEC_A, SPEC_B, c)
        expect_error(RuntimeError, morvex.compute_xsymbol, SPEC_A, SPEC4, Contraction([2], [0]))
        expect_error(TypeError, morvex.compute_xsymbol, SPEC_A, SPEC_B, [2, 0])
        expect_error(TypeError, morvex.compute_xsymbol, SPEC_A, SPEC_B)
        morvex.compute_rsymbol(SPEC4, perms[0])
        for p in perms[1:]:
            expect_error(ValueError, morvex.compute_rsymbol, SPEC4, p)
        expect_error(OverflowError, morvex.compute_rsymbol, SPEC4, [1, -1, 2, 3])
        expect_error(TypeError, morvex.compute_rsymbol, SPEC4, "0123")
        expect_error(ValueError, morvex.compute_rsymbol, one_edge, [0])
        morvex.compute_conjugate(SPEC_A), morvex.compute_conjugate(spec=one_edge)
        expect_error(TypeError, morvex.compute_conjugate, None)
        morvex.fs_phase_for_spin(Spin(3))
        expect_error(TypeError, morvex.fs_phase_for_spin, 3)
        expect_error(morvex.InternalError, Contraction, [0, 1], [0])

    yield one_round
    capfd.readouterr()  # the fatal-error reports of every round


def test_every_function_leaks_nothing_over_many_calls(every_function_once):
    rounds = 150
    watched = [SPEC_A, SPEC_B, SPEC4, morvex.InternalError, CGSpec, Contraction, Spin, Edge]
    every_function_once()
    before = [sys.getrefcount(o) for o in watched]
    growth = windowed_growth(every_function_once, rounds=rounds, windows=5, warmup=200)
    after = [sys.getrefcount(o) for o in watched]
    drift = [a - b for a, b in zip(after, before)]
    print("growth per window of", rounds, "rounds:", growth)
    assert drift == [0] * len(watched), drift
    # The smallest leaked Python object or C++ allocation is 16 bytes or more; leaked on every
    # round it would add at least 16 bytes a round to every window.
    assert statistics.median(growth["traced"]) < rounds * 8, growth
    if "heap" in growth:
        assert statistics.median(growth["heap"]) < rounds * 8, growth
    if not sanitized():
        # Pages are coarse and the allocator keeps some; a leaked basis array per round would
        # still add well over a megabyte in all.
        assert sum(growth["rss"]) < 1 << 20, growth


# --- threads -------------------------------------------------------------------------------------

def thread_workload():
    """(name, call) pairs covering bases of every size class, symbols and conjugation."""
    items = []
    for spins in [(1, 1), (2, 2, 2), (1, 1, 2), (1, 1, 1, 1), (2, 1, 2, 1), (3, 3, 2, 2), (1, 1, 1, 1, 1, 1),
                  (2, 2, 2, 2, 2)]:
        n = len(spins)
        for dirs in ("i" * n, "i" * (n - 1) + "o", ("io" * n)[:n]):
            edges = list(zip(spins, dirs))
            s = spec(*edges)
            items.append((f"basis {edges}", lambda s=s: morvex.canonical_basis(s)))
    items.append(("xsymbol", lambda: morvex.compute_xsymbol(SPEC_A, SPEC_B, Contraction([2], [0]))))
    six = spec(*[(1, "i")] * 6)
    items.append(("xsymbol 6x6", lambda: morvex.compute_xsymbol(six, six, Contraction([0, 1, 2], [3, 4, 5]))))
    items.append(("rsymbol", lambda: morvex.compute_rsymbol(SPEC4, [3, 1, 0, 2])))
    items.append(("rsymbol 6", lambda: morvex.compute_rsymbol(six, [5, 0, 4, 1, 3, 2])))
    items.append(("conjugate", lambda: morvex.compute_conjugate(SPEC_B)))
    return items


def fingerprint(result):
    if isinstance(result, tuple):
        return tuple(fingerprint(r) for r in result)
    if isinstance(result, np.ndarray):
        return (result.shape, result.dtype.str, result.tobytes())
    if isinstance(result, CGSpec):
        return (tuple(result.get_spins()), tuple(result.get_directions()), result.om_dimension())
    return result


def test_eight_threads_give_the_results_of_one(tmp_path, monkeypatch):
    items = thread_workload()
    expected = {name: fingerprint(call()) for name, call in items}
    # A fresh cache, so that the threads build and store the bases themselves, racing each other.
    monkeypatch.setenv("MORVEX_CACHE_PATH", str(tmp_path / "threads"))
    start = threading.Barrier(8)
    failures = []

    def work(seed):
        order = items * 3
        random.Random(seed).shuffle(order)
        start.wait()
        for name, call in order:
            try:
                if fingerprint(call()) != expected[name]:
                    failures.append(f"{name}: different result")
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(f"{name}: {e!r}")

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    with sqlite3.connect(db_path()) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_first_arrays_of_a_process_from_eight_threads_at_once():
    # The first array returned imports NumPy; threads that race for it wait for one another
    # without holding the interpreter lock.
    out = run_python("""
        import sys, threading, morvex
        from morvex import CGSpec, Edge, Spin
        start, shapes = threading.Barrier(8), []
        def work(k):
            s = CGSpec.from_edges([Edge.incoming(Spin(1 + k % 3))] * 4)
            start.wait()
            shapes.append(morvex.canonical_basis(s).shape)
        assert "numpy" not in sys.modules
        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(sorted(shapes))
    """, timeout=120)
    assert out.strip() == str(sorted([(2,) * 5] * 3 + [(3,) * 5] * 3 + [(4,) * 5] * 2))


# --- damaged records -----------------------------------------------------------------------------

DAMAGED_SPEC = spec((1, "i"), (1, "i"), (2, "o"))
DAMAGED_KEY = bytes.fromhex("01000000 01000000 02000000")


def npy_image(text, data=b"", version=1):
    """An NPY image with this dictionary text, padded as NumPy pads it, followed by `data`."""
    prefix = 10 if version == 1 else 12
    padding = 64 - (prefix + len(text) + 1) % 64
    header = text.encode() + b" " * padding + b"\n"
    size = len(header).to_bytes(2 if version == 1 else 4, "little")
    return b"\x93NUMPY" + bytes([version, 0]) + size + header + data


def shape_text(shape):
    return "(" + ", ".join(map(str, shape)) + ("," if len(shape) == 1 else "") + ")"


def damaged_records(shape):
    """(name, stored value, message prefix) for every way a record of this shape can be damaged."""
    n = int(np.prod(shape))
    data = (np.arange(n, dtype="<f8") / n).tobytes()
    text = "{'descr': '<f8', 'fortran_order': False, 'shape': %s, }" % shape_text(shape)
    good = npy_image(text, data)
    other = shape[:-1] + (shape[-1] + 1,)
    deserialize = "Failed to deserialize array: "
    return [
        ("wrong magic", b"\x93NUMPZ" + good[6:], deserialize),
        ("wrong version", good[:6] + b"\x04\x00" + good[8:], deserialize),
        ("bad header literal", npy_image(text[:-3], data), deserialize),
        ("unknown key", npy_image(text[:-3] + ", 'align': False}", data), deserialize),
        ("wrong dtype", npy_image(text.replace("<f8", "<f4"), data[:4 * n]), deserialize),
        ("truncated data", npy_image(text, data[:-8]), deserialize),
        ("trailing bytes", npy_image(text, data + b"\0"), deserialize),
        ("header cut short", good[:40], deserialize),
        ("text value", "not an array" * (len(good) // 12), "Query failed: "),
        ("integer value", 93, "Query failed: "),
        ("real value", 0.5, "Query failed: "),
        ("shape of another spec", npy_image(text.replace(shape_text(shape), shape_text(other)),
                                            data + data[:8 * n // shape[-1]]),
         f"Stored basis has shape {shape_text(other)}, expected {shape_text(shape)}"),
        ("wrong rank", npy_image(text.replace(shape_text(shape), shape_text(shape[:-1])), data[:8 * n // shape[-1]]),
         f"Stored basis has shape {shape_text(shape[:-1])}, expected {shape_text(shape)}"),
    ]


def file_digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


# Small records come with the lookup's row; large ones (over 64 KiB) are read piecewise.
RECORD_SIZES = {"small": (DAMAGED_SPEC, (2, 2, 3, 1)), "large": (spec(*[(2, "i")] * 5, (2, "o")), (3,) * 6 + (15,))}
DAMAGE_CASES = [pytest.param(size, stored, message, id=f"{size} record, {name}")
                for size, (_, shape) in RECORD_SIZES.items() for name, stored, message in damaged_records(shape)]


@pytest.mark.parametrize("size, stored, message", DAMAGE_CASES)
def test_damaged_record_fails_every_lookup_and_changes_nothing(size, stored, message):
    s, shape = RECORD_SIZES[size]
    good = morvex.canonical_basis(s)
    assert good.shape == shape
    key = b"".join(t.to_bytes(4, "little") for t in s.get_spins())
    with sqlite3.connect(db_path()) as con:
        (good_image,) = con.execute("SELECT data FROM cgbasis WHERE spins = ?", (key,)).fetchone()
        assert (len(good_image) > 65536) == (size == "large")
        con.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (stored, key))
    digest = file_digest(db_path())
    for _ in range(3):
        with pytest.raises(RuntimeError) as exc:
            morvex.canonical_basis(s)
        assert exc.value.args[0].startswith("Cache error: " + message), exc.value.args[0]
        with pytest.raises(RuntimeError) as exc_r:
            morvex.compute_rsymbol(s, list(range(s.num_external())))
        assert exc_r.value.args == exc.value.args
    assert file_digest(db_path()) == digest
    # The library never stores over it; a good record put in its place is read.
    with sqlite3.connect(db_path()) as con:
        con.execute("INSERT OR REPLACE INTO cgbasis VALUES (?, ?)", (key, good_image))
    assert morvex.canonical_basis(s).tobytes() == good.tobytes()


def test_damaged_record_deleted_and_stored_again_by_another_process_is_read():
    good = morvex.canonical_basis(DAMAGED_SPEC)
    with sqlite3.connect(db_path()) as con:
        con.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (b"\x93NUMPZ", DAMAGED_KEY))
    expect_error(RuntimeError, morvex.canonical_basis, DAMAGED_SPEC)
    with sqlite3.connect(db_path()) as con:
        con.execute("DELETE FROM cgbasis WHERE spins = ?", (DAMAGED_KEY,))
    run_python("""
        import morvex
        from morvex import CGSpec, Edge, Spin
        morvex.canonical_basis(CGSpec.from_edges([Edge.outgoing(Spin(1)), Edge.incoming(Spin(1)),
                                                  Edge.incoming(Spin(2))]))
    """)
    assert morvex.canonical_basis(DAMAGED_SPEC).tobytes() == good.tobytes()


# --- read-only file system -----------------------------------------------------------------------

READ_ONLY_PROBE = """
    import json, os, morvex
    from morvex import CGSpec, Edge, Spin
    def spec(*spins):
        return CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))])
    out = {}
    for name, path, s in [("stored", "filled", spec(1, 1, 2)), ("missing record", "filled", spec(2, 2, 2)),
                          ("no database", "empty", spec(1, 1, 2)), ("no directory", "empty/a/b", spec(1, 1, 2))]:
        os.environ["MORVEX_CACHE_PATH"] = os.path.join(os.environ["RO_ROOT"], path)
        seen = []
        for _ in range(20):
            try:
                seen.append("shape " + str(morvex.canonical_basis(s).shape))
            except RuntimeError as e:
                seen.append(str(e))
        out[name] = sorted(set(seen))
    print(json.dumps(out))
"""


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


def test_cache_on_a_read_only_file_system_fails_with_cache_errors_only(tmp_path):
    source, mount_point = tmp_path / "source", tmp_path / "read-only"
    (source / "empty").mkdir(parents=True)
    mount_point.mkdir()
    run_python("import morvex; morvex.canonical_basis(morvex.CGSpec.from_edges("
               "[morvex.Edge.incoming(morvex.Spin(1))] * 2 + [morvex.Edge.outgoing(morvex.Spin(2))]))",
               MORVEX_CACHE_PATH=str(source / "filled"))
    digest = file_digest(db_path(source / "filled"))
    out = run_in_private_mounts(f"mount --bind '{source}' '{mount_point}' && mount -o remount,bind,ro "
                                f"'{mount_point}' && ! touch '{mount_point}/probe' 2>/dev/null",
                                READ_ONLY_PROBE, RO_ROOT=str(mount_point))
    seen = json.loads(out)
    assert seen["stored"] == ["shape (2, 2, 3, 1)"]
    # One message, the same on each of the 20 calls.
    for name, prefix in [("missing record", "Cache error: Failed to insert data: "),
                         ("no database", "Cache error: Failed to open database: "),
                         ("no directory", "Cache error: Failed to create cache directory: ")]:
        assert len(seen[name]) == 1 and seen[name][0].startswith(prefix), seen
    assert "read-only" in seen["no directory"][0].lower()
    assert file_digest(db_path(source / "filled")) == digest
    assert sorted(os.listdir(source / "empty")) == []


FULL_DISK_PROBE = """
    import json, os, sqlite3, morvex
    from morvex import CGSpec, Edge, Spin
    def spec(*spins):
        return CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins])
    small, big, later = spec(2, 2, 2, 2), spec(*[1] * 12), spec(1, 1, 2, 2)
    first = morvex.canonical_basis(small).tobytes()
    errors = []
    for _ in range(5):
        try:
            morvex.canonical_basis(big)
            errors.append("stored")
        except RuntimeError as e:
            errors.append(str(e))
    con = sqlite3.connect(os.path.join(os.environ["MORVEX_CACHE_PATH"], "cgbasis.db"))
    print(json.dumps({
        "errors": sorted(set(errors)),
        "small again": morvex.canonical_basis(small).tobytes() == first,
        "later": list(morvex.canonical_basis(later).shape),
        "integrity": con.execute("PRAGMA integrity_check").fetchone()[0],
        "records": con.execute("SELECT COUNT(*) FROM cgbasis").fetchone()[0],
    }))
"""


def test_full_disk_fails_the_store_and_leaves_the_cache_usable(tmp_path):
    # A 1 MiB file system: room for small records, none for a 4 MB basis.
    mount_point = tmp_path / "full"
    mount_point.mkdir()
    out = run_in_private_mounts(f"mount -t tmpfs -o size=1m tmpfs '{mount_point}'", FULL_DISK_PROBE,
                                MORVEX_CACHE_PATH=str(mount_point / "cache"))
    seen = json.loads(out)
    assert len(seen["errors"]) == 1 and seen["errors"][0].startswith("Cache error: Failed to insert data: "), seen
    assert seen["small again"] and seen["later"] == [2, 2, 3, 3, 2]
    assert seen["integrity"] == "ok" and seen["records"] == 2


# --- a process killed while storing --------------------------------------------------------------

# Bases of 8 to 60 MB, each a new record: every call ends in a write transaction of its own.
KILL_SPINS = [(1,) * 14, (2,) * 9, (1, 1, 1, 1, 2, 2, 2, 2, 2, 2), (2, 2, 2, 2, 2, 2, 1, 1, 1, 1),
              (3, 3, 3, 3, 3, 3, 2), (4,) * 6, (1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2)]

STORE_LOOP = """
    import morvex
    from morvex import CGSpec, Edge, Spin
    for spins in %r:
        morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins]))
"""

CHECK_RECORDS = """
    import json, os, sqlite3, morvex
    from morvex import CGSpec, Edge, Spin
    killed, reference = os.environ["MORVEX_CACHE_PATH"], os.environ["REFERENCE_CACHE"]
    for spins in %r:
        s = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins])
        cached = morvex.canonical_basis(s)
        os.environ["MORVEX_CACHE_PATH"] = reference
        assert cached.tobytes() == morvex.canonical_basis(s).tobytes(), spins
        os.environ["MORVEX_CACHE_PATH"] = killed
    con = sqlite3.connect(os.path.join(killed, "cgbasis.db"))
    print(json.dumps(con.execute("PRAGMA integrity_check").fetchall()))
"""


def kill_during_a_store(cache, nth):
    """Starts a process that stores the KILL_SPINS bases and kills it while its nth write
    transaction is open (its rollback journal exists). True when the journal outlived it."""
    journal = Path(cache) / "cgbasis.db-journal"
    child = start_python(STORE_LOOP % (KILL_SPINS,), MORVEX_CACHE_PATH=cache)
    seen, present = 0, False
    deadline = time.monotonic() + 120
    while child.poll() is None and time.monotonic() < deadline:
        now = journal.exists()
        if now and not present:
            seen += 1
            if seen == nth:
                break
        present = now
        time.sleep(0.0002)
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate(timeout=60)
    assert child.returncode == -signal.SIGKILL, f"the process ended before its store {nth}: {err}"
    return journal.exists()


def test_process_killed_while_storing_leaves_a_readable_database(tmp_path):
    reference = str(tmp_path / "reference")
    hot = []
    for nth in (1, 3, 6):
        killed = str(tmp_path / f"killed-{nth}")
        hot.append(kill_during_a_store(killed, nth))
        # The next process reads every record without error (rolling the hot journal back first),
        # and what it reads, or builds and stores anew, is what a clean cache gives.
        out = run_python(CHECK_RECORDS % (KILL_SPINS,), MORVEX_CACHE_PATH=killed, REFERENCE_CACHE=reference)
        assert json.loads(out) == [["ok"]]
        assert not Path(killed, "cgbasis.db-journal").exists()
    # At least one kill came while the transaction was open, not just after it.
    assert any(hot), hot


# --- oversized requests and Ctrl-C ---------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    ("morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 24)",
     r"OM enumeration of 24 spins needs \d+ bytes, more than the memory budget of \d+ bytes"),
    # 3.7 GB: the allocation itself could succeed (pages are only counted when written), and the
    # build be killed while filling it.
    ("morvex.canonical_basis(morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(3))] * 8 "
     "+ [morvex.Edge.outgoing(morvex.Spin(4))]))",
     r"building the canonical basis of shape \(4, 4, 4, 4, 4, 4, 4, 4, 5, 1400\) needs \d+ bytes, more than the "
     r"memory budget of \d+ bytes"),
], ids=["om enumeration", "canonical basis"])
def test_request_beyond_memory_raises_memory_error_promptly(call, message):
    if sanitized():
        pytest.skip("address-space limits do not work under AddressSanitizer")
    # The limit stands for a small machine of 2 GiB.
    out = run_python(f"""
        import resource, time, morvex
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        start = time.monotonic()
        try:
            {call}
        except MemoryError as e:
            print(time.monotonic() - start)
            print(e)
        print(morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 8).om_dimension())
    """)
    seconds, text, after = out.splitlines()
    assert re.fullmatch(message, text), text
    assert float(seconds) < 30
    assert after == "91"


INTERRUPTED = """
    import os, signal, sqlite3, sys, time, morvex
    from morvex import CGSpec, Edge, Spin
    %s
    print("ready", flush=True)
    try:
        %s
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    # The module and its cache keep working in the same process.
    s = CGSpec.from_edges([Edge.incoming(Spin(2))] * 4)
    print("after", morvex.canonical_basis(s).shape, flush=True)
"""

INTERRUPT_CASES = [
    # A list of about 1 GB, enumerated in about a second.
    pytest.param("import resource; resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))",
                 "CGSpec.from_edges([Edge.incoming(Spin(2))] * 20)", (2,) * 20, 0.3, id="om enumeration"),
    # The build of this 750 MB basis takes about 1.5 s, the store longer; the signal comes early
    # enough to find the build running.
    pytest.param("s = CGSpec.from_edges([Edge.incoming(Spin(1))] * 16)",
                 "morvex.canonical_basis(s)", (1,) * 16, 0.3, id="canonical basis"),
]


@pytest.mark.parametrize("setup, call, spins, delay", INTERRUPT_CASES)
def test_ctrl_c_interrupts_a_long_call_and_caches_nothing(setup, call, spins, delay):
    if sanitized() and "RLIMIT_AS" in setup:
        pytest.skip("address-space limits do not work under AddressSanitizer")
    child = start_python(INTERRUPTED % (setup, call))
    assert child.stdout.readline() == "ready\n"
    time.sleep(delay)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted"), (lines, "the call ended before the signal: take a longer one")
    # The core polls every few milliseconds of work.
    assert float(lines[0].split()[1]) - sent < 1.0
    assert lines[1] == "after (3, 3, 3, 3, 3)"
    key = b"".join(t.to_bytes(4, "little") for t in spins)
    with sqlite3.connect(db_path()) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert con.execute("SELECT COUNT(*) FROM cgbasis WHERE spins = ?", (key,)).fetchone() == (0,)
    # A fresh process finds the cache in order.
    assert run_python("import morvex; print(morvex.canonical_basis(morvex.CGSpec.from_edges("
                      "[morvex.Edge.incoming(morvex.Spin(1))] * 4)).shape)").strip() == "(2, 2, 2, 2, 2)"


REENTRANT = """
    import hashlib, signal, morvex
    from morvex import CGSpec, Contraction, Edge, Spin
    big = CGSpec.from_edges([Edge.incoming(Spin(1))] * 14)
    # Small indeed: the check runs every few milliseconds of the long call's work, so the handler
    # runs dozens of times, and a large spin here would make each of its calls the long one.
    small = [CGSpec.from_edges([Edge.incoming(Spin(t))] * 2 + [Edge.outgoing(Spin(2 * t))]) for t in range(1, 8)]
    inside, busy, nested = False, False, []
    def handler(signum, frame):
        # Runs from the library's interrupt check, in the middle of the long call below; the
        # nested calls poll too, so the handler keeps out of its own way.
        global busy
        if inside and not busy:
            busy = True
            s = small[len(nested) % len(small)]
            nested.append(morvex.canonical_basis(s).shape)
            morvex.compute_rsymbol(s, [1, 0, 2])
            morvex.compute_xsymbol(s, s.with_inverted_axes([0, 1, 2]), Contraction([2], [2]))
            busy = False
    # NumPy is imported by the first array the library returns; a handler running in the middle of
    # that import would find it half done, so it is done first.
    morvex.canonical_basis(small[0])
    if WITH_HANDLER:
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.003, 0.003)
    try:
        inside = True
        basis = morvex.canonical_basis(big)
        r, _ = morvex.compute_rsymbol(big, [13 - k for k in range(14)])
        inside = False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    print(len(nested), hashlib.sha256(basis.tobytes() + r.tobytes()).hexdigest())
"""


def test_signal_handler_may_call_the_library_during_a_long_call(tmp_path):
    # Python signal handlers run from the core's interrupt polls; one that calls the library again
    # must neither deadlock on a lock the outer call holds nor disturb the outer call's result.
    calls, with_handler = run_python(REENTRANT.replace("WITH_HANDLER", "True"), timeout=120,
                                     MORVEX_CACHE_PATH=str(tmp_path / "a")).split()
    _, plain = run_python(REENTRANT.replace("WITH_HANDLER", "False"), timeout=120,
                          MORVEX_CACHE_PATH=str(tmp_path / "b")).split()
    assert int(calls) > 0
    assert with_handler == plain


# --- fatal internal errors -----------------------------------------------------------------------

@pytest.mark.parametrize("call, text", [
    (lambda: Contraction([0, 1], [0]), "Contraction axes must have same length (left: 2, right: 1)"),
    (lambda: morvex.canonical_basis(spec(*[(0, "i")] * 32)),
     "a tensor of 33 axes cannot be handed to NumPy (at most 32)"),
], ids=["unequal contraction", "33 axes"])
def test_fatal_error_reports_once_and_ends_only_the_call(call, text, capfd):
    for _ in range(2):
        with pytest.raises(morvex.InternalError) as exc:
            call()
        assert exc.value.args == (text,)
        out, err = capfd.readouterr()
        assert out == ""
        assert re.fullmatch(r"morvex: fatal internal error at \S+\.cpp:\d+: " + re.escape(text) + "\n", err), err
    # Neither left the cache lock poisoned.
    assert morvex.canonical_basis(SPEC_A).shape == (2, 2, 3, 1)
