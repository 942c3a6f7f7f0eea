"""Shared fixtures: the fake service, the object store, the data store and
fresh interpreters."""
from __future__ import annotations

import pytest

from fakes.data_store import DataStore, start_object_store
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


@pytest.fixture(scope="session")
def data_object_store():
    """moto behind the data store; it takes multipart parts of any size."""
    store = start_object_store()
    try:
        yield store
    finally:
        store.close()


@pytest.fixture
def data_store(fake_service, data_object_store):
    """The data-store API on a fresh fake service; its objects live under a
    prefix of their own in the shared moto."""
    store = DataStore(fake_service, data_object_store)
    try:
        yield store
    finally:
        store.close()
    assert not store.errors, f"the fake data store failed: {store.errors!r}"


@pytest.fixture
def make_data_store(data_object_store):
    """Builds data stores with options (`proxy`, `key_factory`,
    `trust_listed_etags`, `redirect_status`), each on a fake service of its own."""
    made: list[tuple[FakeService, DataStore]] = []

    def make(**options) -> DataStore:
        service = FakeService().start()
        made.append((service, DataStore(service, data_object_store, **options)))
        return made[-1][1]

    try:
        yield make
    finally:
        for service, store in made:
            store.close()
            service.close()
    errors = [e for _, store in made for e in store.errors]
    assert not errors, f"the fake data store failed: {errors!r}"


@pytest.fixture
def run_python():
    return _run_python
