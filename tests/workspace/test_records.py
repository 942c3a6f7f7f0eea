"""The workspace records: fields, defaults, validation texts, repr/equality,
the manifest document and unique blobs, and the team-pool merge."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import pytest

import nubera.workspace as ws


@pytest.mark.parametrize(
    "kwargs,message",
    [
        pytest.param({}, "Output requires either path= or pattern=", id="neither"),
        pytest.param(
            {"path": "", "pattern": ""},
            "path must be a non-empty str, got an empty str",
            id="both empty",
        ),
        pytest.param(
            {"path": "a", "pattern": "*.b"}, "Output cannot have both path= and pattern=", id="both"
        ),
        pytest.param({"path": "", "pattern": "*.b"}, None, id="empty path and a pattern"),
        pytest.param({"path": "out.bin", "save_to": Path("x")}, None, id="path only"),
    ],
)
def test_output_validation(kwargs, message):
    if message is None:
        out = ws.Output(**kwargs)
        assert dataclasses.asdict(out) == {
            "path": None,
            "pattern": None,
            "save_to": None,
            "required": False,
            **kwargs,
        }
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            ws.Output(**kwargs)


@pytest.mark.parametrize(
    "record,fields",
    [
        pytest.param(
            ws.Upload,
            [
                ("local", "Union[str, Path]", dataclasses.MISSING),
                ("to", "Optional[str]", None),
                ("follow_symlinks", "bool", False),
            ],
            id="Upload",
        ),
        pytest.param(
            ws.ManifestFile,
            [
                ("relpath", "str", dataclasses.MISSING),
                ("sha256", "str", dataclasses.MISSING),
                ("size", "int", dataclasses.MISSING),
                ("mode", "int", dataclasses.MISSING),
                ("local_path", "Path", dataclasses.MISSING),
                ("to", "Optional[str]", None),
                ("from_pool", "bool", False),
            ],
            id="ManifestFile",
        ),
    ],
)
def test_record_fields(record, fields):
    assert [(f.name, f.type, f.default) for f in dataclasses.fields(record)] == fields
    assert record.__module__ == "nubera.workspace"


def test_workspace_defaults_and_root_rule():
    w = ws.Workspace()
    assert repr(w) == (
        "Workspace(root='auto', uploads=[], outputs='auto', ignore=[], max_size_bytes=None, "
        "workspace_root_on_vm='/workspace', pool_datasets=[], share_uploads=None)"
    )
    assert w.has_inputs() is True
    assert ws.Workspace(uploads=[ws.Upload("a")]).root is None
    assert ws.Workspace(pool_datasets=["d"]).root == "auto"
    assert ws.Workspace(root=None).has_inputs() is False
    assert ws.Workspace(root=None, pool_datasets=["d"]).has_inputs() is True
    assert ws.Workspace(root="").root == ""
    assert ws.Workspace(root=ws._UnsetRoot()).root == "auto"
    a, b = ws.Workspace(), ws.Workspace()
    a.uploads.append(1)
    assert b.uploads == []
    assert repr(ws.UNSET_ROOT) == "<unset>" and not ws.UNSET_ROOT
    assert ws.Upload("x") == ws.Upload("x", None, False)
    with pytest.raises(TypeError):
        hash(ws.Upload("x"))
    with pytest.raises(TypeError):
        ws.Upload()


def _file(rel, sha, size=1, mode=0o644, to=None):
    return ws.ManifestFile(rel, sha, size, mode, Path("/l") / rel, to)


def test_manifest_document():
    built = ws.BuiltManifest(
        "/workspace",
        [_file("a", "1" * 64, 3, 0o755), _file("b", "1" * 64, to="/x")],
        [ws.Output(path="o", save_to=Path("/d/o")), "junk", ws.Output(pattern="*.p")],
        False,
        ["u"],
        4,
    )
    doc = built.to_manifest_dict()
    assert list(doc) == [
        "workspace_root",
        "files",
        "outputs",
        "auto_outputs",
        "ignore",
        "total_size_bytes",
        "share_uploads",
    ]
    assert doc["files"] == [
        {"relpath": "a", "sha256": "1" * 64, "size": 3, "mode": 493, "to": None},
        {"relpath": "b", "sha256": "1" * 64, "size": 1, "mode": 420, "to": "/x"},
    ]
    assert doc["outputs"] == [
        {"path": "o", "pattern": None, "save_to": "/d/o", "required": False},
        {"path": None, "pattern": "*.p", "save_to": None, "required": False},
    ]
    assert doc["ignore"] == ["u"] and doc["ignore"] is not built.ignore
    assert list(built.unique_blobs()) == ["1" * 64]
    assert built.unique_blobs()["1" * 64].relpath == "a"
    other = ws.BuiltManifest("/w", [], [], True, [], 0)
    other.pool_datasets.append("d")
    assert ws.BuiltManifest("/w", [], [], True, [], 0).pool_datasets == []


S, T = "5" * 64, "7a" * 32


@pytest.mark.parametrize(
    "entries,added,relpaths,total",
    [
        pytest.param([{"relpath": "a", "sha256": S, "size": 5}], 0, ["a"], 1, id="local file wins"),
        pytest.param(
            [{"relpath": "d\\x", "sha256": S, "size": 2}], 1, ["a", "d/x"], 3, id="backslashes"
        ),
        pytest.param(
            [{"relpath": "//", "sha256": S}, {"relpath": "", "sha256": S}],
            0,
            ["a"],
            1,
            id="empty paths skipped",
        ),
        pytest.param(
            [{"relpath": "b", "sha256": ""}, {"relpath": "c"}], 0, ["a"], 1, id="no digest skipped"
        ),
        pytest.param(
            [{"relpath": "b", "sha256": S}, {"relpath": "b", "sha256": T, "size": 9}],
            1,
            ["a", "b"],
            1,
            id="first of two equal paths",
        ),
        pytest.param(
            [{"relpath": "\udc80\u00e9", "sha256": S, "size": 2}],
            1,
            ["a", "\udc80\u00e9"],
            3,
            id="lone surrogate in the path",
        ),
        pytest.param(
            [
                {"relpath": "B", "sha256": S, "size": None},
                {"relpath": "b", "sha256": S, "size": 0},
            ],
            2,
            ["a", "B", "b"],
            1,
            id="case differs and sizes empty",
        ),
    ],
)
def test_merge_pool_entries(entries, added, relpaths, total):
    built = ws.BuiltManifest("/w", [_file("a", "x", 1)], [], True, [], 1)
    files = built.files
    assert ws.merge_pool_entries(built, entries) == added
    assert built.files is files
    assert [f.relpath for f in built.files] == relpaths
    assert built.total_size_bytes == total
    for f in built.files[1:]:
        assert (f.mode, f.to, f.from_pool, f.local_path) == (420, None, True, ws.POOL_LOCAL_PATH)
    assert ws.merge_pool_entries(built, entries) == 0


@pytest.mark.parametrize(
    "relpath",
    [
        pytest.param("/etc/passwd", id="absolute"),
        pytest.param("\\\\d\\x", id="absolute with backslashes"),
        pytest.param("C:/x", id="drive letter"),
        pytest.param("../x", id="parent first"),
        pytest.param("a/../../x", id="parent inside"),
        pytest.param("a\\..\\x", id="parent with backslashes"),
        pytest.param("a\0/../../x", id="parent after a NUL"),
        pytest.param("\udc80/../x", id="parent after a lone surrogate"),
    ],
)
def test_merge_pool_entries_refuses_paths_outside_the_workspace(relpath, caplog):
    built = ws.BuiltManifest("/w", [], [], True, [], 0)
    entries = [{"relpath": relpath, "sha256": S, "size": 1}, {"relpath": "ok..x", "sha256": T}]
    with caplog.at_level("WARNING", logger="nubera.workspace"):
        assert ws.merge_pool_entries(built, entries) == 1
    assert [f.relpath for f in built.files] == ["ok..x"]
    assert [r.levelname for r in caplog.records] == ["WARNING"]
    assert repr(relpath) in caplog.records[0].getMessage()


def test_merge_pool_entries_bad_size_keeps_earlier():
    built = ws.BuiltManifest("/w", [], [], True, [], 0)
    with pytest.raises(ValueError):
        ws.merge_pool_entries(
            built,
            [
                {"relpath": "a", "sha256": S, "size": 2},
                {"relpath": "b", "sha256": S, "size": "x"},
            ],
        )
    assert [f.relpath for f in built.files] == ["a"] and built.total_size_bytes == 2


@pytest.mark.parametrize(
    "entry, error, message",
    [
        pytest.param(
            {"relpath": "b", "sha256": "zz", "size": 1},
            ValueError,
            r"^entries\[1\]\['sha256'\] must be a SHA-256 digest \(64 hexadecimal digits\), "
            r"got 'zz'$",
            id="digest not hexadecimal",
        ),
        pytest.param(
            {"relpath": "b", "sha256": 5, "size": 1},
            TypeError,
            r"^entries\[1\]\['sha256'\] must be a SHA-256 digest",
            id="digest a number",
        ),
        pytest.param(
            {"relpath": "b", "sha256": S, "size": -5},
            ValueError,
            r"^entries\[1\]\['size'\] must be an int >= 0, got -5$",
            id="negative size",
        ),
        pytest.param(
            {"relpath": "b", "sha256": S, "size": "big"},
            ValueError,
            r"^entries\[1\]\['size'\] must be an int >= 0, got 'big'$",
            id="size as a word",
        ),
        pytest.param(
            {"relpath": "b", "sha256": S, "size": [1]},
            TypeError,
            r"^entries\[1\]\['size'\] must be an int >= 0, got list$",
            id="size a list",
        ),
        pytest.param(
            {"relpath": "b", "sha256": S, "size": 2**63},
            OverflowError,
            r"^entries\[1\]\['size'\] is too large",
            id="size beyond 64 bits",
        ),
        pytest.param(
            {"relpath": "a", "sha256": "zz", "size": 1},
            ValueError,
            r"^entries\[1\]\['sha256'\] must be",
            id="taken path with a bad digest",
        ),
        pytest.param(
            ["b", S, 1], TypeError, r"^entries\[1\] must be a mapping, got list$", id="list"
        ),
        pytest.param(
            {"relpath": 5, "sha256": S, "size": 1},
            TypeError,
            r"^entries\[1\]\['relpath'\] must be a str or None, got int$",
            id="relpath a number",
        ),
        pytest.param(
            {"relpath": ["b"], "sha256": S, "size": 1},
            TypeError,
            r"^entries\[1\]\['relpath'\] must be a str or None, got list$",
            id="relpath a list",
        ),
    ],
)
def test_merge_pool_entries_refuses_a_bad_field_by_name(entry, error, message):
    built = ws.BuiltManifest("/w", [], [], True, [], 0)
    first = {"relpath": "a", "sha256": S, "size": 6}
    with pytest.raises(error, match=message):
        ws.merge_pool_entries(built, [first, entry])
    # The entries before the bad one stay merged; the bad one adds nothing.
    assert [f.relpath for f in built.files] == ["a"] and built.total_size_bytes == 6
