"""The module frame: registration, the properties every class shares, argument binding and
conversion, the mapping of core errors, the fatal-error exception, stable hashes, and the shape
of the built library."""
import collections.abc
import copy
import gc
import inspect
import pickle
import shutil
import subprocess
import sys
import tracemalloc
import weakref
from pathlib import Path

import pytest

import morvex
from morvex import CGSpec, Contraction, Direction, Edge, Spin

from conftest import run_python, spec

NAMES = [
    "Direction", "Spin", "Edge", "CGSpec", "Contraction",
    "compute_xsymbol", "compute_rsymbol", "canonical_basis", "fs_phase_for_spin", "compute_conjugate",
]
CLASSES = [Direction, Spin, Edge, CGSpec, Contraction]


SPEC3 = spec((2, "i"), (2, "i"), (2, "o"))


# --- registration --------------------------------------------------------------------------------

def test_all_lists_the_registered_names_in_order():
    assert morvex.__all__ == NAMES
    for name in NAMES:
        assert getattr(morvex, name).__name__ == name


def test_module_docstring_opens_with_its_title():
    assert morvex.__doc__.splitlines()[0] == "Morvex: SU(2) X-symbols for Tensor Networks"
    assert "MORVEX_CACHE_PATH" in morvex.__doc__ and "cgbasis.db" in morvex.__doc__


def test_import_does_not_import_numpy():
    assert run_python("import sys, morvex; print('numpy' in sys.modules)").strip() == "False"


def test_reimport_makes_a_new_module_with_the_same_classes():
    out = run_python("""
        import importlib, sys
        import morvex as first
        del sys.modules["morvex"]
        second = importlib.import_module("morvex")
        print(second is not first, second.__all__ == first.__all__,
              all(getattr(first, n) is getattr(second, n) for n in ("Spin", "Direction", "Edge", "CGSpec",
                                                                     "Contraction", "InternalError")),
              first.Spin(1) == second.Spin(1))
    """)
    assert out.split() == ["True"] * 4


# --- class properties ----------------------------------------------------------------------------

# One instance of each class, its __reduce__ result, for the shared-property tests.
INSTANCES = [
    pytest.param(Spin(3), (Spin, (3,)), id="Spin"),
    pytest.param(Direction.outgoing(), (Direction.from_sign, (-1,)), id="Direction"),
    pytest.param(Edge.outgoing(Spin(1)), (Edge.outgoing, (Spin(1),)), id="Edge"),
    pytest.param(SPEC3, (CGSpec.from_edges, (SPEC3.edges,)), id="CGSpec"),
    pytest.param(Contraction([2, 0], [1, 3]), (Contraction, ([2, 0], [1, 3])), id="Contraction"),
]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_class_names_and_module(cls):
    name = cls.__name__
    assert cls.__qualname__ == name and name in NAMES
    assert cls.__module__ == "morvex"
    assert repr(cls) == f"<class 'morvex.{name}'>"
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("obj, reduced", INSTANCES)
def test_classes_are_closed_and_immutable(obj, reduced):
    cls = type(obj)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("make", [lambda: Direction(), lambda: Edge(Spin(1)), lambda: CGSpec([])],
                         ids=["Direction", "Edge", "CGSpec"])
def test_classes_without_constructor_cannot_be_called(make):
    with pytest.raises(TypeError, match="cannot create"):
        make()


