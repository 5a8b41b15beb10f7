"""A process killed while storing leaves a database the next process reads whole: the rollback
journal left by the killed store is played back into the file it belongs to, and refused, with a cache error naming what to remove, when another database has taken that file's
place (a cache copied in, or the file deleted and built again): rolling it back there would mix
pages of two databases into wrong bases or a malformed file."""
import json
import os
import shutil
import signal
import sqlite3
import struct
import time
from pathlib import Path

import numpy as np
import pytest

import morvex

from common import file_digest, run_python, spec, start_python

# A 56 MB record: its store takes long enough to be killed halfway.
LARGE = "CGSpec.from_edges([Edge.incoming(Spin(1))] * 13 + [Edge.outgoing(Spin(1))])"
SMALL = [[2, 2, 2], [1, 1, 2], [2, 2, 2, 2]]
JOURNAL_MAGIC = bytes.fromhex("d9d505f920a163d7")


def build(cache, spin_lists):
    run_python(f"""
        import morvex
        from morvex import CGSpec, Edge, Spin
        for spins in {spin_lists}:
            morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins]))
    """, MORVEX_CACHE_PATH=str(cache))


def kill_during_large_store(cache):
    """Leaves `cache` with a hot journal: a child is killed while it writes the large record."""
    db, journal = cache / "cgbasis.db", cache / "cgbasis.db-journal"
    child = start_python(f"""
        import morvex
        from morvex import CGSpec, Edge, Spin
        print("ready", flush=True)
        morvex.canonical_basis({LARGE})
    """, MORVEX_CACHE_PATH=str(cache))
    assert child.stdout.readline() == "ready\n"
    deadline = time.monotonic() + 120
    while not (journal.exists() and db.stat().st_size > 20 << 20) and time.monotonic() < deadline:
        assert child.poll() is None, "the store ended before it could be killed"
        time.sleep(0.001)
    child.send_signal(signal.SIGKILL)
    child.wait()
    assert journal.stat().st_size > 0


