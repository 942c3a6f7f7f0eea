"""Cost of an offloaded call against a bare `Ostiary.run` of the same
function, measured side by side in one run.

The engine's remote call (`_cloud_execute`: the worker's state check, the
shims, the write-back; the decision is not timed) and the bare client run
each have a warm worker of their own. Functions of this script travel by
value with the globals they name, as a user's script does, in both:
  * "small globals": reads a short list;
  * "1 KiB in place": adds to a 1 KiB argument array (written back; the
    bare run only sends it);
  * "64 MiB global": reads 16 elements of a 64 MiB global array;
  * "DataFrame 1e6 x 3": sums a column of a global DataFrame (skipped
    without pandas);
  * "dict of 1e5 tuples" / "dict of 1e5 instances": reads one entry of a
    global dict;
  * "1 KiB array returned": returns a new array made from a 1 KiB argument;
  * "list returned, 1e5 dict": returns a new list of one entry of the
    global dict of tuples (a reply object the engine must tell from the
    caller's own).
A call the engine refuses (it would run locally) counts as not offloaded;
its time is still taken. Rounds alternate the two sides, each keeps its
median, and the figure is the median over rounds.

With --cpus (e.g. 0-2) the script and both workers, which inherit its
affinity, run on those cores only: the two sides then share the same cores
whatever else the machine runs. With --keep-awake, idle-priority spinners keep
those cores from halting between calls (see `_awake.py`): on a virtual
machine a halted core wakes slowly, and the side that waits longer per call
pays for it more often.

    python3 bench/overflow_offload_cost.py [--rounds R] [--calls N] [--cpus 0-2] [--keep-awake]
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import statistics
import time

import numpy as np
from _awake import cores_kept_awake

from nubera import overflow as ov
from nubera.client import Ostiary

try:
    import pandas as pd
except ImportError:
    pd = None

SMALL = [3, 1, 2]
BIG = np.random.default_rng(0).random(8 << 20)  # 64 MiB
FRAME = (
    None
    if pd is None
    else pd.DataFrame(np.random.default_rng(1).random((1_000_000, 3)), columns=["a", "b", "c"])
)
TUPLES = {i: (i, float(i), str(i)) for i in range(100_000)}


class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


POINTS = {i: Point(i, float(i)) for i in range(100_000)}


def compute_small(x):
    return float(np.sum(np.asarray(SMALL))) + x


def compute_in_place(a, k):
    np.add(a, k + SMALL[0], out=a)


def compute_big(x):
    return float(BIG[:16].sum()) + x


def compute_frame(x):
    return float(FRAME["a"].iloc[:16].sum()) + x


def compute_tuples(x):
    return TUPLES[x][1] + 1.0


def compute_points(x):
    return POINTS[x].y + 1.0


def compute_scaled(a, k):
    return a * (k + SMALL[0])


def compute_row(x):
    return [TUPLES[x][1], 1.0]


GOALS = {
    "small globals": 3.0,
    "1 KiB in place": 4.0,
    "64 MiB global": 1.15,
    "DataFrame 1e6 x 3": 1.5,
    "dict of 1e5 tuples": 2.0,
    "dict of 1e5 instances": 2.0,
    "1 KiB array returned": 4.0,
    "list returned, 1e5 dict": 2.0,
}


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def fresh(args):
    return tuple(a.copy() if isinstance(a, np.ndarray) else a for a in args)


def engine_ms(mon, func, args, calls, refused):
    times = []
    for _ in range(calls):
        a = fresh(args)
        t0 = time.perf_counter()
        try:
            mon._cloud_execute(func, a, {})
        except Exception as exc:  # the dispatcher would run it locally
            refused.append(f"{type(exc).__name__}: {exc}")
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def bare_ms(client, func, args, calls):
    times = []
    for _ in range(calls):
        a = fresh(args)
        t0 = time.perf_counter()
        client.run(func, *a)
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--cpus", help="cores to run on, e.g. 0-2 or 0,2")
    parser.add_argument("--keep-awake", action="store_true", help="keep those cores from halting")
    opts = parser.parse_args()
    if opts.cpus:
        os.sched_setaffinity(0, cpu_list(opts.cpus))
    with cores_kept_awake(os.sched_getaffinity(0) if opts.keep_awake else ()):
        measure(opts)


def measure(opts):
    cases = [
        ("small globals", compute_small, (1.0,), opts.calls * 10),
        ("1 KiB in place", compute_in_place, (np.zeros(128), 1.0), opts.calls * 10),
        ("64 MiB global", compute_big, (1.0,), opts.calls),
        ("DataFrame 1e6 x 3", compute_frame, (1.0,), opts.calls),
        ("dict of 1e5 tuples", compute_tuples, (7,), opts.calls),
        ("dict of 1e5 instances", compute_points, (7,), opts.calls),
        ("1 KiB array returned", compute_scaled, (np.zeros(128), 1.0), opts.calls * 10),
        ("list returned, 1e5 dict", compute_row, (7,), opts.calls),
    ]
    if FRAME is None:
        cases = [c for c in cases if c[1] is not compute_frame]
        print("pandas missing: DataFrame case skipped")
    mon = ov._OverflowMonitor(policy="always", verbose=False)
    client = Ostiary(_internal=True, progress=False)
    times = {}
    refused = {case: [] for case, *_ in cases}
    try:
        for _case, func, args, _calls in cases:  # warm up workers and imports
            engine_ms(mon, func, args, 2, [])
            bare_ms(client, func, args, 2)
        for _ in range(opts.rounds):
            for case, func, args, calls in cases:
                times.setdefault((case, "bare"), []).append(bare_ms(client, func, args, calls))
                times.setdefault((case, "engine"), []).append(
                    engine_ms(mon, func, args, calls, refused[case])
                )
    finally:
        client.close()
        mon.stop()

    print(f"{'case':<24} {'bare ms':>9} {'engine ms':>10} {'ratio':>7} {'goal':>6}  offloaded")
    for case, *_ in cases:
        bare = statistics.median(times[case, "bare"])
        engine = statistics.median(times[case, "engine"])
        every = "every call" if not refused[case] else f"{len(refused[case])} refused"
        print(
            f"{case:<24} {bare:>9.3f} {engine:>10.3f} {engine / bare:>7.2f} "
            f"{GOALS[case]:>6.2f}  {every}"
        )
        if refused[case]:
            print(f"{'':<24} first refusal: {refused[case][0][:120]}")


if __name__ == "__main__":
    main()
