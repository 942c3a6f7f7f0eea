"""Self-tests of the strict object store: each check it makes, each fault knob,
multipart round trips and Range answers, driven with plain httpx."""

from __future__ import annotations

import base64
import gzip
import hashlib
import re

import httpx
import pytest

from fakes.strict_store import StoreError, StrictStore, checksum_b64, store_process, wait_until

DATA = bytes(range(256)) * 40  # 10240 bytes


def _code(reply: httpx.Response) -> str:
    m = re.search(r"<Code>([^<]*)</Code>", reply.text)
    return m.group(1) if m else ""


def _md5_etag(data: bytes) -> str:
    return f'"{hashlib.md5(data).hexdigest()}"'


@pytest.fixture(scope="module")
def http():
    with httpx.Client(timeout=10) as client:
        yield client


def _upload_parts(
    store: StrictStore, http: httpx.Client, key: str, chunks: list[bytes], algo: str | None = None
) -> tuple[str, list[dict]]:
    upload_id = store.create_upload(key, algo)
    parts = []
    for pn, chunk in reversed(list(enumerate(chunks, 1))):  # order must not matter
        ck = checksum_b64(chunk) if algo else None
        reply = http.put(
            store.presign_part(key, upload_id, pn, ck),
            content=chunk,
            headers={"x-amz-checksum-sha256": ck} if ck else {},
        )
        assert reply.status_code == 200, reply.text
        assert reply.headers["etag"] == _md5_etag(chunk)
        entry = {"PartNumber": pn, "ETag": reply.headers["etag"]}
        if ck:
            entry["ChecksumSHA256"] = ck
        parts.insert(0, entry)
    return upload_id, parts


def test_presigned_put_stores_the_bytes_with_an_md5_etag(strict_store, http):
    ck = checksum_b64(DATA)
    reply = http.put(
        strict_store.presign_put("blobs/a b", ck),
        content=DATA,
        headers={"x-amz-checksum-sha256": ck},
    )
    assert reply.status_code == 200, reply.text
    assert reply.headers["etag"] == _md5_etag(DATA)
    assert reply.headers["x-amz-checksum-sha256"] == ck
    assert strict_store.get_object("blobs/a b") == DATA
    assert strict_store.object_sha256("blobs/a b") == hashlib.sha256(DATA).hexdigest()
    rec = strict_store.requests_to("put_object")[0]
    assert (rec.status, rec.bytes_received) == (200, len(DATA))


def _expired(store: StrictStore) -> tuple[str, dict]:
    url = store.presign_put("k", expires=60)
    store.advance_clock(61)
    return url, {}


def _body_stream():
    yield DATA


