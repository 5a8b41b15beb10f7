"""morvex-cache: look into, check, shrink, merge and fill a morvex basis cache from the shell.

A pure-Python companion installed beside the extension. It speaks to the cache's SQLite file the
way a morvex process does (table cgbasis, one NPY image per spin list), so it can run while jobs use
the same cache. The file's format, the making of a new cache file and the judgement of a rollback
journal left by a killed process are the library's own, asked through morvex's private functions;
verify and merge ask it what a record of given spins must be (its OM count), and only
`verify --rebuild` and `prebuild` build bases.
"""
from __future__ import annotations

import argparse
import atexit
import contextlib
import fractions
import io
import json
import os
import pathlib
import random
import re
import shutil
import sqlite3
import struct
import sys
import tempfile
from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple, NoReturn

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
# Bytes given back per step of an incremental vacuum: each step is one short write transaction
# (0.1-0.2 s for 64 MB here), so morvex calls of other processes never wait long.
VACUUM_STEP_BYTES = 64 << 20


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
    timeout), so what is read inside is still true when it is changed. SQLite rolls a transaction
    back by itself on some failures (a full disk, for one): the rollback here is then skipped, so
    the error the user sees is the first one, not "no transaction is active"."""
    db.execute("BEGIN IMMEDIATE")
    try:
        yield
    except BaseException:
        if db.in_transaction:
            with contextlib.suppress(sqlite3.Error):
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


# Records are read in slices, never whole unless a check needs every element: a cache may hold
# records of a gigabyte, and `info` or `merge` need only their headers or their bytes in passing.
# Python 3.11 reads a BLOB in slices (Connection.blobopen); on 3.10 SQLite's substr() serves, which
# costs SQLite a transient copy of the record per slice but keeps the tool's own memory small.
BLOB_IO = hasattr(sqlite3.Connection, "blobopen")
SLICE_BYTES = 4 << 20
# The longest NPY header read: the dictionary of a basis of hundreds of edges fits many times.
MAX_HEADER_BYTES = 1 << 20
NPY_MAGIC = b"\x93NUMPY"


class Row(NamedTuple):
    """A record as listed without reading its value: SQLite answers length() and typeof() from
    the record's header."""
    rowid: int
    key: object
    kind: str
    length: int


class Header(NamedTuple):
    shape: tuple[int, ...]
    fortran_order: bool
    descr: str
    offset: int  # where the elements begin

    @property
    def data_bytes(self) -> int:
        return 8 * prod(self.shape)


def record_rows(db: sqlite3.Connection, order: str = "length(data), spins") -> list[Row]:
    return [record_row(r) for r in db.execute(f"SELECT rowid, spins, typeof(data), length(data) FROM cgbasis ORDER BY {order}")]


def record_row(found: tuple[Any, ...]) -> Row:
    rowid, key, kind, length = found
    # typeof() is text, which a connection of this tool hands back as bytes (see connect).
    return Row(rowid, key, kind.decode() if isinstance(kind, bytes) else kind, length)


def read_slices(db: sqlite3.Connection, rowid: int, start: int, stop: int, step: int = SLICE_BYTES) -> Iterator[bytes]:
    """The bytes [start, stop) of a record's value, `step` at a time, through one blob handle: it
    follows the record's overflow chain once (a handle per slice would walk it again from the
    start each time), and it holds one read transaction, so the slices are of one version."""
    if BLOB_IO:
        blob = db.blobopen("cgbasis", "data", rowid, readonly=True)
        try:
            blob.seek(start)
            for at in range(start, stop, step):
                yield blob.read(min(step, stop - at))
        finally:
            # A generator left by Ctrl-C may be closed only after its connection was.
            with contextlib.suppress(sqlite3.Error):
                blob.close()
        return
    for at in range(start, stop, step):
        row = db.execute("SELECT substr(data, ?, ?) FROM cgbasis WHERE rowid = ?", (at + 1, min(step, stop - at), rowid)).fetchone()
        if row is None or not isinstance(row[0], bytes):
            raise CacheToolError("a record changed while it was read: run the command again")
        yield row[0]


@contextlib.contextmanager
def read_transaction(db: sqlite3.Connection) -> Iterator[None]:
    """What is read inside is one moment's state of the file (other processes' commits wait)."""
    db.execute("BEGIN")
    try:
        yield
    finally:
        if db.in_transaction:
            with contextlib.suppress(sqlite3.Error):
                db.execute("COMMIT")


def read_range(db: sqlite3.Connection, rowid: int, start: int, stop: int) -> bytes:
    return b"".join(read_slices(db, rowid, start, stop))


def parse_header(head: bytes) -> Header:
    """The NPY header at the start of a record; raises ValueError saying what is wrong."""
    from numpy.lib import format as npy

    f = io.BytesIO(head)
    try:
        version = npy.read_magic(f)
        if version not in FORMAT["npy_versions"]:
            raise ValueError(f"NPY version {version[0]}.{version[1]}, not one morvex reads")
        # Version 1.0 states the header's length in 2 bytes, the later ones in 4; a 3.0 header
        # that is not ASCII is no header morvex writes or a shape can be read from.
        read = npy.read_array_header_1_0 if version == (1, 0) else npy.read_array_header_2_0
        shape, fortran_order, dtype = read(f)
    except EOFError:
        raise ValueError("the NPY header is cut short") from None
    except (SyntaxError, TypeError, OverflowError) as e:
        raise ValueError(f"unreadable NPY header: {e}") from None
    return Header(tuple(int(d) for d in shape), bool(fortran_order), dtype.str, f.tell())


