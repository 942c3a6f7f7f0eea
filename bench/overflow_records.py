"""What forwarding a call's log records costs: a function that logs N
records (`logging.info("step %d", i)`), run plainly and offloaded
(`overflow(policy="always")`, the stand-in client's worker) in the same
child process, whose log handler writes to the standard error stream, a
file: the plain rounds first, before the engine starts (its hooks slow the
caller's own code down), then, after a short call that starts the worker,
the offloaded rounds. Each side keeps its best, and the ratio is offloaded /
plain for the whole call (logging, the records' trip back and the caller's
handler writing them).

    python3 bench/overflow_records.py [--records 20000] [--rounds 3]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap

CHILD = """
import json, logging, sys, time
import numpy
from nubera import client
from nubera.overflow import overflow
import nubera.overflow as engine

sent = []
bare_run = client.Ostiary.run


def counted(self, fn, *args, **kwargs):
    sent.append(fn)
    return bare_run(self, fn, *args, **kwargs)


client.Ostiary.run = counted
logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s %(message)s")
logging.getLogger("nubera").setLevel(logging.WARNING)  # the engine's own lines


def compute_steps(n):
    numpy.ones(2)
    for i in range(n):
        logging.info("step %d", i)
    return n

records, rounds = int(sys.argv[1]), int(sys.argv[2])
best = {"plain": float("inf"), "offloaded": float("inf")}
report = sys.stdout


def timed(side):
    t0 = time.perf_counter()
    compute_steps(records)
    sys.stderr.flush()
    best[side] = min(best[side], time.perf_counter() - t0)


# The plain runs first, before the engine starts: its hooks would slow them.
for _ in range(rounds):
    timed("plain")
monitor = overflow(policy="always", verbose=False)
engine._LOOP_HOT_MAX = 10**6
compute_steps(10)  # the worker is up
for _ in range(rounds):
    timed("offloaded")
failed = bool(monitor._offload_failures or monitor._offload_incompatible)
failed = failed or len(sent) != rounds + 1
print(json.dumps({**best, "failed": failed}), file=report)
"""


def measure(records, rounds):
    # The child is a script file: the engine reads the source of what it wraps.
    with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryFile() as err:
        script = os.path.join(scratch, "log_steps.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(CHILD))
        done = subprocess.run(
            [sys.executable, script, str(records), str(rounds)],
            stdout=subprocess.PIPE,
            stderr=err,
            text=True,
            env={k: v for k, v in os.environ.items() if not k.startswith("NUBERA_")},
            check=True,
        )
        err.seek(0, os.SEEK_END)
        written = err.tell()
    report = json.loads(done.stdout.strip().splitlines()[-1])
    report["bytes"] = written
    return report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, nargs="+", default=[20000])
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()
    print(f"{'records':>8} {'plain s':>9} {'offloaded s':>12} {'offloaded/plain':>16}")
    for records in opts.records:
        r = measure(records, opts.rounds)
        note = "  (a call was not offloaded)" if r["failed"] else ""
        ratio = r["offloaded"] / r["plain"]
        print(f"{records:>8} {r['plain']:>9.3f} {r['offloaded']:>12.3f} {ratio:>16.2f}{note}")


if __name__ == "__main__":
    main()
