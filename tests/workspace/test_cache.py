"""The hash cache: its file byte for byte, warm builds that read no content,
entries of the wrong shape, and the cache switched off or replaced."""

from __future__ import annotations

import hashlib
import json
import os
import types

import pytest

import nubera.workspace as ws


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "setup.py").write_text("")
    (root / "a.txt").write_text("alpha")
    (root / "sub").mkdir()
    (root / "sub" / "naïve \U0001f600.txt").write_text("unicode name")
    (root / "sub" / 'quote"back\\slash.txt').write_text("q")
    os.close(os.open(bytes(root / "sub") + b"/raw-\xff.bin", os.O_CREAT | os.O_WRONLY, 0o644))
    return root


def _expected_cache_text(built):
    entries = {}
    for f in built.files:
        st = os.stat(f.local_path)
        entries[str(f.local_path)] = {
            "size": st.st_size,
            "mtime_ns": st.st_mtime_ns,
            "ctime_ns": st.st_ctime_ns,
            "inode": st.st_ino,
            "sha256": f.sha256,
        }
    return json.dumps({"version": 1, "entries": entries})


def test_cache_file_byte_for_byte(project, cache_dir):
    built = ws.build_manifest(ws.Workspace(root=project))
    key = hashlib.sha256(str(project.resolve()).encode("utf-8", "surrogatepass")).hexdigest()[:16]
    path = cache_dir / "hashcache" / f"{key}.json"
    assert ws._hash_cache_path(project) == path
    assert path.read_bytes() == _expected_cache_text(built).encode("ascii")
    for f in built.files:
        assert f.sha256 == hashlib.sha256(f.local_path.read_bytes()).hexdigest()
        assert f.size == f.local_path.stat().st_size


def test_warm_build_reads_no_content(project):
    spec = ws.Workspace(root=project)
    cold = ws.build_manifest(spec)
    path = ws._hash_cache_path(project)
    text = path.read_bytes()
    before = ws._digests_computed()
    warm = ws.build_manifest(spec)
    assert ws._digests_computed() == before
    assert warm == cold
    assert path.read_bytes() == text
    # A touched file is hashed again, and only that one.
    os.utime(project / "a.txt", ns=(1, 10**18))
    again = ws.build_manifest(spec)
    assert ws._digests_computed() == before + 1
    assert [f.sha256 for f in again.files] == [f.sha256 for f in cold.files]


@pytest.mark.parametrize(
    "mangle",
    [
        pytest.param(lambda e: [1, 2], id="entry is a list"),
        pytest.param(lambda e: {k: v for k, v in e.items() if k != "sha256"}, id="digest missing"),
        pytest.param(lambda e: {**e, "sha256": e["sha256"][:63]}, id="digest of 63 characters"),
        pytest.param(lambda e: {**e, "sha256": 7}, id="digest not text"),
        pytest.param(lambda e: {**e, "size": str(e["size"])}, id="size as text"),
        pytest.param(lambda e: {**e, "inode": None}, id="inode null"),
        # Not the real time plus a half: past 2**53 that float rounds back to the
        # real time whenever its low bits are zero, and then it is a hit.
        pytest.param(lambda e: {**e, "mtime_ns": 1.5}, id="float time"),
        pytest.param(lambda e: "x", id="entry is text"),
    ],
)
def test_wrong_shape_entries_are_misses(project, mangle):
    spec = ws.Workspace(root=project)
    ws.build_manifest(spec)
    path = ws._hash_cache_path(project)
    doc = json.loads(path.read_text())
    doc["entries"] = {k: mangle(v) for k, v in doc["entries"].items()}
    path.write_text(json.dumps(doc))
    before = ws._digests_computed()
    built = ws.build_manifest(spec)
    assert ws._digests_computed() == before + len(built.files)
    assert path.read_text() == _expected_cache_text(built)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("{not json", id="invalid json"),
        pytest.param("[]", id="top level array"),
        pytest.param('{"version": 1, "entries": []}', id="entries array"),
        pytest.param("", id="empty file"),
    ],
)
def test_unusable_cache_file_is_an_empty_cache(project, text):
    path = ws._hash_cache_path(project)
    path.write_text(text)
    assert ws._load_hash_cache(path) == {}
    before = ws._digests_computed()
    built = ws.build_manifest(ws.Workspace(root=project))
    assert ws._digests_computed() == before + len(built.files)