def header_end(head: bytes) -> int:
    """How many bytes the NPY header takes, from its first 12 bytes (a guess of 12 when they are
    not an NPY start: the parser then says what is wrong)."""
    if len(head) < 12 or not head.startswith(NPY_MAGIC):
        return 12
    if head[6] == 1:
        return 10 + struct.unpack_from("<H", head, 8)[0]
    return 12 + struct.unpack_from("<I", head, 8)[0]


def read_header(db: sqlite3.Connection, row: Row) -> Header:
    """The record's NPY header, read from its first bytes only."""
    head = read_range(db, row.rowid, 0, min(row.length, 4096))
    end = header_end(head)
    if end > len(head) and end <= min(row.length, MAX_HEADER_BYTES):
        head = read_range(db, row.rowid, 0, end)
    return parse_header(head)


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


def shape_problem(db: sqlite3.Connection, row: Row) -> tuple[str | None, Header | None]:
    """What keeps the record from being the basis its key names, judged from its key, its type,
    its NPY header and its length without reading its elements; (None, header) when nothing."""
    spins = spins_of_key(row.key)
    if spins is None:
        return "not a key morvex writes", None
    if row.kind != "blob":
        return f"the value is {row.kind}, not a BLOB", None
    try:
        header = read_header(db, row)
    except ValueError as e:
        return str(e), None
    if header.descr not in ("<f8", ">f8"):
        return f"element type {header.descr}, not float64", None
    try:
        want = expected_shape(spins)
    except (ValueError, OverflowError, MemoryError) as e:
        return f"its spins admit no basis here: {e}", None
    if header.shape != want:
        return f"shape {header.shape}, expected {want} for these spins", None
    have = row.length - header.offset
    if have < header.data_bytes:
        return f"truncated: {have} bytes of elements, {header.data_bytes} expected", None
    if have > header.data_bytes:
        return f"{have - header.data_bytes} bytes after the array", None
    return None, header


