"""Memory and time of an in-place call on a large array: the engine's remote
call (`_cloud_execute`: capture, state check, write-back) against a bare
`Ostiary.run` of the same function, which only sends the array, measured
side by side in one run.

Each side runs in a fresh interpreter of its own (so neither inherits the
other's freed memory), with a warm worker; the peaks are the kernel's
high-water marks of the caller and of its worker, reset just before the
call and given in array sizes above each process's memory before it. "idle
worker" is the worker's memory once the call is over. Linux only.

    python3 bench/overflow_large_args.py [--mib 512] [--rounds 3]
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess
import sys
import textwrap

SIDE = """
import json
import sys
import time

import numpy as np

from nubera import overflow as ov
from nubera.client import Ostiary


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def compute_shift(arr, k):
    np.add(arr, k, out=arr)


side, mib = sys.argv[1], int(sys.argv[2])
if side == "engine":
    mon = ov._OverflowMonitor(policy="always", verbose=False)
    call = lambda a: mon._cloud_execute(compute_shift, (a, 1.0), {})
    call(np.zeros(4))
    worker = mon._ostiary.worker_pid
else:
    client = Ostiary(_internal=True, progress=False)
    call = lambda a: client.run(compute_shift, a, 1.0)
    call(np.zeros(4))
    worker = client.worker_pid
arr = np.full(mib << 17, 0.5)
base, worker_base = status("self", "VmRSS"), status(worker, "VmRSS")
reset_peak("self")
reset_peak(worker)
t0 = time.perf_counter()
call(arr)
seconds = time.perf_counter() - t0
caller = status("self", "VmHWM") - base
in_worker = status(worker, "VmHWM") - worker_base
time.sleep(0.5)
idle = status(worker, "VmRSS") - worker_base
print(json.dumps([caller / arr.nbytes, in_worker / arr.nbytes, idle / arr.nbytes, seconds]))
"""


def measure(side, mib):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SIDE), side, str(mib)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()
    figures = {"bare": [], "engine": []}
    for _ in range(opts.rounds):  # alternated
        for side in figures:
            figures[side].append(measure(side, opts.mib))
    print(f"in-place call on a {opts.mib} MiB array, medians of {opts.rounds} rounds")
    print(f"{'':8} {'caller peak':>12} {'worker peak':>12} {'idle worker':>12} {'seconds':>8}")
    med = {}
    for side, rows in figures.items():
        med[side] = [statistics.median(col) for col in zip(*rows)]
        caller, worker, idle, seconds = med[side]
        print(f"{side:8} {caller:12.2f} {worker:12.2f} {idle:12.2f} {seconds:8.3f}")
    print(f"engine time / bare time: {med['engine'][3] / med['bare'][3]:.2f}")


if __name__ == "__main__":
    main()
