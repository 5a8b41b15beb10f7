"""One step of an SU(2)-symmetric tree tensor network at bond spins up to 2j = 30, through the
recoupled symbols: no canonical basis is built and no cache is opened.

Two isometries of a binary tree,

    W1 = (a in, b in; c out)      W2 = (c in, d in; e out),

are contracted over their bond c into Theta = (a in, b in, d in; e out); its edges are permuted to
(a, d, b; e), which couples a and d first, to a new intermediate spin c'; the imaginary-time
Heisenberg gate exp(-tau S_a.S_d) is diagonal in c'; an SVD per sector c' splits the result into a
new isometry W1' = (a in, d in; c' out) and a new centre W2' = (c' in, b in; e out), keeping the
largest dense singular values, s/sqrt(2c'+1) for a reduced one s, up to a dense bond dimension
(the isometries are random, so much weight is discarded: a converged state keeps more).

A symmetric tensor is kept as reduced blocks: for every spin sector a dense block over the
degeneracies with the OM axis last, the tensor being the sum over sectors of block (x) canonical
basis. The conventions this relies on are in docs/tensor-network-guide.md:

- an isometry's reduced blocks, stacked for one outgoing spin c, are sqrt(2c+1) times an isometry;
- the X-symbol of (a b; c) with (c d; e) over c is 1/sqrt(2c+1) at the configuration whose first
  intermediate spin is c and 0 elsewhere: the split puts sqrt(2c'+1) back into W1';
- Theta^T Theta restricted to spin e is the sum of theta^T theta over the blocks of e, / (2e+1).

The step checks itself: the gate's eigenvalues, read off one X-symbol (the 6j symbol of
sixj_from_xsymbol.py), against [c'(c'+1) - a(a+1) - d(d+1)]/2; the norm of the isometry Theta and the
norm identity of the split (kept plus discarded weight); the rebuilt tensor against the gated one
(they differ by the discarded weight exactly); and that W1' is an isometry.

Run: python examples/ttn_step.py
"""
import math
import time

import numpy as np
import numpy.typing as npt

from morvex import CGSpec, Contraction, Edge, Spin, recoupled_rsymbol, recoupled_xsymbol

Array = npt.NDArray[np.float64]
Blocks = dict[tuple[int, ...], Array]

BOND = (26, 28, 30)  # doubled spins of the sectors of every edge
DEG = 2              # degeneracy of every sector
TAU = 0.02           # imaginary time step of the gate
CHI = 400            # dense dimension of the new bond c', sum of (2c'+1) over the kept multiplets
CHECK = 1e-12        # every identity below holds to rounding


def spec(*edges: tuple[int, str]) -> CGSpec:
    """spec((26, 'i'), (28, 'o')): a CGSpec of doubled spins with directions."""
    return CGSpec.from_edges([Edge.incoming(Spin(t)) if d == "i" else Edge.outgoing(Spin(t)) for t, d in edges])


def couples(x: int, y: int, z: int) -> bool:
    return abs(x - y) <= z <= x + y and (x + y + z) % 2 == 0


def random_isometry(rng: np.random.Generator) -> Blocks:
    """Reduced blocks (t_in1, t_in2, t_out) of an isometry (in, in; out) over the BOND sectors:
    for each outgoing spin c the stacked blocks are sqrt(2c+1) times an isometry."""
    blocks: Blocks = {}
    for t_out in BOND:
        pairs = [(s, t) for s in BOND for t in BOND if couples(s, t, t_out)]
        q, _ = np.linalg.qr(rng.standard_normal((len(pairs) * DEG * DEG, DEG)))
        for i, pair in enumerate(pairs):
            blocks[(*pair, t_out)] = math.sqrt(t_out + 1) * q[i * DEG * DEG:(i + 1) * DEG * DEG].reshape(DEG, DEG, DEG)
    return blocks


