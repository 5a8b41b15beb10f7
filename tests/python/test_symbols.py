"""X-symbols and R-symbols, checked against dense contractions of the bases written with NumPy."""
import os
import random

import numpy as np
import pytest

from morvex import Contraction, compute_rsymbol, compute_xsymbol

from common import db_path, dense_r, dense_x, spec


HALF_IN_IN_OUT1 = ((1, "i"), (1, "i"), (2, "o"))
ONE_IN_OUT_OUT = ((2, "i"), (1, "o"), (1, "o"))

X_CASES = [
    # (spec A, spec B, axes_a, axes_b)
    (HALF_IN_IN_OUT1, ONE_IN_OUT_OUT, [2], [0]),
    (((2, "i"), (2, "o")), ((2, "i"), (2, "o")), [1], [0]),
    (((1, "i"), (1, "i"), (1, "i"), (1, "o")), ((1, "i"), (1, "o"), (2, "o")), [3], [0]),
    (((1, "i"), (1, "i"), (1, "i"), (1, "o")), ((1, "i"), (1, "i"), (1, "o"), (1, "o")), [0, 1], [1, 0]),
    (((1, "i"), (1, "i"), (1, "i"), (1, "o")), ((1, "i"), (1, "i"), (1, "o"), (1, "o")), [0, 1], [0, 1]),
    (((2, "i"), (2, "i"), (2, "o")), ((2, "i"), (2, "o"), (2, "o")), [], []),
    (((2, "i"), (2, "i"), (2, "o")), ((2, "i"), (2, "i"), (2, "o")), [2], [1]),  # same-direction join
    (((1, "i"), (2, "o"), (3, "i"), (2, "o")), ((3, "o"), (2, "i"), (1, "i"), (2, "i")), [2, 1], [0, 3]),
    (((2, "i"),) * 4 + ((2, "o"),), ((2, "i"), (2, "o"), (2, "o"), (2, "i")), [4, 0], [1, 3]),
    # Few edges with large spins, the shapes of tensor networks: the sum runs by magnetic charge and
    # picks its loop order from the sizes, so these cover small and large OM axes on either side,
    # flipped axes and same-direction joins.
    (((10, "i"), (1, "i"), (11, "o")), ((11, "i"), (1, "i"), (10, "o")), [2], [0]),
    (((9, "o"), (1, "i"), (10, "i")), ((10, "o"), (1, "o"), (9, "o")), [2], [0]),
    (((6, "i"), (6, "o"), (6, "i"), (6, "o")), ((6, "o"), (6, "o"), (6, "i")), [1, 2], [0, 1]),
    (((4, "i"),) * 4 + ((4, "o"),), ((4, "o"), (4, "o"), (4, "i")), [3, 4], [0, 1]),
    (((4, "i"),) * 4 + ((4, "o"),), ((4, "i"), (4, "i"), (4, "o")), [1, 3], [0, 2]),
    (((6, "i"),) * 3 + ((6, "o"),), ((6, "i"), (6, "o"), (6, "i"), (6, "i")), [1, 2], [0, 3]),
    (((8, "o"), (8, "i"), (8, "i")), ((8, "i"), (8, "o"), (8, "o")), [0], [1]),
    (((2, "i"),) * 4 + ((2, "o"),), ((2, "o"), (2, "i"), (2, "o"), (2, "i"), (2, "o")), [0, 4], [1, 2]),
]


@pytest.mark.parametrize("a, b, axes_a, axes_b", X_CASES)
def test_xsymbol_matches_dense_contraction(a, b, axes_a, axes_b):
    sa, sb = spec(*a), spec(*b)
    x, sc = compute_xsymbol(sa, sb, Contraction(axes_a, axes_b))
    free_a = [e for k, e in enumerate(a) if k not in axes_a]
    free_b = [e for k, e in enumerate(b) if k not in axes_b]
    assert sc == spec(*free_a, *free_b)
    assert x.shape == (sa.om_dimension(), sb.om_dimension(), sc.om_dimension())
    np.testing.assert_allclose(x, dense_x(sa, sb, sc, axes_a, axes_b), rtol=0, atol=1e-13)


def test_xsymbol_listed_values():
    x, sc = compute_xsymbol(spec(*HALF_IN_IN_OUT1), spec(*ONE_IN_OUT_OUT), Contraction([2], [0]))
    assert x.shape == (1, 1, 2)
    assert sc.get_spins() == [1, 1, 1, 1] and sc.get_directions() == [1, 1, -1, -1]
    assert x[0, 0, 0] == pytest.approx(0, abs=1e-15)
    assert x[0, 0, 1] == pytest.approx(1 / np.sqrt(3), rel=1e-14)
    for t in (1, 2, 5):
        x, _ = compute_xsymbol(spec((t, "i"), (t, "o")), spec((t, "i"), (t, "o")), Contraction([1], [0]))
        assert x.shape == (1, 1, 1) and x[0, 0, 0] == pytest.approx(1 / np.sqrt(t + 1), rel=1e-14)