@pytest.mark.parametrize(
    "mangle",
    [
        pytest.param(
            lambda e: {**e, "size": float(e["size"]), "mtime_ns": float(e["mtime_ns"])},
            id="integral floats",
        ),
        pytest.param(lambda e: {**e, "sha256": e["sha256"].upper()}, id="digest in capitals"),
    ],
)
def test_numbers_compare_by_value(project, mangle):
    spec = ws.Workspace(root=project)
    ws.build_manifest(spec)
    path = ws._hash_cache_path(project)
    for p in project.rglob("*"):
        if p.is_file():
            os.utime(p, ns=(1_600_000_000 * 10**9, 1_600_000_000 * 10**9))  # exact as a float
    ws.build_manifest(spec)
    doc = json.loads(path.read_text())
    doc["entries"] = {k: mangle(v) for k, v in doc["entries"].items()}
    path.write_text(json.dumps(doc))
    before = ws._digests_computed()
    built = ws.build_manifest(spec)
    assert ws._digests_computed() == before
    assert [f.sha256 for f in built.files] == [
        doc["entries"][str(f.local_path)]["sha256"] for f in built.files
    ]


def _raw_entries(pairs):
    """A cache text whose "entries" holds `pairs` in order, repeated keys included."""
    return (
        '{"version": 1, "entries": {'
        + ", ".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in pairs)
        + "}}"
    )


@pytest.mark.parametrize(
    "arrange",
    [
        pytest.param(lambda items: items[::-1], id="reversed order"),
        pytest.param(
            lambda items: (
                items[1:] + [(k, {**v, "sha256": "0" * 64}) for k, v in items[:1]] + items[:1]
            ),
            id="key repeated, last wins",
        ),
        pytest.param(
            lambda items: [(k, {**v, "sha256": "0" * 64}) for k, v in items] + items,
            id="every key repeated",
        ),
    ],
)
def test_entries_found_in_any_order(project, arrange):
    spec = ws.Workspace(root=project)
    cold = ws.build_manifest(spec)
    path = ws._hash_cache_path(project)
    items = list(json.loads(path.read_text())["entries"].items())
    path.write_text(_raw_entries(arrange(items)))
    before = ws._digests_computed()
    assert ws.build_manifest(spec) == cold
    assert ws._digests_computed() == before
    assert path.read_text() == _expected_cache_text(cold)


def test_rewritten_cache_shrinks(project):
    spec = ws.Workspace(root=project)
    path = ws._hash_cache_path(project)
    path.write_text(" " * 100_000)
    ws.build_manifest(spec)
    (project / "a.txt").unlink()
    built = ws.build_manifest(spec)
    assert path.read_bytes() == _expected_cache_text(built).encode("ascii")


def test_cache_written_by_another_program_is_read(project):
    """Indented JSON with raw non-ASCII text is not the module's own form."""
    spec = ws.Workspace(root=project)
    ws.build_manifest(spec)
    path = ws._hash_cache_path(project)
    doc = json.loads(path.read_text())
    # A name with an undecodable byte cannot be written as raw UTF-8: that file is hashed again.
    doc["entries"] = {k: v for k, v in doc["entries"].items() if "\udcff" not in k}
    path.write_text(json.dumps(doc, indent=2, ensure_ascii=False), encoding="utf-8")
    before = ws._digests_computed()
    ws.build_manifest(spec)
    assert ws._digests_computed() == before + 1


def test_cache_off(project, cache_dir, monkeypatch):
    monkeypatch.setattr(ws, "HASH_CACHE_ENABLED", False)
    path = ws._hash_cache_path(project)
    path.write_text("untouched")
    assert ws._load_hash_cache(path) == {}
    before = ws._digests_computed()
    ws.build_manifest(ws.Workspace(root=project))
    ws.build_manifest(ws.Workspace(root=project))
    assert ws._digests_computed() == before + 2 * 5
    assert path.read_text() == "untouched"


