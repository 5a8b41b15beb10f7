"""The conventions a symmetric tensor-network code relies on, one test each, as
docs/tensor-network-guide.md states them: the conjugation phase, the normalisation of an
isometry's reduced blocks, the X-symbol that splits a two-site tensor, and the Gram matrix of a
tensor restricted to one spin. Each is checked on dense tensors built from the canonical bases,
over a table of spins and directions."""
import itertools
import math

import numpy as np
import pytest

from morvex import Contraction, canonical_basis, compute_conjugate, compute_xsymbol, recoupled_xsymbol

from common import spec

ROUNDING = 1e-14


def with_directions(spins, directions):
    return spec(*zip(spins, directions))


@pytest.mark.parametrize("spins", [(1, 1), (2, 2), (1, 1, 2), (1, 2, 3), (2, 2, 2), (1, 1, 1, 1), (1, 2, 2, 3),
                                   (3, 3, 2, 2), (1, 1, 1, 1, 2)])
def test_conjugate_phase_relates_the_bases_of_a_spec_and_its_conjugate(spins):
    # K_S = phase * K_S-bar, exactly, for every direction pattern.
    for directions in itertools.product("io", repeat=len(spins)):
        phase, conjugate = compute_conjugate(with_directions(spins, directions))
        assert np.array_equal(canonical_basis(with_directions(spins, directions)), phase * canonical_basis(conjugate))


def dense_from_blocks(blocks, sectors):
    """The dense tensor (in, in; out) of reduced blocks {(s, t, c): block (D_s, D_t, D_c)}: the sum of
    block (x) K over sectors, with each edge's sectors laid out one after the other, spin by spin
    (degeneracy index outer, magnetic index inner)."""
    offsets = [{}, {}, {}]
    sizes = [0, 0, 0]
    for axis in range(3):
        for t, d in sorted(sectors[axis].items()):
            offsets[axis][t] = sizes[axis]
            sizes[axis] += d * (t + 1)
    dense = np.zeros(sizes)
    for (s, t, c), block in blocks.items():
        k = canonical_basis(spec((s, "i"), (t, "i"), (c, "o")))[..., 0]
        piece = np.einsum("abg,xyz->axbygz", block, k).reshape(
            block.shape[0] * (s + 1), block.shape[1] * (t + 1), block.shape[2] * (c + 1))
        i, j, m = offsets[0][s], offsets[1][t], offsets[2][c]
        dense[i:i + piece.shape[0], j:j + piece.shape[1], m:m + piece.shape[2]] += piece
    return dense


def test_reduced_blocks_of_an_isometry_are_sqrt_2c_plus_1_times_an_isometry():
    rng = np.random.default_rng(1)
    incoming = {1: 2, 3: 1}  # doubled spin: degeneracy
    outgoing = {0: 1, 2: 2, 4: 1}
    blocks = {}
    for c, d_c in outgoing.items():
        pairs = [(s, t) for s in incoming for t in incoming if abs(s - t) <= c <= s + t and (s + t + c) % 2 == 0]
        rows = sum(incoming[s] * incoming[t] for s, t in pairs)
        q, _ = np.linalg.qr(rng.standard_normal((rows, d_c)))
        start = 0
        for s, t in pairs:
            size = incoming[s] * incoming[t]
            blocks[(s, t, c)] = math.sqrt(c + 1) * q[start:start + size].reshape(incoming[s], incoming[t], d_c)
            start += size
    dense = dense_from_blocks(blocks, [incoming, incoming, outgoing])
    matrix = dense.reshape(-1, dense.shape[2])
    assert np.abs(matrix.T @ matrix - np.eye(matrix.shape[1])).max() < ROUNDING
    # Without the factor the dense tensor is not an isometry: its Gram matrix is 1/(2c+1) per sector.
    unscaled = dense_from_blocks({k: b / math.sqrt(k[2] + 1) for k, b in blocks.items()}, [incoming, incoming, outgoing])
    gram = np.diag(unscaled.reshape(-1, unscaled.shape[2]).T @ unscaled.reshape(-1, unscaled.shape[2]))
    assert np.allclose(gram, [1 / (c + 1) for c, d in sorted(outgoing.items()) for _ in range(d * (c + 1))])


TWO_SITE = [(a, b, c, d, e) for a, b, d in itertools.product(range(5), repeat=3)
            for c in range(abs(a - b), a + b + 1, 2) for e in range(abs(c - d), c + d + 1, 2)]


@pytest.mark.parametrize("xsymbol", [compute_xsymbol, recoupled_xsymbol])
def test_xsymbol_of_two_three_edge_tensors_is_one_over_sqrt_2c_plus_1_at_c(xsymbol):
    for a, b, c, d, e in TWO_SITE:
        x, result = xsymbol(spec((a, "i"), (b, "i"), (c, "o")), spec((c, "i"), (d, "i"), (e, "o")), Contraction([2], [0]))
        expected = [1 / math.sqrt(c + 1) if config[0] == c else 0.0 for config in result.om_configurations()]
        assert np.abs(x[0, 0] - expected).max() < ROUNDING, (a, b, c, d, e)


@pytest.mark.parametrize("spins", [(1, 1, 2, 2), (2, 2, 2, 2), (1, 2, 3, 2), (3, 3, 2, 4)])
def test_gram_matrix_on_one_spin_is_the_blocks_gram_over_2e_plus_1(spins):
    # Theta = theta (x) K over the OM axis, for one sector of degeneracies (2, 3, 1; 2):
    # Theta^T Theta on e, contracting every other edge, is sum theta^T theta / (2e+1) times the identity.
    s = spec(*((t, "i") for t in spins[:-1]), (spins[-1], "o"))
    k = canonical_basis(s)
    theta = np.random.default_rng(sum(spins)).standard_normal((2, 3, 1, 2, s.om_dimension()))
    dense = np.einsum("abcdg,xyzwg->axbyczdw", theta, k).reshape(-1, 2 * (spins[-1] + 1))
    blocks = np.einsum("abcdg,abceg->de", theta, theta) / (spins[-1] + 1)
    assert np.abs(dense.T @ dense - np.kron(blocks, np.eye(spins[-1] + 1))).max() < ROUNDING * 10


@pytest.mark.parametrize("spins", [(1, 1, 1, 1), (2, 2, 2, 2), (1, 3, 2, 2)])
def test_dense_singular_values_of_a_sector_are_its_reduced_ones_over_sqrt_2c_plus_1(spins):
    # Theta = (a in, d in, b in; e out) split between (a, d) and (b, e): the sector of intermediate
    # spin c' contributes its reduced singular values s / sqrt(2c'+1), each 2c'+1 times.
    s = spec(*((t, "i") for t in spins[:-1]), (spins[-1], "o"))
    theta = np.random.default_rng(sum(spins)).standard_normal((2, 1, 2, 2, s.om_dimension()))
    dense = np.einsum("adbeg,xyzwg->axdybzew", theta, canonical_basis(s))
    dense = dense.reshape(2 * (spins[0] + 1) * (spins[1] + 1), -1)
    expected = []
    for gamma, config in enumerate(s.om_configurations()):
        reduced = np.linalg.svd(theta[..., gamma].reshape(2, 4), compute_uv=False)
        expected += list(reduced / math.sqrt(config[0] + 1)) * (config[0] + 1)
    found = np.linalg.svd(dense, compute_uv=False)[:len(expected)]
    assert np.abs(found - sorted(expected, reverse=True)).max() < ROUNDING * 10
    assert np.abs(np.linalg.svd(dense, compute_uv=False)[len(expected):]).max(initial=0.0) < ROUNDING * 10