@pytest.mark.parametrize("obj, reduced", INSTANCES)
def test_pickle_and_copy_round_trips(obj, reduced):
    assert obj.__reduce__() == reduced
    copies = [copy.copy(obj), copy.deepcopy(obj)]
    copies += [pickle.loads(pickle.dumps(obj, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    for c in copies:
        assert type(c) is type(obj) and c is not obj
        assert c == obj and hash(c) == hash(obj) and repr(c) == repr(obj)


# --- argument binding ----------------------------------------------------------------------------

BINDING_ERRORS = [
    (lambda: Spin(), "Spin.__new__() missing 1 required positional argument: 'j_doubled'"),
    (lambda: Spin(1, 2), "Spin.__new__() takes 1 positional arguments but 2 were given"),
    # Too many positional arguments is reported before any keyword problem.
    (lambda: Spin(1, 2, x=0), "Spin.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: Spin(1, j_doubled=1), "Spin.__new__() got multiple values for argument 'j_doubled'"),
    (lambda: Spin(j=1), "Spin.__new__() got an unexpected keyword argument 'j'"),
    (lambda: Contraction(), "Contraction.__new__() missing 2 required positional arguments: 'axes_a' and 'axes_b'"),
    (lambda: Contraction(axes_b=[0]), "Contraction.__new__() missing 1 required positional argument: 'axes_a'"),
    (lambda: Contraction([], [], []), "Contraction.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: Direction.from_sign(), "Direction.from_sign() missing 1 required positional argument: 'sign'"),
    (lambda: Edge.incoming(Spin(1), Spin(1)), "Edge.incoming() takes 1 positional arguments but 2 were given"),
    (lambda: Edge.outgoing(s=Spin(1)), "Edge.outgoing() got an unexpected keyword argument 's'"),
    (lambda: CGSpec.from_edges(edges=[], sort=True), "CGSpec.from_edges() got an unexpected keyword argument 'sort'"),
    (lambda: SPEC3.with_inverted_axes(), "CGSpec.with_inverted_axes() missing 1 required positional argument: 'axes'"),
    (lambda: morvex.compute_xsymbol(),
     "compute_xsymbol() missing 3 required positional arguments: 'spec_a', 'spec_b', and 'contraction'"),
    (lambda: morvex.compute_xsymbol(SPEC3, contraction=None),
     "compute_xsymbol() missing 1 required positional argument: 'spec_b'"),
    (lambda: morvex.compute_rsymbol(SPEC3, [0], permutation=[0]),
     "compute_rsymbol() got multiple values for argument 'permutation'"),
    (lambda: morvex.canonical_basis(SPEC3, SPEC3), "canonical_basis() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors_use_cpython_texts(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


class Index:
    """Not an int, but usable as one."""
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    """__index__ raises the exception it was given."""
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class Registered:
    """Iterable with a length but no __getitem__: a Sequence only through the ABC registry."""
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


collections.abc.Sequence.register(Registered)


class LyingLength:
    """Indexable sequence whose __len__ fails: the length is only a hint."""
    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return i

    def __len__(self):
        raise RuntimeError("no length")


@pytest.mark.parametrize("axes", [
    [0, 1], (0, 1), range(2), b"\x00\x01", Registered([0, 1]), LyingLength(), [Index(0), True],
], ids=["list", "tuple", "range", "bytes", "registered-abc", "lying-len", "index-objects"])
def test_any_sequence_of_integers_is_accepted(axes):
    assert Contraction(axes, axes).axes_a == [0, 1]


@pytest.mark.parametrize("call, exc, message", [
    # rule 1: instances of the module's classes
    (lambda: Edge.incoming(1), TypeError, "argument 'spin': 'int' object is not an instance of 'Spin'"),
    (lambda: Edge.incoming(None), TypeError, "argument 'spin': 'None' is not an instance of 'Spin'"),
    (lambda: Edge.incoming(Direction.incoming()), TypeError,
     "argument 'spin': 'Direction' object is not an instance of 'Spin'"),
    # rule 2: 32-bit integers
    (lambda: Spin(2**31), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Spin(-2**31 - 1), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Direction.from_sign(2**40), OverflowError, "out of range integral type conversion attempted"),
    (lambda: Spin(2.0), TypeError, "argument 'j_doubled': 'float' object cannot be interpreted as an integer"),
    # rule 3: lists of non-negative integers
    (lambda: Contraction("2", [0]), TypeError, "argument 'axes_a': a str is not accepted as a list of integers"),
    (lambda: Contraction([0], {0}), TypeError, "argument 'axes_b': 'set' object is not an instance of 'Sequence'"),
    (lambda: Contraction({0: 0}, [0]), TypeError, "argument 'axes_a': 'dict' object is not an instance of 'Sequence'"),
    (lambda: Contraction(iter([0]), [0]), TypeError,
     "argument 'axes_a': 'list_iterator' object is not an instance of 'Sequence'"),
    (lambda: Contraction((i for i in [0]), [0]), TypeError,
     "argument 'axes_a': 'generator' object is not an instance of 'Sequence'"),
    (lambda: Contraction(None, [0]), TypeError, "argument 'axes_a': 'None' is not an instance of 'Sequence'"),
    (lambda: Contraction([0.0], [0]), TypeError,
     "argument 'axes_a': 'float' object cannot be interpreted as an integer"),
    # The first failing argument, in parameter order, is the one reported.
    (lambda: Contraction("a", {1}), TypeError, "argument 'axes_a': a str is not accepted as a list of integers"),
    # rule 4: lists of edges
    (lambda: CGSpec.from_edges([Edge.incoming(Spin(1)), 1]), TypeError,
     "argument 'edges': 'int' object is not an instance of 'Edge'"),
    (lambda: CGSpec.from_edges(5), TypeError, "argument 'edges': 'int' object is not an instance of 'Sequence'"),
    (lambda: CGSpec.from_edges("ab"), TypeError, "argument 'edges': a str is not accepted as a list of Edge"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_conversion_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


@pytest.mark.parametrize("call", [
    lambda: Spin(2**64), lambda: Contraction([-1], [0]), lambda: Contraction([0], [2**64]),
    lambda: Contraction([Index(-1)], [0]),
], ids=["int32-beyond-64-bits", "negative-axis", "axis-beyond-64-bits", "negative-index-object"])
def test_cpython_overflow_errors_pass_without_prefix(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert not str(info.value).startswith("argument")


@pytest.mark.parametrize("call, param", [
    (lambda bad: Spin(bad), "j_doubled"),
    (lambda bad: Contraction([0], [bad]), "axes_b"),
])
def test_rewrapped_type_error_keeps_the_cause(call, param):
    cause = KeyError("k")
    first = TypeError("not an index")
    first.__cause__ = cause
    with pytest.raises(TypeError) as info:
        call(Raising(first))
    assert info.value is not first
    assert str(info.value) == f"argument '{param}': not an index"
    assert info.value.__cause__ is cause


def test_other_exceptions_from_conversion_pass_unchanged():
    boom = ValueError("boom")
    with pytest.raises(ValueError) as info:
        Contraction([Raising(boom)], [0])
    assert info.value is boom


# --- error mapping and the fatal-error exception -------------------------------------------------

@pytest.mark.parametrize("call, exc, message", [
    (lambda: Spin(-1), ValueError, "Invalid spin value: -1"),
    (lambda: Spin(-2**31), ValueError, "Invalid spin value: -2147483648"),
    (lambda: Direction.from_sign(0), ValueError, "Invalid CGSpec: Invalid direction sign: 0"),
    (lambda: SPEC3.with_inverted_axes([0, 5]), RuntimeError,
     "Morvex error: Edge index 5 out of bounds (number of edges: 3)"),
])
def test_core_errors_become_python_exceptions(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert info.value.args == (message,)
    assert info.value.__cause__ is None


def test_version_comes_from_the_build():
    import importlib.metadata
    import re
    assert type(morvex.__version__) is str and "__version__" not in morvex.__all__
    pyproject = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text(encoding="utf-8")
    assert morvex.__version__ == re.search(r'^version = "([^"]+)"$', pyproject, re.M).group(1)
    # When the module is the installed distribution's (not a build directory on sys.path), the
    # two versions must agree.
    try:
        distribution = importlib.metadata.distribution("morvex")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("morvex is not installed as a distribution")
    installed = {Path(distribution.locate_file(f)).resolve() for f in distribution.files or []}
    if Path(morvex.__file__).resolve() not in installed:
        pytest.skip(f"morvex is imported from {morvex.__file__}, not from its distribution")
    assert morvex.__version__ == distribution.version


def test_internal_error_class():
    err = morvex.InternalError
    assert err.__bases__ == (BaseException,) and not issubclass(err, Exception)
    assert err.__module__ == "morvex" and "InternalError" not in morvex.__all__
    assert "BaseException" in err.__doc__ and "SystemExit" in err.__doc__


def test_fatal_error_reaches_python_as_internal_error(capfd):
    caught = None
    try:
        try:
            Contraction([0, 1], [0])
        except Exception:  # must not catch it
            pytest.fail("InternalError was caught by an Exception handler")
    except BaseException as e:
        caught = e
    assert type(caught) is morvex.InternalError
    assert "Contraction axes must have same length" in str(caught)
    assert "2" in str(caught) and "1" in str(caught)
    assert "Contraction axes must have same length" in capfd.readouterr().err
    # Only the call ended; the module keeps working.
    assert Contraction([0, 1], [1, 0]).axes_b == [1, 0]


# --- signatures ----------------------------------------------------------------------------------

@pytest.mark.parametrize("obj, signature", [
    (Spin, "(j_doubled)"), (Contraction, "(axes_a, axes_b)"),
    (Spin.value, "(self, /)"), (Spin(1).twice, "()"), (Spin.dimension, "(self, /)"),
    (Spin.is_integer, "(self, /)"), (Spin.is_half_integer, "(self, /)"),
    (Direction.incoming, "()"), (Direction.outgoing, "()"), (Direction.from_sign, "(sign)"),
    (Direction.sign, "(self, /)"), (Direction.flip, "(self, /)"),
    (Direction.is_incoming, "(self, /)"), (Direction.is_outgoing, "(self, /)"),
    (Edge.incoming, "(spin)"), (Edge.outgoing, "(spin)"), (Edge.is_incoming, "(self, /)"),
    (Edge.is_outgoing, "(self, /)"),
    (CGSpec.from_edges, "(edges)"), (CGSpec.num_external, "(self, /)"), (CGSpec.om_dimension, "(self, /)"),
    (CGSpec.get_spins, "(self, /)"), (CGSpec.get_directions, "(self, /)"),
    (CGSpec.om_configurations, "(self, /)"),
    (CGSpec.with_inverted_axes, "(self, /, axes)"), (SPEC3.with_inverted_axes, "(axes)"),
    (morvex.compute_xsymbol, "(spec_a, spec_b, contraction)"), (morvex.compute_rsymbol, "(spec, permutation)"),
    (morvex.canonical_basis, "(spec)"), (morvex.fs_phase_for_spin, "(spin)"), (morvex.compute_conjugate, "(spec)"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature
    assert obj.__doc__ and not obj.__doc__.startswith(("(", "--"))


# --- hashes --------------------------------------------------------------------------------------

HASHED = """
    from morvex import *
    s = CGSpec.from_edges([Edge.incoming(Spin(1)), Edge.incoming(Spin(1)), Edge.outgoing(Spin(2))])
    values = [Spin(3), Direction.incoming(), Direction.outgoing(), Edge.incoming(Spin(1)),
              Edge.outgoing(Spin(1)), s, s.with_inverted_axes([0]), Contraction([2], [0]), Contraction([], [])]
    print(" ".join(str(hash(v)) for v in values))
"""


def test_hashes_are_the_same_in_every_process():
    first = run_python(HASHED, PYTHONHASHSEED="1")
    second = run_python(HASHED, PYTHONHASHSEED="2")
    assert first == second
    hashes = [int(h) for h in first.split()]
    assert -1 not in hashes and len(set(hashes)) == len(hashes)
    s = spec((1, "i"), (1, "i"), (2, "o"))
    assert hashes[:2] == [3, 1] and hashes[5] == hash(s) and hashes[7] == hash(Contraction([2], [0]))


# --- threads -------------------------------------------------------------------------------------

def test_first_use_from_many_threads_at_once():
    # The first non-sequence argument makes the frame fetch collections.abc.Sequence; threads that
    # race for that first use must neither deadlock nor disagree.
    out = run_python("""
        import threading, morvex
        start = threading.Barrier(8)
        texts = set()
        def work():
            start.wait()
            for _ in range(50):
                try:
                    morvex.Contraction({1}, [0])
                except TypeError as e:
                    texts.add(str(e))
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(sorted(texts))
    """)
    assert out.strip() == "[\"argument 'axes_a': 'set' object is not an instance of 'Sequence'\"]"


# --- reference counting --------------------------------------------------------------------------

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


def settled_traced_memory():
    """Traced bytes once garbage is collected and CPython's type attribute cache is emptied: that
    cache keeps the last looked-up name of each of its 4096 slots alive, so the fresh name strings of
    PyObject_GetAttrString fill it bit by bit and would pass for a slow leak."""
    gc.collect()
    (getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache)()
    return tracemalloc.get_traced_memory()[0]


def test_repeated_calls_leak_nothing():
    watched = CLASSES + [morvex.InternalError, None, True, False, NotImplemented, AXES, EDGE, EDGES]
    rounds, grown = 200, []
    tracemalloc.start()
    try:
        # The interpreter's own free lists and caches fill up during the first rounds and then
        # stay put; a leak grows in every window.
        for _ in range(300):
            exercise()
        settled_traced_memory()  # emptying the type cache moves the count of None, once
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(5):
            start = settled_traced_memory()
            for _ in range(rounds):
                exercise()
            grown.append(settled_traced_memory() - start)
        after = [sys.getrefcount(o) for o in watched]
    finally:
        tracemalloc.stop()
    # A reference leaked per round would show 1000 times; the interpreter's own caches move the
    # counts of None and the booleans by a few.
    drift = [a - b for a, b in zip(after, before)]
    assert all(abs(d) < 100 for d in drift), drift
    # One leaked object per round would add 16 bytes or more a round to every window.
    assert sorted(grown)[2] < rounds * 8, grown


# --- the built library ---------------------------------------------------------------------------

def test_library_file_and_exported_symbols():
    path = Path(morvex.__file__)
    assert path.name == "morvex.abi3.so"
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_morvex"]
