"""The five module functions as Python sees them: argument binding and conversion (which run
before any computation), the Frobenius-Schur phase of a spin, and conjugation."""
import pytest

import morvex
from morvex import CGSpec, Contraction, Spin, compute_conjugate, fs_phase_for_spin

from conftest import spec


SPEC = spec((1, "i"), (1, "i"), (1, "i"), (1, "i"))
C = Contraction([2], [0])


@pytest.mark.parametrize("call, exc, message", [
    (lambda: morvex.canonical_basis(5), TypeError, "argument 'spec': 'int' object is not an instance of 'CGSpec'"),
    (lambda: morvex.canonical_basis(None), TypeError, "argument 'spec': 'None' is not an instance of 'CGSpec'"),
    (lambda: morvex.canonical_basis(spec=[SPEC]), TypeError,
     "argument 'spec': 'list' object is not an instance of 'CGSpec'"),
    (lambda: morvex.canonical_basis(specs=SPEC), TypeError, "canonical_basis() got an unexpected keyword argument 'specs'"),
    (lambda: compute_conjugate(Spin(1)), TypeError, "argument 'spec': 'Spin' object is not an instance of 'CGSpec'"),
    (lambda: compute_conjugate(), TypeError, "compute_conjugate() missing 1 required positional argument: 'spec'"),
    (lambda: fs_phase_for_spin(2), TypeError, "argument 'spin': 'int' object is not an instance of 'Spin'"),
    (lambda: fs_phase_for_spin(Spin(1), spin=Spin(1)), TypeError,
     "fs_phase_for_spin() got multiple values for argument 'spin'"),
    # compute_xsymbol converts spec_a, spec_b, contraction in that order; the first failure wins.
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
], ids=lambda v: v if isinstance(v, str) else None)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value) == message


def test_negative_permutation_entry_overflows_before_computing(cache_dir):
    with pytest.raises(OverflowError):
        morvex.compute_rsymbol(SPEC, [1, -1, 2, 3])
    assert not cache_dir.exists()


@pytest.mark.parametrize("twice, phase", [(0, 1.0), (1, -1.0), (2, 1.0), (3, -1.0), (4, 1.0), (2**31 - 1, -1.0)])
def test_fs_phase_for_spin(twice, phase):
    assert fs_phase_for_spin(Spin(twice)) == phase
    assert type(fs_phase_for_spin(spin=Spin(twice))) is float


@pytest.mark.parametrize("edges, phase", [
    ([(1, "i"), (1, "i"), (2, "o")], 1.0),   # conjugate (out, out, in) is the canonical pattern
    ([(1, "i"), (1, "i")], -1.0),            # last edge becomes out: one odd spin differs
    ([(1, "o"), (1, "i")], 1.0),             # both differ, both odd
    ([(2, "i"), (2, "i")], 1.0),             # differing integer spins contribute nothing
    ([(1, "i"), (1, "o"), (2, "i")], -1.0),  # one odd and one even edge differ
    ([(3, "i"), (3, "i"), (3, "i"), (3, "i")], -1.0),
    ([], 1.0),
], ids=str)
def test_compute_conjugate(edges, phase):
    s = spec(*edges)
    before = (s.get_spins(), s.get_directions())
    result = compute_conjugate(s)
    assert type(result) is tuple and len(result) == 2
    got_phase, conj = result
    assert type(got_phase) is float and got_phase == phase
    assert type(conj) is CGSpec and conj is not s
    assert conj.get_spins() == s.get_spins()
    assert conj.get_directions() == [-d for d in s.get_directions()]
    assert conj.om_dimension() == s.om_dimension()
    assert (s.get_spins(), s.get_directions()) == before
    assert compute_conjugate(spec=conj)[1] == s


@pytest.mark.parametrize("func, first_line", [
    (morvex.compute_xsymbol, "Compute X-symbol for tensor network contraction."),
    (morvex.compute_rsymbol, "Compute R-symbol for tensor edge permutation."),
    (morvex.canonical_basis, "Compute canonical basis data for a coupled gauge tree."),
    (morvex.fs_phase_for_spin, "Return the Frobenius-Schur phase ``(-1)^{2j}`` for a single spin."),
    (morvex.compute_conjugate, "Compute the conjugate CGSpec and the cumulated Frobenius-Schur phase."),
], ids=lambda v: v if isinstance(v, str) else None)
def test_docstrings(func, first_line):
    assert func.__doc__.splitlines()[0] == first_line
    assert "Examples" in func.__doc__ and "Parameters" in func.__doc__ and "Returns" in func.__doc__
