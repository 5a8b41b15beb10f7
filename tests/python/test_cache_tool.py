"""The morvex-cache command line, run as a user runs it (a child process, on a cache directory of
the test's own, or on a terminal where the behaviour depends on one): what each subcommand prints
and does to the database, judged through an independent SQLite connection and through morvex
reading the records back. Faults no child can be made to meet (a full disk, a memory limit, an
interruption between two batches) are staged in this process around `morvex_cache.main`."""
import fcntl
import io
import json
import os
import pathlib
import pty
import select
import signal
import sqlite3
import struct
import subprocess
import sys
import termios
import time
from contextlib import closing

import numpy as np
import pytest
from numpy.lib import format as npy

from common import change_records, child_env, db_path, default_sigint, fill_cache, records, run_python, spin_key

SPIN_LISTS = [[1, 1, 1, 1], [2, 2, 2], [1, 1, 1, 1, 1, 1], [3, 3], [2, 2, 2, 2]]


def tool(*args, cwd=None, check=True, **env):
    """Runs `python -m morvex_cache args...`; (returncode, stdout, stderr)."""
    done = subprocess.run([sys.executable, "-m", "morvex_cache", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300, env=child_env(**env), preexec_fn=default_sigint)
    if check:
        assert done.returncode == 0, done.stderr
    return done.returncode, done.stdout, done.stderr


def tool_on_terminal(*args, answer=""):
    """Runs the tool with standard input and error on a terminal (standard output piped), typing
    `answer`; (returncode, stdout, what the terminal showed)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))  # a new terminal has no width
    child = subprocess.Popen([sys.executable, "-m", "morvex_cache", *map(str, args)], stdin=slave,
                             stdout=subprocess.PIPE, stderr=slave, env=child_env(), preexec_fn=default_sigint)
    os.close(slave)
    os.write(master, answer.encode())
    shown = b""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                shown += os.read(master, 1 << 16)
            except OSError:  # the child has closed its side
                break
        elif child.poll() is not None:
            break
    os.close(master)
    out = child.stdout.read().decode()
    child.stdout.close()
    return child.wait(), out, shown.decode(errors="replace")


@pytest.fixture
def cache(tmp_path):
    path = tmp_path / "filled"
    fill_cache(path, SPIN_LISTS)
    return path


@pytest.fixture
def in_process(monkeypatch, capsys):
    """Runs morvex_cache.main in this process: (status, stdout, stderr); a failure's status is its
    exit status. The tool's BLAS setting goes back when the test ends."""
    import morvex_cache

    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        monkeypatch.setenv(variable, os.environ.get(variable, "1"))

    def run(*args):
        capsys.readouterr()
        try:
            status = morvex_cache.main([str(a) for a in args])
        except SystemExit as e:
            status = e.code
        out, err = capsys.readouterr()
        return status, out, err
    return run


def damaged_lines(out):
    return [line.split("DAMAGED ", 1)[1] for line in out.splitlines() if "DAMAGED" in line]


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
    assert f"database:  {db_path(cache)}  (MORVEX_CACHE_PATH)" in outs[0]
    assert f"database:  {db_path(cache)}  (--path)" in outs[1]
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
    # The same facts for scripts; a --top beyond any count lists every record.
    facts = json.loads(tool("info", "--path", cache, "--json", "--top", "1" + "0" * 30)[1])
    assert facts["records"] == 5 and facts["data_bytes"] == sum(sizes.values())
    assert facts["largest"][0] == {"spins": [1] * 6, "size": 2688, "shape": [2] * 6 + [5]}
    assert len(facts["largest"]) == 5 and facts["database"] == db_path(cache)


def test_default_cache_is_dot_morvex_in_the_working_directory(cache, tmp_path):
    (tmp_path / ".morvex").mkdir()
    os.link(db_path(cache), db_path(tmp_path / ".morvex"))
    env = child_env()
    env.pop("MORVEX_CACHE_PATH")
    done = subprocess.run([sys.executable, "-m", "morvex_cache", "info"], cwd=tmp_path, capture_output=True,
                          text=True, env=env)
    assert f"database:  {db_path(tmp_path / '.morvex')}  (default" in done.stdout


def npy_header(shape, descr="<f8"):
    f = io.BytesIO()
    npy.write_array_header_1_0(f, {"descr": descr, "fortran_order": False, "shape": shape})
    return f.getvalue()


def changed_element(good, where):
    """The record with one element changed by 1e-3: its first nonzero one, or its first zero."""
    values = np.frombuffer(good[128:], "<f8")
    at = int(np.flatnonzero(values != 0)[0] if where == "nonzero" else np.flatnonzero(values == 0)[0])
    return good[:128 + 8 * at] + struct.pack("<d", values[at] + 1e-3) + good[128 + 8 * (at + 1):]


# How each damage shows in verify: a record of [2, 2, 2] (shape (3, 3, 3, 1), 128-byte header).
DAMAGE = {
    "truncated": (lambda good: good[:-8], "truncated: 208 bytes of elements, 216 expected"),
    "bytes left over": (lambda good: good + b"\0" * 8, "8 bytes after the array"),
    "not NPY": (lambda good: b"hello world", "the magic string is not correct"),
    "float32": (lambda good: npy_header((3, 3, 3, 1), "<f4") + good[128:], "element type <f4, not float64"),
    "wrong shape": (lambda good: npy_header((3, 3, 1, 3)) + good[128:],
                    "shape (3, 3, 1, 3), expected (3, 3, 3, 1) for these spins"),
    "a shape of 10^12": (lambda good: npy_header((2, 2, 3, 10**12)) + good[128:],
                         "shape (2, 2, 3, 1000000000000), expected (3, 3, 3, 1) for these spins"),
    "a value changed by 1e-3": (lambda good: changed_element(good, "nonzero"), "not SU(2)-invariant"),
    "a zero changed by 1e-3": (lambda good: changed_element(good, "zero"), "not SU(2)-invariant"),
    "text": (None, "the value is text, not a BLOB"),
    "bad key": (None, "not a key morvex writes"),
}


def damage(cache, how):
    """One record of the cache damaged in one way; what verify names it by."""
    spins = [2, 2, 2]
    good = records(cache)[spin_key(spins)]
    if how == "text":
        change_records(cache, "UPDATE cgbasis SET data = 'some text' WHERE spins = ?", spin_key(spins))
    elif how == "bad key":
        change_records(cache, "INSERT INTO cgbasis VALUES (?, ?)", b"\1\0\0", good)
        return "key 010000"
    else:
        change_records(cache, "UPDATE cgbasis SET data = ? WHERE spins = ?", DAMAGE[how][0](good), spin_key(spins))
    return str(spins)


@pytest.mark.parametrize("how", DAMAGE)
def test_verify_names_each_damaged_record_and_leaves_it(cache, how):
    assert "5 records, 5 sound" in tool("verify", "--path", cache)[1]
    shown = damage(cache, how)
    before = records(cache)
    code, out, _ = tool("verify", "--path", cache, check=False)
    assert code == 1
    assert [line.split(": ", 1)[0] for line in damaged_lines(out)] == [shown]
    assert DAMAGE[how][1] in damaged_lines(out)[0]
    assert records(cache) == before
    report = json.loads(tool("verify", "--path", cache, "--json", check=False)[1])
    assert report["records"] == 6 if how == "bad key" else 5
    assert len(report["damaged"]) == 1 and DAMAGE[how][1] in report["damaged"][0]["problem"]


@pytest.mark.parametrize("chunk", [None, 64])
def test_every_element_is_checked_in_records_of_every_layout(tmp_path, in_process, monkeypatch, chunk):
    """Bases of every shape pass (an edge of spin 0, OM axes of 1 to 31 columns), also when they
    are swept in chunks as large records are; one value changed by 1e-3 in any one is named."""
    import morvex_cache

    if chunk:
        monkeypatch.setattr(morvex_cache, "CHECK_CHUNK_ELEMENTS", chunk)
    lists = [[0, 2, 2], [1, 1, 2], [4, 3, 5], [6] * 5, [1] * 8]
    cache = tmp_path / "c"
    fill_cache(cache, lists)
    assert "5 records, 5 sound" in in_process("verify", "--path", cache)[1]
    for spins in lists:
        good = records(cache)[spin_key(spins)]
        change_records(cache, "UPDATE cgbasis SET data = ? WHERE spins = ?", changed_element(good, "nonzero"),
                       spin_key(spins))
        status, out, _ = in_process("verify", "--path", cache)
        assert status == 1 and [line.split(":")[0] for line in damaged_lines(out)] == [str(spins)]
        change_records(cache, "UPDATE cgbasis SET data = ? WHERE spins = ?", good, spin_key(spins))


def test_verify_accepts_what_morvex_accepts_and_rebuilds_bit_for_bit(cache):
    # A big-endian, Fortran-ordered record of the right shape is one morvex reads: sound.
    array = np.load(io.BytesIO(records(cache)[spin_key([1, 1, 1, 1])]))
    other = io.BytesIO()
    np.save(other, np.asfortranarray(array.astype(">f8")))
    change_records(cache, "UPDATE cgbasis SET data = ? WHERE spins = ?", other.getvalue(), spin_key([1, 1, 1, 1]))
    _, out, _ = tool("verify", "--path", cache)
    assert "5 records, 5 sound" in out
    # Rebuilt, that record's bytes differ from a fresh build's; a value changed in its last bit
    # (below what the identities can tell from rounding) is caught too.
    good = records(cache)[spin_key([2, 2, 2, 2])]
    bad = good[:-8] + struct.pack("<d", struct.unpack("<d", good[-8:])[0] + 1e-16)
    change_records(cache, "UPDATE cgbasis SET data = ? WHERE spins = ?", bad, spin_key([2, 2, 2, 2]))
    code, out, _ = tool("verify", "--path", cache, "--rebuild", "5", check=False)
    assert code == 1
    assert "rebuilt 5 records: 3 identical bit for bit" in out
    assert sorted(damaged_lines(out)) == ["[1, 1, 1, 1]: differs from a fresh build",
                                          "[2, 2, 2, 2]: differs from a fresh build"]


@pytest.mark.parametrize("blob_io", [
    pytest.param(True, marks=pytest.mark.skipif(not hasattr(sqlite3.Connection, "blobopen"),
                                                reason="Connection.blobopen came with Python 3.11")),
    False,
])
def test_records_are_read_in_slices_with_and_without_blob_io(cache, tmp_path, in_process, monkeypatch, blob_io):
    """Python 3.10 has no Connection.blobopen: SQLite's substr() then reads the slices."""
    import morvex_cache

    monkeypatch.setattr(morvex_cache, "BLOB_IO", blob_io)
    monkeypatch.setattr(morvex_cache, "SLICE_BYTES", 100)
    monkeypatch.setattr(morvex_cache, "MERGE_BATCH_BYTES", 1000)  # the largest records go alone, in slices
    assert "5 records, 5 sound" in in_process("verify", "--path", cache)[1]
    assert in_process("merge", tmp_path / "copy", cache)[0] == 0
    assert records(tmp_path / "copy") == records(cache)
    assert json.loads(in_process("info", "--path", cache, "--json")[1])["largest"][0]["shape"] == [2] * 6 + [5]


def test_verify_says_which_record_it_had_no_memory_to_check(cache, in_process, monkeypatch):
    import morvex_cache

    monkeypatch.setattr(morvex_cache, "available_memory", lambda: 1000)
    status, out, _ = in_process("verify", "--path", cache)
    assert status == 1 and damaged_lines(out) == []
    unchecked = [line for line in out.splitlines() if line.startswith("  NOT CHECKED ")]
    assert len(unchecked) == 5 and all(line.endswith(": it needs 33.6 MB of memory, 1.0 kB are available") for line in unchecked)
    assert out.endswith("5 records not checked: run verify where more memory is free\n")


@pytest.mark.parametrize("command", [["info"], ["verify"], ["prune", "--larger-than", "0"], ["merge", "x"]])
@pytest.mark.parametrize("state", ["missing", "not a database", "no table"])
def test_missing_or_damaged_cache_is_one_line_and_exit_1(tmp_path, command, state):
    path = tmp_path / "c"
    if state != "missing":
        path.mkdir()
        if state == "not a database":
            pathlib.Path(db_path(path)).write_bytes(b"not a database at all" * 100)
        else:
            sqlite3.connect(db_path(path)).execute("CREATE TABLE other (x)").connection.close()
    # merge reads the cache as its source here: --path names its destination.
    command = ["merge", tmp_path / "dest", path] if command[0] == "merge" else [*command, "--path", path]
    code, out, err = tool(*command, check=False)
    expected = {"missing": f"no cache at {db_path(path)}: the file does not exist",
                "not a database": f"damaged cache {db_path(path)}: file is not a database",
                "no table": f"damaged cache {db_path(path)}: it has no table cgbasis"}[state]
    assert (code, out, err) == (1, "", f"morvex-cache: error: {expected}\n")
    assert path.exists() == (state != "missing"), "a missing cache must not be created"


@pytest.mark.parametrize("args, status, message", [
    (["verify", "--rebuild", "-3"], 2, "argument --rebuild: not a non-negative whole number: '-3'"),
    (["info", "--top", "10**30"], 2, "argument --top: not a non-negative whole number: '10**30'"),
    (["prune", "--spins", "2147483648,1"], 2, "argument --spins: a doubled spin is below 2^31 (2147483648)"),
    (["prune", "--spins", "1,x"], 2, "argument --spins: not a list of doubled spins: '1,x'"),
    (["prune", "--larger-than", "9" * 400], 2, "argument --larger-than: not a size"),
    (["prune", "--max-total", "1.5X"], 2, "argument --max-total: not a size: '1.5X'"),
    (["info", "--bogus"], 2, "unrecognized arguments: --bogus"),
    (["merge", "only-one"], 1, "merge needs a destination and one or more sources"),
    (["prune"], 1, "prune needs --larger-than, --spins or --max-total"),
])
def test_bad_arguments_are_one_line(cache, args, status, message):
    code, out, err = tool(*args, check=False, MORVEX_CACHE_PATH=str(cache))
    assert (code, out) == (status, "")
    assert len(err.splitlines()) == 1 and err.startswith("morvex-cache") and message in err, err


def test_sizes_beyond_any_cache_are_answered_not_refused(cache):
    before = records(cache)
    _, out, _ = tool("prune", "--path", cache, "--larger-than", "99999999999999999999999T")
    assert out == "deleted 0 records, 0 B\n"
    _, out, _ = tool("prune", "--path", cache, "--max-total", "99999999999999999999999T", "--dry-run")
    assert out == "would delete 0 records, 0 B\n"
    assert records(cache) == before


def test_prune_by_spins_and_by_size_then_reclaims_space(cache):
    _, out, _ = tool("prune", "--path", cache, "--spins", "2,2,2", "--spins", "[1, 1, 1, 1]", "--dry-run")
    assert "would delete 2 records" in out and len(records(cache)) == 5
    report = json.loads(tool("prune", "--path", cache, "--spins", "2,2,2", "--dry-run", "--json")[1])
    assert report["selected"] == [{"spins": [2, 2, 2], "size": 344}] and report["dry_run"]
    # A --spins that names no record is said, and the status is 1; the others are deleted.
    code, _, err = tool("prune", "--path", cache, "--spins", "2,2,2", "--spins", "[1, 1, 1, 1]", "--spins", "5,5",
                        check=False)
    assert code == 1 and err == "morvex-cache: no record has the doubled spins [5, 5]\n"
    assert set(records(cache)) == {spin_key(s) for s in SPIN_LISTS} - {spin_key([2, 2, 2]), spin_key([1, 1, 1, 1])}
    # Larger than 1 kB: the six spin-1/2 and four spin-1 records go, and ten spin-1/2 edges (344 kB,
    # whose pages are then given back to the file system: the smaller records share pages).
    fill_cache(cache, [[1] * 10])
    before = pathlib.Path(db_path(cache)).stat().st_size
    _, out, _ = tool("prune", "--path", cache, "--larger-than", "1k")
    assert out.startswith("deleted 3 records, 349.0 kB\n    344.2 kB  [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n      2.7 kB  [1, 1")
    assert set(records(cache)) == {spin_key([3, 3])}
    assert pathlib.Path(db_path(cache)).stat().st_size <= before - 300_000
    with closing(sqlite3.connect(db_path(cache))) as db:
        assert db.execute("PRAGMA freelist_count").fetchone() == (0,)
        assert db.execute("PRAGMA auto_vacuum").fetchone() == (2,)
    # morvex reads what is left and rebuilds what went, in the same cache.
    fill_cache(cache, SPIN_LISTS)
    assert records(cache).keys() == {spin_key(s) for s in SPIN_LISTS}


def test_prune_to_a_total_deletes_the_largest_first(cache):
    sizes = sorted(len(v) for v in records(cache).values())
    tool("prune", "--path", cache, "--max-total", str(sum(sizes[:3])))
    assert sorted(len(v) for v in records(cache).values()) == sizes[:3]


@pytest.mark.parametrize("answer, extra, deleted", [("n\n", [], False), ("y\n", [], True), ("", ["--yes"], True)])
def test_prune_asks_on_a_terminal_unless_yes(cache, answer, extra, deleted):
    code, out, shown = tool_on_terminal("prune", "--path", cache, "--spins", "2,2,2", *extra, answer=answer)
    asked = f"Delete 1 records (344 B) from {db_path(cache)}? [y/N]"
    assert (asked in shown) == (not extra)
    assert (spin_key([2, 2, 2]) in records(cache)) == (not deleted)
    assert (code, "nothing deleted" in shown) == ((0, False) if deleted else (1, True))


def test_prune_deletes_nothing_when_the_file_could_not_be_shrunk(cache, in_process, monkeypatch):
    """The VACUUM of a cache morvex made needs about the remaining size twice on one file system;
    with less free, prune says what to do before it deletes anything."""
    import morvex_cache

    before = records(cache)
    monkeypatch.setattr(morvex_cache, "free_space", lambda directory: (1 << 20, 1))
    status, out, err = in_process("prune", "--path", cache, "--spins", "2,2,2")
    assert (status, out) == (1, "")
    assert err.startswith("morvex-cache: error: nothing deleted: shrinking the file afterwards (VACUUM) needs about ")
    assert "Run with --no-vacuum" in err and "SQLITE_TMPDIR" in err and records(cache) == before
    assert in_process("prune", "--path", cache, "--spins", "2,2,2", "--no-vacuum")[0] == 0
    # A cache in incremental auto-vacuum mode is shrunk in place, without temporary space.
    fill_cache(cache, [[1] * 10])
    monkeypatch.undo()
    assert in_process("prune", "--path", cache, "--spins", "3,3")[0] == 0
    monkeypatch.setattr(morvex_cache, "free_space", lambda directory: (0, 1))
    assert in_process("prune", "--path", cache, "--spins", "1,1,1,1,1,1,1,1,1,1")[0] == 0
    with closing(sqlite3.connect(db_path(cache))) as db:
        assert db.execute("PRAGMA freelist_count").fetchone() == (0,)


def test_prune_waits_for_a_writer_and_does_not_disturb_a_reader(cache):
    """Another process holds the write lock for a second: prune waits for it instead of failing,
    and a process reading the cache meanwhile keeps working."""
    holder = subprocess.Popen([sys.executable, "-c", f"""
import sqlite3, time
db = sqlite3.connect({db_path(cache)!r}, isolation_level=None)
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
    fill_cache(cache, [[3, 3], [2, 2, 2]])


def test_merge_adds_missing_records_through_sqlite_and_refuses_different_bytes(cache, tmp_path):
    other = tmp_path / "other"
    fill_cache(other, [[2, 2, 2], [1, 1, 2], [4, 4, 4]])
    dest = tmp_path / "deep" / "merged"
    _, out, _ = tool("merge", dest, cache, db_path(other))
    assert f"{db_path(cache)}: 5 records added, 0 already there (identical)" in out
    assert f"{db_path(other)}: 2 records added, 1 already there (identical)" in out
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
    change_records(other, "UPDATE cgbasis SET data = ? WHERE spins = ?", bad, spin_key([4, 4, 4]))
    fill_cache(other, [[5, 5]])
    code, out, err = tool("merge", dest, other, check=False)
    assert code == 1
    assert f"{db_path(other)}: NOT merged: 1 records differ from the destination's: [4, 4, 4]" in err
    assert "1 sources not merged whole" in err.splitlines()[-1]
    assert records(dest) == merged

    code, _, err = tool("merge", dest, tmp_path / "nowhere", check=False)
    assert code == 1 and err == f"morvex-cache: error: no cache at {db_path(tmp_path / 'nowhere')}: the file does not exist\n"
    code, _, err = tool("merge", dest, dest, check=False)
    assert code == 1 and "is the destination itself" in err


@pytest.mark.parametrize("how, options", [("a value changed by 1e-3", []), ("truncated", ["--no-check"]),
                                          ("a shape of 10^12", [])])
def test_merge_does_not_copy_a_record_that_is_not_its_basis(cache, tmp_path, how, options):
    damage(cache, how)
    dest = tmp_path / "dest"
    code, out, err = tool("merge", dest, cache, *options, check=False)
    assert code == 1
    assert f"{db_path(cache)}: 4 records added" in out
    assert f"{db_path(cache)}: NOT copied [2, 2, 2]: {DAMAGE[how][1]}" in err
    assert set(records(dest)) == {spin_key(s) for s in SPIN_LISTS} - {spin_key([2, 2, 2])}


@pytest.mark.parametrize("args", [["--path", "{dest}", "merge", "{src}"], ["merge", "--path", "{dest}", "{src}"],
                                  ["merge", "{dest}", "{src}"]])
def test_path_names_the_cache_a_command_works_on_for_merge_too(cache, tmp_path, args):
    dest = tmp_path / "dest"
    tool(*(a.format(dest=dest, src=cache) for a in args))
    assert records(dest) == records(cache)


def test_merge_commits_in_batches_and_goes_on_where_it_stopped(cache, tmp_path, in_process, monkeypatch):
    """Interrupted after its first batch, merge keeps that batch whole; run again, it copies the
    rest. A full destination disk is the destination's error, said once, and the run goes on
    once there is room."""
    import morvex_cache

    other = tmp_path / "other"
    fill_cache(other, [[1] * 10, [1] * 8, [2, 2, 2, 2, 2]])
    monkeypatch.setattr(morvex_cache, "MERGE_BATCH_BYTES", 4096)
    real_copy = morvex_cache.copy_batch
    copied = []

    def copy_then_stop(*args):
        if copied:
            raise KeyboardInterrupt
        copied.append(real_copy(*args))
        return copied[-1]
    monkeypatch.setattr(morvex_cache, "copy_batch", copy_then_stop)
    dest = tmp_path / "dest"
    status, _, err = in_process("merge", dest, cache)
    assert status == 130 and f"{db_path(cache)}: interrupted after {copied[0]} records added" in err
    assert 1 <= len(records(dest)) == copied[0] < 5
    monkeypatch.setattr(morvex_cache, "copy_batch", real_copy)
    status, out, _ = in_process("merge", dest, cache)
    assert status == 0 and f"{5 - copied[0]} records added, {copied[0]} already there" in out
    assert records(dest) == records(cache)

    # Room for a few pages more: the destination fills up in the second source's large record.
    real_open = morvex_cache.open_or_create

    def small_disk(database):
        db = real_open(database)
        db.execute(f"PRAGMA max_page_count = {db.execute('PRAGMA page_count').fetchone()[0] + 2}")
        return db
    monkeypatch.setattr(morvex_cache, "open_or_create", small_disk)
    status, _, err = in_process("merge", dest, other)
    assert status == 1 and len(err.splitlines()) == 1
    assert err.startswith(f"morvex-cache: error: cannot write {db_path(dest)}: database or disk is full")
    assert "run the same merge again" in err and "rollback" not in err
    with closing(sqlite3.connect(db_path(dest))) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    monkeypatch.setattr(morvex_cache, "open_or_create", real_open)
    assert in_process("merge", dest, other)[0] == 0
    assert records(dest) == {**records(cache), **records(other)}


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
    fill_cache(cache, [[3, 3]])
    _, out, err = tool("prebuild", specs, "--path", cache)
    assert "4 spin lists: 1 already stored, 3 to build" in out
    assert "built 3 records" in out
    assert err == ""  # no progress bar into a pipe
    assert records(cache).keys() == {spin_key(s) for s in [[1, 1, 1, 1], [2, 2, 2], [3, 3], [2] * 6]}
    _, out, _ = tool("prebuild", specs, "--no-progress", MORVEX_CACHE_PATH=str(cache))
    assert "4 spin lists: 4 already stored, 0 to build" in out
    # What prebuild stored is what morvex builds.
    fresh = tmp_path / "fresh"
    fill_cache(fresh, [[2] * 6])
    assert records(fresh)[spin_key([2] * 6)] == records(cache)[spin_key([2] * 6)]
    # On a terminal, the progress bar shows.
    code, out, shown = tool_on_terminal("prebuild", specs, "--path", tmp_path / "other")
    assert code == 0 and "4/4 records" in shown and "100%" in shown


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
        return len(records(cache))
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
    assert f"{len(stored)} records, {len(stored)} sound" in tool("verify", "--path", cache)[1]
    specs.write_text("".join(" ".join(map(str, s)) + "\n" for s in lists[:len(stored) + 3]))
    _, out, _ = tool("prebuild", specs, "--path", cache, "--no-progress")
    assert f"{len(stored) + 3} spin lists: {len(stored)} already stored, 3 to build" in out
