"""morvex-cache: look into, check, shrink, merge and fill a morvex basis cache from the shell.

A pure-Python companion installed beside the extension. It speaks to the cache's SQLite file the
way a morvex process does (table cgbasis, one NPY image per spin list), so it can run while jobs use
the same cache. The file's format, the making of a new cache file and the judgement of a rollback
journal left by a killed process are the library's own, asked through morvex's private functions;
only `verify --rebuild` and `prebuild` build bases.
"""
from __future__ import annotations

import argparse
import atexit
import contextlib
import io
import os
import pathlib
import random
import re
import shutil
import sqlite3
import sys
import tempfile
from collections.abc import Iterator, Sequence
from typing import Any, NoReturn

import morvex

PROG = "morvex-cache"
# The cache file's format as the library writes and reads it: names, table statement, settings,
# key encoding and the NPY versions a record may be written in.
FORMAT = morvex._cache_format()
DB_NAME = FORMAT["file_name"]
TABLE = FORMAT["table"]
CREATE_TABLE = FORMAT["create_table"]
# morvex waits 5 s for another process's lock; maintenance waits longer, since it runs rarely
# and a job's short store is always worth waiting for.
BUSY_TIMEOUT_S = 30.0
# Bytes given back per step of an incremental vacuum: each step is one short write transaction,
# so morvex calls of other processes never wait long.
VACUUM_STEP_BYTES = 4 << 20


class CacheToolError(Exception):
    """A failure reported to the user as one line, with a non-zero exit status."""


# --- locating and opening the database -----------------------------------------------------------

def cache_database(path: str | None) -> tuple[pathlib.Path, str]:
    """The database file in effect and where its name came from, resolved as morvex resolves it:
    --path, else MORVEX_CACHE_PATH (a directory, no '~' expansion), else .morvex/ here."""
    if path is not None:
        return database_of(path), "--path"
    env = os.environ.get("MORVEX_CACHE_PATH")
    if env is not None:
        return pathlib.Path(env, DB_NAME), "MORVEX_CACHE_PATH"
    return pathlib.Path(".morvex", DB_NAME), "default (.morvex/ in the working directory)"


def database_of(argument: str) -> pathlib.Path:
    """A command-line cache argument: an existing file is the database itself, anything else a
    cache directory holding cgbasis.db."""
    given = pathlib.Path(argument)
    return given if given.is_file() else given / DB_NAME


def connect(database: pathlib.Path, read_only: bool = False) -> sqlite3.Connection:
    """Opens an existing cache; never creates one, so a mistyped path is an error, not a new
    cache. Autocommit mode: every transaction below is explicit and short. A read-only opening of
    a file whose own hot journal cannot be rolled back in place reads a rolled-back copy."""
    if not database.is_file():
        raise CacheToolError(f"no cache at {database}: the file does not exist")
    readable = settled(database, read_only)
    mode = "ro" if read_only else "rw"
    try:
        db = sqlite3.connect(f"{uri(readable)}?mode={mode}", uri=True, timeout=BUSY_TIMEOUT_S,
                             isolation_level=None)
    except sqlite3.Error as e:
        raise CacheToolError(f"cannot open {database}: {e}") from None
    # Text values that are not UTF-8 (a damaged record) must not stop the tool from reading on.
    db.text_factory = bytes
    try:
        check_table(db, "main", database)
    except BaseException:
        db.close()
        raise
    return db


def open_or_create(database: pathlib.Path) -> sqlite3.Connection:
    """Opens a cache, creating the directory and the file where missing; a new file is made by
    the library, complete and with the library's settings."""
    try:
        database.parent.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise CacheToolError(f"cannot create the cache directory {database.parent}: {e.strerror}") from None
    try:
        morvex._create_cache(str(database))
    except RuntimeError as e:
        raise CacheToolError(f"cannot create {database}: {e}") from None
    settled(database, read_only=False)
    try:
        db = sqlite3.connect(f"{uri(database)}?mode=rw", uri=True, timeout=BUSY_TIMEOUT_S, isolation_level=None)
    except sqlite3.Error as e:
        raise CacheToolError(f"cannot open {database}: {e}") from None
    try:
        db.execute(CREATE_TABLE)  # a file of another program or an earlier version may lack it
    except sqlite3.Error as e:
        db.close()
        raise CacheToolError(f"damaged cache {database}: {e}") from None
    return db


