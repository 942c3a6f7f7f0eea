"""The request frame: which key and base URL are used, the error mapping of
replies, and what reaches the caller unchanged."""

from __future__ import annotations

import json
import sys

import httpx
import pytest

from fakes.service import Reply
from nubera import pool

NO_KEY = (
    r"^No API key found\. Pass api_key= or set NUBERA_API_KEY\. Team pool actions "
    r"require a team-provisioned key \(or membership in exactly one organization\)\.$"
)


@pytest.mark.parametrize(
    "api_key, nubera_key, ostiary_key, expected",
    [
        pytest.param("arg", "nub", "ost", "arg", id="argument wins over both variables"),
        pytest.param(None, "nub", "ost", "nub", id="NUBERA_API_KEY before OSTIARY_API_KEY"),
        pytest.param("", None, "ost", "ost", id="empty argument falls through to OSTIARY_API_KEY"),
        pytest.param(None, "", "ost", "ost", id="empty NUBERA_API_KEY counts as unset"),
    ],
)
def test_key_resolution(monkeypatch, api_key, nubera_key, ostiary_key, expected):
    for name, value in (("NUBERA_API_KEY", nubera_key), ("OSTIARY_API_KEY", ostiary_key)):
        if value is not None:
            monkeypatch.setenv(name, value)
    assert pool._resolve_auth(api_key, "http://h") == (expected, "http://h")


@pytest.mark.parametrize(
    "api_key, nubera_key, ostiary_key, name",
    [
        pytest.param(" sk-2 ", None, None, "api_key", id="argument with spaces, not trimmed"),
        pytest.param(None, "sk-1\n", "ost", "NUBERA_API_KEY", id="variable with a line break"),
        pytest.param(None, "", "sk\t1", "OSTIARY_API_KEY", id="second variable with a tab"),
        pytest.param(None, "sk-\x7f", None, "NUBERA_API_KEY", id="a control character"),
        pytest.param(None, "sk-é", None, "NUBERA_API_KEY", id="not ASCII"),
    ],
)
def test_key_that_no_header_can_carry_is_refused_naming_its_source(
    monkeypatch, api_key, nubera_key, ostiary_key, name
):
    for variable, value in (("NUBERA_API_KEY", nubera_key), ("OSTIARY_API_KEY", ostiary_key)):
        if value is not None:
            monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError, match=rf"^{name} must be printable ASCII") as caught:
        pool._resolve_auth(api_key, "http://h")
    assert (api_key or nubera_key or ostiary_key).strip() not in str(caught.value)


@pytest.mark.parametrize("api_key", [None, ""])
def test_no_key_anywhere_raises_and_reads_no_url(monkeypatch, api_key):
    read = []

    class RecordingOs:
        @staticmethod
        def getenv(name, default=None):
            read.append(name)
            return default

    monkeypatch.setattr(pool, "os", RecordingOs)
    with pytest.raises(RuntimeError, match=NO_KEY):
        pool._resolve_auth(api_key, None)
    assert read == ["NUBERA_API_KEY", "OSTIARY_API_KEY"]


@pytest.mark.parametrize(
    "api_url, env_url, expected",
    [
        pytest.param("http://h:1///", None, "http://h:1", id="every trailing slash removed"),
        pytest.param("https://h/api/v2/", None, "https://h/api/v2", id="path prefix kept"),
        pytest.param("///", None, "", id="only slashes gives an empty base"),
        pytest.param(" http://h ", None, " http://h ", id="not trimmed"),
        pytest.param(None, "http://env/", "http://env", id="NUBERA_API_URL when no argument"),
        pytest.param("http://arg", "http://env", "http://arg", id="argument wins"),
        pytest.param("", "", pool.DEFAULT_API_URL, id="default when both are empty"),
    ],
)
def test_base_url_resolution(monkeypatch, api_url, env_url, expected):
    if env_url is not None:
        monkeypatch.setenv("NUBERA_API_URL", env_url)
    assert pool._resolve_auth("k", api_url) == ("k", expected)


def test_default_url_is_absolute_and_read_at_each_call(monkeypatch):
    assert pool.DEFAULT_API_URL.startswith("https://")
    assert not pool.DEFAULT_API_URL.endswith("/")
    monkeypatch.setattr(pool, "DEFAULT_API_URL", "http://elsewhere//")
    assert pool._resolve_auth("k", None) == ("k", "http://elsewhere")


