"""Ctrl-C in every long phase of a call, during NumPy's first import and from a signal handler that
calls the library again: the call ends in KeyboardInterrupt within a second, stores nothing, and
the process and its cache go on working. Every case runs in a child process (the protocol is
common.interrupt)."""
import functools
import os
import shutil
from pathlib import Path

import pytest

from common import check_cache, db_path, interrupt, journal_path, run_python, sanitized, spin_key


# Fifteen incoming spin-1/2 edges and an outgoing one: a 750 MB basis whose R-symbol under the
# reversed permutation takes a second or more of products.
BIG = "CGSpec.from_edges([Edge.incoming(Spin(1))] * 15 + [Edge.outgoing(Spin(1))])"
BIG_KEY = spin_key([1] * 16)
BIG_BYTES = 2 ** 16 * 1430 * 8

PRELUDE = """
import os, signal, sys, time
import morvex
from morvex import CGSpec, Contraction, Edge, Spin
"""


@pytest.fixture(scope="module")
def big_cache(tmp_path_factory):
    """A cache directory holding the 750 MB basis, shared by the tests that only read it."""
    cache = tmp_path_factory.mktemp("big-cache")
    run_python(PRELUDE + f"morvex.canonical_basis({BIG})", MORVEX_CACHE_PATH=str(cache))
    yield cache
    shutil.rmtree(cache)  # pytest keeps the temporary folders of recent runs; not this one


# --- Ctrl-C in each long phase ---------------------------------------------------------------------
# Each call below takes several seconds uninterrupted; the core reports its work as it goes and the
# check runs every few milliseconds of it, so the interrupt comes out well within a second.

@pytest.mark.parametrize("setup, call, delay", [
    pytest.param(f"s = {BIG}", "morvex.canonical_basis(s)", 0.2, id="cache read"),
    # One R-symbol reads for a few tenths of a second, then multiplies for a second or more: the
    # signal lands in the first product here, and in some call on a machine of any speed.
    pytest.param(f"s = {BIG}", "for _ in range(4): morvex.compute_rsymbol(s, list(range(15, -1, -1)))", 1.0,
                 id="R-symbol product"),
])
def test_ctrl_c_interrupts_a_call_on_a_stored_basis(big_cache, setup, call, delay):
    assert interrupt(setup, call, delay, big_cache) < 1.0
    check_cache(big_cache, BIG_KEY, 1)


@pytest.mark.parametrize("setup, call, delay, unstored", [
    # A list of about 1 GB, enumerated in about a second.
    pytest.param("import resource; resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))",
                 "CGSpec.from_edges([Edge.incoming(Spin(2))] * 20)", 0.3, (2,) * 20, id="om enumeration"),
    # The build of this 750 MB basis takes about 1.5 s, the store longer; the signal comes early
    # enough to find the build running.
    pytest.param("s = CGSpec.from_edges([Edge.incoming(Spin(1))] * 16)",
                 "morvex.canonical_basis(s)", 0.3, (1,) * 16, id="canonical basis"),
    # The product of two 12-edge bases over five edges, most of a second, four times; the bases of
    # all three CGSpecs are stored first, so that a product is what runs when the signal comes.
    pytest.param("""
        a = CGSpec.from_edges([Edge.incoming(Spin(1))] * 11 + [Edge.outgoing(Spin(1))])
        b = a.with_inverted_axes(list(range(12)))
        for s in (a, b, CGSpec.from_edges([Edge.incoming(Spin(1))] * 14)):
            morvex.canonical_basis(s)
        """, "for _ in range(4): morvex.compute_xsymbol(a, b, Contraction(list(range(5)), list(range(5))))", 1.0,
        None, id="X-symbol product"),
    # Eighteen spin-1/2 edges, the halves swapped: past one cache record, so recoupling answers,
    # with 72 exchanges of 4862 configurations each (the full reversal would be a permutation).
    pytest.param("s = CGSpec.from_edges([Edge.incoming(Spin(1))] * 17 + [Edge.outgoing(Spin(1))])",
                 "for _ in range(4): morvex.compute_rsymbol(s, list(range(9, 18)) + list(range(9)))", 1.0,
                 (1,) * 18, id="recoupled R-symbol"),
    # A column of 6j symbols at 2j = 10^6, recoupled: sums of half a million terms in integers of
    # millions of bits, each symbol minutes of work.
    pytest.param("""
        t = 10 ** 6
        a = CGSpec.from_edges([Edge.incoming(Spin(t))] * 3 + [Edge.outgoing(Spin(t))])
        b = CGSpec.from_edges([Edge.incoming(Spin(t))] * 2 + [Edge.outgoing(Spin(t))])
        """, "morvex.compute_xsymbol(a, b, Contraction([1, 3], [2, 0]))", 1.0, None, id="6j symbols of large spins"),
    # A long sequence iterated in C (no Python code runs that would notice the signal):
    # converting it must stay interruptible. It states its length, a hundred million, since one
    # that goes on past its length is refused soon after.
    pytest.param("""
        import itertools
        class Endless:
            def __len__(self):
                return 10 ** 8
            def __getitem__(self, i):
                return i
            def __iter__(self):
                return itertools.count()
        s = CGSpec.from_edges([Edge.incoming(Spin(2))] * 3)
        """, "morvex.compute_rsymbol(s, Endless())", 0.5, None, id="argument conversion"),
])
def test_ctrl_c_interrupts_a_long_call(tmp_path, setup, call, delay, unstored):
    if sanitized() and "RLIMIT_AS" in setup:
        pytest.skip("address-space limits do not work under AddressSanitizer")
    assert interrupt(setup, call, delay, tmp_path) < 1.0
    # The cache is sound and holds nothing of what the call was building; a fresh process finds
    # it in order.
    check_cache(tmp_path, spin_key(unstored or ()), 0)
    assert run_python("import morvex; print(morvex.canonical_basis(morvex.CGSpec.from_edges("
                      "[morvex.Edge.incoming(morvex.Spin(1))] * 4)).shape)",
                      MORVEX_CACHE_PATH=str(tmp_path)).strip() == "(2, 2, 2, 2, 2)"