def settled(database: pathlib.Path, read_only: bool) -> pathlib.Path:
    """The file to open for `database` once the library has judged the rollback journal beside
    it: a journal of another database is refused (the library's message); the file's own hot
    journal is rolled back in place, or, where the file or its directory is read-only and only
    reading is asked for, in a copy of both in a temporary directory, whose file is returned."""
    try:
        outcome = morvex._judge_journal(str(database))
        if outcome != "not rolled back":
            return database
        if not read_only:
            raise CacheToolError(f"cannot open {database}: its rollback journal (left by a killed process) "
                                 f"cannot be rolled back here: the file or its directory is read-only")
        copy = pathlib.Path(tempfile.mkdtemp(prefix="morvex-cache-rolled-back-"), DB_NAME)
        atexit.register(shutil.rmtree, copy.parent, ignore_errors=True)
        shutil.copyfile(database, copy)
        shutil.copyfile(f"{database}-journal", f"{copy}-journal")
        if morvex._judge_journal(str(copy)) != "rolled back":
            raise CacheToolError(f"cannot open {database}: its rollback journal cannot be rolled back, "
                                 f"not even in a copy")
        return copy
    except RuntimeError as e:
        raise CacheToolError(f"cannot open {database}: {e}") from None
    except OSError as e:
        raise CacheToolError(f"cannot open {database}: {e}") from None


def source_uri(source: pathlib.Path) -> str:
    """How a merge source is attached: read-only, after the journal judgement."""
    return f"{uri(settled(source, read_only=True))}?mode=ro"


def uri(database: pathlib.Path) -> str:
    # as_uri escapes '?', '#' and '%', which would otherwise end or alter the file name.
    return database.absolute().as_uri()


def check_table(db: sqlite3.Connection, schema: str, database: pathlib.Path) -> None:
    """A file that is no SQLite database, or one without morvex's table, is a damaged cache."""
    try:
        found = db.execute(f"SELECT sql FROM {schema}.sqlite_master WHERE type = 'table' AND name = ?",
                           (TABLE,)).fetchone()
    except sqlite3.Error as e:
        raise CacheToolError(f"damaged cache {database}: {e}") from None
    if found is None:
        raise CacheToolError(f"damaged cache {database}: it has no table {TABLE}")


@contextlib.contextmanager
def write_transaction(db: sqlite3.Connection) -> Iterator[None]:
    """BEGIN IMMEDIATE takes the write lock at once (waiting out other writers through the busy
    timeout), so what is read inside is still true when it is changed."""
    db.execute("BEGIN IMMEDIATE")
    try:
        yield
    except BaseException:
        db.execute("ROLLBACK")
        raise
    db.execute("COMMIT")


# --- records -----------------------------------------------------------------------------------

def spins_of_key(key: object) -> list[int] | None:
    """The doubled spins a record key stands for, or None when the key is not one morvex writes
    (the library's key encoding: a fixed number of bytes per spin, in its byte order)."""
    width, order = FORMAT["key_spin_bytes"], FORMAT["key_byteorder"]
    if not isinstance(key, bytes) or len(key) < 2 * width or len(key) % width:
        return None
    spins = [int.from_bytes(key[i:i + width], order, signed=True) for i in range(0, len(key), width)]
    return spins if min(spins) >= 0 else None


def key_of_spins(spins: Sequence[int]) -> bytes:
    width, order = FORMAT["key_spin_bytes"], FORMAT["key_byteorder"]
    return b"".join(int(t).to_bytes(width, order, signed=True) for t in spins)


def stored_shape(head: bytes) -> tuple[int, ...] | None:
    """The shape in an NPY header, from the first bytes of a record, or None if unreadable."""
    from numpy.lib import format as npy

    f = io.BytesIO(head)
    try:
        version = npy.read_magic(f)
        if version not in FORMAT["npy_versions"]:
            return None
        # Version 1.0 states the header's length in 2 bytes, the later ones in 4; a 3.0 header
        # that is not ASCII is no header morvex writes or a shape can be read from.
        read_header = npy.read_array_header_1_0 if version == (1, 0) else npy.read_array_header_2_0
        shape, _, _ = read_header(f)
    except (ValueError, EOFError):
        return None
    return tuple(int(d) for d in shape)


