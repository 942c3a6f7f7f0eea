"""Cost of the worker's check against what the function reaches but does not
read, measured side by side with a bare `Ostiary.run` in one run.

For each N, three functions read one small thing beside a large one:
  * "module": `mod_big.SMALL[0] * x`, where the program's module `mod_big`
    (imported by the worker, as the bare run's is) also holds `TABLE`, a
    dict of N entries the function never touches;
  * "dict by key": `TABLE[k][1]`, one entry of a global dict of N tuples
    (sent with the function in both runs);
  * "attribute chain": `CFG.scale * x`, where the global object `CFG` also
    holds `CFG.table`, a dict of N tuples (sent in both runs).
The engine's remote call (`_cloud_execute`: check, shims, write-back; the
decision is not timed) and the bare run each have a warm worker of their
own. "added" is the engine's time less the bare run's; "vs first N" divides
it by the added time at the smallest N. Each side calls for a time budget
(3 to 200 calls) and keeps its median; rounds alternate the two sides, and
the figure is the median over rounds. --cpus pins the script and both
workers to those cores; --keep-awake keeps them from halting between calls
(see `_awake.py`).

    python3 bench/overflow_reach_cost.py [--rounds R] [--budget SECONDS] [--cpus 0-2] [--keep-awake]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

from _awake import cores_kept_awake

from nubera import overflow as ov
from nubera.client import Ostiary

SIZES = (1_000, 10_000, 100_000, 1_000_000)
TMP = tempfile.mkdtemp(prefix="nubera_bench_reach_")
MODULE = """
SMALL = [2.0]
TABLE = {{i: (i, float(i), str(i)) for i in range({n})}}
"""


class Config:
    def __init__(self, n):
        self.scale = 2.0
        self.table = {i: (i, float(i), str(i)) for i in range(n)}


def _load_modules(n_values):
    for n in n_values:
        with open(os.path.join(TMP, f"bench_reach_{n}.py"), "w") as fh:
            fh.write(MODULE.format(n=n))
    sys.path.insert(0, TMP)  # before the workers start: they import from here
    return {n: __import__(f"bench_reach_{n}") for n in n_values}


MODS = _load_modules(SIZES)
mod_1k, mod_10k, mod_100k, mod_1m = (MODS[n] for n in SIZES)
TABLE_1k, TABLE_10k, TABLE_100k, TABLE_1m = (MODS[n].TABLE for n in SIZES)
CFG_1k, CFG_10k, CFG_100k, CFG_1m = (Config(n) for n in SIZES)


def scaled_1k(x):
    return mod_1k.SMALL[0] * x


def scaled_10k(x):
    return mod_10k.SMALL[0] * x


def scaled_100k(x):
    return mod_100k.SMALL[0] * x


def scaled_1m(x):
    return mod_1m.SMALL[0] * x


def keyed_1k(k):
    return TABLE_1k[k][1] + 1.0


def keyed_10k(k):
    return TABLE_10k[k][1] + 1.0


def keyed_100k(k):
    return TABLE_100k[k][1] + 1.0


def keyed_1m(k):
    return TABLE_1m[k][1] + 1.0


def chained_1k(x):
    return CFG_1k.scale * x


def chained_10k(x):
    return CFG_10k.scale * x


def chained_100k(x):
    return CFG_100k.scale * x


def chained_1m(x):
    return CFG_1m.scale * x


CASES = {
    "module": (scaled_1k, scaled_10k, scaled_100k, scaled_1m),
    "dict by key": (keyed_1k, keyed_10k, keyed_100k, keyed_1m),
    "attribute chain": (chained_1k, chained_10k, chained_100k, chained_1m),
}


def _timed(call, budget):
    # Calls until `budget` seconds have passed (at least 3, at most 200
    # calls): the median call time in ms.
    times, spent = [], 0.0
    while len(times) < 3 or (spent < budget and len(times) < 200):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
        spent += times[-1]
    return statistics.median(times) * 1e3


def engine_ms(mon, func, budget, refused):
    def call():
        try:
            mon._cloud_execute(func, (7,), {})
        except Exception as exc:  # the dispatcher would run it locally
            refused.append(f"{type(exc).__name__}: {exc}")

    return _timed(call, budget)


def bare_ms(client, func, budget):
    return _timed(lambda: client.run(func, 7), budget)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--budget", type=float, default=0.3, help="seconds per side and case")
    parser.add_argument("--cpus", help="cores to run on, e.g. 0-2 or 0,2")
    parser.add_argument("--keep-awake", action="store_true", help="keep those cores from halting")
    opts = parser.parse_args()
    if opts.cpus:
        os.sched_setaffinity(0, cpu_list(opts.cpus))
    with cores_kept_awake(os.sched_getaffinity(0) if opts.keep_awake else ()):
        measure(opts)


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def measure(opts):
    mon = ov._OverflowMonitor(policy="always", verbose=False)
    client = Ostiary(_internal=True, progress=False)
    times, refused = {}, {}
    try:
        for funcs in CASES.values():  # warm up workers and imports
            for func in funcs:
                engine_ms(mon, func, 0, [])
                bare_ms(client, func, 0)
        for _ in range(opts.rounds):
            for case, funcs in CASES.items():
                for n, func in zip(SIZES, funcs):
                    times.setdefault((case, n, "bare"), []).append(
                        bare_ms(client, func, opts.budget)
                    )
                    times.setdefault((case, n, "engine"), []).append(
                        engine_ms(mon, func, opts.budget, refused.setdefault((case, n), []))
                    )
    finally:
        client.close()
        mon.stop()
        shutil.rmtree(TMP, ignore_errors=True)

    print(
        f"{'case':<16} {'N':>9} {'bare ms':>9} {'engine ms':>10} {'ratio':>7} "
        f"{'added ms':>9} {'vs first N':>10}  offloaded"
    )
    for case in CASES:
        first = None
        for n in SIZES:
            bare = statistics.median(times[case, n, "bare"])
            engine = statistics.median(times[case, n, "engine"])
            added = engine - bare
            first = added if first is None else first
            growth = added / first if first > 0 else float("nan")
            every = "every call" if not refused[case, n] else f"{len(refused[case, n])} refused"
            print(
                f"{case:<16} {n:>9,} {bare:>9.3f} {engine:>10.3f} {engine / bare:>7.2f} "
                f"{added:>9.3f} {growth:>10.2f}  {every}"
            )
            if refused[case, n]:
                print(f"{'':<16} first refusal: {refused[case, n][0][:120]}")


if __name__ == "__main__":
    main()