REFUSALS = [
    pytest.param(
        lambda s: (s.presign_put("k", expires=60), {"expire": True}),
        {},
        DATA,
        403,
        "AccessDenied",
        "Request has expired",
        id="expired-url",
    ),
    pytest.param(
        lambda s: (s.presign_put("k"), {}),
        {"x-amz-checksum-sha256": checksum_b64(DATA)},
        DATA,
        403,
        "AccessDenied",
        "<HeadersNotSigned>x-amz-checksum-sha256<",
        id="unsigned-amz-header",
    ),
    pytest.param(
        lambda s: (s.presign_put("k"), {}),
        {"x-amz-meta-owner": "me"},
        DATA,
        403,
        "AccessDenied",
        "HeadersNotSigned",
        id="unsigned-meta-header",
    ),
    pytest.param(
        lambda s: (s.presign_put("k", checksum_b64(DATA)), {}),
        {},
        DATA,
        403,
        "SignatureDoesNotMatch",
        "",
        id="signed-header-missing",
    ),
    pytest.param(
        lambda s: (s.presign_put("k", checksum_b64(DATA)), {}),
        {"x-amz-checksum-sha256": checksum_b64(b"other")},
        b"other",
        403,
        "SignatureDoesNotMatch",
        "",
        id="signed-header-different",
    ),
    pytest.param(
        lambda s: (s.presign_put("k", checksum_b64(DATA)), {}),
        {"x-amz-checksum-sha256": checksum_b64(DATA)},
        DATA[:-1] + b"x",
        400,
        "BadDigest",
        "x-amz-checksum-sha256",
        id="body-not-the-checksum",
    ),
    pytest.param(
        lambda s: (s.presign_put("k", "bm90LWEtZGlnZXN0"), {}),
        {"x-amz-checksum-sha256": "bm90LWEtZGlnZXN0"},
        DATA,
        400,
        "InvalidRequest",
        "header is invalid",
        id="checksum-not-32-bytes",
    ),
    pytest.param(
        lambda s: (s.presign_put("k"), {}),
        {"Content-MD5": "AAAAAAAAAAAAAAAAAAAAAA=="},
        DATA,
        400,
        "BadDigest",
        "Content-MD5",
        id="content-md5-mismatch",
    ),
    pytest.param(
        lambda s: (s.presign_put("k"), {}),
        {},
        _body_stream,
        411,
        "MissingContentLength",
        "Content-Length",
        id="chunked-no-length",
    ),
    pytest.param(
        lambda s: (s.presign_put("k").replace("/k?", "/other?"), {}),
        {},
        DATA,
        403,
        "SignatureDoesNotMatch",
        "",
        id="other-key",
    ),
    pytest.param(
        lambda s: (s.presign_put("k").replace("X-Amz-Expires=600", "X-Amz-Expires=6000"), {}),
        {},
        DATA,
        403,
        "SignatureDoesNotMatch",
        "",
        id="longer-expiry",
    ),
    pytest.param(
        lambda s: (s.presign_get("k"), {}),
        {},
        DATA,
        403,
        "SignatureDoesNotMatch",
        "",
        id="get-url-used-to-put",
    ),
    pytest.param(
        lambda s: (s.url + "/nubera-test/k", {}),
        {},
        DATA,
        403,
        "AccessDenied",
        "Access Denied",
        id="no-signature",
    ),
    pytest.param(
        lambda s: (s.presign_put("k").split("&X-Amz-Signature")[0], {}),
        {},
        DATA,
        400,
        "AuthorizationQueryParametersError",
        "",
        id="signature-param-missing",
    ),
]


@pytest.mark.parametrize("make, headers, body, status, code, text", REFUSALS)
def test_refusals_store_nothing_and_keep_the_connection(
    strict_store, http, make, headers, body, status, code, text
):
    url, fault = make(strict_store)
    if fault:
        strict_store.inject("put_object", **fault)
    content = body() if callable(body) else body
    reply = http.put(url, content=content, headers=headers)
    assert (reply.status_code, _code(reply)) == (status, code), reply.text
    assert text in reply.text
    assert reply.headers["content-type"] == "application/xml"
    assert not strict_store.has_object("k")
    # The refused body was read off the connection: the next request on it works.
    ok = http.put(strict_store.presign_put("k"), content=DATA)
    assert ok.status_code == 200, ok.text
    assert strict_store.get_object("k") == DATA


def test_clock_expiry_names_the_times(strict_store, http):
    url = strict_store.presign_get("k", expires=60)
    strict_store.put_object("k", DATA)
    assert http.get(url).status_code == 200
    strict_store.advance_clock(61)
    reply = http.get(url)
    assert reply.status_code == 403
    assert "<Message>Request has expired</Message>" in reply.text
    assert "<X-Amz-Expires>60</X-Amz-Expires>" in reply.text


def test_multipart_round_trip_over_http(strict_store, http):
    chunks = [DATA, DATA[::-1], b"tail"]
    create = http.post(strict_store.presign_create("big"), content=b"")
    assert create.status_code == 200, create.text
    upload_id = re.search(r"<UploadId>(\w+)</UploadId>", create.text).group(1)
    assert [u.upload_id for u in strict_store.list_uploads()] == [upload_id]
    etags = []
    for pn, chunk in enumerate(chunks, 1):
        reply = http.put(strict_store.presign_part("big", upload_id, pn), content=chunk)
        assert reply.headers["etag"] == _md5_etag(chunk)
        etags.append(reply.headers["etag"])
    assert sorted(strict_store.upload_parts(upload_id)) == [1, 2, 3]
    xml = (
        "<CompleteMultipartUpload>"
        + "".join(
            f"<Part><PartNumber>{pn}</PartNumber><ETag>{etag}</ETag></Part>"
            for pn, etag in enumerate(etags, 1)
        )
        + "</CompleteMultipartUpload>"
    )
    done = http.post(strict_store.presign_complete("big", upload_id), content=xml)
    assert done.status_code == 200, done.text
    md5s = b"".join(bytes.fromhex(e.strip('"')) for e in etags)
    assert f'<ETag>"{hashlib.md5(md5s).hexdigest()}-3"</ETag>' in done.text
    assert strict_store.get_object("big") == b"".join(chunks)
    assert strict_store.list_uploads() == []
    assert http.delete(strict_store.presign_abort("big", upload_id)).status_code == 404


