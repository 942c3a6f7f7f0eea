"""upload_workspace end to end: a real project tree built into a manifest and
uploaded by a fresh interpreter through the fake job-workspace API into moto
and into the strict store, on the tiered and the legacy path. Every stored
object is read back and its SHA-256 compared with the manifest, and the
completion call comes once, after every blob."""

from __future__ import annotations

import hashlib
import json
import os

import pytest

KiB = 1024
MiB = 1024 * KiB

CHILD = """
import json, sys
import nubera.workspace as ws
root, url, key = sys.argv[1:4]
built = ws.build_manifest(ws.Workspace(root=root))
events = []
def on_file(mf, done, total):
    events.append(["file", mf.relpath, done, total])
def on_plan(*counts):
    events.append(["plan", *counts])
with ws.WorkspaceClient(url, key) as client:
    result = ws.upload_workspace("job-e2e", built, client, on_file=on_file, on_plan=on_plan)
print(json.dumps({"result": result, "events": events,
                  "files": [[f.relpath, f.sha256, f.size] for f in built.files]}))
"""


@pytest.fixture
def project(tmp_path):
    """Small sources, two files with one content, an empty file, three files
    above the 1 MiB threshold of the fake plan, and folders that are ignored.
    Contents are new to the store (moto lives for the session)."""
    salt = os.urandom(8).hex()
    root = tmp_path / "proj"
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "pyproject.toml").write_text("[project]\nname = 'p'\n")
    for i in range(40):
        (root / "src" / "pkg" / f"mod{i}.py").write_text(
            f"SALT = {salt!r}\n" + f"VALUE = {i}\n" * i
        )
    (root / "data").mkdir()
    (root / "data" / "a.txt").write_text("same content " + salt)
    (root / "data" / "b.txt").write_text("same content " + salt)
    (root / "data" / "empty.txt").write_bytes(b"")
    for name, size in (
        ("big0.bin", MiB + 1),
        ("big1.bin", 2 * MiB + 3 * KiB),
        ("big2.bin", 3 * MiB // 2),
    ):
        (root / "data" / name).write_bytes(os.urandom(size))
    for ignored in ("node_modules/lib/index.js", ".venv/lib/site.py", "build.log"):
        (root / ignored).parent.mkdir(parents=True, exist_ok=True)
        (root / ignored).write_text("must not be uploaded " + ignored)
    (root / ".gitignore").write_text("*.log\n")
    return root


@pytest.fixture
def upload_in_child(project, run_python, tmp_path):
    """Runs the upload of `project` in a fresh interpreter; returns its report."""

    def run(api):
        argv = [str(project), api.service.url, api.service.api_key]
        proc = run_python(
            f"import sys; sys.argv[1:] = {argv!r}\n" + CHILD,
            timeout=120,
            env={"NUBERA_CACHE_DIR": str(tmp_path / "cache")},
        )
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout)

    return run


@pytest.fixture(params=["strict", "moto"])
def api(request):
    return request.getfixturevalue(
        "workspace_api" if request.param == "strict" else "moto_workspace_api"
    )


@pytest.mark.parametrize(
    "tiered", [pytest.param(True, id="tiered"), pytest.param(False, id="legacy")]
)
def test_workspace_reaches_the_store_whole(api, project, tiered, upload_in_child):
    api.tiered = tiered
    api.checksum_parts = tiered
    out = upload_in_child(api)
    files = {rel: (digest, size) for rel, digest, size in out["files"]}

    # The manifest is the tree without its ignored folders and files.
    assert not [
        rel for rel in files if rel.startswith(("node_modules/", ".venv/")) or rel.endswith(".log")
    ]
    assert {
        "data/a.txt",
        "data/b.txt",
        "data/empty.txt",
        "data/big1.bin",
        "src/pkg/mod39.py",
    } <= set(files)
    for rel, (digest, size) in files.items():
        data = (project / rel).read_bytes()
        assert (hashlib.sha256(data).hexdigest(), len(data)) == (digest, size)

    # Every content is in the store, byte for byte, once.
    shas = sorted({digest for digest, _ in files.values()})
    assert api.corrupt_blobs(shas) == []
    for sha in shas:
        assert hashlib.sha256(api.blob(sha)).hexdigest() == sha

    # One completion, made when nothing was missing; its answer is returned.
    assert api.completions == {"job-e2e": 1}
    assert api.missing_at_completion == {"job-e2e": []}
    wanted = api.plans["job-e2e"]["put_urls"]  # moto may hold a few contents already
    assert out["result"] == {"job_id": "job-e2e", "status": "uploaded", "blobs": len(wanted)}
    completion = api.calls("uploads_complete")
    assert len(completion) == 1 and api.service.requests[-1] is completion[0]

    big = {files[f"data/big{i}.bin"][0] for i in range(3)}
    if tiered:
        assert set(api.uploads) == big  # multipart, one upload each
        assert len(api.calls("presign")) == 1  # 40-odd small blobs in one slice
    else:
        assert api.uploads == {} and api.calls("presign") == []

    plan = [e for e in out["events"] if e[0] == "plan"]
    done = sorted(e[2] for e in out["events"] if e[0] == "file")
    wanted_bytes = sum(size for digest, size in dict(files.values()).items() if digest in wanted)
    assert plan == [["plan", len(wanted), len(shas) - len(wanted), wanted_bytes]]
    assert done == list(range(1, len(wanted) + 1))


def test_second_upload_of_the_same_tree_sends_nothing(workspace_api, upload_in_child):
    store = workspace_api.backend.store
    upload_in_child(workspace_api)
    sent = store.count("put_object") + store.count("upload_part")
    again = upload_in_child(workspace_api)
    assert store.count("put_object") + store.count("upload_part") == sent
    [plan] = [e for e in again["events"] if e[0] == "plan"]
    assert plan[1] == 0 and plan[3] == 0
    assert workspace_api.completions == {"job-e2e": 2}


def test_a_file_name_that_is_not_text_is_uploaded_under_its_name_as_the_manifest_holds_it(
    workspace_api, tmp_path
):
    import nubera.workspace as ws

    root = tmp_path / "proj"
    root.mkdir()
    (root / "naïve.txt").write_bytes(b"text name")
    with open(os.path.join(os.fsencode(root), b"r\xe9sum\xe9.txt"), "wb") as f:
        f.write(b"bytes name")
    built = ws.build_manifest(ws.Workspace(root=root))
    with ws.WorkspaceClient(workspace_api.service.url, workspace_api.service.api_key) as client:
        ws.upload_workspace("job-e2e", built, client)
    [posted] = [r for r in workspace_api.service.requests if r.path.endswith("/workspace/manifest")]
    assert posted.body.isascii()  # every non-ASCII name escaped, none lost
    sent = {f["relpath"]: f["sha256"] for f in posted.json()["files"]}
    assert sent == {
        "naïve.txt": hashlib.sha256(b"text name").hexdigest(),
        "r\udce9sum\udce9.txt": hashlib.sha256(b"bytes name").hexdigest(),
    }
    assert os.fsencode("r\udce9sum\udce9.txt") == b"r\xe9sum\xe9.txt"
    for sha in sent.values():
        assert hashlib.sha256(workspace_api.blob(sha)).hexdigest() == sha
    assert workspace_api.completions == {"job-e2e": 1}
