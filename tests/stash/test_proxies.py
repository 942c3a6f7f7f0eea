"""File and directory proxies: printed forms, materialising on first use as
a path, the zipped tree, and unpickling in a process that has this package."""

from __future__ import annotations

import io
import json
import os
import pickle
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from nubera import stash


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "project"
    (root / "sub" / "deep").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "a.txt").write_text("alpha")
    (root / ".hidden").write_text("dot")
    (root / "sub" / "b.bin").write_bytes(bytes(range(256)))
    (root / "sub" / "deep" / "c.txt").write_text("gamma")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("not travelling")
    (root / "linkdir").symlink_to(outside, target_is_directory=True)
    (root / "linkfile").symlink_to(root / "a.txt")
    os.mkfifo(root / "pipe")
    return root


def test_printed_forms_do_not_materialise():
    f, d = stash._RemoteFile(b"x", "train.csv"), stash._RemoteDir(b"zz", "images", 1)
    assert repr(f) == "RemoteFile('train.csv', 1 bytes)"
    assert repr(d) == "RemoteDir('images', 1 files, 2 bytes)"
    assert f._path is None and d._path is None
    assert isinstance(f, os.PathLike) and not isinstance(f, str)


@pytest.mark.parametrize("use", [str, os.fspath, Path, lambda p: open(p, "rb").close() or str(p)])
def test_file_proxy_materialises_once_in_a_private_directory(use):
    proxy = stash._RemoteFile(b"content", "data.bin")
    first = str(use(proxy))
    assert Path(first).read_bytes() == b"content" and Path(first).name == "data.bin"
    parent = Path(first).parent
    assert parent.name.startswith("nubera_files_") and (parent.stat().st_mode & 0o777) == 0o700
    os.remove(first)
    assert os.fspath(proxy) == first and not os.path.exists(first)


def test_two_proxies_of_one_name_do_not_collide():
    a, b = stash._RemoteFile(b"a", "same.txt"), stash._RemoteFile(b"b", "same.txt")
    assert os.fspath(a) != os.fspath(b)
    assert Path(a).read_bytes() == b"a" and Path(b).read_bytes() == b"b"


def test_zip_directory_walks_the_tree_like_the_interpreter(tree):
    data, count = stash._zip_directory(tree)
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        names = zf.namelist()
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in zf.infolist())
        assert zf.read("linkfile") == b"alpha"
    expected = []
    for top, _dirs, files in os.walk(tree):
        rel = os.path.relpath(top, tree)
        for name in files:
            if name == "pipe":
                continue  # neither a file nor a directory: left out
            expected.append(name if rel == "." else f"{rel}/{name}".replace(os.sep, "/"))
    assert names == expected and count == len(names) == 5
    assert not any(n.startswith("linkdir") for n in names)


def test_a_broken_link_fails_the_zip(tmp_path):
    (tmp_path / "gone").symlink_to(tmp_path / "missing")
    with pytest.raises(FileNotFoundError):
        stash._zip_directory(tmp_path)


@pytest.mark.parametrize(
    "size",
    [
        pytest.param(1000, id="small file"),
        pytest.param(17 * 1048576, id="file above 16 MiB"),
    ],
)
@pytest.mark.parametrize(
    "mtime,stamp",
    [
        pytest.param(170_000_000, (1980, 1, 1, 0, 0, 0), id="before 1980"),
        # a zip time counts seconds in steps of two: 23:59:59 reads back as 23:59:58
        pytest.param(7_540_000_000, (2107, 12, 31, 23, 59, 58), id="after 2107"),
    ],
)
def test_timestamps_outside_the_zip_range_are_clamped(tmp_path, size, mtime, stamp):
    root = tmp_path / "old"
    root.mkdir()
    path = root / "f.bin"
    with open(path, "wb") as fh:
        fh.write(b"head")
        fh.truncate(size)
    os.utime(path, (mtime, mtime))
    args, _, found = stash.resolve_file_args((root,), {})
    with zipfile.ZipFile(io.BytesIO(args[0]._data)) as zf:
        [info] = zf.infolist()
        assert info.date_time == stamp and zf.read("f.bin") == path.read_bytes()


def test_files_are_read_to_their_end_whatever_size_they_report(tmp_path):
    source = Path("/proc/version")
    if not source.is_file() or source.stat().st_size != 0:
        pytest.skip("needs a file that reports size 0 and has content")
    (tmp_path / "version").symlink_to(source)
    data, count = stash._zip_directory(tmp_path)
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        assert count == 1 and zf.read("version") == source.read_bytes() != b""


def test_a_bytes_path_is_zipped_like_its_text(tree):
    data, count = stash._zip_directory(os.fsencode(tree))
    assert (data, count) == stash._zip_directory(tree) and count == 5


def test_directory_proxy_recreates_the_tree(tree):
    data, count = stash._zip_directory(tree)
    proxy = stash._RemoteDir(data, "project", count)
    path = Path(proxy)
    assert path.name == "project" and path.parent.name.startswith("nubera_dirs_")
    assert (path / "sub" / "deep" / "c.txt").read_text() == "gamma"
    assert (path / ".hidden").read_text() == "dot" and not (path / "empty").exists()
    assert str(proxy) == str(path)


