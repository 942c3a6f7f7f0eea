"""Presigned single-blob upload against the strict store: the checksum header,
retries within and beyond UPLOAD_MAX_RETRIES, URL re-minting, refusals raised
at once, and the re-hash of upload_blob."""

from __future__ import annotations

import hashlib
import socket

import httpx
import pytest

import nubera.workspace as ws
from fakes.strict_store import checksum_b64, wait_until
from fakes.transfer_kit import flip_byte, make_blob


@pytest.fixture
def blob(tmp_path):
    return make_blob(tmp_path, 70_000)


def test_put_with_checksum(strict_store, client, blob, backoffs):
    path, data, sha = blob
    ck = ws._sha256_to_checksum_b64(sha)
    assert ck == checksum_b64(data)
    client.upload_blob_single(strict_store.presign_put("k", ck), path, checksum_b64=ck)
    assert strict_store.get_object("k") == data
    (rec,) = strict_store.requests_to("put_object")
    assert rec.headers["content-length"] == str(len(data))
    assert "authorization" not in rec.headers and backoffs == []


def test_zero_byte_file_and_empty_checksum(strict_store, client, tmp_path):
    path, _, _ = make_blob(tmp_path, 0)
    client.upload_blob_single(strict_store.presign_put("k"), path, checksum_b64="")
    (rec,) = strict_store.requests_to("put_object")
    assert rec.headers["content-length"] == "0"
    assert "x-amz-checksum-sha256" not in rec.headers
    assert strict_store.get_object("k") == b""


@pytest.mark.parametrize(
    "statuses,puts,ok",
    [
        pytest.param([503, 503], 3, True, id="503-within-retries"),
        pytest.param([429], 2, True, id="429-within-retries"),
        pytest.param([408, 500, 502, 504], 5, True, id="four-transient-then-ok"),
        pytest.param([503] * 5, 5, False, id="503-beyond-retries"),
        pytest.param([429] * 5, 5, False, id="429-beyond-retries"),
        pytest.param([408] * 5, 5, False, id="408-beyond-retries"),
        pytest.param([404], 1, False, id="404-at-once"),
    ],
)
def test_status_faults(strict_store, client, blob, backoffs, statuses, puts, ok):
    path, data, _ = blob
    strict_store.fail("put_object", statuses)
    url = strict_store.presign_put("k")
    if ok:
        client.upload_blob_single(url, path)
        assert strict_store.get_object("k") == data
    else:
        with pytest.raises(httpx.HTTPStatusError) as err:
            client.upload_blob_single(url, path)
        assert err.value.response.status_code == statuses[-1]
        assert "X-Amz-Signature" not in str(err.value)  # presigned URLs stay out of errors
        assert not strict_store.has_object("k")
    assert strict_store.count("put_object") == puts
    assert backoffs == list(range(puts - 1 if ok or statuses[0] != 404 else 0))


def test_connection_dropped_mid_put_is_retried(strict_store, client, blob, backoffs):
    path, data, _ = blob
    strict_store.inject("put_object", close_after_request_bytes=20_000)
    client.upload_blob_single(strict_store.presign_put("k"), path)
    assert strict_store.get_object("k") == data
    assert backoffs == [0] and strict_store.count("put_object") == 2


def test_expired_url_is_reminted_without_a_pause(strict_store, client, blob, backoffs):
    path, data, _ = blob
    minted = []

    def remint():
        minted.append(strict_store.presign_put("k"))
        return minted[-1]

    strict_store.inject("put_object", expire=True)
    client.upload_blob_single(strict_store.presign_put("k"), path, remint=remint)
    assert len(minted) == 1 and backoffs == []
    assert strict_store.get_object("k") == data


def test_expired_url_without_remint_is_raised_at_once(strict_store, client, blob, backoffs):
    path, _, _ = blob
    url = strict_store.presign_put("k", expires=60)
    strict_store.advance_clock(61)
    with pytest.raises(httpx.HTTPStatusError) as err:
        client.upload_blob_single(url, path)
    assert (
        err.value.response.status_code == 403 and "Request has expired" in err.value.response.text
    )
    assert strict_store.count("put_object") == 1 and backoffs == []


def test_failing_remint_raises_the_stores_error(strict_store, client, blob, backoffs):
    path, _, _ = blob
    strict_store.inject("put_object", expire=True)

    def remint():
        raise ConnectionError("service down")

    with pytest.raises(httpx.HTTPStatusError):
        client.upload_blob_single(strict_store.presign_put("k"), path, remint=remint)
    assert strict_store.count("put_object") == 1