def test_empty_build_rewrites_cache(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ws.build_manifest(ws.Workspace(root=None))
    assert ws._hash_cache_path(None).read_text() == '{"version": 1, "entries": {}}'
    assert (
        ws._hash_cache_path(None).name == hashlib.sha256(b"__noroot__").hexdigest()[:16] + ".json"
    )


def test_replaced_loader_is_used(project, monkeypatch):
    spec = ws.Workspace(root=project)
    ws.build_manifest(spec)
    calls = []
    original = ws._load_hash_cache

    def loader(path):
        calls.append(path)
        return original(path)

    monkeypatch.setattr(ws, "_load_hash_cache", loader)
    before = ws._digests_computed()
    ws.build_manifest(spec)
    assert calls == [ws._hash_cache_path(project)]
    assert ws._digests_computed() == before


def test_cache_routines():
    sig = {"size": 3, "mtime_ns": 5, "ctime_ns": 0, "inode": 9}
    good = {**sig, "sha256": "a" * 64}
    assert ws._hash_cache_hit(good, sig) == "a" * 64
    assert ws._hash_cache_hit({**good, "inode": 8}, sig) is None
    assert ws._hash_cache_hit(None, sig) is None
    assert ws._hash_cache_hit(good, None) is None
    assert ws._hash_cache_hit({**good, "size": 3.0, "ctime_ns": False}, sig) == "a" * 64
    assert ws._hash_cache_hit({**good, "size": "3"}, sig) is None
    st = types.SimpleNamespace(st_size=3, st_mtime_ns=5, st_ctime_ns=None, st_ino=9)
    assert ws._stat_signature(st) == {"size": 3, "mtime_ns": 5, "ctime_ns": 0, "inode": 9}
    assert list(ws._stat_signature(st)) == ["size", "mtime_ns", "ctime_ns", "inode"]
    assert ws._stat_signature(types.SimpleNamespace(st_size=3, st_mtime_ns=5, st_ino=0)) is None
    assert ws._stat_signature(types.SimpleNamespace(st_mtime_ns=5, st_ino=1)) is None
    # Each field is taken as an integer, however large.
    big = types.SimpleNamespace(st_size=2.5, st_mtime_ns=10**20, st_ctime_ns="7", st_ino=True)
    assert ws._stat_signature(big) == {"size": 2, "mtime_ns": 10**20, "ctime_ns": 7, "inode": 1}
    assert type(ws._stat_signature(big)["size"]) is int
    assert ws._stat_signature(types.SimpleNamespace(st_size="x", st_mtime_ns=5, st_ino=1)) is None


def test_failed_build_leaves_cache_file(project, monkeypatch):
    spec = ws.Workspace(root=project)
    ws.build_manifest(spec)
    path = ws._hash_cache_path(project)
    path.write_text("before")

    def broken(*args, **kwargs):
        raise RuntimeError("record refused")

    monkeypatch.setattr(ws, "ManifestFile", broken)
    with pytest.raises(RuntimeError, match="record refused"):
        ws.build_manifest(spec)
    assert path.read_text() == "before"


@pytest.mark.exhausts_memory
def test_cache_file_too_large_for_memory_is_closed(project):
    # A sparse file far beyond memory: both readers give up on it.
    path = ws._hash_cache_path(project)

    def grow():
        with open(path, "wb") as f:
            f.truncate(1 << 40)

    grow()
    ws.build_manifest(ws.Workspace(root=project))
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(3):
        grow()
        built = ws.build_manifest(ws.Workspace(root=project))
    assert len(os.listdir("/proc/self/fd")) == before
    assert path.read_bytes() == _expected_cache_text(built).encode("ascii")


@pytest.mark.parametrize(
    "bad",
    [
        pytest.param("cache\0file.json", id="text with a NUL"),
        pytest.param(None, id="not a path"),
    ],
)
def test_unusable_cache_path_is_no_cache(project, monkeypatch, bad):
    # Loading and writing the cache are best-effort: a path they cannot use
    # leaves the build hashing every file.
    monkeypatch.setattr(ws, "_hash_cache_path", lambda root: bad)
    before = ws._digests_computed()
    built = ws.build_manifest(ws.Workspace(root=project))
    assert ws._digests_computed() == before + len(built.files) > before


def test_long_cache_file_byte_for_byte(project):
    # A text of many write pieces, made while the statuses come in on
    # threads: cold (every file hashed), then warm (every file a hit).
    many = project / "many"
    many.mkdir()
    for k in range(4200):
        (many / f"f{k:04d}.txt").write_text(str(k))
    spec = ws.Workspace(root=project)
    path = ws._hash_cache_path(project)
    cold = ws.build_manifest(spec)
    assert path.read_bytes() == _expected_cache_text(cold).encode("ascii")
    before = ws._digests_computed()
    assert ws.build_manifest(spec) == cold
    assert ws._digests_computed() == before
    assert path.read_bytes() == _expected_cache_text(cold).encode("ascii")


# An allowance far beyond the tests' own pace: every file a test makes was
# changed within it, as a file changed within its file system's timestamp
# granule before a build is.
_AN_HOUR_NS = 3600 * 10**9


def test_file_rewritten_right_after_its_build_is_hashed_again(project, monkeypatch):
    monkeypatch.setattr(ws, "_HASH_CACHE_GRANULE_NS", _AN_HOUR_NS)
    params = project / "params.json"
    params.write_text('{"lr": 1}')
    spec = ws.Workspace(root=project)
    ws.build_manifest(spec)
    params.write_text('{"lr": 2}')
    # A file system with coarse timestamps leaves a file rewritten with the
    # same size within its granule with the times it had: the entry the
    # build kept, if it kept one, matches the file again.
    path = ws._hash_cache_path(project)
    doc = json.loads(path.read_text())
    entry = doc["entries"].get(str(params))
    if entry is not None:
        st = params.stat()
        entry.update(mtime_ns=st.st_mtime_ns, ctime_ns=st.st_ctime_ns)
        path.write_text(json.dumps(doc))
    [record] = [f for f in ws.build_manifest(spec).files if f.relpath == "params.json"]
    assert record.sha256 == hashlib.sha256(b'{"lr": 2}').hexdigest()


@pytest.mark.parametrize(
    "granule_ns,times_ns",
    [
        pytest.param(_AN_HOUR_NS, None, id="changed within the granule before the build"),
        pytest.param(0, 4 * 10**18, id="modified after the build began"),
    ],
)
def test_entry_kept_only_once_its_file_is_old_enough(project, monkeypatch, granule_ns, times_ns):
    monkeypatch.setattr(ws, "_HASH_CACHE_GRANULE_NS", granule_ns)
    a = project / "a.txt"
    if times_ns is not None:
        os.utime(a, ns=(times_ns, times_ns))
    spec = ws.Workspace(root=project)
    path = ws._hash_cache_path(project)
    ws.build_manifest(spec)
    assert str(a) not in json.loads(path.read_text())["entries"]
    before = ws._digests_computed()
    ws.build_manifest(spec)
    assert ws._digests_computed() > before  # a.txt among the files hashed again
    # Later (here: the allowance lifted, the times set back), it is kept and served.
    monkeypatch.setattr(ws, "_HASH_CACHE_GRANULE_NS", 0)
    os.utime(a, ns=(10**18, 10**18))
    ws.build_manifest(spec)
    assert str(a) in json.loads(path.read_text())["entries"]
    before = ws._digests_computed()
    ws.build_manifest(spec)
    assert ws._digests_computed() == before


def test_cache_file_replaced_whole(project, tmp_path):
    # The new text is written beside the file and renamed over it: a reader
    # holding the old file (another build loading it meanwhile) still reads
    # the whole old text, and nothing else is left in the directory.
    spec = ws.Workspace(root=project)
    ws.build_manifest(spec)
    path = ws._hash_cache_path(project)
    old = path.read_bytes()
    held = tmp_path / "held.json"
    os.link(path, held)
    (project / "b.txt").write_text("beta")
    built = ws.build_manifest(spec)
    assert held.read_bytes() == old
    assert json.loads(path.read_text()) == json.loads(_expected_cache_text(built))
    assert os.listdir(path.parent) == [path.name]
