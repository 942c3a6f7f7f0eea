"""build_manifest: root resolution, uploads and targets, the size cap, the
advice it logs and the resolution of staged files."""

from __future__ import annotations

import dataclasses
import hashlib
import io
import json
import logging
import os
from pathlib import Path, PurePosixPath

import pytest

import nubera.workspace as ws


@pytest.fixture
def proj(tmp_path):
    root = tmp_path / "proj"
    (root / "data" / "sub").mkdir(parents=True)
    (root / "pyproject.toml").write_text("")
    (root / "a.csv").write_text("a,b\n")
    (root / "data" / "sub" / "x.csv").write_text("1,2\n")
    return root


def rels(built):
    return [(f.relpath, f.to) for f in built.files]


def test_single_file_uploads(proj, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("o")
    spec = ws.Workspace(
        root=proj,
        ignore=["a.csv"],
        uploads=[
            ws.Upload(proj / "a.csv"),  # ignored by the mirror: staged root-relative
            ws.Upload(proj / "data" / "sub" / "x.csv"),  # already mirrored: skipped
            ws.Upload(outside),  # outside the root: bare name
            ws.Upload(outside, to="sub\\o.txt"),  # relative target with backslashes
            ws.Upload(outside, to="/data/o.txt"),  # absolute target
        ],
    )
    built = ws.build_manifest(spec)
    assert sorted(rels(built)) == sorted(
        [
            ("pyproject.toml", None),
            ("data/sub/x.csv", None),
            ("a.csv", None),
            ("outside.txt", None),
            ("sub/o.txt", None),
            ("__mounts__/data/o.txt", "/data/o.txt"),
        ]
    )
    # Each local file counts once however many relpaths it has.
    assert built.total_size_bytes == 4 + 4 + 1
    assert built.ignore == ["a.csv"]


@pytest.mark.parametrize(
    "to,expected",
    [
        pytest.param(
            "/mnt/data/", [("__mounts__/mnt/data/sub/x.csv", "/mnt/data/sub/x.csv")], id="absolute"
        ),
        pytest.param("/", [("__mounts__/sub/x.csv", "/sub/x.csv")], id="filesystem root"),
        pytest.param("in\\side/", [("in/side/sub/x.csv", None)], id="relative"),
        pytest.param(None, [("data/sub/x.csv", None)], id="no target and no root mirror"),
    ],
)
def test_directory_upload_targets(proj, to, expected):
    spec = ws.Workspace(root=None, uploads=[ws.Upload(proj / "data", to=to)])
    assert rels(ws.build_manifest(spec)) == expected


def test_double_staging_warning(proj, caplog):
    caplog.set_level(logging.WARNING, logger="nubera.workspace")
    spec = ws.Workspace(root=proj, uploads=[ws.Upload(proj / "a.csv", to="/data/a.csv")])
    built = ws.build_manifest(spec)
    assert ("__mounts__/data/a.csv", "/data/a.csv") in rels(built)
    assert built.total_size_bytes == 8
    [record] = caplog.records
    assert record.getMessage().startswith(
        "1 file(s) are staged at more than one path in the workspace because an "
        "Upload(..., to=...) target overlaps the mirrored project root "
        "(a.csv + __mounts__/data/a.csv). Each is uploaded once"
    )


def test_double_staging_warning_samples_three(proj, caplog):
    caplog.set_level(logging.WARNING, logger="nubera.workspace")
    names = [f"f{i}" for i in range(5)]
    for n in names:
        (proj / n).write_text(n)
    spec = ws.Workspace(root=proj, uploads=[ws.Upload(proj / n, to=f"/m/{n}") for n in names])
    ws.build_manifest(spec)
    msg = caplog.records[0].getMessage()
    assert msg.startswith("5 file(s)") and "/m/f2)" not in msg and "\u2026)" in msg


@pytest.mark.parametrize(
    "cap,fails",
    [
        pytest.param(8, False, id="equal to the cap passes"),
        pytest.param(7, True, id="one byte over raises"),
        pytest.param(None, False, id="no cap"),
    ],
)
def test_size_cap(proj, cap, fails):
    spec = ws.Workspace(root=proj, max_size_bytes=cap)
    if not fails:
        assert ws.build_manifest(spec).total_size_bytes == 8
        return
    with pytest.raises(ws.WorkspaceTooLargeError) as info:
        ws.build_manifest(spec)
    assert isinstance(info.value, RuntimeError)
    assert str(info.value).startswith(
        "Workspace exceeds its cap of 7 bytes (0.00 GB) (triggered at '"
    )
    assert str(info.value).endswith(
        "'). Trim with .gitignore or raise Workspace(max_size_bytes=...)."
    )


def test_size_cap_message(tmp_path):
    big = tmp_path / "big.bin"
    big.write_bytes(b"x")
    spec = ws.Workspace(root=None, max_size_bytes=0, uploads=[ws.Upload(big, to="data/big.bin")])
    with pytest.raises(
        ws.WorkspaceTooLargeError,
        match=r"^Workspace exceeds its cap of 0 bytes \(0\.00 GB\) "
        r"\(triggered at 'data/big\.bin'\)\. ",
    ):
        ws.build_manifest(spec)
    spec.max_size_bytes = 1073741824
    assert ws.build_manifest(spec).total_size_bytes == 1


def test_large_workspace_warning(proj, caplog, monkeypatch):
    caplog.set_level(logging.WARNING, logger="nubera.workspace")
    monkeypatch.setattr(ws, "WARN_BYTES", 8)
    ws.build_manifest(ws.Workspace(root=proj))
    assert [r.getMessage() for r in caplog.records] == [
        "Workspace is large (0.0 MB). Consider adding entries to .gitignore or using Upload(...) "
        "for the directories you really need."
    ]


def test_errors(tmp_path):
    with pytest.raises(
        ValueError,
        match="^Workspace root does not exist or is not a directory: "
        + str(tmp_path / "nope")
        + "$",
    ):
        ws.build_manifest(ws.Workspace(root=tmp_path / "nope"))
    with pytest.raises(FileNotFoundError, match="^Upload target does not exist: "):
        ws.build_manifest(ws.Workspace(root=None, uploads=[ws.Upload(tmp_path / "gone")]))


@pytest.fixture
def walked(proj, monkeypatch):
    """What build_manifest walked or resolved in `proj` (nothing, for a refused workspace)."""
    monkeypatch.chdir(proj)
    seen = []
    monkeypatch.setattr(ws, "_walk_tree", lambda *a, **kw: seen.append(a) or iter(()))
    monkeypatch.setattr(ws, "_resolve_manifest_files", lambda *a: seen.append(a) or [])
    return seen


@pytest.mark.parametrize(
    "fields,message",
    [
        pytest.param(
            {"outputs": "results/"},
            'Workspace.outputs expects "auto" or a list of Output records, got str',
            id="outputs text",
        ),
        pytest.param(
            {"outputs": ["x.txt"]},
            'Workspace.outputs expects "auto" or a list of Output records, got str at index 0',
            id="outputs of texts",
        ),
        pytest.param(
            {"uploads": "data/"},
            "Workspace.uploads expects a list of Upload records, got str",
            id="uploads text",
        ),
        pytest.param(
            {"uploads": ["a.csv"]},
            "Workspace.uploads expects a list of Upload records, got str at index 0",
            id="uploads of texts",
        ),
        pytest.param(
            {"uploads": [ws.Upload("a.csv", to=Path("/data/a.csv"))]},
            "Workspace.uploads[0].to expects a text or None, got PosixPath",
            id="upload target a Path",
        ),
        pytest.param(
            {"outputs": [ws.Output(path=Path("r.csv"))]},
            "Workspace.outputs[0].path expects a text or None, got PosixPath",
            id="a Path as an output's path, which the manifest document cannot carry",
        ),
        pytest.param(
            {"outputs": [ws.Output(b"r.csv")]},
            "Workspace.outputs[0].path expects a text or None, got bytes",
            id="bytes as an output's path",
        ),
        pytest.param(
            {"outputs": [ws.Output("r.csv", required="no")]},
            "Workspace.outputs[0].required expects a bool, got str",
            id="output flag as text",
        ),
        pytest.param(
            {"max_size_bytes": "10"},
            "Workspace.max_size_bytes expects an int or None, got str",
            id="cap as text",
        ),
        pytest.param(
            {"ignore": ["*.log", 3]},
            "Workspace.ignore expects a text or a list of texts, got int at index 1",
            id="ignore with a number",
        ),
        pytest.param(
            {"pool_datasets": "images"},
            "Workspace.pool_datasets expects a list of dataset names, got str",
            id="datasets text",
        ),
        pytest.param(
            {"pool_datasets": ("images", 7)},
            "Workspace.pool_datasets expects a list of dataset names, got int at index 1",
            id="a dataset number",
        ),
        pytest.param(
            {"max_size_bytes": 1.5},
            "Workspace.max_size_bytes expects an int or None, got float",
            id="a fractional cap",
        ),
        pytest.param(
            {"max_size_bytes": float("nan")},
            "Workspace.max_size_bytes expects an int or None, got float",
            id="a nan cap",
        ),
        pytest.param(
            {"max_size_bytes": True},
            "Workspace.max_size_bytes expects an int or None, got bool",
            id="a bool cap",
        ),
        pytest.param(
            {"share_uploads": "yes"},
            "Workspace.share_uploads expects a bool or None, got str",
            id="sharing flag as text",
        ),
        pytest.param(
            {"root": 5},
            'Workspace.root expects "auto", a text, a path or None, got int',
            id="a number as root",
        ),
    ],
)
def test_wrong_field_types_fail_before_anything_is_walked(proj, walked, fields, message):
    with pytest.raises(TypeError) as info:
        ws.build_manifest(ws.Workspace(**{"root": proj, **fields}))
    assert str(info.value) == message
    assert walked == []


@pytest.mark.parametrize(
    "fields, message",
    [
        pytest.param(
            {"uploads": [ws.Upload("a.csv", to="../../escape.txt")]},
            "Workspace.uploads[0].to '../../escape.txt' does not name a path inside",
            id="climbs out",
        ),
        pytest.param(
            {"uploads": [ws.Upload("a.csv"), ws.Upload("a.csv", to="a/../../x")]},
            "Workspace.uploads[1].to 'a/../../x' does not name",
            id="climbs out after a step in",
        ),
        pytest.param(
            {"uploads": [ws.Upload("a.csv", to="a\\..\\..\\b")]},
            "Workspace.uploads[0].to 'a\\\\..\\\\..\\\\b' does not name",
            id="climbs out with backslashes",
        ),
        pytest.param(
            {"uploads": [ws.Upload("data", to=".")]},
            "Workspace.uploads[0].to '.' does not name",
            id="the workspace root itself",
        ),
        pytest.param(
            {"uploads": [ws.Upload("data", to="x/..")]},
            "Workspace.uploads[0].to 'x/..' does not name",
            id="back to the root",
        ),
        pytest.param(
            {"uploads": [ws.Upload("a.csv", to="\\etc\\x")]},
            "Workspace.uploads[0].to '\\\\etc\\\\x' does not name",
            id="a backslash root is no VM path",
        ),
        pytest.param(
            {"max_size_bytes": -1},
            "Workspace.max_size_bytes must be at least 0 or None, got -1",
            id="a negative cap",
        ),
        pytest.param(
            {"root": ""},
            "Workspace.root '' is empty: an empty path would stage the working directory",
            id="an empty root",
        ),
        pytest.param(
            {"uploads": [ws.Upload("a.csv"), ws.Upload("")]},
            "Workspace.uploads[1].local '' is empty: an empty path would stage the working "
            "directory",
            id="an empty upload",
        ),
        pytest.param(
            {"workspace_root_on_vm": "workspace"},
            "Workspace.workspace_root_on_vm 'workspace' is not an absolute POSIX path",
            id="a relative VM root",
        ),
        pytest.param(
            {"workspace_root_on_vm": "C:\\work"},
            "Workspace.workspace_root_on_vm 'C:\\\\work' is not an absolute POSIX path",
            id="a Windows VM root",
        ),
        pytest.param(
            {"workspace_root_on_vm": ""},
            "Workspace.workspace_root_on_vm '' is not an absolute POSIX path",
            id="an empty VM root",
        ),
        pytest.param(
            {"pool_datasets": ["images", ""]},
            "Workspace.pool_datasets[1] '' is empty: a dataset name or id is needed",
            id="an empty dataset name",
        ),
    ],
)
def test_unusable_values_fail_before_anything_is_walked(proj, walked, fields, message):
    with pytest.raises(ValueError) as info:
        ws.build_manifest(ws.Workspace(**{"root": proj, **fields}))
    assert str(info.value).startswith(message)
    assert walked == []


@pytest.mark.parametrize(
    "to, expected",
    [
        pytest.param("a/../b.csv", "a/../b.csv", id="a step out and back in stays inside"),
        pytest.param("./b.csv", "./b.csv", id="a leading dot"),
        pytest.param(
            "/abs/../x.csv", "__mounts__/abs/../x.csv", id="absolute targets keep their meaning"
        ),
    ],
)
def test_targets_inside_the_workspace_are_kept_as_given(proj, to, expected):
    built = ws.build_manifest(ws.Workspace(root=None, uploads=[ws.Upload(proj / "a.csv", to=to)]))
    assert [f.relpath for f in built.files] == [expected]


@pytest.mark.parametrize(
    "root",
    [
        pytest.param(PurePosixPath("/srv/job"), id="a pure path"),
        pytest.param(Path("/srv/job"), id="a path"),
        pytest.param("/srv/job", id="a text"),
    ],
)
def test_workspace_root_on_vm_is_sent_as_its_text(proj, root):
    built = ws.build_manifest(ws.Workspace(root=proj, workspace_root_on_vm=root))
    assert built.workspace_root == "/srv/job"
    json.dumps(built.to_manifest_dict())


def test_workspace_root_on_vm_none_is_the_default(proj):
    built = ws.build_manifest(ws.Workspace(root=proj, workspace_root_on_vm=None))
    assert built.workspace_root == "/workspace"


def test_missing_upload_names_its_field(tmp_path):
    with pytest.raises(
        FileNotFoundError,
        match=r"^Upload target does not exist: .*gone "
        r"\(Workspace\.uploads\[1\]\.local\)$",
    ):
        ws.build_manifest(
            ws.Workspace(root=None, uploads=[ws.Upload(tmp_path), ws.Upload(tmp_path / "gone")])
        )


def test_workspace_root_on_vm_of_another_type_is_refused_by_name(proj):
    with pytest.raises(
        TypeError,
        match=r"^Workspace.workspace_root_on_vm expects a text, a path or None, got bytes$",
    ):
        ws.build_manifest(ws.Workspace(root=proj, workspace_root_on_vm=b"/srv/job"))


def test_single_text_ignore_and_auto_outputs_stay_valid(proj):
    built = ws.build_manifest(ws.Workspace(root=proj, ignore="*.csv", outputs="auto"))
    assert rels(built) == [("pyproject.toml", None)]
    assert (built.ignore, built.auto_outputs, built.outputs) == (["*.csv"], True, [])


def test_no_root_no_uploads(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="nubera.workspace")
    built = ws.build_manifest(
        ws.Workspace(root=None, outputs=[ws.Output(path="o")], pool_datasets=["d"])
    )
    assert (built.files, built.total_size_bytes, built.auto_outputs, built.pool_datasets) == (
        [],
        0,
        False,
        ["d"],
    )
    assert [o.path for o in built.outputs] == ["o"]
    assert caplog.records == []


def test_root_auto_and_extra_ignore(proj, monkeypatch):
    monkeypatch.chdir(proj / "data")
    built = ws.build_manifest(ws.Workspace(), extra_ignore=["*.csv", "!x.csv"])
    assert sorted(f.relpath for f in built.files) == ["data/sub/x.csv", "pyproject.toml"]
    assert built.ignore == []


def test_windows_target_warning(proj, capsys, caplog):
    caplog.set_level(logging.WARNING, logger="nubera.workspace")
    ws.build_manifest(
        ws.Workspace(root=None, uploads=[ws.Upload(proj / "a.csv", to="C:\\data\\a.csv")])
    )
    err = capsys.readouterr().err
    assert "   - C:\\data\\a.csv   (from Upload(to='C:\\\\data\\\\a.csv'))\n" in err
    assert caplog.records[-1].getMessage() == err.rstrip("\n")


def test_windows_path_detection():
    def job():
        return "C:\\Users\\me\\data.csv"

    findings = ws.detect_windows_absolute_paths(
        func=job,
        args=("D:/x", 5, Path("E:/y"), "e:\\z"),
        kwargs={"out": "F:/o"},
        uploads=[ws.Upload("a", to="G:/t"), ws.Upload("b", to="G:/t"), ws.Upload("c", to="/posix")],
    )
    assert findings == [
        (
            "function source (test_windows_path_detection.<locals>.job)",
            "C:\\\\Users\\\\me\\\\data.csv",
        ),
        ("args[0]", "D:/x"),
        ("args[3]", "e:\\z"),
        ("kwargs['out']", "F:/o"),
        ("Upload(to='G:/t')", "G:/t"),
    ]
    assert ws.detect_windows_absolute_paths(func=len) == []
    stream = io.StringIO()
    ws.warn_windows_absolute_paths([("l", "p")], stream=stream)
    assert stream.getvalue().count("\n") == 3


def test_resolution_skips_unreadable_and_keeps_order(tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.WARNING, logger="nubera.workspace")
    a, gone, b = tmp_path / "a", tmp_path / "gone", tmp_path / "b"
    a.write_text("a")
    b.write_text("b")
    os.chmod(b, 0o4755)
    monkeypatch.setattr(ws, "UPLOAD_HASH_WORKERS", 0)
    files = ws._resolve_manifest_files(
        [(a, "a", None), (gone, "g", None), (b, "b", "/t"), (a, "a2", None)], None
    )
    assert [(f.relpath, f.mode, f.to) for f in files] == [
        ("a", 0o644, None),
        ("b", 0o755, "/t"),
        ("a2", 0o644, None),
    ]
    assert [r.getMessage() for r in caplog.records] == [
        f"Skipping unreadable {gone}: [Errno 2] No such file or directory: '{gone}'"
    ]


def test_replaced_resolver_gets_the_staging_list(proj, monkeypatch):
    seen = []
    monkeypatch.setattr(
        ws, "_resolve_manifest_files", lambda pending, root: seen.append((pending, root)) or []
    )
    ws.build_manifest(ws.Workspace(root=proj))
    [(pending, root)] = seen
    assert root == proj.resolve()
    assert sorted((str(p.relative_to(proj)), r, t) for p, r, t in pending) == [
        ("a.csv", "a.csv", None),
        ("data/sub/x.csv", "data/sub/x.csv", None),
        ("pyproject.toml", "pyproject.toml", None),
    ]


@pytest.mark.parametrize(
    "local",
    [
        pytest.param(lambda p: p, id="the root path"),
        pytest.param(lambda p: str(p) + "/.", id="the root with a dot"),
        pytest.param(lambda p: p / "data" / "..", id="the root through a parent segment"),
    ],
)
def test_root_uploaded_again_adds_nothing(proj, caplog, local):
    caplog.set_level(logging.WARNING, logger="nubera.workspace")
    alone = ws.build_manifest(ws.Workspace(root=proj))
    again = ws.build_manifest(ws.Workspace(root=proj, uploads=[ws.Upload(local(proj))]))
    assert rels(again) == rels(alone)
    assert again.total_size_bytes == alone.total_size_bytes
    assert caplog.records == []


def _backslash_folder(proj, tmp_path):
    (proj / "data\\sub").mkdir()
    (proj / "data\\sub" / "x.csv").write_text("9,9\n")
    return ws.Workspace(root=proj), proj / "data\\sub" / "x.csv", proj / "data" / "sub" / "x.csv"


def _two_uploads(proj, tmp_path):
    other = tmp_path / "other.csv"
    other.write_text("o")
    uploads = [ws.Upload(proj / "a.csv", to="in/a.csv"), ws.Upload(other, to="in\\a.csv")]
    return ws.Workspace(root=None, uploads=uploads), proj / "a.csv", other


def _upload_onto_the_mirror(proj, tmp_path):
    other = tmp_path / "x.csv"
    other.write_text("o")
    spec = ws.Workspace(root=proj, uploads=[ws.Upload(tmp_path, to="data/sub")])
    return spec, proj / "data" / "sub" / "x.csv", other


@pytest.mark.parametrize(
    "arrange",
    [
        pytest.param(_backslash_folder, id="a backslash folder beside real folders"),
        pytest.param(_two_uploads, id="two uploads with one target"),
        pytest.param(_upload_onto_the_mirror, id="an upload onto a mirrored file"),
    ],
)
def test_two_files_at_one_relpath_are_refused(proj, tmp_path, arrange):
    spec, *locals_ = arrange(proj, tmp_path)
    with pytest.raises(ValueError, match="^Two local files would land on the workspace path") as e:
        ws.build_manifest(spec)
    for local in locals_:
        assert repr(str(local)) in str(e.value)


def test_one_file_at_one_relpath_twice_is_staged_once(proj, tmp_path):
    # The same file, also through a hard link or a symbolic link, is no conflict.
    (tmp_path / "hard.csv").hardlink_to(proj / "a.csv")
    (tmp_path / "soft").mkdir()
    (tmp_path / "soft" / "x.csv").symlink_to(proj / "data" / "sub" / "x.csv")
    spec = ws.Workspace(
        root=proj,
        uploads=[
            ws.Upload(proj / "data", to="data"),
            ws.Upload(tmp_path / "hard.csv", to="a.csv"),
            ws.Upload(tmp_path / "soft", to="data/sub", follow_symlinks=True),
        ],
    )
    assert rels(ws.build_manifest(spec)) == rels(ws.build_manifest(ws.Workspace(root=proj)))


@pytest.mark.exhausts_memory
def test_build_out_of_threads_does_not_abort(run_python, tmp_path):
    # Address space for a few thread stacks only: the listing and hashing
    # threads cannot all start; the build returns or raises, never aborts.
    result = run_python(
        f"""
        import os, resource
        from pathlib import Path
        import nubera.workspace as w
        root = Path({str(tmp_path)!r}) / "proj"
        for a in range(20):
            (root / f"d{{a}}").mkdir(parents=True)
            (root / f"d{{a}}" / "f").write_text("x")
        (root / "setup.py").write_text("")
        w._hash_cache_path(root)
        vm = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (vm + 20 * 2**20, resource.RLIM_INFINITY))
        try:
            print("ok", len(w.build_manifest(w.Workspace(root=root)).files))
        except (RuntimeError, MemoryError) as e:
            print("raised", e)
    """,
        env={"NUBERA_CACHE_DIR": str(tmp_path / "cache")},
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[0] in ("ok", "raised")


def test_built_records_are_plain_records(proj):
    (proj / "data" / "ünï").write_text("u")
    ws.build_manifest(ws.Workspace(root=proj))
    built = ws.build_manifest(ws.Workspace(root=proj))  # digests from the cache
    for f in built.files:
        assert type(f) is ws.ManifestFile
        again = ws.ManifestFile(*dataclasses.astuple(f))
        assert f == again and repr(f) == repr(again)
        assert list(vars(f)) == list(vars(again))
        path = Path(str(f.local_path))
        assert type(f.local_path) is type(path)
        assert (f.local_path, f.local_path.parts, hash(f.local_path)) == (
            path,
            path.parts,
            hash(path),
        )
        assert (
            len(f.local_path.read_bytes()) == f.size
            and f.local_path.parent / f.local_path.name == path
        )
        assert str(f.local_path) == os.path.join(proj, *f.relpath.split("/"))


def test_replaced_record_init_is_used(proj, monkeypatch):
    made = []
    plain = ws.ManifestFile.__init__

    def init(self, *args, **kwargs):
        made.append(args[0])
        plain(self, *args, **kwargs)

    monkeypatch.setattr(ws.ManifestFile, "__init__", init)
    built = ws.build_manifest(ws.Workspace(root=proj))
    assert (
        sorted(made)
        == sorted(f.relpath for f in built.files)
        == ["a.csv", "data/sub/x.csv", "pyproject.toml"]
    )


def _remove(path):
    path.unlink()


def _replace_by_fifo(path):
    path.unlink()
    os.mkfifo(path)


def _chmod(path):
    os.chmod(path, 0o700)


@pytest.mark.parametrize(
    "change,expected,more",
    [
        pytest.param(_remove, None, 0, id="removed: left out"),
        pytest.param(_remove, None, 9000, id="removed from a long listing: left out"),
        pytest.param(_replace_by_fifo, None, 0, id="replaced by a FIFO: left out, not blocking"),
        pytest.param(_chmod, 0o700, 0, id="permissions changed: the new mode"),
    ],
)
def test_warm_build_sees_files_changed_after_staging(
    proj, caplog, monkeypatch, change, expected, more
):
    for k in range(more):
        (proj / "data" / f"m{k}").write_bytes(b"")
    # The hook runs after staging and before resolution, on the calling thread.
    ws.build_manifest(ws.Workspace(root=proj))
    plain = ws.detect_windows_absolute_paths

    def detect(*args, **kwargs):
        change(proj / "a.csv")
        return plain(*args, **kwargs)

    monkeypatch.setattr(ws, "detect_windows_absolute_paths", detect)
    caplog.set_level(logging.WARNING, logger="nubera.workspace")
    built = ws.build_manifest(ws.Workspace(root=proj))
    modes = {f.relpath: f.mode for f in built.files}
    assert modes.get("a.csv") == expected
    assert {"data/sub/x.csv", "pyproject.toml"} <= set(modes) and len(modes) == 2 + more + (
        expected is not None
    )
    skipped = [
        r.getMessage() for r in caplog.records if r.getMessage().startswith("Skipping unreadable")
    ]
    assert len(skipped) == (expected is None)


def test_long_mirror_with_an_upload_gives_every_record(tmp_path, caplog):
    # Enough files for the threaded paths: directories handed over while the
    # tree is listed, statuses taken in chunks while the records are made.
    root = tmp_path / "p"
    for d in range(60):
        sub = root / f"d{d:02d}"
        sub.mkdir(parents=True)
        for k in range(90):
            (sub / f"f{k}").write_bytes(b"%d/%d" % (d, k))
    spec = ws.Workspace(root=root, uploads=[ws.Upload(root / "d07", to="/mnt/x")])
    caplog.set_level(logging.ERROR, logger="nubera.workspace")  # the double staging is meant
    for build in ("cold", "warm"):
        built = ws.build_manifest(spec)
        mirror = [f for f in built.files if f.to is None]
        assert sorted(f.relpath for f in mirror) == sorted(
            f"d{d:02d}/f{k}" for d in range(60) for k in range(90)
        )
        for f in mirror:
            assert (
                f.local_path == root / f.relpath
                and f.local_path.name == f.relpath.rsplit("/", 1)[1]
            )
            assert f.sha256 == hashlib.sha256(f.local_path.read_bytes()).hexdigest(), build
        mounted = [(f.relpath, f.to, f.local_path) for f in built.files if f.to is not None]
        assert sorted(mounted) == sorted(
            (f"__mounts__/mnt/x/f{k}", f"/mnt/x/f{k}", root / "d07" / f"f{k}") for k in range(90)
        )


@pytest.mark.parametrize(
    "error",
    [
        pytest.param("ValueError", id="an error"),
        pytest.param("KeyboardInterrupt", id="Ctrl-C"),
    ],
)
def test_error_while_the_tree_is_listed_ends_the_build(run_python, tmp_path, error):
    # The mirrored files' Paths are made while other threads still list the
    # tree: an error there ends the build instead of leaving it waiting on
    # the listers.
    result = run_python(
        f"""
        import pathlib
        from pathlib import Path
        import nubera.workspace as w
        root = Path({str(tmp_path)!r}) / "proj"
        for d in range(300):
            (root / f"d{{d}}").mkdir(parents=True)
            (root / f"d{{d}}" / "f").write_text("x")
        plain = pathlib.PurePath._parse_args.__func__
        below = str(root / "d")

        def parse(cls, args):
            if args and isinstance(args[0], str) and args[0].startswith(below):
                raise {error}("no path here")
            return plain(cls, args)

        pathlib.PurePath._parse_args = classmethod(parse)
        try:
            w.build_manifest(w.Workspace(root=root))
        except {error} as e:
            print("raised", e)
    """,
        env={"NUBERA_CACHE_DIR": str(tmp_path / "cache")},
        timeout=60,
    )
    assert result.stdout.split("\n")[0] == "raised no path here", result.stderr


@pytest.mark.parametrize(
    "builds", [pytest.param(1, id="hashed files"), pytest.param(2, id="cache hits")]
)
def test_collector_switched_off_by_a_replaced_record_stays_off(proj, monkeypatch, builds):
    import gc

    plain = ws.ManifestFile.__init__

    def init(self, *args, **kwargs):
        gc.disable()
        plain(self, *args, **kwargs)

    try:
        for _ in range(builds - 1):
            ws.build_manifest(ws.Workspace(root=proj))
        monkeypatch.setattr(ws.ManifestFile, "__init__", init)
        ws.build_manifest(ws.Workspace(root=proj))
        assert not gc.isenabled()
    finally:
        gc.enable()
