"""Writes the seed corpus of the NPY fuzz harness: images NumPy itself writes (every version, both
byte orders, both storage orders, empty and scalar shapes) and header texts that reach the corners
of the literal parser. Run it again only to change the seeds; the files are kept in the repository.

Each file starts with the harness's mode byte: 0 for a whole image, 128-130 for a bare header text
wrapped as version 1.0, 2.0 or 3.0.
"""
import io
import pathlib
import sys

import numpy as np

OUT = pathlib.Path(__file__).resolve().parent / "corpus" / "npy"


def image(array, version=None, fortran=False):
    buf = io.BytesIO()
    if fortran:
        array = np.asfortranarray(array)
    np.lib.format.write_array(buf, array, version=version)
    return buf.getvalue()


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.iterdir():
        old.unlink()
    seeds = {}
    a = np.arange(24, dtype="<f8").reshape(2, 3, 4) / 7
    seeds["v1_3d"] = image(a, (1, 0))
    seeds["v1_fortran"] = image(a, (1, 0), fortran=True)
    seeds["v1_big_endian"] = image(a.astype(">f8"), (1, 0))
    seeds["v2_3d"] = image(a, (2, 0))
    seeds["v3_2d"] = image(a.reshape(6, 4), (3, 0))
    seeds["scalar"] = image(np.array(2.5), (1, 0))
    seeds["empty"] = image(np.zeros((3, 0, 2)), (1, 0))
    seeds["one_dim"] = image(np.array([1.0, -0.0, np.inf, np.nan]), (1, 0))
    seeds["basis_like"] = image(np.eye(3).reshape(3, 3, 1) / np.sqrt(3), (1, 0))
    seeds["int_dtype"] = image(np.arange(4, dtype="<i8"), (1, 0))
    for name, data in list(seeds.items()):
        seeds[name] = b"\x00" + data
    headers = {
        "hdr_plain": "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }",
        "hdr_reordered": "{'shape': (0,), \"fortran_order\": True, 'descr': '>f8'}",
        "hdr_strings": "{u'descr': r'<f8' '', 'fortran_order': False, 'sha' \"pe\": (0x0, 0o1, 0b1_0)}",
        "hdr_comments": "  # lead\n{'descr': '<f8', # c\n 'fortran_order': (False), 'shape': (1_0, 0,)}",
        "hdr_escapes": "{'descr': '\\x3cf\\u0038', 'fortran_order': False, 'shape': ()}",
        "hdr_nested": "{'descr': '<f8', 'fortran_order': False, 'shape': ((([{1, 2}, {}]),),)}",
        "hdr_triple": "{'''descr''': \"\"\"<f8\"\"\", 'fortran_order': False, 'shape': (-0, +3)}",
        "hdr_huge": "{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999999999999999, 0)}",
    }
    for i, (name, text) in enumerate(headers.items()):
        seeds[name] = bytes([128 + i % 3]) + text.encode("utf-8")
    for name, data in seeds.items():
        (OUT / name).write_bytes(data)
    print(f"{len(seeds)} seeds in {OUT}", file=sys.stderr)


if __name__ == "__main__":
    main()