def expected_shape(spins: Sequence[int]) -> tuple[int, ...]:
    """[2j_0 + 1, ..., 2j_{n-1} + 1, om_dim]: the layout of every canonical basis; raises
    ValueError when the spins admit no basis."""
    import morvex

    spec = morvex.CGSpec.from_edges(canonical_edges(spins))
    return (*(t + 1 for t in spins), spec.om_dimension())


def canonical_edges(spins: Sequence[int]) -> list[Any]:
    """The canonical direction pattern, the one the cache stores: all incoming but the last."""
    import morvex

    edges = [morvex.Edge.incoming(morvex.Spin(t)) for t in spins[:-1]]
    return edges + [morvex.Edge.outgoing(morvex.Spin(spins[-1]))]


def decode(data: object, spins: Sequence[int]) -> Any:
    """The record as morvex reads it: an NPY image of float64 ('<f8' or '>f8') with nothing after
    the elements, shaped as the basis of its spins. Raises ValueError saying what is wrong."""
    import numpy as np

    if not isinstance(data, bytes):
        raise ValueError(f"the value is {type(data).__name__}, not a BLOB")
    f = io.BytesIO(data)
    array = np.load(f, allow_pickle=False)
    if not isinstance(array, np.ndarray) or array.dtype.str not in ("<f8", ">f8"):
        raise ValueError(f"element type {getattr(array, 'dtype', '?')}, not float64")
    if f.tell() != len(data):
        raise ValueError(f"{len(data) - f.tell()} bytes after the array")
    want = expected_shape(spins)
    if array.shape != want:
        raise ValueError(f"shape {array.shape}, expected {want} for these spins")
    return array


def all_keys(db: sqlite3.Connection) -> list[bytes]:
    return [k for (k,) in db.execute("SELECT spins FROM cgbasis ORDER BY length(data), spins")]


def fetch(db: sqlite3.Connection, key: bytes) -> object:
    """The record's value; a value stored as anything but a BLOB comes back as a str, int or
    float, never as bytes (morvex reads BLOBs only)."""
    row = db.execute("SELECT typeof(data), data FROM cgbasis WHERE spins = ?", (key,)).fetchone()
    if row is None:
        return None
    kind, value = row
    if kind == "text" and isinstance(value, bytes):  # text that is not UTF-8, see connect
        return value.decode("utf-8", "replace")
    return value


def show_key(key: object) -> str:
    spins = spins_of_key(key)
    if spins is not None:
        return str(spins)
    return f"key {key.hex() if isinstance(key, bytes) else repr(key)}"


# --- sizes -------------------------------------------------------------------------------------

UNITS = {"": 1, "k": 10**3, "m": 10**6, "g": 10**9, "t": 10**12,
         "ki": 2**10, "mi": 2**20, "gi": 2**30, "ti": 2**40}


def parse_size(text: str) -> int:
    """'500', '64k', '1.5G', '300MiB' -> bytes (k, M, G decimal; Ki, Mi, Gi binary)."""
    match = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]*)?)\s*([kKmMgGtT]i?)?[bB]?\s*", text)
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 4096, 64k, 1.5G, 300MiB)")
    return int(float(match.group(1)) * UNITS[(match.group(2) or "").lower()])


def human(size: float) -> str:
    for unit in ("B", "kB", "MB", "GB"):
        if abs(size) < 1000 or unit == "GB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1000
    raise AssertionError("unreachable")


def parse_spins(text: str) -> list[int]:
    """'1,1,2' or '1 1 2' or '[1, 1, 2]' -> [1, 1, 2] (doubled spins)."""
    tokens = [t for t in re.split(r"[\s,\[\]()]+", text) if t]
    try:
        spins = [int(t) for t in tokens]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of doubled spins: {text!r}") from None
    if len(spins) < 2 or min(spins) < 0:
        raise argparse.ArgumentTypeError(f"a record has two or more non-negative doubled spins: {text!r}")
    return spins


# --- info --------------------------------------------------------------------------------------