def load_array(db: sqlite3.Connection, row: Row, header: Header) -> Any:
    """The record's elements, read slice by slice into one array: no second copy of the record."""
    import numpy as np

    array = np.empty(header.data_bytes // 8, dtype=header.descr)
    into = memoryview(array).cast("B")
    at = 0
    for part in read_slices(db, row.rowid, header.offset, row.length):
        into[at:at + len(part)] = part
        at += len(part)
    return array.reshape(header.shape, order="F" if header.fortran_order else "C")


# The tolerance of the identities, per unit of the ladder coefficients a residual is weighted with
# (and per column for B^T B). A sound record is correct to a few units of rounding: its residuals
# and Gram deviations stay below 2e-15 for the bases measured up to 16 edges. 1e-9 leaves a margin
# of many thousands, and still catches any change that reaches the top 30 of a value's 52 mantissa
# bits (a change of 1e-3 is a million times over it).
IDENTITY_TOLERANCE = 1e-9
# Elements handled at a time by the identity checks; their temporaries are a few times this.
CHECK_CHUNK_ELEMENTS = 1 << 19


def identity_defect(array: Any, spins: Sequence[int]) -> str | None:
    """Checks that a decoded record is an SU(2)-invariant map with orthonormal columns, in a few
    passes over it, with random vectors standing for all of its columns at once:

    - orthonormality: B^T B = 1 for B reshaped to (prod d, om), checked as B^T (B x) = x for three
      random sign vectors x (one for a single column; Freivalds): an error in B^T B escapes only if
      all of them miss it;
    - invariance: each column maps the |J M> of the last (outgoing) edge into the product of the
      incoming edges, so the total raising and lowering operators of the incoming edges act on it
      as those of the outgoing edge do (J_z then follows from their commutator). Checked on one
      random Gaussian combination v = B r of the columns: a defect of any column survives in v
      with probability one.

    Returns what fails, with the largest deviation, or None."""
    import numpy as np

    om = array.shape[-1]
    dims = array.shape[:-1]
    rows = prod(dims)
    rng = np.random.default_rng(0)
    # One column needs one probe: x^T (B^T B) x is then its squared norm.
    probes = rng.choice([-1.0, 1.0], size=(1 if om == 1 else 3, om))
    mixing = rng.standard_normal(om)
    step = max(1, CHECK_CHUNK_ELEMENTS // max(om, 1))
    flat = array.reshape(rows, om)  # a view for row-major records; Fortran-ordered ones are copied in chunks below
    gram = np.zeros(probes.shape)
    combined = np.empty(rows) if om > 1 else None
    for start in range(0, rows, step):
        block = np.asarray(flat[start:start + step], dtype=np.float64)
        for i, probe in enumerate(probes):
            gram[i] += (block @ probe) @ block
        if combined is not None:
            combined[start:start + step] = block @ mixing
    deviation = float(np.abs(gram - probes).max(initial=0.0))
    v = combined.reshape(dims) if combined is not None else np.asarray(array[..., 0], dtype=np.float64)
    residual = ladder_residual(v, spins)
    size = float(np.abs(mixing).sum()) if om > 1 else 1.0
    found = []
    if not residual <= IDENTITY_TOLERANCE * (1.0 + sum(t + 1 for t in spins) / 2) * size:
        found.append(f"not SU(2)-invariant (J± residual {residual / size:.1e})")
    if not deviation <= IDENTITY_TOLERANCE * om:
        found.append(f"columns not orthonormal (B^T B - 1 up to {deviation:.1e})")
    return "; ".join(found) or None


def ladder_residual(v: Any, spins: Sequence[int]) -> float:
    """The largest element of (sum_k J±_k) v - v J±_out over both signs, for a tensor v with one axis
    per edge, the last one outgoing; swept over chunks of the leading axes."""
    import numpy as np

    n = len(spins)
    dims = v.shape
    # raising[k][p] takes position p to p + 1 (m = p - j) on edge k.
    raising = [np.sqrt((t - np.arange(t)) * (np.arange(t) + 1.0)) for t in spins]
    lead = 0
    while lead < n - 1 and prod(dims[lead:]) > CHECK_CHUNK_ELEMENTS:
        lead += 1
    worst = 0.0
    for index in np.ndindex(*dims[:lead]):
        chunk = v[index]
        for up in (True, False):
            residual = np.zeros(chunk.shape)
            for k in range(lead):
                other = index[k] - 1 if up else index[k] + 1
                if 0 <= other < dims[k]:
                    residual += raising[k][other if up else index[k]] * v[index[:k] + (other,) + index[k + 1:]]
            for k in range(lead, n):
                t = spins[k]
                if t == 0:
                    continue
                axis = k - lead
                shape = [1] * chunk.ndim
                shape[axis] = t
                incoming = k < n - 1
                a = raising[k].reshape(shape) * (1.0 if incoming else -1.0)
                low = tuple(slice(0, t) if i == axis else slice(None) for i in range(chunk.ndim))
                high = tuple(slice(1, t + 1) if i == axis else slice(None) for i in range(chunk.ndim))
                # An incoming edge raised, or the outgoing one lowered, moves weight from p to p + 1.
                if up == incoming:
                    residual[high] += a * chunk[low]
                else:
                    residual[low] += a * chunk[high]
            worst = max(worst, float(np.abs(residual).max(initial=0.0)))
    return worst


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


def key_json(key: object) -> dict[str, Any]:
    spins = spins_of_key(key)
    return {"spins": spins} if spins is not None else {"key": key.hex() if isinstance(key, bytes) else repr(key)}


# --- memory and disk -----------------------------------------------------------------------------

def available_memory() -> int:
    """Bytes this process may still take: the least of the memory the kernel calls available,
    the room left under a cgroup (v2) limit and the room left under RLIMIT_AS."""
    import resource

    found = []
    with contextlib.suppress(OSError, ValueError):
        for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                found.append(int(line.split()[1]) * 1024)
    with contextlib.suppress(OSError, ValueError):
        limit = pathlib.Path("/sys/fs/cgroup/memory.max").read_text().strip()
        if limit != "max":
            found.append(int(limit) - int(pathlib.Path("/sys/fs/cgroup/memory.current").read_text()))
    with contextlib.suppress(OSError, ValueError):
        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY:
            pages = int(pathlib.Path("/proc/self/statm").read_text().split()[0])
            found.append(soft - pages * os.sysconf("SC_PAGE_SIZE"))
    return max(0, min(found)) if found else 1 << 62


def sqlite_temp_directory() -> pathlib.Path:
    """The directory SQLite puts VACUUM's temporary copy in: $SQLITE_TMPDIR, else $TMPDIR, else the
    first usable of /var/tmp, /usr/tmp, /tmp, else the working directory."""
    for candidate in (os.environ.get("SQLITE_TMPDIR"), os.environ.get("TMPDIR"), "/var/tmp", "/usr/tmp", "/tmp"):
        if candidate and os.path.isdir(candidate) and os.access(candidate, os.W_OK | os.X_OK):
            return pathlib.Path(candidate)
    return pathlib.Path(".")


def free_space(directory: pathlib.Path) -> tuple[int, int]:
    """(free bytes, device) of the file system holding `directory`."""
    return shutil.disk_usage(directory).free, os.stat(directory).st_dev


# --- sizes and arguments -------------------------------------------------------------------------

UNITS = {"": 1, "k": 10**3, "m": 10**6, "g": 10**9, "t": 10**12,
         "ki": 2**10, "mi": 2**20, "gi": 2**30, "ti": 2**40}
# SQLite's integers are 64-bit: a size beyond is as good as infinite, and is held there.
LARGEST = 2**63 - 1


def parse_size(text: str) -> int:
    """'500', '64k', '1.5G', '300MiB' -> bytes (k, M, G decimal; Ki, Mi, Gi binary)."""
    match = re.fullmatch(r"\s*([0-9]+(?:\.[0-9]*)?)\s*([kKmMgGtT]i?)?[bB]?\s*", text)
    if not match or len(match.group(1)) > 100:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (examples: 4096, 64k, 1.5G, 300MiB)")
    # Exact, so that no digit string overflows a float.
    return min(LARGEST, int(fractions.Fraction(match.group(1)) * UNITS[(match.group(2) or "").lower()]))


def count(text: str) -> int:
    """A non-negative whole number; anything beyond what a cache could hold counts as 'all'."""
    if not re.fullmatch(r"\s*[0-9]{1,100}\s*", text):
        raise argparse.ArgumentTypeError(f"not a non-negative whole number: {text!r}")
    return min(LARGEST, int(text))


def human(size: float) -> str:
    for unit in ("B", "kB", "MB", "GB"):
        if abs(size) < 1000 or unit == "GB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1000
    raise AssertionError("unreachable")


def parse_spins(text: str) -> list[int]:
    """'1,1,2' or '1 1 2' or '[1, 1, 2]' -> [1, 1, 2] (doubled spins)."""
    tokens = [t for t in re.split(r"[\s,\[\]()]+", text) if t]
    if not all(re.fullmatch(r"[0-9]{1,20}", t) for t in tokens):
        raise argparse.ArgumentTypeError(f"not a list of doubled spins: {text!r}")
    spins = [int(t) for t in tokens]
    if len(spins) < 2:
        raise argparse.ArgumentTypeError(f"a record has two or more non-negative doubled spins: {text!r}")
    if max(spins) >= 2**31:
        raise argparse.ArgumentTypeError(f"a doubled spin is below 2^31 (2147483648): {text!r}")
    return spins


def progress(total: int, desc: str, enabled: bool = True) -> Any:
    """A byte-counting progress bar on standard error, only on a terminal (a log gets none), and
    only once the work has taken a second: small caches show none."""
    from tqdm import tqdm

    return tqdm(total=total, unit="B", unit_scale=True, dynamic_ncols=True, desc=desc, leave=False, delay=1.0,
                disable=not (enabled and sys.stderr.isatty()))


def emit_json(value: object) -> None:
    print(json.dumps(value))


# --- info --------------------------------------------------------------------------------------

def cmd_info(args: argparse.Namespace) -> int:
    database, origin = cache_database(args.path)
    with contextlib.closing(connect(database, read_only=True)) as db:
        # Sizes from length(), which SQLite answers without reading the records.
        records, total = db.execute("SELECT count(*), coalesce(sum(length(data)), 0) FROM cgbasis").fetchone()
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        free = db.execute("PRAGMA freelist_count").fetchone()[0] * page_size
        auto_vacuum = ("none", "full", "incremental")[db.execute("PRAGMA auto_vacuum").fetchone()[0]]
        largest = []
        for row in record_rows(db, f"length(data) DESC, spins LIMIT {min(args.top, records)}"):
            # Only the NPY header of each, which holds the shape.
            shape = None
            if row.kind == "blob":
                with contextlib.suppress(ValueError):
                    shape = read_header(db, row).shape
            largest.append((row, shape))
    size = database.stat().st_size
    if args.json:
        emit_json({"database": str(database.absolute()), "origin": origin, "file_size": size, "free_bytes": free,
                   "auto_vacuum": auto_vacuum, "records": records, "data_bytes": total,
                   "largest": [{**key_json(row.key), "size": row.length, "shape": list(shape) if shape else None}
                               for row, shape in largest]})
        return 0
    print(f"database:  {database.absolute()}  ({origin})")
    print(f"file size: {human(size)}, of which {human(free)} free pages (auto_vacuum {auto_vacuum})")
    print(f"records:   {records}, {human(total)} of basis data ({total} bytes)")
    if largest:
        print(f"largest {len(largest)}:")
        print(f"  {'size':>10}  {'shape':<28} doubled spins")
        for row, shape in largest:
            shown = str(shape) if shape is not None else "(unreadable header)"
            print(f"  {human(row.length):>10}  {shown:<28} {show_key(row.key)}")
    return 0


# --- verify ------------------------------------------------------------------------------------

NOT_CHECKED = "not checked: "


def check_record(db: sqlite3.Connection, row: Row, memory: int) -> str | None:
    """What is wrong with one record, or None: its shape judged from its header and length, then
    every element against the identities of a basis. The record is read in one read transaction
    (one version of it; a job storing meanwhile waits for the reading) and checked after it."""
    import numpy as np

    with read_transaction(db):
        problem, header = shape_problem(db, row)
        if problem is not None:
            return problem
        assert header is not None
        # The elements, one combination of the columns, and the chunk temporaries of identity_defect.
        om = header.shape[-1] if header.shape else 1
        need = header.data_bytes + (header.data_bytes // om if om > 1 else 0) + 8 * 8 * CHECK_CHUNK_ELEMENTS
        if need > memory:
            return f"{NOT_CHECKED}it needs {human(need)} of memory, {human(memory)} are available"
        try:
            array = load_array(db, row, header)
        except MemoryError:
            return f"{NOT_CHECKED}not enough memory for its {human(header.data_bytes)} of elements"
    with np.errstate(all="ignore"):  # a damaged record may hold infinities: said below, not warned about
        return identity_defect(array, spins_of_key(row.key) or [])


def cmd_verify(args: argparse.Namespace) -> int:
    database, _ = cache_database(args.path)
    damaged: list[tuple[object, str]] = []
    good: list[tuple[bytes, list[int]]] = []
    with contextlib.closing(connect(database, read_only=True)) as db:
        rows = record_rows(db)
        memory = available_memory()
        with progress(sum(r.length for r in rows), "verify", not args.no_progress) as bar:
            for row in rows:
                problem = check_record(db, row, memory)
                if problem is None:
                    good.append((row.key, spins_of_key(row.key) or []))  # type: ignore[arg-type]
                else:
                    damaged.append((row.key, problem))
                bar.update(row.length)
        if not args.json:
            print(f"{database.absolute()}: {len(rows)} records, {len(good)} sound (their shapes, SU(2) "
                  f"invariance and orthonormal columns checked)")
        mismatched = rebuild_sample(db, good, args.rebuild, args.seed, not args.json) if args.rebuild else []
    damaged += [(key, "differs from a fresh build") for key in mismatched]
    # A record too large for the memory at hand is neither sound nor damaged.
    unchecked = [(key, problem) for key, problem in damaged if problem.startswith(NOT_CHECKED)]
    damaged = [(key, problem) for key, problem in damaged if not problem.startswith(NOT_CHECKED)]
    if args.json:
        emit_json({"database": str(database.absolute()), "records": len(rows), "sound": len(good),
                   "rebuilt": min(args.rebuild, len(good)),
                   "damaged": [{**key_json(key), "problem": problem} for key, problem in damaged],
                   "not_checked": [{**key_json(key), "reason": problem[len(NOT_CHECKED):]} for key, problem in unchecked]})
    else:
        for key, problem in damaged:
            print(f"  DAMAGED {show_key(key)}: {problem}")
        for key, problem in unchecked:
            print(f"  NOT CHECKED {show_key(key)}: {problem[len(NOT_CHECKED):]}")
        if damaged:
            print(f"{len(damaged)} damaged records (left as they are; `{PROG} prune --spins ...` removes one)")
        if unchecked:
            print(f"{len(unchecked)} records not checked: run verify where more memory is free")
    return 1 if damaged or unchecked else 0


def rebuild_sample(db: sqlite3.Connection, good: list[tuple[bytes, list[int]]], count: int,
                   seed: int | None, talk: bool) -> list[bytes]:
    """Builds a random sample of the records again, in a scratch cache, and compares the bytes:
    morvex builds bases deterministically, so a sound record is reproduced bit for bit."""
    import morvex

    sample = random.Random(seed).sample(good, min(count, len(good)))
    mismatched: list[bytes] = []
    saved = os.environ.get("MORVEX_CACHE_PATH")
    with tempfile.TemporaryDirectory(prefix="morvex-cache-verify-") as scratch:
        os.environ["MORVEX_CACHE_PATH"] = scratch
        try:
            with contextlib.closing(open_or_create(pathlib.Path(scratch, DB_NAME))) as fresh:
                for key, spins in sample:
                    morvex.canonical_basis(morvex.CGSpec.from_edges(canonical_edges(spins)))
                    if fetch(fresh, key) != fetch(db, key):
                        mismatched.append(key)
        finally:
            if saved is None:
                os.environ.pop("MORVEX_CACHE_PATH")
            else:
                os.environ["MORVEX_CACHE_PATH"] = saved
    if talk:
        print(f"rebuilt {len(sample)} records: {len(sample) - len(mismatched)} identical bit for bit")
    return mismatched


# --- prune -------------------------------------------------------------------------------------

# Records deleted per transaction: SQLite walks a deleted record's overflow pages, so a batch's
# time grows with its bytes; 64 MB keep each well under morvex's 5 s busy timeout.
DELETE_BATCH_BYTES = 64 << 20


def choose_doomed(db: sqlite3.Connection, args: argparse.Namespace) -> tuple[dict[bytes, int], list[list[int]]]:
    """The records prune would delete ({key: size}) and the --spins that name no record."""
    doomed: dict[bytes, int] = {}
    missing: list[list[int]] = []
    if args.larger_than is not None:
        doomed.update(db.execute("SELECT spins, length(data) FROM cgbasis WHERE length(data) > ?", (args.larger_than,)))
    for spins in args.spins or []:
        found = db.execute("SELECT spins, length(data) FROM cgbasis WHERE spins = ?", (key_of_spins(spins),)).fetchall()
        doomed.update(found)
        if not found:
            missing.append(spins)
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
    return doomed, missing


def vacuum_space_problem(db: sqlite3.Connection, database: pathlib.Path, freed: int) -> str | None:
    """Whether the VACUUM after deleting `freed` bytes of records would find its disk space.

    VACUUM writes a copy of what remains in SQLite's temporary directory, then rewrites the cache
    through its rollback journal, which holds the old content of every page rewritten: about the
    size of what remains in each place (twice that when both are on one file system). A cache in
    incremental auto-vacuum mode needs neither: its free pages are cut from the end of the file.
    """
    if db.execute("PRAGMA auto_vacuum").fetchone()[0] == 2:
        return None
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    used = (db.execute("PRAGMA page_count").fetchone()[0] - db.execute("PRAGMA freelist_count").fetchone()[0]) * page_size
    remaining = max(0, used - freed) + (16 << 20)  # the pages of the kept records, with a margin
    temporary = sqlite_temp_directory()
    free_temporary, device_temporary = free_space(temporary)
    free_cache, device_cache = free_space(database.parent)
    if device_temporary == device_cache:
        if free_cache >= 2 * remaining:
            return None
        where = f"{human(2 * remaining)} in {database.parent} (a temporary copy in {temporary} and the journal; " \
                f"{human(free_cache)} free)"
    else:
        if free_temporary >= remaining and free_cache >= remaining:
            return None
        where = f"{human(remaining)} in {temporary} for a temporary copy ({human(free_temporary)} free) and " \
                f"{human(remaining)} in {database.parent} for the journal ({human(free_cache)} free)"
    return (f"nothing deleted: shrinking the file afterwards (VACUUM) needs about {where}. Run with --no-vacuum "
            f"to delete without shrinking (new records reuse the freed pages), or set SQLITE_TMPDIR to a "
            f"directory with room on another file system")


def confirm(question: str) -> bool:
    print(f"{question} [y/N] ", end="", file=sys.stderr, flush=True)
    try:
        answer = sys.stdin.readline()
    except KeyboardInterrupt:
        answer = ""
    return answer.strip().lower() in ("y", "yes")


def cmd_prune(args: argparse.Namespace) -> int:
    if args.larger_than is None and not args.spins and args.max_total is None:
        raise CacheToolError("prune needs --larger-than, --spins or --max-total")
    database, _ = cache_database(args.path)
    with contextlib.closing(connect(database)) as db:
        # Chosen outside any write transaction: nobody waits while the user reads the question.
        doomed, missing = choose_doomed(db, args)
        freed = sum(doomed.values())
        listed = sorted(doomed.items(), key=lambda kv: (-kv[1], kv[0]))
        report = {"database": str(database.absolute()), "dry_run": args.dry_run, "records": len(doomed),
                  "bytes": freed, "missing": missing,
                  "selected": [{**key_json(key), "size": size} for key, size in listed]}
        for spins in missing:
            print(f"{PROG}: no record has the doubled spins {spins}", file=sys.stderr)
        status = 1 if missing else 0
        if args.dry_run or not doomed:
            if args.json:
                emit_json(report)
            else:
                print(f"{'would delete' if args.dry_run else 'deleted'} {len(doomed)} records, {human(freed)}")
                for key, size in listed[:args.list]:
                    print(f"  {human(size):>10}  {show_key(key)}")
            return status
        if not args.no_vacuum:
            problem = vacuum_space_problem(db, database, freed)
            if problem is not None:
                raise CacheToolError(problem)
        if sys.stdin.isatty() and not args.yes:
            for key, size in listed[:args.list]:
                print(f"  {human(size):>10}  {show_key(key)}", file=sys.stderr)
            if len(listed) > args.list:
                print(f"  ... and {len(listed) - args.list} more", file=sys.stderr)
            if not confirm(f"Delete {len(doomed)} records ({human(freed)}) from {database}?"):
                print("nothing deleted", file=sys.stderr)
                return 1
        deleted = delete_records(db, [key for key, _ in listed])
        if args.json:
            emit_json({**report, "records": deleted})
        else:
            print(f"deleted {deleted} records, {human(freed)}")
            for key, size in listed[:args.list]:
                print(f"  {human(size):>10}  {show_key(key)}")
        if args.no_vacuum:
            return status
        before = database.stat().st_size
        try:
            reclaim(db)
        except sqlite3.Error as e:
            raise CacheToolError(f"deleted {deleted} records, but the file was not shrunk: {e}. New records reuse the "
                                 f"freed pages; to shrink it, run `{PROG} prune` again with more room (or "
                                 f"SQLITE_TMPDIR elsewhere)") from None
        if not args.json:
            print(f"file size {human(before)} -> {human(database.stat().st_size)}")
    return status


def delete_records(db: sqlite3.Connection, keys: list[bytes]) -> int:
    """Deletes in batches of about DELETE_BATCH_BYTES, each its own short transaction; returns how
    many records were there to delete (another process may have removed some)."""
    deleted = 0
    at = 0
    while at < len(keys):
        with write_transaction(db):
            size = 0
            while at < len(keys) and size < DELETE_BATCH_BYTES:
                row = db.execute("SELECT length(data) FROM cgbasis WHERE spins = ?", (keys[at],)).fetchone()
                if row is not None:
                    db.execute("DELETE FROM cgbasis WHERE spins = ?", (keys[at],))
                    deleted += 1
                    size += row[0]
                at += 1
    return deleted


def reclaim(db: sqlite3.Connection) -> None:
    """Gives the freed pages back to the file system.

    A cache in incremental auto-vacuum mode is shrunk in short steps, each its own transaction,
    so that morvex calls of other processes wait at most one step. Each execution of
    `PRAGMA incremental_vacuum(N)` through Python's sqlite3 frees one page only (SQLite hands
    back a row per page, and a statement of no columns is stepped once), so a step executes it
    once per page. A cache that is not in that mode (morvex creates them without) is switched to
    it by one full VACUUM, which holds the write lock while it rewrites the file: other processes
    wait (up to morvex's 5 s busy timeout) this once, and every later prune takes the short steps.
    """
    if db.execute("PRAGMA auto_vacuum").fetchone()[0] == 2:
        step = max(1, VACUUM_STEP_BYTES // db.execute("PRAGMA page_size").fetchone()[0])
        while db.execute("PRAGMA freelist_count").fetchone()[0]:
            with write_transaction(db):
                for _ in range(min(step, db.execute("PRAGMA freelist_count").fetchone()[0])):
                    db.execute("PRAGMA incremental_vacuum(1)")
        return
    db.execute("PRAGMA auto_vacuum = INCREMENTAL")
    db.execute("VACUUM")


# --- merge -------------------------------------------------------------------------------------

# Bytes copied per write transaction. Each batch is read from the source first (no lock on the
# destination meanwhile), then written in one short transaction: a few hundredths of a second for
# 16 MB, far below morvex's 5 s busy timeout, and Ctrl-C is noticed between batches. A record
# larger than this is copied alone, in slices, in a transaction of its own.
MERGE_BATCH_BYTES = 16 << 20


@contextlib.contextmanager
def blame(database: pathlib.Path, doing: str, after: str = "") -> Iterator[None]:
    """Reports an SQLite error against the file it concerns."""
    try:
        yield
    except sqlite3.Error as e:
        raise CacheToolError(f"cannot {doing} {database}: {e}{after}") from None


def merge_paths(args: argparse.Namespace) -> tuple[pathlib.Path, list[pathlib.Path]]:
    """--path names the cache a command works on, for merge as for every command: the destination.
    Without it the first argument is the destination."""
    caches = list(args.caches)
    if args.path is None:
        if len(caches) < 2:
            raise CacheToolError("merge needs a destination and one or more sources: merge DEST SRC... "
                                 "(or --path DEST merge SRC...)")
        dest = caches.pop(0)
    else:
        dest = args.path
    return database_of(dest), [database_of(s) for s in caches]


def cmd_merge(args: argparse.Namespace) -> int:
    dest, sources = merge_paths(args)
    for source in sources:
        if not source.is_file():
            raise CacheToolError(f"no cache at {source}: the file does not exist")
        if dest.exists() and os.path.samefile(source, dest):
            raise CacheToolError(f"{source} is the destination itself")
    with contextlib.closing(open_or_create(dest)) as db:
        refused = 0
        for source in sources:
            refused += merge_one(db, dest, source, not args.no_check, not args.no_progress)
        with blame(dest, "read"):
            (records,) = db.execute("SELECT count(*) FROM cgbasis").fetchone()
    print(f"{dest}: {records} records")
    if refused:
        raise CacheToolError(f"{refused} sources not merged whole: see above")
    return 0


def merge_one(db: sqlite3.Connection, dest: pathlib.Path, source: pathlib.Path, check: bool = True,
              show: bool = True) -> int:
    """Copies the records of one source that the destination lacks, in batches, each its own
    transaction; a run stopped anywhere (Ctrl-C, a full disk) keeps the batches done, and the same
    merge run again goes on from there, since records already present are skipped.

    A source with a record whose bytes differ from the destination's record of the same spins is
    refused whole, before anything is copied. A source record that is not the basis its key names
    (checked as verify checks it, or from its header and length alone without `check`) is not
    copied; the rest are. Returns 1 if anything of the source was refused, else 0."""
    with contextlib.closing(connect(source, read_only=True)) as src:
        with blame(source, "read"):
            rows = record_rows(src, "rowid")
        with blame(dest, "read"):
            present = {key: (rowid, length) for rowid, key, length in db.execute("SELECT rowid, spins, length(data) FROM cgbasis")}
        damaged: list[str] = []
        conflicts: list[object] = []
        todo: list[Row] = []
        memory = available_memory()
        with progress(sum(r.length for r in rows if r.key not in present), f"checking {source}", show) as bar:
            for row in rows:
                if row.key in present:
                    if not same_bytes(db, dest, *present[row.key], src, source, row):
                        conflicts.append(row.key)
                    continue
                with blame(source, "read"):
                    problem = check_record(src, row, memory) if check else shape_problem(src, row)[0]
                bar.update(row.length)
                if problem is not None:
                    damaged.append(f"{show_key(row.key)}: {problem}")
                else:
                    todo.append(row)
        if conflicts:
            shown = ", ".join(show_key(k) for k in conflicts[:5])
            print(f"{source}: NOT merged: {len(conflicts)} records differ from the destination's: {shown}", file=sys.stderr)
            return 1
        added = 0
        with progress(sum(r.length for r in todo), f"copying {source}", show) as bar:
            try:
                for batch in batches(todo):
                    added += copy_batch(db, dest, src, source, batch, bar)
            except KeyboardInterrupt:
                bar.close()
                print(f"{source}: interrupted after {added} records added; run the same merge again to go on",
                      file=sys.stderr)
                raise
            except CacheToolError as e:
                raise CacheToolError(f"{e} ({source}: {added} records added before; run the same merge again "
                                     f"to go on once the cause is fixed)") from None
    print(f"{source}: {added} records added, {len(rows) - len(todo) - len(damaged)} already there (identical)")
    for line in damaged:
        print(f"{source}: NOT copied {line}", file=sys.stderr)
    return 1 if damaged else 0


def batches(rows: list[Row]) -> Iterator[list[Row]]:
    batch: list[Row] = []
    size = 0
    for row in rows:
        if batch and size + row.length > MERGE_BATCH_BYTES:
            yield batch
            batch, size = [], 0
        batch.append(row)
        size += row.length
    if batch:
        yield batch


def copy_batch(db: sqlite3.Connection, dest: pathlib.Path, src: sqlite3.Connection, source: pathlib.Path,
               batch: list[Row], bar: Any) -> int:
    """Copies one batch: read whole from the source, then written in one transaction. A lone
    record larger than a batch goes in slices, read and written alternately, so that neither
    side holds it whole and Ctrl-C is noticed between slices."""
    insert = "INSERT OR IGNORE INTO cgbasis (spins, data) VALUES (?, ?)"
    if len(batch) == 1 and batch[0].length > MERGE_BATCH_BYTES and BLOB_IO:
        row = batch[0]
        with blame(dest, "write"), write_transaction(db):
            cursor = db.execute("INSERT OR IGNORE INTO cgbasis (spins, data) VALUES (?, zeroblob(?))", (row.key, row.length))
            if not cursor.rowcount:
                return 0
            # The source as of one moment: its record is not replaced between two slices.
            with db.blobopen("cgbasis", "data", cursor.lastrowid) as out, read_transaction(src), \
                    contextlib.closing(read_slices(src, row.rowid, 0, row.length)) as parts:
                while True:
                    with blame(source, "read"):
                        part = next(parts, None)
                    if part is None:
                        break
                    out.write(part)
                    bar.update(len(part))
        return 1
    with blame(source, "read"), read_transaction(src):
        values = [(row.key, b"".join(read_slices(src, row.rowid, 0, row.length))) for row in batch]
    with blame(dest, "write"), write_transaction(db):
        added = sum(db.execute(insert, value).rowcount for value in values)
    bar.update(sum(row.length for row in batch))
    return added


def same_bytes(db: sqlite3.Connection, dest: pathlib.Path, rowid: int, length: int, src: sqlite3.Connection,
               source: pathlib.Path, row: Row) -> bool:
    """Whether the destination's record holds the source record's bytes, compared slice by slice."""
    if length != row.length:
        return False
    with read_transaction(db), read_transaction(src), contextlib.closing(read_slices(db, rowid, 0, length)) as mine, \
            contextlib.closing(read_slices(src, row.rowid, 0, length)) as theirs:
        return same_slices(mine, theirs, dest, source)


def same_slices(mine: Iterator[bytes], theirs: Iterator[bytes], dest: pathlib.Path, source: pathlib.Path) -> bool:
    while True:
        with blame(dest, "read"):
            a = next(mine, None)
        with blame(source, "read"):
            b = next(theirs, None)
        if a != b:
            return False
        if a is None:
            return True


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
                  disable=args.no_progress or not sys.stderr.isatty(), desc="prebuild") as bar:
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

class Parser(argparse.ArgumentParser):
    """Bad arguments are answered in one line, like every other failure, with exit status 2."""

    def error(self, message: str) -> NoReturn:
        print(f"{self.prog}: error: {message} (see {self.prog} --help)", file=sys.stderr)
        sys.exit(2)


def parser() -> argparse.ArgumentParser:
    def path_option(default: object) -> argparse.ArgumentParser:
        # Accepted before and after the command; the command's copy must not reset the value
        # given before it, so it defaults to nothing at all.
        holder = argparse.ArgumentParser(add_help=False)
        holder.add_argument("--path", default=default, metavar="DIR",
                            help="the cache the command works on, a directory or its cgbasis.db (default: "
                                 "$MORVEX_CACHE_PATH, else .morvex/); for merge, the destination")
        return holder

    def json_option(p: argparse.ArgumentParser) -> None:
        p.add_argument("--json", action="store_true", help="print the result as one JSON document, for scripts")

    def progress_option(p: argparse.ArgumentParser) -> None:
        p.add_argument("--no-progress", action="store_true",
                       help="no progress bar (there is none anyway unless standard error is a terminal)")

    where = path_option(argparse.SUPPRESS)
    top = Parser(
        prog=PROG, parents=[path_option(None)],
        description="Inspect and manage a morvex basis cache (cgbasis.db in the cache directory). info, verify "
                    "and merge (from a cache in use into another) run safely beside morvex jobs; prune and merge "
                    "into a cache in use make jobs wait for short moments.")
    sub = top.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("info", parents=[where], help="the database in effect, its records and their sizes",
                       description="Show the database in effect, the number of records, their total size "
                                   "and the largest records with their doubled spins and shapes.")
    p.add_argument("--top", type=count, default=10, metavar="N", help="how many of the largest records to list (10)")
    json_option(p)
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("verify", parents=[where], help="check every record against the identities of a basis",
                       description="Check every record: its key, its NPY image (float64, nothing left over), "
                                   "its shape against its spins, and every element: the columns are "
                                   "orthonormal and the basis is SU(2)-invariant. Damaged records are listed, "
                                   "never changed; the exit status is 1 if there are any.")
    p.add_argument("--rebuild", type=count, default=0, metavar="N",
                   help="also build N random records again in a scratch cache and compare them bit for bit")
    p.add_argument("--seed", type=int, default=None, help="seed of the random sample of --rebuild")
    json_option(p)
    progress_option(p)
    p.set_defaults(run=cmd_verify)

    p = sub.add_parser("prune", parents=[where], help="delete records by size or by spins, then reclaim the space",
                       description="Delete records, in short transactions, then give the space back to the "
                                   "file system. On a terminal it asks first (--yes does not). Safe while other "
                                   "processes use the cache: they rebuild a deleted basis when they next need it.")
    p.add_argument("--larger-than", type=parse_size, metavar="SIZE",
                   help="delete records larger than SIZE (e.g. 100M, 1.5G, 300MiB)")
    p.add_argument("--max-total", type=parse_size, metavar="SIZE",
                   help="delete the largest records until the records total at most SIZE")
    p.add_argument("--spins", type=parse_spins, action="append", metavar="LIST",
                   help="delete the record of these doubled spins, e.g. 1,1,1,1 (repeatable)")
    p.add_argument("--dry-run", action="store_true", help="only list what would be deleted")
    p.add_argument("--no-vacuum", action="store_true", help="delete, but leave the freed pages in the file")
    p.add_argument("--yes", "-y", action="store_true", help="do not ask before deleting")
    p.add_argument("--list", type=count, default=10, metavar="N", help="how many deleted records to list (10)")
    json_option(p)
    p.set_defaults(run=cmd_prune)

    p = sub.add_parser("merge", parents=[where], help="copy records of other caches into one, through SQLite",
                       usage=f"{PROG} merge [-h] [--no-check] [--no-progress] DEST SRC...\n       {PROG} --path DEST merge SRC...",
                       description="Copy into DEST every record of each SRC that DEST lacks, in batches of "
                                   "short transactions; an interrupted merge (Ctrl-C, a full disk) keeps what it "
                                   "copied, and running it again goes on. A source holding a record whose bytes "
                                   "differ from DEST's record of the same spins is not merged; a source record "
                                   "that is not the basis its spins name (checked as verify checks) is not copied "
                                   "(exit status 1 for both). "
                                   "DEST is created if missing: this is how a prebuilt cache reaches a node, "
                                   "never by copying a file over a cache in use. Each argument is a cache "
                                   "directory or a cgbasis.db file; with --path, every argument is a source.")
    p.add_argument("caches", metavar="CACHE", nargs="+")
    p.add_argument("--no-check", action="store_true",
                   help="check the records copied from their headers and lengths only, not element by element "
                        "as verify does (faster; holds no record whole)")
    progress_option(p)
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
    # The checks' products are matrix-vector ones, bound by memory: BLAS threads only add their
    # start-up (ten times the work on a busy two-core machine). Set before NumPy is imported.
    for variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(variable, "1")
    try:
        status: int = args.run(args)
    except CacheToolError as e:
        fail(str(e))
    except sqlite3.Error as e:
        fail(f"cache database: {e}")
    except RuntimeError as e:  # morvex's own cache errors, during prebuild or --rebuild
        fail(str(e))
    except MemoryError as e:
        fail(f"not enough memory{': ' + str(e) if str(e) else ''}")
    except OSError as e:
        fail(f"{e.filename + ': ' if e.filename else ''}{e.strerror or e}")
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
