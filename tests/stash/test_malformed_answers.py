"""Answers of the data store's upload endpoints of another shape than the one
read: none gives a data key. The plain upload's failure is logged naming the
endpoint and the member; an init answer of another shape hands the payload to
the next transport, a presign answer of another shape aborts the multipart
upload."""

from __future__ import annotations

import hashlib

import cloudpickle
import pytest

PAYLOAD = 5_000  # above the small_parts multipart threshold


def payload_of(n: int) -> bytes:
    return hashlib.shake_256(b"malformed").digest(n)


@pytest.mark.parametrize(
    "reply,how",
    [
        pytest.param(dict(body=b"<html>busy</html>"), "it is not JSON (Expecting value", id="html"),
        pytest.param(dict(json=["dk-1"]), "it is a list, not an object", id="a list"),
        pytest.param(dict(json="dk-1"), "it is a string, not an object", id="a string"),
        pytest.param(
            dict(json={"data_key": 12345}),
            '"data_key" is a number, not a data key text',
            id="12345",
        ),
        pytest.param(
            dict(json={"data_key": ["dk-1"]}), '"data_key" is a list, not', id="key a list"
        ),
    ],
)
def test_a_plain_upload_answered_with_another_shape_gives_no_key(
    offloader, data_store, stash_log, reply, how
):
    data_store.answer("upload-init", status=404, times=None)
    data_store.answer("upload", **reply)
    assert offloader._upload(payload_of(2000)) is None
    assert offloader._pending_keys == [] and offloader._upload_cache == {}
    [failed] = [m for m in stash_log() if m.startswith("Data upload error: ")]
    assert failed.startswith(
        "Data upload error: The service's answer from /v1/data/upload is malformed: " + how
    )


@pytest.mark.parametrize(
    "endpoint,member,value,transport",
    [
        pytest.param("upload-init", "data_key", 12345, "legacy", id="direct key a number"),
        pytest.param("upload-init", "put_url", ["http://x"], "legacy", id="direct URL a list"),
        pytest.param(
            "upload-init-multipart", "data_key", {"k": 1}, "direct", id="multipart key an object"
        ),
        pytest.param("upload-init-multipart", "upload_id", 7, "direct", id="upload id a number"),
    ],
)
def test_an_init_answer_of_another_shape_hands_the_payload_on(
    offloader, data_store, small_parts, stash_log, endpoint, member, value, transport
):
    if endpoint == "upload-init":
        data_store.answer("upload-init-multipart", status=404, times=None)
    data_store.alter(endpoint, **{member: value})
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == transport
    assert cloudpickle.loads(data_store.read(key)) == arg
    path = "/v1/data/" + endpoint
    assert [
        m
        for m in stash_log()
        if m.startswith(f'The service\'s answer from {path} is malformed: "{member}" is ')
    ]


@pytest.mark.parametrize(
    "answer,how",
    [
        pytest.param(["http://x"], "it is a list, not an object", id="a list"),
        pytest.param({"urls": ["http://x"]}, '"urls" is a list, not an object', id="urls a list"),
        pytest.param(
            {"urls": {"1": 5}}, "the URL of part '1' in \"urls\" is a number", id="URL a number"
        ),
    ],
)
def test_a_presign_answer_of_another_shape_aborts_the_multipart_upload(
    offloader, data_store, small_parts, stash_log, answer, how
):
    data_store.answer("upload-presign-parts", json=answer)
    arg = payload_of(PAYLOAD)
    key = offloader._upload(arg)
    assert data_store.entry(key).transport == "direct"
    assert data_store.parts_sent() == []
    [opened] = [k for k in data_store.minted() if data_store.entry(k).transport == "multipart"]
    assert data_store.aborted == [opened]
    [failed] = [m for m in stash_log() if m.startswith("multipart data upload failed")]
    assert "The service's answer from /v1/data/upload-presign-parts is malformed: " + how in failed
