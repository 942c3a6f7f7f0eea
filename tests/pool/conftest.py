"""Fixtures of the team pool tests: a clean credential environment, the
fake service's credentials and a spy on httpx's module-level functions."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import httpx
import pytest

CREDENTIAL_VARS = ("NUBERA_API_KEY", "OSTIARY_API_KEY", "NUBERA_API_URL")


@pytest.fixture(autouse=True)
def clean_credentials(monkeypatch):
    """The developer's own key must never reach a test request."""
    for name in CREDENTIAL_VARS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def creds(fake_service):
    return {"api_key": fake_service.api_key, "api_url": fake_service.url}


@dataclass
class HttpxCall:
    function: str
    url: str
    args: tuple
    kwargs: list[tuple[str, Any]]  # in the order they were passed

    @property
    def keywords(self) -> list[str]:
        return [name for name, _ in self.kwargs]

    def kw(self, name: str) -> Any:
        return dict(self.kwargs)[name]


@pytest.fixture
def httpx_calls(monkeypatch):
    """Records every httpx.get/post/delete call, then lets it through."""
    calls: list[HttpxCall] = []
    for name in ("get", "post", "delete"):
        real = getattr(httpx, name)

        def spy(url, *args, _real=real, _name=name, **kwargs):
            calls.append(HttpxCall(_name, url, args, list(kwargs.items())))
            return _real(url, *args, **kwargs)

        monkeypatch.setattr(httpx, name, spy)
    return calls
