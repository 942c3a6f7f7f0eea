"""What the stand-in client spends, per offloaded call, on pickling a small
call and on guessing the packages its function needs, measured side by side
in one run.

A function of this script (sent by value, as a user's script is) that reads
a short global list through numpy, with one float argument:
  * "pickle the call": cloudpickle.dumps of (function, args, kwargs) with
    cloudpickle's own search of sys.modules for the submodules the
    function's code reaches, against the client's pickling, where the
    engine's search answers while sys.modules is unchanged;
  * "package guess": the client's `_detect_local_packages` of the function,
    which runs before every call that installs packages.
Rounds alternate the two sides; each keeps its best.

    python3 bench/overflow_send_cost.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import argparse
import inspect
import sys
import time

import cloudpickle
import numpy as np

from nubera import (
    client,
    overflow,  # noqa: F401 - the engine's search lives here
)

SMALL = [3, 1, 2]


def compute_small(x):
    return float(np.sum(np.asarray(SMALL))) + x


def per_call_us(step, calls):
    t0 = time.perf_counter()
    for _ in range(calls):
        step()
    return (time.perf_counter() - t0) / calls * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    opts = parser.parse_args()
    call = (compute_small, (1.0,), {})
    source = inspect.getsource(compute_small)
    ostiary = client.Ostiary(_internal=True, progress=False)
    assert client._dumps_call(cloudpickle, call) == cloudpickle.dumps(call)
    sides = {
        "cloudpickle's own search": lambda: cloudpickle.dumps(call),
        "client (engine's search)": lambda: client._dumps_call(cloudpickle, call),
        "package guess": lambda: ostiary._detect_local_packages(compute_small, source),
    }
    best = {}
    for _ in range(opts.rounds):
        for name, step in sides.items():
            us = per_call_us(step, opts.calls)
            best[name] = min(best.get(name, us), us)
    print(f"{len(sys.modules)} modules loaded")
    print(f"{'per call':32s} {'us':>8s}")
    for name, us in best.items():
        print(f"{name:32s} {us:8.1f}")
    own, ours = best["cloudpickle's own search"], best["client (engine's search)"]
    print(f"{'pickling, client / own':32s} {ours / own:8.2f}")
    ostiary.close()


if __name__ == "__main__":
    main()
