"""CGSpec and Contraction from Python: construction, queries, inverted axes, text forms,
equality and hashing, and the errors Python sees."""
import numpy as np
import pytest

from morvex import CGSpec, Contraction, Edge, Spin, canonical_basis

from common import spec


def test_spec_of_three_spin_one_edges():
    s = CGSpec.from_edges([Edge.incoming(Spin(2))] * 2 + [Edge.outgoing(Spin(2))])
    assert s.num_external() == 3 and s.om_dimension() == 1
    assert s.get_spins() == [2, 2, 2] and s.get_directions() == [1, 1, -1]
    assert repr(s) == str(s) == "CGSpec(num_external=3, om_dim=1)"
    assert s.edges == [Edge.incoming(Spin(2)), Edge.incoming(Spin(2)), Edge.outgoing(Spin(2))]


@pytest.mark.parametrize("edges, configurations", [
    ([], [[]]),
    ([(1, "i"), (1, "o")], [[]]),
    ([(1, "i"), (1, "i"), (2, "o")], [[2]]),
    ([(1, "i")] * 3 + [(1, "o")], [[0, 1], [2, 1]]),
    ([(1, "o")] * 4, [[0, 1], [2, 1]]),  # directions never change the configurations
    ([(1, "i")] * 5 + [(1, "o")], [[0, 1, 0, 1], [0, 1, 2, 1], [2, 1, 0, 1], [2, 1, 2, 1], [2, 3, 2, 1]]),
    ([(2, "i"), (2, "o"), (2, "i"), (2, "o")], [[0, 2], [2, 2], [4, 2]]),
    ([(1, "i"), (3, "i"), (2, "i"), (2, "o")], [[2, 2], [4, 2]]),
], ids=lambda v: str(v))
def test_om_configurations_label_the_om_index_in_order(edges, configurations):
    s = spec(*edges)
    assert s.om_configurations() == configurations
    assert len(configurations) == s.om_dimension()
    first = s.om_configurations()
    first[0].append(99)
    first.append([])
    assert s.om_configurations() == configurations  # a new list, inner lists too, on every call


def _raising(t):
    """S+ for doubled spin t in the library's magnetic order (index k is m = k - j)."""
    j, m = t / 2, np.arange(t + 1) - t / 2
    up = np.zeros((t + 1, t + 1))
    for k in range(t):
        up[k + 1, k] = np.sqrt(j * (j + 1) - m[k] * (m[k] + 1))
    return up, np.diag(m)


@pytest.mark.parametrize("spins", [[1] * 6, [2, 2, 2, 2], [1, 3, 2, 2], [2, 1, 3, 2, 2]], ids=str)
def test_om_configurations_are_the_spins_of_the_basis_columns(spins):
    """Column k of the canonical basis couples its first p + 2 edges to the spin
    om_configurations()[k][p]: the total-spin Casimir of those edges has that eigenvalue on it."""
    s = spec(*[(t, "i") for t in spins[:-1]], (spins[-1], "o"))
    basis = canonical_basis(s)
    for k, config in enumerate(s.om_configurations()):
        column = basis[..., k]
        for p, alpha in enumerate(config):
            dims = [t + 1 for t in spins[:p + 2]]
            size = int(np.prod(dims))
            plus, z = np.zeros((size, size)), np.zeros((size, size))
            for i, t in enumerate(spins[:p + 2]):
                up, sz = _raising(t)
                left, right = np.eye(int(np.prod(dims[:i]))), np.eye(int(np.prod(dims[i + 1:])))
                plus += np.kron(np.kron(left, up), right)
                z += np.kron(np.kron(left, sz), right)
            casimir = z @ z + (plus @ plus.T + plus.T @ plus) / 2
            block = column.reshape(size, -1)
            expected = alpha / 2 * (alpha / 2 + 1)
            assert np.abs(casimir @ block - expected * block).max() < 1e-12, (k, p)


@pytest.mark.parametrize("edges, om_dim", [
    ([], 1),
    ([(3, "o")], 1),
    ([(1, "i"), (3, "o")], 1),  # two edges are not compared here
    ([(1, "i")] * 4, 2),
    ([(1, "o")] * 4, 2),  # directions never change the configurations
    ([(2, "i"), (2, "o"), (2, "i"), (2, "o")], 3),
    ([(1, "i"), (1, "i"), (2, "o")], 1),
], ids=lambda v: str(v))
def test_om_dimensions(edges, om_dim):
    s = spec(*edges)
    assert s.num_external() == len(edges) and s.om_dimension() == om_dim
    assert repr(s) == f"CGSpec(num_external={len(edges)}, om_dim={om_dim})"


def test_from_edges_refuses_spins_without_coupling():
    with pytest.raises(ValueError) as info:
        spec((1, "i"), (1, "i"), (1, "o"))
    assert info.value.args == (
        'Invalid CGSpec: Edge spins ["j=1/2", "j=1/2", "j=1/2"] do not satisfy SU(2) angular momentum '
        "conservation. Cannot construct valid fusion tree coupling to j=0. Common causes: an odd number of "
        "half-integer spins or incompatible spin values.",)


