"""CGSpec and Contraction from Python: construction, queries, inverted axes, text forms,
equality and hashing, and the errors Python sees."""
import pytest

from morvex import CGSpec, Contraction, Direction, Edge, Spin

from conftest import spec


def test_spec_of_three_spin_one_edges():
    s = CGSpec.from_edges([Edge.incoming(Spin(2))] * 2 + [Edge.outgoing(Spin(2))])
    assert s.num_external() == 3 and s.om_dimension() == 1
    assert s.get_spins() == [2, 2, 2] and s.get_directions() == [1, 1, -1]
    assert repr(s) == str(s) == "CGSpec(num_external=3, om_dim=1)"
    assert s.edges == [Edge.incoming(Spin(2)), Edge.incoming(Spin(2)), Edge.outgoing(Spin(2))]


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


@pytest.mark.parametrize("obj, first_line", [
    (CGSpec, "Python wrapper for CGSpec (Clebsch-Gordan Specification)"),
    (CGSpec.from_edges, "Create a CGSpec from a list of edges."),
    (CGSpec.num_external, "Get the number of external edges."),
    (CGSpec.om_dimension, "Get the outer multiplicity dimension."),
    (CGSpec.edges, "Get the edges of this CGSpec."),
    (CGSpec.get_spins, "Get the spin values (doubled) for all edges."),
    (CGSpec.get_directions, "Get the directions for all edges."),
    (CGSpec.with_inverted_axes, "Return a new CGSpec with the edge directions at the given axes flipped."),
    (Contraction, "Python wrapper for Contraction specification"),
    (Contraction.axes_a, "Get the axes from the first tensor."),
    (Contraction.axes_b, "Get the axes from the second tensor."),
], ids=lambda v: v if isinstance(v, str) else None)
def test_docstrings(obj, first_line):
    assert obj.__doc__.splitlines()[0] == first_line
