"""The NumPy code a user would write by hand, shared by the benchmark scripts as their reference."""
import string

import numpy as np


def einsum_x(ka, kb, kc, na, nb, axes_a, axes_b):
    """The X-symbol from three canonical bases in memory: one einsum over every magnetic index."""
    letters = iter(string.ascii_letters)
    sa = [next(letters) for _ in range(na)]
    sb = [next(letters) for _ in range(nb)]
    for i, j in zip(axes_a, axes_b):
        sb[j] = sa[i]
    free = [sa[k] for k in range(na) if k not in axes_a] + [sb[k] for k in range(nb) if k not in axes_b]
    expr = f"{''.join(sa)}A,{''.join(sb)}B,{''.join(free)}C->ABC"
    return np.einsum(expr, ka, kb, kc, optimize=True)
