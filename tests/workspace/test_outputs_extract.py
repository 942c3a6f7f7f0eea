"""_extract_output_zip: the top-level folder rule, and archives that try to
write outside their directory or collide with themselves, refused before
anything is written."""

from __future__ import annotations

import os
import shutil
import stat
import struct
import warnings
import zipfile
from pathlib import Path

import pytest

import nubera.workspace as ws


def make_zip(path: Path, entries) -> Path:
    with zipfile.ZipFile(path, "w") as zf, warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are wanted here
        for entry in entries:
            if isinstance(entry, zipfile.ZipInfo):
                zf.writestr(entry, b"link target /etc/passwd")
            else:
                name, data = entry if isinstance(entry, tuple) else (entry, b"x")
                zf.writestr(name, data)
    return path


def tree(root: Path) -> dict[str, str]:
    out = {}
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        out[rel] = "link" if p.is_symlink() else "dir" if p.is_dir() else p.read_bytes().decode()
    return out


@pytest.fixture
def place(tmp_path):
    """An output directory with a sibling that must stay untouched."""
    (tmp_path / "outside").mkdir()
    (tmp_path / "out").mkdir()
    return tmp_path


def link_entry(name: str) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name)
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    return info


@pytest.mark.parametrize(
    "entries,prefix_kept",
    [
        pytest.param(
            [("results/a.txt", b"A"), ("results/sub/b.txt", b"B")],
            False,
            id="files under the directory's own name",
        ),
        pytest.param([("a.txt", b"A"), ("sub/b.txt", b"B")], False, id="files at the top level"),
        pytest.param(
            [("results/a.txt", b"A"), ("sub/b.txt", b"B")],
            True,
            id="one file without the folder keeps every name",
        ),
    ],
)
def test_top_level_folder_is_not_doubled(place, entries, prefix_kept):
    target = place / "out" / "results"
    ws._extract_output_zip(make_zip(place / "a.zip", entries), target)
    got = tree(target)
    if prefix_kept:
        assert got == {"results": "dir", "results/a.txt": "A", "sub": "dir", "sub/b.txt": "B"}
    else:
        assert got == {"a.txt": "A", "sub": "dir", "sub/b.txt": "B"}
    assert sorted(os.listdir(place / "out")) == ["results"]


@pytest.mark.parametrize(
    "entries,expected",
    [
        pytest.param([("res//b.txt", b"B")], {"b.txt": "B"}, id="file after the folder"),
        pytest.param(
            ["res//", ("res//b.txt", b"B")], {"b.txt": "B"}, id="with the folder's own entry"
        ),
        pytest.param(
            [("res//sub//c.txt", b"C"), "res//sub//"],
            {"sub": "dir", "sub/c.txt": "C"},
            id="deeper down",
        ),
        pytest.param(
            [("res/a.txt", b"A"), ("x//y.txt", b"Y")],
            {"res": "dir", "res/a.txt": "A", "x": "dir", "x/y.txt": "Y"},
            id="without the folder rule",
        ),
    ],
)
def test_doubled_slashes_are_written_as_zipfile_writes_them(place, entries, expected):
    target = place / "out" / "res"
    ws._extract_output_zip(make_zip(place / "a.zip", entries), target)
    assert tree(target) == expected
    assert sorted(os.listdir(place / "out")) == ["res"] and tree(place / "outside") == {}


def test_stray_directory_entry_stays_inside_the_target(place):
    # With the folder dropped from the names, a directory entry that lacks it
    # lands inside the target, never beside it.
    target = place / "out" / "results"
    zpath = make_zip(place / "a.zip", [("results/a.txt", b"A"), "other/", "results/"])
    ws._extract_output_zip(zpath, target)
    assert tree(target) == {"a.txt": "A", "other": "dir"}
    assert sorted(os.listdir(place / "out")) == ["results"]


def test_existing_files_are_kept_and_overwritten_by_name(place):
    target = place / "out" / "r"
    target.mkdir()
    (target / "keep.txt").write_text("K")
    (target / "a.txt").write_text("old")
    ws._extract_output_zip(
        make_zip(place / "a.zip", [("a.txt", b"new"), ("./x//y.txt", b"Y")]), target
    )
    assert tree(target) == {"a.txt": "new", "keep.txt": "K", "x": "dir", "x/y.txt": "Y"}