def test_multipart_with_checksums_and_an_abort(strict_store, http):
    chunks = [DATA, b"end"]
    upload_id, parts = _upload_parts(strict_store, http, "ck", chunks, "SHA256")
    strict_store.complete_upload("ck", upload_id, parts)
    assert strict_store.get_object("ck") == b"".join(chunks)
    other = strict_store.create_upload("gone")
    assert http.delete(strict_store.presign_abort("gone", other)).status_code == 204
    assert strict_store.list_uploads() == []


def _drop_part(parts: list[dict]) -> list[dict]:
    return parts[1:]


COMPLETION_REFUSALS = [
    pytest.param(
        lambda parts: [dict(parts[0], ETag='"' + "0" * 32 + '"'), *parts[1:]],
        None,
        400,
        "InvalidPart",
        id="wrong-etag",
    ),
    pytest.param(
        lambda parts: [*parts, {"PartNumber": 9, "ETag": parts[0]["ETag"]}],
        None,
        400,
        "InvalidPart",
        id="part-never-sent",
    ),
    pytest.param(lambda parts: parts[::-1], None, 400, "InvalidPartOrder", id="descending"),
    pytest.param(lambda parts: [], None, 400, "MalformedXML", id="no-parts"),
    pytest.param(
        lambda parts: [{k: v for k, v in p.items() if k != "ChecksumSHA256"} for p in parts],
        "SHA256",
        400,
        "InvalidRequest",
        id="checksum-missing",
    ),
    pytest.param(
        lambda parts: [dict(parts[0], ChecksumSHA256=checksum_b64(b"x")), *parts[1:]],
        "SHA256",
        400,
        "InvalidPart",
        id="checksum-different",
    ),
]


@pytest.mark.parametrize("edit, algo, status, code", COMPLETION_REFUSALS)
def test_completion_checks_every_listed_part(strict_store, http, edit, algo, status, code):
    upload_id, parts = _upload_parts(strict_store, http, "obj", [DATA, DATA, b"x"], algo)
    with pytest.raises(StoreError) as info:
        strict_store.complete_upload("obj", upload_id, edit(parts))
    assert (info.value.status, info.value.code) == (status, code)
    assert not strict_store.has_object("obj")
    assert [u.upload_id for u in strict_store.list_uploads()] == [upload_id]


def test_parts_below_the_floor_fail_completion_but_not_last(http, strict_store_factory):
    store = strict_store_factory(min_part_size=len(DATA))
    upload_id, parts = _upload_parts(store, http, "obj", [DATA, b"short", DATA])
    with pytest.raises(StoreError) as info:
        store.complete_upload("obj", upload_id, parts)
    assert info.value.code == "EntityTooSmall"
    store.complete_upload("obj", upload_id, [parts[0], parts[1]])  # the short one last
    assert store.get_object("obj") == DATA + b"short"


def test_unknown_uploads_and_parts(strict_store, http):
    with pytest.raises(StoreError) as info:
        strict_store.complete_upload("k", "nope", [(1, '"x"')])
    assert (info.value.status, info.value.code) == (404, "NoSuchUpload")
    reply = http.put(strict_store.presign_part("k", "nope", 1), content=DATA)
    assert (reply.status_code, _code(reply)) == (404, "NoSuchUpload")
    upload_id = strict_store.create_upload("k", "SHA256")
    reply = http.put(strict_store.presign_part("k", upload_id, 1), content=DATA)
    assert (reply.status_code, _code(reply)) == (400, "InvalidRequest")
    reply = http.put(strict_store.presign_part("k", upload_id, 10001), content=DATA)
    assert (reply.status_code, _code(reply)) == (400, "InvalidArgument")
    assert strict_store.upload_parts(upload_id) == {}


