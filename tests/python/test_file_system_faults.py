"""The cache on a file system that refuses writes, read-only or full: every call that needs to
store ends in the documented cache error, the same on every call, and what is already stored is
read, untouched. Each case runs in a child inside a mount namespace of its own."""
import json
import os

from common import db_path, file_digest, run_in_private_mounts, run_python

READ_ONLY_PROBE = """
    import json, os, morvex
    from morvex import CGSpec, Edge, Spin
    def spec(*spins):
        return CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins[:-1]] + [Edge.outgoing(Spin(spins[-1]))])
    out = {}
    for name, path, s in [("stored", "filled", spec(1, 1, 2)), ("missing record", "filled", spec(2, 2, 2)),
                          ("no database", "empty", spec(1, 1, 2)), ("no directory", "empty/a/b", spec(1, 1, 2))]:
        os.environ["MORVEX_CACHE_PATH"] = os.path.join(os.environ["RO_ROOT"], path)
        seen = []
        for _ in range(20):
            try:
                seen.append("shape " + str(morvex.canonical_basis(s).shape))
            except RuntimeError as e:
                seen.append(str(e))
        out[name] = sorted(set(seen))
    print(json.dumps(out))
"""


def test_cache_on_a_read_only_file_system_fails_with_cache_errors_only(tmp_path):
    source, mount_point = tmp_path / "source", tmp_path / "read-only"
    (source / "empty").mkdir(parents=True)
    mount_point.mkdir()
    run_python("import morvex; morvex.canonical_basis(morvex.CGSpec.from_edges("
               "[morvex.Edge.incoming(morvex.Spin(1))] * 2 + [morvex.Edge.outgoing(morvex.Spin(2))]))",
               MORVEX_CACHE_PATH=str(source / "filled"))
    digest = file_digest(db_path(source / "filled"))
    out = run_in_private_mounts(f"mount --bind '{source}' '{mount_point}' && mount -o remount,bind,ro "
                                f"'{mount_point}' && ! touch '{mount_point}/probe' 2>/dev/null",
                                READ_ONLY_PROBE, RO_ROOT=str(mount_point))
    seen = json.loads(out)
    assert seen["stored"] == ["shape (2, 2, 3, 1)"]
    # One message, the same on each of the 20 calls.
    for name, prefix in [("missing record", "Cache error: Failed to insert data: "),
                         ("no database", "Cache error: Failed to open database: "),
                         ("no directory", "Cache error: Failed to create cache directory: ")]:
        assert len(seen[name]) == 1 and seen[name][0].startswith(prefix), seen
    assert "read-only" in seen["no directory"][0].lower()
    assert file_digest(db_path(source / "filled")) == digest
    assert sorted(os.listdir(source / "empty")) == []


FULL_DISK_PROBE = """
    import json, os, sqlite3, morvex
    from morvex import CGSpec, Edge, Spin
    def spec(*spins):
        return CGSpec.from_edges([Edge.incoming(Spin(t)) for t in spins])
    small, big, later = spec(2, 2, 2, 2), spec(*[1] * 12), spec(1, 1, 2, 2)
    first = morvex.canonical_basis(small).tobytes()
    errors = []
    for _ in range(5):
        try:
            morvex.canonical_basis(big)
            errors.append("stored")
        except RuntimeError as e:
            errors.append(str(e))
    con = sqlite3.connect(os.path.join(os.environ["MORVEX_CACHE_PATH"], "cgbasis.db"))
    print(json.dumps({
        "errors": sorted(set(errors)),
        "small again": morvex.canonical_basis(small).tobytes() == first,
        "later": list(morvex.canonical_basis(later).shape),
        "integrity": con.execute("PRAGMA integrity_check").fetchone()[0],
        "records": con.execute("SELECT COUNT(*) FROM cgbasis").fetchone()[0],
    }))
"""


def test_full_disk_fails_the_store_and_leaves_the_cache_usable(tmp_path):
    # A 1 MiB file system: room for small records, none for a 4 MB basis.
    mount_point = tmp_path / "full"
    mount_point.mkdir()
    out = run_in_private_mounts(f"mount -t tmpfs -o size=1m tmpfs '{mount_point}'", FULL_DISK_PROBE,
                                MORVEX_CACHE_PATH=str(mount_point / "cache"))
    seen = json.loads(out)
    assert len(seen["errors"]) == 1 and seen["errors"][0].startswith("Cache error: Failed to insert data: "), seen
    assert seen["small again"] and seen["later"] == [2, 2, 3, 3, 2]
    assert seen["integrity"] == "ok" and seen["records"] == 2
