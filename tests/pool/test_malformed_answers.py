"""Answers of the team pool that are not of the shape the dataset lookup
reads, and error replies too large or too telling to quote whole."""

from __future__ import annotations

import pytest

from fakes.service import Reply
from nubera import pool

DATASETS = "/v1/corporate/data-pool/datasets"
ONE = {"datasets": [{"id": "d", "name": "n"}]}


def malformed(endpoint, how):
    return f"The service's answer from {endpoint} is malformed: {how}"


@pytest.mark.parametrize(
    "listing,dataset,endpoint,how",
    [
        pytest.param([], None, DATASETS, "it is a list, not an object", id="listing a list"),
        pytest.param(
            {"datasets": None}, None, DATASETS, '"datasets" is null, not a list', id="datasets null"
        ),
        pytest.param(
            {"datasets": {"id": "d"}},
            None,
            DATASETS,
            '"datasets" is an object, not a list',
            id="datasets an object",
        ),
        pytest.param(
            {"datasets": ["n"]},
            None,
            DATASETS,
            'dataset #0 of "datasets" is a string, not an object',
            id="a dataset a string",
        ),
        pytest.param(
            {"datasets": [{"name": "n"}]}, None, DATASETS, 'dataset #0 has no "id"', id="no id"
        ),
        pytest.param(
            {"datasets": [{"id": [1], "name": "n"}]},
            None,
            DATASETS,
            'dataset #0 "id" is a list, not a dataset id',
            id="id a list",
        ),
        pytest.param(
            {"datasets": [{"id": True, "name": "n"}]},
            None,
            DATASETS,
            'dataset #0 "id" is a boolean, not a dataset id',
            id="id a boolean",
        ),
        pytest.param(
            {"datasets": [{"id": "d", "name": ["n"]}]},
            None,
            DATASETS,
            'dataset #0 "name" is a list, not a string',
            id="name a list",
        ),
        pytest.param(ONE, [], f"{DATASETS}/d", "it is a list, not an object", id="dataset a list"),
        pytest.param(
            ONE, {"blobs": None}, f"{DATASETS}/d", '"blobs" is null, not a list', id="blobs null"
        ),
        pytest.param(
            ONE,
            {"blobs": [7]},
            f"{DATASETS}/d",
            'blob #0 of "blobs" is a number, not an object',
            id="a blob a number",
        ),
        pytest.param(
            ONE,
            {"blobs": [{"sha256": "aa", "size_bytes": "abc"}]},
            f"{DATASETS}/d",
            'blob #0 "size_bytes" is a string, not a size in bytes',
            id="size a word",
        ),
        pytest.param(
            ONE,
            {"blobs": [{"sha256": "aa", "size_bytes": [5]}]},
            f"{DATASETS}/d",
            'blob #0 "size_bytes" is a list, not a size in bytes',
            id="size a list",
        ),
        pytest.param(
            ONE,
            {"blobs": [{"sha256": "aa", "size_bytes": -1}]},
            f"{DATASETS}/d",
            'blob #0 "size_bytes" is negative, not a size in bytes',
            id="size negative",
        ),
        pytest.param(
            ONE,
            {"blobs": [{"sha256": "aa", "relpath": ["a", "b"]}]},
            f"{DATASETS}/d",
            'blob #0 "relpath" is a list, not a string',
            id="relpath a list",
        ),
        pytest.param(
            ONE,
            {"blobs": [{"sha256": 12}]},
            f"{DATASETS}/d",
            'blob #0 "sha256" is a number, not a string',
            id="digest a number",
        ),
    ],
)
def test_a_malformed_dataset_answer_is_named(fake_service, creds, listing, dataset, endpoint, how):
    fake_service.route("GET", DATASETS, handler=lambda req: Reply(json=listing))
    fake_service.route("GET", rf"{DATASETS}/d", handler=lambda req: Reply(json=dataset))
    with pytest.raises(RuntimeError) as err:
        pool.fetch_dataset_entries("n", **creds)
    assert str(err.value) == malformed(endpoint, how)


def test_a_dataset_answer_of_the_expected_shape_is_read(fake_service, creds):
    fake_service.route(
        "GET", DATASETS, json={"datasets": [{"id": 3, "name": None}, ONE["datasets"][0]]}
    )
    blobs = [
        {"sha256": "aa", "size_bytes": 5},
        {"sha256": "bb", "relpath": "x/b", "size_bytes": None},
    ]
    fake_service.route("GET", rf"{DATASETS}/d", json={"blobs": blobs})
    assert pool.fetch_dataset_entries("N", **creds) == [
        {"relpath": "aa", "sha256": "aa", "size": 5},
        {"relpath": "x/b", "sha256": "bb", "size": 0},
    ]


def test_a_success_whose_body_is_not_json_is_named(fake_service, creds):
    fake_service.route("GET", DATASETS, body=b"<html>ok</html>")
    with pytest.raises(RuntimeError) as err:
        pool.list_datasets(**creds)
    assert str(err.value) == malformed(DATASETS, "it is not JSON (15 characters of text)")


def test_a_huge_error_detail_is_cut(fake_service, creds):
    fake_service.route("GET", DATASETS, status=500, json={"detail": "x" * 5_000_000})
    with pytest.raises(RuntimeError) as err:
        pool.list_datasets(**creds)
    text = str(err.value)
    assert text.startswith("Pool request failed (500): xxx")
    assert text.endswith("\u2026 (5000000 characters in all)") and len(text) < 1100


@pytest.mark.parametrize(
    "detail_of",
    [
        pytest.param(lambda auth: {"detail": f"bad header {auth!r}"}, id="in the detail"),
        pytest.param(lambda auth: {"error": auth}, id="in a body without detail"),
    ],
)
def test_an_echoed_authorization_header_never_shows_the_key(fake_service, creds, detail_of):
    fake_service.route(
        "GET",
        DATASETS,
        handler=lambda req: Reply(status=401, json=detail_of(req.headers["authorization"])),
    )
    with pytest.raises(RuntimeError) as err:
        pool.list_datasets(**creds)
    assert creds["api_key"] not in str(err.value)
    assert "Bearer ***" in str(err.value)
