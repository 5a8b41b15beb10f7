"""The library's main job, end to end from a fresh cache: a canonical basis, an X-symbol and an R-symbol.

Run: python examples/quickstart.py
"""
import os
import tempfile

import numpy as np

# A fresh cache directory, removed when the script ends, unless the caller chose one.
scratch: tempfile.TemporaryDirectory[str] | None = None
if "MORVEX_CACHE_PATH" not in os.environ:
    scratch = tempfile.TemporaryDirectory(prefix="morvex-cache-")
    os.environ["MORVEX_CACHE_PATH"] = scratch.name

from morvex import CGSpec, Contraction, Edge, Spin, canonical_basis, compute_rsymbol, compute_xsymbol  # noqa: E402

half, one = Spin(1), Spin(2)

# Four spin-1/2 edges, three in and one out: two OM configurations (first pair coupled to 0 or 1).
spec = CGSpec.from_edges([Edge.incoming(half)] * 3 + [Edge.outgoing(half)])
basis = canonical_basis(spec)
columns = basis.reshape(-1, basis.shape[-1])
print("canonical basis shape:", basis.shape)
print("columns orthonormal:", np.allclose(columns.T @ columns, np.eye(columns.shape[1])))

# Contract (1/2 x 1/2 -> 1) with (1 -> 1/2 x 1/2) over the spin-1 edge.
a = CGSpec.from_edges([Edge.incoming(half), Edge.incoming(half), Edge.outgoing(one)])
b = CGSpec.from_edges([Edge.incoming(one), Edge.outgoing(half), Edge.outgoing(half)])
x, c = compute_xsymbol(a, b, Contraction([2], [0]))
print("X-symbol shape:", x.shape, "values:", np.round(x.ravel(), 12))
print("contracted spec:", c, "spins", c.get_spins(), "directions", c.get_directions())

# Swap the first two edges of the four-edge spec: the singlet channel picks up a sign.
r, swapped = compute_rsymbol(spec, [1, 0, 2, 3])
print("R-symbol of swapping edges 0 and 1:")
print(np.round(r, 12))
database = os.path.join(os.environ["MORVEX_CACHE_PATH"], "cgbasis.db")
print("cache:", database + (" (a scratch directory, removed at exit)" if scratch else ""))
