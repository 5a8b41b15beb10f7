"""X-symbols: contracting two three-edge CG tensors over one shared edge gives a four-edge tensor,
and the X-symbol is that product written in the four-edge tensor's canonical basis.

Run: python examples/xsymbol_contraction.py
"""
import numpy as np
import numpy.typing as npt

from morvex import CGSpec, Contraction, Edge, Spin, canonical_basis, compute_xsymbol

Array = npt.NDArray[np.float64]


def dense_xsymbol(a: CGSpec, b: CGSpec, axis_a: int, axis_b: int, c: CGSpec) -> Array:
    """The same numbers by plain NumPy: contract the two bases, then project on C's basis."""
    ka, kb, kc = canonical_basis(a), canonical_basis(b), canonical_basis(c)
    t = np.tensordot(ka, kb, axes=([axis_a], [axis_b]))
    # t's axes: A's free edges, A's OM axis, B's free edges, B's OM axis. Put the OM axes last.
    n_a = a.num_external() - 1
    t = np.moveaxis(t, [n_a, t.ndim - 1], [t.ndim - 2, t.ndim - 1])
    edges = list(range(t.ndim - 2))
    x: Array = np.tensordot(t, kc, axes=(edges, edges))
    return x


def show(title: str, a: CGSpec, b: CGSpec, axis_a: int, axis_b: int) -> None:
    x, c = compute_xsymbol(a, b, Contraction([axis_a], [axis_b]))
    print(title)
    print("  result spec:", c, "spins (2j):", c.get_spins(), "directions:", c.get_directions())
    print("  X-symbol, shape", x.shape, ":", np.round(x.ravel(), 6).tolist())
    error = float(np.abs(x - dense_xsymbol(a, b, axis_a, axis_b, c)).max())
    print(f"  largest difference from a dense NumPy contraction: {error:.1e}")
    if error > 1e-12:
        raise SystemExit("X-symbol differs from the dense contraction")

    # X is exact, not a least-squares fit: the product of the two bases lies in C's span.
    ka, kb, kc = canonical_basis(a), canonical_basis(b), canonical_basis(c)
    product = np.tensordot(ka[..., 0], kb[..., 0], axes=([axis_a], [axis_b]))
    rebuilt = np.tensordot(kc, x[0, 0], axes=([kc.ndim - 1], [0]))
    residual = float(np.abs(product - rebuilt).max())
    print(f"  product rebuilt from C's basis and X, largest residual: {residual:.1e}")
    if residual > 1e-12:
        raise SystemExit("the contraction is not spanned by the result's canonical basis")


half, one = Spin(1), Spin(2)

# (1/2 x 1/2 -> 1) joined with (1 -> 1/2 x 1/2) on the spin-1 edge: the four-edge result's OM
# index 0 is the tree whose first pair couples to spin 0, index 1 to spin 1. The product keeps
# the first pair in spin 1, so X lands on index 1 alone, with weight 1/sqrt(3).
a = CGSpec.from_edges([Edge.incoming(half), Edge.incoming(half), Edge.outgoing(one)])
b = CGSpec.from_edges([Edge.incoming(one), Edge.outgoing(half), Edge.outgoing(half)])
show("spin-1/2 pair through a spin-1 edge:", a, b, 2, 0)

# Three spin-1 edges on each side: the result has three OM configurations (first pair coupled
# to 0, 1 or 2) and the product again sits in the one the shared edge fixes, here spin 1.
a = CGSpec.from_edges([Edge.incoming(one), Edge.incoming(one), Edge.outgoing(one)])
b = CGSpec.from_edges([Edge.incoming(one), Edge.outgoing(one), Edge.outgoing(one)])
show("spin-1 pair through a spin-1 edge:", a, b, 2, 0)
