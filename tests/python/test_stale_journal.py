"""A process killed while it writes a cache leaves a rollback journal, and the next process plays
it back into the file it belongs to, known by the identity written into the file's header when the
file was made (VACUUM keeps it, so a prune killed in its commit is rolled back like a store). A
journal of another file (a cache copied or rebuilt in its place, a clone of the same prebuilt cache
that went its own way, a transaction that began on an empty database) is refused with a cache
error naming what to remove: rolling it back there would mix pages of two databases into wrong
bases or a malformed file. The judgement keeps other processes out of the file until it is done."""
import io
import json
import os
import shutil
import signal
import struct
import time
from pathlib import Path

import numpy as np
import pytest

import morvex

from common import (CACHE_FILE, connect_db, db_path, file_digest, integrity, journal_path, kill_during_large_store,
                    read_records, run_python, spec, start_python, store_bases)

SMALL = [[2, 2, 2], [1, 1, 2], [2, 2, 2, 2]]
JOURNAL_MAGIC = bytes.fromhex("d9d505f920a163d7")


def refusal(cache, why):
    journal, db = journal_path(cache), db_path(cache)
    return (f"Cache error: Failed to open database: {journal} is a rollback journal of another database than {db} "
            f"({why}): remove {journal} (or the whole cache directory) and the cache can be used again")


def check_orthonormal(basis):
    columns = basis.reshape(-1, basis.shape[-1])
    np.testing.assert_allclose(columns.T @ columns, np.eye(basis.shape[-1]), atol=1e-12)


def test_journal_of_a_killed_store_is_rolled_back_into_its_own_file(cache_dir):
    store_bases(cache_dir, SMALL)
    before = read_records(cache_dir)
    kill_during_large_store(cache_dir)
    check_orthonormal(morvex.canonical_basis(spec((2, "i"), (2, "i"), (2, "i"), (2, "i"))))
    assert not os.path.exists(journal_path(cache_dir))
    assert integrity(cache_dir) == "ok"
    assert read_records(cache_dir) == before


def copy_over(source, cache):
    shutil.copyfile(db_path(source), db_path(cache))


@pytest.mark.parametrize("replace", ["copied in", "copied in, same history", "clone of one prebuilt cache",
                                     "deleted and rebuilt"])
def test_journal_of_another_file_is_refused_until_removed(cache_dir, tmp_path, replace):
    elsewhere = tmp_path / "elsewhere"
    if replace == "clone of one prebuilt cache":
        # Both nodes start from copies of one file; the other one stores a record more.
        store_bases(tmp_path / "prebuilt", SMALL[:1])
        for node in (cache_dir, elsewhere):
            node.mkdir(exist_ok=True)
            copy_over(tmp_path / "prebuilt", node)
            store_bases(node, SMALL[:1])
        store_bases(elsewhere, SMALL[1:2])
    else:
        # The same number of equal-sized stores: page 1 is the same but for the identity.
        store_bases(cache_dir, SMALL[:1])
        store_bases(elsewhere, SMALL[:1] if replace == "copied in, same history" else SMALL)
    kill_during_large_store(cache_dir)
    db, journal = db_path(cache_dir), journal_path(cache_dir)
    if replace == "deleted and rebuilt":
        # Deleted alone while its journal stays; a process without the journal in its way (as
        # when the directory was copied without it) builds the file anew.
        os.unlink(db)
        os.rename(journal, tmp_path / "kept")
        store_bases(cache_dir, SMALL)
        os.rename(tmp_path / "kept", journal)
    else:
        copy_over(elsewhere, cache_dir)
    file_before = file_digest(db)
    for _ in range(2):
        with pytest.raises(RuntimeError) as exc:
            morvex.canonical_basis(spec((2, "i"), (2, "i"), (2, "i")))
        assert exc.value.args[0] == refusal(cache_dir, "it was written for another cache file")
    assert file_digest(db) == file_before and os.path.exists(journal)
    os.unlink(journal)
    for spins in SMALL:
        check_orthonormal(morvex.canonical_basis(spec(*[(t, "i") for t in spins])))
    assert integrity(cache_dir) == "ok"