RANGES = [
    pytest.param(None, 200, slice(None), None, id="no-range"),
    pytest.param("bytes=0-9", 206, slice(0, 10), "bytes 0-9/10240", id="first-ten"),
    pytest.param("bytes=1000-", 206, slice(1000, None), "bytes 1000-10239/10240", id="open-end"),
    pytest.param("bytes=-16", 206, slice(-16, None), "bytes 10224-10239/10240", id="suffix"),
    pytest.param("bytes=-99999", 206, slice(None), "bytes 0-10239/10240", id="suffix-too-long"),
    pytest.param(
        "bytes=10000-99999", 206, slice(10000, None), "bytes 10000-10239/10240", id="end-clipped"
    ),
    pytest.param(
        "bytes=10239-", 206, slice(10239, None), "bytes 10239-10239/10240", id="last-byte"
    ),
    pytest.param("bytes=10240-", 416, None, "bytes */10240", id="at-end"),
    pytest.param("bytes=20000-30000", 416, None, "bytes */10240", id="beyond-end"),
    pytest.param("bytes=-0", 416, None, "bytes */10240", id="empty-suffix"),
    pytest.param("bytes=9-3", 200, slice(None), None, id="reversed-is-ignored"),
    pytest.param("items=0-3", 200, slice(None), None, id="other-unit-is-ignored"),
    pytest.param("bytes=0-1,4-5", 200, slice(None), None, id="multi-range-is-ignored"),
]


@pytest.mark.parametrize("value, status, part, content_range", RANGES)
def test_range_answers(strict_store, http, value, status, part, content_range):
    strict_store.put_object("obj", DATA)
    reply = http.get(strict_store.presign_get("obj"), headers={"Range": value} if value else {})
    assert reply.status_code == status
    assert reply.headers.get("content-range") == content_range
    if part is not None:
        assert reply.content == DATA[part]
        assert reply.headers["etag"] == _md5_etag(DATA)
    else:
        assert _code(reply) == "InvalidRange"


def test_empty_object_ranges_and_head(strict_store, http):
    strict_store.put_object("empty", b"")
    assert http.get(strict_store.presign_get("empty")).content == b""
    reply = http.get(strict_store.presign_get("empty"), headers={"Range": "bytes=0-"})
    assert reply.status_code == 416
    strict_store.put_object("obj", DATA)
    head = http.head(strict_store.mint("HEAD", "obj"))
    assert (head.status_code, head.headers["content-length"]) == (200, str(len(DATA)))
    missing = http.get(strict_store.presign_get("none"))
    assert (missing.status_code, _code(missing)) == (404, "NoSuchKey")


# -- fault knobs ----------------------------------------------------------


def test_status_sequence_then_normal_for_one_part(strict_store, http):
    upload_id = strict_store.create_upload("k")
    strict_store.fail("upload_part", [503, 500, 429, 408], part=2)
    url = strict_store.presign_part("k", upload_id, 2)
    other = http.put(strict_store.presign_part("k", upload_id, 1), content=DATA)
    assert other.status_code == 200  # part 1 is not matched
    answers = [http.put(url, content=DATA) for _ in range(5)]
    assert [(a.status_code, _code(a)) for a in answers] == [
        (503, "SlowDown"),
        (500, "InternalError"),
        (429, "SlowDown"),
        (408, "RequestTimeout"),
        (200, ""),
    ]
    assert strict_store.count("upload_part", part=2) == 5
    assert strict_store.part_bytes_received(upload_id) == {1: len(DATA), 2: 5 * len(DATA)}
    assert sorted(strict_store.upload_parts(upload_id)) == [1, 2]


def test_skip_lets_requests_pass_before_the_fault(strict_store, http):
    strict_store.inject("put_object", status=500, skip=2, times=1)
    codes = [
        http.put(strict_store.presign_put(f"k{i}"), content=b"x").status_code for i in range(4)
    ]
    assert codes == [200, 200, 500, 200]


