"""Canonical bases through the Python surface: orthonormal columns in every direction pattern,
listed entries, the flip map between patterns, the one record a spin list stores, and the specs
and sizes refused."""
import itertools
import os
from contextlib import closing

import numpy as np
import pytest

import morvex
from morvex import canonical_basis

from common import TABLE, connect_db, db_path, read_records, record_count, spec

R2 = 1 / np.sqrt(2)


SPIN_LISTS = [
    (1, 1), (4, 4), (1, 1, 2), (2, 2, 2), (3, 2, 1), (1, 1, 1, 1), (2, 2, 2, 2),
    (1, 2, 3, 2), (1, 1, 1, 1, 1, 1), (2, 1, 2, 1, 2), (3, 3, 3, 3), (0, 2, 2, 0, 1, 1),
]


@pytest.mark.parametrize("spins", SPIN_LISTS)
def test_columns_are_orthonormal_for_every_direction_pattern(spins):
    n = len(spins)
    for dirs in itertools.islice(itertools.product("io", repeat=n), 16):
        s = spec(*zip(spins, dirs))
        b = canonical_basis(s)
        assert b.shape == tuple(t + 1 for t in spins) + (s.om_dimension(),)
        assert b.dtype == np.float64 and b.flags.writeable
        m = b.reshape(-1, b.shape[-1])
        np.testing.assert_allclose(m.T @ m, np.eye(m.shape[1]), atol=1e-13)
    # All direction patterns of a spin list share one record.
    assert record_count() == 1


def test_listed_entries():
    b = canonical_basis(spec((2, "i"), (2, "o")))
    np.testing.assert_array_equal(b[..., 0], np.eye(3) / np.sqrt(3))

    b = canonical_basis(spec((1, "i"), (1, "i")))
    np.testing.assert_allclose(b[..., 0], [[0, R2], [-R2, 0]], rtol=0, atol=1e-16)

    b = canonical_basis(spec((1, "i"), (1, "i"), (2, "o")))
    assert b.shape == (2, 2, 3, 1)
    assert b[1, 1, 2, 0] == pytest.approx(1 / np.sqrt(3), rel=1e-15)

    b = canonical_basis(spec((1, "i"), (1, "i"), (1, "i"), (1, "o")))
    want = np.zeros((2, 2, 2, 2))
    want[0, 1, 0, 0] = want[0, 1, 1, 1] = -0.5
    want[1, 0, 0, 0] = want[1, 0, 1, 1] = 0.5
    np.testing.assert_allclose(b[..., 0], want, rtol=0, atol=1e-16)

    b = canonical_basis(spec((1, "i"), (1, "i"), (1, "i"), (1, "i")))
    want = np.zeros((2, 2, 2, 2))
    want[0, 1, 0, 1] = want[1, 0, 1, 0] = -0.5
    want[0, 1, 1, 0] = want[1, 0, 0, 1] = 0.5
    np.testing.assert_allclose(b[..., 0], want, rtol=0, atol=1e-16)


@pytest.mark.parametrize("spins", [(2, 1, 3, 2), (2, 2, 2), (4, 2, 2), (1, 1), (2, 2), (2, 3, 3, 2, 2)])
def test_flip_map_relates_direction_patterns(spins):
    # Flipping axis k maps position i to (-1)^(t-i) times position t-i of the canonical tensor.
    n = len(spins)
    canonical = ["i"] * (n - 1) + ["o"]
    canon = canonical_basis(spec(*zip(spins, canonical)))
    for dirs in itertools.product("io", repeat=n):
        flipped = canonical_basis(spec(*zip(spins, dirs)))
        want = canon.copy()
        for axis in [k for k in range(n) if dirs[k] != canonical[k]]:
            t = spins[axis]
            signs = np.array([(-1.0) ** (t - i) for i in range(t + 1)])
            want = np.flip(want, axis) * signs.reshape([-1 if a == axis else 1 for a in range(want.ndim)])
        np.testing.assert_array_equal(flipped, want)


def test_second_call_reads_back_the_same_bits_in_a_fresh_array():
    s = spec((2, "i"), (1, "i"), (3, "o"), (2, "i"))
    first = canonical_basis(s)
    second = canonical_basis(s)
    assert first is not second
    assert first.tobytes() == second.tobytes()
    first[...] = 7.0
    third = canonical_basis(s)
    assert third.tobytes() == second.tobytes()
    assert record_count() == 1


def test_stored_record_is_the_canonical_pattern_as_npy():
    s = spec((1, "o"), (1, "i"), (2, "i"))
    canonical_basis(s)
    ((key, data),) = read_records().items()
    assert key == bytes.fromhex("01000000 01000000 02000000")
    import io
    stored = np.load(io.BytesIO(data))
    np.testing.assert_array_equal(stored, canonical_basis(spec((1, "i"), (1, "i"), (2, "o"))))


@pytest.mark.parametrize(
    "edges, message",
    [
        ([], "Invalid CGSpec: Cannot build canonical basis with 0 external edges (minimum is 2)"),
        ([(3, "i")], "Invalid CGSpec: Cannot build canonical basis with 1 external edges (minimum is 2)"),
        ([(1, "i"), (3, "o")], "Invalid CGSpec: Two-edge CG tensor requires equal spins, got j=1/2 and j=3/2"),
        ([(2, "i"), (4, "i")], "Invalid CGSpec: Two-edge CG tensor requires equal spins, got j=2/2 and j=4/2"),
    ],
)
def test_refused_specs_write_nothing(edges, message):
    with pytest.raises(ValueError) as exc:
        canonical_basis(spec(*edges))
    assert exc.value.args == (message,)
    if len(edges) < 2:
        assert not os.path.exists(db_path())
    else:
        assert record_count() == 0


def test_failing_store_returns_no_array():
    canonical_basis(spec((1, "i"), (1, "o")))  # creates the database
    with closing(connect_db()) as con:
        con.execute(f"CREATE TRIGGER no_insert BEFORE INSERT ON {TABLE} BEGIN SELECT RAISE(ABORT, 'store refused'); END")
    with pytest.raises(RuntimeError) as exc:
        canonical_basis(spec((2, "i"), (2, "i"), (2, "o")))
    assert exc.value.args[0].startswith("Cache error: Failed to insert data: ")
    assert record_count() == 1


def test_oversized_basis_raises_memory_error_and_caches_nothing():
    s = spec(*[(2000, "i")] * 3, (2000, "o"))
    with pytest.raises(MemoryError, match=r"canonical basis of shape \(2001, 2001, 2001, 2001, 2001\) needs"):
        canonical_basis(s)
    assert record_count() == 0


def test_more_than_32_axes_is_cached_but_not_handed_over():
    s = spec(*[(0, "i")] * 31, (0, "o"))
    with pytest.raises(morvex.InternalError):
        canonical_basis(s)
    assert record_count() == 1
