"""Failures that say what happened and leave nothing useless behind: answers
of the service of the wrong shape, journal lines no upload can have, files
too large for one PUT, and the files a failed download leaves."""

from __future__ import annotations

import hashlib
import io
import json
import os
import zipfile

import httpx
import pytest

import nubera.workspace as ws
from fakes.transfer_kit import make_blob
from fakes.workspace_api import WorkspaceAPI, blob_key

JOB = "j1"
PART = 16 * 1024
GiB = 1 << 30


def _upload(client, blob):
    path, data, sha = blob
    client.upload_blob_multipart(sha, path, len(data), PART, WorkspaceAPI.multipart_endpoints(JOB))


# -- presign-parts answers ----------------------------------------------------


def test_a_presign_answer_without_the_url_of_a_part_names_the_part_and_endpoint(
    workspace_api, strict_store, client, tmp_path, backoffs
):
    def without_part_2(answer, request):
        answer["urls"].pop("2", None)
        return answer

    workspace_api.tweak("presign_parts", without_part_2)
    with pytest.raises(RuntimeError) as err:
        _upload(client, make_blob(tmp_path, 3 * PART))
    text = str(err.value)
    assert "part 2" in text and WorkspaceAPI.path("presign_parts", JOB) in text
    assert len(workspace_api.calls("abort")) == 1


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(["http://store/1"], id="a list"),
        pytest.param({"urls": ["http://store/1"]}, id="urls a list"),
    ],
)
def test_a_presign_answer_of_another_shape_names_the_endpoint(fake_service, client, answer):
    fake_service.route("POST", "/p", json=answer)
    with pytest.raises(RuntimeError, match="^The service's answer from /p is malformed"):
        client.multipart_presign_parts("/p", "s", "u", [1])


# -- the outputs manifest -----------------------------------------------------


class ManifestOnly:
    def __init__(self, manifest):
        self.manifest, self.gets, self.acks = manifest, [], 0

    def get_outputs_manifest(self, job_id):
        return self.manifest

    def download_artifact_to_file(self, url, dest):
        self.gets.append(url)
        dest.write_bytes(b"x")

    def ack_outputs(self, job_id):
        self.acks += 1


GOOD = {"download_url": "u1", "relpath": "a.txt"}


@pytest.mark.parametrize(
    "manifest,how",
    [
        pytest.param([GOOD], "the answer is a list, not an object", id="answer a list"),
        pytest.param("artifacts", "the answer is a string, not an object", id="answer a string"),
        pytest.param(
            {"artifacts": {"a": GOOD}},
            '"artifacts" is an object, not a list',
            id="artifacts an object",
        ),
        pytest.param(
            {"artifacts": "a.txt"}, '"artifacts" is a string, not a list', id="artifacts a string"
        ),
        pytest.param(
            {"artifacts": [GOOD, "b.txt"]},
            "artifact #1 is a string, not an object",
            id="an entry a string",
        ),
        pytest.param(
            {"artifacts": [GOOD, None]}, "artifact #1 is null, not an object", id="an entry null"
        ),
    ],
)
def test_a_malformed_outputs_manifest_is_named_and_nothing_is_fetched_or_acknowledged(
    tmp_path, manifest, how
):
    stand_in = ManifestOnly(manifest)
    with pytest.raises(RuntimeError) as err:
        ws.download_outputs("job", stand_in, output_dir=tmp_path / "out")
    assert str(err.value) == f"The outputs manifest is malformed: {how}; nothing was downloaded"
    assert stand_in.gets == [] and stand_in.acks == 0 and not (tmp_path / "out").exists()


@pytest.mark.parametrize("manifest", [{}, {"artifacts": None}, {"artifacts": []}])
def test_an_outputs_manifest_without_artifacts_is_still_acknowledged(tmp_path, manifest):
    stand_in = ManifestOnly(manifest)
    assert ws.download_outputs("job", stand_in, output_dir=tmp_path) == []
    assert stand_in.acks == 1


# -- the journal --------------------------------------------------------------


