"""File-argument resolution: which arguments become proxies, one container
level down, and what is left alone."""

from __future__ import annotations

import collections
import os
from pathlib import Path, PurePosixPath

import pytest

from nubera import stash


@pytest.fixture
def files(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "data.csv").write_text("a,b\n")
    (tmp_path / "images").mkdir()
    for i in range(10):
        (tmp_path / "images" / f"{i}.png").write_bytes(b"%d" % i)
    (tmp_path / "link.csv").symlink_to(tmp_path / "data.csv")
    (tmp_path / "broken").symlink_to(tmp_path / "missing")
    return tmp_path


def kinds(values):
    return [type(v).__name__ for v in values]


def test_files_and_directories_become_proxies(files):
    args, kwargs, found = stash.resolve_file_args(
        (str(files / "data.csv"), "./data.csv", files / "images", "data.csv", Path("data.csv")),
        {"d": str(files / "images") + "//", "n": 3},
    )
    assert found == 5
    assert kinds(args) == ["_RemoteFile", "_RemoteFile", "_RemoteDir", "str", "_RemoteFile"]
    assert args[0]._filename == args[1]._filename == args[4]._filename == "data.csv"
    assert args[0]._data == b"a,b\n" and args[3] == "data.csv"
    assert args[2]._dirname == "images" and args[2]._file_count == 10
    assert kwargs["d"]._dirname == "images" and kwargs["n"] == 3


@pytest.mark.parametrize("spelling", ["./", Path("."), "../images/../images/."])
def test_directories_are_named_after_themselves(files, monkeypatch, spelling):
    monkeypatch.chdir(files / "images")
    args, _, found = stash.resolve_file_args((spelling,), {})
    assert found == 1 and args[0]._dirname == "images" and args[0]._file_count == 10


@pytest.mark.parametrize(
    "spelling",
    [
        pytest.param("./data_link", id="str"),
        pytest.param("./data_link//", id="str with trailing slashes"),
        pytest.param(Path("data_link"), id="Path"),
    ],
)
def test_a_directory_link_is_named_after_the_link(files, spelling):
    (files / "data_link").symlink_to(files / "images", target_is_directory=True)
    args, _, found = stash.resolve_file_args((spelling,), {})
    assert found == 1 and args[0]._dirname == "data_link" and args[0]._file_count == 10


def test_one_container_level_is_looked_into(files):
    path = str(files / "data.csv")
    inner = [path]
    args, kwargs, found = stash.resolve_file_args(
        ([path, 1], (path,), [inner], {path: path}), {"o": collections.OrderedDict(k=path)}
    )
    assert found == 4
    assert kinds(args[0]) == ["_RemoteFile", "int"] and isinstance(args[1], tuple)
    assert args[2][0] is inner
    [(key, value)] = args[3].items()
    assert key == path and type(value).__name__ == "_RemoteFile"
    assert type(kwargs["o"]) is dict


@pytest.mark.parametrize(
    "value",
    [
        pytest.param("https://host/data.csv", id="url"),
        pytest.param("s3://bucket/key", id="s3"),
        pytest.param("/" + "x" * 4095, id="4096 characters"),
        pytest.param(b"/etc/hostname", id="bytes"),
        pytest.param(PurePosixPath("/etc/hostname"), id="pure path"),
        pytest.param({"/etc/hostname"}, id="set"),
        pytest.param(None, id="None"),
        pytest.param("/no/such/file", id="missing"),
    ],
)
def test_values_left_alone(files, value):
    args, _, found = stash.resolve_file_args((value,), {})
    assert found == 0 and args[0] is value


def test_links(files):
    args, _, found = stash.resolve_file_args(("./link.csv", "./broken"), {})
    assert found == 1 and args[0]._filename == "link.csv" and args[1] == "./broken"


def test_positional_files_are_read_before_keyword_ones(files, monkeypatch):
    order = []
    real = Path.read_bytes
    monkeypatch.setattr(Path, "read_bytes", lambda self: order.append(self.name) or real(self))
    (files / "k.txt").write_text("k")
    stash.resolve_file_args((), {"k": "./k.txt"})
    stash.resolve_file_args(("./data.csv",), {"k": "./k.txt"})
    assert order == ["k.txt", "data.csv", "k.txt"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        pytest.param(
            "data/x.csv",
            {},
            r"^args must be a tuple or list, got str$",
            id="a text taken for the arguments",
        ),
        pytest.param(b"/", {}, r"^args must be a tuple or list, got bytes$", id="bytes"),
        pytest.param(
            iter(["/"]), {}, r"^args must be a tuple or list, got list_iterator$", id="an iterator"
        ),
        pytest.param(5, {}, r"^args must be a tuple or list, got int$", id="a number"),
        pytest.param(("/",), None, r"^kwargs must be a dict, got NoneType$", id="kwargs None"),
        pytest.param(
            ("/",), [("k", "/")], r"^kwargs must be a dict, got list$", id="kwargs as pairs"
        ),
    ],
)
def test_bad_containers_are_refused_before_anything_is_read(
    files, monkeypatch, args, kwargs, message
):
    looked_at = []
    for name in ("isfile", "isdir"):
        real = getattr(os.path, name)
        monkeypatch.setattr(os.path, name, lambda p, _r=real: looked_at.append(p) or _r(p))
    monkeypatch.setattr(stash, "_zip_directory", lambda p: looked_at.append(p) or (b"", 0))
    with pytest.raises(TypeError, match=message):
        stash.resolve_file_args(args, kwargs)
    assert looked_at == []
