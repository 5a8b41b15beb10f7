"""Ctrl-C in every long phase of a call, Ctrl-C during NumPy's first import, import by a
subinterpreter, the cache path taken literally, and argument lists bounded by the memory budget.
Everything that could take the interpreter down runs in a child process."""
import functools
import io
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import morvex

from conftest import child_env, run_python, start_python


# Fifteen incoming spin-1/2 edges and an outgoing one: a 750 MB basis whose R-symbol under the
# reversed permutation takes a second or more of products.
BIG = "CGSpec.from_edges([Edge.incoming(Spin(1))] * 15 + [Edge.outgoing(Spin(1))])"
BIG_KEY = (1).to_bytes(4, "little") * 16
BIG_BYTES = 2 ** 16 * 1430 * 8

PRELUDE = """
import os, signal, sys, time
import morvex
from morvex import CGSpec, Contraction, Edge, Spin
"""


# The call runs after "ready"; the parent sends SIGINT. Afterwards the same process must go on
# working: a small basis is built and stored.
INTERRUPTED = PRELUDE + """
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


def check_cache(cache, present):
    with sqlite3.connect(os.path.join(cache, "cgbasis.db")) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert con.execute("SELECT COUNT(*) FROM cgbasis WHERE spins = ?", (BIG_KEY,)).fetchone() == (present,)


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
    check_cache(big_cache, 1)


@pytest.mark.parametrize("setup, call, delay", [
    # The product of two 12-edge bases over five edges, most of a second, four times; the bases of
    # all three CGSpecs are stored first, so that a product is what runs when the signal comes.
    pytest.param("""
        a = CGSpec.from_edges([Edge.incoming(Spin(1))] * 11 + [Edge.outgoing(Spin(1))])
        b = a.with_inverted_axes(list(range(12)))
        for s in (a, b, CGSpec.from_edges([Edge.incoming(Spin(1))] * 14)):
            morvex.canonical_basis(s)
        """, "for _ in range(4): morvex.compute_xsymbol(a, b, Contraction(list(range(5)), list(range(5))))", 1.0,
        id="X-symbol product"),
    # Eighteen spin-1/2 edges, reversed: past one cache record, so recoupling answers, in seconds.
    pytest.param("s = CGSpec.from_edges([Edge.incoming(Spin(1))] * 17 + [Edge.outgoing(Spin(1))])",
                 "for _ in range(4): morvex.compute_rsymbol(s, list(range(17, -1, -1)))", 1.0,
                 id="recoupled R-symbol"),
    # A sequence without a length that never ends, iterated in C (no Python code runs that
    # would notice the signal): converting it must stay interruptible.
    pytest.param("""
        import itertools
        class Endless:
            def __getitem__(self, i):
                return i
            def __iter__(self):
                return itertools.count()
        s = CGSpec.from_edges([Edge.incoming(Spin(2))] * 3)
        """, "morvex.compute_rsymbol(s, Endless())", 0.5, id="argument conversion"),
])
def test_ctrl_c_interrupts_a_long_call(tmp_path, setup, call, delay):
    assert interrupt(setup, call, delay, tmp_path) < 1.0


@pytest.mark.parametrize("grown", [
    pytest.param(0.3, id="zero-filled row being inserted"),  # one SQLite step writes all its pages
    pytest.param(0.95, id="record's bytes being written"),  # the file has the record's size
])
def test_ctrl_c_during_a_store_rolls_it_back(tmp_path, grown):
    # The signal comes once the file has grown to a part of the record's size. The store is rolled
    # back before the call returns (no journal left to play back, the file as small as before): no
    # record, a sound file, and a cache lock that is not poisoned (the same process stores the
    # next basis).
    db = tmp_path / "cgbasis.db"

    def storing():
        return db.exists() and db.stat().st_size > grown * BIG_BYTES

    assert interrupt(f"s = {BIG}", "morvex.canonical_basis(s)", storing, tmp_path) < 1.0
    assert not (tmp_path / "cgbasis.db-journal").exists() and db.stat().st_size < 0.01 * BIG_BYTES
    check_cache(tmp_path, 0)
    try:
        assert run_python(PRELUDE + f"print(morvex.canonical_basis({BIG}).shape[-1])",
                          MORVEX_CACHE_PATH=str(tmp_path)).strip() == "1430"
        check_cache(tmp_path, 1)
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


# --- subinterpreters -----------------------------------------------------------------------------

SUBINTERPRETER = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
import morvex

def create():
    # An interpreter that shares the main one's GIL, so that CPython leaves the refusal to the
    # module: "legacy" from 3.13 on, isolated=False before.
    try:
        return interpreters.create("legacy")
    except TypeError:
        return interpreters.create(isolated=False)

for _ in range(2):
    sub = create()
    try:
        failure = interpreters.run_string(sub, '''
try:
    import morvex
    print("imported")
except ImportError as e:
    print("ImportError:", e)
''')
    except Exception as e:  # 3.12 and older raise on an uncaught exception instead of returning it
        failure = e
    interpreters.destroy(sub)
    assert failure is None, failure
import importlib, sys
del sys.modules["morvex"]
again = importlib.import_module("morvex")
print(again.Spin(2), again.Spin is morvex.Spin)
"""