def test_connection_closed_while_the_body_arrives(strict_store, http):
    upload_id = strict_store.create_upload("k")
    fault = strict_store.inject("upload_part", close_after_request_bytes=4096)
    payload = DATA * 200  # larger than the socket buffers
    with pytest.raises(httpx.TransportError):
        http.put(strict_store.presign_part("k", upload_id, 1), content=payload)
    assert fault.hits == 1
    assert strict_store.part_bytes_received(upload_id) == {1: 4096}
    assert strict_store.upload_parts(upload_id) == {}
    reply = http.put(strict_store.presign_part("k", upload_id, 1), content=payload)
    assert reply.status_code == 200


def test_response_dropped_after_the_part_was_stored(strict_store, http):
    upload_id = strict_store.create_upload("k")
    strict_store.inject("upload_part", drop_response=True)
    with pytest.raises(httpx.TransportError):
        http.put(strict_store.presign_part("k", upload_id, 1), content=DATA)
    assert strict_store.upload_parts(upload_id)[1].etag == _md5_etag(DATA)
    assert strict_store.requests_to("upload_part")[0].status is None


def test_response_cut_off_after_some_bytes(strict_store, http):
    strict_store.put_object("obj", DATA)
    strict_store.inject("get_object", close_after_response_bytes=1000)
    got = bytearray()
    with pytest.raises(httpx.TransportError):
        with http.stream("GET", strict_store.presign_get("obj")) as reply:
            assert reply.status_code == 200
            for chunk in reply.iter_bytes():
                got += chunk
    assert bytes(got) == DATA[:1000]
    resumed = http.get(strict_store.presign_get("obj"), headers={"Range": "bytes=1000-"})
    assert bytes(got) + resumed.content == DATA


def test_stall_before_the_answer_and_in_the_body(strict_store):
    strict_store.put_object("obj", DATA)
    strict_store.inject("get_object", stall=30)
    strict_store.inject("get_object", stall=30, stall_at=100)
    with httpx.Client(timeout=httpx.Timeout(10, read=0.3)) as http:
        with pytest.raises(httpx.ReadTimeout):
            http.get(strict_store.presign_get("obj"))
        got = bytearray()
        with pytest.raises(httpx.ReadTimeout):
            with http.stream("GET", strict_store.presign_get("obj")) as reply:
                for chunk in reply.iter_bytes():
                    got += chunk
        assert bytes(got) == DATA[:100]
    strict_store.inject("put_object", stall=30, stall_before_body=True)
    with httpx.Client(timeout=httpx.Timeout(10, write=0.3)) as http:
        with pytest.raises(httpx.WriteTimeout):
            http.put(strict_store.presign_put("k"), content=DATA * 2000)  # 20 MiB
    assert strict_store.bytes_received("put_object") == 0


@pytest.mark.parametrize(
    "etag, expected",
    [
        pytest.param("missing", None, id="missing"),
        pytest.param("wrong", "other-md5", id="wrong-md5"),
        pytest.param('"abc-2"', '"abc-2"', id="literal"),
    ],
)
def test_etag_faults_change_only_the_answer(strict_store, http, etag, expected):
    upload_id = strict_store.create_upload("k")
    strict_store.inject("upload_part", etag=etag)
    reply = http.put(strict_store.presign_part("k", upload_id, 1), content=DATA)
    assert reply.status_code == 200
    got = reply.headers.get("etag")
    if expected == "other-md5":
        assert re.fullmatch(r'"[0-9a-f]{32}"', got) and got != _md5_etag(DATA)
    else:
        assert got == expected
    assert strict_store.upload_parts(upload_id)[1].etag == _md5_etag(DATA)


def test_range_ignored(strict_store, http):
    strict_store.put_object("obj", DATA)
    strict_store.inject("get_object", ignore_range=True)
    reply = http.get(strict_store.presign_get("obj"), headers={"Range": "bytes=100-"})
    assert (reply.status_code, reply.content) == (200, DATA)


def test_upload_vanishes(strict_store, http):
    upload_id = strict_store.create_upload("k")
    strict_store.inject("upload_part", vanish_upload=True, part=2)
    assert http.put(strict_store.presign_part("k", upload_id, 1), content=DATA).status_code == 200
    reply = http.put(strict_store.presign_part("k", upload_id, 2), content=DATA)
    assert (reply.status_code, _code(reply)) == (404, "NoSuchUpload")
    assert strict_store.list_uploads() == []