def isometry_error(blocks: Blocks) -> float:
    """Largest deviation of sum over blocks of one outgoing spin t of block^T block / (t+1) from the
    identity: the blocks' first axes are the incoming edges (and the OM axis last, if any), the
    outgoing edge's degeneracy the one axis left out."""
    grams: dict[int, Array] = {}
    for key, block in blocks.items():
        t_out = key[-1]
        out_axis = len(key) - 1
        moved = np.moveaxis(block, out_axis, -1).reshape(-1, block.shape[out_axis])
        grams[t_out] = grams.get(t_out, 0.0) + moved.T @ moved / (t_out + 1)
    return max(float(np.abs(g - np.eye(g.shape[0])).max()) for g in grams.values())


def contract(first: Blocks, second: Blocks) -> tuple[Blocks, dict[tuple[int, ...], CGSpec], int, float]:
    """(s, t; c out) with (c in, u; v out) over c: blocks (s, t, u, v) of shape (D, D, D, D, om),
    through one recoupled X-symbol a pair of sectors; with their specs, the number of X-symbols
    and their largest deviation from 1/sqrt(2c+1) at the configuration whose first intermediate
    spin is c (0 elsewhere)."""
    out: Blocks = {}
    specs: dict[tuple[int, ...], CGSpec] = {}
    calls, worst = 0, 0.0
    for (s, t, c), left in first.items():
        for (c2, u, v), right in second.items():
            if c2 != c:
                continue
            x, result = recoupled_xsymbol(spec((s, "i"), (t, "i"), (c, "o")), spec((c, "i"), (u, "i"), (v, "o")),
                                          Contraction([2], [0]))
            expected = [1 / math.sqrt(c + 1) if config[0] == c else 0.0 for config in result.om_configurations()]
            worst = max(worst, float(np.abs(x[0, 0] - expected).max()))
            calls += 1
            pair = np.tensordot(left, right, axes=([2], [0]))
            key = (s, t, u, v)
            specs[key] = result
            out[key] = out.get(key, np.zeros(pair.shape + (result.om_dimension(),))) + pair[..., None] * x[0, 0]
    return out, specs, calls, worst


def exchange_eigenvalues(ta: int, td: int) -> dict[int, float]:
    """S_a.S_d on (a d -> c'), for every c', from one X-symbol: A = (a in, d in, a in; d out) joined
    with B = (d in, 1 in; d out) on d and d gives sqrt(2c'+1) (-1)^(3c'-a-d+1) {a d c'; d a 1} in the
    row c' (sixj_from_xsymbol.py), and S_a.S_d = (-1)^(a+d+c') <a||S||a> <d||S||d> {a a 1; d d c'}
    with <j||S||j> = sqrt(j(j+1)(2j+1)): the phases meet as -1."""
    a = spec((ta, "i"), (td, "i"), (ta, "i"), (td, "o"))
    x, _ = recoupled_xsymbol(a, spec((td, "i"), (2, "i"), (td, "o")), Contraction([1, 3], [2, 0]))
    ja, jd = ta / 2, td / 2
    reduced = math.sqrt(ja * (ja + 1) * (2 * ja + 1) * jd * (jd + 1) * (2 * jd + 1))
    return {config[0]: -reduced * float(x[i, 0, 0]) / math.sqrt(config[0] + 1)
            for i, config in enumerate(a.om_configurations())}


def gate_diagonal(key: tuple[int, ...], configs: dict[tuple[int, ...], list[int]],
                  eigenvalues: dict[tuple[int, int], dict[int, float]]) -> Array:
    """S_a.S_d on the OM axis of the sector key = (a, d, b, e): one eigenvalue a configuration."""
    return np.array([eigenvalues[(key[0], key[1])][c] for c in configs[key]])


def exchange_energy(blocks: Blocks, configs: dict[tuple[int, ...], list[int]],
                    eigenvalues: dict[tuple[int, int], dict[int, float]]) -> float:
    """<S_a.S_d> of the normalised state with blocks (a, d, b, e)."""
    weighted = sum(float(np.sum(np.sum(block * block, axis=(0, 1, 2, 3)) * gate_diagonal(key, configs, eigenvalues)))
                   for key, block in blocks.items())
    return weighted / norm2(blocks)


