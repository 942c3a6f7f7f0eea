"""Large arguments across the stand-in client's real worker: frames written
whole whatever signals arrive, and the memory an in-place call takes on
both sides of the pipe."""

from __future__ import annotations

import importlib.util
import os
import signal
import sys
import textwrap
import threading

import numpy as np
import pytest

from nubera import overflow as ov

pytestmark = pytest.mark.slow

SHIFT = """
    import os
    import numpy

    def compute_shift(arr, k):
        numpy.add(arr, k, out=arr)
        return os.getpid()

    def start():
        import sys
        from nubera.overflow import overflow
        return overflow(policy="always", verbose=False, _caller_frame=sys._getframe())
"""


@pytest.fixture
def shifting(tmp_path):
    """A user module with an in-place function, under a running monitor."""
    path = tmp_path / "large_shift.py"
    path.write_text(textwrap.dedent(SHIFT), encoding="utf-8")
    spec = importlib.util.spec_from_file_location("large_shift", path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules["large_shift"] = mod
    previous = ov._active_monitor
    spec.loader.exec_module(mod)
    mon = mod.start()
    try:
        yield mod, mon
    finally:
        mon.stop()
        ov._active_monitor = previous
        sys.modules.pop("large_shift", None)


class _Interrupter:
    """Sends a signal to one thread or process every 2 ms until stopped; past
    its deadline it kills the worker instead, so that a hung exchange ends
    (and the call falls back to a local run) rather than hanging the test."""

    def __init__(self, send, worker, deadline=120.0):
        self._send, self._worker, self._deadline = send, worker, deadline
        self._stop = threading.Event()
        self.sent = 0
        self.hung = False
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        ticks = int(self._deadline / 0.002)
        for _ in range(ticks):
            if self._stop.wait(0.002):
                return
            try:
                self._send()
                self.sent += 1
            except ProcessLookupError:
                return
        self.hung = True
        os.kill(self._worker, signal.SIGKILL)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


@pytest.mark.parametrize("target", ["worker", "caller"])
def test_an_in_place_call_comes_back_whole_under_a_stream_of_signals(shifting, target):
    mod, mon = shifting
    assert mod.compute_shift(np.zeros(4), 1.0) == mon._ostiary.worker_pid  # the worker is up
    worker = mon._ostiary.worker_pid
    arr = np.arange(4 << 20, dtype=np.float64)  # 32 MiB, there and back
    if target == "worker":  # as Ctrl-C in a terminal reaches it, or a profiler's timer

        def send():
            os.kill(worker, signal.SIGINT)

    else:  # a handler of the caller's own: its blocking writes and reads are interrupted
        main = threading.get_ident()

        def send():
            signal.pthread_kill(main, signal.SIGUSR1)

    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: None)
    try:
        with _Interrupter(send, worker) as interrupter:
            pid = mod.compute_shift(arr, 1.0)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert not interrupter.hung, "the exchange hung"
    assert interrupter.sent > 0
    assert pid == worker == mon._ostiary.worker_pid  # offloaded, not run again locally
    assert np.array_equal(arr, np.arange(4 << 20, dtype=np.float64) + 1.0)
