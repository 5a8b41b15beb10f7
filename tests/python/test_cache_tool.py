"""The morvex-cache command line, run as a user runs it (a child process, on a cache directory of
the test's own): what each subcommand prints and does to the database, judged through an
independent SQLite connection and through morvex reading the records back."""
import io
import os
import pathlib
import signal
import sqlite3
import struct
import subprocess
import sys
import time
from contextlib import closing

import numpy as np
import pytest

from common import child_env, default_sigint, run_python, spin_key

SPIN_LISTS = [[1, 1, 1, 1], [2, 2, 2], [1, 1, 1, 1, 1, 1], [3, 3], [2, 2, 2, 2]]


def tool(*args, cwd=None, check=True, **env):
    """Runs `python -m morvex_cache args...`; (returncode, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-m", "morvex_cache", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300, env=child_env(**env), preexec_fn=default_sigint)
    if check:
        assert done.returncode == 0, done.stderr
    return done.returncode, done.stdout, done.stderr


def records(cache):
    with closing(sqlite3.connect(cache / "cgbasis.db")) as db:
        return dict(db.execute("SELECT spins, data FROM cgbasis"))


def build(cache, spin_lists):
    """Fills a cache through morvex itself, in a child process (this process keeps its own)."""
    run_python(f"""
        import morvex
        for spins in {spin_lists!r}:
            edges = [morvex.Edge.incoming(morvex.Spin(t)) for t in spins[:-1]]
            morvex.canonical_basis(morvex.CGSpec.from_edges(edges + [morvex.Edge.outgoing(morvex.Spin(spins[-1]))]))
    """, MORVEX_CACHE_PATH=str(cache))


@pytest.fixture
def cache(tmp_path):
    path = tmp_path / "filled"
    build(path, SPIN_LISTS)
    return path


def change(cache, sql, *params):
    with closing(sqlite3.connect(cache / "cgbasis.db")) as db:
        db.execute(sql, params)
        db.commit()


def test_console_script_is_installed_beside_the_interpreter():
    script = pathlib.Path(sys.executable).parent / "morvex-cache"
    done = subprocess.run([script, "--help"], capture_output=True, text=True, env=child_env())
    assert done.returncode == 0 and "usage: morvex-cache" in done.stdout


@pytest.mark.parametrize("command", ["info", "verify", "prune", "merge", "prebuild"])
def test_every_subcommand_has_help(command):
    _, out, _ = tool(command, "--help")
    assert out.startswith(f"usage: morvex-cache {command}")


def test_info_lists_the_database_in_effect_and_the_largest_records(cache, tmp_path):
    # The path comes from MORVEX_CACHE_PATH, from --path before or after the command: one answer.
    outs = [tool("info", MORVEX_CACHE_PATH=str(cache))[1], tool("--path", cache, "info")[1],
            tool("info", "--path", cache, "--top", "2")[1]]
    assert f"database:  {cache}/cgbasis.db  (MORVEX_CACHE_PATH)" in outs[0]
    assert f"database:  {cache}/cgbasis.db  (--path)" in outs[1]
    sizes = {k: len(v) for k, v in records(cache).items()}
    for out in outs:
        assert f"records:   5, 5.7 kB of basis data ({sum(sizes.values())} bytes)" in out
    lines = outs[2].splitlines()
    largest = lines.index("largest 2:")
    # Largest first, with the shape read from the record's header and the doubled spins.
    assert (sizes[spin_key([1] * 6)], sizes[spin_key([2] * 4)]) == (2688, 2072)
    assert lines[largest + 2].split() == ["2.7", "kB", "(2,", "2,", "2,", "2,", "2,", "2,", "5)", "[1,", "1,", "1,", "1,", "1,", "1]"]
    assert lines[largest + 3].split() == ["2.1", "kB", "(3,", "3,", "3,", "3,", "3)", "[2,", "2,", "2,", "2]"]
    assert len(lines) == largest + 4


def test_default_cache_is_dot_morvex_in_the_working_directory(cache, tmp_path):
    (tmp_path / ".morvex").mkdir()
    os.link(cache / "cgbasis.db", tmp_path / ".morvex" / "cgbasis.db")
    env = child_env()
    env.pop("MORVEX_CACHE_PATH")
    done = subprocess.run([sys.executable, "-m", "morvex_cache", "info"], cwd=tmp_path, capture_output=True,
                          text=True, env=env)
    assert f"database:  {tmp_path}/.morvex/cgbasis.db  (default" in done.stdout


def damage(cache, how):
    """One record of the cache damaged in one way morvex would refuse to read."""
    spins = [2, 2, 2]
    good = records(cache)[spin_key(spins)]
    header = good[:128]
    values = {
        "truncated": good[:-8],
        "bytes left over": good + b"\0" * 8,
        "not NPY": b"hello world",
        "float32": header.replace(b"<f8", b"<f4") + good[128:],
        "wrong shape": header.replace(b"(3, 3, 3, 1)", b"(3, 3, 1, 3)") + good[128:],
    }
    if how == "text":
        change(cache, "UPDATE cgbasis SET data = 'some text' WHERE spins = ?", spin_key(spins))
    elif how == "bad key":
        change(cache, "INSERT INTO cgbasis VALUES (?, ?)", b"\1\0\0", good)
        return "key 010000"
    else:
        change(cache, "UPDATE cgbasis SET data = ? WHERE spins = ?", values[how], spin_key(spins))
    return str(spins)


@pytest.mark.parametrize("how", ["truncated", "bytes left over", "not NPY", "float32", "wrong shape", "text",
                                 "bad key"])
def test_verify_lists_damaged_records_and_leaves_them(cache, how):
    assert "5 records, 5 decode as morvex reads them" in tool("verify", "--path", cache)[1]
    shown = damage(cache, how)
    before = records(cache)
    code, out, _ = tool("verify", "--path", cache, check=False)
    assert code == 1
    damaged = [line for line in out.splitlines() if "DAMAGED" in line]
    assert len(damaged) == 1 and damaged[0].split("DAMAGED ")[1].startswith(shown + ":")
    assert records(cache) == before


def test_verify_accepts_what_morvex_accepts_and_rebuilds_bit_for_bit(cache):
    # A big-endian, Fortran-ordered record of the right shape is one morvex reads: sound.
    array = np.load(io.BytesIO(records(cache)[spin_key([1, 1, 1, 1])]))
    other = io.BytesIO()
    np.save(other, np.asfortranarray(array.astype(">f8")))
    change(cache, "UPDATE cgbasis SET data = ? WHERE spins = ?", other.getvalue(), spin_key([1, 1, 1, 1]))
    _, out, _ = tool("verify", "--path", cache)
    assert "5 records, 5 decode as morvex reads them" in out
    # Rebuilt, that record's bytes differ from a fresh build's; a changed value is caught too.
    good = records(cache)[spin_key([2, 2, 2, 2])]
    bad = good[:-8] + struct.pack("<d", struct.unpack("<d", good[-8:])[0] + 1e-16)
    change(cache, "UPDATE cgbasis SET data = ? WHERE spins = ?", bad, spin_key([2, 2, 2, 2]))
    code, out, _ = tool("verify", "--path", cache, "--rebuild", "5", check=False)
    assert code == 1
    assert "rebuilt 5 records: 3 identical bit for bit" in out
    assert sorted(line.split("DAMAGED ")[1] for line in out.splitlines() if "DAMAGED" in line) == [
        "[1, 1, 1, 1]: differs from a fresh build", "[2, 2, 2, 2]: differs from a fresh build"]


@pytest.mark.parametrize("command", [["info"], ["verify"], ["prune", "--larger-than", "0"]])
@pytest.mark.parametrize("state", ["missing", "not a database", "no table"])
def test_missing_or_damaged_cache_is_one_line_and_exit_1(tmp_path, command, state):
    path = tmp_path / "c"
    if state != "missing":
        path.mkdir()
        if state == "not a database":
            (path / "cgbasis.db").write_bytes(b"not a database at all" * 100)
        else:
            sqlite3.connect(path / "cgbasis.db").execute("CREATE TABLE other (x)").connection.close()
    code, out, err = tool(*command, "--path", path, check=False)
    expected = {"missing": f"no cache at {path}/cgbasis.db: the file does not exist",
                "not a database": f"damaged cache {path}/cgbasis.db: file is not a database",
                "no table": f"damaged cache {path}/cgbasis.db: it has no table cgbasis"}[state]
    assert (code, out, err) == (1, "", f"morvex-cache: error: {expected}\n")
    assert path.exists() == (state != "missing"), "a missing cache must not be created"


def test_prune_by_spins_and_by_size_then_reclaims_space(cache):
    _, out, _ = tool("prune", "--path", cache, "--spins", "2,2,2", "--spins", "[1, 1, 1, 1]", "--dry-run")
    assert "would delete 2 records" in out and len(records(cache)) == 5
    tool("prune", "--path", cache, "--spins", "2,2,2", "--spins", "[1, 1, 1, 1]", "--spins", "5,5")
    assert set(records(cache)) == {spin_key(s) for s in SPIN_LISTS} - {spin_key([2, 2, 2]), spin_key([1, 1, 1, 1])}
    # Larger than 1 kB: the six spin-1/2 and four spin-1 records go, and ten spin-1/2 edges (344 kB,
    # whose pages are then given back to the file system: the smaller records share pages).
    build(cache, [[1] * 10])
    before = (cache / "cgbasis.db").stat().st_size
    _, out, _ = tool("prune", "--path", cache, "--larger-than", "1k")
    assert out.startswith("deleted 3 records, 349.0 kB\n    344.2 kB  [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n      2.7 kB  [1, 1")
    assert set(records(cache)) == {spin_key([3, 3])}
    assert (cache / "cgbasis.db").stat().st_size <= before - 300_000
    with closing(sqlite3.connect(cache / "cgbasis.db")) as db:
        assert db.execute("PRAGMA freelist_count").fetchone() == (0,)
        assert db.execute("PRAGMA auto_vacuum").fetchone() == (2,)
    # morvex reads what is left and rebuilds what went, in the same cache.
    build(cache, SPIN_LISTS)
    assert records(cache).keys() == {spin_key(s) for s in SPIN_LISTS}


def test_prune_to_a_total_deletes_the_largest_first(cache):
    sizes = sorted(len(v) for v in records(cache).values())
    tool("prune", "--path", cache, "--max-total", str(sum(sizes[:3])))
    assert sorted(len(v) for v in records(cache).values()) == sizes[:3]
    code, _, err = tool("prune", "--path", cache, check=False)
    assert code == 1 and "prune needs --larger-than, --spins or --max-total" in err


def test_prune_waits_for_a_writer_and_does_not_disturb_a_reader(cache):
    """Another process holds the write lock for a second: prune waits for it instead of failing,
    and a process reading the cache meanwhile keeps working."""
    holder = subprocess.Popen([sys.executable, "-c", f"""
