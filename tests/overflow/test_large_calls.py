"""Large arguments across the stand-in client's real worker: frames written
whole whatever signals arrive, and the memory an in-place call takes on
both sides of the pipe."""

from __future__ import annotations

import collections
import importlib.util
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from overflow.in_process import CopyingClient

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


def _imported(tmp_path, name, source):
    """Writes `source` as the module `name` and imports it (it stays in
    sys.modules until the caller drops it)."""
    path = tmp_path / f"{name}.py"
    path.write_text(textwrap.dedent(source), encoding="utf-8")
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture
def shifting(tmp_path):
    """A user module with an in-place function, under a running monitor."""
    previous = ov._active_monitor
    mod = _imported(tmp_path, "large_shift", SHIFT)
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


# A process's memory as the kernel counts it: a line of its status file,
# and the reset of its high-water mark.
PEAK_READERS = """def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
"""

# An in-place call on a 128 MiB array in a fresh interpreter, measured from
# the kernel's high-water marks of both processes (reset just before the
# call); the worker's memory is read again once it is idle.
MEASURED = (
    """
import json
import time

import numpy as np

from nubera import overflow as ov


"""
    + PEAK_READERS
    + """


def compute_shift(arr, k):
    np.add(arr, k, out=arr)


mon = ov._OverflowMonitor(policy="always", verbose=False)
mon._cloud_execute(compute_shift, (np.zeros(4), 1.0), {})
worker = mon._ostiary.worker_pid
arr = np.full(16 << 20, 0.5)
size = arr.nbytes
base, worker_base = status("self", "VmRSS"), status(worker, "VmRSS")
reset_peak("self")
reset_peak(worker)
mon._cloud_execute(compute_shift, (arr, 1.0), {})
caller = (status("self", "VmHWM") - base) / size
in_worker = (status(worker, "VmHWM") - worker_base) / size
deadline = time.monotonic() + 30
while True:
    idle = (status(worker, "VmRSS") - worker_base) / size
    if idle < 0.5 or time.monotonic() > deadline:
        break
    time.sleep(0.05)
offloaded = mon._ostiary.worker_pid == worker
mon.stop()
print(json.dumps([caller, in_worker, idle, offloaded, bool((arr == 1.5).all())]))
"""
)


def _under_address_sanitizer():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_an_in_place_call_on_a_large_array_holds_few_copies_of_it(tmp_path):
    if _under_address_sanitizer():
        pytest.skip("the sanitizer's allocator keeps freed memory")
    script = tmp_path / "measured.py"
    script.write_text(MEASURED, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stderr
    caller, in_worker, idle, offloaded, written = json.loads(done.stdout.splitlines()[-1])
    assert offloaded and written
    # Array sizes above each side's baseline: the request or the reply, and
    # the argument or its way back; nothing of the call kept by an idle worker.
    assert caller <= 2.5
    assert in_worker <= 2.5
    assert idle < 0.5


TOUCH = """
    def compute_touch(arr):
        arr[::7] = arr[1]

    def compute_head(arr):
        arr[:4] = arr[5]

    def compute_fill(hist):
        hist["late"] = 1.0
"""


class _Meanwhile(CopyingClient):
    """Runs the call on pickled copies, as a worker would, and lets `write`
    change the caller's objects while it is away."""

    def __init__(self, write=None):
        self.write = write

    def run(self, fn, *args, **kwargs):
        result = super().run(fn, *args, **kwargs)
        if self.write is not None:
            self.write()
        return result


@pytest.fixture
def touching(tmp_path):
    mod = _imported(tmp_path, "large_touch", TOUCH)
    monitors = []

    def monitor(write=None):
        client = _Meanwhile(write)
        mon = ov._OverflowMonitor(policy="always", verbose=False, ostiary_factory=lambda: client)
        monitors.append(mon)
        return mon

    yield mod, monitor
    for mon in monitors:
        mon.stop()
    sys.modules.pop("large_touch", None)


def _filled(dtype, n):
    raw = np.random.default_rng(7).integers(0, 256, n * np.dtype(dtype).itemsize, np.uint8)
    return raw.view(dtype).copy()


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: _filled(np.float64, 1 << 18), id="float64"),
        pytest.param(lambda: _filled(np.float64, 1 << 19)[::2], id="strided view"),
        pytest.param(
            lambda: np.asfortranarray(_filled(np.int32, 1 << 18).reshape(512, -1)),
            id="Fortran order",
        ),
        pytest.param(lambda: _filled(np.complex128, 1 << 17), id="16-byte elements"),
        pytest.param(lambda: _filled("S3", 1 << 19), id="3-byte elements"),
        pytest.param(lambda: _filled([("a", "i1"), ("b", "f8")], 1 << 17), id="record"),
        pytest.param(lambda: _filled(np.float64, 1 << 10), id="small: copied as sent"),
    ],
)
def test_an_array_takes_exactly_what_the_call_changed(touching, make):
    mod, monitor = touching
    arr = make()
    expected = arr.copy()
    mod.compute_touch(expected)
    monitor()._cloud_execute(mod.compute_touch, (arr,), {})
    assert arr.tobytes() == expected.tobytes()


