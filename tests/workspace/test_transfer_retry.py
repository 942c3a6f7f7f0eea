"""The transfer retry rules: which failures are transient, which mean an
expired presigned URL or a vanished multipart upload, and the backoff."""

from __future__ import annotations

import random
import time

import httpx
import pytest

import nubera.workspace as ws


def _status_error(status: int, body: bytes = b"") -> httpx.HTTPStatusError:
    req = httpx.Request("PUT", "http://store/k?X-Amz-Signature=abc")
    resp = httpx.Response(status, content=body, request=req)
    return httpx.HTTPStatusError("failed", request=req, response=resp)


class _Unreadable:
    status_code = 403

    @property
    def text(self):
        raise UnicodeDecodeError("utf-8", b"", 0, 1, "bad")


class _WithResponse(Exception):
    def __init__(self, response):
        super().__init__("x")
        self.response = response


@pytest.mark.parametrize(
    "exc,transient",
    [
        pytest.param(_status_error(500), True, id="500"),
        pytest.param(_status_error(503), True, id="503"),
        pytest.param(_status_error(599), True, id="599"),
        pytest.param(_status_error(408), True, id="408"),
        pytest.param(_status_error(429), True, id="429"),
        pytest.param(_status_error(499), False, id="499"),
        pytest.param(_status_error(600), False, id="600"),
        pytest.param(_status_error(404), False, id="404"),
        pytest.param(_status_error(400), False, id="400"),
        pytest.param(_status_error(403), False, id="403"),
        pytest.param(httpx.ReadTimeout("t"), True, id="read-timeout"),
        pytest.param(httpx.ConnectError("c"), True, id="connect-error"),
        pytest.param(httpx.RemoteProtocolError("p"), True, id="protocol-error"),
        pytest.param(RuntimeError("r"), False, id="runtime-error"),
        pytest.param(FileNotFoundError("f"), False, id="file-error"),
        pytest.param(_WithResponse(None), False, id="response-none-judged-by-type"),
    ],
)
def test_is_transient_http(exc, transient):
    assert ws._is_transient_http(exc) is transient


@pytest.mark.parametrize(
    "exc,expired",
    [
        pytest.param(_status_error(400), True, id="400-empty"),
        pytest.param(
            _status_error(400, b"<Error><Code>InvalidArgument</Code></Error>"),
            True,
            id="400-plain-xml",
        ),
        pytest.param(
            _status_error(403, b"<Code>AccessDenied</Code><Message>Request has expired</Message>"),
            True,
            id="403-request-has-expired",
        ),
        pytest.param(
            _status_error(403, b"<Code>SIGNATUREDOESNOTMATCH</Code>"),
            True,
            id="403-marker-upper-case",
        ),
        pytest.param(_status_error(403, b"<Code>AccessDenied</Code>"), False, id="403-denied"),
        pytest.param(_WithResponse(_Unreadable()), False, id="403-unreadable"),
        pytest.param(_status_error(404, b"expired"), False, id="404-with-marker"),
        pytest.param(httpx.ConnectError("expired"), False, id="no-status"),
    ],
)
def test_is_expired_url(exc, expired):
    assert ws._is_expired_url(exc) is expired


@pytest.mark.parametrize(
    "exc,gone",
    [
        pytest.param(_status_error(404), True, id="404"),
        pytest.param(RuntimeError("<Code>NoSuchUpload</Code>"), True, id="text-any-case"),
        pytest.param(_status_error(400, b"NoSuchUpload"), False, id="body-not-read"),
        pytest.param(_status_error(500), False, id="500"),
    ],
)
def test_is_no_such_upload(exc, gone):
    assert ws._is_no_such_upload(exc) is gone


@pytest.mark.parametrize(
    "attempt,low,high",
    [
        pytest.param(0, 0.25, 0.5, id="first"),
        pytest.param(3, 2.0, 4.0, id="fourth"),
        pytest.param(10, 15.0, 30.0, id="capped"),
        pytest.param(5000, 15.0, 30.0, id="huge-index"),
    ],
)
def test_sleep_backoff_range(monkeypatch, attempt, low, high):
    slept = []
    monkeypatch.setattr(time, "sleep", slept.append)
    for r in (0.0, 0.999999):
        monkeypatch.setattr(random, "random", lambda r=r: r)
        ws._sleep_backoff(attempt)
    assert slept[0] == pytest.approx(low) and low <= slept[1] < high
