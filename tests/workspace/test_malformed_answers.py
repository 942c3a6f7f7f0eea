"""Answers of the job-workspace API of another shape than the one read: each
is refused where it is read, naming the endpoint and the member, and never
ends as a workspace reported complete. A completion answered with anything
but an object is an outcome not known: the upload and its journal stay for
the next run."""

from __future__ import annotations

import pytest

import nubera.workspace as ws
from fakes.service import Reply
from fakes.transfer_kit import make_blob
from fakes.workspace_api import WorkspaceAPI, blob_key

JOB = "j1"
PART = 16 * 1024
MANIFEST = WorkspaceAPI.path("manifest", JOB)


def _null(answer, request):
    return Reply(body=b"null", headers={"Content-Type": "application/json"})


def _urls(value):
    return lambda answer, request: {**answer, "put_urls": {s: value for s in answer["put_urls"]}}


def _multipart(**members):
    return lambda answer, request: {**answer, "multipart": {**answer["multipart"], **members}}


@pytest.fixture
def built(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "pyproject.toml").write_text("[project]\nname = 'p'\n")
    (root / "data.bin").write_bytes(b"x" * 5000)
    return ws.build_manifest(ws.Workspace(root=root))


PLANS = [
    pytest.param(lambda a, r: ["x"], "it is a list, not an object", id="a list"),
    pytest.param(lambda a, r: "just a string", "it is a string, not an object", id="a string"),
    pytest.param(_null, "it is null, not an object", id="null"),
    pytest.param(
        lambda a, r: {"put_urls": ["a"], "skip": []}, '"put_urls" is a list, not', id="urls a list"
    ),
    pytest.param(lambda a, r: {"put_urls": None}, '"put_urls" is null, not', id="urls null"),
    pytest.param(
        lambda a, r: {"put_urls": {}, "skip": "abc"}, '"skip" is a string, not', id="skip a text"
    ),
    pytest.param(
        lambda a, r: {**a, "skip": [1]}, 'an entry of "skip" is a number', id="skip of numbers"
    ),
    pytest.param(_urls(5), 'of "put_urls" is not a digest and its URL', id="a URL a number"),
    pytest.param(
        lambda a, r: {**a, "multipart": "yes"}, '"multipart" is a string, not', id="multipart text"
    ),
    pytest.param(
        _multipart(enabled="false"), '"multipart.enabled" is a string, not', id="enabled text"
    ),
    pytest.param(
        _multipart(checksum_parts=1), '"multipart.checksum_parts" is a number', id="checksums 1"
    ),
    pytest.param(
        _multipart(create_endpoint=5), '"multipart.create_endpoint" is a number', id="endpoint 5"
    ),
    pytest.param(
        _multipart(presign_endpoint=["/p"]),
        '"multipart.presign_endpoint" is a list',
        id="presign endpoint a list",
    ),
]


def test_an_error_quotes_a_huge_answer_only_in_part(workspace_api, fake_service, built, backoffs):
    workspace_api.tweak("manifest", lambda a, r: {**a, "put_urls": {"k" * 100_000: 5}})
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as client:
        with pytest.raises(RuntimeError) as err:
            ws.upload_workspace(JOB, built, client)
    text = str(err.value)
    assert text.startswith(f"The service's answer from {MANIFEST} is malformed: the entry 'kkk")
    assert "characters in all)" in text and len(text) < 1200


@pytest.mark.parametrize("plan,field", PLANS)
def test_a_plan_of_another_shape_uploads_nothing_and_completes_nothing(
    workspace_api, fake_service, built, backoffs, plan, field
):
    workspace_api.tweak("manifest", plan)
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as client:
        with pytest.raises(RuntimeError) as err:
            ws.upload_workspace(JOB, built, client)
    assert str(err.value).startswith(f"The service's answer from {MANIFEST} is malformed: ")
    assert field in str(err.value)
    assert [r.path for r in fake_service.requests] == [MANIFEST]


@pytest.mark.parametrize(
    "plan",
    [
        pytest.param(lambda a, r: {**a, "skip": None}, id="skip null"),
        pytest.param(lambda a, r: {k: v for k, v in a.items() if k != "put_urls"}, id="no urls"),
        pytest.param(lambda a, r: {**a, "multipart": None}, id="multipart null: legacy path"),
        pytest.param(_multipart(presign_endpoint=None), id="no presign endpoint"),
    ],
)
def test_members_left_empty_are_still_read_as_empty(
    workspace_api, fake_service, built, backoffs, plan
):
    workspace_api.tweak("manifest", plan)
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as client:
        ws.upload_workspace(JOB, built, client)
    assert len(workspace_api.calls("uploads_complete")) == 1