def norm2(blocks: Blocks) -> float:
    """The squared norm of the dense tensor: the canonical bases' columns are orthonormal."""
    return sum(float(np.sum(b * b)) for b in blocks.values())


def main() -> None:
    started = time.perf_counter()
    rng = np.random.default_rng(2026)
    w1, w2 = random_isometry(rng), random_isometry(rng)
    worst_input = max(isometry_error(w1), isometry_error(w2))

    # Theta = W1 W2 over c: an isometry (a, b, d) -> e, so Theta^T Theta on e is the identity.
    theta, theta_specs, symbols, x_worst = contract(w1, w2)
    norm_theta = norm2(theta)
    norm_expected = sum((te + 1) * DEG for te in BOND)  # sum over e of (2e+1) D_e
    print(f"Theta = W1 W2: {len(theta)} sectors (a, b, d, e), bond spins 2j = {BOND[0]}..{BOND[-1]}, "
          f"{sum(b.shape[-1] for b in theta.values())} OM blocks")
    print(f"  X = 1/sqrt(2c+1) at the configuration of c: largest deviation {x_worst:.1e}")
    print(f"  Theta^T Theta on every e = sum theta^T theta / (2e+1) = identity: largest deviation "
          f"{isometry_error(theta):.1e}")
    print(f"  |Theta|^2 = {norm_theta:.6f} = sum over e of (2e+1) D_e = {norm_expected}")

    # Permute (a, b, d; e) -> (a, d, b; e): the first intermediate spin becomes c', a with d.
    permuted: Blocks = {}
    configs: dict[tuple[int, ...], list[int]] = {}
    for (ta, tb, td, te), block in theta.items():
        r, new_spec = recoupled_rsymbol(theta_specs[(ta, tb, td, te)], [0, 2, 1, 3])
        permuted[(ta, td, tb, te)] = np.tensordot(block.transpose(0, 2, 1, 3, 4), r, axes=([4], [0]))
        configs[(ta, td, tb, te)] = [config[0] for config in new_spec.om_configurations()]
    symbols += len(theta)

    # The gate exp(-tau S_a.S_d), diagonal in c', its eigenvalues from X-symbols.
    eigenvalues = {(ta, td): exchange_eigenvalues(ta, td) for ta in BOND for td in BOND}
    symbols += len(eigenvalues)
    known = max(abs(lam - ((c / 2) * (c / 2 + 1) - (ta / 2) * (ta / 2 + 1) - (td / 2) * (td / 2 + 1)) / 2)
                for (ta, td), column in eigenvalues.items() for c, lam in column.items())
    gated = {key: block * np.exp(-TAU * gate_diagonal(key, configs, eigenvalues)) for key, block in permuted.items()}
    scale = 1 / math.sqrt(norm2(gated))  # the state normalised again after the gate
    gated = {key: block * scale for key, block in gated.items()}
    print(f"Gate exp(-{TAU} S_a.S_d) on c' = |a-d|..a+d: eigenvalues from X-symbols against "
          f"[c'(c'+1) - a(a+1) - d(d+1)]/2: largest difference {known:.1e}")

    # Split by an SVD per sector c': rows (a, d), columns (b, e).
    pieces: dict[int, dict[tuple[tuple[int, int], tuple[int, int]], Array]] = {}
    for (ta, td, tb, te), block in gated.items():
        for i, c in enumerate(configs[(ta, td, tb, te)]):
            pieces.setdefault(c, {})[((ta, td), (tb, te))] = block[..., i]
    svds: dict[int, tuple[list[tuple[int, int]], list[tuple[int, int]], Array, Array, Array]] = {}
    ranked: list[tuple[float, int, int]] = []
    for c, by_pair in pieces.items():
        rows = sorted({pair[0] for pair in by_pair})
        cols = sorted({pair[1] for pair in by_pair})
        matrix = np.zeros((len(rows) * DEG * DEG, len(cols) * DEG * DEG))
        for (row, col), piece in by_pair.items():
            i, j = rows.index(row) * DEG * DEG, cols.index(col) * DEG * DEG
            matrix[i:i + DEG * DEG, j:j + DEG * DEG] = piece.reshape(DEG * DEG, DEG * DEG)
        u, s, vt = np.linalg.svd(matrix, full_matrices=False)
        svds[c] = (rows, cols, u, s, vt)
        # The dense tensor's singular values are s / sqrt(2c'+1), each 2c'+1 times.
        ranked += [(float(value) / math.sqrt(c + 1), c, k) for k, value in enumerate(s)]
    ranked.sort(reverse=True)
    # Kept in that order while the new bond's dense dimension, sum of (2c'+1), stays within CHI.
    kept_count: dict[int, int] = {}
    dimension = 0
    for _, c, _ in ranked:
        if dimension + c + 1 > CHI:
            break
        kept_count[c] = kept_count.get(c, 0) + 1
        dimension += c + 1
    kept = sum(kept_count.values())
    kept_weight = sum(float(np.sum(svds[c][3][:k] ** 2)) for c, k in kept_count.items())
    total_weight = sum(float(np.sum(svd[3] ** 2)) for svd in svds.values())
    discarded = total_weight - kept_weight

    new_w1: Blocks = {}
    new_w2: Blocks = {}
    for c, k in kept_count.items():
        rows, cols, u, s, vt = svds[c]
        for i, (ta, td) in enumerate(rows):
            new_w1[(ta, td, c)] = math.sqrt(c + 1) * u[i * DEG * DEG:(i + 1) * DEG * DEG, :k].reshape(DEG, DEG, k)
        centre = s[:k, None] * vt[:k]
        for j, (tb, te) in enumerate(cols):
            new_w2[(c, tb, te)] = centre[:, j * DEG * DEG:(j + 1) * DEG * DEG].reshape(k, DEG, DEG)
    print(f"Split by SVD in {len(svds)} sectors c': {kept} of {len(ranked)} singular values kept (dense bond "
          f"dimension {dimension}), in {len(kept_count)} sectors 2c' = {min(kept_count)}..{max(kept_count)}")
    print(f"  norm identity: |gated|^2 = {norm2(gated):.6f} = kept {kept_weight:.6f} + discarded {discarded:.6f}")

    # Rebuild W1' W2' over c' and compare: the difference is the discarded weight, nothing more.
    rebuilt, _, calls, x_worst_new = contract(new_w1, new_w2)
    symbols += calls
    error = sum(float(np.sum((gated[key] - rebuilt.get(key, 0.0)) ** 2)) for key in gated)
    print(f"  rebuilt W1' W2' against the gated tensor: |difference|^2 = {error:.6f} (discarded {discarded:.6f})")
    print(f"  W1' is an isometry: largest deviation {isometry_error(new_w1):.1e}")
    print(f"<S_a.S_d> {exchange_energy(permuted, configs, eigenvalues):.6f} before the step, "
          f"{exchange_energy(rebuilt, configs, eigenvalues):.6f} after")
    seconds = time.perf_counter() - started
    print(f"{symbols} recoupled symbols in {seconds:.2f} s")

    failures = [name for name, value in [
        ("W1 and W2 are isometries", worst_input), ("X = 1/sqrt(2c+1)", max(x_worst, x_worst_new)),
        ("Theta^T Theta", isometry_error(theta)), ("|Theta|^2", abs(norm_theta - norm_expected) / norm_expected),
        ("eigenvalues", known / 100), ("norm identity", abs(norm2(gated) - total_weight) / total_weight),
        ("rebuilt", abs(error - discarded) / total_weight), ("W1' is an isometry", isometry_error(new_w1)),
    ] if not value < CHECK]
    if failures:
        raise SystemExit(f"failed: {', '.join(failures)}")
    print("every identity holds to 1e-12")


if __name__ == "__main__":
    main()
