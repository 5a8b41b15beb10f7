"""Ground states of the spin-1/2 antiferromagnetic Heisenberg ring from R-symbols, checked against
published exact values.

H = sum_i S_i . S_(i+1) on a ring of N spin-1/2 sites (site N is site 0). For spin 1/2,
S_i . S_j = P_ij / 2 - 1/4 with P_ij the exchange of the two sites. A sector of total spin S is
spanned by the OM configurations of N incoming spin-1/2 edges closed by one outgoing edge of
spin S: the fusion trees (((s_0 s_1) s_2) ... s_(N-1)) -> S. Exchanging sites i and j is the
permutation of those two edges, which maps the CGSpec to itself (all sites alike), so its
R-symbol is the matrix of P_ij in that basis: H is a sum of N R-symbols, one per bond, the
ring's closing bond (N-1, 0) included, in a space of dimension om_dim (132 for N = 12, S = 0,
against 2^12 = 4096 states in all).

The ground-state energies are compared with the published exact values (to seven decimals),
and for N <= 8 every sector's spectrum with the dense 2^N x 2^N Hamiltonian.

Run: python examples/heisenberg_ring.py [largest N]
"""
import sys

import numpy as np
import numpy.typing as npt

from morvex import CGSpec, Edge, Spin, compute_rsymbol

Array = npt.NDArray[np.float64]

# Exact ground-state energies of the ring, H = sum_i S_i . S_(i+1) (Bethe ansatz / exact
# diagonalization, as published to seven decimals).
PUBLISHED = {4: -2.0, 6: -2.8027756, 8: -3.6510934, 10: -4.5154463, 12: -5.3873909}


def sector(n: int, twice_s: int) -> CGSpec:
    return CGSpec.from_edges([Edge.incoming(Spin(1))] * n + [Edge.outgoing(Spin(twice_s))])


def hamiltonian(n: int, twice_s: int) -> Array:
    """H of the ring in the sector of total spin S, in its OM basis."""
    spec = sector(n, twice_s)
    h = np.zeros((spec.om_dimension(), spec.om_dimension()))
    for i in range(n):
        j = (i + 1) % n
        perm = list(range(n + 1))  # the total-spin edge, n, stays last
        perm[i], perm[j] = j, i
        exchange, permuted = compute_rsymbol(spec, perm)
        assert permuted == spec
        h += exchange / 2 - np.eye(len(h)) / 4
    return h


def dense_spectrum(n: int) -> Array:
    """Every eigenvalue of H on the 2^n states, from Pauli matrices: the independent referee."""
    sx = np.array([[0.0, 0.5], [0.5, 0.0]])
    sy_imag = np.array([[0.0, -0.5], [0.5, 0.0]])  # S^y = i * sy_imag, so S^y S^y = -sy_imag sy_imag
    sz = np.array([[0.5, 0.0], [0.0, -0.5]])

    def site(op: Array, k: int) -> Array:
        out = np.eye(1)
        for q in range(n):
            out = np.asarray(np.kron(out, op if q == k else np.eye(2)), dtype=np.float64)
        return out

    h = np.zeros((2**n, 2**n))
    for i in range(n):
        j = (i + 1) % n
        h += site(sx, i) @ site(sx, j) - site(sy_imag, i) @ site(sy_imag, j) + site(sz, i) @ site(sz, j)
    return np.asarray(np.linalg.eigvalsh(h), dtype=np.float64)


def main() -> None:
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else 12
    print(" N  dim(S=0)  E0 (S=0)      published     gap to S=1")
    worst = 0.0
    for n in range(4, largest + 1, 2):
        # Every sector where the dense check can use them, else the two the table needs.
        sectors = range(0, n + 1, 2) if n <= 8 else (0, 2)
        levels = {s: np.linalg.eigvalsh(hamiltonian(n, s)) for s in sectors}
        e0, e1 = levels[0][0], levels[2][0]
        published = PUBLISHED.get(n)
        shown = f"{published:.7f}" if published is not None else "-"
        print(f"{n:2d}  {len(levels[0]):8d}  {e0:.7f}  {shown:>10}    {e1 - e0:.7f}")
        if published is not None:
            worst = max(worst, abs(e0 - published))
        if n <= 8:
            # Each sector S holds 2S + 1 copies of its levels in the full space.
            ours = np.sort(np.concatenate([np.repeat(v, s + 1) for s, v in levels.items()]))
            if not np.allclose(ours, dense_spectrum(n), atol=1e-12, rtol=0):
                raise SystemExit(f"N = {n}: the sectors' levels differ from the dense spectrum")
    print(f"largest difference from the published energies: {worst:.1e} (they have seven decimals)")
    if worst > 6e-8:
        raise SystemExit("a ground-state energy differs from the published value")
    print("every sector's spectrum for N <= 8 equals the dense 2^N x 2^N spectrum")


if __name__ == "__main__":
    main()