def handmade_journal(db, page, change, original_pages=None):
    """A journal that saved `page` of `db` (changed by `change` bytes at its end when asked; no
    page at all for page None), written as a process working without sync writes it: header, then
    one record to the end. It states the file's size, or `original_pages`."""
    with open(db, "rb") as f:
        data = f.read()
    page_size = 65536
    pages = len(data) // page_size if original_pages is None else original_pages
    nonce = 12345
    header = JOURNAL_MAGIC + struct.pack(">IIIII", 0xFFFFFFFF, nonce, pages, 512, page_size)
    record = b""
    if page is not None:
        saved = bytearray(data[(page - 1) * page_size:page * page_size])
        if change:
            saved[-change:] = bytes(b ^ 0xFF for b in saved[-change:])
        checksum = (nonce + sum(saved[i] for i in range(page_size - 200, 0, -200))) & 0xFFFFFFFF
        record = struct.pack(">I", page) + saved + struct.pack(">I", checksum)
    with open(str(db) + "-journal", "wb") as f:
        f.write(header.ljust(512, b"\0") + record)


@pytest.mark.parametrize("change, refused", [(0, False), (300, True)], ids=["same pages", "other pages"])
def test_journal_without_the_first_page_belongs_where_its_pages_still_lie(cache_dir, change, refused):
    # A transaction that has not written the file yet saved only pages that still lie in it
    # unchanged (page 1 comes first whenever the file is to be written); a journal whose pages
    # differ from the file's was left by another.
    store_bases(cache_dir, SMALL)
    db = db_path(cache_dir)
    handmade_journal(db, 2, change)
    file_before = file_digest(db)
    s = spec((2, "i"), (2, "i"), (2, "i"))
    if refused:
        with pytest.raises(RuntimeError, match="its saved pages are not this file's"):
            morvex.canonical_basis(s)
        assert file_digest(db) == file_before
        os.unlink(journal_path(cache_dir))
    check_orthonormal(morvex.canonical_basis(s))
    assert not os.path.exists(journal_path(cache_dir))
    assert file_digest(db) == file_before


def test_journal_of_a_transaction_on_an_empty_database_is_refused(cache_dir):
    # Left by a store killed at the first write of a new cache by an earlier version, which made
    # the file in that transaction: played back, it would truncate a populated cache to nothing.
    # The library now makes every file complete before it bears its name.
    store_bases(cache_dir, SMALL)
    records = read_records(cache_dir)
    handmade_journal(db_path(cache_dir), None, 0, original_pages=0)
    file_before = file_digest(db_path(cache_dir))
    with pytest.raises(RuntimeError) as exc:
        morvex.canonical_basis(spec((2, "i"), (2, "i"), (2, "i")))
    assert exc.value.args[0] == refusal(cache_dir, "it began on an empty database")
    assert file_digest(db_path(cache_dir)) == file_before
    os.unlink(journal_path(cache_dir))
    check_orthonormal(morvex.canonical_basis(spec((2, "i"), (2, "i"), (2, "i"))))
    assert read_records(cache_dir) == records


# --- the identity ------------------------------------------------------------------------------

def header_identity(cache):
    with open(db_path(cache), "rb") as f:
        header = f.read(100)
    user_version, application_id = struct.unpack(">I", header[60:64])[0], struct.unpack(">I", header[68:72])[0]
    return application_id, user_version


def test_a_new_cache_is_made_whole_with_its_own_identity_and_a_copy_gets_another(tmp_path):
    first, second, copy = tmp_path / "first", tmp_path / "second", tmp_path / "copy"
    store_bases(first, SMALL[:1])
    store_bases(second, SMALL[:1])
    identities = {header_identity(first)[0], header_identity(second)[0]}
    assert len(identities) == 2 and 0 not in identities
    for cache in (first, second):
        # The inode of the file the identity was drawn for; the library's page size, no auto-vacuum.
        assert header_identity(cache)[1] == os.stat(db_path(cache)).st_ino & 0xFFFFFFFF
        assert sorted(os.listdir(cache)) == [CACHE_FILE]
        with connect_db(cache, read_only=True) as con:
            assert [con.execute(f"PRAGMA {p}").fetchone()[0] for p in ("page_size", "auto_vacuum")] == [65536, 0]
    copy.mkdir()
    copy_over(first, copy)
    records = read_records(copy)
    store_bases(copy, SMALL[:1])  # the first process that opens the copy gives it an identity of its own
    assert header_identity(copy)[0] not in identities | {0}
    assert header_identity(copy)[1] == os.stat(db_path(copy)).st_ino & 0xFFFFFFFF
    assert read_records(copy) == records and integrity(copy) == "ok"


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
    con = sqlite3.connect(os.environ["KILLED_DB"])
    print(json.dumps(con.execute("PRAGMA integrity_check").fetchall()))