def test_compression_only_when_the_client_accepts_it(strict_store, http):
    strict_store.put_object("obj", DATA)
    strict_store.inject("get_object", compress=True, times=2)
    raw = http.get(strict_store.presign_get("obj"), headers={"Accept-Encoding": "gzip"})
    assert raw.headers["content-encoding"] == "gzip" and raw.content == DATA  # httpx decodes
    plain = http.get(strict_store.presign_get("obj"), headers={"Accept-Encoding": "identity"})
    assert "content-encoding" not in plain.headers
    assert gzip.decompress(gzip.compress(DATA)) == plain.content
    assert strict_store.requests_to("get_object")[-1].headers["accept-encoding"] == "identity"


def test_hash_only_mode_keeps_sizes_and_digests(http):
    with StrictStore(keep_bytes=False) as store:
        ck = checksum_b64(DATA)
        assert (
            http.put(
                store.presign_put("one", ck), content=DATA, headers={"x-amz-checksum-sha256": ck}
            ).status_code
            == 200
        )
        bad = http.put(
            store.presign_put("two", ck),
            content=DATA[:-1] + b"?",
            headers={"x-amz-checksum-sha256": ck},
        )
        assert _code(bad) == "BadDigest"
        assert store.object_sha256("one") == hashlib.sha256(DATA).hexdigest()
        upload_id, parts = _upload_parts(store, http, "big", [DATA, b"tail"])
        obj = store.complete_upload("big", upload_id, parts)
        assert obj.size == len(DATA) + 4
        assert obj.part_sha256 == [
            hashlib.sha256(DATA).hexdigest(),
            hashlib.sha256(b"tail").hexdigest(),
        ]
        assert store.object_matches("big", DATA + b"tail")
        assert not store.object_matches("big", b"tail" + DATA)
        reply = http.get(store.presign_get("one"))
        assert (reply.status_code, _code(reply)) == (501, "NotImplemented")
        assert not store.errors


def test_base64_checksum_helper_matches_the_header_format():
    assert checksum_b64(b"") == base64.b64encode(hashlib.sha256(b"").digest()).decode()
    assert len(checksum_b64(DATA)) == 44


def test_benchmark_mode_counts_bytes_without_md5(http):
    with StrictStore(keep_bytes=False, md5_etags=False, hash_parts=False) as store:
        upload_id = store.create_upload("big")
        etags = []
        for pn, chunk in enumerate([DATA, b"tail"], 1):
            reply = http.put(store.presign_part("big", upload_id, pn), content=chunk)
            etags.append(reply.headers["etag"])
        assert all(re.fullmatch(r'"[0-9a-f]{32}-1"', e) for e in etags)
        obj = store.complete_upload("big", upload_id, list(enumerate(etags, 1)))
        assert (obj.size, obj.part_sha256) == (len(DATA) + 4, [None, None])
        ck = checksum_b64(DATA)  # a checksum the client sends is still checked
        bad = http.put(
            store.presign_put("one", ck), content=DATA[::-1], headers={"x-amz-checksum-sha256": ck}
        )
        assert _code(bad) == "BadDigest"


def test_store_in_its_own_process(http):
    with store_process() as store:
        url = store.presign_put("k")
        assert http.put(url, content=DATA).status_code == 200
        assert store.get_object("k") == DATA
        store.fail("get_object", [503])
        assert http.get(store.presign_get("k")).status_code == 503
        assert store.count("get_object") == 1
        digest = store.put_generated("gen", 3 * 1024 * 1024 + 5)
        reply = http.get(store.presign_get("gen"), headers={"Range": "bytes=1048570-1048589"})
        assert reply.status_code == 206 and len(reply.content) == 20
        whole = http.get(store.presign_get("gen")).content
        assert hashlib.sha256(whole).hexdigest() == digest and len(whole) == 3 * 1024 * 1024 + 5
        assert whole[1048570:1048590] == reply.content
        assert store.internal_errors() == []


