"""An SU(2)-symmetric two-site operator from canonical bases: the Heisenberg exchange S1.S2.

In a symmetric tensor network an invariant operator is stored as a few numbers, one per OM
configuration, times the canonical basis of its legs. This builds S1.S2 for two spin-j sites that
way and checks it against the dense matrix made from spin matrices.

Run: python examples/heisenberg_two_site.py
"""
import numpy as np
import numpy.typing as npt

from morvex import CGSpec, Edge, Spin, canonical_basis

Array = npt.NDArray[np.float64]


def spin_matrices(t: int) -> tuple[Array, Array, Array]:
    """S_x, i*S_y and S_z for doubled spin t, in morvex's magnetic order: index k is m = k - j."""
    j = t / 2
    m = np.arange(t + 1, dtype=np.float64) - j
    raise_ = np.zeros((t + 1, t + 1))
    for k in range(t):
        raise_[k + 1, k] = np.sqrt(j * (j + 1) - m[k] * (m[k] + 1))
    # i*S_y = (S+ - S-)/2 is real, and S_y x S_y = -(i S_y) x (i S_y).
    return (raise_ + raise_.T) / 2, (raise_ - raise_.T) / 2, np.diag(m)


def dense_exchange(t: int) -> Array:
    sx, isy, sz = spin_matrices(t)
    exchange: Array = np.kron(sx, sx) - np.kron(isy, isy) + np.kron(sz, sz)
    return exchange


def exchange_from_bases(t: int) -> tuple[Array, Array]:
    """S1.S2 as OM coefficients over the four-leg basis (in j, in j, out j, out j).

    Legs 0 and 1 (incoming) index the rows of the operator's matrix, legs 2 and 3 (outgoing)
    its columns. OM index c is the tree whose first pair couples to total spin J = c, and its
    basis tensor is the projector on total spin J divided by sqrt(2J + 1); S1.S2 equals
    (J(J+1) - 2 j(j+1)) / 2 on that subspace.
    """
    j = t / 2
    legs = [Edge.incoming(Spin(t))] * 2 + [Edge.outgoing(Spin(t))] * 2
    basis = canonical_basis(CGSpec.from_edges(legs))
    total = np.arange(basis.shape[-1], dtype=np.float64)
    coefficients: Array = (total * (total + 1) - 2 * j * (j + 1)) / 2 * np.sqrt(2 * total + 1)
    d = t + 1
    operator: Array = np.tensordot(basis, coefficients, axes=([4], [0])).reshape(d * d, d * d)
    return coefficients, operator


worst = 0.0
for t in (1, 2, 3):
    coefficients, operator = exchange_from_bases(t)
    dense = dense_exchange(t)
    error = float(np.abs(operator - dense).max())
    worst = max(worst, error)
    levels = np.unique(np.round(np.linalg.eigvalsh(operator), 12)) + 0.0
    print(f"j = {Spin(t)}: {len(coefficients)} OM coefficients {np.round(coefficients, 6).tolist()}")
    print(f"  eigenvalues {levels.tolist()}; largest difference from the dense S1.S2: {error:.1e}")

    # Going back: the dense operator's coordinates in the basis are the same coefficients,
    # because an invariant operator lies in the span of the canonical basis.
    legs = [Edge.incoming(Spin(t))] * 2 + [Edge.outgoing(Spin(t))] * 2
    basis = canonical_basis(CGSpec.from_edges(legs)).reshape(-1, len(coefficients))
    worst = max(worst, float(np.abs(basis.T @ dense.reshape(-1) - coefficients).max()))

if worst > 1e-12:
    raise SystemExit(f"basis-built operator differs from the dense one by {worst:.1e}")
print("S1.S2 from canonical bases equals the dense matrix")