@pytest.mark.parametrize(
    "org_id, expected",
    [
        pytest.param(None, {}, id="None"),
        pytest.param("", {}, id="empty text"),
        pytest.param(0, {}, id="zero"),
        pytest.param("0", {"org_id": "0"}, id="a zero digit is a value"),
        pytest.param("org-1", {"org_id": "org-1"}, id="text"),
    ],
)
def test_query_params(org_id, expected):
    first, second = pool._params(org_id), pool._params(org_id)
    assert first == expected and first is not second


def test_environment_is_read_at_each_request(fake_service, monkeypatch):
    fake_service.route("GET", r".*", json={"n": 1})
    monkeypatch.setenv("NUBERA_API_KEY", fake_service.api_key)
    monkeypatch.setenv("NUBERA_API_URL", fake_service.url + "/")
    assert pool.list_datasets() == {"n": 1}
    monkeypatch.setenv("NUBERA_API_KEY", "rotated")
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(401\): bad api key$"):
        pool.list_datasets()
    assert [r.headers["authorization"] for r in fake_service.requests] == [
        f"Bearer {fake_service.api_key}",
        "Bearer rotated",
    ]


def test_no_key_sends_nothing(fake_service, monkeypatch):
    monkeypatch.setenv("NUBERA_API_URL", fake_service.url)
    with pytest.raises(RuntimeError, match=NO_KEY):
        pool.share(shas=["1f" * 32], api_url=fake_service.url)
    assert fake_service.requests == []


def test_missing_httpx_is_reported_before_the_key(monkeypatch):
    monkeypatch.setitem(sys.modules, "httpx", None)
    with pytest.raises(ImportError):
        pool.list_environments()
    # the local helpers need no HTTP library
    assert pool.parse_requirements_text("a\n") == (["a"], [])


def test_frame_helpers_are_looked_up_at_each_call(fake_service, creds, monkeypatch):
    fake_service.route("GET", r".*", json={"raw": True})
    monkeypatch.setattr(pool, "_params", lambda org_id: {"org_id": "forced"})
    monkeypatch.setattr(pool, "_raise_for_status", lambda resp: ("checked", resp.status_code))
    assert pool.list_environments(**creds) == ("checked", 200)
    assert fake_service.requests[0].query == {"org_id": ["forced"]}


def text_reply(status, text, content_type="text/plain"):
    return Reply(status, body=text.encode(), headers={"Content-Type": content_type})


def json_reply(status, value):
    return text_reply(status, json.dumps(value), "application/json")


@pytest.mark.parametrize(
    "reply, message",
    [
        pytest.param(
            json_reply(404, {"detail": "no such dataset"}),
            "(404): no such dataset",
            id="detail text",
        ),
        pytest.param(
            text_reply(502, "<html>bad gateway</html>"),
            "(502): <html>bad gateway</html>",
            id="body that is not JSON",
        ),
        pytest.param(text_reply(400, ""), "(400): ", id="empty body"),
        pytest.param(
            json_reply(400, {"error": "x"}),
            '(400): {"error": "x"}',
            id="object without detail gives the body text",
        ),
        pytest.param(json_reply(422, [1, 2]), "(422): [1, 2]", id="list body gives the body text"),
        pytest.param(
            json_reply(409, "conflict"), '(409): "conflict"', id="text body gives the body text"
        ),
        pytest.param(json_reply(500, {"detail": None}), "(500): None", id="null detail"),
        pytest.param(
            json_reply(422, {"detail": [{"loc": ["body"], "msg": "bad"}]}),
            "(422): [{'loc': ['body'], 'msg': 'bad'}]",
            id="structured detail as str()",
        ),
        pytest.param(json_reply(400, {"detail": 5}), "(400): 5", id="numeric detail"),
        pytest.param(
            json_reply(503, {"detail": "héllo ✓"}), "(503): héllo ✓", id="non-ASCII detail"
        ),
        pytest.param(
            json_reply(399, {"below": 400}), '(399): {"below": 400}', id="399 is not a success"
        ),
        pytest.param(
            json_reply(300, {"detail": "pick one"}), "(300): pick one", id="3xx with a detail"
        ),
    ],
)
def test_error_mapping(fake_service, creds, reply, message):
    fake_service.route("GET", r".*", lambda req: reply)
    with pytest.raises(RuntimeError) as raised:
        pool.list_datasets(**creds)
    assert str(raised.value) == "Pool request failed " + message
    assert raised.value.__cause__ is None and raised.value.__context__ is None


def test_wrong_key_maps_to_the_service_reply(fake_service):
    fake_service.route("GET", r".*", json={})
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(401\): bad api key$"):
        pool.list_items(api_key="wrong", api_url=fake_service.url)


