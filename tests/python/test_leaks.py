"""No leaks over many calls: every method of every class, and every module function on its
successful paths and on each kind of failure (argument errors, core errors, cache errors,
MemoryError and the fatal error), called for many rounds while Python's traced memory, the C heap,
RSS and the reference counts of the objects passed in are watched."""
import ctypes
import ctypes.util
import gc
import os
import sqlite3
import statistics
import sys
import tracemalloc

import pytest

import morvex
from morvex import CGSpec, Contraction, Direction, Edge, Spin

from common import Raising, db_path, sanitized, spec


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


# --- the classes ---------------------------------------------------------------------------------

AXES = [0, 1]
EDGE = Edge.incoming(Spin(2))
EDGES = [EDGE, EDGE, Edge.outgoing(Spin(2))]


def exercise():
    """Every method of every class once, on success and on failure paths."""
    s = Spin(3)
    s.value(), s.twice(), s.dimension(), s.is_integer(), s.is_half_integer(), str(s), repr(s), hash(s)
    s == Spin(3), s != 3, s < Spin(4), Spin(4) > s, s.__reduce__()
    d = Direction.from_sign(-1)
    d.sign(), d.flip(), d.is_incoming(), d.is_outgoing(), str(d), repr(d), hash(d), d.__reduce__()
    Direction.incoming() == Direction.outgoing(), d != None  # noqa: E711
    e = Edge.outgoing(spin=s)
    e.j, e.dir, e.is_incoming(), e.is_outgoing(), repr(e), hash(e), e == EDGE, e != EDGE, e.__reduce__()
    c = CGSpec.from_edges(EDGES)
    c.num_external(), c.om_dimension(), c.edges, c.get_spins(), c.get_directions(), repr(c), hash(c)
    c.with_inverted_axes(AXES), c == c, c != 1, c.__reduce__()
    k = Contraction(AXES, axes_b=AXES)
    k.axes_a, k.axes_b, repr(k), hash(k), k == k, k != k, k.__reduce__()
    morvex.fs_phase_for_spin(s), morvex.compute_conjugate(c)
    for bad in (lambda: Spin(-1), lambda: Spin("x"), lambda: Spin(2**40), lambda: Spin(), lambda: Spin(1, x=1),
                lambda: Direction.from_sign(3), lambda: Edge.incoming(None), lambda: s <= s,
                lambda: CGSpec.from_edges([EDGE, 1]), lambda: CGSpec.from_edges([EDGE] * 3 + [Edge.incoming(Spin(1))]),
                lambda: c.with_inverted_axes([7]), lambda: c.with_inverted_axes([-1]),
                lambda: Contraction(AXES, {1}), lambda: Contraction([Raising(TypeError("t"))], AXES),
                lambda: morvex.canonical_basis(EDGE), lambda: morvex.compute_rsymbol(c, "x"),
                lambda: morvex.compute_xsymbol(c, c, AXES)):
        try:
            bad()
        except Exception:
            pass


def test_every_method_of_every_class_leaks_nothing_over_many_calls():
    watched = [Direction, Spin, Edge, CGSpec, Contraction, morvex.InternalError, None, True, False, NotImplemented,
               AXES, EDGE, EDGES]
    rounds = 200
    # The interpreter's own free lists and caches fill up during the first rounds and then stay
    # put; a leak grows in every window.
    for _ in range(300):
        exercise()
    settle()  # emptying the type cache moves the count of None, once
    before = [sys.getrefcount(o) for o in watched]
    growth = windowed_growth(exercise, rounds=rounds, windows=5, warmup=0)
    after = [sys.getrefcount(o) for o in watched]
    # A reference leaked per round would show 1000 times; the interpreter's own caches move the
    # counts of None and the booleans by a few.
    drift = [a - b for a, b in zip(after, before)]
    assert all(abs(d) < 100 for d in drift), drift
    # One leaked object per round would add 16 bytes or more a round to every window.
    assert statistics.median(growth["traced"]) < rounds * 8, growth


# --- the module functions ------------------------------------------------------------------------

SPEC_A = spec((1, "i"), (1, "i"), (2, "o"))
SPEC_B = spec((2, "i"), (1, "o"), (1, "o"))
SPEC4 = spec((1, "i"), (1, "i"), (1, "i"), (1, "i"))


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
        morvex.recoupled_xsymbol(SPEC_A, SPEC_B, contraction), morvex.recoupled_rsymbol(SPEC4, perms[0])
        expect_error(ValueError, morvex.recoupled_xsymbol, SPEC_A, a_flipped, Contraction([1], [1]))
        expect_error(RuntimeError, morvex.recoupled_xsymbol, SPEC_A, SPEC_B, Contraction([5], [0]))
        expect_error(ValueError, morvex.recoupled_rsymbol, SPEC4, perms[2])
        expect_error(TypeError, morvex.recoupled_rsymbol, SPEC4, "0123")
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