@pytest.mark.parametrize("part", [2**63, 2**70, 0, -1])
def test_a_journal_line_with_a_part_number_no_upload_has_is_skipped(
    workspace_api, strict_store, client, tmp_path, backoffs, part
):
    path, data, sha = blob = make_blob(tmp_path, 3 * PART)
    upload_id = strict_store.create_upload(blob_key(sha))
    chunk = data[:PART]
    etag = (
        httpx.put(strict_store.presign_part(blob_key(sha), upload_id, 1, None), content=chunk)
        .headers["etag"]
        .strip('"')
    )
    lines = [
        {"upload_id": upload_id, "part_size": PART, "checksum_parts": False},
        {"part": part, "etag": etag, "checksum": None},
        {"part": 1, "etag": etag, "checksum": None},
    ]
    journal = ws._upload_journal_dir() / f"{sha}.json"
    journal.parent.mkdir(parents=True, exist_ok=True)
    journal.write_text("".join(json.dumps(x) + "\n" for x in lines))
    strict_store.reset_counters()
    _upload(client, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert sorted(r.part for r in strict_store.requests_to("upload_part")) == [2, 3]
    assert workspace_api.calls("create") == []


# -- files too large for one PUT ----------------------------------------------


@pytest.fixture
def huge_file(tmp_path):
    """A sparse file of 6 GiB: its size without its bytes."""
    path = tmp_path / "huge.bin"
    with open(path, "wb") as f:
        f.truncate(6 * GiB)
    return path


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda c, url, p: c.upload_blob_single(url, p), id="upload_blob_single"),
        pytest.param(lambda c, url, p: c.upload_blob(url, p, sha256="0" * 64), id="upload_blob"),
    ],
)
def test_one_put_of_a_file_over_5_gib_is_refused_before_any_request(
    fake_service, client, huge_file, call
):
    with pytest.raises(ValueError) as err:
        call(client, fake_service.url + "/put", huge_file)
    assert str(huge_file) in str(err.value) and "5 GiB" in str(err.value)
    assert fake_service.requests == [] and client._transfer_client is None


class PlanOnly:
    """post_manifest answers `plan`; every upload call is recorded, not made."""

    api_url, api_key = "http://127.0.0.1:9", "k"

    def __init__(self, plan):
        self.plan, self.calls = plan, []

    def post_manifest(self, job_id, manifest):
        urls = {f["sha256"]: "http://store/put" for f in manifest["files"]}
        return dict(self.plan, put_urls=urls)

    def upload_blob(self, url, path, *, sha256=None):
        self.calls.append(("single", path.name))

    def upload_blob_single(self, url, path, **kw):
        self.calls.append(("single", path.name))

    def presign_blobs(self, endpoint, shas):
        return {"urls": {s: "http://store/put" for s in shas}}

    def upload_blob_multipart(self, sha, path, size, part_size, endpoints, **kw):
        self.calls.append(("multipart", path.name))

    def complete_uploads(self, job_id):
        self.calls.append(("complete", None))
        return {}


def _built_with_sizes(root, sizes):
    files = []
    for name, size in sizes.items():
        (root / name).write_bytes(b"")  # the size is the manifest's: never read here
        files.append(
            ws.ManifestFile(name, hashlib.sha256(name.encode()).hexdigest(), size, 420, root / name)
        )
    return ws.BuiltManifest("/w", files, [], True, [], 10, [])


TIERED = {
    "upload_protocol": 2,
    "multipart": {
        "enabled": True,
        "threshold_bytes": 10 * GiB,
        "part_size_bytes": 64 << 20,
        "presign_endpoint": "/presign",
        "create_endpoint": "/c",
        "presign_parts_endpoint": "/p",
        "complete_endpoint": "/done",
        "abort_endpoint": "/a",
    },
}


def test_a_blob_over_5_gib_goes_as_multipart_whatever_the_threshold(tmp_path):
    stand_in = PlanOnly(TIERED)
    built = _built_with_sizes(tmp_path, {"huge.bin": 6 * GiB, "small.txt": 5})
    ws.upload_workspace("job", built, stand_in)
    assert sorted(stand_in.calls, key=str) == sorted(
        [("multipart", "huge.bin"), ("single", "small.txt"), ("complete", None)], key=str
    )