@pytest.mark.parametrize(
    "reply, result",
    [
        pytest.param(json_reply(200, {"a": [1]}), {"a": [1]}, id="object"),
        pytest.param(json_reply(200, [1, "x"]), [1, "x"], id="shape not checked"),
        pytest.param(Reply(204), None, id="204 without body"),
        pytest.param(Reply(200), None, id="200 without body"),
    ],
)
def test_success_replies(fake_service, creds, reply, result):
    fake_service.route("DELETE", r".*", lambda req: reply)
    assert pool.delete_environment("e", **creds) == result


def test_success_with_a_body_that_is_not_json_is_a_malformed_answer(fake_service, creds):
    fake_service.route("GET", r".*", lambda req: text_reply(200, "ok"))
    with pytest.raises(RuntimeError) as raised:
        pool.list_environments(**creds)
    assert str(raised.value).startswith("The service's answer from /v1/")
    assert str(raised.value).endswith(" is malformed: it is not JSON (2 characters of text)")
    assert isinstance(raised.value.__cause__, json.JSONDecodeError)


def test_transport_errors_pass_unchanged(fake_service, creds):
    fake_service.route("GET", r".*", json={})
    fake_service.drop("GET", r".*")
    with pytest.raises(httpx.TransportError):
        pool.list_items(**creds)
    assert len(fake_service.requests) == 1  # no retry


def test_raise_for_status_on_a_response_object():
    request = httpx.Request("GET", "http://h/x")
    ok = httpx.Response(200, json={"k": 1}, request=request)
    assert pool._raise_for_status(ok) == {"k": 1}
    bad = httpx.Response(418, json={"detail": "teapot"}, request=request)
    with pytest.raises(RuntimeError, match=r"^Pool request failed \(418\): teapot$"):
        pool._raise_for_status(bad)


class BareReply:
    """A reply with only what the check may read: status_code, json() and text."""

    def __init__(self, status_code, text):
        self.status_code, self.text = status_code, text

    def json(self):
        return json.loads(self.text)


@pytest.mark.parametrize(
    "reply, result",
    [
        pytest.param(BareReply(200, '{"k": 1}'), {"k": 1}, id="decoded body"),
        pytest.param(BareReply(204, ""), None, id="no body"),
    ],
)
def test_raise_for_status_reads_only_status_json_and_text(reply, result):
    assert pool._raise_for_status(reply) == result


@pytest.mark.parametrize(
    "status",
    [
        pytest.param(301, id="moved permanently"),
        pytest.param(302, id="found"),
        pytest.param(304, id="not modified"),
        pytest.param(307, id="temporary redirect"),
        pytest.param(308, id="permanent redirect"),
        pytest.param(101, id="not even final"),
    ],
)
def test_only_a_2xx_reply_without_a_body_gives_none(status):
    with pytest.raises(RuntimeError, match=rf"^Pool request failed \({status}\): $"):
        pool._raise_for_status(BareReply(status, ""))


def test_raise_for_status_trusts_the_decoded_body_of_a_stand_in_reply():
    from unittest import mock

    reply = mock.MagicMock(status_code=200)
    reply.json.return_value = {"k": 1}
    assert pool._raise_for_status(reply) == {"k": 1}


def test_raise_for_status_keeps_the_decoding_error_of_a_non_empty_body():
    with pytest.raises(RuntimeError, match="is malformed: it is not JSON") as raised:
        pool._raise_for_status(BareReply(200, "ok"))
    assert raised.value.__cause__.doc == "ok"


def test_import_reads_no_setting_and_loads_no_http_library(run_python):
    result = run_python(
        """
        import sys
        sys.modules["httpx"] = None  # the module must load and parse without it
        import nubera.pool as pool
        print(sorted(n for n in vars(pool) if not n.startswith("_")))
        print(pool.merge_environment({"pip_packages": ["a"]}, ["b"]))
        try:
            pool.list_datasets(api_key="k")
        except ImportError:
            print("ImportError")
    """,
        env={"NUBERA_API_URL": "not a url", "NUBERA_API_KEY": "k"},
    )
    assert result.returncode == 0, result.stderr
    names, merged, error = result.stdout.splitlines()
    assert names == str(
        sorted(
            [
                "Any",
                "DEFAULT_API_URL",
                "Optional",
                "delete_environment",
                "fetch_dataset_entries",
                "get_dataset",
                "get_environment",
                "list_datasets",
                "list_environments",
                "list_items",
                "merge_environment",
                "os",
                "parse_requirements_text",
                "remove",
                "save_environment",
                "share",
            ]
        )
    )
    assert merged == "(['a', 'b'], None)"
    assert error == "ImportError"
