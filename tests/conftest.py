"""Shared fixtures: the fake service, the object store and fresh interpreters."""
from __future__ import annotations

import os

import pytest

from fakes.object_store import ObjectStore
from fakes.service import FakeService
from fakes.subproc import run_python as _run_python


@pytest.fixture
def fake_service():
    service = FakeService().start()
    try:
        yield service
    finally:
        service.close()


@pytest.fixture(scope="session")
def object_store():
    store = ObjectStore()
    try:
        yield store
    finally:
        store.close()


@pytest.fixture
def run_python():
    return _run_python


def _under_address_sanitizer() -> bool:
    try:
        with open(f"/proc/{os.getpid()}/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


def pytest_collection_modifyitems(config, items):
    # The sanitizer aborts on a failed allocation instead of raising, and its
    # shadow memory leaves no room under an address-space limit.
    if not _under_address_sanitizer():
        return
    skip = pytest.mark.skip(reason="runs out of memory on purpose: not under AddressSanitizer")
    for item in items:
        if "exhausts_memory" in item.keywords:
            item.add_marker(skip)
