"""R-symbols: how the OM index of a CG tensor transforms when two of its edges swap places.

Swapping the first two edges of a fusion tree only reorders one coupling j1 x j2 -> J, so the
R-symbol is diagonal with the exchange phase (-1)^(j1 + j2 - J) of the Clebsch-Gordan
coefficients; swapping edges that sit at different depths of the tree recouples and mixes
OM configurations (an orthogonal matrix built from 6j-symbols).

Run: python examples/rsymbol_swap.py
"""
import numpy as np

from morvex import CGSpec, Edge, Spin, compute_rsymbol


def canonical_spec(doubled_spins: list[int]) -> CGSpec:
    """All edges incoming except the last, outgoing: the pattern the cache stores."""
    edges = [Edge.incoming(Spin(t)) for t in doubled_spins[:-1]] + [Edge.outgoing(Spin(doubled_spins[-1]))]
    return CGSpec.from_edges(edges)


def first_pair_spins(t0: int, t1: int, om_dim: int) -> list[int]:
    """Doubled total spin of edges 0 and 1 for each OM index, when the rest of the tree allows
    every value of t0 x t1: configurations are sorted with that spin most significant."""
    allowed = list(range(abs(t0 - t1), t0 + t1 + 1, 2))
    if len(allowed) != om_dim:
        raise SystemExit("this helper expects every coupled spin to appear exactly once")
    return allowed


failures = 0
for spins in ([1, 1, 1, 1], [2, 2, 2, 2], [1, 1, 2, 2]):
    spec = canonical_spec(spins)
    r, swapped = compute_rsymbol(spec, [1, 0, 2, 3])
    couplings = first_pair_spins(spins[0], spins[1], spec.om_dimension())
    expected = np.diag([(-1.0) ** ((spins[0] + spins[1] - e) // 2) for e in couplings])
    phases = ", ".join(f"J={e / 2:g}: {r[i, i]:+.0f}" for i, e in enumerate(couplings))
    print(f"swap edges 0 and 1 of spins (2j) {spins}: {phases}")
    failures += not np.allclose(r, expected, atol=1e-12)

# Six spin-1/2 edges, swap edges 1 and 2: five OM configurations, mixed by recoupling.
spec = canonical_spec([1] * 6)
r, swapped = compute_rsymbol(spec, [0, 2, 1, 3, 4, 5])
print("swap edges 1 and 2 of six spin-1/2 edges, R-symbol:")
print(np.round(r, 6) + 0.0)  # + 0.0 turns -0.0 into 0.0
unitary = np.abs(r @ r.T - np.eye(r.shape[0])).max()
print(f"R R^T = 1 to {unitary:.1e}; swapped spec equal to the original: {swapped == spec}")
failures += unitary > 1e-12

if failures:
    raise SystemExit(f"{failures} R-symbol checks failed")
print("all exchange phases are (-1)^(j1 + j2 - J)")
