"""What help() shows: the text signature and the docstring of every class, method, property and
module function. Functions document their parameters, return values and examples."""
import inspect

import pytest

import morvex
from morvex import CGSpec, Contraction, Direction, Edge, Spin

from common import spec

SPEC3 = spec((2, "i"), (2, "i"), (2, "o"))


@pytest.mark.parametrize("obj, signature", [
    (Spin, "(j_doubled)"), (Contraction, "(axes_a, axes_b)"),
    (Spin.value, "(self, /)"), (Spin(1).twice, "()"), (Spin.dimension, "(self, /)"),
    (Spin.is_integer, "(self, /)"), (Spin.is_half_integer, "(self, /)"),
    (Direction.incoming, "()"), (Direction.outgoing, "()"), (Direction.from_sign, "(sign)"),
    (Direction.sign, "(self, /)"), (Direction.flip, "(self, /)"),
    (Direction.is_incoming, "(self, /)"), (Direction.is_outgoing, "(self, /)"),
    (Edge.incoming, "(spin)"), (Edge.outgoing, "(spin)"), (Edge.is_incoming, "(self, /)"),
    (Edge.is_outgoing, "(self, /)"),
    (CGSpec.from_edges, "(edges)"), (CGSpec.num_external, "(self, /)"), (CGSpec.om_dimension, "(self, /)"),
    (CGSpec.get_spins, "(self, /)"), (CGSpec.get_directions, "(self, /)"),
    (CGSpec.om_configurations, "(self, /)"),
    (CGSpec.with_inverted_axes, "(self, /, axes)"), (SPEC3.with_inverted_axes, "(axes)"),
    (morvex.compute_xsymbol, "(spec_a, spec_b, contraction)"), (morvex.compute_rsymbol, "(spec, permutation)"),
    (morvex.recoupled_xsymbol, "(spec_a, spec_b, contraction)"), (morvex.recoupled_rsymbol, "(spec, permutation)"),
    (morvex.canonical_basis, "(spec)"), (morvex.fs_phase_for_spin, "(spin)"), (morvex.compute_conjugate, "(spec)"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature
    assert obj.__doc__ and not obj.__doc__.startswith(("(", "--"))


@pytest.mark.parametrize("obj, first_line", [
    (Spin, "Python wrapper for Spin quantum number"),
    (Spin.value, "Get the floating-point value of the spin (j)."),
    (Spin.twice, "Get the doubled integer value (2j)."),
    (Spin.dimension, "Get the dimension of this spin representation (2j + 1)."),
    (Spin.is_integer, "Check if this is an integer spin."),
    (Spin.is_half_integer, "Check if this is a half-integer spin."),
    (Direction, "Python wrapper for Direction (edge orientation)"),
    (Direction.incoming, "Create an incoming Direction."),
    (Direction.outgoing, "Create an outgoing Direction."),
    (Direction.from_sign, "Create a Direction from its sign value (+1 or -1)."),
    (Direction.sign, "Get the numerical sign of this direction."),
    (Direction.flip, "Return the flipped Direction."),
    (Direction.is_incoming, "Check if this direction is incoming."),
    (Direction.is_outgoing, "Check if this direction is outgoing."),
    (Edge, "Python wrapper for Edge (tensor index)"),
    (Edge.incoming, "Create an incoming edge with the given spin."),
    (Edge.outgoing, "Create an outgoing edge with the given spin."),
    (Edge.j, "Get the spin of this edge."),
    (Edge.dir, "Get the direction of this edge."),
    (Edge.is_incoming, "Check if this edge is incoming."),
    (Edge.is_outgoing, "Check if this edge is outgoing."),
    (CGSpec, "Python wrapper for CGSpec (Clebsch-Gordan Specification)"),
    (CGSpec.from_edges, "Create a CGSpec from a list of edges."),
    (CGSpec.num_external, "Get the number of external edges."),
    (CGSpec.om_dimension, "Get the outer multiplicity dimension."),
    (CGSpec.edges, "Get the edges of this CGSpec."),
    (CGSpec.get_spins, "Get the spin values (doubled) for all edges."),
    (CGSpec.get_directions, "Get the directions for all edges."),
    (CGSpec.om_configurations, "Get the OM configurations, the labels of the outer multiplicity index."),
    (CGSpec.with_inverted_axes, "Return a new CGSpec with the edge directions at the given axes flipped."),
    (Contraction, "Python wrapper for Contraction specification"),
    (Contraction.axes_a, "Get the axes from the first tensor."),
    (Contraction.axes_b, "Get the axes from the second tensor."),
    (morvex.compute_xsymbol, "Compute X-symbol for tensor network contraction."),
    (morvex.compute_rsymbol, "Compute R-symbol for tensor edge permutation."),
    (morvex.recoupled_xsymbol, "Compute X-symbol for tensor network contraction by recoupling."),
    (morvex.recoupled_rsymbol, "Compute R-symbol for tensor edge permutation by recoupling."),
    (morvex.canonical_basis, "Compute canonical basis data for a coupled gauge tree."),
    (morvex.fs_phase_for_spin, "Return the Frobenius-Schur phase ``(-1)^{2j}`` for a single spin."),
    (morvex.compute_conjugate, "Compute the conjugate CGSpec and the cumulated Frobenius-Schur phase."),
], ids=lambda v: v if isinstance(v, str) else None)
def test_docstrings(obj, first_line):
    assert obj.__doc__.splitlines()[0] == first_line
    if obj in (morvex.compute_xsymbol, morvex.compute_rsymbol, morvex.recoupled_xsymbol, morvex.recoupled_rsymbol,
               morvex.canonical_basis, morvex.fs_phase_for_spin, morvex.compute_conjugate):
        assert "Examples" in obj.__doc__ and "Parameters" in obj.__doc__ and "Returns" in obj.__doc__
