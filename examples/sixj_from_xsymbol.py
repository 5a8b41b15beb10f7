r"""Wigner 6j symbols read off X-symbols, checked against SymPy's exact values.

One X-symbol gives a whole column of 6j symbols. Contract

    A = (j1 in, j2 in, j3 in; J out)   OM index: j12, the coupling of j1 and j2 in A's tree
    B = (J in, y in; j2 out)           one OM configuration

over Contraction([1, 3], [2, 0]) (A's j2 with B's j2, A's J with B's J). The result C has the
free edges (j1 in, j3 in, y in), one OM configuration, and

    X[j12, 0, 0] = (-1)^(3 j12 - j2 - j3 + y) * sqrt(2 j12 + 1) * {j1 j2 j12; J j3 y}.

Derivation. Write <a α; b β|c γ> for a Clebsch-Gordan coefficient. The canonical bases (all
edges incoming but the last, each tree divided by sqrt(2 j_last + 1)) are

    K_A = sum_m12 <j1 m1; j2 m2|j12 m12> <j12 m12; j3 m3|J M> / sqrt(2J + 1),
    K_B = <J M; y my|j2 m2> / sqrt(2 j2 + 1),
    K_C = (-1)^(y - my) <j1 m1; j3 m3|y -my> / sqrt(2y + 1),

the last one with C's last edge turned incoming by the direction flip. The X-symbol is the sum
over every magnetic number of K_A K_B K_C, the joined edges sharing theirs. With
<a α; b β|c γ> = (-1)^(a - b + γ) sqrt(2c + 1) (a b c; α β -γ), the four square roots
sqrt(2 j12 + 1) sqrt(2J + 1) sqrt(2 j2 + 1) sqrt(2y + 1) meet the three normalisers: only
sqrt(2 j12 + 1) is left. That is the square-root factor. What remains is the sum over all m of

    (-1)^E (j1 j2 j12; m1 m2 -m12) (j12 j3 J; m12 m3 -M) (J y j2; M my -m2) (j1 j3 y; m1 m3 my),
    E = (j1 - j2 + m12) + (j12 - j3 + M) + (J - y + m2) + (j1 - j3 - my) + (y - my),

the last term being the flip's phase. Reorder the columns and reverse the signs of the m's of
these 3j symbols (each step costs (-1)^(sum of its three j)) until they are the four of the
definition {a b c; d e f} = sum_m (-1)^(sum_k (j_k - m_k)) (a b c; -ma -mb -mc)
(a e f; ma -me mf) (d b f; md mb -mf) (d e c; -md me mc), with (a b c; d e f) = (j1 j2 j12;
J j3 y), ma = m1, mb = m2, mc = -m12, md = -M, me = -m3, mf = my. Only the first one costs a
phase, (-1)^(j1 + j2 + j12); the other three steps cost (-1)^(2 (sum of three j)) = 1. The
m-dependent remainder of the phases cancels on the 3j symbols' support (m1 + m2 = m12,
m12 + m3 = M, M + my = m2, m1 + m3 + my = 0) up to (-1)^(2 m1 + 2 m2) = (-1)^(2 j1 + 2 j2),
which leaves

    (-1)^(j2 + j12 - 3 j3 - y) = (-1)^(3 j12 - j2 - j3 + y),

the two exponents differing by -2 (j12 + j3) + 2 (j2 - y), an even number whenever the triangles
(j12 j3 J) and (J y j2) close. This script checks the formula on every entry of every column for
doubled spins up to a bound, against SymPy's exact 6j symbols.

Run: python examples/sixj_from_xsymbol.py [max doubled spin]
"""
import importlib
import math
import sys
from collections.abc import Callable
from fractions import Fraction
from typing import SupportsFloat

from morvex import CGSpec, Contraction, Edge, Spin, compute_xsymbol

# SymPy ships no type information; the one function used is named here with its types.
wigner_6j: Callable[..., SupportsFloat] = getattr(importlib.import_module("sympy.physics.wigner"), "wigner_6j")


def half(twice: int) -> Fraction:
    return Fraction(twice, 2)


def column(t1: int, t2: int, t3: int, total: int, y: int) -> list[tuple[int, float]]:
    """(2 j12, X[j12, 0, 0]) for every j12 of A; doubled spins throughout."""
    a = CGSpec.from_edges([Edge.incoming(Spin(t1)), Edge.incoming(Spin(t2)), Edge.incoming(Spin(t3)),
                           Edge.outgoing(Spin(total))])
    b = CGSpec.from_edges([Edge.incoming(Spin(total)), Edge.incoming(Spin(y)), Edge.outgoing(Spin(t2))])
    x, c = compute_xsymbol(a, b, Contraction([1, 3], [2, 0]))
    assert c.get_spins() == [t1, t3, y] and x.shape == (a.om_dimension(), 1, 1)
    return [(config[0], float(x[i, 0, 0])) for i, config in enumerate(a.om_configurations())]


def six_j(t1: int, t2: int, t12: int, total: int, t3: int, y: int) -> float:
    """{j1 j2 j12; J j3 y} from SymPy's exact value, rounded once to a float."""
    return float(wigner_6j(half(t1), half(t2), half(t12), half(total), half(t3), half(y)))


def closes(a: int, b: int, c: int) -> bool:
    return abs(a - b) <= c <= a + b and (a + b + c) % 2 == 0


def main() -> None:
    bound = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    spins = range(bound + 1)
    columns = entries = 0
    worst = 0.0
    for t1 in spins:
        for t2 in spins:
            for t3 in spins:
                for total in spins:
                    for y in spins:
                        # A needs some j12 with (j1 j2 j12) and (j12 j3 J); B needs (J y j2),
                        # C (j1 j3 y). Outside these the 6j symbol is zero by its triangles.
                        if not closes(total, y, t2) or not closes(t1, t3, y) or not any(
                                closes(t1, t2, t12) and closes(t12, t3, total) for t12 in range(t1 + t2 + 1)):
                            continue
                        columns += 1
                        for t12, x in column(t1, t2, t3, total, y):
                            phase = -1.0 if (3 * t12 - t2 - t3 + y) // 2 % 2 else 1.0
                            predicted = phase * math.sqrt(t12 + 1) * six_j(t1, t2, t12, total, t3, y)
                            worst = max(worst, abs(x - predicted))
                            entries += 1
    print(f"{entries} 6j symbols from {columns} X-symbols (doubled spins up to {bound})")
    print(f"largest difference from SymPy's exact values: {worst:.1e}")
    t1, t2, t3, total, y = 2, 2, 2, 2, 2
    print(f"column j1 = j2 = j3 = J = y = 1: j12 -> X, (-1)^(3 j12 - j2 - j3 + y) sqrt(2 j12 + 1) {{6j}}")
    for t12, x in column(t1, t2, t3, total, y):
        phase = -1.0 if (3 * t12 - t2 - t3 + y) // 2 % 2 else 1.0
        print(f"  j12 = {half(t12)}: {x:+.6f} {phase * math.sqrt(t12 + 1) * six_j(t1, t2, t12, total, t3, y):+.6f}")
    if worst > 1e-14:
        raise SystemExit("an X-symbol differs from its 6j symbol")
    print("every X-symbol equals its 6j symbol with the phase and factor derived above")


if __name__ == "__main__":
    main()
