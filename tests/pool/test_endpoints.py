"""The pool and environment endpoints as the service sees them: method, path,
query, JSON body, bearer header and the timeout handed to httpx."""

from __future__ import annotations

import json

import pytest

from nubera import pool

P = "/v1/corporate"
D1, D2 = "1f" * 32, "AB" * 32  # SHA-256 digests, either case


def param(call, method, path, query, body, timeout, *, id):
    return pytest.param(call, method, path, query, body, timeout, id=id)


ENDPOINTS = [
    param(
        lambda **kw: pool.share(shas=[D1], dataset="mnist", **kw),
        "POST",
        f"{P}/data-pool/contribute",
        [],
        {"shas": [D1], "dataset": "mnist"},
        120.0,
        id="share a digest under a dataset",
    ),
    param(
        lambda **kw: pool.share(
            shas=(D1, D2),
            job_id="j1",
            relpaths=iter(["a", "b"]),
            stash="dk-1",
            dataset="ds",
            **kw,
        ),
        "POST",
        f"{P}/data-pool/contribute",
        [],
        {
            "shas": [D1, D2],
            "job_id": "j1",
            "relpaths": ["a", "b"],
            "data_key": "dk-1",
            "dataset": "ds",
        },
        120.0,
        id="share with every field, iterables as arrays, stash as data_key",
    ),
    param(
        lambda **kw: pool.share(shas=[], job_id="j2", relpaths=None, stash="", **kw),
        "POST",
        f"{P}/data-pool/contribute",
        [],
        {"job_id": "j2"},
        120.0,
        id="share leaves empty values out",
    ),
    param(
        lambda **kw: pool.list_items(**kw),
        "GET",
        f"{P}/data-pool",
        [("limit", ["200"]), ("offset", ["0"]), ("sort", ["newest"])],
        None,
        30.0,
        id="list_items defaults",
    ),
    param(
        lambda **kw: pool.list_items(limit=5, offset=10, sort="oldest", kind="file", **kw),
        "GET",
        f"{P}/data-pool",
        [("limit", ["5"]), ("offset", ["10"]), ("sort", ["oldest"]), ("kind", ["file"])],
        None,
        30.0,
        id="list_items with kind",
    ),
    param(
        lambda **kw: pool.list_items(kind="", **kw),
        "GET",
        f"{P}/data-pool",
        [("limit", ["200"]), ("offset", ["0"]), ("sort", ["newest"])],
        None,
        30.0,
        id="list_items with an empty kind sends none",
    ),
    param(
        lambda **kw: pool.remove("ab" * 32, **kw),
        "DELETE",
        f"{P}/data-pool/blobs/{'ab' * 32}",
        [],
        None,
        30.0,
        id="remove",
    ),
    param(
        lambda **kw: pool.list_datasets(**kw),
        "GET",
        f"{P}/data-pool/datasets",
        [],
        None,
        30.0,
        id="list_datasets",
    ),
    param(
        lambda **kw: pool.get_dataset("ds-7", **kw),
        "GET",
        f"{P}/data-pool/datasets/ds-7",
        [],
        None,
        30.0,
        id="get_dataset",
    ),
    param(
        lambda **kw: pool.save_environment("train", **kw),
        "POST",
        f"{P}/environments",
        [],
        {
            "name": "train",
            "pip_packages": [],
            "python_version": None,
            "base_image": None,
            "description": None,
        },
        30.0,
        id="save_environment with only a name",
    ),
    param(
        lambda **kw: pool.save_environment(
            "train",
            pip_packages=("torch", "numpy<2"),
            python_version="3.10",
            base_image="cuda:12",
            description="gpu",
            **kw,
        ),
        "POST",
        f"{P}/environments",
        [],
        {
            "name": "train",
            "pip_packages": ["torch", "numpy<2"],
            "python_version": "3.10",
            "base_image": "cuda:12",
            "description": "gpu",
        },
        30.0,
        id="save_environment with every field",
    ),
    param(
        lambda **kw: pool.save_environment(
            "train", pip_packages="torch>=2; python_version>'3'", **kw
        ),
        "POST",
        f"{P}/environments",
        [],
        {
            "name": "train",
            "pip_packages": ["torch>=2; python_version>'3'"],
            "python_version": None,
            "base_image": None,
            "description": None,
        },
        30.0,
        id="save_environment takes a text as one package",
    ),
    param(
        lambda **kw: pool.list_environments(**kw),
        "GET",
        f"{P}/environments",
        [],
        None,
        30.0,
        id="list_environments",
    ),
    param(
        lambda **kw: pool.get_environment("train", **kw),
        "GET",
        f"{P}/environments/train",
        [],
        None,
        30.0,
        id="get_environment",
    ),
    param(
        lambda **kw: pool.delete_environment(17, **kw),
        "DELETE",
        f"{P}/environments/17",
        [],
        None,
        30.0,
        id="delete_environment with a number",
    ),
]