def cmd_info(args: argparse.Namespace) -> int:
    database, origin = cache_database(args.path)
    with contextlib.closing(connect(database, read_only=True)) as db:
        count, total = db.execute("SELECT count(*), coalesce(sum(length(data)), 0) FROM cgbasis").fetchone()
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        free = db.execute("PRAGMA freelist_count").fetchone()[0] * page_size
        auto_vacuum = ("none", "full", "incremental")[db.execute("PRAGMA auto_vacuum").fetchone()[0]]
        # Only the first bytes of each record: the NPY header, which holds the shape.
        largest = db.execute("SELECT spins, length(data), substr(data, 1, 4096) FROM cgbasis "
                             "ORDER BY length(data) DESC, spins LIMIT ?", (args.top,)).fetchall()
    print(f"database:  {database.absolute()}  ({origin})")
    print(f"file size: {human(database.stat().st_size)}, of which {human(free)} free pages "
          f"(auto_vacuum {auto_vacuum})")
    print(f"records:   {count}, {human(total)} of basis data ({total} bytes)")
    if largest:
        print(f"largest {len(largest)}:")
        print(f"  {'size':>10}  {'shape':<28} doubled spins")
        for key, size, head in largest:
            shape = stored_shape(head) if isinstance(head, bytes) else None
            shown = str(shape) if shape is not None else "(unreadable header)"
            print(f"  {human(size):>10}  {shown:<28} {show_key(key)}")
    return 0


# --- verify ------------------------------------------------------------------------------------

def cmd_verify(args: argparse.Namespace) -> int:
    database, _ = cache_database(args.path)
    damaged: list[str] = []
    good: list[tuple[bytes, list[int]]] = []
    with contextlib.closing(connect(database, read_only=True)) as db:
        keys = all_keys(db)
        for key in keys:
            spins = spins_of_key(key)
            if spins is None:
                damaged.append(f"{show_key(key)}: not a key morvex writes")
                continue
            try:
                decode(fetch(db, key), spins)
            except (ValueError, OverflowError, EOFError, SyntaxError) as e:
                damaged.append(f"{spins}: {e}")
                continue
            good.append((key, spins))
        print(f"{database.absolute()}: {len(keys)} records, {len(good)} decode as morvex reads them")
        mismatched = rebuild_sample(db, good, args.rebuild, args.seed) if args.rebuild else []
    for line in damaged + mismatched:
        print(f"  DAMAGED {line}")
    if damaged or mismatched:
        print(f"{len(damaged) + len(mismatched)} damaged records (left as they are; "
              f"`{PROG} prune --spins ...` removes one)")
        return 1
    return 0


def rebuild_sample(db: sqlite3.Connection, good: list[tuple[bytes, list[int]]], count: int,
                   seed: int | None) -> list[str]:
    """Builds a random sample of the records again, in a scratch cache, and compares the bytes:
    morvex builds bases deterministically, so a sound record is reproduced bit for bit."""
    import morvex

    sample = random.Random(seed).sample(good, min(count, len(good)))
    mismatched: list[str] = []
    saved = os.environ.get("MORVEX_CACHE_PATH")
    with tempfile.TemporaryDirectory(prefix="morvex-cache-verify-") as scratch:
        os.environ["MORVEX_CACHE_PATH"] = scratch
        try:
            with contextlib.closing(open_or_create(pathlib.Path(scratch, DB_NAME))) as fresh:
                for key, spins in sample:
                    morvex.canonical_basis(morvex.CGSpec.from_edges(canonical_edges(spins)))
                    if fetch(fresh, key) != fetch(db, key):
                        mismatched.append(f"{spins}: differs from a fresh build")
        finally:
            if saved is None:
                os.environ.pop("MORVEX_CACHE_PATH")
            else:
                os.environ["MORVEX_CACHE_PATH"] = saved
    print(f"rebuilt {len(sample)} records: {len(sample) - len(mismatched)} identical bit for bit")
    return mismatched


# --- prune -------------------------------------------------------------------------------------

