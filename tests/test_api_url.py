"""The API base URL and key as every entry point that takes them checks
them: a URL that is not one is refused without showing what may be the key,
and one with a query or a fragment is refused, naming api_url."""

from __future__ import annotations

import pytest

from nubera import pool, stash, workspace

KEY = "nbk_SECRETKEY_0123456789abcdef"


def workspace_client(api_url, api_key):
    return workspace.WorkspaceClient(api_url, api_key)


def data_offloader(api_url, api_key):
    return stash.DataOffloader(api_url, api_key)


def pool_request(api_url, api_key):
    return pool.list_datasets(api_url=api_url, api_key=api_key)


ENTRY_POINTS = [
    pytest.param(workspace_client, id="WorkspaceClient"),
    pytest.param(data_offloader, id="DataOffloader"),
    pytest.param(pool_request, id="pool"),
]


@pytest.mark.parametrize("make", ENTRY_POINTS)
def test_the_key_given_for_the_url_is_never_shown(make):
    with pytest.raises(ValueError) as err:
        make(KEY, "https://api.example")
    assert str(err.value).startswith("api_url must be an http or https URL")
    assert "SECRET" not in str(err.value)


@pytest.mark.parametrize("make", ENTRY_POINTS)
@pytest.mark.parametrize(
    "url",
    [
        pytest.param("https://api.example/?token=1", id="query"),
        pytest.param("https://api.example?token=1", id="query after the host"),
        pytest.param("https://api.example/v1#frag", id="fragment"),
    ],
)
def test_a_url_with_a_query_or_fragment_is_refused(make, url):
    with pytest.raises(ValueError) as err:
        make(url, KEY)
    assert str(err.value) == (
        "api_url must be an http or https URL without a query or a fragment "
        "(its text is not shown: it may hold a token)"
    )


@pytest.mark.parametrize("make", ENTRY_POINTS)
def test_a_url_of_another_scheme_is_shown_without_its_password(make):
    with pytest.raises(ValueError) as err:
        make("ftp://user:pw@files.example/x", KEY)
    assert str(err.value) == (
        "api_url must be an http or https URL, got 'ftp://***@files.example/x'"
    )