import sqlite3, time
db = sqlite3.connect({str(cache / 'cgbasis.db')!r}, isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(1.5)
db.execute("COMMIT")
"""], stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "locked\n"
    started = time.monotonic()
    tool("prune", "--path", cache, "--spins", "3,3")
    holder.wait()
    assert time.monotonic() - started > 1.0  # it waited for the lock
    assert spin_key([3, 3]) not in records(cache)
    build(cache, [[3, 3], [2, 2, 2]])


def test_merge_adds_missing_records_through_sqlite_and_refuses_different_bytes(cache, tmp_path):
    other = tmp_path / "other"
    build(other, [[2, 2, 2], [1, 1, 2], [4, 4, 4]])
    dest = tmp_path / "deep" / "merged"
    _, out, _ = tool("merge", dest, cache, other / "cgbasis.db")
    assert f"{cache}/cgbasis.db: 5 records added, 0 already there (identical)" in out
    assert f"{other}/cgbasis.db: 2 records added, 1 already there (identical)" in out
    merged = records(dest)
    assert merged == {**records(cache), **records(other)} and len(merged) == 7
    # The merged cache is one morvex reads, bit for bit what the parts hold.
    out = run_python("""
        import morvex, numpy
        spec = morvex.CGSpec.from_edges([morvex.Edge.incoming(morvex.Spin(4))] * 2 + [morvex.Edge.outgoing(morvex.Spin(4))])
        print(morvex.canonical_basis(spec).shape)
    """, MORVEX_CACHE_PATH=str(dest))
    assert out == "(5, 5, 5, 1)\n" and records(dest) == merged

    # A source whose record differs from the destination's is refused whole.
    bad = records(other)[spin_key([4, 4, 4])][:-8] + struct.pack("<d", 0.5)
    change(other, "UPDATE cgbasis SET data = ? WHERE spins = ?", bad, spin_key([4, 4, 4]))
    build(other, [[5, 5]])
    code, out, err = tool("merge", dest, other, check=False)
    assert code == 1
    assert f"{other}/cgbasis.db: NOT merged: 1 records differ from the destination's: [4, 4, 4]" in err
    assert "1 sources not merged" in err.splitlines()[-1]
    assert records(dest) == merged

    code, _, err = tool("merge", dest, tmp_path / "nowhere", check=False)
    assert code == 1 and err == f"morvex-cache: error: no cache at {tmp_path}/nowhere/cgbasis.db: the file does not exist\n"
    code, _, err = tool("merge", dest, dest, check=False)
    assert code == 1 and "is the destination itself" in err


SPEC_FILE = """\
# doubled spins, each with an optional direction
1 1 1 1
2i 2o 2o
1o 1i 1i 1o      # the same spin list as the first line: one record
[3, 3]
2, 2, 2, 2, 2, 2
"""


def test_prebuild_builds_what_is_missing_and_skips_what_is_stored(tmp_path):
    specs = tmp_path / "specs.txt"
    specs.write_text(SPEC_FILE)
    cache = tmp_path / "new" / "cache"
    build(cache, [[3, 3]])
    _, out, err = tool("prebuild", specs, "--path", cache)
    assert "4 spin lists: 1 already stored, 3 to build" in out
    assert "built 3 records" in out
    assert "records" in err and "100%" in err  # the progress bar on standard error
    assert records(cache).keys() == {spin_key(s) for s in [[1, 1, 1, 1], [2, 2, 2], [3, 3], [2] * 6]}
    _, out, _ = tool("prebuild", specs, "--no-progress", MORVEX_CACHE_PATH=str(cache))
    assert "4 spin lists: 4 already stored, 0 to build" in out
    # What prebuild stored is what morvex builds.
    fresh = tmp_path / "fresh"
    build(fresh, [[2] * 6])
    assert records(fresh)[spin_key([2] * 6)] == records(cache)[spin_key([2] * 6)]


@pytest.mark.parametrize("line, message", [
    ("1 1 x", "'x' is not a doubled spin with an optional direction (i or o)"),
    ("1 2", "a two-edge basis needs two equal spins"),
    ("1 1 1", "Invalid CGSpec"),
    ("4", "a basis has two or more edges"),
])
def test_prebuild_refuses_a_bad_line_before_building_anything(tmp_path, line, message):
    specs = tmp_path / "specs.txt"
    specs.write_text(f"2 2\n{line}\n")
    code, _, err = tool("prebuild", specs, "--path", tmp_path / "c", check=False)
    assert code == 1 and err.startswith(f"morvex-cache: error: {specs}:2: ") and message in err
    assert not (tmp_path / "c").exists()


def tiny_spin_lists():
    """Some ten thousand distinct spin lists of a few elements each: spin-0 edges with two or
    four spin-1/2 edges among them, built in well under a millisecond each."""
    import itertools
    found = []
    for n, ones in [(n, 2) for n in range(2, 31)] + [(n, 4) for n in range(4, 17)]:
        for where in itertools.combinations(range(n), ones):
            found.append([1 if i in where else 0 for i in range(n)])
    return found


def stored_so_far(cache):
    try:
        with closing(sqlite3.connect(f"file:{cache / 'cgbasis.db'}?mode=ro", uri=True)) as db:
            return db.execute("SELECT count(*) FROM cgbasis").fetchone()[0]
    except sqlite3.OperationalError:  # not created yet, or its table not yet
        return 0


def test_prebuild_interrupted_by_ctrl_c_keeps_what_it_built_and_resumes(tmp_path):
    lists = tiny_spin_lists()
    specs = tmp_path / "specs.txt"
    specs.write_text("".join(" ".join(map(str, s)) + "\n" for s in lists))
    cache = tmp_path / "c"
    child = subprocess.Popen([sys.executable, "-m", "morvex_cache", "prebuild", specs, "--path", cache],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
                             preexec_fn=default_sigint)
    try:
        # Frozen as soon as a few records are in, so Ctrl-C surely lands in the middle of the run.
        while stored_so_far(cache) < 3:
            assert child.poll() is None, child.communicate()
            time.sleep(0.002)
        child.send_signal(signal.SIGSTOP)
        child.send_signal(signal.SIGINT)
        child.send_signal(signal.SIGCONT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    stored = records(cache)
    assert child.returncode == 130, err
    assert f"interrupted: {len(stored)} of {len(lists)} records built and kept" in err
    assert 3 <= len(stored) < len(lists)
    # Built in the file's order: what is stored is the file's first lines, whole and readable.
    assert stored.keys() == {spin_key(s) for s in lists[:len(stored)]}
    assert "decode as morvex reads them" in tool("verify", "--path", cache)[1]
    specs.write_text("".join(" ".join(map(str, s)) + "\n" for s in lists[:len(stored) + 3]))
    _, out, _ = tool("prebuild", specs, "--path", cache, "--no-progress")
    assert f"{len(stored) + 3} spin lists: {len(stored)} already stored, 3 to build" in out
