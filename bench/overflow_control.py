"""Per-call cost of the overflow engine's control services that every decided
call touches (local decision record, load query, cooldown test, local-time
bookkeeping), against straightforward interpreter-level versions of the same
rules, and the memory they keep over a million calls of one function."""

from __future__ import annotations

import sys
import time
import timeit
import tracemalloc

import nubera.overflow as ov


class PyDecision:
    __slots__ = ("action", "reason")

    def __init__(self, action, reason):
        self.action = action
        self.reason = reason


class PyControl:
    """The same rules written as a plain class."""

    def __init__(self, gate):
        self._load_gate = gate
        self._ostiary = None
        self._ostiary_retry_at = 0.0
        self._clock = time.monotonic
        self.min_seconds = 2.0
        self._observed_seconds = {}
        self._benefit_ok = set()
        self._demoted = set()
        self._relaxed_cache = {}

    def _under_pressure(self):
        gate = self._load_gate
        return False if gate is None else gate.sustained_overloaded()

    def _in_cooldown(self):
        if self._ostiary is not None:
            return False
        return self._clock() < self._ostiary_retry_at

    def _record_local_time(self, func, sig, dt, reason):
        self._observed_seconds[sig] = dt
        if dt >= self.min_seconds:
            self._benefit_ok.add(sig)
            self._demoted.discard(sig)
        elif (
            reason is ov.Reason.UNPROVEN
            and sig not in self._benefit_ok
            and self._relaxed_cache.get(sig)
        ):
            self._demoted.add(sig)


def best_us(stmt, number=200_000, repeat=5):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number * 1e6


def main():
    gate = ov._LoadGate(time.monotonic, sample_source=lambda: (0.0, 0.0))
    native = ov._OverflowMonitor(policy="off")
    native._load_gate = gate
    python = PyControl(gate)
    reason = ov.Reason.NOT_HEAVY
    sig = ("file.py", "crunch", 1)

    rows = [
        ("local decision", lambda: ov._local(reason), lambda: PyDecision(ov.Action.LOCAL, reason)),
        ("load query", native._under_pressure, python._under_pressure),
        ("cooldown test", native._in_cooldown, python._in_cooldown),
        (
            "local-time record",
            lambda: native._record_local_time(None, sig, 0.001, reason),
            lambda: python._record_local_time(None, sig, 0.001, reason),
        ),
    ]
    print(f"Python {sys.version.split()[0]}")
    print(f"{'operation':<20} {'native µs':>10} {'python µs':>10} {'python/native':>14}")
    for name, fast, slow in rows:
        n, p = best_us(fast), best_us(slow)
        print(f"{name:<20} {n:>10.3f} {p:>10.3f} {p / n:>14.2f}")

    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(1_000_000):
        native._record_local_time(None, sig, 0.001, reason)
    after = tracemalloc.get_traced_memory()[0]
    tracemalloc.stop()
    print(
        f"a million local-time records of one function: {after - before} bytes kept, "
        f"{len(native._observed_seconds)} entry"
    )


if __name__ == "__main__":
    main()