def cmd_prune(args: argparse.Namespace) -> int:
    if args.larger_than is None and not args.spins and args.max_total is None:
        raise CacheToolError("prune needs --larger-than, --spins or --max-total")
    database, _ = cache_database(args.path)
    with contextlib.closing(connect(database)) as db:
        with write_transaction(db):
            doomed: dict[bytes, int] = {}
            if args.larger_than is not None:
                doomed.update(db.execute("SELECT spins, length(data) FROM cgbasis WHERE length(data) > ?",
                                         (args.larger_than,)))
            for spins in args.spins or []:
                doomed.update(db.execute("SELECT spins, length(data) FROM cgbasis WHERE spins = ?",
                                         (key_of_spins(spins),)))
            if args.max_total is not None:
                # Largest first: the fewest records go for the most space.
                rows = db.execute("SELECT spins, length(data) FROM cgbasis ORDER BY length(data) DESC, spins").fetchall()
                kept = sum(size for key, size in rows if key not in doomed)
                for key, size in rows:
                    if kept <= args.max_total:
                        break
                    if key not in doomed:
                        doomed[key] = size
                        kept -= size
            if not args.dry_run:
                db.executemany("DELETE FROM cgbasis WHERE spins = ?", ((k,) for k in doomed))
        verb = "would delete" if args.dry_run else "deleted"
        print(f"{verb} {len(doomed)} records, {human(sum(doomed.values()))}")
        for key, size in sorted(doomed.items(), key=lambda kv: -kv[1])[:args.list]:
            print(f"  {human(size):>10}  {show_key(key)}")
        if args.dry_run or args.no_vacuum:
            return 0
        before = database.stat().st_size
        reclaim(db)
        print(f"file size {human(before)} -> {human(database.stat().st_size)}")
    return 0


