"""The resolving wrapper of nubera.stash, imported as a file: what it asks
the data API for, and what a failed fetch lets through of a presigned URL."""

from __future__ import annotations

import cloudpickle
import httpx
import pytest
from worker_files import load_worker_file


@pytest.fixture
def fetches(monkeypatch):
    """httpx.get answering every data key with its stored value."""
    asked = []

    def get(url, **kwargs):
        asked.append(url)
        request = httpx.Request("GET", url)
        return httpx.Response(200, content=cloudpickle.dumps(f"value of {url}"), request=request)

    monkeypatch.setattr(httpx, "get", get)
    return asked


@pytest.mark.parametrize(
    ("key", "segment"),
    [("plain", "plain"), ("a/b", "a%2Fb"), ("..", "%2E%2E"), (".", "%2E"), ("a?b#c", "a%3Fb%23c")],
)
def test_a_data_key_is_one_path_segment(fetches, key, segment):
    resolver = load_worker_file("stash", "resolver")
    wrapper = resolver._resolving_wrapper(lambda x: x, {0: key}, {}, "https://api.test")
    assert wrapper("stand-in") == f"value of https://api.test/v1/data/{segment}"
    assert fetches == [f"https://api.test/v1/data/{segment}"]


def test_arguments_and_keywords_are_resolved_in_place(fetches):
    resolver = load_worker_file("stash", "resolver")
    wrapper = resolver._resolving_wrapper(
        lambda *a, **k: (a, k), {1: "k1"}, {"big": "k2"}, "https://api.test"
    )
    args, kwargs = wrapper("small", None, big=None, other=3)
    assert args == ("small", "value of https://api.test/v1/data/k1")
    assert kwargs == {"big": "value of https://api.test/v1/data/k2", "other": 3}


def test_a_failed_fetch_keeps_the_presigned_query_out_of_its_text(monkeypatch):
    signed = "https://store.test/bucket/obj?X-Amz-Signature=s3cr3t&X-Amz-Expires=60"

    def get(url, **kwargs):
        return httpx.Response(403, request=httpx.Request("GET", signed))

    monkeypatch.setattr(httpx, "get", get)
    resolver = load_worker_file("stash", "resolver")
    wrapper = resolver._resolving_wrapper(lambda x: x, {0: "k"}, {}, "https://api.test")
    with pytest.raises(httpx.HTTPStatusError) as caught:
        wrapper(None)
    assert "s3cr3t" not in str(caught.value)
    assert "https://store.test/bucket/obj?<redacted>" in str(caught.value)
    assert caught.value.response.status_code == 403
