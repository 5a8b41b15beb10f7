"""Damaged cache records: a record that is not the NPY image of the basis its key names fails every
lookup with the documented cache error, through every call that reads it, and is never stored
over; the symbols, which look their bases up together, report it where a lookup of that basis
alone would. A good record put in its place is read again."""
import io

import numpy as np
import pytest

import morvex
from morvex import Contraction, canonical_basis, compute_rsymbol, compute_xsymbol

from common import (db_path, delete_record, file_digest, put_record, read_records, run_python, spec, spin_key,
                    spins_of_key)

DAMAGED_SPEC = spec((1, "i"), (1, "i"), (2, "o"))
DAMAGED_KEY = spin_key([1, 1, 2])


def npy_image(text, data=b"", version=1):
    """An NPY image with this dictionary text, padded as NumPy pads it, followed by `data`."""
    prefix = 10 if version == 1 else 12
    padding = 64 - (prefix + len(text) + 1) % 64
    header = text.encode() + b" " * padding + b"\n"
    size = len(header).to_bytes(2 if version == 1 else 4, "little")
    return b"\x93NUMPY" + bytes([version, 0]) + size + header + data


def shape_text(shape):
    return "(" + ", ".join(map(str, shape)) + ("," if len(shape) == 1 else "") + ")"