def reclaim(db: sqlite3.Connection) -> None:
    """Gives the freed pages back to the file system.

    A cache in incremental auto-vacuum mode is shrunk in short steps, each its own transaction,
    so that morvex calls of other processes wait at most one step. A cache that is not in that
    mode (morvex creates them without) is switched to it by one full VACUUM, which holds the
    write lock while it rewrites the file: other processes wait (up to morvex's 5 s busy timeout)
    this once, and every later prune takes the short steps.
    """
    if db.execute("PRAGMA auto_vacuum").fetchone()[0] == 2:
        step = max(1, VACUUM_STEP_BYTES // db.execute("PRAGMA page_size").fetchone()[0])
        while db.execute("PRAGMA freelist_count").fetchone()[0]:
            with write_transaction(db):
                db.execute(f"PRAGMA incremental_vacuum({step})").fetchall()
        return
    db.execute("PRAGMA auto_vacuum = INCREMENTAL")
    db.execute("VACUUM")


# --- merge -------------------------------------------------------------------------------------

def cmd_merge(args: argparse.Namespace) -> int:
    dest = database_of(args.dest)
    sources = [database_of(s) for s in args.sources]
    for source in sources:
        if not source.is_file():
            raise CacheToolError(f"no cache at {source}: the file does not exist")
        if dest.exists() and os.path.samefile(source, dest):
            raise CacheToolError(f"{source} is the destination itself")
    with contextlib.closing(open_or_create(dest)) as db:
        refused = 0
        for source in sources:
            refused += merge_one(db, source)
        (count,) = db.execute("SELECT count(*) FROM cgbasis").fetchone()
    print(f"{dest}: {count} records")
    if refused:
        raise CacheToolError(f"{refused} sources not merged: they hold records that differ from the destination's")
    return 0


def merge_one(db: sqlite3.Connection, source: pathlib.Path) -> int:
    """Copies the records of one source that the destination lacks, in one transaction, through
    SQLite (so a source being written to is read consistently, and its journal is honoured).
    A source with a record whose bytes differ from the destination's record of the same spins
    is refused whole; returns 1 then, else 0."""
    try:
        db.execute("ATTACH DATABASE ? AS source", (source_uri(source),))
    except sqlite3.Error as e:
        raise CacheToolError(f"cannot open {source}: {e}") from None
    try:
        check_table(db, "source", source)
        with write_transaction(db):
            conflicts = db.execute("SELECT s.spins FROM source.cgbasis s JOIN main.cgbasis d ON d.spins = s.spins "
                                   "WHERE d.data IS NOT s.data ORDER BY s.spins").fetchall()
            if conflicts:
                shown = ", ".join(show_key(k) for (k,) in conflicts[:5])
                print(f"{source}: NOT merged: {len(conflicts)} records differ from the destination's: {shown}",
                      file=sys.stderr)
                return 1
            (total,) = db.execute("SELECT count(*) FROM source.cgbasis").fetchone()
            added = db.execute("INSERT INTO main.cgbasis (spins, data) SELECT spins, data FROM source.cgbasis s "
                               "WHERE NOT EXISTS (SELECT 1 FROM main.cgbasis d WHERE d.spins = s.spins)").rowcount
        print(f"{source}: {added} records added, {total - added} already there (identical)")
        return 0
    except sqlite3.Error as e:
        raise CacheToolError(f"damaged cache {source}: {e}") from None
    finally:
        db.execute("DETACH DATABASE source")


# --- prebuild ----------------------------------------------------------------------------------

def read_spec_file(name: str) -> list[list[int]]:
    """One spin list a line: doubled spins, each optionally followed by its direction
    ('1i 1i 2o', '1 1 2', '[1, 1, 2]'); '#' starts a comment. The cache keeps one record per spin
    list whatever the directions, so directions are checked, then set aside."""
    import morvex

    try:
        text = sys.stdin.read() if name == "-" else pathlib.Path(name).read_text(encoding="utf-8")
    except OSError as e:
        raise CacheToolError(f"cannot read {name}: {e.strerror}") from None
    found: dict[tuple[int, ...], None] = {}
    for number, line in enumerate(text.splitlines(), 1):
        tokens = [t for t in re.split(r"[\s,\[\]()]+", line.split("#", 1)[0]) if t]
        if not tokens:
            continue
        edges: list[Any] = []
        for token in tokens:
            match = re.fullmatch(r"([0-9]+)(i|in|o|out)?", token)
            if not match:
                raise CacheToolError(f"{name}:{number}: {token!r} is not a doubled spin with an optional "
                                     f"direction (i or o)")
            try:
                spin = morvex.Spin(int(match.group(1)))
            except (ValueError, OverflowError) as e:
                raise CacheToolError(f"{name}:{number}: {e}") from None
            outgoing = (match.group(2) or "")[:1] == "o" or (not match.group(2) and len(edges) == len(tokens) - 1)
            edges.append(morvex.Edge.outgoing(spin) if outgoing else morvex.Edge.incoming(spin))
        try:
            if len(edges) < 2:
                raise ValueError("a basis has two or more edges")
            if len(edges) == 2 and edges[0].j != edges[1].j:
                raise ValueError("a two-edge basis needs two equal spins")
            spec = morvex.CGSpec.from_edges(edges)
        except (ValueError, OverflowError) as e:
            raise CacheToolError(f"{name}:{number}: {e}") from None
        found.setdefault(tuple(spec.get_spins()), None)
    return [list(s) for s in found]


def cmd_prebuild(args: argparse.Namespace) -> int:
    import morvex
    from tqdm import tqdm

    wanted = read_spec_file(args.file)
    database, _ = cache_database(args.path)
    # morvex itself stores what it builds, in the cache this tool was pointed at.
    os.environ["MORVEX_CACHE_PATH"] = str(database.parent)
    with contextlib.closing(open_or_create(database)) as db:
        stored = {tuple(spins_of_key(k) or ()) for k in all_keys(db)}
        todo = [s for s in wanted if tuple(s) not in stored]
        estimate = {tuple(s): 8 * prod(expected_shape(s)) + 128 for s in todo}
        print(f"{len(wanted)} spin lists: {len(wanted) - len(todo)} already stored, {len(todo)} to build "
              f"(about {human(sum(estimate.values()))})")
        count = "SELECT count(*) FROM cgbasis"
        (before,) = db.execute(count).fetchone()
        built = 0
        # The bar counts bytes, since a record's cost grows with its size; its time left is then
        # honest when a few large bases follow many small ones.
        with tqdm(total=sum(estimate.values()), unit="B", unit_scale=True, dynamic_ncols=True,
                  disable=args.no_progress, desc="prebuild") as bar:
            try:
                for spins in todo:
                    bar.set_postfix_str(f"{built}/{len(todo)} records, now {spins}")
                    morvex.canonical_basis(morvex.CGSpec.from_edges(canonical_edges(spins)))
                    built += 1
                    bar.update(estimate[tuple(spins)])
                bar.set_postfix_str(f"{built}/{len(todo)} records")
            except KeyboardInterrupt:
                bar.close()
                # Counted in the database: Ctrl-C may land after a store but before the count.
                built = db.execute(count).fetchone()[0] - before
                print(f"interrupted: {built} of {len(todo)} records built and kept; run the same command "
                      f"again to build the rest", file=sys.stderr)
                return 130
    print(f"built {built} records into {database}")
    return 0


def prod(values: Sequence[int]) -> int:
    result = 1
    for v in values:
        result *= v
    return result


# --- command line ------------------------------------------------------------------------------

def parser() -> argparse.ArgumentParser:
    def path_option(default: object) -> argparse.ArgumentParser:
        # Accepted before and after the command; the command's copy must not reset the value
        # given before it, so it defaults to nothing at all.
        holder = argparse.ArgumentParser(add_help=False)
        holder.add_argument("--path", default=default, metavar="DIR",
                            help="the cache directory (default: $MORVEX_CACHE_PATH, else .morvex/)")
        return holder

    where = path_option(argparse.SUPPRESS)
    top = argparse.ArgumentParser(
        prog=PROG, parents=[path_option(None)],
        description="Inspect and manage a morvex basis cache (cgbasis.db in the cache directory). Safe to "
                    "run while morvex jobs use the same cache.")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("info", parents=[where], help="the database in effect, its records and their sizes",
                       description="Show the database in effect, the number of records, their total size "
                                   "and the largest records with their doubled spins and shapes.")
    p.add_argument("--top", type=int, default=10, metavar="N", help="how many of the largest records to list (10)")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("verify", parents=[where], help="check that every record decodes as morvex reads it",
                       description="Check every record: its key, its NPY image (float64, nothing left over) "
                                   "and its shape against its spins. Damaged records are listed, never "
                                   "changed; the exit status is 1 if there are any.")
    p.add_argument("--rebuild", type=int, default=0, metavar="N",
                   help="also build N random records again in a scratch cache and compare them bit for bit")
    p.add_argument("--seed", type=int, default=None, help="seed of the random sample of --rebuild")
    p.set_defaults(run=cmd_verify)

    p = sub.add_parser("prune", parents=[where], help="delete records by size or by spins, then reclaim the space",
                       description="Delete records, in one transaction, then give the space back to the file "
                                   "system. Safe while other processes use the cache: they rebuild a deleted "
                                   "basis when they next need it.")
    p.add_argument("--larger-than", type=parse_size, metavar="SIZE",
                   help="delete records larger than SIZE (e.g. 100M, 1.5G, 300MiB)")
    p.add_argument("--max-total", type=parse_size, metavar="SIZE",
                   help="delete the largest records until the records total at most SIZE")
    p.add_argument("--spins", type=parse_spins, action="append", metavar="LIST",
                   help="delete the record of these doubled spins, e.g. 1,1,1,1 (repeatable)")
    p.add_argument("--dry-run", action="store_true", help="only list what would be deleted")
    p.add_argument("--no-vacuum", action="store_true", help="delete, but leave the freed pages in the file")
    p.add_argument("--list", type=int, default=10, metavar="N", help="how many deleted records to list (10)")
    p.set_defaults(run=cmd_prune)

    p = sub.add_parser("merge", help="copy records of other caches into one, through SQLite",
                       description="Copy into DEST every record of each SRC that DEST lacks, one transaction "
                                   "per source. A source holding a record whose bytes differ from DEST's "
                                   "record of the same spins is not merged (exit status 1). DEST is created "
                                   "if missing: this is how a prebuilt cache reaches a node, never by "
                                   "copying a file over a cache in use. Each argument is a cache directory "
                                   "or a cgbasis.db file.")
    p.add_argument("dest", metavar="DEST")
    p.add_argument("sources", metavar="SRC", nargs="+")
    p.set_defaults(run=cmd_merge)

    p = sub.add_parser("prebuild", parents=[where], help="build the bases of a list of spin lists",
                       description="Build and store the canonical bases of the spin lists in FILE, one a "
                                   "line: doubled spins, each optionally followed by i or o for its direction "
                                   "(e.g. '1i 1i 2o' or '1 1 2'); '#' starts a comment; '-' reads standard "
                                   "input. Records already stored are skipped, so an interrupted run (Ctrl-C) "
                                   "resumes where it stopped.")
    p.add_argument("file", metavar="FILE")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    p.set_defaults(run=cmd_prebuild)
    return top


def fail(message: str) -> NoReturn:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    sys.exit(1)


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        status: int = args.run(args)
    except CacheToolError as e:
        fail(str(e))
    except sqlite3.Error as e:
        fail(f"cache database: {e}")
    except RuntimeError as e:  # morvex's own cache errors, during prebuild or --rebuild
        fail(str(e))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BaseException as e:
        # morvex.InternalError (a BaseException) from a spec morvex cannot hand back, e.g. one of
        # more axes than NumPy allows: one line too, like every other failure.
        if type(e).__name__ != "InternalError":
            raise
        fail(f"morvex: {e}")
    return status


if __name__ == "__main__":
    sys.exit(main())