def test_xsymbol_keywords_and_pair_order():
    a, b = spec((1, "i"), (1, "i"), (1, "i"), (1, "o")), spec((1, "i"), (1, "i"), (1, "o"), (1, "o"))
    c = Contraction([0, 1], [1, 0])
    x1, s1 = compute_xsymbol(a, b, c)
    x2, s2 = compute_xsymbol(spec_b=b, spec_a=a, contraction=c)
    np.testing.assert_array_equal(x1, x2)
    assert s1 == s2
    # Listing the pairs in another order joins other edges but keeps C's edge order.
    _, s3 = compute_xsymbol(a, b, Contraction([0, 1], [0, 1]))
    assert s3 == s1


@pytest.mark.parametrize(
    "a, b, axes_a, axes_b, exc, message",
    [
        (HALF_IN_IN_OUT1, ONE_IN_OUT_OUT, [5], [0], RuntimeError,
         "Morvex error: Edge index 5 out of bounds (number of edges: 3)"),
        (HALF_IN_IN_OUT1, ONE_IN_OUT_OUT, [2, 7, 0], [0, 1, 9], RuntimeError,
         "Morvex error: Edge index 7 out of bounds (number of edges: 3)"),
        (HALF_IN_IN_OUT1, ONE_IN_OUT_OUT, [0], [0], RuntimeError,
         "Morvex error: Incompatible edge spins for contraction: J1=1, J2=2"),
        (HALF_IN_IN_OUT1, ONE_IN_OUT_OUT, [0, 0], [1, 2], ValueError,
         "Invalid contraction: edge 0 of spec_a is joined more than once"),
        (HALF_IN_IN_OUT1, ONE_IN_OUT_OUT, [0, 1], [1, 1], ValueError,
         "Invalid contraction: edge 1 of spec_b is joined more than once"),
        (((1, "i"), (1, "o")), ((1, "i"), (1, "o")), [0, 1], [1, 0], ValueError,
         "Invalid CGSpec: Cannot build canonical basis with 0 external edges (minimum is 2)"),
        (HALF_IN_IN_OUT1, ((2, "i"), (1, "o"), (3, "o")), [2, 1], [0, 1], ValueError,
         "Invalid CGSpec: Two-edge CG tensor requires equal spins, got j=1/2 and j=3/2"),
    ],
)
def test_xsymbol_errors(a, b, axes_a, axes_b, exc, message):
    with pytest.raises(exc) as info:
        compute_xsymbol(spec(*a), spec(*b), Contraction(axes_a, axes_b))
    assert info.value.args == (message,)


def test_xsymbol_refuses_before_touching_the_cache():
    with pytest.raises(RuntimeError):
        compute_xsymbol(spec(*HALF_IN_IN_OUT1), spec(*ONE_IN_OUT_OUT), Contraction([0], [0]))
    assert not os.path.exists(db_path())


def random_spec(rng, n):
    while True:
        spins = [rng.choice([0, 1, 1, 2, 2, 3]) for _ in range(n)]
        if n == 2:
            spins[1] = spins[0]  # a two-edge basis exists only for equal spins
        try:
            return spec(*[(t, rng.choice("io")) for t in spins])
        except ValueError:
            continue


def random_r_cases(seed=11):
    """Four random specs of each size from 2 to 6 edges, each with a random permutation."""
    rng, cases = random.Random(seed), []
    for n in range(2, 7):
        for k in range(4):
            s = random_spec(rng, n)
            perm = list(range(n))
            rng.shuffle(perm)
            cases.append(pytest.param(s, perm, id=f"random {n} edges #{k}"))
    return cases


R_CASES = random_r_cases() + [
    pytest.param(spec(*[(4, "i")] * 5, (4, "o")), [5, 4, 3, 2, 1, 0],
                 id="65 configurations, rows in several passes"),
    pytest.param(spec((20, "i"), (20, "o"), (20, "i"), (20, "o")), [0, 2, 1, 3], id="spin 10"),
    pytest.param(spec((0, "i"), (7, "o"), (3, "i"), (6, "o"), (2, "i")), [4, 1, 3, 0, 2],
                 id="the longest edge is not last"),
]


@pytest.mark.parametrize("s, perm", R_CASES)
def test_rsymbol_is_orthogonal_and_matches_dense_overlap(s, perm):
    r, sp = compute_rsymbol(s, perm)
    assert [e for e in sp.edges] == [s.edges[p] for p in perm]
    assert r.shape == (s.om_dimension(), sp.om_dimension())
    np.testing.assert_allclose(r @ r.T, np.eye(r.shape[0]), atol=1e-12)
    np.testing.assert_allclose(r, dense_r(s, perm, sp), rtol=0, atol=1e-13)