def test_an_archive_cannot_write_outside_its_directory(tmp_path):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as zf:
        zf.writestr("../escape.txt", "x")
        zf.writestr("/abs.txt", "y")
    path = Path(stash._RemoteDir(buffer.getvalue(), "d", 2))
    temp = path.parent
    assert sorted(p.name for p in temp.rglob("*")) == ["abs.txt", "d", "escape.txt"]
    assert not (temp.parent / "escape.txt").exists()


@pytest.mark.parametrize(
    "name",
    [
        "",
        ".",
        "..",
        "a/b",
        "../x",
        pytest.param(Path("../x"), id="Path leaving the directory"),
        pytest.param(Path("/nonexistent-root/x"), id="absolute Path"),
        pytest.param(b"../x", id="bytes leaving the directory"),
        pytest.param(b"..", id="bytes parent"),
        pytest.param("a\0b", id="NUL"),
        pytest.param(b"a\0b", id="bytes NUL"),
    ],
)
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda n: stash._RemoteDir(b"", n, 0), id="dir"),
        pytest.param(lambda n: stash._RemoteFile(b"", n), id="file"),
    ],
)
def test_names_that_leave_the_temporary_directory_are_refused(make, name):
    proxy = make(name)
    with pytest.raises(ValueError, match="Refusing to materialise"):
        os.fspath(proxy)
    assert proxy._path is None


@pytest.mark.parametrize(
    "name",
    [
        pytest.param(b"data.bin", id="bytes"),
        pytest.param(Path("data.bin"), id="Path"),
    ],
)
def test_bytes_and_path_names_are_written_under_their_text(name):
    path = os.fspath(stash._RemoteFile(b"content", name))
    assert isinstance(path, str) and Path(path).name == "data.bin"
    assert Path(path).read_bytes() == b"content"


def test_a_failed_materialisation_is_tried_again():
    proxy = stash._RemoteDir(b"not a zip archive", "d", 1)
    with pytest.raises(zipfile.BadZipFile):
        os.fspath(proxy)
    assert proxy._path is None
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as zf:
        zf.writestr("f.txt", "now")
    proxy._data = buffer.getvalue()
    assert (Path(proxy) / "f.txt").read_text() == "now"


def test_a_used_proxy_pickles_without_its_local_path():
    proxy = stash._RemoteFile(b"bytes", "f.txt")
    local = os.fspath(proxy)
    state = pickle.loads(pickle.dumps(proxy))
    assert state._path is None and state._data == b"bytes"
    assert os.fspath(state) != local


CHECK = """
import json, os, pickle, sys
with open(sys.argv[1], "rb") as fh:
    f, d = pickle.load(fh)
fp, dp = os.fspath(f), os.fspath(d)
tree = sorted(os.path.relpath(os.path.join(t, n), dp) for t, _, ns in os.walk(dp) for n in ns)
print(json.dumps({"classes": [type(f).__module__ + "." + type(f).__qualname__,
                              type(d).__module__ + "." + type(d).__qualname__],
                  "file": open(fp).read(), "tree": tree, "again": os.fspath(f) == fp}))
"""


def test_proxies_unpickle_and_materialise_in_another_process(tree, run_python, tmp_path):
    args, _, found = stash.resolve_file_args((str(tree / "a.txt"), tree), {})
    assert found == 2
    os.fspath(args[0])  # used here first: the other process still writes its own
    blob = pickle.dumps(args)
    assert b"nubera.stash" in blob and b"_RemoteFile" in blob and b"_RemoteDir" in blob
    (tmp_path / "proxies.pkl").write_bytes(blob)
    result = run_python(CHECK.replace("sys.argv[1]", repr(str(tmp_path / "proxies.pkl"))))
    assert result.returncode == 0, result.stderr
    out = json.loads(result.stdout)
    assert out["classes"] == ["nubera.stash._RemoteFile", "nubera.stash._RemoteDir"]
    assert out["file"] == "alpha" and out["again"]
    assert out["tree"] == sorted([".hidden", "a.txt", "linkfile", "sub/b.bin", "sub/deep/c.txt"])


def test_the_proxy_tests_leave_nothing_in_the_temporary_directory(tmp_path):
    # Run in a fresh interpreter whose temporary directory is empty and ours,
    # so what another program puts in the shared one cannot interfere.
    system_tmp = tmp_path / "system-tmp"
    system_tmp.mkdir()
    here = Path(__file__)
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            str(here),
            str(here.with_name("test_resolve.py")),
            "-k",
            "not test_the_proxy_tests_leave_nothing",
        ],
        env={**os.environ, "TMPDIR": str(system_tmp)},
        cwd=here.parents[2],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert sorted(p.name for p in system_tmp.iterdir() if p.name.startswith("nubera_")) == []