def test_from_edges_takes_any_sequence_and_keyword():
    e1, e2 = Edge.incoming(Spin(2)), Edge.outgoing(Spin(2))
    assert CGSpec.from_edges((e1, e2)) == CGSpec.from_edges([e1, e2]) == CGSpec.from_edges(edges=[e1, e2])
    assert CGSpec.from_edges((e1, e2)).get_directions() == [1, -1]


def test_edges_property_makes_new_objects():
    s = spec((1, "i"), (1, "o"))
    first, second = s.edges, s.edges
    assert first == second and first is not second and first[0] is not second[0]
    first.clear()
    assert s.num_external() == 2


@pytest.mark.parametrize("axes, directions", [
    ([], [1, 1, -1]),
    ([0, 1], [-1, -1, -1]),
    ((2,), [1, 1, 1]),
    ([0, 0], [-1, 1, -1]),  # an axis named twice is flipped once
    (range(3), [-1, -1, 1]),
], ids=str)
def test_with_inverted_axes(axes, directions):
    s = spec((2, "i"), (2, "i"), (2, "o"))
    flipped = s.with_inverted_axes(axes)
    assert flipped.get_directions() == directions and flipped.get_spins() == [2, 2, 2]
    assert flipped.om_dimension() == s.om_dimension() and flipped is not s
    assert s.get_directions() == [1, 1, -1]
    assert s.with_inverted_axes(axes=axes) == flipped


def test_with_inverted_axes_shows_flipped_directions():
    flipped = spec((2, "i"), (2, "i"), (2, "o")).with_inverted_axes([0, 1])
    assert repr([e.dir for e in flipped.edges]) == "[Direction.outgoing, Direction.outgoing, Direction.outgoing]"


@pytest.mark.parametrize("axes, exc, message", [
    ([3], RuntimeError, "Morvex error: Edge index 3 out of bounds (number of edges: 3)"),
    ([0, 5, 4], RuntimeError, "Morvex error: Edge index 5 out of bounds (number of edges: 3)"),
    ([2**64 - 1], RuntimeError, "Morvex error: Edge index 18446744073709551615 out of bounds (number of edges: 3)"),
    ([-1], OverflowError, None),
    ("0", TypeError, "argument 'axes': a str is not accepted as a list of integers"),
    ([0.5], TypeError, "argument 'axes': 'float' object cannot be interpreted as an integer"),
], ids=str)
def test_with_inverted_axes_errors(axes, exc, message):
    with pytest.raises(exc) as info:
        spec((2, "i"), (2, "i"), (2, "o")).with_inverted_axes(axes)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message


def test_spec_equality_and_hash():
    a = spec((1, "i"), (1, "i"), (2, "o"))
    b = spec((1, "i"), (1, "i"), (2, "o"))
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a.with_inverted_axes([0, 0]) == a.with_inverted_axes([0])
    assert a != spec((1, "i"), (1, "o"), (2, "o"))
    assert a != spec((1, "i"), (1, "i"), (2, "i"))
    assert spec((2, "i"), (2, "i")) != spec((2, "i"), (2, "i"), (0, "i"))
    assert a != "CGSpec(num_external=3, om_dim=1)" and not (a == 1)
    assert len({a, b, a.with_inverted_axes([2])}) == 2
    with pytest.raises(TypeError):
        a < b


@pytest.mark.parametrize("axes_a, axes_b, text", [
    ([2], [0], "Contraction(axes_a=[2], axes_b=[0])"),
    ([0, 1], [2, 3], "Contraction(axes_a=[0, 1], axes_b=[2, 3])"),
    ([], [], "Contraction(axes_a=[], axes_b=[])"),
    ((2**64 - 1,), range(1), "Contraction(axes_a=[18446744073709551615], axes_b=[0])"),
], ids=str)
def test_contractions(axes_a, axes_b, text):
    c = Contraction(axes_a, axes_b)
    assert c.axes_a == list(axes_a) and c.axes_b == list(axes_b)
    assert repr(c) == str(c) == text
    assert Contraction(axes_b=axes_b, axes_a=axes_a) == c
    assert hash(Contraction(axes_a, axes_b)) == hash(c)


def test_contraction_lists_are_new_on_every_access():
    c = Contraction([2], [0])
    first = c.axes_a
    assert first is not c.axes_a
    first.append(7)
    assert c.axes_a == [2]


def test_contraction_equality():
    c = Contraction([0, 1], [2, 3])
    assert c == Contraction((0, 1), range(2, 4)) and not (c != Contraction([0, 1], [2, 3]))
    assert c != Contraction([1, 0], [2, 3]) and c != Contraction([0, 1], [3, 2])
    assert Contraction([], []) != Contraction([0], [0])
    assert c != [[0, 1], [2, 3]]
    assert hash(Contraction([1, 2], [3, 4])) != hash(Contraction([1], [2]))
    with pytest.raises(TypeError):
        c <= c
