"""Resolving a team dataset by id or name into pool entries."""

from __future__ import annotations

import pytest

from fakes.service import Reply
from nubera import pool

DATASETS = "/v1/corporate/data-pool/datasets"


class FakePool:
    """Stands in for the module's two requests, which the resolution looks up
    by name at each call."""

    def __init__(self, datasets, blobs=()):
        self.listing = {"datasets": list(datasets)} if datasets is not None else {}
        self.blobs = list(blobs)
        self.calls = []

    def list_datasets(self, **options):
        self.calls.append(("list_datasets", None, options))
        return self.listing

    def get_dataset(self, dataset_id, **options):
        self.calls.append(("get_dataset", dataset_id, options))
        return {"blobs": self.blobs}

    @property
    def fetched(self):
        return [dataset_id for name, dataset_id, _ in self.calls if name == "get_dataset"]


@pytest.fixture
def fake_pool(monkeypatch):
    def install(datasets, blobs=({"sha256": "s", "relpath": "f"},)):
        fake = FakePool(datasets, blobs)
        monkeypatch.setattr(pool, "list_datasets", fake.list_datasets)
        monkeypatch.setattr(pool, "get_dataset", fake.get_dataset)
        return fake

    return install


@pytest.mark.parametrize(
    "datasets, wanted, fetched",
    [
        pytest.param([{"id": "d1", "name": "mnist"}], "d1", "d1", id="by id"),
        pytest.param(
            [{"id": "d1", "name": "MNIST"}],
            "mnist",
            "d1",
            id="by name ignoring case, fetched by id",
        ),
        pytest.param(
            [{"id": "D-1", "name": "x"}, {"id": 7, "name": "d-1"}],
            "d-1",
            7,
            id="id differing in case falls to a name match; id passed as given",
        ),
        pytest.param(
            [{"id": "a", "name": "Shared"}, {"id": "shared", "name": "other"}],
            "shared",
            "a",
            id="earlier name match beats a later exact id",
        ),
        pytest.param([{"id": "d1", "name": "Straße"}], "STRAßE", "d1", id="non-ASCII name"),
    ],
)
def test_resolution(fake_pool, datasets, wanted, fetched):
    fake = fake_pool(datasets)
    assert pool.fetch_dataset_entries(wanted) == [{"relpath": "f", "sha256": "s", "size": 0}]
    assert fake.fetched == [fetched]


@pytest.mark.parametrize(
    "datasets, wanted, message",
    [
        pytest.param(
            [], "mnist", "Team pool dataset 'mnist' not found. Available: (none)", id="no datasets"
        ),
        pytest.param(
            None,
            "mnist",
            "Team pool dataset 'mnist' not found. Available: (none)",
            id="reply without datasets",
        ),
        pytest.param(
            [{"id": "1", "name": "beta"}, {"id": "2", "name": "Alpha"}, {"id": "3"}],
            "gamma",
            "Team pool dataset 'gamma' not found. Available: ?, Alpha, beta",
            id="names sorted by code point, unnamed as ?",
        ),
        pytest.param(
            [{"id": "1"}, {"id": "2", "name": ""}],
            "D1",
            "Team pool dataset 'D1' not found. Available: ?, ?",
            id="two unnamed",
        ),
        pytest.param(
            [{"id": None, "name": "ghost"}],
            "ghost",
            "Team pool dataset 'ghost' not found. Available: ghost",
            id="match without an id is not found",
        ),
        pytest.param(
            [{"id": "d1", "name": "Straße"}],
            "STRASSE",
            "Team pool dataset 'STRASSE' not found. Available: Straße",
            id="lower-casing, not case folding",
        ),
        pytest.param(
            [{"id": "x", "name": "a"}],
            "it's",
            'Team pool dataset "it\'s" not found. Available: a',
            id="printable form",
        ),
    ],
)
def test_not_found(fake_pool, datasets, wanted, message):
    fake = fake_pool(datasets)
    with pytest.raises(RuntimeError) as raised:
        pool.fetch_dataset_entries(wanted)
    assert str(raised.value) == message
    assert fake.fetched == []


def test_matched_summary_without_id_member_is_a_malformed_answer(fake_pool):
    fake_pool([{"name": "other", "id": "o"}, {"name": "noid"}])
    with pytest.raises(RuntimeError) as err:
        pool.fetch_dataset_entries("noid")
    assert str(err.value) == (
        "The service's answer from /v1/corporate/data-pool/datasets is malformed: "
        'dataset #1 has no "id"'
    )