@pytest.mark.parametrize(
    "where, kept",
    [
        pytest.param(-1, True, id="in a part the call left alone: kept"),
        pytest.param(6, False, id="beside the call's own changes: refused"),
    ],
)
def test_a_large_array_written_here_during_the_remote_run(touching, where, kept):
    mod, monitor = touching
    arr = np.arange(1 << 18, dtype=np.float64)  # 2 MiB: digested, not copied

    def write():
        arr[where] = -1.0  # another thread, while the call is away

    expected = np.arange(1 << 18, dtype=np.float64)
    expected[where] = -1.0
    mon = monitor(write)
    if kept:
        mon._cloud_execute(mod.compute_head, (arr,), {})
        expected[:4] = 5.0
    else:
        with pytest.raises(ov._StateSyncError, match="^write-back of an object changed meanwhile$"):
            mon._cloud_execute(mod.compute_head, (arr,), {})
    assert arr.tolist() == expected.tolist()


@pytest.mark.parametrize(
    "write, kept",
    [
        pytest.param(None, True, id="left alone here: takes the call's entries in order"),
        pytest.param(
            lambda hist: hist.move_to_end("early"), False, id="reordered here meanwhile: refused"
        ),
    ],
)
def test_an_ordered_dict_reordered_here_during_the_remote_run(touching, write, kept):
    mod, monitor = touching
    hist = collections.OrderedDict(early=0.0, mid=0.5)
    mon = monitor(None if write is None else lambda: write(hist))
    if kept:
        mon._cloud_execute(mod.compute_fill, (hist,), {})
        assert list(hist.items()) == [("early", 0.0), ("mid", 0.5), ("late", 1.0)]
    else:
        with pytest.raises(ov._StateSyncError, match="^write-back of an object changed meanwhile$"):
            mon._cloud_execute(mod.compute_fill, (hist,), {})
        assert list(hist.items()) == [("mid", 0.5), ("early", 0.0)]


# Calls on a large global array and on one held by an argument the call
# cannot write back, in a fresh interpreter: the worker's check compares them
# with the request's bytes, before and after the call; the high-water mark
# of the worker is read around the call that changes nothing.
POKED = (
    """
import json

import numpy as np

from nubera import overflow as ov

FIELD = np.random.default_rng(3).random(5 << 20)  # 40 MiB, sent with the function


"""
    + PEAK_READERS
    + """


def poke(at):
    if at is not None:
        FIELD.view(np.uint8)[at] ^= 1
    return float(FIELD[0])


def poke_held(held, at):
    if at is not None:
        held[0].view(np.uint8)[at] ^= 1
    return float(held[0][0])


def outcome(func, *args):
    try:
        return ["ok", mon._cloud_execute(func, args, {})]
    except ov._StateSyncError as exc:
        return ["refused", str(exc)]


mon = ov._OverflowMonitor(policy="always", verbose=False)
mon._cloud_execute(poke, (None,), {})
worker = mon._ostiary.worker_pid
size = FIELD.nbytes
base = status(worker, "VmRSS")
reset_peak(worker)
kept = outcome(poke, None)
peak = (status(worker, "VmHWM") - base) / size
held = (np.random.default_rng(4).random(5 << 20),)
places = [0, size // 2, size - 1]
out = {
    "global": [kept] + [outcome(poke, at) for at in places],
    "argument": [outcome(poke_held, held, None)] + [outcome(poke_held, held, at) for at in places],
}
out["peak"] = peak
out["offloaded"] = mon._ostiary.worker_pid == worker
mon.stop()
print(json.dumps(out))
"""
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_a_one_byte_change_to_a_large_value_sent_with_the_call_is_seen(tmp_path):
    script = tmp_path / "poked.py"
    script.write_text(POKED, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["offloaded"]
    for case, what in [("global", "global FIELD"), ("argument", "argument 0")]:
        first, *changed = out[case]
        assert first[0] == "ok"
        assert changed == [["refused", f"worker state changed {what}"]] * 3
    if not _under_address_sanitizer():
        # the request's bytes and the array unpickled from them, no more
        assert out["peak"] <= 2.5
