"""Caches built on separate machines and merged afterwards, with the recipe the README gives: every
record of every part comes back bit for bit from the merged cache, through SQLite and through
morvex."""
import os
import pathlib
import re
import subprocess
import sys
from contextlib import closing

import numpy as np

from morvex import CGSpec, Edge, Spin, canonical_basis

from common import TABLE, connect_db

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Two nodes' work, overlapping in one spin list; directions vary, records are per spin list.
NODE_SPINS = {
    "node1": [[1, 1, 1, 1], [2, 2, 2], [1, 1, 2, 2, 2]],
    "node2": [[2, 2, 2], [3, 3, 2], [1, 1, 1, 1, 1, 1]],
}


def spec(spins, flip_first=False):
    edges = [Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))]
    if flip_first:
        edges[0] = Edge.outgoing(Spin(spins[0]))
    return CGSpec.from_edges(edges)


def records(directory, column="data"):
    with closing(connect_db(directory, read_only=True)) as db:
        return dict(db.execute(f"SELECT spins, {column} FROM {TABLE}"))


def readme_merge_recipe():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("## When one machine is not enough", 1)[1].split("\n## ", 1)[0]
    code = [c for c in re.findall(r"```sh\n(.*?)```", section, re.S) if "merged" in c]
    assert len(code) == 1, "the section shows one command that merges the nodes' caches"
    return code[0]


def test_merged_caches_hold_every_record_bit_for_bit(tmp_path, monkeypatch):
    built = {}
    for node, spin_lists in NODE_SPINS.items():
        monkeypatch.setenv("MORVEX_CACHE_PATH", str(tmp_path / node))
        for spins in spin_lists:
            built[tuple(spins)] = canonical_basis(spec(spins)).tobytes()
    parts = {node: records(tmp_path / node) for node in NODE_SPINS}
    assert all(len(parts[node]) == len(NODE_SPINS[node]) for node in NODE_SPINS)

    script = tmp_path / "merge.sh"
    script.write_text(readme_merge_recipe(), encoding="utf-8")
    # The console script installed beside this interpreter, as a user's shell finds it.
    env = dict(os.environ, PATH=os.pathsep.join([os.path.dirname(sys.executable), os.environ["PATH"]]))
    done = subprocess.run(["bash", str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr

    merged = records(tmp_path / "merged")
    rows = records(tmp_path / "merged", "rowid")
    union = {**parts["node2"], **parts["node1"]}
    assert len(merged) == len(built) == 5
    assert merged == union  # every key once, every value the bytes a node stored

    # morvex reads the merged records back: the same arrays, in every direction pattern.
    monkeypatch.setenv("MORVEX_CACHE_PATH", str(tmp_path / "merged"))
    for spins, data in built.items():
        assert canonical_basis(spec(spins)).tobytes() == data
        flipped = canonical_basis(spec(spins, flip_first=True))
        assert np.array_equal(np.abs(flipped), np.abs(np.frombuffer(data).reshape(flipped.shape)[::-1]))
    # Read, not rebuilt: storing again would have replaced the rows under new rowids.
    assert records(tmp_path / "merged", "rowid") == rows
    assert sorted(os.listdir(tmp_path)) == ["merge.sh", "merged", "node1", "node2"]
