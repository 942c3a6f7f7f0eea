"""Import time of nubera's modules against `import numpy`, each in a fresh
interpreter, alternated in one run; the figure is the median of each.
With --against, a second interpreter (another build of nubera) is measured
in the same rounds and shown beside it.

    python3 bench/imports.py [--rounds 15] [--against /path/to/other/python]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys

MODULES = ("numpy", "nubera.workspace", "nubera.overflow")


def seconds(python, module):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    done = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True)
    return float(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--against", help="a second interpreter, measured in the same rounds")
    opts = parser.parse_args()
    pythons = [sys.executable] + ([opts.against] if opts.against else [])
    times = {(p, m): [] for p in pythons for m in MODULES}
    for _ in range(opts.rounds):
        for m in MODULES:
            for p in pythons:
                times[p, m].append(seconds(p, m))
    medians = {key: statistics.median(values) for key, values in times.items()}
    header = f"{'module':<18}"
    for label in ["this", "against"][: len(pythons)]:
        header += f" {label + ' ms':>12} {'/ numpy':>8}"
    print(header)
    for m in MODULES:
        line = f"{m:<18}"
        for p in pythons:
            line += f" {medians[p, m] * 1e3:12.1f} {medians[p, m] / medians[p, 'numpy']:8.2f}"
        print(line)
    for p in pythons:
        print(f"  {p}")


if __name__ == "__main__":
    main()