def test_rsymbols_compose():
    rng = random.Random(5)
    for n in (3, 4, 5, 6):
        s = random_spec(rng, n)
        p, q = list(range(n)), list(range(n))
        rng.shuffle(p)
        rng.shuffle(q)
        rp, sp = compute_rsymbol(s, p)
        rq, spq = compute_rsymbol(sp, q)
        rpq, spq2 = compute_rsymbol(s, [p[j] for j in q])
        assert spq == spq2
        np.testing.assert_allclose(rp @ rq, rpq, atol=1e-12)


def test_rsymbol_swap_phase():
    # Swapping two incoming edges multiplies the configuration with first coupling e by (-1)^((t0+t1-e)/2).
    for spins in [(1, 1, 1, 1), (2, 2, 2, 2), (1, 2, 3, 2), (3, 3, 2, 2, 2)]:
        s = spec(*[(t, "i") for t in spins[:-1]], (spins[-1], "o"))
        r, _ = compute_rsymbol(s, [1, 0] + list(range(2, len(spins))))
        want = [(-1) ** ((spins[0] + spins[1] - cfg) // 2) for cfg in first_couplings(spins)]
        np.testing.assert_allclose(r, np.diag(want), atol=1e-13)
    r, _ = compute_rsymbol(spec((1, "i"), (1, "i"), (1, "i"), (1, "i")), [1, 0, 2, 3])
    np.testing.assert_allclose(r, [[-1, 0], [0, 1]], atol=1e-13)
    r, _ = compute_rsymbol(spec((1, "i"), (1, "i"), (2, "o")), [1, 0, 2])
    np.testing.assert_allclose(r, [[1]], atol=1e-13)


def first_couplings(spins):
    """First intermediate doubled spin of every OM configuration, in om order (written out independently)."""
    out = []
    n = len(spins)

    def walk(depth, cur, first):
        if depth == n - 1:
            if cur == spins[-1]:
                out.append(first)
            return
        s = spins[depth]
        for b in range(abs(cur - s), cur + s + 1, 2):
            walk(depth + 1, b, first)

    for e in range(abs(spins[0] - spins[1]), spins[0] + spins[1] + 1, 2):
        walk(2, e, e)
    return out


def test_rsymbol_identity():
    s = spec((1, "i"), (1, "o"), (1, "i"), (1, "o"), (2, "i"))
    r, sp = compute_rsymbol(s, range(5))
    assert sp == s
    np.testing.assert_allclose(r, np.eye(s.om_dimension()), atol=1e-13)


@pytest.mark.parametrize(
    "perm, message",
    [
        ([0, 1, 2], "Invalid CGSpec: Permutation length 3 does not match number of external edges 4"),
        ([0, 0, 2, 3], "Invalid CGSpec: Permutation index 0 appears more than once"),
        ([0, 1, 2, 4], "Invalid CGSpec: Permutation index 4 out of range (max 3)"),
        ([5, 0, 0, 1], "Invalid CGSpec: Permutation index 5 out of range (max 3)"),
        ([0, 0, 7, 1], "Invalid CGSpec: Permutation index 0 appears more than once"),
    ],
)
def test_rsymbol_errors(perm, message):
    with pytest.raises(ValueError) as info:
        compute_rsymbol(spec((1, "i"), (1, "i"), (1, "i"), (1, "o")), perm)
    assert info.value.args == (message,)


def test_rsymbol_of_too_few_edges():
    for edges, perm in [([(2, "i")], [0]), ([], [])]:
        with pytest.raises(ValueError, match=r"Cannot build canonical basis with \d external edges"):
            compute_rsymbol(spec(*edges), perm)
    with pytest.raises(OverflowError):
        compute_rsymbol(spec((1, "i"), (1, "i"), (1, "i"), (1, "o")), [1, -1, 2, 3])


def test_symbols_refuse_a_peak_beyond_the_memory_budget_before_touching_the_cache(cache_dir):
    # Six spin-20 edges: a basis of thousands of terabytes, refused from the shapes alone (the
    # pairs join equal directions, which recoupling does not cover).
    big = spec(*([(40, "i")] * 5 + [(40, "o")]))
    with pytest.raises(MemoryError, match=r"^X-symbol needs \d+ bytes, more than the memory budget"):
        compute_xsymbol(big, big, Contraction([0, 1, 2, 3, 4], [0, 1, 2, 3, 4]))
    # Seven: recoupling would answer, but R alone is 1133861^2 doubles.
    bigger = spec(*([(40, "i")] * 6 + [(40, "o")]))
    with pytest.raises(MemoryError, match=r"^R-symbol needs \d+ bytes, more than the memory budget"):
        compute_rsymbol(bigger, [1, 0, 2, 3, 4, 5, 6])
    assert not os.path.exists(db_path(cache_dir))
