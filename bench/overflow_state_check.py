"""Cost of the worker's check that an offloaded call changed nothing but its
arguments, measured side by side in one run with the check on and off.

The calls go through the stand-in client's real worker process, straight
into the remote call (the decision is not timed). Functions of this script
travel by value with the globals they name, as a user's script does:
  * "64 MiB globals": a raw call of a function whose globals hold 64 MiB of
    arrays (sent with every call, hashed twice in the worker by the check);
  * "small globals": a raw call of a function that reads a short list;
  * "in-place update": a capture call that adds to an 8 MiB argument array
    (written back), its globals small;
and, for comparison, "64 MiB, by reference": a function of an importable
module whose 64 MiB of arrays the worker imports rather than receives (only
the check's hashing is added to a short call).

Rounds alternate the two sides and each side keeps its median.

With --in-process, the check alone is timed in this process instead: its two
fingerprints and their comparison around a call (`_state_checked_run`), as
the worker runs it, each call with the function and arguments freshly
unpickled as the worker gets them; the figure is the median time of a
checked call less that of the bare call, in microseconds (best of the
rounds). It also times one reading of the process-wide state
(the collector, umask, environment block, signals, registries, hooks, live
threads) alone, where the build has it.

With --against SRC, the in-process figures of this build and of the build
whose package lies under SRC (a checkout built in place: `/work/main/src`)
are taken in the same sitting, each in a fresh interpreter, the two
alternating round by round; the figure per build is the median over rounds.

    python3 bench/overflow_state_check.py [--rounds R] [--calls N] [--in-process]
    python3 bench/overflow_state_check.py --against SRC [--rounds R] [--calls N]
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

from nubera import overflow as ov

BIG = [np.random.default_rng(i).random(1 << 20) for i in range(8)]  # 8 x 8 MiB
SMALL = [3, 1, 2]

MODULE = """
import numpy as np

FIELDS = [np.full(1 << 20, float(i)) for i in range(8)]

def compute_probe(x):
    return float(FIELDS[0][:16].sum()) + x
