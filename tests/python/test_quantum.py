"""Spin, Direction and Edge from Python: values, text forms, hashes, comparisons and errors."""
import pytest

from morvex import Direction, Edge, Spin


@pytest.mark.parametrize("twice, text, value, dimension, integer", [
    (0, "0", 0.0, 1, True),
    (1, "1/2", 0.5, 2, False),
    (2, "1", 1.0, 3, True),
    (3, "3/2", 1.5, 4, False),
    (4, "2", 2.0, 5, True),
    (5, "5/2", 2.5, 6, False),
    (6, "3", 3.0, 7, True),
    (2**31 - 1, "2147483647/2", 1073741823.5, 2**31, False),
])
def test_spin_values(twice, text, value, dimension, integer):
    s = Spin(twice)
    assert s.twice() == twice and Spin(j_doubled=twice) == s
    assert str(s) == text and repr(s) == f"Spin({text})"
    assert s.value() == value and type(s.value()) is float
    assert s.dimension() == dimension
    assert s.is_integer() is integer and s.is_half_integer() is (not integer)
    assert hash(s) == twice == hash(twice)


class AlwaysEqual:
    def __eq__(self, other):
        return True


class EqualityFails:
    def __eq__(self, other):
        raise ZeroDivisionError("no equality")


@pytest.mark.parametrize("expr, expected", [
    (lambda: Spin(1) == Spin(1), True),
    (lambda: Spin(1) == Spin(2), False),
    (lambda: Spin(1) != Spin(2), True),
    (lambda: Spin(1) != Spin(1), False),
    (lambda: Spin(1) == 1, False),
    (lambda: Spin(1) != 1, True),
    (lambda: 1 != Spin(1), True),
    # != evaluates == through the whole protocol, so the other operand's __eq__ has its say.
    (lambda: Spin(1) != AlwaysEqual(), False),
    (lambda: Spin(1) < Spin(2), True),
    (lambda: Spin(2) < Spin(1), False),
    (lambda: Spin(1) < Spin(1), False),
    (lambda: Spin(2) > Spin(1), True),
    (lambda: Spin(1) > Spin(1), False),
    (lambda: Direction.incoming() == Direction.incoming(), True),
    (lambda: Direction.incoming() != Direction.outgoing(), True),
    (lambda: Direction.incoming() == 1, False),
    (lambda: Edge.incoming(Spin(1)) == Edge.incoming(Spin(1)), True),
    (lambda: Edge.incoming(Spin(1)) != Edge.outgoing(Spin(1)), True),
    (lambda: Edge.incoming(Spin(1)) == Edge.incoming(Spin(3)), False),
    (lambda: Edge.incoming(Spin(1)) == Spin(1), False),
], ids=range(20))
def test_comparisons(expr, expected):
    assert expr() is expected


@pytest.mark.parametrize("expr", [
    lambda: Spin(1) <= Spin(2), lambda: Spin(2) >= Spin(1), lambda: Spin(1) < 2, lambda: 2 > Spin(1),
    lambda: Direction.incoming() < Direction.outgoing(), lambda: Direction.incoming() >= Direction.outgoing(),
    lambda: Edge.incoming(Spin(1)) < Edge.incoming(Spin(2)), lambda: Edge.incoming(Spin(1)) > Edge.incoming(Spin(2)),
], ids=range(8))
def test_unsupported_orderings_raise_type_error(expr):
    with pytest.raises(TypeError):
        expr()


def test_not_equal_passes_on_a_failing_equality():
    with pytest.raises(ZeroDivisionError):
        Spin(1) != EqualityFails()


def test_spins_sort_and_deduplicate():
    assert [s.twice() for s in sorted([Spin(3), Spin(0), Spin(2), Spin(1)])] == [0, 1, 2, 3]
    assert len({Spin(2), Spin(2), Spin(1)}) == 2


@pytest.mark.parametrize("make, sign, text, hashed", [
    (Direction.incoming, 1, "Direction.incoming", 1),
    (Direction.outgoing, -1, "Direction.outgoing", -2),
    (lambda: Direction.from_sign(1), 1, "Direction.incoming", 1),
    (lambda: Direction.from_sign(sign=-1), -1, "Direction.outgoing", -2),
], ids=["incoming", "outgoing", "from_sign(1)", "from_sign(sign=-1)"])
def test_directions(make, sign, text, hashed):
    d = make()
    assert d.sign() == sign
    assert d.is_incoming() is (sign == 1) and d.is_outgoing() is (sign == -1)
    assert str(d) == repr(d) == text
    assert hash(d) == hashed == hash(d.sign())
    assert d.flip().sign() == -sign and d.flip().flip() == d
    assert make() is not d  # every call makes a new object


@pytest.mark.parametrize("sign", [0, 2, -2, 2**31 - 1])
def test_direction_from_invalid_sign(sign):
    with pytest.raises(ValueError) as info:
        Direction.from_sign(sign)
    assert info.value.args == (f"Invalid CGSpec: Invalid direction sign: {sign}",)


@pytest.mark.parametrize("make, twice, incoming, text", [
    (lambda: Edge.incoming(Spin(1)), 1, True, "Edge.incoming(Spin(1/2))"),
    (lambda: Edge.outgoing(Spin(2)), 2, False, "Edge.outgoing(Spin(1))"),
    (lambda: Edge.incoming(spin=Spin(0)), 0, True, "Edge.incoming(Spin(0))"),
    (lambda: Edge.outgoing(spin=Spin(5)), 5, False, "Edge.outgoing(Spin(5/2))"),
], ids=["in-1/2", "out-1", "in-0-keyword", "out-5/2-keyword"])
def test_edges(make, twice, incoming, text):
    e = make()
    assert repr(e) == str(e) == text
    assert e.is_incoming() is incoming and e.is_outgoing() is (not incoming)
    assert e.dir == (Direction.incoming() if incoming else Direction.outgoing())
    assert e.j == Spin(twice)
    # The properties make new objects on every access.
    assert e.j == e.j and e.j is not e.j and e.dir is not e.dir
    assert hash(make()) == hash(e)


def test_edge_properties_are_read_only():
    e = Edge.incoming(Spin(1))
    for name in ("j", "dir"):
        with pytest.raises(AttributeError):
            setattr(e, name, None)
        with pytest.raises(AttributeError):
            delattr(e, name)


def test_edges_as_dict_keys():
    table = {Edge.incoming(Spin(1)): "in", Edge.outgoing(Spin(1)): "out", Edge.incoming(Spin(2)): "in1"}
    assert len(table) == 3
    assert table[Edge.outgoing(Spin(1))] == "out" and table[Edge.incoming(Spin(2))] == "in1"