@pytest.mark.parametrize(
    "plan",
    [
        pytest.param({}, id="one-PUT plan"),
        pytest.param({"upload_protocol": 2, "multipart": {"enabled": False}}, id="multipart off"),
    ],
)
def test_a_blob_over_5_gib_without_multipart_is_refused_before_any_upload(tmp_path, plan):
    stand_in = PlanOnly(plan)
    built = _built_with_sizes(tmp_path, {"small.txt": 5, "huge.bin": 5 * GiB + 1})
    with pytest.raises(ValueError) as err:
        ws.upload_workspace("job", built, stand_in)
    assert str(err.value).startswith("huge.bin is 5368709121 bytes, over")
    assert stand_in.calls == []


# -- what a failed download leaves --------------------------------------------


@pytest.fixture
def out(tmp_path):
    return tmp_path / "out"


def _download(fake_service, out):
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as c:
        return ws.download_outputs(JOB, c, output_dir=out)


def _list_output(fake_service, url, *, is_directory=False, sha="ab" * 32):
    fake_service.route(
        "GET",
        WorkspaceAPI.path_re("outputs_manifest"),
        json={
            "artifacts": [
                {
                    "download_url": url,
                    "relpath": "w.bin",
                    "sha256": sha,
                    "is_directory": is_directory,
                }
            ]
        },
    )
    fake_service.route("POST", WorkspaceAPI.path_re("ack"), json={})


@pytest.mark.parametrize(
    "status,headers",
    [
        pytest.param(403, {}, id="403"),
        pytest.param(503, {}, id="503 after its retries"),
        pytest.param(302, {"Location": "/elsewhere"}, id="redirect"),
    ],
)
def test_a_refused_download_leaves_nothing_behind(fake_service, out, backoffs, status, headers):
    fake_service.route("GET", "/blob", status=status, json={}, headers=headers, auth=False)
    _list_output(fake_service, fake_service.url + "/blob")
    with pytest.raises(httpx.HTTPStatusError):
        _download(fake_service, out)
    assert os.listdir(out) == []
    assert fake_service.requests_to("POST", WorkspaceAPI.path_re("ack")) == []


def test_a_download_refused_after_some_bytes_arrived_keeps_them_for_the_next_call(
    fake_service, out, backoffs
):
    out.mkdir()
    data = b"0123456789" * 100
    (out / "w.bin.part").write_bytes(data[:300])
    (out / "w.bin.part.meta").write_text(
        json.dumps({"sha256": hashlib.sha256(data).hexdigest(), "size": None})
    )
    fake_service.route("GET", "/blob", status=403, json={}, auth=False)
    _list_output(fake_service, fake_service.url + "/blob", sha=hashlib.sha256(data).hexdigest())
    with pytest.raises(httpx.HTTPStatusError):
        _download(fake_service, out)
    assert sorted(os.listdir(out)) == ["w.bin.part", "w.bin.part.meta"]
    assert (out / "w.bin.part").read_bytes() == data[:300]


def test_an_unsafe_archive_leaves_nothing_behind(fake_service, out):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        zf.writestr("../evil", b"E")
    archive = buf.getvalue()
    fake_service.route("GET", "/blob", body=archive, auth=False)
    _list_output(
        fake_service,
        fake_service.url + "/blob",
        is_directory=True,
        sha=hashlib.sha256(archive).hexdigest(),
    )
    with pytest.raises(RuntimeError, match="^Unsafe output zip entry: "):
        _download(fake_service, out)
    assert [p for p in out.rglob("*") if p.is_file()] == []


# -- answers that are not what they claim ------------------------------------


