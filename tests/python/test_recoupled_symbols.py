"""X- and R-symbols by recoupling: beyond the frontier of the dense bases, where the automatic path
recouples, and on request through recoupled_xsymbol and recoupled_rsymbol. Checked against exact
6j symbols (SymPy), against the dense path where both run, against identities that neither path
is built from, and for the refusals that stay."""
import math
import os
import sqlite3

import numpy as np
import pytest
from sympy import Rational
from sympy.physics.wigner import wigner_6j

import morvex
from morvex import Contraction

from common import db_path, dense_r, dense_x, run_child, sanitized, spec


def exact_6j(*two_j):
    return wigner_6j(*(Rational(t, 2) for t in two_j))


def within_ulps(value, exact, ulps):
    return abs(value - float(exact)) <= ulps * math.ulp(float(exact))


def stored_records(cache_dir):
    db = db_path(str(cache_dir))
    if not os.path.exists(db):
        return 0
    with sqlite3.connect(db) as con:
        return con.execute("SELECT COUNT(*) FROM cgbasis").fetchone()[0]


# A = (j1, j2, j3 in; J out), B = (J in, y in; j2 out), joined on j2 and J: C = (j1, j3, y) and
# X[j12, 0, 0] = (-1)^(3 j12 - j2 - j3 + y) sqrt(2 j12 + 1) {j1 j2 j12; J j3 y}.
# Recoupled columns are within 4 ulp of the exact values; the dense rows (the first and last, whose
# bases fit a record) within their summation's rounding.
@pytest.mark.parametrize("j1, j2, j3, J, y", [
    (4, 4, 4, 4, 4), (42, 42, 42, 42, 42), (60, 60, 60, 60, 60), (100, 100, 100, 100, 100),
    (200, 200, 200, 200, 200), (100, 60, 80, 120, 140), (31, 45, 20, 50, 35),
])
def test_xsymbol_6j_column_equals_exact_values(cache_dir, j1, j2, j3, J, y):
    recoupled = j1 >= 42
    a = spec((j1, "i"), (j2, "i"), (j3, "i"), (J, "o"))
    b = spec((J, "i"), (y, "i"), (j2, "o"))
    x, c = morvex.compute_xsymbol(a, b, Contraction([1, 3], [2, 0]))
    assert c == spec((j1, "i"), (j3, "i"), (y, "i")) and x.shape == (a.om_dimension(), 1, 1)
    configs = a.om_configurations()
    picks = sorted(set(np.linspace(0, len(configs) - 1, 15).astype(int)))
    largest = np.abs(x).max()
    for k in picks:
        j12 = configs[k][0]
        exact = (-1) ** ((3 * j12 - j2 - j3 + y) // 2) * (j12 + 1) ** Rational(1, 2) * exact_6j(j1, j2, j12, J, j3, y)
        if recoupled and abs(float(exact)) > 1e-6 * largest:
            assert within_ulps(x[k, 0, 0], exact.evalf(40), 4), (j12, x[k, 0, 0], exact.evalf(20))
        else:
            assert abs(x[k, 0, 0] - float(exact)) <= 1e-14 * largest
    if recoupled:
        assert stored_records(cache_dir) == 0  # beyond the frontier nothing goes through the cache


# (j1, j2, j3 in; J out) with edge 0 moved behind edges 1 and 2: R[j12, j23] =
# (-1)^(2 j1 + j2 + j3 + j23) sqrt((2 j12 + 1)(2 j23 + 1)) {j1 j2 j12; j3 J j23}.
@pytest.mark.parametrize("t", [(2, 2, 2, 2), (3, 4, 5, 4), (60, 60, 60, 60), (80, 100, 60, 120)])
def test_rsymbol_moving_the_first_edge_is_a_6j_matrix(t):
    j1, j2, j3, J = t
    s = spec((j1, "i"), (j2, "i"), (j3, "i"), (J, "o"))
    r, p = morvex.compute_rsymbol(s, [1, 2, 0, 3])
    assert p == spec((j2, "i"), (j3, "i"), (j1, "i"), (J, "o"))
    np.testing.assert_allclose(r @ r.T, np.eye(len(r)), atol=1e-12)
    rows, cols = s.om_configurations(), p.om_configurations()
    rng = np.random.default_rng(1)
    picks = [(a, b) for a in range(len(rows)) for b in range(len(cols))]
    for a, b in (picks if len(picks) <= 40 else [picks[i] for i in rng.choice(len(picks), 40, replace=False)]):
        j12, j23 = rows[a][0], cols[b][0]
        exact = ((-1) ** ((2 * j1 + j2 + j3 + j23) // 2) * ((j12 + 1) * (j23 + 1)) ** Rational(1, 2)
                 * exact_6j(j1, j2, j12, j3, J, j23))
        assert abs(r[a, b] - float(exact)) <= 4 * math.ulp(1.0), (j12, j23)


def test_rsymbol_beyond_the_record_limit_inverts_and_stays_orthogonal(cache_dir):
    # Seven spin-2 edges closed by a spin-1 edge: a 1.38 GB basis, past one cache record.
    s = spec(*[(4, "i")] * 6, (4, "o"), (2, "i"))
    perm = [7, 3, 0, 6, 1, 5, 2, 4]
    r, p = morvex.compute_rsymbol(s, perm)
    back, q = morvex.compute_rsymbol(p, list(np.argsort(perm)))
    assert q == s
    np.testing.assert_allclose(r @ back, np.eye(len(r)), atol=1e-12)
    np.testing.assert_allclose(r @ r.T, np.eye(len(r)), atol=1e-12)
    assert stored_records(cache_dir) == 0


@pytest.mark.parametrize("a, b, axes_a, axes_b, error, message", [
    # C's basis alone would take terabytes: the dense X is refused for memory.
    (spec((42, "i"), (42, "i"), (42, "i"), (42, "o")), spec((42, "i"), (42, "i"), (42, "o")), [0], [0],
     MemoryError, "X-symbol needs"),
    # A's basis is past one record; the same pair with opposite directions is answered.
    (spec((42, "i"), (42, "i"), (42, "i"), (42, "o")), spec((42, "o"), (42, "o")), [3], [1], RuntimeError,
     "Cache error: Failed to insert data: the record of basis shape"),
])
def test_pairs_of_equal_directions_beyond_the_frontier_keep_their_refusal(a, b, axes_a, axes_b, error, message):
    with pytest.raises(error, match=message):
        morvex.compute_xsymbol(a, b, Contraction(axes_a, axes_b))
    flipped = b.with_inverted_axes(axes_b)
    x, _ = morvex.compute_xsymbol(a, flipped, Contraction(axes_a, axes_b))
    assert x.shape[:2] == (a.om_dimension(), b.om_dimension())


@pytest.mark.skipif(sanitized(), reason="address-space limits mean nothing under AddressSanitizer")
def test_recoupled_rsymbol_larger_than_memory_is_refused_at_once(tmp_path):
    # Twenty spin-1/2 edges: R alone is 16796 x 16796 doubles, 2.26 GB, under a 2 GB address space.
    code = """
        import resource, time
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        import morvex
        from morvex import CGSpec, Edge, Spin
        s = CGSpec.from_edges([Edge.incoming(Spin(1))] * 19 + [Edge.outgoing(Spin(1))])
        start = time.monotonic()
        try:
            morvex.compute_rsymbol(s, list(range(19, -1, -1)))
        except MemoryError as e:
            print("refused", time.monotonic() - start, e)
        r, _ = morvex.compute_rsymbol(CGSpec.from_edges([Edge.incoming(Spin(1))] * 4), [3, 2, 1, 0])
        print("after", r.shape)
        """
    returncode, out, err = run_child(code, MORVEX_CACHE_PATH=str(tmp_path))
    assert returncode == 0, err
    refused, after = out.splitlines()
    assert refused.startswith("refused") and float(refused.split()[1]) < 1.0, refused
    assert "R-symbol needs" in refused
    assert after == "after (2, 2)"


# --- the engine on request -----------------------------------------------------------------------

# Inside the frontier, so that the dense referee (einsum over the bases) runs too.
X_CASES = [
    # (A, B, axes_a, axes_b)
    (((1, "i"), (1, "i"), (2, "o")), ((2, "i"), (1, "o"), (1, "o")), [2], [0]),
    (((2, "i"), (2, "i"), (2, "i"), (2, "o")), ((2, "i"), (2, "o"), (4, "o")), [3, 1], [0, 1]),
    (((3, "o"), (2, "i"), (1, "i"), (4, "o")), ((4, "i"), (1, "i"), (3, "i"), (2, "o")), [0], [2]),
]
R_CASES = [
    (((1, "i"),) * 5 + ((1, "o"),), [5, 4, 3, 2, 1, 0]),
    (((2, "i"), (3, "o"), (1, "i"), (4, "o"), (2, "i")), [2, 0, 4, 1, 3]),
]


@pytest.mark.parametrize("a, b, axes_a, axes_b", X_CASES)
def test_recoupled_xsymbol_is_the_dense_one_without_the_cache(cache_dir, a, b, axes_a, axes_b):
    a, b = spec(*a), spec(*b)
    x, c = morvex.recoupled_xsymbol(a, b, Contraction(axes_a, axes_b))
    assert not os.path.exists(db_path(str(cache_dir)))  # no basis built, no cache opened
    assert x.dtype == np.float64 and x.flags.writeable
    automatic, c_auto = morvex.compute_xsymbol(a, b, Contraction(axes_a, axes_b))
    assert c == c_auto and x.shape == automatic.shape
    np.testing.assert_allclose(x, dense_x(a, b, c, axes_a, axes_b), rtol=0, atol=1e-14)


@pytest.mark.parametrize("s, perm", R_CASES)
def test_recoupled_rsymbol_is_the_dense_one_without_the_cache(cache_dir, s, perm):
    s = spec(*s)
    r, p = morvex.recoupled_rsymbol(spec=s, permutation=perm)
    assert not os.path.exists(db_path(str(cache_dir)))
    assert p == morvex.compute_rsymbol(s, perm)[1]
    np.testing.assert_allclose(r, dense_r(s, perm, p), rtol=0, atol=1e-14)


A3 = spec((1, "i"), (1, "i"), (2, "o"))
B3 = spec((2, "i"), (1, "o"), (1, "o"))
S4 = spec((1, "i"), (1, "i"), (1, "i"), (1, "o"))


# Every refusal of the automatic function is the recoupled one's, the same exception and text, in
# the same order when several apply.
@pytest.mark.parametrize("kind, args", [
    ("x", (A3, B3, Contraction([5], [0]))),
    ("x", (A3, B3, Contraction([0], [7]))),
    ("x", (A3, B3, Contraction([2, 5], [1, 0]))),  # the pair in list order decides
    ("x", (A3, B3, Contraction([0], [0]))),  # spins 1 and 2
    ("x", (A3, B3, Contraction([2, 2], [0, 0]))),
    ("x", (spec((1, "i"), (1, "o")), spec((1, "i"), (1, "o")), Contraction([1, 0], [0, 1]))),  # C has no edge
    ("r", (S4, [0, 1, 2])),
    ("r", (S4, [0, 0, 2, 3])),
    ("r", (S4, [0, 1, 2, 4])),
    ("r", (spec((0, "i")), [0])),
    ("x", (A3, B3, [2])),
    ("r", (S4, "0123")),
])
def test_recoupled_functions_refuse_as_the_automatic_ones(kind, args):
    automatic = morvex.compute_xsymbol if kind == "x" else morvex.compute_rsymbol
    recoupled = morvex.recoupled_xsymbol if kind == "x" else morvex.recoupled_rsymbol
    try:
        automatic(*args)
    except Exception as e:  # noqa: BLE001 - the same exception is what is checked
        expected = e
    else:
        recoupled(*args)  # both answer
        return
    with pytest.raises(type(expected)) as got:
        recoupled(*args)
    assert str(got.value) == str(expected).replace("compute_", "recoupled_")


@pytest.mark.parametrize("a, b, axes_a, axes_b, message", [
    (A3, spec((2, "o"), (1, "o"), (1, "o")), [2], [0],
     "Invalid contraction: pair 0 joins edge 2 of spec_a with edge 0 of spec_b, both outgoing: two edges of "
     "one direction do not close into an invariant, so only pairs of an incoming and an outgoing edge can be "
     "recoupled"),
    (spec((2, "i"), (2, "i"), (2, "i"), (2, "o")), spec((2, "i"), (2, "o"), (2, "i")), [3, 1], [0, 2],
     "Invalid contraction: pair 1 joins edge 1 of spec_a with edge 2 of spec_b, both incoming: two edges of "
     "one direction do not close into an invariant, so only pairs of an incoming and an outgoing edge can be "
     "recoupled"),
])
def test_recoupled_xsymbol_refuses_pairs_of_equal_directions(cache_dir, a, b, axes_a, axes_b, message):
    with pytest.raises(ValueError) as got:
        morvex.recoupled_xsymbol(a, b, Contraction(axes_a, axes_b))
    assert got.value.args == (message,)
    assert not os.path.exists(db_path(str(cache_dir)))
    morvex.compute_xsymbol(a, b, Contraction(axes_a, axes_b))  # the dense path answers them


@pytest.mark.skipif(sanitized(), reason="address-space limits mean nothing under AddressSanitizer")
def test_recoupled_bits_do_not_depend_on_free_memory(tmp_path):
    # The same calls in a child under 64 MiB of address-space headroom and here: identical bytes.
    code = """
        import hashlib, resource
        import numpy as np
        import morvex
        from common import spec
        from morvex import Contraction
        def run():
            a = spec((60, "i"), (60, "i"), (60, "i"), (60, "o"))
            b = spec((60, "i"), (60, "i"), (60, "o"))
            x, _ = morvex.recoupled_xsymbol(a, b, Contraction([1, 3], [2, 0]))
            r, _ = morvex.recoupled_rsymbol(spec(*[(1, "i")] * 13, (1, "o")), list(range(13, -1, -1)))
            return hashlib.sha256(x.tobytes() + r.tobytes()).hexdigest()
        free = run()
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        limit = vm + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        print(free, run())
        """
    returncode, out, err = run_child(code, MORVEX_CACHE_PATH=str(tmp_path),
                                     PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    assert returncode == 0, err
    free, tight = out.split()
    assert free == tight


@pytest.mark.skipif(sanitized(), reason="address-space limits mean nothing under AddressSanitizer")
@pytest.mark.parametrize("b_edges, headroom_mib", [
    # C of fourteen edges: the dense path needs 78.7 MB, over the budget, and is never started.
    (8, 40),
    # C of twelve edges: a dense peak under 16 MiB, not compared with the budget; its allocation
    # fails and is caught.
    (6, 4),
])
def test_automatic_xsymbol_recouples_what_the_dense_path_cannot_allocate(tmp_path, b_edges, headroom_mib):
    code = f"""
        import resource
        import numpy as np
        import morvex
        from common import spec
        from morvex import Contraction
        a, b = spec(*[(1, "i")] * 7, (1, "o")), spec(*[(1, "i")] * {b_edges - 1}, (1, "o"))
        engine, _ = morvex.recoupled_xsymbol(a, b, Contraction([7], [0]))
        with open("/proc/self/status") as f:
            vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        limit = vm + ({headroom_mib} << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        x, _ = morvex.compute_xsymbol(a, b, Contraction([7], [0]))
        print(x.tobytes() == engine.tobytes())
        """
    returncode, out, err = run_child(code, MORVEX_CACHE_PATH=str(tmp_path),
                                     PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    assert returncode == 0, err
    assert out.split() == ["True"]


# --- identities beyond the frontier --------------------------------------------------------------

# Both past one cache record: the dense path cannot referee them, the identities do.
BEYOND = [
    spec(*[(4, "i")] * 6, (4, "o"), (2, "i")),
    spec((42, "i"), (42, "o"), (42, "o"), (42, "i"), (2, "o"), (2, "i")),
]


@pytest.mark.parametrize("s", BEYOND, ids=["spin-2 x 7 and 1", "2j = 42 x 4 and two spin-1"])
def test_recoupled_rsymbols_compose_as_their_permutations(s):
    # R_s(p) R_{s_p}(q) = R_s(r) with r[j] = p[q[j]]: edge j of s_pq is edge q[j] of s_p, which is
    # edge p[q[j]] of s.
    rng = np.random.default_rng(5)
    n = s.num_external()
    for _ in range(2):
        p, q = list(rng.permutation(n)), list(rng.permutation(n))
        rp, sp = morvex.recoupled_rsymbol(s, p)
        rq, spq = morvex.recoupled_rsymbol(sp, q)
        rr, sr = morvex.recoupled_rsymbol(s, [p[j] for j in q])
        assert sr == spq
        np.testing.assert_allclose(rp @ rq, rr, rtol=0, atol=1e-12)


@pytest.mark.parametrize("j1, j2, j3, J", [(100, 100, 100, 100), (100, 60, 80, 120), (41, 45, 20, 50)])
def test_recoupled_6j_columns_are_orthonormal(j1, j2, j3, J):
    # The column of X for each y is sqrt(2 j12 + 1) {j1 j2 j12; J j3 y} up to a sign of y alone
    # (see the first test): sum over j12 of (2 j12 + 1)(2y + 1) {..y} {..y'} = delta(y, y').
    a = spec((j1, "i"), (j2, "i"), (j3, "i"), (J, "o"))
    ys = range(max(abs(J - j2), abs(j1 - j3)), min(J + j2, j1 + j3) + 1, 2)
    columns = []
    for y in ys:
        x, _ = morvex.recoupled_xsymbol(a, spec((J, "i"), (y, "i"), (j2, "o")), Contraction([1, 3], [2, 0]))
        columns.append(x[:, 0, 0] * math.sqrt(y + 1))
    m = np.array(columns)
    np.testing.assert_allclose(m @ m.T, np.eye(len(m)), rtol=0, atol=1e-13)
