"""Arguments as Python sees them, before any computation: binding of positional and keyword
arguments (with CPython's own texts), conversion of instances, 32-bit integers, lists of integers
and lists of edges, and the exceptions raised on the way, for every class and module function."""
import collections.abc

import pytest

import morvex
from morvex import CGSpec, Contraction, Direction, Edge, Spin, compute_conjugate, fs_phase_for_spin

from common import Raising, spec

SPEC3 = spec((2, "i"), (2, "i"), (2, "o"))
SPEC = spec((1, "i"), (1, "i"), (1, "i"), (1, "i"))
C = Contraction([2], [0])


# --- binding and conversion errors, with their literal texts --------------------------------------

ARGUMENT_ERRORS = [
    # binding: CPython's texts
    (lambda: Spin(), TypeError, "Spin.__new__() missing 1 required positional argument: 'j_doubled'"),
    (lambda: Spin(1, 2), TypeError, "Spin.__new__() takes 1 positional arguments but 2 were given"),
    # Too many positional arguments is reported before any keyword problem.
    (lambda: Spin(1, 2, x=0), TypeError, "Spin.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: Spin(1, j_doubled=1), TypeError, "Spin.__new__() got multiple values for argument 'j_doubled'"),
    (lambda: Spin(j=1), TypeError, "Spin.__new__() got an unexpected keyword argument 'j'"),
    (lambda: Contraction(), TypeError,
     "Contraction.__new__() missing 2 required positional arguments: 'axes_a' and 'axes_b'"),
    (lambda: Contraction(axes_b=[0]), TypeError,
     "Contraction.__new__() missing 1 required positional argument: 'axes_a'"),
    (lambda: Contraction([], [], []), TypeError, "Contraction.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: Direction.from_sign(), TypeError, "Direction.from_sign() missing 1 required positional argument: 'sign'"),
    (lambda: Edge.incoming(Spin(1), Spin(1)), TypeError,
     "Edge.incoming() takes 1 positional arguments but 2 were given"),
    (lambda: Edge.outgoing(s=Spin(1)), TypeError, "Edge.outgoing() got an unexpected keyword argument 's'"),
    (lambda: CGSpec.from_edges(edges=[], sort=True), TypeError,
     "CGSpec.from_edges() got an unexpected keyword argument 'sort'"),
    (lambda: SPEC3.with_inverted_axes(), TypeError,
     "CGSpec.with_inverted_axes() missing 1 required positional argument: 'axes'"),
    (lambda: morvex.compute_xsymbol(),
     TypeError, "compute_xsymbol() missing 3 required positional arguments: 'spec_a', 'spec_b', and 'contraction'"),
    (lambda: morvex.compute_xsymbol(SPEC3, contraction=None),
     TypeError, "compute_xsymbol() missing 1 required positional argument: 'spec_b'"),
    (lambda: morvex.compute_rsymbol(SPEC3, [0], permutation=[0]),
     TypeError, "compute_rsymbol() got multiple values for argument 'permutation'"),
    (lambda: morvex.canonical_basis(SPEC3, SPEC3), TypeError,
     "canonical_basis() takes 1 positional arguments but 2 were given"),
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
    # the module functions; compute_xsymbol converts spec_a, spec_b, contraction in that order
    (lambda: morvex.canonical_basis(5), TypeError, "argument 'spec': 'int' object is not an instance of 'CGSpec'"),
    (lambda: morvex.canonical_basis(None), TypeError, "argument 'spec': 'None' is not an instance of 'CGSpec'"),
    (lambda: morvex.canonical_basis(spec=[SPEC]), TypeError,
     "argument 'spec': 'list' object is not an instance of 'CGSpec'"),
    (lambda: morvex.canonical_basis(specs=SPEC), TypeError,
     "canonical_basis() got an unexpected keyword argument 'specs'"),
    (lambda: compute_conjugate(Spin(1)), TypeError, "argument 'spec': 'Spin' object is not an instance of 'CGSpec'"),
    (lambda: compute_conjugate(), TypeError, "compute_conjugate() missing 1 required positional argument: 'spec'"),
    (lambda: fs_phase_for_spin(2), TypeError, "argument 'spin': 'int' object is not an instance of 'Spin'"),
    (lambda: fs_phase_for_spin(Spin(1), spin=Spin(1)), TypeError,
     "fs_phase_for_spin() got multiple values for argument 'spin'"),
    (lambda: morvex.compute_xsymbol(1, 2, 3), TypeError,
     "argument 'spec_a': 'int' object is not an instance of 'CGSpec'"),
    (lambda: morvex.compute_xsymbol(SPEC, C, C), TypeError,
     "argument 'spec_b': 'Contraction' object is not an instance of 'CGSpec'"),
    (lambda: morvex.compute_xsymbol(SPEC, SPEC, [2]), TypeError,
     "argument 'contraction': 'list' object is not an instance of 'Contraction'"),
    (lambda: morvex.compute_xsymbol(contraction=None, spec_b=SPEC, spec_a=SPEC), TypeError,
     "argument 'contraction': 'None' is not an instance of 'Contraction'"),
    (lambda: morvex.compute_xsymbol(SPEC, SPEC, C, C), TypeError,
     "compute_xsymbol() takes 3 positional arguments but 4 were given"),
    (lambda: morvex.compute_rsymbol([0], SPEC), TypeError,
     "argument 'spec': 'list' object is not an instance of 'CGSpec'"),
    (lambda: morvex.compute_rsymbol(SPEC, "0123"), TypeError,
     "argument 'permutation': a str is not accepted as a list of integers"),
    (lambda: morvex.compute_rsymbol(SPEC, {0, 1, 2, 3}), TypeError,
     "argument 'permutation': 'set' object is not an instance of 'Sequence'"),
    (lambda: morvex.compute_rsymbol(SPEC, [0, 1, None, 3]), TypeError,
     "argument 'permutation': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: morvex.compute_rsymbol(spec=SPEC), TypeError,
     "compute_rsymbol() missing 1 required positional argument: 'permutation'"),
]


@pytest.mark.parametrize("call, exc, message", ARGUMENT_ERRORS, ids=lambda v: v if isinstance(v, str) else None)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


# --- what conversion accepts and passes on ---------------------------------------------------------

class Index:
    """Not an int, but usable as one."""
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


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


def test_negative_permutation_entry_overflows_before_computing(cache_dir):
    with pytest.raises(OverflowError):
        morvex.compute_rsymbol(SPEC, [1, -1, 2, 3])
    assert not cache_dir.exists()
