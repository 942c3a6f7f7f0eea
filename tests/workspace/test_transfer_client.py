"""WorkspaceClient: its fields and two HTTP clients, the job workspace calls and
the presign and multipart endpoint calls, against the fake service."""

from __future__ import annotations

import os
import threading

import httpx
import pytest

import nubera.workspace as ws
from nubera.workspace import WorkspaceClient


def _client(service, **kw) -> WorkspaceClient:
    return WorkspaceClient(service.url, service.api_key, **kw)


@pytest.mark.parametrize(
    "given,kept",
    [
        pytest.param("http://h//", "http://h", id="two-trailing-slashes"),
        pytest.param("http://h/api", "http://h/api", id="no-trailing-slash"),
    ],
)
def test_api_url_loses_trailing_slashes(given, kept):
    c = WorkspaceClient(given, "k")
    assert c.api_url == kept
    assert list(vars(c)) == [
        "api_url",
        "api_key",
        "timeout",
        "progress",
        "_transfer_client",
        "_transfer_client_lock",
        "_api_client",
        "_api_client_lock",
    ]
    assert c._api_client is None and c._transfer_client is None


def test_api_url_that_is_not_text_fails_in_the_constructor():
    with pytest.raises(TypeError):
        WorkspaceClient(b"http://h/", "k")


@pytest.mark.parametrize(
    "api_key, error, message",
    [
        pytest.param(
            None,
            TypeError,
            r"^api_key must be a non-empty str, got NoneType$",
            id="None: would send 'Bearer None'",
        ),
        pytest.param(
            "", ValueError, r"^api_key must be a non-empty str, got an empty str$", id="empty"
        ),
        pytest.param(b"k", TypeError, r"^api_key must be a non-empty str, got bytes$", id="bytes"),
        pytest.param(7, TypeError, r"^api_key must be a non-empty str, got int$", id="a number"),
        pytest.param(
            "k\ud800",
            ValueError,
            r"^api_key must be printable ASCII without white space; character 2 of 2 is U\+D800$",
            id="a lone surrogate",
        ),
    ],
)
def test_api_key_that_is_not_a_non_empty_text_fails_in_the_constructor(api_key, error, message):
    with pytest.raises(error, match=message):
        WorkspaceClient("http://h", api_key)