"""


def compute_big(x):
    return float(BIG[0][:16].sum()) + x


def compute_small(x):
    return float(np.sum(np.asarray(SMALL))) + x


def compute_in_place(a, k):
    np.add(a, k + SMALL[0], out=a)


REACH_MODULE = """
SMALL = [2.0]
TABLE = {i: (i, float(i), str(i)) for i in range(100_000)}
"""


def compute_reach(x):
    return bench_state_reach.SMALL[0] * x  # noqa: F821 (imported in main)


def check_us(func, args, whole_args, calls):
    # The checked call's median less the bare call's, each call on a fresh
    # copy of the function and arguments, as the worker unpickles them.
    import cloudpickle

    body = cloudpickle.dumps((func, args))
    checked, bare = [], []
    for _ in range(calls):
        f, a = cloudpickle.loads(body)
        t0 = time.perf_counter()
        reply = ov._state_checked_run(None, f, a, {}, "mark", whole_args)
        checked.append(time.perf_counter() - t0)
        if type(reply) is tuple and reply[:1] == ("mark",):
            raise SystemExit(f"{func.__name__}: refused: {reply[1]}")
        f, a = cloudpickle.loads(body)
        t0 = time.perf_counter()
        f(*a)
        bare.append(time.perf_counter() - t0)
    return (statistics.median(checked) - statistics.median(bare)) * 1e6


def in_process(opts, tmp):
    with open(os.path.join(tmp, "bench_state_reach.py"), "w") as fh:
        fh.write(REACH_MODULE)
    globals()["bench_state_reach"] = __import__("bench_state_reach")
    cases = [
        ("small globals (raw)", compute_small, (1.0,), True),
        ("in-place 1 KiB argument (capture)", compute_in_place, (np.zeros(128), 1.0), False),
        ("module beside a dict of 100,000 (raw)", compute_reach, (7,), True),
    ]
    calls = max(opts.calls * 100, 500)
    best = {}
    for _ in range(opts.rounds):
        for case, func, args, whole_args in cases:
            best.setdefault(case, []).append(check_us(func, args, whole_args, calls))
    print(f"{'case (in process)':<46} {'check us':>9}")
    for case, *_ in cases:
        print(f"{case:<46} {min(best[case]):>9.1f}")
    read = ov._state_checked_run.__globals__.get("_process_read")
    if read is not None:
        ov._state_checked_run(None, compute_small, (1.0,), {}, "mark", True)  # prepared
        times = []
        for _ in range(opts.rounds):
            t0 = time.perf_counter()
            for _ in range(calls):
                read(None)
            times.append((time.perf_counter() - t0) / calls * 1e6)
        print(f"{'process-wide state, one reading':<46} {min(times):>9.1f}")


def against(opts, other):
    # This build and the one under `other`, each in a fresh interpreter,
    # alternating; the median per case over the rounds.
    here = os.path.dirname(os.path.dirname(os.path.abspath(ov.__file__)))
    trees = [("other", other), ("this", here)]
    figures = {name: {} for name, _ in trees}
    for r in range(opts.rounds):
        for name, tree in trees if r % 2 == 0 else trees[::-1]:
            done = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--in-process"]
                + ["--rounds", "1", "--calls", str(opts.calls)],
                env={**os.environ, "PYTHONPATH": tree},
                capture_output=True,
                text=True,
                check=True,
            )
            for line in done.stdout.splitlines()[1:]:
                case, figure = line[:46].strip(), float(line[46:])
                figures[name].setdefault(case, []).append(figure)
    print(f"other build: {other}")
    print(f"{'case (in process, us per call)':<46} {'other':>8} {'this':>8} {'added':>8}")
    for case, got in figures["this"].items():
        mine = statistics.median(got)
        then = figures["other"].get(case)
        if then is None:
            print(f"{case:<46} {'':>8} {mine:>8.1f}")
            continue
        base = statistics.median(then)
        print(f"{case:<46} {base:>8.1f} {mine:>8.1f} {mine - base:>8.1f}")


def median_ms(mon, func, args, calls):
    times = []
    for _ in range(calls):
        a = tuple(x.copy() if isinstance(x, np.ndarray) else x for x in args)
        t0 = time.perf_counter()
        mon._cloud_execute(func, a, {})
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--calls", type=int, default=15)
    parser.add_argument("--in-process", action="store_true")
    parser.add_argument("--against", metavar="SRC")
    opts = parser.parse_args()
    if opts.against:
        return against(opts, opts.against)

    tmp = tempfile.mkdtemp(prefix="nubera_bench_")
    if opts.in_process:
        sys.path.insert(0, tmp)
        return in_process(opts, tmp)
    with open(os.path.join(tmp, "bench_reference_module.py"), "w") as fh:
        fh.write(textwrap.dedent(MODULE))
    sys.path.insert(0, tmp)  # before the worker starts: it imports from here
    import bench_reference_module as ref

    mon = ov._OverflowMonitor(policy="always", verbose=False)
    cases = [
        ("64 MiB globals (raw, by value)", compute_big, (1.0,), opts.calls),
        ("small globals (raw)", compute_small, (1.0,), opts.calls * 10),
        (
            "in-place update, 8 MiB argument (capture)",
            compute_in_place,
            (np.zeros(1 << 20), 1.0),
            opts.calls * 4,
        ),
        ("64 MiB globals (raw, by reference)", ref.compute_probe, (1.0,), opts.calls * 4),
    ]
    best = {}
    try:
        for _case, func, args, _calls in cases:  # warm up the worker and imports
            for check in (True, False):
                ov._check_worker_state = check
                median_ms(mon, func, args, 2)
        for _ in range(opts.rounds):
            for case, func, args, calls in cases:
                for check in (False, True):
                    ov._check_worker_state = check
                    best.setdefault((case, check), []).append(median_ms(mon, func, args, calls))
    finally:
        ov._check_worker_state = True
        mon.stop()

    print(f"{'case':<46} {'without ms':>11} {'with ms':>9} {'ratio':>7}")
    for case, *_ in cases:
        off = statistics.median(best[case, False])
        on = statistics.median(best[case, True])
        print(f"{case:<46} {off:>11.3f} {on:>9.3f} {on / off:>7.3f}")


if __name__ == "__main__":
    main()
