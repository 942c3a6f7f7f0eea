"""What forwarding a call's printed output costs: a function that prints N
lines, run plainly and offloaded (`overflow(policy="always")`, the stand-in
client's worker) in the same child process, whose standard output goes to a
file: the plain rounds first, before the engine starts (its hooks slow the
caller's own code down), then, after a short call that starts the worker,
the offloaded rounds. Each side keeps its best, and the ratio is offloaded /
plain for the whole call (printing, forwarding, and the caller writing the
forwarded text).

    python3 bench/overflow_output.py [--lines 20000 50000 200000] [--rounds 3]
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
import json, sys, time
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

def compute_lines(n):
    numpy.ones(2)
    for i in range(n):
        print("line", i, "of the report")
    return n

lines, rounds = int(sys.argv[1]), int(sys.argv[2])
best = {"plain": float("inf"), "offloaded": float("inf")}


def timed(side):
    t0 = time.perf_counter()
    compute_lines(lines)
    sys.stdout.flush()
    best[side] = min(best[side], time.perf_counter() - t0)


# The plain runs first, before the engine starts: its hooks would slow them.
for _ in range(rounds):
    timed("plain")
monitor = overflow(policy="always", verbose=False)
engine._LOOP_HOT_MAX = 10**6
compute_lines(10)  # the worker is up
for _ in range(rounds):
    timed("offloaded")
failed = bool(monitor._offload_failures or monitor._offload_incompatible)
failed = failed or len(sent) != rounds + 1
print(json.dumps({**best, "failed": failed}), file=sys.stderr)
"""


def measure(lines, rounds):
    # The child is a script file: the engine reads the source of what it wraps.
    with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryFile() as out:
        script = os.path.join(scratch, "print_lines.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(CHILD))
        done = subprocess.run(
            [sys.executable, script, str(lines), str(rounds)],
            stdout=out,
            stderr=subprocess.PIPE,
            text=True,
            # Buffered, as a program's standard output to a file is.
            env={
                k: v
                for k, v in os.environ.items()
                if not k.startswith("NUBERA_") and k != "PYTHONUNBUFFERED"
            },
            check=True,
        )
        out.seek(0, os.SEEK_END)
        written = out.tell()
    report = json.loads(done.stderr.strip().splitlines()[-1])
    report["bytes"] = written
    return report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, nargs="+", default=[20000, 50000, 200000])
    parser.add_argument("--rounds", type=int, default=3)
    opts = parser.parse_args()
    print(f"{'lines':>8} {'plain s':>9} {'offloaded s':>12} {'offloaded/plain':>16}")
    for lines in opts.lines:
        r = measure(lines, opts.rounds)
        note = "  (a call was not offloaded)" if r["failed"] else ""
        ratio = r["offloaded"] / r["plain"]
        print(f"{lines:>8} {r['plain']:>9.3f} {r['offloaded']:>12.3f} {ratio:>16.2f}{note}")


if __name__ == "__main__":
    main()
