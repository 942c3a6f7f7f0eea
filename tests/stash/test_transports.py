"""The three upload transports and their order, against the fake data store
with moto behind it: payloads read back, faults, progress and what reaches
the log."""

from __future__ import annotations

import hashlib
import time

import cloudpickle
import httpx
import pytest

from fakes.data_store import SERVICE_ENDPOINTS as SERVICE
from nubera import stash


def payload_of(n: int, seed: int = 0) -> bytes:
    return hashlib.shake_256(b"%d" % seed).digest(n)


def stored_arg(data_store, key):
    return cloudpickle.loads(data_store.read(key))


def test_legacy_post_streams_with_progress(offloader, data_store, progress_factory):
    data_store.answer("upload-init", status=404, times=None)
    offloader.UPLOAD_PROGRESS_THRESHOLD = 1
    arg = payload_of(600_000)
    key = offloader._upload(arg, label="Uploading arg #0")
    assert stored_arg(data_store, key) == arg
    [post] = data_store.requests("upload")
    assert post.headers["authorization"] == f"Bearer {data_store.api_key}"
    assert post.headers["content-type"] == "application/octet-stream"
    size = len(cloudpickle.dumps(arg))
    assert post.headers["content-length"] == str(size)
    [progress] = progress_factory.made
    assert (progress.label, progress.size, progress.closed) == ("Uploading arg #0", size, 1)
    assert progress.updates == [min(k * 262144, size) for k in range(1, -(-size // 262144) + 1)]
    assert offloader._pending_keys == [key]


def test_direct_put_goes_to_the_object_store_without_the_key(
    offloader, data_store, progress_factory
):
    arg = payload_of(300_000)
    key = offloader._upload(arg)
    assert stored_arg(data_store, key) == arg
    [put] = data_store.requests("put")
    assert "authorization" not in put.headers
    assert data_store.requests("upload") == []
    assert data_store.entry(key).completed
    assert progress_factory.made == []  # below the progress threshold
    [complete] = data_store.requests("upload-complete")
    assert complete.json() == {"data_key": key, "size": len(cloudpickle.dumps(arg))}


def test_multipart_of_250_parts_is_read_back_whole(
    offloader, data_store, small_parts, progress_factory, monkeypatch
):
    monkeypatch.setattr(stash, "_DATA_MULTIPART_PART_SIZE", 4096)
    offloader.UPLOAD_PROGRESS_THRESHOLD = 1
    arg = payload_of(250 * 4096 - 100)
    serialized = cloudpickle.dumps(arg)
    nparts = -(-len(serialized) // 4096)
    assert nparts >= 250
    key = offloader._upload(arg)
    assert data_store.read(key) == serialized
    assert data_store.entry(key).transport == "multipart"
    batches = [r.json()["part_numbers"] for r in data_store.requests("upload-presign-parts")]
    assert batches == [list(range(i, min(i + 100, nparts + 1))) for i in range(1, nparts + 1, 100)]
    assert sorted(data_store.parts_sent()) == list(range(1, nparts + 1))
    assert all("authorization" not in r.headers for r in data_store.requests("part"))
    [complete] = data_store.requests("upload-complete-multipart")
    body = complete.json()
    assert [p["PartNumber"] for p in body["parts"]] == list(range(1, nparts + 1))
    expected = [
        hashlib.md5(serialized[i : i + 4096]).hexdigest() for i in range(0, len(serialized), 4096)
    ]
    assert [p["ETag"] for p in body["parts"]] == expected
    assert body["size"] == len(serialized)
    [progress] = progress_factory.made
    assert progress.updates[-1] == len(serialized) and progress.updates == sorted(progress.updates)
    assert progress.closed == 1


def test_multipart_keeps_at_most_the_concurrency_in_flight(
    offloader, data_store, small_parts, monkeypatch
):
    monkeypatch.setattr(stash, "_DATA_UPLOAD_CONCURRENCY", 0)
    for pn in range(1, 9):
        data_store.stall("part", 0.01, part=pn)
    key = offloader._upload(payload_of(8 * 1024 - 200))
    assert data_store.entry(key).transport == "multipart"
    # one worker: parts reach the store strictly in order
    assert data_store.parts_sent() == sorted(data_store.parts_sent())


PAYLOAD = 5_000  # above the small_parts multipart threshold: 5 parts


@pytest.mark.parametrize(
    "faults,transport",
    [
        pytest.param({}, "multipart", id="multipart first when large"),
        pytest.param({"upload-init-multipart": 404}, "direct", id="no multipart: direct"),
        pytest.param({"upload-init-multipart": 500}, "direct", id="multipart refused: direct"),
        pytest.param(
            {"upload-init-multipart": 404, "upload-init": 404}, "legacy", id="neither: legacy"
        ),
        pytest.param(
            {"upload-init-multipart": 404, "upload-init": (503, 503)},
            "legacy",
            id="direct busy on every try: legacy",
        ),
        pytest.param(
            {"upload-init-multipart": 404, "put": 403}, "legacy", id="direct PUT refused: legacy"
        ),
        pytest.param({"upload-presign-parts": 500}, "direct", id="presign fails: aborted, direct"),
        pytest.param(
            {"upload-presign-parts": {}}, "direct", id="presign names no URL: aborted, direct"
        ),
        pytest.param(
            {"upload-complete-multipart": 500}, "direct", id="completion fails: aborted, direct"
        ),
        pytest.param(
            {"upload-init-multipart": 404, "upload-complete": 500},
            "legacy",
            id="direct completion refused: legacy",
        ),
        pytest.param(
            {"upload-init-multipart": 404, "upload-complete": 409},
            "legacy",
            id="direct completion conflicts: legacy",
        ),
        pytest.param(
            {"upload-init-multipart": 404, "upload-complete": "drop"},
            "legacy",
            id="direct completion unanswered on every try: legacy",
        ),
        pytest.param(
            {"upload-init-multipart": 404, "upload-init": 404, "upload": 500},
            None,
            id="every transport fails",
        ),
    ],
)
def test_transport_chain(offloader, data_store, small_parts, stash_log, faults, transport):
    for endpoint, status in faults.items():
        if isinstance(status, dict):
            data_store.answer(endpoint, json=status)
        elif status == "drop":
            data_store.drop(endpoint, times=2)  # every try of small_parts
        else:
            data_store.fail(endpoint, *(status if isinstance(status, tuple) else (status,)))
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    # What the failures logged never holds the bearer key.
    assert not [m for m in stash_log() if data_store.api_key in m]
    if transport is None:
        assert key is None and offloader._pending_keys == [] and offloader._upload_cache == {}
        return
    assert data_store.entry(key).transport == transport
    assert stored_arg(data_store, key) == arg
    assert offloader._pending_keys == [key]
    opened = [k for k in data_store.minted() if data_store.entry(k).transport == "multipart"]
    if transport != "multipart" and opened:
        assert data_store.aborted == opened


def test_a_null_part_url_fails_the_upload_without_a_request(
    offloader, data_store, small_parts, monkeypatch
):
    monkeypatch.setattr(stash, "_DATA_UPLOAD_MAX_RETRIES", 5)
    data_store.alter("upload-presign-parts", urls=lambda urls: {**urls, "1": None})
    targets = []
    real_put = httpx.Client.put

    def recording_put(client, url, *args, **kwargs):
        targets.append(str(url))
        return real_put(client, url, *args, **kwargs)

    monkeypatch.setattr(httpx.Client, "put", recording_put)
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == "direct" and stored_arg(data_store, key) == arg
    assert "None" not in targets and data_store.parts_sent() == []
    [opened] = [k for k in data_store.minted() if data_store.entry(k).transport == "multipart"]
    assert data_store.aborted == [opened]


def test_a_payload_too_large_for_the_part_count_gets_larger_whole_mib_parts(
    offloader, data_store, small_parts, monkeypatch
):
    monkeypatch.setattr(stash, "_DATA_MULTIPART_MAX_PARTS", 1003)  # room for 3 parts
    arg = payload_of(5 * 1048576 // 2)
    serialized = cloudpickle.dumps(arg)
    key = offloader._upload(arg)
    assert data_store.read(key) == serialized
    assert sorted(data_store.parts_sent()) == [1, 2, 3]
    lengths = sorted(int(r.headers["content-length"]) for r in data_store.requests("part"))
    assert lengths == [len(serialized) - 2 * 1048576, 1048576, 1048576]


def test_small_payload_never_tries_multipart(offloader, data_store, small_parts):
    arg = payload_of(4096 - 100)
    assert len(cloudpickle.dumps(arg)) <= 4096
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == "direct"
    assert data_store.requests("upload-init-multipart") == []


@pytest.mark.parametrize(
    "fault,puts_of_part_2",
    [
        pytest.param(lambda s: s.fail("part", 503, part=2), 2, id="503 then success"),
        pytest.param(lambda s: s.fail("part", 429, part=2), 2, id="429 is retried"),
        pytest.param(lambda s: s.etag("wrong", part=2), 2, id="wrong ETag is retried"),
        pytest.param(lambda s: s.drop("part", part=2), 2, id="dropped connection is retried"),
        pytest.param(
            lambda s: s.cut("part", after_bytes=100, part=2),
            2,
            id="connection cut mid-part is retried",
        ),
        pytest.param(lambda s: s.etag("upper", part=2), 1, id="upper-case MD5 accepted"),
        pytest.param(lambda s: s.etag("missing", part=2), 1, id="missing ETag accepted"),
    ],
)
def test_part_faults_that_pass(offloader, data_store, small_parts, fault, puts_of_part_2):
    # moto completes only with the ETags it issued; the client sends on what it got
    data_store.trust_listed_etags = True
    fault(data_store)
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == "multipart"
    assert stored_arg(data_store, key) == arg
    assert data_store.parts_sent().count(2) == puts_of_part_2


@pytest.mark.parametrize(
    "fault,puts_of_part_2",
    [
        pytest.param(lambda s: s.fail("part", 404, part=2), 1, id="404 is not retried"),
        pytest.param(lambda s: s.fail("part", 500, 500, part=2), 2, id="500 on every attempt"),
        pytest.param(
            lambda s: s.etag("wrong", times=2, part=2), 2, id="wrong ETag on every attempt"
        ),
    ],
)
def test_part_faults_that_abort(
    offloader, data_store, small_parts, stash_log, fault, puts_of_part_2
):
    fault(data_store)
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == "direct"
    assert stored_arg(data_store, key) == arg
    assert data_store.parts_sent().count(2) == puts_of_part_2
    [opened] = [k for k in data_store.minted() if data_store.entry(k).transport == "multipart"]
    assert data_store.aborted == [opened]
    # every part submitted before the failure ran to its end before the abort
    abort = data_store.requests("upload-abort-multipart")
    assert len(abort) == 1
    failed = [m for m in stash_log() if m.startswith("multipart data upload failed")]
    assert len(failed) == 1


def test_part_timeout_is_retried(offloader, data_store, small_parts, monkeypatch):
    monkeypatch.setattr(stash, "_DATA_UPLOAD_MAX_RETRIES", 3)
    data_store.stall("part", 6.0, part=3)
    arg = payload_of(PAYLOAD)
    original = offloader._upload_multipart_to_r2

    def short_timeout(serialized, size, upload_timeout, progress):
        return original(serialized, size, 1.5, progress)

    offloader._upload_multipart_to_r2 = short_timeout
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == "multipart"
    assert stored_arg(data_store, key) == arg
    assert data_store.parts_sent().count(3) >= 2


@pytest.mark.parametrize("retries", [0, -3])
def test_retry_settings_below_one_still_send_each_part(
    offloader, data_store, small_parts, monkeypatch, retries
):
    monkeypatch.setattr(stash, "_DATA_UPLOAD_MAX_RETRIES", retries)
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == "multipart"
    assert stored_arg(data_store, key) == arg


def test_non_hex_etag_is_warned_once_per_upload(offloader, data_store, small_parts, stash_log):
    data_store.etag("nonhex", times=None)  # every part: a multipart-style ETag
    for seed in (1, 2):
        data_store_key = offloader._upload(payload_of(PAYLOAD, seed))
        assert data_store.entry(data_store_key).transport in ("multipart", "direct")
    warned = [m for m in stash_log() if "is not a verifiable 32-hex MD5" in m]
    assert len(warned) == 2


@pytest.mark.parametrize("endpoint", ["upload-init-multipart", "upload-init", "upload"])
def test_an_empty_data_key_is_a_failed_upload(offloader, data_store, small_parts, endpoint):
    if endpoint == "upload":
        data_store.answer("upload-init-multipart", status=404)
        data_store.answer("upload-init", status=404)
    data_store.empty_key(endpoint)
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    if endpoint == "upload":
        assert key is None and offloader._pending_keys == [] and offloader._upload_cache == {}
    else:
        assert key and stored_arg(data_store, key) == arg


def test_unpicklable_argument_is_not_uploaded(offloader, data_store, stash_log):
    class Refuses:
        def __reduce_ex__(self, protocol):
            raise TypeError("no pickling here")

    assert offloader._upload(Refuses()) is None
    assert stash_log() == ["Cannot serialise arg for offload: no pickling here"]
    assert data_store.minted() == []


def test_a_raising_transport_ends_the_chain_and_closes_progress(
    offloader, stash_log, progress_factory
):
    offloader.UPLOAD_PROGRESS_THRESHOLD = 0
    called = []

    def boom(*args):
        called.append("multipart")
        raise RuntimeError("exploded")

    offloader._upload_multipart_to_r2 = boom
    offloader._upload_direct_to_r2 = lambda *a: called.append("direct")
    offloader._upload_legacy = lambda *a: called.append("legacy")
    stash_module_threshold = stash._DATA_MULTIPART_THRESHOLD
    try:
        stash._DATA_MULTIPART_THRESHOLD = 0
        assert offloader._upload(b"x" * 10) is None
    finally:
        stash._DATA_MULTIPART_THRESHOLD = stash_module_threshold
    assert called == ["multipart"]
    assert progress_factory.made[0].closed == 1
    assert "Data upload error: exploded" in stash_log()


def test_progress_errors_never_fail_an_upload(data_store, failing_progress_factory):
    factory = failing_progress_factory
    off = stash.DataOffloader(data_store.url, data_store.api_key, progress_factory=factory)
    off.UPLOAD_PROGRESS_THRESHOLD = 0
    data_store.answer("upload-init", status=404)
    arg = payload_of(1000)
    key = off._upload(arg)
    assert stored_arg(data_store, key) == arg
    assert factory.made[0].closed == 1 and factory.made[0].updates


def test_presigned_urls_stay_out_of_the_log(offloader, data_store, small_parts, stash_log):
    data_store.fail("put", 403)
    data_store.fail("part", 403, part=1)
    offloader._upload(payload_of(PAYLOAD))
    text = "\n".join(stash_log())
    assert "direct-to-R2 PUT failed" in text and "multipart data upload failed" in text
    assert "X-Amz-Signature" not in text and "<redacted>" in text


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param({"json": ["data_key", "upload_id"]}, id="a list"),
        pytest.param({"json": "key"}, id="a string"),
        pytest.param(
            {"body": b"not json", "headers": {"Content-Type": "application/json"}}, id="not JSON"
        ),
    ],
)
@pytest.mark.parametrize(
    "endpoint,faults,transport",
    [
        pytest.param("upload-init-multipart", {}, "direct", id="multipart init: direct"),
        pytest.param(
            "upload-init", {"upload-init-multipart": 404}, "legacy", id="direct init: legacy"
        ),
    ],
)
def test_an_opening_answer_that_is_not_an_object_fails_that_transport_only(
    offloader, data_store, small_parts, answer, endpoint, faults, transport
):
    for name, status in faults.items():
        data_store.fail(name, status)
    data_store.answer(endpoint, **answer)
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == transport
    assert stored_arg(data_store, key) == arg


@pytest.fixture
def pauses(monkeypatch):
    """The pauses between tries of a service call, recorded instead of slept."""
    slept: list[float] = []
    monkeypatch.setattr(time, "sleep", slept.append)
    return slept


SERVICE_FAULTS = [
    pytest.param(("fail", 503, {"Retry-After": "7"}), 7.0, id="503 with Retry-After"),
    pytest.param(("fail", 429, {}), None, id="429"),
    pytest.param(("fail", 502, {}), None, id="502"),
    pytest.param(("fail", 504, {}), None, id="504"),
    pytest.param(("drop",), None, id="dropped before any answer"),
]


@pytest.mark.parametrize("fault,pause", SERVICE_FAULTS)
@pytest.mark.parametrize(
    "endpoint,off,transport",
    [
        pytest.param("upload-init-multipart", (), "multipart", id="multipart init"),
        pytest.param("upload-presign-parts", (), "multipart", id="presign parts"),
        pytest.param("upload-complete-multipart", (), "multipart", id="multipart completion"),
        pytest.param("upload-init", ("upload-init-multipart",), "direct", id="direct init"),
        pytest.param(
            "upload-complete", ("upload-init-multipart",), "direct", id="direct completion"
        ),
        pytest.param(
            "upload", ("upload-init-multipart", "upload-init"), "legacy", id="plain upload"
        ),
    ],
)
def test_a_service_call_is_tried_again_and_the_payload_goes_once(
    offloader, data_store, small_parts, pauses, endpoint, off, transport, fault, pause
):
    for other in off:
        data_store.answer(other, status=404, times=None)
    if fault[0] == "drop":
        data_store.drop(endpoint)
    else:
        _, status, headers = fault
        data_store.service.fail(*SERVICE[endpoint], status, headers=headers)
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == transport
    assert stored_arg(data_store, key) == arg
    assert len(data_store.requests(endpoint)) == 2
    # The stored payload was sent by one transport only, each part once.
    sent = {
        "multipart": len(data_store.requests("part")),
        "direct": len(data_store.requests("put")),
        "legacy": len(data_store.requests("upload")),
    }
    want = {"multipart": 0, "direct": 0, "legacy": 0}
    want[transport] = 2 if transport == "legacy" else 1
    if transport == "multipart":
        want["multipart"] = -(-len(cloudpickle.dumps(arg)) // 1024)
    assert sent == want
    assert data_store.aborted == []
    assert len(pauses) == 1
    if pause is not None:
        assert pauses == [pause]
    else:
        assert 0.25 <= pauses[0] <= 0.5  # the first step of the growing backoff
