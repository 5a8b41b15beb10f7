"""The cache path is a file-system path, taken literally: a value that looks like an SQLite URI
names a directory, in which the database is made and where another process's records are read."""
import io
import subprocess
import sys

import numpy as np
import pytest

from common import CACHE_FILE, child_env, put_record, spin_key


@pytest.mark.parametrize("value", ["file:cache?mode=memory", "file:rel", "file:a/b#frag", "file:"])
def test_cache_path_that_looks_like_a_uri_is_a_directory(tmp_path, value):
    key = spin_key([2, 2, 2])
    code = "from morvex import *; print(canonical_basis(CGSpec.from_edges([Edge.incoming(Spin(2))] * 3)).ravel()[0])"
    first = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                           env=child_env(MORVEX_CACHE_PATH=value))
    assert first.returncode == 0, first.stderr
    # Exactly the directory named (and its parents) and the database in it, nothing else.
    parts = value.split("/")
    expected = {"/".join(parts[:i + 1]) for i in range(len(parts))} | {f"{value}/{CACHE_FILE}"}
    assert {p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")} == expected
    directory = tmp_path / value
    # A record written by another process into exactly that file is what a new process reads.
    image = io.BytesIO()
    np.save(image, np.full((3, 3, 3, 1), 7.0))
    put_record(key, image.getvalue(), directory)
    second = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            env=child_env(MORVEX_CACHE_PATH=value))
    assert second.returncode == 0, second.stderr
    assert second.stdout.strip() == "7.0"
