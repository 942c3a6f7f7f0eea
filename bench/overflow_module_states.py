"""Cost of an offloaded call in a process that has loaded many program
modules (a test run loads every test module), against the same call with
none of them loaded, measured side by side in one run.

The caller sends each call with the state of its program modules: their
plain data by value, a digest of every other value. Each module here holds
a list of objects of its own class, a dict of lists and a function, as a
test module holds its parameter tables and helpers. The call is a small
function of this script (it travels by value and names none of them), made
through the engine's remote call (`_cloud_execute`; the decision is not
timed), with a warm worker. Rounds alternate the two sides (the modules put
in `sys.modules` and taken out); each side keeps its median, and the figure
is the median over rounds.

    python3 bench/overflow_module_states.py [--modules M] [--rounds R] [--calls N]
"""

from __future__ import annotations

import argparse
import importlib
import os
import statistics
import sys
import tempfile
import time

from nubera import overflow as ov

MODULE = """
class Item:
    def __init__(self, n):
        self.n = n


def helper(x):
    return x + 1


ITEMS = [Item(j) for j in range(10)]
TABLE = {"k%d" % j: [j, j + 1] for j in range(10)}
"""


def compute_small(x):
    return x + 1


def make_modules(count):
    folder = tempfile.mkdtemp(prefix="nubera-bench-modules-")
    for i in range(count):
        with open(os.path.join(folder, f"bench_state_{i:03d}.py"), "w", encoding="utf-8") as f:
            f.write(MODULE)
    sys.path.insert(0, folder)
    return {
        name: importlib.import_module(name)
        for name in (f"bench_state_{i:03d}" for i in range(count))
    }


def call_ms(mon, calls):
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        mon._cloud_execute(compute_small, (1,), {})
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--modules", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=20)
    opts = parser.parse_args()
    modules = make_modules(opts.modules)
    mon = ov._OverflowMonitor(policy="always", verbose=False)
    times = {"none": [], "loaded": []}
    try:
        call_ms(mon, 3)  # warm up the worker
        for _ in range(opts.rounds):
            for name in modules:
                sys.modules.pop(name)
            times["none"].append(call_ms(mon, opts.calls))
            sys.modules.update(modules)
            times["loaded"].append(call_ms(mon, opts.calls))
    finally:
        mon.stop()
    none = statistics.median(times["none"])
    loaded = statistics.median(times["loaded"])
    print(f"{'program modules':<16} {'ms per call':>12}")
    print(f"{'none':<16} {none:>12.3f}")
    print(f"{opts.modules:<16} {loaded:>12.3f}")
    print(f"ratio {loaded / none:.2f}")


if __name__ == "__main__":
    main()
