"""What forwarding a call's printed output and log records costs: a function
that prints N lines (or logs N records), run plainly and offloaded
(`overflow(policy="always")`, the stand-in client's worker) in the same child
process, whose standard output goes to a file or a pipe, buffered or not
(`PYTHONUNBUFFERED`): the plain rounds first, before the engine starts (its
hooks slow the caller's own code down), then, after a short call that starts
the worker, the offloaded rounds. Each side keeps its best, and the ratio is
offloaded / plain for the whole call (printing, forwarding, and the caller
writing the forwarded text).

    python3 bench/overflow_output.py [--lines 20000 50000 200000] [--rounds 3]
        [--to file pipe] [--buffering buffered unbuffered] [--what print log]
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


def compute_lines(n):
    numpy.ones(2)
    for i in range(n):
        print("line", i, "of the report")
    return n


def compute_records(n):
    numpy.ones(2)
    for i in range(n):
        logging.info("record %d of the report", i)
    return n


lines, rounds, what = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if what == "log":
    # The records go to the standard output, as the printed lines do.
    logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="%(levelname)s %(message)s")
name = "compute_records" if what == "log" else "compute_lines"
best = {"plain": float("inf"), "offloaded": float("inf")}


def timed(side):
    t0 = time.perf_counter()
    globals()[name](lines)  # the engine's wrapper, once it runs
    sys.stdout.flush()
    best[side] = min(best[side], time.perf_counter() - t0)


# The plain runs first, before the engine starts: its hooks would slow them.
for _ in range(rounds):
    timed("plain")
monitor = overflow(policy="always", verbose=False)
engine._LOOP_HOT_MAX = 10**6
globals()[name](10)  # the worker is up
for _ in range(rounds):
    timed("offloaded")
failed = bool(monitor._offload_failures or monitor._offload_incompatible)
failed = failed or len(sent) != rounds + 1
print(json.dumps({**best, "failed": failed}), file=sys.stderr)
"""


def measure(lines, rounds, to="file", buffering="buffered", what="print"):
    # The child is a script file: the engine reads the source of what it wraps.
    env = {
        k: v
        for k, v in os.environ.items()
        if not k.startswith("NUBERA_") and k != "PYTHONUNBUFFERED"
    }
    if buffering == "unbuffered":
        env["PYTHONUNBUFFERED"] = "1"
    with tempfile.TemporaryDirectory() as scratch, tempfile.TemporaryFile() as out:
        script = os.path.join(scratch, "print_lines.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(CHILD))
        args = [sys.executable, script, str(lines), str(rounds), what]
        if to == "file":
            done = subprocess.run(
                args, stdout=out, stderr=subprocess.PIPE, text=True, env=env, check=True
            )
            out.seek(0, os.SEEK_END)
            written = out.tell()
        else:
            # A reader that takes what arrives as fast as it comes.
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=out, env=env)
            written = 0
            while True:
                chunk = proc.stdout.read1(1 << 20)
                if not chunk:
                    break
                written += len(chunk)
            if proc.wait():
                raise subprocess.CalledProcessError(proc.returncode, args)
            out.seek(0)
            done = subprocess.CompletedProcess(args, 0, stderr=out.read().decode())
    report = json.loads(done.stderr.strip().splitlines()[-1])
    report["bytes"] = written
    return report


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lines", type=int, nargs="+", default=[20000, 50000, 200000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--to", nargs="+", choices=["file", "pipe"], default=["file"])
    parser.add_argument(
        "--buffering", nargs="+", choices=["buffered", "unbuffered"], default=["buffered"]
    )
    parser.add_argument("--what", nargs="+", choices=["print", "log"], default=["print"])
    opts = parser.parse_args()
    print(
        f"{'what':>6} {'lines':>8} {'to':>5} {'buffering':>11} {'plain s':>9} "
        f"{'offloaded s':>12} {'offloaded/plain':>16}"
    )
    for what in opts.what:
        for lines in opts.lines:
            for to in opts.to:
                for buffering in opts.buffering:
                    r = measure(lines, opts.rounds, to, buffering, what)
                    note = "  (a call was not offloaded)" if r["failed"] else ""
                    ratio = r["offloaded"] / r["plain"]
                    print(
                        f"{what:>6} {lines:>8} {to:>5} {buffering:>11} {r['plain']:>9.3f} "
                        f"{r['offloaded']:>12.3f} {ratio:>16.2f}{note}",
                        flush=True,
                    )


if __name__ == "__main__":
    main()
