"""Shared fixtures: the fake service, the object stores, the fake job-workspace
API over either store, and fresh interpreters."""
from __future__ import annotations

import pytest

from fakes.object_store import ObjectStore
from fakes.service import FakeService
from fakes.strict_store import StrictStore
from fakes.workspace_api import MotoBackend, StrictBackend, WorkspaceAPI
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


@pytest.fixture
def strict_store():
    """A fresh strict store; a failure inside the store fails the test."""
    store = StrictStore().start()
    try:
        yield store
    finally:
        store.close()
    assert not store.errors, "the strict store failed:\n" + "\n".join(store.errors)


@pytest.fixture
def strict_store_factory():
    """Makes started strict stores with other options (for example
    `keep_bytes=False` or `min_part_size=5 << 20`); all are closed after the test."""
    stores = []

    def make(**options):
        store = StrictStore(**options).start()
        stores.append(store)
        return store

    yield make
    for store in stores:
        store.close()
    errors = [e for store in stores for e in store.errors]
    assert not errors, "a strict store failed:\n" + "\n".join(errors)


@pytest.fixture
def workspace_api(fake_service, strict_store):
    """The job-workspace API on `fake_service`, storing into `strict_store`."""
    return WorkspaceAPI(fake_service, StrictBackend(strict_store))


@pytest.fixture
def moto_workspace_api(fake_service, object_store):
    """The job-workspace API on `fake_service`, storing into moto."""
    return WorkspaceAPI(fake_service, MotoBackend(object_store))
