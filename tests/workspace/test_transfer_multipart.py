"""Multipart upload of one blob against the strict store behind the fake
job-workspace API: round trips, the part fault table, re-minting, refusals,
changed files, a vanished upload, the journal's resume and the limits."""

from __future__ import annotations

import hashlib
import json
import threading

import httpx
import pytest

import nubera._depth_act as depth_act
import nubera.workspace as ws
from fakes.service import Reply
from fakes.strict_store import checksum_b64, wait_until
from fakes.transfer_kit import flip_byte, make_blob
from fakes.workspace_api import WorkspaceAPI, blob_key

JOB = "j1"
PART = 16 * 1024


@pytest.fixture
def blob(tmp_path):
    return make_blob(tmp_path, 5 * PART + 1000)  # six parts, the last one short


def _upload(client, blob, **kw):
    path, data, sha = blob
    client.upload_blob_multipart(
        sha, path, len(data), kw.pop("part_size", PART), WorkspaceAPI.multipart_endpoints(JOB), **kw
    )


def _journal(sha: str):
    return ws._upload_journal_dir() / f"{sha}.json"


@pytest.mark.parametrize(
    "size,checksums",
    [
        pytest.param(0, False, id="empty-file"),
        pytest.param(3 * PART, False, id="exact-multiple"),
        pytest.param(2 * PART + PART // 2, True, id="short-last-part-with-checksums"),
        pytest.param(1, True, id="one-byte-with-checksums"),
    ],
)
def test_round_trip(workspace_api, strict_store, client, tmp_path, backoffs, size, checksums):
    workspace_api.checksum_parts = checksums
    blob = make_blob(tmp_path, size)
    _upload(client, blob, checksum_parts=checksums)
    path, data, sha = blob
    assert strict_store.get_object(blob_key(sha)) == data
    (done,) = workspace_api.calls("complete")
    parts = done.json()["parts"]
    assert [p["PartNumber"] for p in parts] == list(range(1, max(1, -(-size // PART)) + 1))
    assert all(("ChecksumSHA256" in p) == checksums for p in parts)
    assert [len(c.json()["part_numbers"]) for c in workspace_api.calls("presign_parts")]
    assert not _journal(sha).exists() and backoffs == []
    assert workspace_api.calls("abort") == []


# What a part fault ends in: "stored" within the retries; "kept" when the
# part still fails for a reason that may pass (the upload stays open, the
# journal holds every other part, the next run resumes); "aborted" for a
# refusal that will not change.
FAULTS = [
    pytest.param(dict(status=503, times=2), 3, "stored", id="503-within-retries"),
    pytest.param(dict(status=429), 2, "stored", id="429-within-retries"),
    pytest.param(dict(status=408), 2, "stored", id="408-within-retries"),
    pytest.param(dict(status=500, times=5), 5, "kept", id="500-beyond-retries"),
    pytest.param(dict(status=429, times=5), 5, "kept", id="429-beyond-retries"),
    pytest.param(dict(status=408, times=5), 5, "kept", id="408-beyond-retries"),
    pytest.param(dict(etag="wrong"), 2, "stored", id="wrong-etag-retried"),
    pytest.param(dict(etag="wrong", times=5), 5, "kept", id="wrong-etag-beyond-retries"),
    pytest.param(dict(etag="missing"), 2, "stored", id="missing-etag-retried"),
    pytest.param(dict(etag="missing", times=5), 5, "kept", id="missing-etag-beyond-retries"),
    pytest.param(dict(drop_response=True, times=5), 5, "kept", id="dropped-beyond-retries"),
    pytest.param(dict(close_after_request_bytes=5000), 2, "stored", id="dropped-mid-put"),
    pytest.param(dict(drop_response=True), 2, "stored", id="dropped-before-answer"),
    pytest.param(dict(status=403, code="AccessDenied"), 1, "aborted", id="403-at-once"),
]


@pytest.mark.parametrize("fault,puts,outcome", FAULTS)
def test_part_faults(workspace_api, strict_store, client, blob, backoffs, fault, puts, outcome):
    path, data, sha = blob
    strict_store.inject("upload_part", part=3, **fault)
    if outcome == "stored":
        _upload(client, blob)
        assert strict_store.get_object(blob_key(sha)) == data
        assert workspace_api.calls("abort") == []
    else:
        with pytest.raises((httpx.HTTPStatusError, RuntimeError)) as err:
            _upload(client, blob)
        assert "X-Amz-Signature" not in str(err.value)
        assert not strict_store.has_object(blob_key(sha))
        assert len(workspace_api.calls("create")) == 1  # no fresh attempt
    assert strict_store.count("upload_part", part=3) == puts
    if outcome == "aborted":
        assert len(workspace_api.calls("abort")) == 1
        assert strict_store.list_uploads() == []
    if outcome == "kept":
        assert str(err.value).startswith(f"Part 3 of {path} was not stored (")
        assert workspace_api.calls("abort") == []
        (upload,) = strict_store.list_uploads()  # part 3 may be stored, unknown to us
        assert {1, 2, 4, 5, 6} <= set(upload.parts)
        header, records = ws._read_journal_state(_journal(sha))
        assert header["upload_id"] == upload.upload_id
        assert sorted(r["part"] for r in records) == [1, 2, 4, 5, 6]
        strict_store.clear_faults()
        strict_store.reset_counters()
        _upload(client, blob)  # the next run sends the one part left and completes
        assert strict_store.get_object(blob_key(sha)) == data
        assert [r.part for r in strict_store.requests_to("upload_part")] == [3]
        assert len(workspace_api.calls("create")) == 1 and workspace_api.calls("abort") == []
    assert not _journal(sha).exists()
    for done in workspace_api.calls("complete"):
        assert all(p["ETag"] for p in done.json()["parts"])  # never an empty ETag


def test_expired_part_url_is_reminted(workspace_api, strict_store, client, blob, backoffs):
    path, data, sha = blob
    workspace_api.checksum_parts = True
    strict_store.inject("upload_part", part=2, expire=True)
    _upload(client, blob, checksum_parts=True)
    assert strict_store.get_object(blob_key(sha)) == data
    single = [
        c.json() for c in workspace_api.calls("presign_parts") if c.json()["part_numbers"] == [2]
    ]
    assert single == [
        {
            "sha": sha,
            "upload_id": single[0]["upload_id"],
            "part_numbers": [2],
            "checksums": {"2": checksum_b64(data[PART : 2 * PART])},
        }
    ]
    assert backoffs == [] and strict_store.count("upload_part", part=2) == 2


def test_missing_url_in_a_batch_is_minted_by_the_part(
    workspace_api, strict_store, client, blob, backoffs
):
    path, data, sha = blob
    workspace_api.tweak(
        "presign_parts",
        lambda ans, req: {
            "urls": {k: v for k, v in ans["urls"].items() if k != "4" or len(ans["urls"]) == 1}
        },
    )
    _upload(client, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert [c.json()["part_numbers"] for c in workspace_api.calls("presign_parts")][-1:] == [[4]]


def test_unsigned_checksum_header_is_raised_at_once(
    workspace_api, strict_store, client, blob, backoffs
):
    path, data, sha = blob
    workspace_api.sign_checksum = False
    # The service mints part URLs without signing the checksum the client sends.
    workspace_api.tweak(
        "presign_parts",
        lambda ans, req: {
            "urls": {
                str(pn): strict_store.presign_part(blob_key(sha), req.json()["upload_id"], pn)
                for pn in req.json()["part_numbers"]
            }
        },
    )
    with pytest.raises(httpx.HTTPStatusError) as err:
        _upload(client, blob, checksum_parts=True)
    assert "HeadersNotSigned" in err.value.response.text
    assert strict_store.count("upload_part", part=1) == 1 and backoffs == []
    assert len(workspace_api.calls("abort")) == 1 and not _journal(sha).exists()


def test_bad_digest_after_the_file_changed(workspace_api, strict_store, client, blob, backoffs):
    path, data, sha = blob
    workspace_api.checksum_parts = True

    def change_file(ans, req):
        path.write_bytes(data[::-1])  # after the batch was hashed, before its parts are read
        return ans

    workspace_api.tweak("presign_parts", change_file)
    with pytest.raises(httpx.HTTPStatusError) as err:
        _upload(client, blob, checksum_parts=True)
    assert "BadDigest" in err.value.response.text
    assert len(workspace_api.calls("abort")) == 1
    assert not strict_store.has_object(blob_key(sha)) and not _journal(sha).exists()


def test_file_changed_without_checksums_is_not_stored(
    workspace_api, strict_store, client, blob, backoffs
):
    path, data, sha = blob

    def change_file(ans, req):
        path.write_bytes(flip_byte(data, 100))
        return ans

    workspace_api.tweak("presign_parts", change_file)
    with pytest.raises(RuntimeError, match=f"Local file {path} changed during upload"):
        _upload(client, blob)
    assert len(workspace_api.calls("abort")) == 1 and workspace_api.calls("complete") == []
    assert not strict_store.has_object(blob_key(sha))


def test_file_cut_short_during_upload_is_not_stored(
    workspace_api, strict_store, client, blob, backoffs
):
    path, data, sha = blob
    workspace_api.tweak("presign_parts", lambda ans, req: path.write_bytes(data[:PART]) and ans)
    with pytest.raises(RuntimeError, match="changed during upload"):
        _upload(client, blob)
    assert workspace_api.calls("complete") == [] and len(workspace_api.calls("abort")) == 1


def test_file_of_another_size_is_refused_before_any_request(workspace_api, client, blob):
    path, data, sha = blob
    path.write_bytes(data[:-1])
    with pytest.raises(RuntimeError, match="changed since its manifest was built"):
        _upload(client, blob)
    assert workspace_api.service.requests == []


@pytest.mark.parametrize("vanish_twice", [False, True])
def test_vanished_upload_gets_exactly_one_fresh_attempt(
    workspace_api, strict_store, client, blob, backoffs, vanish_twice
):
    path, data, sha = blob
    strict_store.inject("upload_part", part=2, vanish_upload=True, times=2 if vanish_twice else 1)
    if vanish_twice:
        with pytest.raises(httpx.HTTPStatusError) as err:
            _upload(client, blob)
        assert err.value.response.status_code == 404
    else:
        _upload(client, blob)
        assert strict_store.get_object(blob_key(sha)) == data
    assert len(workspace_api.calls("create")) == 2
    assert len(workspace_api.calls("abort")) == (2 if vanish_twice else 1)
    assert not _journal(sha).exists()


def test_create_skip_ends_the_upload(workspace_api, strict_store, client, blob):
    path, data, sha = blob
    strict_store.put_object(blob_key(sha), data)
    _journal(sha).write_text("keep\n")
    _upload(client, blob)
    assert [r.path.rsplit("/", 1)[-1] for r in workspace_api.service.requests] == ["create"]
    assert _journal(sha).read_text() == "keep\n"


def _interrupt_at(monkeypatch, part_numbers):
    real = ws.WorkspaceClient._put_part_bytes

    def put(self, url, data, **kw):
        if kw["checksum_b64"] is None and data[:8] in part_numbers:
            raise KeyboardInterrupt
        return real(self, url, data, **kw)

    monkeypatch.setattr(ws.WorkspaceClient, "_put_part_bytes", put)


def test_interrupt_leaves_journal_and_upload_then_resume(
    workspace_api, strict_store, client, blob, backoffs, monkeypatch
):
    path, data, sha = blob
    with monkeypatch.context() as mp:
        mp.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)  # parts one by one
        mp.setattr(ws, "_DEPTH_ACTIVE", False)
        _interrupt_at(mp, {data[4 * PART : 4 * PART + 8]})
        with pytest.raises(KeyboardInterrupt):
            _upload(client, blob)
    assert workspace_api.calls("abort") == []
    (upload,) = strict_store.list_uploads()
    assert sorted(upload.parts) == [1, 2, 3, 4]
    header, records = ws._read_journal_state(_journal(sha))
    assert header["upload_id"] == upload.upload_id
    assert [r["part"] for r in records] == [1, 2, 3, 4]
    strict_store.reset_counters()
    _upload(client, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert sorted(r.part for r in strict_store.requests_to("upload_part")) == [5, 6]
    assert len(workspace_api.calls("create")) == 1 and not _journal(sha).exists()


def test_part_tasks_of_an_interrupted_attempt_stop_before_their_retry(
    workspace_api, strict_store, client, tmp_path, monkeypatch
):
    path, data, sha = make_blob(tmp_path, PART + 1000)  # two parts, both in flight at once
    strict_store.inject("upload_part", status=503, times=10)
    paused, resume, lock = [], threading.Event(), threading.Lock()

    def backoff(attempt):
        with lock:
            paused.append(attempt)
            first = len(paused) == 1
        if first:
            resume.wait(10)  # this part waits to retry ...
        else:
            raise KeyboardInterrupt  # ... while Ctrl-C reaches the caller through the other

    monkeypatch.setattr(ws, "_sleep_backoff", backoff)
    with pytest.raises(KeyboardInterrupt):
        _upload(client, (path, data, sha))
    client.close()  # as the caller's `with WorkspaceClient()` does on the way out
    resume.set()
    wait_until(
        lambda: not [t for t in threading.enumerate() if t.name.startswith("nubera-upload-part")]
    )
    assert client._transfer_client is None and client._api_client is None
    assert strict_store.count("upload_part") == 2 and paused == [0, 0]


@pytest.mark.parametrize(
    "header",
    [
        pytest.param({"part_size": PART * 2}, id="other-part-size"),
        pytest.param({"checksum_parts": True}, id="other-checksum-setting"),
        pytest.param({"upload_id": ""}, id="no-upload-id"),
    ],
)
def test_a_journal_that_does_not_match_starts_a_new_upload(
    workspace_api, strict_store, client, blob, backoffs, header
):
    path, data, sha = blob
    old = strict_store.create_upload(blob_key(sha))
    fields = {"upload_id": old, "part_size": PART, "checksum_parts": False, **header}
    _journal(sha).write_text(json.dumps(fields))
    _upload(client, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert len(workspace_api.calls("create")) == 1
    assert [u.upload_id for u in strict_store.list_uploads()] == [old]  # left alone


@pytest.mark.parametrize("status", [403, 400])
@pytest.mark.parametrize(
    "stage",
    [
        pytest.param("presign_parts", id="refused presigning its parts"),
        pytest.param("complete", id="every part stored, refused completing"),
    ],
)
def test_another_jobs_journal_the_service_refuses_is_left_and_the_blob_goes_up_afresh(
    workspace_api, strict_store, fake_service, blob, backoffs, status, stage
):
    path, data, sha = blob
    # Job j0 left the blob half uploaded; its journal is found by the digest.
    theirs = strict_store.create_upload(blob_key(sha))
    lines = [{"upload_id": theirs, "part_size": PART, "checksum_parts": False}]
    if stage == "complete":
        for pn in range(1, 7):
            reply = httpx.put(
                strict_store.presign_part(blob_key(sha), theirs, pn),
                content=data[(pn - 1) * PART : pn * PART],
            )
            lines.append({"part": pn, "etag": reply.headers["etag"].strip('"'), "checksum": None})
    journal_text = "".join(json.dumps(line) + "\n" for line in lines)
    _journal(sha).write_text(journal_text)

    def refuse_theirs(answer, req):
        if req.json()["upload_id"] == theirs:
            return Reply(status=status, json={"detail": "upload of another job"})
        return answer

    if stage == "presign_parts":
        workspace_api.tweak(stage, refuse_theirs)
    else:  # before the store completes anything: the first completion is the resumed one
        fake_service.fail("POST", WorkspaceAPI.path_re("complete", JOB), status)
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as c:
        _upload(c, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert len(workspace_api.calls("create")) == 1
    assert workspace_api.calls("abort") == []  # nothing aborted in j0's name
    assert theirs in [u.upload_id for u in strict_store.list_uploads()]
    assert _journal(sha).read_text() == journal_text  # left for j0


def test_resume_with_checksums_resends_parts_recorded_without_one(
    workspace_api, strict_store, client, blob, backoffs
):
    path, data, sha = blob
    workspace_api.checksum_parts = True
    upload_id = strict_store.create_upload(blob_key(sha), "SHA256")
    lines = [{"upload_id": upload_id, "part_size": PART, "checksum_parts": True}]
    for pn in (1, 2):
        chunk = data[(pn - 1) * PART : pn * PART]
        ck = checksum_b64(chunk)
        reply = httpx.put(
            strict_store.presign_part(blob_key(sha), upload_id, pn, ck),
            content=chunk,
            headers={"x-amz-checksum-sha256": ck},
        )
        lines.append(
            {
                "part": pn,
                "etag": reply.headers["etag"].strip('"'),
                "checksum": ck if pn == 1 else None,
            }
        )
    _journal(sha).write_text("".join(json.dumps(x) + "\n" for x in lines))
    _upload(client, blob, checksum_parts=True)
    assert strict_store.get_object(blob_key(sha)) == data
    assert sorted(r.part for r in strict_store.requests_to("upload_part", upload_id=upload_id)) == [
        1,
        2,
        2,
        3,
        4,
        5,
        6,
    ]
    assert workspace_api.calls("create") == []


@pytest.mark.parametrize(
    "checksums,journal_holds",
    [
        pytest.param(False, "other-bytes", id="md5-etag-of-bytes-the-file-no-longer-holds"),
        pytest.param(True, "other-bytes", id="checksum-of-bytes-the-file-no-longer-holds"),
        pytest.param(False, "composite-etag", id="etag-without-md5-form-and-no-checksum"),
    ],
)
def test_resumed_parts_are_checked_against_the_file(
    workspace_api, strict_store, client, blob, backoffs, checksums, journal_holds
):
    path, data, sha = blob
    workspace_api.checksum_parts = checksums
    upload_id = strict_store.create_upload(blob_key(sha), "SHA256" if checksums else None)
    lines = [{"upload_id": upload_id, "part_size": PART, "checksum_parts": checksums}]
    for pn in (1, 2, 3):
        chunk = data[(pn - 1) * PART : pn * PART]
        if pn == 2 and journal_holds == "other-bytes":
            chunk = chunk[::-1]  # the file held other bytes then, and was put back since
        ck = checksum_b64(chunk) if checksums else None
        reply = httpx.put(
            strict_store.presign_part(blob_key(sha), upload_id, pn, ck),
            content=chunk,
            headers={"x-amz-checksum-sha256": ck} if ck else {},
        )
        etag = reply.headers["etag"].strip('"')
        if pn == 2 and journal_holds == "composite-etag":
            etag = "9b2cf535f27731c974343645a3985328-1"
        lines.append({"part": pn, "etag": etag, "checksum": ck})
    _journal(sha).write_text("".join(json.dumps(x) + "\n" for x in lines))
    strict_store.reset_counters()
    _upload(client, blob, checksum_parts=checksums)
    assert strict_store.get_object(blob_key(sha)) == data
    assert sorted(r.part for r in strict_store.requests_to("upload_part")) == [2, 4, 5, 6]
    assert workspace_api.calls("create") == [] and not _journal(sha).exists()


@pytest.mark.parametrize(
    "limit,value,message",
    [
        pytest.param(
            "MULTIPART_MAX_PARTS",
            5,
            "blob.bin needs 6 parts at 0 MiB/part, over the 5-part limit. Raise "
            "OSTIARY_MULTIPART_PART_SIZE_BYTES (and OSTIARY_UPLOAD_MEMORY_BUDGET_BYTES to "
            "match) or split the file.",
            id="part-count",
        ),
        pytest.param(
            "R2_MAX_OBJECT_BYTES",
            5 * PART,
            "blob.bin is 0.00 TiB, over the 0.000 TiB R2 single-object limit. Split the "
            "file into smaller objects.",
            id="object-size",
        ),
    ],
)
def test_limits(workspace_api, client, blob, monkeypatch, limit, value, message):
    monkeypatch.setattr(ws, limit, value)
    with pytest.raises(ValueError) as err:
        _upload(client, blob)
    assert str(err.value) == message
    assert workspace_api.service.requests == []
    monkeypatch.setattr(ws, limit, value + (1 if limit == "MULTIPART_MAX_PARTS" else 1000))
    _upload(client, blob)


@pytest.mark.parametrize(
    "part_size,concurrency,message",
    [
        pytest.param(0, 1, "part_size must be at least 1 and below 2**63, got 0", id="zero"),
        pytest.param(
            -PART, 1, f"part_size must be at least 1 and below 2**63, got {-PART}", id="negative"
        ),
        pytest.param(
            2**63,
            1,
            f"part_size must be at least 1 and below 2**63, got {2**63}",
            id="two-to-the-63",
        ),
        pytest.param(
            PART, 10**20, f"concurrency is out of range: {10**20}", id="concurrency-10-20"
        ),
    ],
)
def test_unusable_numbers_are_refused_before_any_request(
    workspace_api, strict_store, client, blob, part_size, concurrency, message
):
    path, data, sha = blob
    with pytest.raises(ValueError) as err:
        _upload(client, blob, part_size=part_size, concurrency=concurrency)
    assert str(err.value) == message
    assert workspace_api.service.requests == [] and strict_store.list_uploads() == []
    assert not _journal(sha).exists()


@pytest.mark.parametrize(
    "part_size,kind",
    [
        pytest.param(PART + 0.5, "float", id="float with a fraction"),
        pytest.param(float(PART), "float", id="whole float"),
        pytest.param(True, "bool", id="bool"),
        pytest.param(str(PART), "str", id="text"),
    ],
)
def test_a_part_size_that_is_not_an_integer_is_a_type_error(
    workspace_api, strict_store, client, blob, part_size, kind
):
    path, data, sha = blob
    with pytest.raises(TypeError) as err:
        _upload(client, blob, part_size=part_size)
    assert str(err.value) == f"part_size must be an integer, not {kind}"
    assert workspace_api.service.requests == [] and strict_store.list_uploads() == []
    assert not _journal(sha).exists()


def test_default_limit_message_names_4_995_tib(client, tmp_path):
    path = tmp_path / "big"
    path.write_bytes(b"")
    with pytest.raises(ValueError, match=r"is 5\.00 TiB, over the 4\.995 TiB"):
        client.upload_blob_multipart(
            "0" * 64, path, 5 * 2**40, 2**30, WorkspaceAPI.multipart_endpoints(JOB)
        )


def test_depth_controller_and_in_flight_bound(
    workspace_api, strict_store, client, tmp_path, backoffs, monkeypatch
):
    made, recorded = [], []

    class Recording(depth_act.DepthController):
        def __init__(self, **kw):
            made.append(kw)
            super().__init__(**kw)

        def record(self, nbytes):
            recorded.append(nbytes)
            super().record(nbytes)

    monkeypatch.setattr(depth_act, "DepthController", Recording)
    monkeypatch.setattr(ws, "UPLOAD_MEMORY_BUDGET_BYTES", 6 * 1024)
    monkeypatch.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 2)
    active, peak, lock = [0], [0], threading.Lock()
    real = ws.WorkspaceClient._put_part_bytes

    def counting(self, url, data, **kw):
        with lock:
            active[0] += 1
            peak[0] = max(peak[0], active[0])
        try:
            return real(self, url, data, **kw)
        finally:
            with lock:
                active[0] -= 1

    monkeypatch.setattr(ws.WorkspaceClient, "_put_part_bytes", counting)
    blob = make_blob(tmp_path, 40 * 1024 - 512)
    _upload(client, blob, part_size=1024, concurrency=1)
    assert made == [{"floor": 2, "cap": 6}]
    assert sorted(recorded) == [512] + [1024] * 39
    assert peak[0] <= 6
    assert strict_store.get_object(blob_key(blob[2])) == blob[1]
    monkeypatch.setattr(ws, "_DEPTH_ACTIVE", False)
    peak[0] = 0
    strict_store.delete_object(blob_key(blob[2]))
    _upload(client, blob, part_size=1024, concurrency=3)  # budget // 3 still allows 2
    assert len(made) == 1 and peak[0] <= 2


def test_two_hundred_parts_into_moto(moto_workspace_api, object_store, client, tmp_path, backoffs):
    blob = make_blob(tmp_path, 200 * 4096 + 17)
    path, data, sha = blob
    _upload(client, blob, part_size=4096)
    stored = object_store.get(blob_key(sha))
    assert hashlib.sha256(stored).hexdigest() == sha and stored == data
    (done,) = moto_workspace_api.calls("complete")
    assert len(done.json()["parts"]) == 201


def test_a_journal_with_every_part_goes_straight_to_completion(
    workspace_api, strict_store, client, blob, backoffs
):
    path, data, sha = blob
    upload_id = strict_store.create_upload(blob_key(sha))
    lines = [{"upload_id": upload_id, "part_size": PART, "checksum_parts": False}]
    for pn in range(1, 7):
        reply = httpx.put(
            strict_store.presign_part(blob_key(sha), upload_id, pn),
            content=data[(pn - 1) * PART : pn * PART],
        )
        lines.append({"part": pn, "etag": reply.headers["etag"].strip('"'), "checksum": None})
    _journal(sha).write_text("".join(json.dumps(x) + "\n" for x in reversed(lines[1:])))
    _journal(sha).write_text(json.dumps(lines[0]) + "\n" + _journal(sha).read_text())
    strict_store.reset_counters()
    _upload(client, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert strict_store.count("upload_part") == 0
    assert workspace_api.calls("presign_parts") == [] and workspace_api.calls("create") == []
    assert len(workspace_api.calls("complete")) == 1 and not _journal(sha).exists()


def test_several_blobs_at_once(workspace_api, strict_store, client, tmp_path, backoffs):
    blobs = [make_blob(tmp_path, 3 * PART + i * 777, f"b{i}.bin") for i in range(3)]
    errors = []

    def one(blob):
        try:
            _upload(client, blob, concurrency=3, checksum_parts=True)
        except BaseException as e:  # reported below
            errors.append(e)

    workspace_api.checksum_parts = True
    threads = [threading.Thread(target=one, args=(b,)) for b in blobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for _path, data, sha in blobs:
        assert strict_store.get_object(blob_key(sha)) == data


COMPLETE = WorkspaceAPI.path_re("complete", JOB)


@pytest.mark.parametrize(
    "fault",
    [
        pytest.param(lambda svc: svc.fail("POST", COMPLETE, 500), id="500-once"),
        pytest.param(lambda svc: svc.fail("POST", COMPLETE, 503, times=5), id="503-after-retries"),
        pytest.param(lambda svc: svc.drop("POST", COMPLETE, times=5), id="connection-lost"),
        pytest.param(lambda svc: svc.delay("POST", COMPLETE, 3.0), id="answered-after-timeout"),
    ],
)
def test_a_completion_of_unknown_outcome_keeps_the_upload_for_the_rerun(
    workspace_api, strict_store, fake_service, tmp_path, blob, backoffs, fault
):
    path, data, sha = blob
    fault(fake_service)
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key, timeout=1.0) as c:
        with pytest.raises((httpx.HTTPError, RuntimeError)):
            _upload(c, blob)
    assert workspace_api.calls("abort") == []
    assert _journal(sha).exists()
    strict_store.reset_counters()
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key, timeout=20.0) as c:
        _upload(c, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert strict_store.count("upload_part") == 0  # no stored part sent again
    assert workspace_api.calls("abort") == [] and not _journal(sha).exists()


def test_a_refused_completion_still_aborts(workspace_api, fake_service, client, blob, backoffs):
    path, data, sha = blob
    fake_service.fail("POST", COMPLETE, 400)
    with pytest.raises(httpx.HTTPStatusError):
        _upload(client, blob)
    assert len(workspace_api.calls("abort")) == 1 and not _journal(sha).exists()


@pytest.mark.parametrize(
    "bad_line",
    [
        '{"part": "abc", "etag": "x", "checksum": null}',
        '{"part": 1e400, "etag": "x", "checksum": null}',
        '{"part": 2.5, "etag": "x", "checksum": null}',
        '{"part": 5, "etag": ["x"], "checksum": null}',
        '{"part": 6, "etag": "", "checksum": null}',
        '{"part": true, "etag": "x", "checksum": null}',
    ],
)
def test_a_journal_line_that_cannot_be_read_is_skipped_and_the_others_kept(
    workspace_api, strict_store, client, blob, backoffs, monkeypatch, bad_line
):
    path, data, sha = blob
    with monkeypatch.context() as mp:
        mp.setattr(ws, "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", 1)
        mp.setattr(ws, "_DEPTH_ACTIVE", False)
        _interrupt_at(mp, {data[4 * PART : 4 * PART + 8]})
        with pytest.raises(KeyboardInterrupt):
            _upload(client, blob)
    with _journal(sha).open("a") as journal:
        journal.write(bad_line + "\n")
    strict_store.reset_counters()
    _upload(client, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert sorted(r.part for r in strict_store.requests_to("upload_part")) == [5, 6]
    assert len(workspace_api.calls("create")) == 1 and strict_store.list_uploads() == []


@pytest.mark.parametrize("size", [0, 1, 3 * 1024 * 1024 + 5])
def test_a_wrong_etag_is_told_against_the_md5_of_the_part_sent(
    strict_store, client, backoffs, size
):
    data = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    upload_id = strict_store.create_upload("k")
    strict_store.inject("upload_part", etag="wrong", times=5)
    with pytest.raises(RuntimeError, match=rf" != md5 {hashlib.md5(data).hexdigest()} \({size} "):
        client._put_part_bytes(strict_store.presign_part("k", upload_id, 1), data)
    strict_store.clear_faults()
    etag = client._put_part_bytes(strict_store.presign_part("k", upload_id, 1), data)
    assert etag == hashlib.md5(data).hexdigest()


def test_a_part_failing_without_a_journal_aborts_the_upload_and_says_so(
    workspace_api, strict_store, client, blob, backoffs, tmp_path, monkeypatch
):
    """No journal can be written (the cache folder lies below a file): a part
    that keeps failing cannot be resumed by the next run, so the upload is
    aborted and the message tells what is left."""
    (tmp_path / "a-file").write_bytes(b"")
    monkeypatch.setenv("NUBERA_CACHE_DIR", str(tmp_path / "a-file" / "cache"))
    path, data, sha = blob
    strict_store.inject("upload_part", part=3, status=500, times=5)
    with pytest.raises(RuntimeError) as err:
        _upload(client, blob)
    assert str(err.value).startswith(f"Part 3 of {path} was not stored (")
    assert str(err.value).endswith(
        "; no journal of the multipart upload could be written, so the upload is aborted "
        "and the next upload of this file starts afresh"
    )
    assert len(workspace_api.calls("abort")) == 1 and strict_store.list_uploads() == []
