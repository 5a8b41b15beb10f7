"""Many threads at once: the same results as one thread, in a cache they race to fill, and the
first uses of a process (the frame's lookups, NumPy's import) raced by eight threads."""
import random
import sqlite3
import threading

import numpy as np
import pytest

import morvex
from morvex import CGSpec, Contraction

from common import db_path, run_python, spec

SPEC_A = spec((1, "i"), (1, "i"), (2, "o"))
SPEC_B = spec((2, "i"), (1, "o"), (1, "o"))
SPEC4 = spec((1, "i"), (1, "i"), (1, "i"), (1, "i"))


def thread_workload():
    """(name, call) pairs covering bases of every size class, symbols and conjugation."""
    items = []
    for spins in [(1, 1), (2, 2, 2), (1, 1, 2), (1, 1, 1, 1), (2, 1, 2, 1), (3, 3, 2, 2), (1, 1, 1, 1, 1, 1),
                  (2, 2, 2, 2, 2)]:
        n = len(spins)
        for dirs in ("i" * n, "i" * (n - 1) + "o", ("io" * n)[:n]):
            edges = list(zip(spins, dirs))
            s = spec(*edges)
            items.append((f"basis {edges}", lambda s=s: morvex.canonical_basis(s)))
    items.append(("xsymbol", lambda: morvex.compute_xsymbol(SPEC_A, SPEC_B, Contraction([2], [0]))))
    six = spec(*[(1, "i")] * 6)
    items.append(("xsymbol 6x6", lambda: morvex.compute_xsymbol(six, six, Contraction([0, 1, 2], [3, 4, 5]))))
    items.append(("rsymbol", lambda: morvex.compute_rsymbol(SPEC4, [3, 1, 0, 2])))
    items.append(("rsymbol 6", lambda: morvex.compute_rsymbol(six, [5, 0, 4, 1, 3, 2])))
    items.append(("conjugate", lambda: morvex.compute_conjugate(SPEC_B)))
    return items


def fingerprint(result):
    if isinstance(result, tuple):
        return tuple(fingerprint(r) for r in result)
    if isinstance(result, np.ndarray):
        return (result.shape, result.dtype.str, result.tobytes())
    if isinstance(result, CGSpec):
        return (tuple(result.get_spins()), tuple(result.get_directions()), result.om_dimension())
    return result


def test_eight_threads_give_the_results_of_one(tmp_path, monkeypatch):
    items = thread_workload()
    expected = {name: fingerprint(call()) for name, call in items}
    # A fresh cache, so that the threads build and store the bases themselves, racing each other.
    monkeypatch.setenv("MORVEX_CACHE_PATH", str(tmp_path / "threads"))
    start = threading.Barrier(8)
    failures = []

    def work(seed):
        order = items * 3
        random.Random(seed).shuffle(order)
        start.wait()
        for name, call in order:
            try:
                if fingerprint(call()) != expected[name]:
                    failures.append(f"{name}: different result")
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(f"{name}: {e!r}")

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    with sqlite3.connect(db_path()) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


# Each child starts eight threads that wait at a barrier and then make the process's first use of
# something the module fetches once; they must neither deadlock nor disagree.
FIRST_USES = [
    # The first non-sequence argument makes the frame fetch collections.abc.Sequence.
    pytest.param("""
        import threading, morvex
        start = threading.Barrier(8)
        texts = set()
        def work():
            start.wait()
            for _ in range(50):
                try:
                    morvex.Contraction({1}, [0])
                except TypeError as e:
                    texts.add(str(e))
        threads = [threading.Thread(target=work) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(sorted(texts))
    """, "[\"argument 'axes_a': 'set' object is not an instance of 'Sequence'\"]", id="Sequence lookup"),
    # The first array returned imports NumPy; threads that race for it wait for one another
    # without holding the interpreter lock.
    pytest.param("""
        import sys, threading, morvex
        from morvex import CGSpec, Edge, Spin
        start, shapes = threading.Barrier(8), []
        def work(k):
            s = CGSpec.from_edges([Edge.incoming(Spin(1 + k % 3))] * 4)
            start.wait()
            shapes.append(morvex.canonical_basis(s).shape)
        assert "numpy" not in sys.modules
        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(sorted(shapes))
    """, str(sorted([(2,) * 5] * 3 + [(3,) * 5] * 3 + [(4,) * 5] * 2)), id="NumPy import"),
]


@pytest.mark.parametrize("code, expected", FIRST_USES)
def test_first_use_of_a_process_from_eight_threads_at_once(code, expected):
    assert run_python(code, timeout=120).strip() == expected
