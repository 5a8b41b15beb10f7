"""The module frame: registration (and the refusal of subinterpreters), the properties every class
shares, the mapping of core errors, the fatal-error exception, stable hashes, and the shape of the
built library. Argument binding and conversion are test_arguments.py."""
import copy
import pickle
import re
import shutil
import subprocess
import weakref
from pathlib import Path

import pytest

import morvex
from morvex import CGSpec, Contraction, Direction, Edge, Spin

from common import run_python, spec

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


@pytest.mark.parametrize("call, text", [
    (lambda: Contraction([0, 1], [0]), "Contraction axes must have same length (left: 2, right: 1)"),
    (lambda: morvex.canonical_basis(spec(*[(0, "i")] * 32)),
     "a tensor of 33 axes cannot be handed to NumPy (at most 32)"),
], ids=["unequal contraction", "33 axes"])
def test_fatal_error_reports_once_and_ends_only_the_call(call, text, capfd):
    for _ in range(2):
        caught = None
        try:
            try:
                call()
            except Exception:  # must not catch it
                pytest.fail("InternalError was caught by an Exception handler")
        except BaseException as e:
            caught = e
        assert type(caught) is morvex.InternalError
        assert caught.args == (text,)
        out, err = capfd.readouterr()
        assert out == ""
        assert re.fullmatch(r"morvex: fatal internal error at \S+\.cpp:\d+: " + re.escape(text) + "\n", err), err
    # Only the call ended; the module keeps working, and the cache lock is not left poisoned.
    assert Contraction([0, 1], [1, 0]).axes_b == [1, 0]
    assert morvex.canonical_basis(spec((1, "i"), (1, "i"), (2, "o"))).shape == (2, 2, 3, 1)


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


# --- the built library ---------------------------------------------------------------------------

def test_library_file_and_exported_symbols():
    path = Path(morvex.__file__)
    assert path.name == "morvex.abi3.so"
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_morvex"]