def test_link_entries_are_written_as_plain_files(place):
    target = place / "out" / "r"
    ws._extract_output_zip(make_zip(place / "a.zip", [link_entry("ln")]), target)
    assert not (target / "ln").is_symlink()
    assert (target / "ln").read_bytes() == b"link target /etc/passwd"


@pytest.mark.parametrize(
    "entries,bad",
    [
        pytest.param(["ok.txt", "/etc/evil"], "/etc/evil", id="absolute name"),
        pytest.param(["ok.txt", "\\evil"], "\\evil", id="leading backslash"),
        pytest.param(["ok.txt", "../evil"], "../evil", id="dotdot first"),
        pytest.param(["ok.txt", "a/../../evil"], "a/../../evil", id="dotdot in the middle"),
        pytest.param(["ok.txt", "a/.."], "a/..", id="dotdot last"),
        pytest.param(["ok.txt", "a/../b.txt"], "a/../b.txt", id="dotdot that stays inside"),
        pytest.param(["ok.txt", "ok.txt"], "ok.txt", id="duplicate name"),
        pytest.param(["d/x.txt", "./d//x.txt"], "./d//x.txt", id="duplicate spelt differently"),
        pytest.param(["d", "d/x.txt"], "d/x.txt", id="file where a directory is needed"),
        pytest.param(["ok.txt", "."], ".", id="a file in place of the target"),
        pytest.param(
            ["r/a.txt", "r/"], None, id="prefixed directory entry of the target itself is fine"
        ),
    ],
)
def test_unsafe_entries_refuse_the_whole_archive(place, entries, bad):
    target = place / "out" / "r"
    zpath = make_zip(place / "a.zip", entries)
    if bad is None:
        ws._extract_output_zip(zpath, target)
        return
    with pytest.raises(RuntimeError) as info:
        ws._extract_output_zip(zpath, target)
    assert str(info.value) == "Unsafe output zip entry: " + bad
    assert tree(target) == {}  # not even the good entry before it
    assert tree(place / "outside") == {}
    assert zpath.exists()


def test_backslashes_inside_a_name_stay_inside(place):
    target = place / "out" / "r"
    ws._extract_output_zip(make_zip(place / "a.zip", [("..\\..\\evil", b"E")]), target)
    assert tree(place / "outside") == {}
    assert sorted(os.listdir(place)) == ["a.zip", "out", "outside"]
    assert tree(target) == {"..\\..\\evil": "E"}


def test_entry_through_an_existing_link_out_is_refused(place):
    target = place / "out" / "r"
    target.mkdir()
    (target / "lnk").symlink_to(place / "outside")
    zpath = make_zip(place / "a.zip", [("fine.txt", b"F"), ("lnk/evil", b"E")])
    with pytest.raises(RuntimeError, match="^Unsafe output zip entry: lnk/evil$") as info:
        ws._extract_output_zip(zpath, target)
    assert isinstance(info.value.__cause__, ValueError)
    assert tree(place / "outside") == {}
    assert not (target / "fine.txt").exists()


def test_not_a_zip(place):
    zpath = place / "a.zip"
    zpath.write_bytes(b"this is not an archive")
    with pytest.raises(zipfile.BadZipFile):
        ws._extract_output_zip(zpath, place / "out" / "r")
    assert tree(place / "out" / "r") == {}


def test_archive_larger_than_the_free_space_is_refused(place, monkeypatch):
    target = place / "out" / "r"
    zpath = make_zip(place / "a.zip", [("a.txt", b"x" * 1000), ("b.txt", b"y" * 1000)])
    real = shutil.disk_usage
    monkeypatch.setattr(shutil, "disk_usage", lambda p: real(p)._replace(free=1999))
    with pytest.raises(RuntimeError, match="Not enough free space"):
        ws._extract_output_zip(zpath, target)
    assert tree(target) == {}
    monkeypatch.setattr(shutil, "disk_usage", lambda p: real(p)._replace(free=2000))
    ws._extract_output_zip(zpath, target)
    assert sorted(tree(target)) == ["a.txt", "b.txt"]


