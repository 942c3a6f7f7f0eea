"""The API base URL and key as every entry point that takes them checks
them: a URL that is not one is refused without showing what may be the key,
and one with a query, a fragment or a user name and password is refused,
naming api_url; a base URL from the environment meets the same rule."""

from __future__ import annotations

import pytest

from nubera import overflow, pool, stash, workspace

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


@pytest.mark.parametrize("make", ENTRY_POINTS)
@pytest.mark.parametrize(
    "url",
    [
        pytest.param("https://user:SECRETPW@api.example", id="user and password"),
        pytest.param("http://SECRETPW@api.example:8080/v1", id="user only, with a path"),
        pytest.param("HTTPS://u:SECRETPW@api.example/", id="scheme in capitals"),
        pytest.param("https://u:SECRETPW\\@api.example/", id="backslash before the at sign"),
    ],
)
def test_a_url_with_a_user_or_password_is_refused(make, url):
    with pytest.raises(ValueError) as err:
        make(url, KEY)
    assert str(err.value) == (
        "api_url must be an http or https URL without a user name or password: the API key "
        "is the credential (its text is not shown: it holds a password)"
    )


@pytest.mark.parametrize("make", ENTRY_POINTS)
@pytest.mark.parametrize(
    "url",
    [
        pytest.param("https://api.example/v1/x@y", id="at sign in the path"),
        pytest.param("http://127.0.0.1:9/", id="address and port"),
    ],
)
def test_an_at_sign_after_the_host_is_no_user(make, url, monkeypatch):
    # Accepted: the refusal after this check (no network here) is not the URL's.
    import httpx

    def offline(*args, **kwargs):
        raise httpx.ConnectError("offline")

    for name in ("get", "post", "delete", "request"):
        monkeypatch.setattr(httpx, name, offline)
    try:
        make(url, KEY)
    except httpx.HTTPError:
        pass


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: pool.list_datasets(), id="list_datasets"),
        pytest.param(lambda: pool.remove("ab" * 32), id="remove"),
        pytest.param(lambda: overflow.overflow(policy="always"), id="an overflow monitor"),
    ],
)
@pytest.mark.parametrize(
    "suffix, refusal",
    [
        pytest.param("/?token=SECRET", "without a query or a fragment", id="query"),
        pytest.param("/v1#SECRET", "without a query or a fragment", id="fragment"),
        pytest.param("", "without a user name or password", id="user and password"),
    ],
)
def test_the_environments_base_url_is_checked_as_the_argument_is(
    fake_service, monkeypatch, call, suffix, refusal
):
    fake_service.route("GET", r".*", json={"root": True})
    fake_service.route("DELETE", r".*", json={"root": True})
    url = fake_service.url + suffix
    if not suffix:
        url = url.replace("://", "://user:SECRET@", 1)
    monkeypatch.setenv("NUBERA_API_KEY", KEY)
    monkeypatch.setenv("NUBERA_API_URL", url)
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value).startswith(f"NUBERA_API_URL must be an http or https URL {refusal}")
    assert "SECRET" not in str(err.value)
    assert fake_service.requests == []
