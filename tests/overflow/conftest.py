"""Shared overflow fixtures: a fake client session, a hand-driven clock and a
fake GPU management library module."""

from __future__ import annotations

import sys
import types
from dataclasses import dataclass, field

import pytest


class FakeOstiary:
    """Stands in for the remote-execution client: records how it is used."""

    def __init__(self, *, enter_error=None, exit_error=None, packages=None, **kwargs):
        self.kwargs = kwargs
        self.enter_error = enter_error
        self.exit_error = exit_error
        self.packages = packages
        self.entered = 0
        self.exited = []
        self.progress = True
        self.detect_calls = []

    def __enter__(self):
        self.entered += 1
        if self.enter_error is not None:
            raise self.enter_error
        return "not-the-session"

    def __exit__(self, *exc):
        self.exited.append(exc)
        if self.exit_error is not None:
            raise self.exit_error
        return False

    def _detect_local_packages(self, func, source):
        self.detect_calls.append((func, source))
        if isinstance(self.packages, type) and issubclass(self.packages, BaseException):
            raise self.packages("detection failed")
        return self.packages


class FakeClock:
    """A clock that moves only when told to."""

    def __init__(self, now=0.0):
        self.now = float(now)

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    return FakeClock()


@pytest.fixture
def fake_ostiary():
    return FakeOstiary


@dataclass
class _Mem:
    total: object
    free: object


@dataclass
class _Proc:
    pid: int
    usedGpuMemory: object = None


@dataclass
class FakeNvml:
    """Devices as (total, free, [(pid, used), ...]); `fail` names calls that raise."""

    devices: list = field(default_factory=list)
    fail: set = field(default_factory=set)
    calls: list = field(default_factory=list)

    def module(self):
        mod = types.ModuleType("pynvml")

        def call(name, fn):
            def wrapper(*args):
                self.calls.append(name)
                if name in self.fail:
                    raise RuntimeError(f"{name} failed")
                return fn(*args)

            return wrapper

        mod.nvmlInit = call("nvmlInit", lambda: None)
        mod.nvmlShutdown = call("nvmlShutdown", lambda: None)
        mod.nvmlDeviceGetCount = call("nvmlDeviceGetCount", lambda: len(self.devices))
        mod.nvmlDeviceGetHandleByIndex = call("nvmlDeviceGetHandleByIndex", lambda i: i)
        mod.nvmlDeviceGetMemoryInfo = call(
            "nvmlDeviceGetMemoryInfo", lambda h: _Mem(self.devices[h][0], self.devices[h][1])
        )
        mod.nvmlDeviceGetComputeRunningProcesses = call(
            "nvmlDeviceGetComputeRunningProcesses",
            lambda h: [_Proc(pid, used) for pid, used in self.devices[h][2]],
        )
        return mod


@pytest.fixture
def fake_nvml(monkeypatch):
    """A fake `pynvml` in sys.modules; CUDA_VISIBLE_DEVICES left unset."""
    nvml = FakeNvml()
    monkeypatch.setitem(sys.modules, "pynvml", nvml.module())
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES", raising=False)
    return nvml
