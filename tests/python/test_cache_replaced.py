"""The cache database deleted or replaced while the process runs, as clearing the cache by hand or
test fixtures that reuse directory names do: the next calls work and write into the file that now
lies at the path, checked with a connection of Python's own sqlite3."""
import io
import os
import shutil
import sqlite3

import numpy as np
import pytest

from morvex import canonical_basis

from common import TABLE, db_path, read_records, spec, spin_key

FIRST = spec((1, "i"), (1, "i"), (2, "o"))
SECOND = spec((1, "i"), (1, "i"), (1, "i"), (1, "o"))
OTHER = spec((2, "i"), (2, "i"), (2, "o"))
OTHER_KEY = spin_key([2, 2, 2])


def keys(directory):
    return sorted(read_records(directory))


def another_cache_database(path):
    """A valid cache file made without morvex, holding a record for OTHER that no real basis has."""
    con = sqlite3.connect(path)
    con.execute(f"CREATE TABLE {TABLE} (spins BLOB PRIMARY KEY, data BLOB NOT NULL)")
    buf = io.BytesIO()
    np.save(buf, np.full((3, 3, 3, 1), 0.25))
    con.execute(f"INSERT INTO {TABLE} VALUES (?, ?)", (OTHER_KEY, buf.getvalue()))
    con.commit()
    con.close()


def delete_directory(d):
    shutil.rmtree(d)


def delete_and_recreate_directory(d):
    shutil.rmtree(d)
    os.mkdir(d)


def replace_file_by_empty_file(d):
    open(os.path.join(d, "new"), "wb").close()
    os.replace(os.path.join(d, "new"), db_path(d))


def replace_file_by_another_database(d):
    another_cache_database(os.path.join(d, "new"))
    os.replace(os.path.join(d, "new"), db_path(d))


@pytest.mark.parametrize("replace, other", [
    (delete_directory, False),
    (delete_and_recreate_directory, False),
    (replace_file_by_empty_file, False),
    (replace_file_by_another_database, True),
])
def test_next_calls_write_into_the_new_file(cache_dir, replace, other):
    db = db_path(cache_dir)
    first = canonical_basis(FIRST)
    old_inode = os.stat(db).st_ino
    replace(str(cache_dir))

    second = canonical_basis(SECOND)  # stored: this failed with "attempt to write a readonly database"
    assert os.stat(db).st_ino != old_inode
    assert keys(cache_dir) == sorted([spin_key(SECOND.get_spins())] + ([OTHER_KEY] if other else []))
    # The first record went with the old file: it is built and stored again, with the same bits.
    assert canonical_basis(FIRST).tobytes() == first.tobytes()
    assert canonical_basis(SECOND).tobytes() == second.tobytes()
    assert keys(cache_dir) == sorted([spin_key(FIRST.get_spins()), spin_key(SECOND.get_spins())] +
                                     ([OTHER_KEY] if other else []))
    if other:  # lookups read the new file too
        assert np.all(canonical_basis(OTHER) == 0.25)


def test_a_replaced_database_that_cannot_be_opened_fails_every_call_until_removed(cache_dir):
    canonical_basis(FIRST)
    shutil.rmtree(cache_dir)
    cache_dir.write_text("a regular file where the directory was")
    for _ in range(2):
        with pytest.raises(RuntimeError) as exc:
            canonical_basis(SECOND)
        assert exc.value.args[0].startswith("Cache error: Failed to create cache directory: ")
    cache_dir.unlink()
    canonical_basis(SECOND)
    assert keys(cache_dir) == [spin_key(SECOND.get_spins())]
