"""Shared fixtures: the fake service, the object store and fresh interpreters."""
from __future__ import annotations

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