def records(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        return {bytes(k) for (k,) in con.execute("SELECT spins FROM cgbasis")}


def check_orthonormal(basis):
    columns = basis.reshape(-1, basis.shape[-1])
    np.testing.assert_allclose(columns.T @ columns, np.eye(basis.shape[-1]), atol=1e-12)


def test_journal_of_a_killed_store_is_rolled_back_into_its_own_file(cache_dir):
    build(cache_dir, SMALL)
    before = records(cache_dir / "cgbasis.db")
    kill_during_large_store(cache_dir)
    check_orthonormal(morvex.canonical_basis(spec((2, "i"), (2, "i"), (2, "i"), (2, "i"))))
    assert not (cache_dir / "cgbasis.db-journal").exists()
    with sqlite3.connect(cache_dir / "cgbasis.db") as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert records(cache_dir / "cgbasis.db") == before


@pytest.mark.parametrize("replace", ["copied in", "deleted and rebuilt"])
def test_journal_of_another_file_is_refused_until_removed(cache_dir, tmp_path, replace):
    build(cache_dir, SMALL[:1])
    kill_during_large_store(cache_dir)
    db, journal = cache_dir / "cgbasis.db", cache_dir / "cgbasis.db-journal"
    if replace == "copied in":
        elsewhere = tmp_path / "elsewhere"
        build(elsewhere, SMALL)
        shutil.copyfile(elsewhere / "cgbasis.db", db)
    else:
        # Deleted alone while its journal stays; a process without the journal in its way (as
        # when the directory was copied without it) builds the file anew.
        db.unlink()
        journal.rename(cache_dir / "kept")
        build(cache_dir, SMALL)
        (cache_dir / "kept").rename(journal)
    file_before = file_digest(db)
    for _ in range(2):
        with pytest.raises(RuntimeError) as exc:
            morvex.canonical_basis(spec((2, "i"), (2, "i"), (2, "i")))
        assert exc.value.args[0] == (
            f"Cache error: Failed to open database: {journal} is a rollback journal of another database than {db} "
            f"(its saved first page is not this file's): remove {journal} (or the whole cache directory) and the "
            f"cache can be used again")
    assert file_digest(db) == file_before and journal.exists()
    journal.unlink()
    for spins in SMALL:
        check_orthonormal(morvex.canonical_basis(spec(*[(t, "i") for t in spins])))


def handmade_journal(db, page, change):
    """A journal that saved `page` of `db` (changed by `change` bytes at its end when asked),
    written as a process working without sync writes it: header, then one record to the end."""
    with open(db, "rb") as f:
        data = f.read()
    page_size = 65536
    saved = bytearray(data[(page - 1) * page_size:page * page_size])
    if change:
        saved[-change:] = bytes(b ^ 0xFF for b in saved[-change:])
    nonce = 12345
    checksum = (nonce + sum(saved[i] for i in range(page_size - 200, 0, -200))) & 0xFFFFFFFF
    header = JOURNAL_MAGIC + struct.pack(">IIIII", 0xFFFFFFFF, nonce, len(data) // page_size, 512, page_size)
    with open(str(db) + "-journal", "wb") as f:
        f.write(header.ljust(512, b"\0") + struct.pack(">I", page) + saved + struct.pack(">I", checksum))


@pytest.mark.parametrize("change, refused", [(0, False), (300, True)], ids=["same pages", "other pages"])
def test_journal_without_the_first_page_belongs_where_its_pages_still_lie(cache_dir, change, refused):
    # A transaction that has not written the file yet saved only pages that still lie in it
    # unchanged (page 1 comes first whenever the file is to be written); a journal whose pages
    # differ from the file's was left by another.
    build(cache_dir, SMALL)
    db = cache_dir / "cgbasis.db"
    handmade_journal(db, 2, change)
    file_before = file_digest(db)
    s = spec((2, "i"), (2, "i"), (2, "i"))
    if refused:
        with pytest.raises(RuntimeError, match="its saved pages are not this file's"):
            morvex.canonical_basis(s)
        assert file_digest(db) == file_before
        os.unlink(str(db) + "-journal")
    check_orthonormal(morvex.canonical_basis(s))
    assert not os.path.exists(str(db) + "-journal")
    assert file_digest(db) == file_before


# --- a process killed in any of its stores -----------------------------------------------------

# Bases of 8 to 60 MB, each a new record: every call ends in a write transaction of its own.
KILL_SPINS = [(1,) * 14, (2,) * 9, (1, 1, 1, 1, 2, 2, 2, 2, 2, 2), (2, 2, 2, 2, 2, 2, 1, 1, 1, 1),
              (3, 3, 3, 3, 3, 3, 2), (4,) * 6, (1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2)]

STORE_LOOP = """
    import morvex
    from morvex import CGSpec, Edge, Spin
    for spins in %r:
        morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins]))
"""

CHECK_RECORDS = """
    import json, os, sqlite3, morvex
    from morvex import CGSpec, Edge, Spin
    killed, reference = os.environ["MORVEX_CACHE_PATH"], os.environ["REFERENCE_CACHE"]
    for spins in %r:
        s = CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins])
        cached = morvex.canonical_basis(s)
        os.environ["MORVEX_CACHE_PATH"] = reference
        assert cached.tobytes() == morvex.canonical_basis(s).tobytes(), spins
        os.environ["MORVEX_CACHE_PATH"] = killed
    con = sqlite3.connect(os.path.join(killed, "cgbasis.db"))
    print(json.dumps(con.execute("PRAGMA integrity_check").fetchall()))
"""


def kill_during_a_store(cache, nth):
    """Starts a process that stores the KILL_SPINS bases and kills it while its nth write
    transaction is open (its rollback journal exists). True when the journal outlived it."""
    journal = Path(cache) / "cgbasis.db-journal"
    child = start_python(STORE_LOOP % (KILL_SPINS,), MORVEX_CACHE_PATH=cache)
    seen, present = 0, False
    deadline = time.monotonic() + 120
    while child.poll() is None and time.monotonic() < deadline:
        now = journal.exists()
        if now and not present:
            seen += 1
            if seen == nth:
                break
        present = now
        time.sleep(0.0002)
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate(timeout=60)
    assert child.returncode == -signal.SIGKILL, f"the process ended before its store {nth}: {err}"
    return journal.exists()


def test_process_killed_while_storing_leaves_a_readable_database(tmp_path):
    reference = str(tmp_path / "reference")
    hot = []
    for nth in (1, 3, 6):
        killed = str(tmp_path / f"killed-{nth}")
        hot.append(kill_during_a_store(killed, nth))
        # The next process reads every record without error (rolling the hot journal back first),
        # and what it reads, or builds and stores anew, is what a clean cache gives.
        out = run_python(CHECK_RECORDS % (KILL_SPINS,), MORVEX_CACHE_PATH=killed, REFERENCE_CACHE=reference)
        assert json.loads(out) == [["ok"]]
        assert not Path(killed, "cgbasis.db-journal").exists()
    # At least one kill came while the transaction was open, not just after it.
    assert any(hot), hot
