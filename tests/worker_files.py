"""The Python that the modules build in (src/nubera/<module>/worker/*.py),
loaded from the source tree as modules of their own, for unit tests that
need neither the built module nor a worker."""

from __future__ import annotations

import importlib.util
import types
from pathlib import Path

SRC = Path(__file__).resolve().parents[1] / "src" / "nubera"


def worker_file(module: str, name: str) -> Path:
    return SRC / module / "worker" / f"{name}.py"


def load_worker_file(module: str, name: str, **names: object) -> types.ModuleType:
    """Runs worker/<name>.py of `module` as a fresh module; `names` are set
    in its namespace first, as the module does when it compiles the file."""
    path = worker_file(module, name)
    spec = importlib.util.spec_from_file_location(f"_worker_{module}_{name}", path)
    assert spec is not None and spec.loader is not None
    loaded = importlib.util.module_from_spec(spec)
    vars(loaded).update(names)
    spec.loader.exec_module(loaded)
    return loaded


# The files the overflow module compiles, in this order, into the one
# namespace of its worker's state check.
STATE_CHECK_FILES = (
    "library",
    "orders",
    "caches",
    "process_state",
    "state_check",
    "check_arrays",
    "check_code",
    "check_namespaces",
    "check_settings",
    "reach",
    "effects",
)


def joined_source(files: tuple[str, ...]) -> str:
    """The text of the overflow worker's `files` as one module compiles them."""
    return "".join(worker_file("overflow", name).read_text(encoding="utf-8") for name in files)


def load_state_check() -> types.ModuleType:
    """The overflow worker's state check as the module builds it: its files
    compiled in order into one fresh module."""
    return _load_files("_worker_overflow_state_check", STATE_CHECK_FILES)


# The files the overflow module compiles, in this order, into the one
# namespace of its worker's shims.
SHIMS_FILES = (
    "library",
    "orders",
    "caches",
    "shims",
    "context",
    "caller_state",
    "records",
    "owned",
)


# Each worker module the overflow module compiles from several files, with
# those files in order.
JOINED = {"state check": STATE_CHECK_FILES, "shims": SHIMS_FILES}


def load_shims() -> types.ModuleType:
    """The overflow worker's shims as the module builds them: their files
    compiled in order into one fresh module."""
    return _load_files("_worker_overflow_shims", SHIMS_FILES)


def _load_files(module_name: str, names: tuple[str, ...]) -> types.ModuleType:
    loaded = types.ModuleType(module_name)
    for name in names:
        path = worker_file("overflow", name)
        exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), vars(loaded))
    return loaded