def test_expired_on_the_last_attempt_is_reminted_then_raised(
    strict_store, client, blob, backoffs, monkeypatch
):
    path, _, _ = blob
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", 2)
    strict_store.inject("put_object", expire=True, times=2)
    minted = []
    with pytest.raises(httpx.HTTPStatusError):
        client.upload_blob_single(
            strict_store.presign_put("k"),
            path,
            remint=lambda: minted.append(1) or strict_store.presign_put("k"),
        )
    assert len(minted) == 2 and strict_store.count("put_object") == 2


def test_unsigned_header_is_raised_at_once(strict_store, client, blob, backoffs):
    path, _, sha = blob
    url = strict_store.presign_put("k")  # the checksum header is not signed
    with pytest.raises(httpx.HTTPStatusError) as err:
        client.upload_blob_single(
            url,
            path,
            checksum_b64=ws._sha256_to_checksum_b64(sha),
            remint=lambda: strict_store.presign_put("k"),
        )
    assert "HeadersNotSigned" in err.value.response.text
    assert strict_store.count("put_object") == 1 and backoffs == []


def test_file_changed_under_its_checksum_is_cut_off(strict_store, client, blob, backoffs):
    path, data, sha = blob
    ck = ws._sha256_to_checksum_b64(sha)
    path.write_bytes(data[::-1])
    with pytest.raises(RuntimeError, match=f"Local file {path} changed during upload"):
        client.upload_blob_single(strict_store.presign_put("k", ck), path, checksum_b64=ck)
    assert not strict_store.has_object("k")
    assert all(r.bytes_received < len(data) for r in strict_store.requests_to("put_object"))


@pytest.mark.parametrize(
    "checked",
    [
        pytest.param("sha256", id="upload_blob-legacy-and-small-tier-without-presign"),
        pytest.param("checksum", id="upload_blob_single-small-tier-with-presign"),
    ],
)
def test_a_retry_after_the_file_changed_stores_nothing(
    strict_store, client, tmp_path, monkeypatch, checked
):
    path, data, sha = make_blob(tmp_path, 600_000)
    changed = flip_byte(data, 1000)
    pauses = []

    def change_then_retry(attempt):
        pauses.append(attempt)
        path.write_bytes(changed)

    monkeypatch.setattr(ws, "_sleep_backoff", change_then_retry)
    strict_store.fail("put_object", [503])
    ck = ws._sha256_to_checksum_b64(sha)
    with pytest.raises(RuntimeError) as err:
        if checked == "sha256":
            client.upload_blob(strict_store.presign_put("k"), path, sha256=sha)
        else:
            client.upload_blob_single(strict_store.presign_put("k", ck), path, checksum_b64=ck)
    got = hashlib.sha256(changed).hexdigest()
    assert str(err.value) == (
        f"Local file {path} changed during upload (expected sha256={sha[:12]}, got {got[:12]})"
    )
    assert pauses == [0] and not strict_store.has_object("k")
    # The cut-off second PUT may still be read by the store when the client has given up.
    first, second = strict_store.wait_for("put_object", count=2)
    wait_until(lambda: second.ended)
    assert first.bytes_received == len(data) and second.bytes_received < len(data)


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda d: d[::-1], id="same-size"),
        pytest.param(lambda d: d[:-1], id="shorter"),
        pytest.param(lambda d: d + b"!", id="longer"),
        pytest.param(lambda d: b"", id="emptied"),
    ],
)
def test_changed_file_under_its_checksum_never_reaches_moto(
    object_store, client, tmp_path, backoffs, change
):
    path, data, sha = make_blob(tmp_path, 600_000)
    path.write_bytes(change(data))
    key = f"single/{sha}"
    ck = ws._sha256_to_checksum_b64(sha)
    with pytest.raises(RuntimeError, match=f"Local file {path} changed during upload"):
        client.upload_blob_single(object_store.presign_put(key, ck), path, checksum_b64=ck)
    assert not object_store.exists(key) and backoffs == []