@pytest.mark.parametrize("grown", [
    pytest.param(0.3, id="zero-filled row being inserted"),  # one SQLite step writes all its pages
    pytest.param(0.95, id="record's bytes being written"),  # the file has the record's size
])
def test_ctrl_c_during_a_store_rolls_it_back(tmp_path, grown):
    # The signal comes once the file has grown to a part of the record's size. The store is rolled
    # back before the call returns (no journal left to play back, the file as small as before): no
    # record, a sound file, and a cache lock that is not poisoned (the same process stores the
    # next basis).
    db = Path(db_path(tmp_path))

    def storing():
        return db.exists() and db.stat().st_size > grown * BIG_BYTES

    assert interrupt(f"s = {BIG}", "morvex.canonical_basis(s)", storing, tmp_path) < 1.0
    assert not os.path.exists(journal_path(tmp_path)) and db.stat().st_size < 0.01 * BIG_BYTES
    check_cache(tmp_path, BIG_KEY, 0)
    try:
        assert run_python(PRELUDE + f"print(morvex.canonical_basis({BIG}).shape[-1])",
                          MORVEX_CACHE_PATH=str(tmp_path)).strip() == "1430"
        check_cache(tmp_path, BIG_KEY, 1)
    finally:
        db.unlink()  # 750 MB


# --- Ctrl-C during NumPy's first import ----------------------------------------------------------

NUMPY_IMPORT = """
import _thread, os, signal, sys
def timed_out(signum, frame):
    raise TimeoutError("took too long")
signal.signal(signal.SIGALRM, timed_out)
class SignalOnLookup:
    # Sends the signal from inside NumPy's import, when it looks up the given module.
    fired = False
    def find_spec(self, name, path=None, target=None):
        if name == %r and not SignalOnLookup.fired:
            SignalOnLookup.fired = True
            %s
        return None
sys.meta_path.insert(0, SignalOnLookup())
import morvex
s = morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(1))] * 2)
try:
    morvex.canonical_basis(s)
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
except TimeoutError as e:
    print("timed out:", e)
print(morvex.canonical_basis(s).shape, signal.getsignal(signal.SIGINT) is signal.default_int_handler)
"""


@functools.cache
def modules_numpy_imports():
    """The modules `import numpy` loads in a fresh interpreter (they differ between NumPy 1 and 2)."""
    return set(run_python("import sys, numpy; print(' '.join(sys.modules))").split())


@pytest.mark.parametrize("send", ["os.kill(os.getpid(), signal.SIGINT)", "_thread.interrupt_main()"],
                         ids=["kill", "interrupt_main"])
@pytest.mark.parametrize("module", [
    "numpy",                    # the package itself
    "numpy._core._exceptions",  # inside the initialisation of NumPy's core extension
    "numpy.dtypes",             # likewise, later
    "numpy._core.multiarray",
    "numpy.linalg",
    "numpy._array_api_info",    # among the last
])
def test_ctrl_c_during_numpy_import_raises_keyboard_interrupt_and_the_next_call_works(tmp_path, module, send):
    if module not in modules_numpy_imports():
        pytest.skip(f"this NumPy does not import {module}")
    out = run_python(NUMPY_IMPORT % (module, send), MORVEX_CACHE_PATH=str(tmp_path))
    assert out.splitlines() == ["interrupted", "(2, 2, 1) True"]


def test_another_handler_raising_during_numpy_import_ends_the_call_with_its_exception(tmp_path):
    # A timeout by SIGALRM that fires while NumPy is first imported is the caller's exception,
    # not a fatal error of the library; Ctrl-C's handler is back and the next call works.
    out = run_python(NUMPY_IMPORT % ("numpy", "signal.raise_signal(signal.SIGALRM)"), MORVEX_CACHE_PATH=str(tmp_path))
    assert out.splitlines() == ["timed out: took too long", "(2, 2, 1) True"]


# --- a signal handler that calls the library -------------------------------------------------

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