@pytest.mark.parametrize(
    "blob, entry",
    [
        pytest.param(
            {"relpath": "data/a.csv", "sha256": "AB", "size_bytes": 10},
            {"relpath": "data/a.csv", "sha256": "AB", "size": 10},
            id="as given",
        ),
        pytest.param(
            {"sha256": "cd", "size_bytes": 3},
            {"relpath": "cd", "sha256": "cd", "size": 3},
            id="no relpath falls back to the digest",
        ),
        pytest.param(
            {"relpath": "", "sha256": "cd"},
            {"relpath": "cd", "sha256": "cd", "size": 0},
            id="empty relpath falls back too",
        ),
        pytest.param(
            {"relpath": "\\w\\x ", "sha256": "e"},
            {"relpath": "\\w\\x ", "sha256": "e", "size": 0},
            id="relpath not normalised",
        ),
        pytest.param(
            {"relpath": "r", "sha256": "e", "size_bytes": None},
            {"relpath": "r", "sha256": "e", "size": 0},
            id="null size",
        ),
        pytest.param(
            {"relpath": "r", "sha256": "e", "size_bytes": 12.9},
            {"relpath": "r", "sha256": "e", "size": 12},
            id="fractional size truncated",
        ),
        pytest.param(
            {"relpath": "r", "sha256": "e", "size_bytes": " 42 "},
            {"relpath": "r", "sha256": "e", "size": 42},
            id="numeric text size",
        ),
    ],
)
def test_entry_shape(fake_pool, blob, entry):
    fake_pool([{"id": "d", "name": "n"}], [blob])
    [got] = pool.fetch_dataset_entries("d")
    assert got == entry and list(got) == ["relpath", "sha256", "size"]
    assert type(got["size"]) is int


def test_blobs_without_digest_are_skipped_and_duplicates_kept(fake_pool):
    fake_pool(
        [{"id": "d"}],
        [
            {"relpath": "a", "sha256": "1"},
            {"relpath": "b"},
            {"relpath": "c", "sha256": None},
            {"relpath": "d", "sha256": ""},
            {"relpath": "a", "sha256": "2"},
        ],
    )
    assert [(e["relpath"], e["sha256"]) for e in pool.fetch_dataset_entries("d")] == [
        ("a", "1"),
        ("a", "2"),
    ]


@pytest.mark.parametrize(
    "blobs",
    [
        pytest.param([], id="no blobs"),
        pytest.param([{"relpath": "a"}, {"relpath": "b", "sha256": None}], id="no digests"),
    ],
)
def test_dataset_without_files_raises(fake_pool, blobs):
    fake = fake_pool([{"id": "d", "name": "n"}], blobs)
    with pytest.raises(
        RuntimeError,
        match=r"^Team pool dataset 'n' contains no files; "
        r"contribute data to it first\.$",
    ):
        pool.fetch_dataset_entries("n")
    assert fake.fetched == ["d"]


def test_bad_size_raises(fake_pool):
    fake_pool([{"id": "d"}], [{"sha256": "s", "size_bytes": "big"}])
    with pytest.raises(
        RuntimeError, match='^The service.s answer from .*/d is malformed: blob #0 "size_bytes"'
    ):
        pool.fetch_dataset_entries("d")


def test_options_reach_both_requests(fake_pool):
    fake = fake_pool([{"id": "d"}])
    pool.fetch_dataset_entries("d", org_id="o", api_key="k", api_url="http://u", timeout=3.0)
    expected = {"org_id": "o", "api_key": "k", "api_url": "http://u", "timeout": 3.0}
    assert [(name, options) for name, _, options in fake.calls] == [
        ("list_datasets", expected),
        ("get_dataset", expected),
    ]
    assert [list(options) for _, _, options in fake.calls] == [list(expected)] * 2


def test_against_the_service(fake_service, creds):
    fake_service.route(
        "GET",
        DATASETS,
        json={"datasets": [{"id": "ds/1", "name": "Images"}, {"id": "ds2", "name": "text"}]},
    )
    fake_service.route(
        "GET",
        rf"{DATASETS}/.+",
        lambda req: Reply(
            json={
                "blobs": [
                    {"relpath": "img/0.png", "sha256": "aa", "size_bytes": 5, "extra": True},
                    {"relpath": "img/1.png", "sha256": "bb", "size_bytes": 7},
                ]
            }
        ),
    )

    entries = pool.fetch_dataset_entries("images", org_id="team", **creds)

    assert entries == [
        {"relpath": "img/0.png", "sha256": "aa", "size": 5},
        {"relpath": "img/1.png", "sha256": "bb", "size": 7},
    ]
    assert [(r.path, r.query) for r in fake_service.requests] == [
        (DATASETS, {"org_id": ["team"]}),
        (f"{DATASETS}/ds%2F1", {"org_id": ["team"]}),
    ]


def test_listing_failure_stops_before_the_dataset_request(fake_service, creds):
    fake_service.route("GET", DATASETS, status=500, json={"detail": "db down"})
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(500\): db down$"):
        pool.fetch_dataset_entries("x", **creds)
    assert len(fake_service.requests) == 1


@pytest.mark.parametrize(
    "redirected",
    [
        pytest.param(DATASETS, id="listing redirected"),
        pytest.param(rf"{DATASETS}/d", id="dataset redirected"),
    ],
)
def test_a_redirect_fails_the_resolution_with_its_status(fake_service, creds, redirected):
    fake_service.route("GET", DATASETS, json={"datasets": [{"id": "d", "name": "n"}]})
    fake_service.route("GET", rf"{DATASETS}/d", json={"blobs": [{"sha256": "aa"}]})
    fake_service.route("GET", redirected, status=302, headers={"Location": "/elsewhere"})
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(302\): $"):
        pool.fetch_dataset_entries("n", **creds)


def test_dataset_request_failure_propagates(fake_service, creds):
    fake_service.route("GET", DATASETS, json={"datasets": [{"id": "d", "name": "n"}]})
    fake_service.route("GET", rf"{DATASETS}/d", status=404, json={"detail": "gone"})
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(404\): gone$"):
        pool.fetch_dataset_entries("n", **creds)
