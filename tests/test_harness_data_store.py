"""Self-tests of the data-store fake, driven with plain httpx."""

from __future__ import annotations

import hashlib
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import quote

import httpx
import pytest

from fakes.data_store import MISSING, DataStore, awkward_key


def _auth(store: DataStore) -> dict[str, str]:
    return {"Authorization": f"Bearer {store.api_key}"}


def _post(store: DataStore, path: str, **kwargs) -> httpx.Response:
    headers = {**_auth(store), **kwargs.pop("headers", {})}
    return httpx.post(
        store.url + "/v1/data/" + path, headers=headers, timeout=kwargs.pop("timeout", 30), **kwargs
    )


def _fetch(store: DataStore, key: str) -> httpx.Response:
    return httpx.get(
        store.url + "/v1/data/" + quote(key, safe=""), follow_redirects=True, timeout=30
    )


def _open_multipart(store: DataStore) -> tuple[str, str]:
    init = _post(store, "upload-init-multipart").json()
    return init["data_key"], init["upload_id"]


def _put_parts(
    store: DataStore, key: str, upload_id: str, payload: bytes, part_size: int
) -> list[dict]:
    numbers = list(range(1, -(-len(payload) // part_size) + 1))
    urls: dict[str, str] = {}
    for i in range(0, len(numbers), 100):
        batch = numbers[i : i + 100]
        reply = _post(
            store,
            "upload-presign-parts",
            json={"data_key": key, "upload_id": upload_id, "part_numbers": batch},
        )
        reply.raise_for_status()
        urls.update(reply.json()["urls"])

    def put(pn: int) -> dict:
        chunk = payload[(pn - 1) * part_size : pn * part_size]
        reply = client.put(
            urls[str(pn)], content=chunk, headers={"Content-Type": "application/octet-stream"}
        )
        reply.raise_for_status()
        return {"PartNumber": pn, "ETag": reply.headers.get("etag", "").strip('"')}

    with httpx.Client(timeout=30) as client, ThreadPoolExecutor(4) as pool:
        return list(pool.map(put, numbers))


def test_legacy_upload_fetch_by_redirect_and_delete(data_store):
    reply = _post(
        data_store,
        "upload",
        content=b"payload bytes",
        headers={"Content-Type": "application/octet-stream"},
    )
    key = reply.json()["data_key"]
    assert data_store.read(key) == b"payload bytes"
    assert data_store.entry(key).transport == "legacy"

    hop = httpx.get(data_store.url + "/v1/data/" + key)
    assert hop.status_code == 307
    assert hop.headers["location"].startswith(data_store.url + "/s3/get/")
    fetched = _fetch(data_store, key)
    assert fetched.content == b"payload bytes"
    assert "authorization" not in data_store.requests("get")[-1].headers

    assert httpx.delete(data_store.url + "/v1/data/" + key).status_code == 401
    assert (
        httpx.delete(data_store.url + "/v1/data/" + key, headers=_auth(data_store)).status_code
        == 200
    )
    assert (data_store.deleted, data_store.deletes, data_store.keys()) == ([key], [key, key], [])
    assert _fetch(data_store, key).status_code == 404
    with pytest.raises(KeyError):
        data_store.read(key)


def test_direct_upload_through_a_presigned_put(data_store):
    init = _post(data_store, "upload-init").json()
    put = httpx.put(
        init["put_url"], content=b"x" * 1000, headers={"Content-Type": "application/octet-stream"}
    )
    assert put.status_code == 200
    assert "authorization" not in data_store.requests("put")[0].headers
    key = init["data_key"]
    assert data_store.keys() == [key]
    assert (
        _post(data_store, "upload-complete", json={"data_key": key, "size": 999}).status_code == 400
    )
    assert (
        _post(data_store, "upload-complete", json={"data_key": key, "size": 1000}).status_code
        == 200
    )
    assert data_store.entry(key).completed
    assert _fetch(data_store, key).content == b"x" * 1000


def test_multipart_round_trip_of_250_parts(data_store):
    payload = hashlib.sha256(b"seed").digest() * 2000 + b"tail"  # 64004 bytes
    key, upload_id = _open_multipart(data_store)
    parts = _put_parts(data_store, key, upload_id, payload, part_size=256)
    assert len(parts) == 251
    assert [len(r.json()["part_numbers"]) for r in data_store.requests("upload-presign-parts")] == [
        100,
        100,
        51,
    ]
    done = _post(
        data_store,
        "upload-complete-multipart",
        json={"data_key": key, "upload_id": upload_id, "parts": parts, "size": len(payload)},
    )
    assert done.status_code == 200, done.text
    assert data_store.read(key) == payload
    assert sorted(data_store.parts_sent()) == list(range(1, 252))
    assert _fetch(data_store, key).content == payload


def test_multipart_requests_the_service_refuses(data_store):
    key, upload_id = _open_multipart(data_store)
    too_many = _post(
        data_store,
        "upload-presign-parts",
        json={"data_key": key, "upload_id": upload_id, "part_numbers": list(range(1, 102))},
    )
    assert too_many.status_code == 400
    wrong_id = _post(
        data_store,
        "upload-presign-parts",
        json={"data_key": key, "upload_id": "nope", "part_numbers": [1]},
    )
    assert wrong_id.status_code == 404
    parts = _put_parts(data_store, key, upload_id, b"abcdefgh", part_size=4)
    short = _post(
        data_store,
        "upload-complete-multipart",
        json={"data_key": key, "upload_id": upload_id, "parts": parts, "size": 9},
    )
    assert short.status_code == 400
    assert (
        _post(
            data_store, "upload-abort-multipart", json={"data_key": key, "upload_id": upload_id}
        ).status_code
        == 200
    )
    assert data_store.aborted == [key]
    assert _fetch(data_store, key).status_code == 404


@pytest.mark.parametrize(
    "mode, check",
    [
        pytest.param("missing", lambda etag, md5: etag is None, id="missing"),
        pytest.param(
            "wrong", lambda etag, md5: len(etag) == 34 and etag.strip('"') != md5, id="wrong"
        ),
        pytest.param("upper", lambda etag, md5: etag == f'"{md5.upper()}"', id="upper"),
        pytest.param("nonhex", lambda etag, md5: etag == f'"{md5}-1"', id="nonhex"),
    ],
)
def test_part_etag_faults(data_store, mode, check):
    key, upload_id = _open_multipart(data_store)
    data_store.etag(mode, part=2)
    urls = _post(
        data_store,
        "upload-presign-parts",
        json={"data_key": key, "upload_id": upload_id, "part_numbers": [1, 2]},
    ).json()["urls"]
    first = httpx.put(urls["1"], content=b"one")
    second = httpx.put(urls["2"], content=b"two")
    again = httpx.put(urls["2"], content=b"two")
    md5 = hashlib.md5(b"two").hexdigest()
    assert first.headers["etag"] == f'"{hashlib.md5(b"one").hexdigest()}"'
    assert check(second.headers.get("etag"), md5)
    assert again.headers["etag"] == f'"{md5}"'


@pytest.mark.parametrize(
    "trust, status",
    [
        pytest.param(False, 400, id="strict-refuses-a-missing-etag"),
        pytest.param(True, 200, id="listed-etags-complete-anyway"),
    ],
)
def test_completion_with_a_missing_etag(make_data_store, trust, status):
    store = make_data_store(trust_listed_etags=trust)
    key, upload_id = _open_multipart(store)
    parts = _put_parts(store, key, upload_id, b"abcdef", part_size=3)
    parts[1]["ETag"] = ""
    done = _post(
        store,
        "upload-complete-multipart",
        json={"data_key": key, "upload_id": upload_id, "parts": parts, "size": 6},
    )
    assert done.status_code == status


def test_part_status_sequence_cut_and_drop(data_store):
    key, upload_id = _open_multipart(data_store)
    urls = _post(
        data_store,
        "upload-presign-parts",
        json={"data_key": key, "upload_id": upload_id, "part_numbers": [1, 2]},
    ).json()["urls"]
    data_store.fail("part", 503, None, 500, part=2)
    data_store.cut("part", after_bytes=10, part=1)
    data_store.drop("part", part=1)
    statuses = [httpx.put(urls["2"], content=b"two").status_code for _ in range(4)]
    assert statuses == [503, 200, 500, 200]
    body = b"z" * (4 << 20)  # the service hangs up after 10 bytes of it
    with pytest.raises(httpx.TransportError):
        httpx.put(urls["1"], content=body)
    assert len(data_store.requests("part", part=1)[-1].body) == 10
    with pytest.raises(httpx.TransportError):
        httpx.put(urls["1"], content=b"one")
    assert httpx.put(urls["1"], content=b"one").status_code == 200
    assert data_store.parts_sent() == [2, 2, 2, 2, 1, 1, 1]


def test_service_reply_faults(data_store):
    data_store.fail("upload-init", 500)
    data_store.answer("upload-init", status=404, json={"detail": "no direct path"})
    data_store.empty_key("upload")
    data_store.alter("upload-init-multipart", upload_id=MISSING)
    data_store.stall("upload-complete", 0.05)
    assert _post(data_store, "upload-init").status_code == 500
    assert _post(data_store, "upload-init").status_code == 404
    assert set(_post(data_store, "upload-init").json()) == {"data_key", "put_url"}
    assert _post(data_store, "upload", content=b"a").json() == {"data_key": ""}
    assert _post(data_store, "upload", content=b"a").json()["data_key"]
    assert set(_post(data_store, "upload-init-multipart").json()) == {"data_key"}
    assert _post(data_store, "upload-complete", json={}).status_code == 404
    data_store.drop("get")
    with pytest.raises(httpx.TransportError):
        _fetch(data_store, "whatever")


def test_standing_answers_until_cleared_and_a_stall_past_the_timeout(data_store):
    key, upload_id = _open_multipart(data_store)
    urls = _post(
        data_store,
        "upload-presign-parts",
        json={"data_key": key, "upload_id": upload_id, "part_numbers": [1, 2]},
    ).json()["urls"]
    data_store.answer("upload-init-multipart", status=404, times=None)
    data_store.answer("part", status=403, times=None, part=1)
    assert [_post(data_store, "upload-init-multipart").status_code for _ in range(3)] == [404] * 3
    assert [httpx.put(urls[n], content=b"x").status_code for n in "1121"] == [403, 403, 200, 403]
    data_store.clear()
    assert _post(data_store, "upload-init-multipart").status_code == 200
    assert httpx.put(urls["1"], content=b"x").status_code == 200
    data_store.stall("upload-init", 60)
    with pytest.raises(httpx.TimeoutException):
        _post(data_store, "upload-init", timeout=0.2)


def test_awkward_keys_need_one_encoded_segment(make_data_store):
    store = make_data_store(key_factory=awkward_key)
    key = store.seed(b"stored")
    assert "/" in key and "?" in key
    assert _fetch(store, key).content == b"stored"
    assert store.requests("get")[0].target == "/v1/data/team%20a%2Frun%3F1%2350%25"
    raw = httpx.get(store.url + "/v1/data/" + key, follow_redirects=True)
    assert raw.status_code == 404
    assert store.fetches == [key, "team a/run"]


def test_moto_urls_without_the_proxy(make_data_store, data_object_store):
    store = make_data_store(proxy=False)
    init = _post(store, "upload-init").json()
    assert init["put_url"].startswith(data_object_store.endpoint)
    httpx.put(init["put_url"], content=b"direct").raise_for_status()
    assert _fetch(store, init["data_key"]).content == b"direct"
    assert store.requests("put") == []


def test_the_log_keeps_an_empty_segment_that_the_path_folds(data_store):
    reply = httpx.post(data_store.url + "//v1/data/upload", content=b"a", headers=_auth(data_store))
    assert reply.status_code == 200
    assert data_store.requests("upload")[0].target == "//v1/data/upload"
