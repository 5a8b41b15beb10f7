"""The Frobenius-Schur phase of a spin and conjugation: the conjugate CGSpec flips every
direction, and its phase collects (-1)^(2j) of the edges that differ from the canonical pattern."""
import itertools

import numpy as np
import pytest

from morvex import CGSpec, Spin, compute_conjugate, fs_phase_for_spin

from common import spec


@pytest.mark.parametrize("twice, phase", [(0, 1.0), (1, -1.0), (2, 1.0), (3, -1.0), (4, 1.0), (2**31 - 1, -1.0)])
def test_fs_phase_for_spin(twice, phase):
    assert fs_phase_for_spin(Spin(twice)) == phase and fs_phase_for_spin(spin=Spin(twice)) == phase
    assert type(fs_phase_for_spin(spin=Spin(twice))) is float


@pytest.mark.parametrize("edges, phase", [
    ([(1, "i"), (1, "i"), (2, "o")], 1.0),   # conjugate (out, out, in) is the canonical pattern
    ([(1, "i"), (1, "i"), (2, "i")], 1.0),   # only the last edge differs, an integer spin
    ([(1, "i"), (1, "i")], -1.0),            # last edge becomes out: one odd spin differs
    ([(1, "o"), (1, "o")], -1.0),            # first edge becomes in: one odd spin differs
    ([(1, "o"), (1, "i")], 1.0),             # both differ, both odd
    ([(2, "i"), (2, "i")], 1.0),             # differing integer spins contribute nothing
    ([(1, "i"), (1, "o"), (2, "i")], -1.0),  # one odd and one even edge differ
    ([(3, "i"), (3, "i"), (3, "i"), (3, "i")], -1.0),
    ([(3, "i")], -1.0),                      # one edge: the canonical pattern is outgoing
    ([(3, "o")], 1.0),
    ([(4, "i")], 1.0),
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


def test_conjugate_phase_is_product_over_flipped_axes():
    # The phase collects (-1)^(2j) of exactly the edges the basis flips away from the canonical pattern.
    for dirs in itertools.product("io", repeat=4):
        s = spec(*zip((1, 2, 3, 2), dirs))
        flipped = [k for k, d in enumerate(dirs) if d != ("o" if k == 3 else "i")]
        want = np.prod([fs_phase_for_spin(Spin((1, 2, 3, 2)[k])) for k in flipped]) if flipped else 1.0
        assert compute_conjugate(s)[0] == want
