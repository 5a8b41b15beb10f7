"""The cache tool and the rollback journal a killed process leaves: every command goes through the
library's judgement before it opens a file. A cache's own hot journal is rolled back (in place, or
in a temporary copy when the cache is read-only), so a killed job's cache is read and merged whole;
a journal of another database is refused with the library's message and nothing is written."""
import os
import shutil
import subprocess
import sys

import pytest

from common import (child_env, db_path, default_sigint, file_digest, integrity, journal_path, kill_during_large_store,
                    read_records, run_in_private_mounts, spin_key, store_bases)

NODE1 = [[2, 2, 2], [1, 1, 2]]
NODE2 = [[2, 2, 2], [2, 2, 2, 2]]


def tool(*args, cwd=None):
    """Runs `python -m morvex_cache args...`; (returncode, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-m", "morvex_cache", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300, env=child_env(), preexec_fn=default_sigint)
    return done.returncode, done.stdout, done.stderr


def keys(spin_lists):
    return {spin_key(s) for s in spin_lists}


@pytest.fixture
def killed_nodes(tmp_path):
    """Two nodes' caches copied back, node1 from a job killed while it stored a large record."""
    node1, node2 = tmp_path / "node1", tmp_path / "node2"
    store_bases(node1, NODE1)
    store_bases(node2, NODE2)
    kill_during_large_store(node1)
    return node1, node2


def test_merge_of_a_killed_jobs_cache_takes_every_committed_record(tmp_path, killed_nodes):
    node1, node2 = killed_nodes
    code, out, err = tool("merge", tmp_path / "merged", node1, node2)
    assert code == 0, err
    assert set(read_records(tmp_path / "merged")) == keys(NODE1 + NODE2)
    # node1's own journal was rolled back where it lies, as a morvex process would.
    assert not os.path.exists(journal_path(node1)) and integrity(node1) == "ok"
    assert set(read_records(node1)) == keys(NODE1)


@pytest.mark.parametrize("command", [["info"], ["verify"]])
def test_info_and_verify_read_a_killed_jobs_cache(killed_nodes, command):
    node1, _ = killed_nodes
    code, out, err = tool(*command, "--path", node1)
    assert code == 0, err
    assert "damaged" not in (out + err).lower()
    assert not os.path.exists(journal_path(node1)) and set(read_records(node1)) == keys(NODE1)


def test_a_read_only_cache_with_its_own_journal_is_read_from_a_rolled_back_copy(tmp_path, killed_nodes):
    node1, node2 = killed_nodes
    before = file_digest(db_path(node1)), file_digest(journal_path(node1))
    merged, mount_point = tmp_path / "merged", tmp_path / "read-only"
    mount_point.mkdir()
    out = run_in_private_mounts(
        f"mount --bind '{node1}' '{mount_point}' && mount -o remount,bind,ro '{mount_point}'",
        """
        import sys, morvex_cache
        sys.exit(morvex_cache.main(["merge", sys.argv[1], sys.argv[2], sys.argv[3]]))
        """.replace("sys.argv[1], sys.argv[2], sys.argv[3]", f"{str(merged)!r}, {str(mount_point)!r}, {str(node2)!r}"))
    assert "records added" in out
    assert set(read_records(merged)) == keys(NODE1 + NODE2)
    # The read-only cache and its journal are as they were; no copy is left behind.
    assert (file_digest(db_path(node1)), file_digest(journal_path(node1))) == before
    assert not [name for name in os.listdir(os.environ.get("TMPDIR", "/tmp")) if "rolled-back" in name]


@pytest.mark.parametrize("command", [["prune", "--spins", "1,1,1"], ["info"], ["merge", "DEST", "CACHE"]])
def test_a_journal_of_another_database_is_refused_by_every_command(tmp_path, command):
    cache, other = tmp_path / "cache", tmp_path / "other"
    store_bases(cache, NODE1)
    kill_during_large_store(cache)
    store_bases(other, NODE2)
    shutil.copyfile(db_path(other), db_path(cache))
    before = file_digest(db_path(cache))
    args = [str(tmp_path / "dest") if a == "DEST" else str(cache) if a == "CACHE" else a for a in command]
    if command[0] != "merge":
        args += ["--path", str(cache)]
    code, _, err = tool(*args)
    assert code == 1
    assert err.startswith("morvex-cache: error: cannot open ") and "is a rollback journal of another database" in err
    assert file_digest(db_path(cache)) == before and os.path.exists(journal_path(cache))


def test_caches_the_tool_creates_are_the_librarys(tmp_path):
    store_bases(tmp_path / "source", NODE2)
    code, _, err = tool("merge", tmp_path / "merged", tmp_path / "source")
    assert code == 0, err
    with open(db_path(tmp_path / "merged"), "rb") as f:
        header = f.read(100)
    assert header[68:72] != bytes(4)  # an identity of its own
    assert header[68:72] != open(db_path(tmp_path / "source"), "rb").read(72)[68:72]
    assert int.from_bytes(header[16:18], "big") == 1  # 65536-byte pages
    assert header[52:56] == bytes(4)  # no auto-vacuum