@pytest.mark.parametrize(
    "name, refused",
    [
        pytest.param("d/" * 1500 + "f.txt", True, id="a file 1,500 folders deep"),
        pytest.param("d/" * 256, True, id="a folder 256 deep"),
        pytest.param("d/" * 255 + "f.txt", False, id="a file 255 folders deep"),
        pytest.param("d/" * 20 + "f.txt", False, id="a file 20 folders deep"),
    ],
)
def test_an_entry_nested_too_deep_refuses_the_archive(place, name, refused):
    target = place / "out" / "r"
    zpath = make_zip(place / "a.zip", ["ok.txt", name])
    if not refused:
        ws._extract_output_zip(zpath, target)
        assert (target / name).exists()
        return
    with pytest.raises(ValueError) as info:
        ws._extract_output_zip(zpath, target)
    assert str(info.value).startswith(f"Output zip entry {name!r} is nested ")
    assert tree(target) == {}


def _stored_member_zip(path: Path, data: bytes) -> tuple[Path, int, int]:
    """A zip of one stored member "results/big.bin"; the offsets of its data
    and of its size fields in the central directory."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as zf:
        zf.writestr("results/big.bin", data)
    raw = path.read_bytes()
    data_at = raw.index(data[:64])
    central = raw.index(b"PK\x01\x02")
    return path, data_at, central


def _damage(path: Path, data_at: int, central: int, how: str) -> None:
    raw = bytearray(path.read_bytes())
    size = len(raw[data_at:central])
    if how == "crc":
        raw[data_at + size - 50_000] ^= 0xFF  # well past the first chunks written
    else:  # the listed size, half the real one, in the central directory and local header
        half = struct.pack("<II", size // 2, size // 2)
        raw[central + 20 : central + 28] = half
        local = data_at - 30 - len("results/big.bin")  # the member's local header
        raw[local + 18 : local + 26] = half
    path.write_bytes(bytes(raw))


@pytest.mark.parametrize(
    "how",
    [
        pytest.param("crc", id="a member whose CRC fails at its end"),
        pytest.param("size", id="a member that under-declares its size"),
    ],
)
def test_a_member_that_fails_its_check_leaves_the_file_before_it(place, how):
    target = place / "out" / "results"
    target.mkdir()
    (target / "big.bin").write_bytes(b"the previous good version")
    data = os.urandom(3_000_000)
    path, data_at, central = _stored_member_zip(place / "a.zip", data)
    _damage(path, data_at, central, how)
    with pytest.raises(zipfile.BadZipFile):
        ws._extract_output_zip(path, target)
    assert tree(target) == {"big.bin": "the previous good version"}


def test_members_with_names_of_the_longest_length_unpack(place):
    names = ["a" * 255, "é" * 127 + "b", "sub/" + "c" * 255]
    entries = [(name, name[-1].encode()) for name in names]
    target = place / "out" / "results"
    ws._extract_output_zip(make_zip(place / "a.zip", entries), target)
    assert {k: v for k, v in tree(target).items() if v != "dir"} == {
        "a" * 255: "a",
        "é" * 127 + "b": "b",
        "sub/" + "c" * 255: "c",
    }


def test_member_temporaries_left_by_a_killed_unpacking_go_and_nothing_else(place):
    out = place / "out"
    (out / "sub").mkdir()
    left = [
        "m0308.bin.0a1b2c3d4e5f.tmp",
        "sub/b.txt.ffffffffffff.tmp",
        "sub/b.txt.000000000000.tmp",
    ]
    for name in left:  # what a kill -9 between a member's write and its rename leaves
        (out / name).write_bytes(b"half")
    kept = {
        "x.tmp": "mine",
        "m0308.bin.0a1b2c3d4e5.tmp": "mine",
        "m0308.bin.0A1B2C3D4E5F.tmp": "mine",
        "gone.000000000000.tmp": "not beside a member of this archive",
    }
    for name, text in kept.items():
        (out / name).write_text(text)
    archive = make_zip(
        place / "a.zip",
        [("m0308.bin", b"M"), ("sub/b.txt", b"B"), ("own.123456789abc.tmp", b"member")],
    )
    ws._extract_output_zip(archive, out)
    assert tree(out) == {
        "m0308.bin": "M",
        "own.123456789abc.tmp": "member",
        "sub": "dir",
        "sub/b.txt": "B",
        **kept,
    }
