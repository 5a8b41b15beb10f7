"""Inputs at the edges of what the library can hold: specs of very many edges, intermediate spins
beyond 32 bits, calls whose memory exceeds the budget, and records larger than the cache accepts.
Everything that could kill the interpreter or needs a limit of its own runs in a child process."""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import morvex
from morvex import CGSpec, Edge, Spin

MODULE_DIR = str(Path(morvex.__file__).parent)


def run_python(code, **env):
    """Runs code in a fresh interpreter importing this morvex; (returncode, stdout, stderr)."""
    full_env = dict(os.environ, **env)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in (MODULE_DIR, full_env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=300)
    return done.returncode, done.stdout, done.stderr


def sanitized():
    """AddressSanitizer reserves terabytes of address space: address-space limits and RSS
    figures mean nothing under it."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# --- deep specs ----------------------------------------------------------------------------------

DEEP = """
    import threading, morvex
    from morvex import CGSpec, Edge, Spin, compute_conjugate
    def deep(n):
        s = CGSpec.from_edges([Edge.incoming(Spin(0))] * n)
        phase, conj = compute_conjugate(s)
        flipped = s.with_inverted_axes(range(0, n, 2))
        return s.om_dimension(), conj.om_dimension(), flipped.om_dimension(), phase
    print(*deep(100_000))
    # A thread's stack is small: a walk that recursed once per edge would overflow it.
    threading.stack_size(512 * 1024)
    out = []
    t = threading.Thread(target=lambda: out.append(deep(20_000)))
    t.start(); t.join()
    print(*out[0])
"""


def test_specs_of_very_many_edges_need_no_deep_stack():
    rc, out, err = run_python(DEEP)
    assert rc == 0, err
    assert out.splitlines() == ["1 1 1 1.0", "1 1 1 1.0"]


def test_a_long_chain_of_half_spins_keeps_its_configurations():
    # 2001 edges: a spin-1/2 chain closed by spin 1/2 and padded with spin 0 on the left keeps the
    # configurations of the short chain, shifted to the right.
    short = CGSpec.from_edges([Edge.incoming(Spin(1))] * 6)
    long = CGSpec.from_edges([Edge.incoming(Spin(0))] * 1995 + [Edge.incoming(Spin(1))] * 6)
    assert long.om_dimension() == short.om_dimension() == 5


# --- intermediate spins beyond 32 bits -----------------------------------------------------------

BIG = 2**31 - 1


@pytest.mark.parametrize("spins, message", [
    ([BIG, 2, BIG, 2],
     'Invalid CGSpec: Edge spins ["j=2147483647/2", "j=1", "j=2147483647/2", "j=1"] couple to intermediate '
     "spins up to j=2147483649/2, beyond the largest spin representable, j=2147483647/2"),
    ([BIG, 1, 0, BIG, 1, 2],
     'Invalid CGSpec: Edge spins ["j=2147483647/2", "j=1/2", "j=0", "j=2147483647/2", "j=1/2", "j=1"] couple '
     "to intermediate spins up to j=1073741824, beyond the largest spin representable, j=2147483647/2"),
])
def test_intermediate_spins_beyond_32_bits_are_invalid_input(spins, message, capfd):
    with pytest.raises(ValueError) as info:
        CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins])
    assert info.value.args == (message,)
    assert capfd.readouterr().err == ""


def test_largest_spins_that_stay_within_32_bits_are_accepted():
    s = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in (BIG, 2, BIG - 2, 0)])
    assert s.om_dimension() == 1
    s = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in (BIG - 1, 1, BIG, 0)])
    assert s.om_dimension() == 1
