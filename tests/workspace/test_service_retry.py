"""Busy or lost answers of the service's API are tried again, like the
object store's: which answers, how often, the pause before each, and what a
multipart upload does when its completion keeps meeting them."""

from __future__ import annotations

import email.utils
import time

import httpx
import pytest

import nubera.workspace as ws
from fakes.transfer_kit import make_blob
from fakes.workspace_api import WorkspaceAPI, blob_key

JOB = "j1"
SHA = "ab" * 32
PART = 16 * 1024


def _ep(name):
    return WorkspaceAPI.path(name, JOB)


CALLS = {
    "manifest": lambda c: c.post_manifest(JOB, {"files": []}),
    "presign": lambda c: c.presign_blobs(_ep("presign"), [SHA]),
    "create": lambda c: c.multipart_create(_ep("create"), SHA),
    "presign_parts": lambda c: c.multipart_presign_parts(_ep("presign_parts"), SHA, "u", [1]),
    "complete": lambda c: c.multipart_complete(_ep("complete"), SHA, "u", []),
    "uploads_complete": lambda c: c.complete_uploads(JOB),
    "outputs_manifest": lambda c: c.get_outputs_manifest(JOB),
}
ANSWER = {"urls": {"1": "http://store/1"}, "artifacts": []}


def _method(name):
    return "GET" if name == "outputs_manifest" else "POST"


@pytest.fixture(params=sorted(CALLS))
def endpoint(request, fake_service):
    name = request.param
    fake_service.route(_method(name), WorkspaceAPI.path_re(name), json=ANSWER)
    return name


def _sent(fake_service, name):
    return len(fake_service.requests_to(_method(name), WorkspaceAPI.path_re(name)))


def test_busy_answers_are_tried_again_with_growing_pauses(fake_service, client, backoffs, endpoint):
    fake_service.statuses(_method(endpoint), WorkspaceAPI.path_re(endpoint), [429, 502, 503, 504])
    assert CALLS[endpoint](client)
    assert _sent(fake_service, endpoint) == 5 and backoffs == [0, 1, 2, 3]


def test_a_connection_lost_before_the_answer_is_tried_again(
    fake_service, client, backoffs, endpoint
):
    fake_service.drop(_method(endpoint), WorkspaceAPI.path_re(endpoint), times=2)
    assert CALLS[endpoint](client)
    assert _sent(fake_service, endpoint) == 3 and backoffs == [0, 1]


def test_the_last_busy_answer_is_raised_after_the_set_number_of_attempts(
    fake_service, client, backoffs, endpoint, monkeypatch
):
    monkeypatch.setattr(ws, "UPLOAD_MAX_RETRIES", 3)
    fake_service.fail(_method(endpoint), WorkspaceAPI.path_re(endpoint), 503, times=5)
    with pytest.raises(httpx.HTTPStatusError) as err:
        CALLS[endpoint](client)
    assert err.value.response.status_code == 503
    assert _sent(fake_service, endpoint) == 3 and backoffs == [0, 1]


@pytest.mark.parametrize("status", [400, 401, 409, 500])
def test_other_answers_fail_at_once(fake_service, client, backoffs, status):
    name = "create"
    fake_service.route("POST", WorkspaceAPI.path_re(name), json=ANSWER)
    fake_service.fail("POST", WorkspaceAPI.path_re(name), status)
    with pytest.raises(httpx.HTTPStatusError) as err:
        CALLS[name](client)
    assert err.value.response.status_code == status
    assert _sent(fake_service, name) == 1 and backoffs == []


@pytest.mark.parametrize(
    "retry_after,pause",
    [
        pytest.param("0", 0.0, id="now"),
        pytest.param("7", 7.0, id="seconds"),
        pytest.param("86400", 60.0, id="a day: bounded"),
        pytest.param("soon", None, id="unreadable: backoff"),
    ],
)
def test_retry_after_sets_the_pause_up_to_a_bound(
    fake_service, client, backoffs, monkeypatch, retry_after, pause
):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    fake_service.route("POST", WorkspaceAPI.path_re("manifest"), json=ANSWER)
    fake_service.fail(
        "POST", WorkspaceAPI.path_re("manifest"), 503, headers={"Retry-After": retry_after}
    )
    assert CALLS["manifest"](client) == ANSWER
    if pause is None:
        assert backoffs == [0] and slept == []
    else:
        assert backoffs == [] and slept == [pause]


def test_retry_after_as_a_date():
    later = email.utils.formatdate(time.time() + 30, usegmt=True)
    assert 25 <= ws._retry_after_seconds(later) <= 30
    assert ws._retry_after_seconds(email.utils.formatdate(0, usegmt=True)) == 0.0
    assert ws._retry_after_seconds(None) is None


# -- the multipart completion -------------------------------------------------


def _upload(client, blob):
    path, data, sha = blob
    client.upload_blob_multipart(sha, path, len(data), PART, WorkspaceAPI.multipart_endpoints(JOB))


def test_a_busy_completion_is_tried_again_and_the_parts_kept(
    workspace_api, strict_store, client, tmp_path, backoffs
):
    blob = make_blob(tmp_path, 3 * PART)
    workspace_api.service.fail("POST", WorkspaceAPI.path_re("complete"), 503, times=2)
    _upload(client, blob)
    assert strict_store.get_object(blob_key(blob[2])) == blob[1]
    assert len(workspace_api.calls("complete")) == 3 and workspace_api.calls("abort") == []


def test_a_completion_still_busy_after_its_retries_leaves_the_upload_for_the_next_call(
    workspace_api, strict_store, client, tmp_path, backoffs
):
    path, data, sha = blob = make_blob(tmp_path, 3 * PART)
    workspace_api.service.fail("POST", WorkspaceAPI.path_re("complete"), 503, times=5)
    with pytest.raises(httpx.HTTPStatusError):
        _upload(client, blob)
    assert workspace_api.calls("abort") == []
    (upload,) = strict_store.list_uploads()
    assert sorted(upload.parts) == [1, 2, 3]
    strict_store.reset_counters()
    _upload(client, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert strict_store.count("upload_part") == 0 and len(workspace_api.calls("create")) == 1
