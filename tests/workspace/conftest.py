"""Fixtures of the workspace tests: a private hash-cache directory per test,
and no allowance for coarse file-system clocks."""

from __future__ import annotations

import pytest

import nubera.workspace as ws


@pytest.fixture(autouse=True)
def cache_dir(tmp_path, monkeypatch):
    path = tmp_path / "cache"
    monkeypatch.setenv("NUBERA_CACHE_DIR", str(path))
    return path


@pytest.fixture(autouse=True)
def settled_files(monkeypatch):
    """The files a test makes are moments old, so with the cache's allowance
    for coarse timestamps no second build would find them cached: the tests
    of that allowance set it themselves."""
    monkeypatch.setattr(ws, "_HASH_CACHE_GRANULE_NS", 0)