"""


def kill_during_a_store(cache, nth):
    """Starts a process that stores the KILL_SPINS bases and kills it while its nth write
    transaction is open (its rollback journal exists). True when the journal outlived it."""
    journal = Path(journal_path(cache))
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
        out = run_python(CHECK_RECORDS % (KILL_SPINS,), MORVEX_CACHE_PATH=killed, REFERENCE_CACHE=reference,
                         KILLED_DB=db_path(killed))
        assert json.loads(out) == [["ok"]]
        assert not os.path.exists(journal_path(killed))
    # At least one kill came while the transaction was open, not just after it.
    assert any(hot), hot


# --- a prune killed in its VACUUM ----------------------------------------------------------------

# Deletes every other record, then rewrites the file (as `morvex-cache prune` does) with SQLite
# of its own; "vacuum" is printed as the VACUUM begins.
PRUNE = """
    import os, sqlite3
    con = sqlite3.connect(os.environ["DB"], isolation_level=None)
    keys = [k for (k,) in con.execute("SELECT spins FROM cgbasis ORDER BY spins")]
    con.executemany("DELETE FROM cgbasis WHERE spins = ?", [(k,) for k in keys[::2]])
    print("vacuum", flush=True)
    con.execute("VACUUM")
"""


def hot(journal):
    """True when `journal` holds a header, so that SQLite would play it back."""
    try:
        with open(journal, "rb") as f:
            return f.read(8) == JOURNAL_MAGIC
    except FileNotFoundError:
        return False


def kill_during_vacuum_commit(cache, written):
    """Kills a prune once its VACUUM's journal has a header and, when `written`, once the VACUUM
    has written its page 1 into the file (a new change counter, fewer pages: the state a check
    by resemblance took for another database's). True when the journal outlived it."""
    db, journal = db_path(cache), journal_path(cache)
    with open(db, "rb") as f:
        first_page = f.read(100)
    pages = struct.unpack(">I", first_page[28:32])[0]
    child = start_python(PRUNE, DB=db)
    assert child.stdout.readline() == "vacuum\n", child.communicate()[1]
    deadline = time.monotonic() + 60
    while child.poll() is None and time.monotonic() < deadline:
        if hot(journal):
            if not written:
                break
            with open(db, "rb") as f:
                now = f.read(100)
            if now[24:28] != first_page[24:28] and struct.unpack(">I", now[28:32])[0] < pages:
                break
    child.send_signal(signal.SIGKILL)
    child.communicate(timeout=60)
    return hot(journal)


@pytest.mark.parametrize("written", [False, True], ids=["journal written", "file being rewritten"])
def test_vacuum_killed_in_its_commit_is_rolled_back_with_every_record(cache_dir, written):
    # Records of 1 to 4 MB: the VACUUM takes long enough to be caught in its commit.
    spin_lists = [[1] * 10, [1, 1, 1, 1, 2, 2, 2, 2], [2] * 7, [1] * 12, [2, 2, 2], [1, 1, 2]]
    store_bases(cache_dir, spin_lists)
    for attempt in range(10):
        before = read_records(cache_dir)
        if kill_during_vacuum_commit(cache_dir, written):
            break
    else:
        pytest.skip("the VACUUM finished before it could be killed")
    # The next call rolls the journal back as SQLite would: every record the deletes left, and
    # the one it reads among them.
    kept = dict(sorted(before.items())[1::2])
    key = next(iter(kept))
    *inner, last = struct.unpack(f"<{len(key) // 4}i", key)
    stored = morvex.canonical_basis(spec(*[(t, "i") for t in inner], (last, "o")))
    assert not os.path.exists(journal_path(cache_dir))
    assert integrity(cache_dir) == "ok"
    after = read_records(cache_dir)
    assert after == kept or after == before
    assert np.load(io.BytesIO(after[key])).tobytes() == stored.tobytes()


# --- processes racing one judgement ---------------------------------------------------------------

READ_ALL = """
    import os, sys, time
    import morvex
    from morvex import CGSpec, Edge, Spin
    while time.time() < float(os.environ["START"]):
        pass
    for spins in %r:
        morvex.canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins]))
    print("read", flush=True)
"""


def test_processes_opening_a_cache_together_wait_for_its_journal_to_be_rolled_back(cache_dir):
    spin_lists = SMALL + [[1] * 8, [2] * 5]
    store_bases(cache_dir, spin_lists)
    before = read_records(cache_dir)
    for _ in range(3):
        kill_during_large_store(cache_dir)
        start = f"{time.time() + 1.0}"
        children = [start_python(READ_ALL % (spin_lists,), MORVEX_CACHE_PATH=str(cache_dir), START=start)
                    for _ in range(4)]
        results = [child.communicate(timeout=120) for child in children]
        # Each read the file only after the journal was rolled back: none saw it torn.
        assert [c.returncode for c in children] == [0] * 4, [err for _, err in results]
        assert not os.path.exists(journal_path(cache_dir))
        assert read_records(cache_dir) == before
