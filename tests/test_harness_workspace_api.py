"""Self-tests of the fake job-workspace API over the strict store and moto,
driven with plain httpx as the transfer client will drive it."""

from __future__ import annotations

import base64
import hashlib

import httpx
import pytest

from fakes.service import Reply
from fakes.workspace_api import WorkspaceAPI, blob_key

SMALL = b"small blob\n" * 10
LARGE = bytes(range(256)) * 5000  # 1280000 bytes: above the default 1 MiB threshold


def _sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def _manifest(*blobs: bytes) -> dict:
    return {
        "workspace_root": "/w",
        "files": [
            {"relpath": f"f{i}", "sha256": _sha(b), "size": len(b), "mode": 0o644, "to": None}
            for i, b in enumerate(blobs)
        ],
    }


class Api:
    """The calls the workspace client makes, in plain httpx."""

    def __init__(self, service) -> None:
        self.base = service.url
        self.http = httpx.Client(
            timeout=10,
            headers={
                "Authorization": f"Bearer {service.api_key}",
                "Content-Type": "application/json",
            },
        )

    def post(self, path: str, body: dict | None = None) -> httpx.Response:
        return (
            self.http.post(self.base + path, json=body)
            if body is not None
            else self.http.post(self.base + path)
        )

    def ok(self, path: str, body: dict | None = None):
        reply = self.post(path, body)
        assert reply.status_code == 200, reply.text
        return reply.json()


@pytest.fixture
def api(fake_service):
    client = Api(fake_service)
    yield client
    client.http.close()


def _put_parts(api: Api, plan: dict, sha: str, data: bytes, *, checksums: bool) -> list[dict]:
    mp = plan["multipart"]
    upload_id = api.ok(mp["create_endpoint"], {"sha": sha})["upload_id"]
    size = mp["part_size_bytes"]
    chunks = [data[i : i + size] for i in range(0, len(data), size)]
    numbers = list(range(1, len(chunks) + 1))
    cks = {
        str(n): base64.b64encode(hashlib.sha256(c).digest()).decode()
        for n, c in zip(numbers, chunks)
    }
    body = {"sha": sha, "upload_id": upload_id, "part_numbers": numbers}
    if checksums:
        body["checksums"] = cks
    urls = api.ok(mp["presign_parts_endpoint"], body)["urls"]
    parts = []
    for n, chunk in zip(numbers, chunks):
        headers = {"x-amz-checksum-sha256": cks[str(n)]} if checksums else {}
        reply = httpx.put(urls[str(n)], content=chunk, headers=headers)
        assert reply.status_code == 200, reply.text
        entry = {"PartNumber": n, "ETag": reply.headers["etag"].strip('"')}
        if checksums:
            entry["ChecksumSHA256"] = cks[str(n)]
        parts.append(entry)
    return [upload_id, parts]


@pytest.mark.parametrize("checksums", [False, True], ids=["plain-parts", "checksum-parts"])
def test_tiered_upload_through_the_fake_api(workspace_api, strict_store, api, checksums):
    workspace_api.checksum_parts = checksums
    workspace_api.skip_shas.add(_sha(b"known"))
    plan = api.ok(WorkspaceAPI.path("manifest", "j1"), _manifest(SMALL, LARGE, b"known", SMALL))
    assert plan["upload_protocol"] == 2
    assert set(plan["put_urls"]) == {_sha(SMALL), _sha(LARGE)}
    assert plan["skip"] == [_sha(b"known")]
    mp = plan["multipart"]
    assert (mp["enabled"], mp["checksum_parts"]) == (True, checksums)
    assert all(
        mp[k].startswith("/v1/jobs/j1/")
        for k in (
            "presign_endpoint",
            "create_endpoint",
            "presign_parts_endpoint",
            "complete_endpoint",
            "abort_endpoint",
        )
    )

    urls = api.ok(mp["presign_endpoint"], {"shas": [_sha(SMALL)]})
    ck = base64.b64encode(bytes.fromhex(_sha(SMALL))).decode()
    put = httpx.put(urls["urls"][_sha(SMALL)], content=SMALL, headers={"x-amz-checksum-sha256": ck})
    assert put.status_code == 200, put.text

    early = api.post(WorkspaceAPI.path("uploads_complete", "j1"))
    assert early.status_code == 409 and early.json()["missing"] == [_sha(LARGE)]

    upload_id, parts = _put_parts(api, plan, _sha(LARGE), LARGE, checksums=checksums)
    assert len(parts) == 5
    api.ok(mp["complete_endpoint"], {"sha": _sha(LARGE), "upload_id": upload_id, "parts": parts})
    assert api.ok(WorkspaceAPI.path("uploads_complete", "j1"))["status"] == "uploaded"
    assert workspace_api.completions["j1"] == 2
    assert workspace_api.missing_at_completion["j1"] == []
    assert workspace_api.corrupt_blobs() == []
    assert strict_store.get_object(blob_key(_sha(LARGE))) == LARGE
    assert workspace_api.uploads[_sha(LARGE)] == [upload_id]
    assert api.ok(mp["create_endpoint"], {"sha": _sha(LARGE)}) == {"skip": True}
    again = api.ok(mp["presign_endpoint"], {"shas": [_sha(LARGE)]})
    assert again == {"urls": {}, "skip": [_sha(LARGE)]}