def _deep_list(levels: int):
    value: list = []
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize(
    "entry,how",
    [
        pytest.param(
            {"download_url": "u1", "relpath": ["a", "b"]},
            'artifact #0 "relpath" is a list, not a string',
            id="relpath a list",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": 7},
            'artifact #0 "relpath" is a number, not a string',
            id="relpath a number",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": _deep_list(2000)},
            'artifact #0 "relpath" is a list, not a string',
            id="relpath a list 2000 levels deep",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": "a", "save_to": {"x": 1}},
            'artifact #0 "save_to" is an object, not a string',
            id="save_to an object",
        ),
        pytest.param(
            {"download_url": ["u1"], "relpath": "a"},
            'artifact #0 "download_url" is a list, not a string',
            id="download_url a list",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": "a", "sha256": 12},
            'artifact #0 "sha256" is a number, not a string',
            id="sha256 a number",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": "a", "size": "5000"},
            'artifact #0 "size" is a string, not a size in bytes',
            id="size as text",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": "a", "size": 5000.0},
            'artifact #0 "size" is a number, not a size in bytes',
            id="size a whole float",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": "a", "size": True},
            'artifact #0 "size" is a boolean, not a size in bytes',
            id="size true",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": "a", "size": -1},
            'artifact #0 "size" is negative, not a size in bytes',
            id="size negative",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": "a", "is_directory": "false"},
            'artifact #0 "is_directory" is a string, not true or false',
            id="is_directory as text",
        ),
        pytest.param(
            {"download_url": "u1", "relpath": "a", "is_directory": 1},
            'artifact #0 "is_directory" is a number, not true or false',
            id="is_directory a number",
        ),
    ],
)
def test_an_artifact_field_that_is_not_a_text_is_refused(tmp_path, entry, how):
    stand_in = ManifestOnly({"artifacts": [entry]})
    with pytest.raises(RuntimeError) as err:
        ws.download_outputs("job", stand_in, output_dir=tmp_path / "out")
    assert str(err.value) == f"The outputs manifest is malformed: {how}; nothing was downloaded"
    assert stand_in.gets == [] and stand_in.acks == 0 and not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "body",
    [
        pytest.param(b"<html>busy</html>", id="html"),
        pytest.param(b'{"artifacts": [' * 2000, id="nested 2000 deep"),
        pytest.param(b"\xff\xfe{}", id="not text"),
    ],
)
def test_an_outputs_manifest_that_is_not_json_says_nothing_was_downloaded(
    fake_service, client, tmp_path, body
):
    fake_service.route("GET", "/v1/jobs/job/outputs/manifest", body=body)
    fake_service.route("POST", "/v1/jobs/job/outputs/ack", json={})
    with pytest.raises(RuntimeError) as err:
        ws.download_outputs("job", client, output_dir=tmp_path / "out")
    text = str(err.value)
    assert text.startswith(
        f"The service's answer to GET {fake_service.url}/v1/jobs/job/outputs/manifest is not "
        "readable JSON ("
    )
    assert text.endswith("; nothing was downloaded")
    assert fake_service.requests_to("POST", ".*/ack") == []
    assert not (tmp_path / "out").exists()


def test_a_presign_parts_answer_that_is_not_json_names_the_endpoint(fake_service, client):
    fake_service.route("POST", "/p", body=b"<html>gateway</html>")
    with pytest.raises(
        RuntimeError, match=r"^The service's answer to POST /p is not readable JSON"
    ):
        client.multipart_presign_parts("/p", "s", "u", [1])


@pytest.mark.parametrize(
    "reshape,how",
    [
        pytest.param(
            lambda a: {"urls": list(a["urls"].values()), "skip": []},
            '"urls" is not an object mapping digests to URLs',
            id="urls a list",
        ),
        pytest.param(
            lambda a: {"urls": {k: [v] for k, v in a["urls"].items()}},
            'a URL of "urls" is not a string',
            id="a url a list",
        ),
        pytest.param(lambda a: {"urls": a["urls"], "skip": 3}, '"skip" is not a list', id="skip"),
        pytest.param(lambda a: ["x"], "it is not an object", id="answer a list"),
    ],
)
def test_a_small_blob_presign_answer_of_another_shape_names_the_endpoint(
    workspace_api, strict_store, client, tmp_path, backoffs, reshape, how
):
    path, data, sha = make_blob(tmp_path, 100)
    built = ws.BuiltManifest(
        "/w", [ws.ManifestFile("a.bin", sha, len(data), 420, path)], [], True, [], 100, []
    )
    workspace_api.tweak("presign", lambda answer, request: reshape(answer))
    with pytest.raises(RuntimeError) as err:
        ws.upload_workspace(JOB, built, client)
    endpoint = WorkspaceAPI.path("presign", JOB)
    assert str(err.value).startswith(f"The service's answer from {endpoint} is malformed: {how}")
    assert str(err.value).endswith("; the workspace upload is not complete")
    assert strict_store.count("put_object") == 0 and workspace_api.completions == {}