def test_concurrent_first_users_share_one_client(monkeypatch):
    for name in [n for n in os.environ if n.lower().endswith("_proxy")]:
        monkeypatch.delenv(name)
    built = []
    real = httpx.Client
    gate = threading.Barrier(8)

    def counting(*a, **kw):
        built.append(kw)
        return real(*a, **kw)

    transports = []
    real_transport = httpx.HTTPTransport

    def transport(*a, **kw):
        transports.append(kw)
        return real_transport(*a, **kw)

    monkeypatch.setattr(httpx, "Client", counting)
    monkeypatch.setattr(httpx, "HTTPTransport", transport)
    c = WorkspaceClient("http://h", "k", timeout=7.5)
    got = []

    def take():
        gate.wait()
        got.append(c._api_http_client())

    threads = [threading.Thread(target=take) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(built) == 1 and len({id(x) for x in got}) == 1
    assert built[0]["timeout"] == 7.5
    assert isinstance(built[0]["transport"], real_transport)
    limits = built[0]["limits"]
    assert (limits.max_connections, limits.max_keepalive_connections, limits.keepalive_expiry) == (
        16,
        8,
        4.0,
    )
    c.timeout = 3.0
    transfer = c._transfer_http_client()
    assert built[1]["timeout"] == 3.0 and "limits" not in built[1]
    # The transfer client's transport is its own, made with the pool's limits
    # and without retries of its own.
    assert transports[1] == {"limits": transports[1]["limits"]}
    n = ws._TRANSFER_POOL_CONNECTIONS
    assert (
        transports[1]["limits"].max_connections,
        transports[1]["limits"].max_keepalive_connections,
        transports[1]["limits"].keepalive_expiry,
    ) == (n, n, 30.0)
    c.close()
    assert transfer.is_closed and got[0].is_closed


def test_close_and_reuse():
    c = WorkspaceClient("http://h", "k")
    c.close()  # never used: nothing to do
    api, transfer = c._api_http_client(), c._transfer_http_client()
    c.close()
    c.close()
    assert api.is_closed and transfer.is_closed
    assert c._api_client is None and c._transfer_client is None
    again = c._api_http_client()
    assert again is not api and not again.is_closed
    again.close()  # closed from outside: replaced at the next call
    assert c._api_http_client() is not again
    c.close()


def test_close_ignores_a_failing_client_close():
    c = WorkspaceClient("http://h", "k")

    class Broken:
        is_closed = False

        def close(self):
            raise OSError("boom")

    c._transfer_client = Broken()
    api = c._api_http_client()
    c.close()
    assert api.is_closed and c._transfer_client is None and c._api_client is None


def test_with_block_closes_and_lets_the_error_through():
    with pytest.raises(KeyError):
        with WorkspaceClient("http://h", "k") as c:
            assert isinstance(c, WorkspaceClient)
            api = c._api_http_client()
            raise KeyError("x")
    assert api.is_closed and c._api_client is None


def test_headers():
    c = WorkspaceClient("http://h", "k")
    assert list(c._headers().items()) == [
        ("Authorization", "Bearer k"),
        ("Content-Type", "application/json"),
    ]
    assert c._headers("text/plain")["Content-Type"] == "text/plain"


def test_job_calls(fake_service):
    fake_service.route("POST", "/v1/jobs/7/workspace/manifest", json={"put_urls": {}})
    fake_service.route("POST", "/v1/jobs/7/workspace/uploads/complete", json={"done": 1})
    fake_service.route("GET", "/v1/jobs/7/outputs/manifest", json={"artifacts": [1]})
    fake_service.route("POST", "/v1/jobs/7/outputs/ack", status=500, json={})
    with _client(fake_service) as c:
        assert c.post_manifest(7, {"files": [], "b": 1}) == {"put_urls": {}}
        assert c.complete_uploads(7) == {"done": 1}
        assert c.get_outputs_manifest(7) == {"artifacts": [1]}
        assert c.ack_outputs(7) is None
    post, done, read, ack = fake_service.requests
    assert post.json() == {"files": [], "b": 1}
    assert done.body == b"" and done.headers["content-type"] == "application/json"
    assert read.method == "GET" and read.headers["content-type"] == "application/json"
    assert ack.path == "/v1/jobs/7/outputs/ack"
    assert all(r.headers["authorization"] == "Bearer test-key" for r in fake_service.requests)


JOB_CALLS = [
    pytest.param(
        lambda c, j: c.post_manifest(j, {}), "POST", "/workspace/manifest", id="post_manifest"
    ),
    pytest.param(
        lambda c, j: c.complete_uploads(j),
        "POST",
        "/workspace/uploads/complete",
        id="complete_uploads",
    ),
    pytest.param(
        lambda c, j: c.get_outputs_manifest(j),
        "GET",
        "/outputs/manifest",
        id="get_outputs_manifest",
    ),
    pytest.param(lambda c, j: c.ack_outputs(j), "POST", "/outputs/ack", id="ack_outputs"),
]


@pytest.mark.parametrize("call,method,suffix", JOB_CALLS)
@pytest.mark.parametrize(
    "job_id,segment",
    [
        pytest.param("a/../b", "a%2F..%2Fb", id="dot-dot-between-slashes"),
        pytest.param("..", "%2E%2E", id="dot-dot-alone"),
        pytest.param("j?x=1#f", "j%3Fx%3D1%23f", id="query-and-fragment"),
        pytest.param("r\u00e9sum\u00e9 1", "r%C3%A9sum%C3%A9%201", id="non-ascii-and-space"),
        pytest.param(7, "7", id="int"),
    ],
)
def test_job_id_is_one_encoded_path_segment(fake_service, call, method, suffix, job_id, segment):
    fake_service.route(method, ".*", json={})
    with _client(fake_service) as c:
        call(c, job_id)
    (req,) = fake_service.requests
    assert req.target == f"/v1/jobs/{segment}{suffix}"


@pytest.mark.parametrize("call,method,suffix", JOB_CALLS)
@pytest.mark.parametrize(
    "job_id,error",
    [
        pytest.param(None, TypeError, id="None"),
        pytest.param(True, TypeError, id="bool"),
        pytest.param(1.0, TypeError, id="float"),
        pytest.param(b"j", TypeError, id="bytes"),
        pytest.param("", ValueError, id="empty"),
        pytest.param("\udc80", ValueError, id="lone-surrogate"),
    ],
)
def test_bad_job_id_fails_before_any_request(fake_service, call, method, suffix, job_id, error):
    with _client(fake_service) as c:
        with pytest.raises(error, match="job_id"):
            call(c, job_id)
        assert c._api_client is None
    assert fake_service.requests == []


def test_outputs_manifest_404_is_empty_and_500_raises(fake_service):
    with _client(fake_service) as c:
        assert c.get_outputs_manifest("j") == {"artifacts": []}
        fake_service.route("GET", "/v1/jobs/j/outputs/manifest", status=500, json={})
        with pytest.raises(httpx.HTTPStatusError) as err:
            c.get_outputs_manifest("j")
        assert err.value.response.status_code == 500


def test_best_effort_calls_ignore_an_unreachable_service():
    with WorkspaceClient("http://127.0.0.1:9", "k") as c:
        assert c.ack_outputs("j") is None
        assert c.multipart_abort("/abort", "s", "u") is None


def test_post_manifest_status_error(fake_service):
    fake_service.route("POST", "/v1/jobs/j/workspace/manifest", status=422, json={})
    with _client(fake_service) as c, pytest.raises(httpx.HTTPStatusError):
        c.post_manifest("j", {})


def test_download_artifact(fake_service):
    fake_service.route("GET", "/blob", body=b"abc", auth=False)
    fake_service.route("GET", "/gone", status=404, auth=False)
    with _client(fake_service) as c:
        assert c.download_artifact(fake_service.url + "/blob") == b"abc"
        with pytest.raises(httpx.HTTPStatusError) as err:
            c.download_artifact(fake_service.url + "/gone?X-Amz-Signature=secret")
    assert "authorization" not in fake_service.requests[0].headers
    assert "secret" not in str(err.value) and err.value.response.status_code == 404


# -- presign and multipart endpoints ------------------------------------------


def test_endpoint_bodies(fake_service):
    fake_service.route("POST", "/up/.*", json={"urls": {"1": "u1"}, "skip": ["x"]})
    with _client(fake_service) as c:
        assert c.presign_blobs("/up/presign", ["a", "b"]) == {"urls": {"1": "u1"}, "skip": ["x"]}
        assert c.multipart_create("/up/create", "s")["skip"] == ["x"]
        assert c.multipart_presign_parts("/up/parts", "s", "u", [1, 2]) == {"1": "u1"}
        c.multipart_presign_parts("/up/parts", "s", "u", [3], checksums={})
        c.multipart_presign_parts("/up/parts", "s", "u", [4], checksums={"4": "ck"})
        c.multipart_complete("/up/complete", "s", "u", [{"PartNumber": 2}, {"PartNumber": 1}])
        assert c.multipart_abort("/up/abort", "s", "u") is None
    bodies = [r.json() for r in fake_service.requests]
    assert bodies[0] == {"shas": ["a", "b"]}
    assert bodies[1] == {"sha": "s"}
    assert list(bodies[2]) == ["sha", "upload_id", "part_numbers"]
    assert "checksums" not in bodies[3]
    assert list(bodies[4]) == ["sha", "upload_id", "part_numbers", "checksums"]
    assert bodies[5]["parts"] == [{"PartNumber": 2}, {"PartNumber": 1}]
    assert bodies[6] == {"sha": "s", "upload_id": "u"}
    assert [r.path for r in fake_service.requests][-1] == "/up/abort"


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(None, id="null"),
        pytest.param({}, id="empty-object"),
        pytest.param({"other": 1}, id="no-urls"),
    ],
)
def test_presign_parts_without_urls_gives_an_empty_map(fake_service, answer):
    fake_service.route("POST", "/p", json=answer, body=b"null" if answer is None else b"")
    with _client(fake_service) as c:
        assert c.multipart_presign_parts("/p", "s", "u", [1]) == {}


