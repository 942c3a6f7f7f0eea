"""Cores kept out of their idle states while a benchmark runs.

On a virtual machine an idle core halts, and waking it for the other end of
a pipe costs tens of microseconds with its caches cold. A side that waits
longer per call halts more often, so a sub-millisecond ratio then measures
the host's wake-up cost as much as the code. With `cores_kept_awake`, one
spinner per core runs at idle priority (SCHED_IDLE): it takes a core only
when nothing else wants it, so the measured processes keep their time and
the cores never halt. Benchmarks print their figures both ways.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys

_SPIN = """
import os, sys
cpu, parent = int(sys.argv[1]), int(sys.argv[2])
os.sched_setaffinity(0, {cpu})
os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
while os.getppid() == parent:
    for _ in range(200_000):
        pass
"""


@contextlib.contextmanager
def cores_kept_awake(cpus):
    """Spin at idle priority on each of `cpus` until the block ends."""
    spinners = [
        subprocess.Popen([sys.executable, "-c", _SPIN, str(cpu), str(os.getpid())])
        for cpu in sorted(cpus)
    ]
    try:
        yield
    finally:
        for spinner in spinners:
            spinner.kill()
        for spinner in spinners:
            spinner.wait()