def damaged_records(shape):
    """(name, stored value, message prefix) for every way a record of this shape can be damaged."""
    n = int(np.prod(shape))
    data = (np.arange(n, dtype="<f8") / n).tobytes()
    text = "{'descr': '<f8', 'fortran_order': False, 'shape': %s, }" % shape_text(shape)
    good = npy_image(text, data)
    other = shape[:-1] + (shape[-1] + 1,)
    deserialize = "Failed to deserialize array: "
    return [
        ("wrong magic", b"\x93NUMPZ" + good[6:], deserialize),
        ("wrong version", good[:6] + b"\x04\x00" + good[8:], deserialize),
        ("bad header literal", npy_image(text[:-3], data), deserialize),
        ("unknown key", npy_image(text[:-3] + ", 'align': False}", data), deserialize),
        ("wrong dtype", npy_image(text.replace("<f8", "<f4"), data[:4 * n]), deserialize),
        ("truncated data", npy_image(text, data[:-8]), deserialize),
        ("trailing bytes", npy_image(text, data + b"\0"), deserialize),
        ("header cut short", good[:40], deserialize),
        ("text value", "not an array" * (len(good) // 12), "Query failed: "),
        ("integer value", 93, "Query failed: "),
        ("real value", 0.5, "Query failed: "),
        ("shape of another spec", npy_image(text.replace(shape_text(shape), shape_text(other)),
                                            data + data[:8 * n // shape[-1]]),
         f"Stored basis has shape {shape_text(other)}, expected {shape_text(shape)}"),
        ("wrong rank", npy_image(text.replace(shape_text(shape), shape_text(shape[:-1])), data[:8 * n // shape[-1]]),
         f"Stored basis has shape {shape_text(shape[:-1])}, expected {shape_text(shape)}"),
    ]


# Small records come with the lookup's row; large ones (over 64 KiB) are read piecewise.
RECORD_SIZES = {"small": (DAMAGED_SPEC, (2, 2, 3, 1)), "large": (spec(*[(2, "i")] * 5, (2, "o")), (3,) * 6 + (15,))}
DAMAGE_CASES = [pytest.param(size, stored, message, id=f"{size} record, {name}")
                for size, (_, shape) in RECORD_SIZES.items() for name, stored, message in damaged_records(shape)]


@pytest.mark.parametrize("size, stored, message", DAMAGE_CASES)
def test_damaged_record_fails_every_lookup_and_changes_nothing(size, stored, message):
    s, shape = RECORD_SIZES[size]
    good = morvex.canonical_basis(s)
    assert good.shape == shape
    key = spin_key(s.get_spins())
    good_image = read_records()[key]
    assert (len(good_image) > 65536) == (size == "large")
    put_record(key, stored)
    digest = file_digest(db_path())
    for _ in range(3):
        with pytest.raises(RuntimeError) as exc:
            morvex.canonical_basis(s)
        assert exc.value.args[0].startswith("Cache error: " + message), exc.value.args[0]
        with pytest.raises(RuntimeError) as exc_r:
            morvex.compute_rsymbol(s, list(range(s.num_external())))
        assert exc_r.value.args == exc.value.args
    assert file_digest(db_path()) == digest
    # The library never stores over it; a good record put in its place is read.
    put_record(key, good_image)
    assert morvex.canonical_basis(s).tobytes() == good.tobytes()


def test_damaged_record_deleted_and_stored_again_by_another_process_is_read():
    good = morvex.canonical_basis(DAMAGED_SPEC)
    put_record(DAMAGED_KEY, b"\x93NUMPZ")
    with pytest.raises(RuntimeError):
        morvex.canonical_basis(DAMAGED_SPEC)
    delete_record(DAMAGED_KEY)
    run_python("""
        import morvex
        from morvex import CGSpec, Edge, Spin
        morvex.canonical_basis(CGSpec.from_edges([Edge.outgoing(Spin(1)), Edge.incoming(Spin(1)),
                                                  Edge.incoming(Spin(2))]))
    """)
    assert morvex.canonical_basis(DAMAGED_SPEC).tobytes() == good.tobytes()


def test_record_of_a_shorter_spin_list_is_refused():
    # A spin-0 edge adds an axis of length 1: the record of the spins without it has the wrong rank.
    canonical_basis(spec((1, "i"), (1, "o")))
    buf = io.BytesIO()
    np.save(buf, np.zeros((2, 2, 3, 1)))
    put_record(spin_key([1, 1, 2, 0]), buf.getvalue())
    with pytest.raises(RuntimeError) as exc:
        canonical_basis(spec((1, "i"), (1, "i"), (2, "i"), (0, "o")))
    assert exc.value.args == ("Cache error: Stored basis has shape (2, 2, 3, 1), expected (2, 2, 3, 1, 1)",)


# --- the symbols' lookups together ----------------------------------------------------------------

def stored_spin_lists(cache_dir):
    return sorted(spins_of_key(k) for k in read_records(cache_dir))


def spoil_record(cache_dir, spins):
    put_record(spin_key(spins), b"not an array", cache_dir)


# A bad record must fail where a lookup of that basis alone fails, after the bases before it were
# built and stored.
@pytest.mark.parametrize("bad, built_before", [
    ("a", []),
    ("b", [(1, 1, 2)]),
    ("c", [(1, 1, 2), (2, 1, 1)]),
])
def test_xsymbol_reports_a_bad_record_in_order(cache_dir, bad, built_before):
    a, b = spec((1, "i"), (1, "i"), (2, "o")), spec((2, "i"), (1, "o"), (1, "o"))
    canonical_basis(spec((1, "i"), (1, "o")))  # creates the database
    spins = {"a": (1, 1, 2), "b": (2, 1, 1), "c": (1, 1, 1, 1)}[bad]
    spoil_record(cache_dir, spins)
    with pytest.raises(RuntimeError, match="^Cache error: Failed to deserialize array: "):
        compute_xsymbol(a, b, Contraction([2], [0]))
    assert stored_spin_lists(cache_dir) == sorted([(1, 1), spins] + built_before)


def test_rsymbol_reports_a_bad_record_of_the_permuted_spins(cache_dir):
    s = spec((1, "i"), (2, "o"), (1, "o"))
    canonical_basis(spec((1, "i"), (1, "o")))
    spoil_record(cache_dir, (1, 1, 2))
    with pytest.raises(RuntimeError, match="^Cache error: Failed to deserialize array: "):
        compute_rsymbol(s, [0, 2, 1])
    assert stored_spin_lists(cache_dir) == [(1, 1), (1, 1, 2), (1, 2, 1)]
