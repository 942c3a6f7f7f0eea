"""Shared fixtures: the fake service, the object stores, the fake job-workspace
API over either store, the data store and fresh interpreters."""

from __future__ import annotations

import os

import pytest

from fakes.data_store import DataStore, start_object_store
from fakes.object_store import ObjectStore
from fakes.service import FakeService
from fakes.strict_store import StrictStore
from fakes.subproc import run_python as _run_python
from fakes.workspace_api import MotoBackend, StrictBackend, WorkspaceAPI

# The transfer client fixtures (`client`, `backoffs`) of the workspace tests.
pytest_plugins = ["fakes.transfer_kit"]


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


def _under_address_sanitizer() -> bool:
    try:
        with open(f"/proc/{os.getpid()}/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


# Modules whose every test runs whole programs, worker processes or transfers
# end to end: `-m "not slow"` leaves them out for a quick run.
SLOW_MODULES = {
    "test_end_to_end.py",
    "test_transfer_resume.py",
    "test_upload_store.py",
    "test_outputs_store.py",
    "test_transports.py",
}


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.path.name in SLOW_MODULES:
            item.add_marker(pytest.mark.slow)
    # The sanitizer aborts on a failed allocation instead of raising, and its
    # shadow memory leaves no room under an address-space limit.
    if not _under_address_sanitizer():
        return
    skip = pytest.mark.skip(reason="runs out of memory on purpose: not under AddressSanitizer")
    for item in items:
        if "exhausts_memory" in item.keywords:
            item.add_marker(skip)
