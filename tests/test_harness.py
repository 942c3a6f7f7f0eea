"""Self-tests of the fakes the other tests stand on."""

from __future__ import annotations

import hashlib

import httpx
import pytest

from fakes.service import Reply


def test_fake_service_records_and_checks_the_key(fake_service):
    fake_service.route("POST", r"/v1/jobs/[^/]+/manifest", json={"ok": True})
    headers = {"Authorization": f"Bearer {fake_service.api_key}"}
    reply = httpx.post(
        fake_service.url + "/v1/jobs/j1/manifest?x=1", json={"a": 1}, headers=headers
    )
    assert reply.json() == {"ok": True}
    assert httpx.post(fake_service.url + "/v1/jobs/j1/manifest").status_code == 401
    assert httpx.get(fake_service.url + "/v1/nowhere", headers=headers).status_code == 404
    first = fake_service.requests[0]
    assert (first.method, first.path, first.query, first.json()) == (
        "POST",
        "/v1/jobs/j1/manifest",
        {"x": ["1"]},
        {"a": 1},
    )


def test_fake_service_injects_faults(fake_service):
    fake_service.route("GET", "/v1/data/k", handler=lambda req: Reply(json={"n": len(req.body)}))
    fake_service.fail("GET", "/v1/data/k", 503, times=2)
    fake_service.drop("GET", "/v1/data/k")
    headers = {"Authorization": f"Bearer {fake_service.api_key}"}
    statuses = [
        httpx.get(fake_service.url + "/v1/data/k", headers=headers).status_code for _ in range(2)
    ]
    assert statuses == [503, 503]
    with pytest.raises(httpx.TransportError):
        httpx.get(fake_service.url + "/v1/data/k", headers=headers)
    assert httpx.get(fake_service.url + "/v1/data/k", headers=headers).json() == {"n": 0}


def test_object_store_presigned_put_then_ranged_get(object_store):
    data = bytes(range(256)) * 64
    digest = hashlib.sha256(data).digest()
    import base64

    url = object_store.presign_put("blobs/a", checksum_sha256=base64.b64encode(digest).decode())
    put = httpx.put(
        url, content=data, headers={"x-amz-checksum-sha256": base64.b64encode(digest).decode()}
    )
    assert put.status_code == 200, put.text
    got = httpx.get(object_store.presign_get("blobs/a"), headers={"Range": "bytes=100-199"})
    assert got.status_code == 206
    assert got.content == data[100:200]
    assert object_store.get("blobs/a") == data