@pytest.mark.parametrize("status", [404, 500])
def test_abort_ignores_failures(fake_service, status):
    fake_service.route("POST", "/abort", status=status, json={})
    with _client(fake_service) as c:
        assert c.multipart_abort("/abort", "s", "u") is None


@pytest.mark.parametrize(
    "endpoint",
    [
        pytest.param("//evil.example/x", id="network-path"),
        pytest.param("@evil.example/x", id="userinfo"),
        pytest.param(":8080/x", id="port"),
        pytest.param("x/y", id="relative"),
        pytest.param("", id="empty"),
        pytest.param("/\\evil.example", id="backslash"),
    ],
)
def test_an_endpoint_that_could_leave_the_api_host_is_refused(fake_service, endpoint):
    with _client(fake_service) as c:
        for call in (
            lambda: c.presign_blobs(endpoint, ["a"]),
            lambda: c.multipart_create(endpoint, "s"),
            lambda: c.multipart_presign_parts(endpoint, "s", "u", [1]),
            lambda: c.multipart_complete(endpoint, "s", "u", []),
        ):
            with pytest.raises(ValueError, match="must be a path"):
                call()
        assert c.multipart_abort(endpoint, "s", "u") is None
    assert fake_service.requests == []


def test_endpoint_status_error_propagates(fake_service):
    fake_service.route("POST", "/create", status=409, json={})
    with _client(fake_service) as c, pytest.raises(httpx.HTTPStatusError):
        c.multipart_create("/create", "s")