@pytest.mark.parametrize("size", [1, 4096, 65_536, 65_537, 300_000])
def test_sizes_on_both_sides_of_the_whole_body_limit_are_stored_and_retried(
    strict_store, client, tmp_path, backoffs, size
):
    path, data, sha = make_blob(tmp_path, size)
    ck = ws._sha256_to_checksum_b64(sha)
    strict_store.fail("put_object", [503])
    client.upload_blob_single(strict_store.presign_put("k", ck), path, checksum_b64=ck)
    assert strict_store.get_object("k") == data and backoffs == [0]
    assert [r.headers["content-length"] for r in strict_store.requests_to("put_object")] == [
        str(size)
    ] * 2


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda d: d[::-1], id="same-size"),
        pytest.param(lambda d: d[:-1], id="shorter"),
        pytest.param(lambda d: d + b"!", id="longer"),
        pytest.param(lambda d: b"", id="emptied"),
    ],
)
@pytest.mark.parametrize("checked", ["sha256", "checksum"])
def test_a_changed_small_file_is_refused_before_any_request(
    strict_store, client, tmp_path, backoffs, change, checked
):
    path, data, sha = make_blob(tmp_path, 5000)
    changed = change(data)
    path.write_bytes(changed)
    ck = ws._sha256_to_checksum_b64(sha)
    with pytest.raises(RuntimeError) as err:
        if checked == "sha256":
            client.upload_blob(strict_store.presign_put("k"), path, sha256=sha)
        else:
            client.upload_blob_single(strict_store.presign_put("k", ck), path, checksum_b64=ck)
    got = hashlib.sha256(changed).hexdigest()
    assert str(err.value) == (
        f"Local file {path} changed during upload (expected sha256={sha[:12]}, got {got[:12]})"
    )
    assert strict_store.count("put_object") == 0 and backoffs == []


@pytest.mark.parametrize("retries", [0, -3])
def test_no_retries_setting_still_makes_one_attempt(
    strict_store, client, blob, backoffs, monkeypatch, retries
):
    path, data, _ = blob
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", retries)
    client.upload_blob_single(strict_store.presign_put("k"), path)
    assert strict_store.get_object("k") == data
    strict_store.fail("put_object", [503])
    with pytest.raises(httpx.HTTPStatusError):
        client.upload_blob_single(strict_store.presign_put("k2"), path)
    assert strict_store.count("put_object") == 2 and backoffs == []


def test_missing_file_is_raised_at_once(strict_store, client, tmp_path, backoffs):
    with pytest.raises(FileNotFoundError):
        client.upload_blob_single(strict_store.presign_put("k"), tmp_path / "nope")
    assert strict_store.count() == 0


def test_upload_blob_checks_the_digest_first(strict_store, client, blob, backoffs):
    path, data, sha = blob
    client.upload_blob(strict_store.presign_put("k"), path, sha256=sha)
    assert strict_store.get_object("k") == data
    assert "x-amz-checksum-sha256" not in strict_store.requests_to("put_object")[0].headers
    with pytest.raises(RuntimeError) as err:
        client.upload_blob(strict_store.presign_put("k2"), path, sha256=sha.upper())
    assert str(err.value) == (
        f"Local file {path} changed during upload (expected "
        f"sha256={sha.upper()[:12]}, got {sha[:12]})"
    )
    assert strict_store.count("put_object") == 1


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("a" * 63, id="63"),
        pytest.param("a" * 65, id="65"),
        pytest.param(None, id="none"),
        pytest.param("", id="empty"),
        pytest.param("g" * 64, id="not-hex"),
        pytest.param("é" * 64, id="not-ascii"),
    ],
)
def test_checksum_of_malformed_digest_is_none(text):
    assert ws._sha256_to_checksum_b64(text) is None


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("size", [1000, 70_000], ids=["whole-body", "streamed"])
def test_a_proxy_of_the_environment_carries_the_put(
    strict_store, fake_service, tmp_path, backoffs, monkeypatch, size
):
    # A PUT goes where any request of an httpx client would: through the
    # proxy the environment names (here one that refuses connections).
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{_closed_port()}")
    path, _, _ = make_blob(tmp_path, size)
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as c:
        with pytest.raises(httpx.ConnectError):
            c.upload_blob_single(strict_store.presign_put("k"), path)
    assert strict_store.count("put_object") == 0


@pytest.mark.parametrize("size", [1000, 70_000], ids=["whole-body", "streamed"])
def test_a_failed_connection_names_its_request(tmp_path, client, backoffs, size):
    path, _, _ = make_blob(tmp_path, size)
    url = f"http://127.0.0.1:{_closed_port()}/bucket/k?X-Amz-Signature=secret"
    with pytest.raises(httpx.ConnectError) as err:
        client.upload_blob_single(url, path)
    assert err.value.request.method == "PUT" and err.value.request.url == url
    assert "secret" not in str(err.value)
