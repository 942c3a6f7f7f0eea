"""Fixtures shared by the transfer client's tests: backoff pauses recorded
instead of slept, a client per test, and blobs on disk with their digests.
Import the fixtures by name into a test module to use them."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path

import pytest

import nubera.workspace as ws


@pytest.fixture
def backoffs(monkeypatch):
    """The attempt indexes that _sleep_backoff was called with; no pause."""
    calls: list[int] = []
    monkeypatch.setattr(ws, "_sleep_backoff", calls.append)
    return calls


@pytest.fixture
def client(fake_service):
    with ws.WorkspaceClient(fake_service.url, fake_service.api_key, timeout=20.0) as c:
        yield c


def flip_byte(data: bytes, at: int) -> bytes:
    """`data` with the byte at `at` changed (a fixed replacement byte would
    leave random data unchanged once in 256 runs)."""
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1 :]


def make_blob(directory: Path, size: int, name: str = "blob.bin") -> tuple[Path, bytes, str]:
    data = os.urandom(size)
    path = directory / name
    path.write_bytes(data)
    return path, data, hashlib.sha256(data).hexdigest()