@pytest.mark.parametrize(
    "answer,field",
    [
        pytest.param(lambda a, r: [1], "it is a list, not an object", id="a list"),
        pytest.param(_null, "it is null, not an object", id="null"),
        pytest.param(lambda a, r: "done", "it is a string, not an object", id="a string"),
    ],
)
def test_a_completion_of_the_workspace_answered_with_another_shape_is_raised(
    workspace_api, fake_service, built, backoffs, answer, field
):
    workspace_api.tweak("uploads_complete", answer)
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key) as client:
        with pytest.raises(RuntimeError) as err:
            ws.upload_workspace(JOB, built, client)
    endpoint = WorkspaceAPI.path("uploads_complete", JOB)
    assert str(err.value) == f"The service's answer from {endpoint} is malformed: {field}"


# -- multipart create and completion --------------------------------------------


def _upload(client, blob):
    path, data, sha = blob
    client.upload_blob_multipart(sha, path, len(data), PART, WorkspaceAPI.multipart_endpoints(JOB))


def _journal(sha: str):
    return ws._upload_journal_dir() / f"{sha}.json"


@pytest.mark.parametrize(
    "answer,field",
    [
        pytest.param(lambda a, r: [1], "it is a list, not an object", id="a list"),
        pytest.param(_null, "it is null, not an object", id="null"),
        pytest.param(lambda a, r: {}, '"upload_id" is null, not', id="no upload id"),
        pytest.param(lambda a, r: {"upload_id": 5}, '"upload_id" is a number, not', id="id 5"),
        pytest.param(lambda a, r: {"upload_id": ""}, '"upload_id" is a string, not', id="id ''"),
        pytest.param(lambda a, r: {"skip": "yes"}, '"skip" is a string, not', id="skip text"),
    ],
)
def test_a_create_answer_of_another_shape_sends_no_part(
    workspace_api, strict_store, client, tmp_path, backoffs, answer, field
):
    blob = make_blob(tmp_path, 3 * PART)
    workspace_api.tweak("create", answer)
    with pytest.raises(RuntimeError) as err:
        _upload(client, blob)
    endpoint = WorkspaceAPI.path("create", JOB)
    assert str(err.value).startswith(f"The service's answer from {endpoint} is malformed: {field}")
    assert workspace_api.calls("presign_parts") == [] and strict_store.count("upload_part") == 0
    assert not _journal(blob[2]).exists()


@pytest.mark.parametrize(
    "answer,field",
    [
        pytest.param(lambda a, r: [1], "it is a list, not an object", id="a list"),
        pytest.param(_null, "it is null, not an object", id="null"),
        pytest.param(lambda a, r: 7, "it is a number, not an object", id="a number"),
    ],
)
def test_a_completion_answered_with_another_shape_keeps_the_upload_for_the_rerun(
    workspace_api, strict_store, client, tmp_path, backoffs, answer, field
):
    path, data, sha = blob = make_blob(tmp_path, 3 * PART + 10)
    workspace_api.tweak("complete", answer)
    with pytest.raises(RuntimeError) as err:
        _upload(client, blob)
    endpoint = WorkspaceAPI.path("complete", JOB)
    assert str(err.value) == f"The service's answer from {endpoint} is malformed: {field}"
    assert workspace_api.calls("abort") == [] and _journal(sha).exists()
    workspace_api.tweak("complete", None)
    strict_store.reset_counters()
    _upload(client, blob)
    assert strict_store.get_object(blob_key(sha)) == data
    assert strict_store.count("upload_part") == 0  # every part was kept
    assert not _journal(sha).exists()


def test_a_part_url_of_another_kind_names_the_part_and_the_endpoint(fake_service, client):
    fake_service.route("POST", "/p", json={"urls": {"1": "http://s/1", "2": 5}})
    with pytest.raises(RuntimeError) as err:
        client.multipart_presign_parts("/p", "s", "u", [1, 2])
    assert str(err.value) == (
        "The service's answer from /p is malformed: "
        "the URL of part '2' in \"urls\" is a number, not a string"
    )