def test_legacy_plan_and_unsigned_checksum(workspace_api, api):
    workspace_api.tiered = False
    plan = api.ok(WorkspaceAPI.path("manifest", "j2"), _manifest(SMALL))
    assert set(plan) == {"put_urls", "skip"}
    url = plan["put_urls"][_sha(SMALL)]
    ck = base64.b64encode(bytes.fromhex(_sha(SMALL))).decode()
    refused = httpx.put(url, content=SMALL, headers={"x-amz-checksum-sha256": ck})
    assert refused.status_code == 403 and "HeadersNotSigned" in refused.text
    assert httpx.put(url, content=SMALL).status_code == 200
    assert api.ok(WorkspaceAPI.path("uploads_complete", "j2"))["blobs"] == 1


def test_completion_errors_come_back_as_the_service_says(workspace_api, strict_store, api):
    plan = api.ok(WorkspaceAPI.path("manifest", "j3"), _manifest(LARGE))
    mp = plan["multipart"]
    upload_id, parts = _put_parts(api, plan, _sha(LARGE), LARGE, checksums=False)
    wrong = [dict(parts[0], ETag="0" * 32), *parts[1:]]
    reply = api.post(
        mp["complete_endpoint"], {"sha": _sha(LARGE), "upload_id": upload_id, "parts": wrong}
    )
    assert reply.status_code == 400 and reply.json()["detail"].startswith("InvalidPart")
    api.ok(mp["abort_endpoint"], {"sha": _sha(LARGE), "upload_id": upload_id})
    assert strict_store.list_uploads() == []
    gone = api.post(
        mp["complete_endpoint"], {"sha": _sha(LARGE), "upload_id": upload_id, "parts": parts}
    )
    assert gone.status_code == 404 and "NoSuchUpload" in gone.json()["detail"]
    # Abort of an upload that is gone is still answered.
    api.ok(mp["abort_endpoint"], {"sha": _sha(LARGE), "upload_id": upload_id})


def test_tweaks_and_endpoint_faults(workspace_api, fake_service, api):
    workspace_api.tweak("presign", lambda answer, req: {**answer, "urls": {}})
    workspace_api.tweak(
        "manifest",
        lambda plan, req: {**plan, "multipart": {**plan["multipart"], "part_size_bytes": -1}},
    )
    plan = api.ok(WorkspaceAPI.path("manifest", "j4"), _manifest(SMALL))
    assert plan["multipart"]["part_size_bytes"] == -1
    assert api.ok(plan["multipart"]["presign_endpoint"], {"shas": [_sha(SMALL)]})["urls"] == {}
    extra = "f" * 64
    workspace_api.tweak(
        "manifest",
        lambda plan, req: {
            **plan,
            "put_urls": {**plan["put_urls"], extra: "http://127.0.0.1:9/nowhere"},
        },
    )
    api.ok(WorkspaceAPI.path("manifest", "j4"), _manifest(SMALL))
    missing = api.post(WorkspaceAPI.path("uploads_complete", "j4")).json()["missing"]
    assert missing == [_sha(SMALL), extra]  # completion checks the plan as it was sent
    workspace_api.tweak("create", lambda answer, req: Reply(status=404, json={"detail": "x"}))
    assert api.post(plan["multipart"]["create_endpoint"], {"sha": _sha(SMALL)}).status_code == 404
    fake_service.fail("POST", WorkspaceAPI.path_re("presign_parts"), 503, times=2)
    body = {"sha": _sha(SMALL), "upload_id": "u", "part_numbers": [1]}
    statuses = [
        api.post(plan["multipart"]["presign_parts_endpoint"], body).status_code for _ in range(3)
    ]
    assert statuses == [503, 503, 200]
    assert len(workspace_api.calls("presign_parts", "j4")) == 3
    assert api.post(plan["multipart"]["presign_parts_endpoint"], {"sha": "x"}).status_code == 422


def test_outputs_manifest_download_and_ack(workspace_api, api):
    fetch = api.http.get(api.base + WorkspaceAPI.path("outputs_manifest", "j5"))
    assert fetch.status_code == 404
    workspace_api.add_output("j5", "out/a.txt", b"alpha")
    workspace_api.add_output(
        "j5", "out/d", b"PK-not-really", is_directory=True, save_to="results", sha256=None
    )
    workspace_api.add_output("j5", "../evil", None, download_url="", extra_field=1)
    arts = api.http.get(api.base + WorkspaceAPI.path("outputs_manifest", "j5")).json()["artifacts"]
    assert [a.get("relpath") for a in arts] == ["out/a.txt", "out/d", "../evil"]
    assert arts[0]["sha256"] == _sha(b"alpha") and arts[0]["is_directory"] is False
    assert "sha256" not in arts[1] and arts[1]["save_to"] == "results"
    assert arts[2]["download_url"] == "" and arts[2]["extra_field"] == 1
    ranged = httpx.get(arts[0]["download_url"], headers={"Range": "bytes=2-"})
    assert (ranged.status_code, ranged.content) == (206, b"pha")
    api.ok(WorkspaceAPI.path("ack", "j5"))
    assert workspace_api.acks == {"j5": 1}


def test_moto_backend_round_trip(moto_workspace_api, object_store, api):
    big, small = LARGE + b"moto", SMALL + b"moto"  # moto lives for the session
    plan = api.ok(WorkspaceAPI.path("manifest", "moto"), _manifest(big, small))
    mp = plan["multipart"]
    upload_id, parts = _put_parts(api, plan, _sha(big), big, checksums=False)
    api.ok(mp["complete_endpoint"], {"sha": _sha(big), "upload_id": upload_id, "parts": parts})
    assert httpx.put(plan["put_urls"][_sha(small)], content=small).status_code == 200
    assert moto_workspace_api.corrupt_blobs() == []
    assert object_store.get(blob_key(_sha(big))) == big
    assert api.ok(WorkspaceAPI.path("uploads_complete", "moto"))["status"] == "uploaded"