def test_object_matches_and_waiting_for_requests(strict_store, http, tmp_path):
    upload_id, parts = _upload_parts(strict_store, http, "big", [DATA, b"tail"])
    assert len(strict_store.wait_for("upload_part", count=2, upload_id=upload_id)) == 2
    assert strict_store.list_uploads()[0].parts[1].data is None  # snapshots carry no bytes
    strict_store.complete_upload("big", upload_id, parts)
    (tmp_path / "f").write_bytes(DATA + b"tail")
    assert strict_store.object_matches("big", tmp_path / "f")
    assert not strict_store.object_matches("big", DATA + b"tall")
    assert not strict_store.object_matches("missing", b"")
    with pytest.raises(AssertionError):
        strict_store.wait_for("get_object", timeout=0.05)


def test_an_sdk_can_use_the_store_in_trusting_mode():
    import io

    import boto3
    from boto3.s3.transfer import TransferConfig
    from botocore.config import Config

    data = bytes(range(256)) * (48 * 1024)  # 12 MiB: three parts of the SDK's 5 MiB floor
    with StrictStore(trust_header_auth=True) as store:
        client = boto3.client(
            "s3",
            endpoint_url=store.url,
            region_name="us-east-1",
            aws_access_key_id="a",
            aws_secret_access_key="b",
            config=Config(
                signature_version="s3v4",
                s3={"addressing_style": "path"},
                request_checksum_calculation="when_required",
                response_checksum_validation="when_required",
            ),
        )
        client.upload_fileobj(
            io.BytesIO(data),
            store.bucket,
            "big",
            Config=TransferConfig(
                multipart_threshold=5 << 20, multipart_chunksize=5 << 20, max_concurrency=3
            ),
        )
        assert store.object_matches("big", data)
        assert store.object_info("big").etag.endswith('-3"')
        got = client.get_object(Bucket=store.bucket, Key="big", Range="bytes=10-19")
        assert got["Body"].read() == data[10:20]
        client.close()
        # Presigned requests are still checked.
        with httpx.Client() as http:
            assert (
                http.put(
                    store.presign_put("k"), content=b"x", headers={"x-amz-meta-a": "1"}
                ).status_code
                == 403
            )
        assert not store.errors


def test_in_flight_gauge_and_fault_actions(strict_store, http):
    import threading
    from concurrent.futures import ThreadPoolExecutor

    upload_id = strict_store.create_upload("k")
    gate = threading.Event()
    seen = []
    # Each part waits inside the store until three parts are being served at once.
    strict_store.inject(
        "upload_part",
        times=3,
        action=lambda rec: (
            seen.append(rec.part),
            wait_until(lambda: strict_store.max_in_flight("upload_part") >= 3),
            gate.set(),
        ),
    )
    with ThreadPoolExecutor(3) as pool:
        replies = list(
            pool.map(
                lambda pn: httpx.put(strict_store.presign_part("k", upload_id, pn), content=DATA),
                [1, 2, 3],
            )
        )
    assert [r.status_code for r in replies] == [200, 200, 200]
    assert gate.is_set() and sorted(seen) == [1, 2, 3]
    assert strict_store.max_in_flight("upload_part") == 3
    # A request ends in the store just after its answer is sent, so the client
    # can hold its reply a moment before the store counts the request done.
    recs = wait_until(
        lambda: (lambda rs: rs if all(r.ended is not None for r in rs) else None)(
            strict_store.requests_to("upload_part")
        )
    )
    assert len(recs) == 3 and all(r.ended >= r.started for r in recs)
    strict_store.reset_counters()
    http.put(strict_store.presign_part("k", upload_id, 4), content=DATA)
    assert strict_store.max_in_flight() == 1


@pytest.mark.parametrize(
    "mangle",
    [
        pytest.param(
            lambda url: url.replace("X-Amz-Signature=", "X-Amz-Signature=%C3%A9"),
            id="non-ascii-signature",
        ),
        pytest.param(lambda url: url.replace("partNumber=1", "partNumber=%C2%B2"), id="odd-digit"),
        pytest.param(lambda url: url.replace("X-Amz-Date=", "X-Amz-Date=x"), id="bad-date"),
    ],
)
def test_garbage_in_the_url_is_refused_not_a_crash(strict_store, http, mangle):
    upload_id = strict_store.create_upload("k")
    reply = http.put(mangle(strict_store.presign_part("k", upload_id, 1)), content=b"x")
    assert 400 <= reply.status_code < 500
    assert not strict_store.errors
