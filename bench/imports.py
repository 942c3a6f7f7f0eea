"""Import time of nubera's modules against `import numpy`, each in a fresh
interpreter, alternated in one run; the figure is the median of each.

    python3 bench/imports.py [--rounds 15]
"""

from __future__ import annotations

import argparse
import statistics
import subprocess
import sys

MODULES = ("numpy", "nubera.workspace", "nubera.overflow")


def seconds(module):
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    opts = parser.parse_args()
    times = {m: [] for m in MODULES}
    for _ in range(opts.rounds):
        for m in MODULES:
            times[m].append(seconds(m))
    numpy = statistics.median(times["numpy"])
    print(f"{'module':<18} {'ms':>7} {'/ numpy':>8}")
    for m in MODULES:
        median = statistics.median(times[m])
        print(f"{m:<18} {median * 1e3:7.1f} {median / numpy:8.2f}")


if __name__ == "__main__":
    main()
