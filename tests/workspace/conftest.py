"""Fixtures of the workspace tests: a private hash-cache directory per test."""

from __future__ import annotations

import pytest


@pytest.fixture(autouse=True)
def cache_dir(tmp_path, monkeypatch):
    path = tmp_path / "cache"
    monkeypatch.setenv("NUBERA_CACHE_DIR", str(path))
    return path