KEYWORDS = {
    "get": ["headers", "params", "timeout"],
    "delete": ["headers", "params", "timeout"],
    "post": ["headers", "params", "json", "timeout"],
}


@pytest.mark.parametrize("org_id", [None, "org-1"])
@pytest.mark.parametrize("call, method, path, query, body, timeout", ENDPOINTS)
def test_endpoint_request(
    fake_service, creds, httpx_calls, org_id, call, method, path, query, body, timeout
):
    fake_service.route(method, r".*", json={"ok": True, "echo": path})

    assert call(org_id=org_id, **creds) == {"ok": True, "echo": path}

    [req] = fake_service.requests
    assert (req.method, req.path) == (method, path)
    assert list(req.query.items()) == ([("org_id", [org_id])] if org_id else []) + query
    assert req.headers["authorization"] == f"Bearer {fake_service.api_key}"
    if body is None:
        assert req.body == b""
    else:
        sent = req.json()
        assert sent == body and list(sent) == list(body)  # key order too
    [sent_call] = httpx_calls
    assert sent_call.function == method.lower()
    assert sent_call.url == fake_service.url + path and sent_call.args == ()
    assert sent_call.keywords == KEYWORDS[sent_call.function]
    assert sent_call.kw("timeout") == timeout and type(sent_call.kw("timeout")) is float
    assert sent_call.kw("headers") == {"Authorization": f"Bearer {fake_service.api_key}"}


@pytest.mark.parametrize("timeout", [2.5, 7])
@pytest.mark.parametrize("call, method, path, query, body, default", ENDPOINTS[::3])
def test_timeout_is_handed_over_unchanged(
    fake_service, creds, httpx_calls, call, method, path, query, body, default, timeout
):
    fake_service.route(method, r".*", json={})
    call(timeout=timeout, **creds)
    sent = httpx_calls[0].kw("timeout")
    assert sent == timeout and type(sent) is type(timeout)


@pytest.mark.parametrize(
    "value, segment",
    [
        pytest.param("a/b", "a%2Fb", id="slash stays inside the segment"),
        pytest.param("..", "%2E%2E", id="dot-dot cannot climb"),
        pytest.param(".", "%2E", id="dot cannot vanish"),
        pytest.param("../../jobs/j1", "..%2F..%2Fjobs%2Fj1", id="traversal attempt"),
        pytest.param(
            "x?org_id=other#frag", "x%3Forg_id%3Dother%23frag", id="query and fragment marks"
        ),
        pytest.param("naïve env", "na%C3%AFve%20env", id="non-ASCII and space as UTF-8"),
        pytest.param("a-b_c.d~e", "a-b_c.d~e", id="unreserved characters unchanged"),
        pytest.param(42, "42", id="a number in its text form"),
    ],
)
@pytest.mark.parametrize(
    "call, prefix",
    [
        pytest.param(pool.get_dataset, f"{P}/data-pool/datasets/", id="get_dataset"),
        pytest.param(pool.get_environment, f"{P}/environments/", id="get_environment"),
        pytest.param(pool.delete_environment, f"{P}/environments/", id="delete_environment"),
    ],
)
def test_path_values_are_one_encoded_segment(fake_service, creds, call, prefix, value, segment):
    fake_service.route("GET", r".*", json={})
    fake_service.route("DELETE", r".*", json={})

    call(value, **creds)

    [req] = fake_service.requests
    assert req.path == prefix + segment
    assert req.query == {}


def test_share_with_nothing_to_send_raises_before_any_request(fake_service, creds):
    with pytest.raises(
        ValueError,
        match=r"^share\(\) needs at least one of: shas, job_id, "
        r"stash$",
    ):
        pool.share(shas=[], job_id=None, stash="", **creds)
    assert fake_service.requests == []


def test_share_rejects_positional_arguments(creds):
    with pytest.raises(TypeError):
        pool.share(["s1"], **creds)


def test_share_with_shas_that_cannot_be_listed_raises_type_error(fake_service, creds):
    with pytest.raises(TypeError):
        pool.share(shas=5, **creds)
    assert fake_service.requests == []


def test_refused_delete_raises(fake_service, creds):
    fake_service.route(
        "DELETE", rf"{P}/environments/.*", status=403, json={"detail": "not your team"}
    )
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(403\): not your team$"):
        pool.delete_environment("train", **creds)


