"""Fixtures of the stash tests: an offloader on the fake data store, small
multipart settings, a recording progress factory and the stash log; every
test's temporary directory is its own."""

from __future__ import annotations

import logging
import tempfile

import pytest

from nubera import stash


class Progress:
    """A progress object that records what it was told."""

    def __init__(self, label: str, size: int, fail: bool = False) -> None:
        self.label, self.size, self.fail = label, size, fail
        self.updates: list[int] = []
        self.closed = 0

    def update(self, sent: int) -> None:
        self.updates.append(sent)
        if self.fail:
            raise ValueError("progress display broke")

    def close(self) -> None:
        self.closed += 1
        if self.fail:
            raise ValueError("progress display broke")


class ProgressFactory:
    def __init__(self, fail: bool = False) -> None:
        self.made: list[Progress] = []
        self.fail = fail

    def __call__(self, label: str, size: int) -> Progress:
        progress = Progress(label, size, self.fail)
        self.made.append(progress)
        return progress


@pytest.fixture
def progress_factory():
    return ProgressFactory()


@pytest.fixture
def offloader(data_store, progress_factory):
    return stash.DataOffloader(
        data_store.url, data_store.api_key, size_threshold=1000, progress_factory=progress_factory
    )


@pytest.fixture
def small_parts(monkeypatch):
    """Multipart for payloads above 4 KiB, in parts of 1 KiB, no waits
    between retries beyond the first backoff step."""
    monkeypatch.setattr(stash, "_DATA_MULTIPART_THRESHOLD", 4096)
    monkeypatch.setattr(stash, "_DATA_MULTIPART_PART_SIZE", 1024)
    monkeypatch.setattr(stash, "_DATA_UPLOAD_MAX_RETRIES", 2)


@pytest.fixture
def stash_log(caplog):
    """A callable listing the stash logger's messages so far."""
    caplog.set_level(logging.DEBUG, logger="nubera.stash")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "nubera.stash"]


@pytest.fixture
def failing_progress_factory():
    return ProgressFactory(fail=True)


@pytest.fixture(autouse=True)
def own_temporary_directory(tmp_path, monkeypatch):
    """Proxies materialise in the temporary directory, here and in the
    interpreters a test starts: point it at the test's own, so a run leaves
    nothing in the system's."""
    temp = tmp_path / "tempdir"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    monkeypatch.setenv("TMPDIR", str(temp))
    return temp