def test_subinterpreters_cannot_import_the_module(tmp_path):
    try:
        import _interpreters  # noqa: F401
    except ImportError:
        pytest.importorskip("_xxsubinterpreters")
    out = run_python(SUBINTERPRETER, MORVEX_CACHE_PATH=str(tmp_path))
    message = ("ImportError: morvex can only be imported by the main interpreter: its classes are shared by "
               "the whole process, so subinterpreters are not supported")
    assert out.splitlines() == [message, message, "1 True"]


# --- the cache path is a file-system path ---------------------------------------------------------

@pytest.mark.parametrize("value", ["file:cache?mode=memory", "file:rel", "file:a/b#frag", "file:"])
def test_cache_path_that_looks_like_a_uri_is_a_directory(tmp_path, value):
    key = (2).to_bytes(4, "little") * 3
    code = PRELUDE + "print(morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(2))] * 3)).ravel()[0])"
    first = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                           env=child_env(MORVEX_CACHE_PATH=value))
    assert first.returncode == 0, first.stderr
    # Exactly the directory named (and its parents) and the database in it, nothing else.
    parts = value.split("/")
    expected = {"/".join(parts[:i + 1]) for i in range(len(parts))} | {value + "/cgbasis.db"}
    assert {p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")} == expected
    directory = tmp_path / value
    # A record written by another process into exactly that file is what a new process reads.
    image = io.BytesIO()
    np.save(image, np.full((3, 3, 3, 1), 7.0))
    with sqlite3.connect(directory / "cgbasis.db") as con:
        con.execute("UPDATE cgbasis SET data = ? WHERE spins = ?", (image.getvalue(), key))
    second = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            env=child_env(MORVEX_CACHE_PATH=value))
    assert second.returncode == 0, second.stderr
    assert second.stdout.strip() == "7.0"


# --- argument lists and the memory budget ---------------------------------------------------------

class StatedLength:
    """A sequence that states a length far beyond what it holds."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return i


@pytest.mark.parametrize("make, param, count", [
    (lambda: range(10 ** 12), "permutation", 10 ** 12),
    (lambda: range(2 ** 62), "permutation", 2 ** 62),
    (lambda: StatedLength(10 ** 15), "permutation", 10 ** 15),
])
def test_lazy_sequence_beyond_the_memory_budget_is_refused_at_once(make, param, count):
    s = morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 3)
    start = time.monotonic()
    with pytest.raises(MemoryError, match=rf"^argument '{param}' of {count} elements needs \d+ bytes, more than "
                                          r"the memory budget of \d+ bytes$"):
        morvex.compute_rsymbol(s, make())
    assert time.monotonic() - start < 5
    for call in (lambda a: morvex.Contraction(a, [0]), lambda a: s.with_inverted_axes(a),
                 lambda a: morvex.CGSpec.from_edges(a)):
        with pytest.raises(MemoryError):
            call(make())
    # A length within the budget is converted as before, and fails on the length as before.
    with pytest.raises(ValueError, match="Permutation length 100000 does not match"):
        morvex.compute_rsymbol(s, range(100000))
    assert morvex.compute_rsymbol(s, range(2, -1, -1))[0].shape == (1, 1)


@pytest.mark.parametrize("make", [lambda: range(10 ** 19), lambda: StatedLength(2 ** 70)], ids=["range", "__len__"])
def test_length_beyond_ssize_t_is_refused_before_iterating(make):
    # len() raises OverflowError for these: a length, only too long to state, not a missing one.
    s = morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(2))] * 3)
    message = (r"^argument '%s' of more than 9223372036854775807 elements needs more than the memory budget of "
               r"\d+ bytes$")
    with pytest.raises(MemoryError, match=message % "permutation"):
        morvex.compute_rsymbol(s, make())
    with pytest.raises(MemoryError, match=message % "axes"):
        s.with_inverted_axes(make())