@pytest.mark.parametrize(
    "call, method",
    [
        pytest.param(lambda **kw: pool.remove("ab" * 32, **kw), "DELETE", id="remove"),
        pytest.param(lambda **kw: pool.share(shas=[D1], dataset="mnist", **kw), "POST", id="share"),
        pytest.param(
            lambda **kw: pool.save_environment("train", pip_packages=["numpy"], **kw),
            "POST",
            id="save_environment",
        ),
        pytest.param(
            lambda **kw: pool.delete_environment("train", **kw), "DELETE", id="delete_environment"
        ),
    ],
)
def test_a_redirect_is_a_failed_request_not_a_success(fake_service, creds, call, method):
    # httpx does not follow it, so the request never reached its endpoint.
    fake_service.route(method, r".*", status=302, headers={"Location": "/elsewhere"})
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(302\): $"):
        call(**creds)
    assert [r.method for r in fake_service.requests] == [method]


def test_body_is_json_with_the_values_given(fake_service, creds):
    """None goes out as null, not as an omitted key."""
    fake_service.route("POST", r".*", json={})
    pool.save_environment("train", description=None, **creds)
    assert json.loads(fake_service.requests[0].body)["description"] is None


REFUSED = [
    pytest.param(
        lambda **kw: pool.remove("", **kw),
        ValueError,
        r"^sha256 must be a SHA-256 digest \(64 hexadecimal digits\), got ''$",
        id="remove on the collection path",
    ),
    pytest.param(
        lambda **kw: pool.remove(-1, **kw),
        TypeError,
        r"^sha256 must be a SHA-256 digest \(64 hexadecimal digits\), got int$",
        id="remove a number",
    ),
    pytest.param(
        lambda **kw: pool.remove("not-a-digest", **kw),
        ValueError,
        r"^sha256 must be a SHA-256 digest .*, got 'not-a-digest'$",
        id="remove a text that is no digest",
    ),
    pytest.param(
        lambda **kw: pool.remove("../" + "a" * 61, **kw),
        ValueError,
        r"^sha256 must be a SHA-256 digest",
        id="remove a path of digest length",
    ),
    pytest.param(
        lambda **kw: pool.remove("a" * 65, **kw),
        ValueError,
        r"^sha256 must be a SHA-256 digest",
        id="remove one digit too many",
    ),
    pytest.param(
        lambda **kw: pool.share(shas=[D1, "xyz"], **kw),
        ValueError,
        r"^shas\[1\] must be a SHA-256 digest .*, got 'xyz'$",
        id="share a text that is no digest",
    ),
    pytest.param(
        lambda **kw: pool.list_items(org_id="", **kw),
        ValueError,
        r"^org_id must be a non-empty str, got an empty str$",
        id="list_items an empty org_id",
    ),
    pytest.param(
        lambda **kw: pool.share(shas=[D1], org_id="", **kw),
        ValueError,
        r"^org_id must be a non-empty str, got an empty str$",
        id="share an empty org_id",
    ),
    pytest.param(
        lambda **kw: pool.list_items(api_key="", api_url=kw["api_url"]),
        ValueError,
        r"^api_key must be a non-empty str, got an empty str$",
        id="list_items an empty key",
    ),
    pytest.param(
        lambda **kw: pool.list_items(api_key="sk-live-7f3a9c2e5b\n", api_url=kw["api_url"]),
        ValueError,
        r"^api_key must be printable ASCII without white space; character 19 of 19 is U\+000A$",
        id="list_items a key read from a file",
    ),
    pytest.param(
        lambda **kw: pool.list_datasets(api_key="sk live", api_url=kw["api_url"]),
        ValueError,
        r"^api_key must be printable ASCII without white space; character 3 of 7 is U\+0020$",
        id="a key with a space",
    ),
    pytest.param(
        lambda **kw: pool.list_items(api_url="not a url", api_key=kw["api_key"]),
        ValueError,
        r"^api_url must be an http or https URL \(its text is not shown: it may be the API key\)$",
        id="list_items a URL that is none",
    ),
    pytest.param(
        lambda **kw: pool.remove(None, **kw),
        TypeError,
        r"^sha256 .* got NoneType$",
        id="remove None",
    ),
    pytest.param(
        lambda **kw: pool.remove(True, **kw), TypeError, r"^sha256 .* got bool$", id="remove a bool"
    ),
    pytest.param(
        lambda **kw: pool.remove("\ud800", **kw),
        ValueError,
        r"^sha256 must be a SHA-256 digest .*, got '\\ud800'$",
        id="remove a lone surrogate",
    ),
    pytest.param(
        lambda **kw: pool.get_dataset("", **kw),
        ValueError,
        r"^dataset_id must be a "
        r"non-empty str or an int, got an empty str$",
        id="get_dataset on the list path",
    ),
    pytest.param(
        lambda **kw: pool.get_environment("", **kw),
        ValueError,
        r"^name_or_id must",
        id="get_environment on the list path",
    ),
    pytest.param(
        lambda **kw: pool.get_environment(b"train", **kw),
        TypeError,
        r"^name_or_id .* got bytes$",
        id="get_environment bytes",
    ),
    pytest.param(
        lambda **kw: pool.delete_environment("", **kw),
        ValueError,
        r"^name_or_id must",
        id="delete_environment on the collection path",
    ),
    pytest.param(
        lambda **kw: pool.delete_environment(None, **kw),
        TypeError,
        r"^name_or_id must be a non-empty str or an int, got NoneType$",
        id="delete_environment None",
    ),
    pytest.param(
        lambda **kw: pool.share(shas="abc", **kw),
        TypeError,
        r"^shas must be a list of str, got str$",
        id="share a text as shas",
    ),
    pytest.param(
        lambda **kw: pool.share(shas=b"abc", **kw),
        TypeError,
        r"^shas must be a list of str, got bytes$",
        id="share bytes as shas",
    ),
    pytest.param(
        lambda **kw: pool.share(shas=["ab", 3], **kw),
        TypeError,
        r"^shas must be a list of str, got int at index 1$",
        id="share a number as a sha",
    ),
    pytest.param(
        lambda **kw: pool.share(shas=["ab", ""], **kw),
        ValueError,
        r"^shas must be a list of non-empty str, got an empty str at index 1$",
        id="share an empty sha",
    ),
    pytest.param(
        lambda **kw: pool.share(job_id="j", relpaths="a.txt", **kw),
        TypeError,
        r"^relpaths must be a list of str, got str$",
        id="share a text as relpaths",
    ),
    pytest.param(
        lambda **kw: pool.share(relpaths=["a"], **kw),
        ValueError,
        r"^share\(\) needs at least one of: shas, job_id, stash$",
        id="share relpaths without a job",
    ),
    pytest.param(
        lambda **kw: pool.share(dataset="ds", **kw),
        ValueError,
        r"^share\(\) needs at least one of: shas, job_id, stash$",
        id="share only a dataset name",
    ),
    pytest.param(
        lambda **kw: pool.share(stash=["dk-1"], **kw),
        TypeError,
        r"^stash must be a str, got list$",
        id="share a list as stash",
    ),
    pytest.param(
        lambda **kw: pool.share(job_id=True, **kw),
        TypeError,
        r"^job_id must be a str or an int, got bool$",
        id="share a bool job id",
    ),
    pytest.param(
        lambda **kw: pool.save_environment(None, **kw),
        TypeError,
        r"^name must be a non-empty str, got NoneType$",
        id="save_environment without a name",
    ),
    pytest.param(
        lambda **kw: pool.save_environment("", **kw),
        ValueError,
        r"^name must be a non-empty str, got an empty str$",
        id="save_environment with an empty name",
    ),
    pytest.param(
        lambda **kw: pool.save_environment("e", pip_packages=b"numpy", **kw),
        TypeError,
        r"^pip_packages must be a list of str, got bytes$",
        id="save_environment bytes",
    ),
    pytest.param(
        lambda **kw: pool.save_environment("e", pip_packages=["numpy", None], **kw),
        TypeError,
        r"^pip_packages must be a list of str, got NoneType at index 1$",
        id="save_environment a None package",
    ),
    pytest.param(
        lambda **kw: pool.fetch_dataset_entries(None, **kw),
        TypeError,
        r"^name_or_id must be a non-empty str, got NoneType$",
        id="fetch_dataset_entries None",
    ),
    pytest.param(
        lambda **kw: pool.list_datasets(api_key=123, api_url=kw["api_url"]),
        TypeError,
        r"^api_key must be a non-empty str, got int$",
        id="a number as the key",
    ),
    pytest.param(
        lambda **kw: pool.list_environments(api_key=kw["api_key"], api_url=b"http://x"),
        TypeError,
        r"^api_url must be an http or https URL, got bytes$",
        id="bytes as the URL",
    ),
    pytest.param(
        lambda **kw: pool.fetch_dataset_entries("", **kw),
        ValueError,
        r"^name_or_id must be a non-empty str, got an empty str$",
        id="fetch_dataset_entries an empty name",
    ),
    pytest.param(
        lambda **kw: pool.list_items(limit="10", **kw),
        TypeError,
        r"^limit must be an int >= 0, got str$",
        id="limit as text",
    ),
    pytest.param(
        lambda **kw: pool.list_items(limit=-1, **kw),
        ValueError,
        r"^limit must be an int >= 0, got -1$",
        id="negative limit",
    ),
    pytest.param(
        lambda **kw: pool.list_items(limit=2.5, **kw),
        TypeError,
        r"^limit must be an int >= 0, got float$",
        id="fractional limit",
    ),
    pytest.param(
        lambda **kw: pool.list_items(limit=True, **kw),
        TypeError,
        r"^limit must be an int >= 0, got bool$",
        id="bool limit",
    ),
    pytest.param(
        lambda **kw: pool.list_items(limit=10**20, **kw),
        ValueError,
        r"^limit must be below 2\*\*63, got 100000000000000000000$",
        id="limit beyond 64 bits",
    ),
    pytest.param(
        lambda **kw: pool.list_items(offset=2**63, **kw),
        ValueError,
        r"^offset must be below 2\*\*63, got 9223372036854775808$",
        id="offset beyond 64 bits",
    ),
    pytest.param(
        lambda **kw: pool.list_items(offset=-1, **kw),
        ValueError,
        r"^offset must be an int >= 0, got -1$",
        id="negative offset",
    ),
    pytest.param(
        lambda **kw: pool.list_items(offset=None, **kw),
        TypeError,
        r"^offset must be an int >= 0, got NoneType$",
        id="offset None",
    ),
    pytest.param(
        lambda **kw: pool.list_items(sort="", **kw),
        ValueError,
        r"^sort must be a non-empty str, got an empty str$",
        id="empty sort",
    ),
    pytest.param(
        lambda **kw: pool.list_items(sort=1, **kw),
        TypeError,
        r"^sort must be a non-empty str, got int$",
        id="sort a number",
    ),
    pytest.param(
        lambda **kw: pool.share(shas=[D1], org_id=7, **kw),
        TypeError,
        r"^org_id must be a non-empty str, got int$",
        id="share a number as org_id",
    ),
    pytest.param(
        lambda **kw: pool.list_datasets(timeout=0, **kw),
        ValueError,
        r"^timeout must be a positive number, got 0$",
        id="zero timeout",
    ),
    pytest.param(
        lambda **kw: pool.list_datasets(timeout="30", **kw),
        TypeError,
        r"^timeout must be a positive number, got str$",
        id="timeout as text",
    ),
    pytest.param(
        lambda **kw: pool.get_dataset("d", timeout=float("nan"), **kw),
        ValueError,
        r"^timeout must be a positive number, got nan$",
        id="timeout nan",
    ),
    pytest.param(
        lambda **kw: pool.list_environments(api_key=kw["api_key"], api_url=""),
        ValueError,
        r"^api_url must be a non-empty str, got an empty str$",
        id="an empty URL",
    ),
    pytest.param(
        lambda **kw: pool.save_environment("e", python_version=3.10, **kw),
        TypeError,
        r"^python_version must be a str or None, got float$",
        id="save_environment a version as a number",
    ),
    pytest.param(
        lambda **kw: pool.save_environment("e", base_image=1, **kw),
        TypeError,
        r"^base_image must be a str or None, got int$",
        id="save_environment base image",
    ),
]


@pytest.mark.parametrize("call, error, message", REFUSED)
def test_plain_mistakes_are_refused_before_any_request(
    fake_service, creds, httpx_calls, call, error, message
):
    for method in ("GET", "POST", "DELETE"):
        fake_service.route(method, r".*", json={"datasets": []})
    with pytest.raises(error, match=message):
        call(**creds)
    assert fake_service.requests == [] and httpx_calls == []


def test_merge_environment_refuses_a_version_as_a_number():
    with pytest.raises(TypeError, match=r"^python_version must be a str or None, got float$"):
        pool.merge_environment({"pip_packages": [], "python_version": "3.11"}, None, 3.10)


def test_empty_url_variable_counts_as_unset(monkeypatch, fake_service, creds):
    fake_service.route("GET", r".*", json={"datasets": []})
    monkeypatch.setenv("NUBERA_API_URL", "")
    monkeypatch.setattr(pool, "DEFAULT_API_URL", creds["api_url"])
    assert pool.list_datasets(api_key=creds["api_key"]) == {"datasets": []}
    assert len(fake_service.requests) == 1
