"""Overflow on real programs: CPU-bound workloads of the pyperformance suite
(richards, raytrace, chaos, nbody, spectral_norm), each run plain, under
overflow(policy="loaded") and under overflow(policy="always").

The workloads' files are copied at run time out of the installed
pyperformance package into a temporary folder, so that they count as the
user's own code (they are never part of this repository). Each run is a fresh
interpreter that imports the copy, starts the monitor (except plain) and runs
the workload; the script checks that every run gives the same result as the
plain one and prints the time ratios, the number of functions and methods
wrapped and the number of calls offloaded. Rounds alternate the three modes
and the best time of each is kept.

    pip install pyperformance      # a benchmark-only dependency
    python3 bench/real_programs.py [--rounds 3] [--only richards,chaos]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

WORKLOADS = ("richards", "raytrace", "chaos", "nbody", "spectral_norm")
MODES = ("plain", "loaded", "always")

# Runs in the fresh interpreter, from the temporary folder. Its own helpers
# are private (a leading underscore), so the monitor leaves them alone and
# wraps only the workload's code.
DRIVER = r"""
import hashlib
import json
import logging
import os
import sys
import time
import types

_name, _mode, _out = sys.argv[1], sys.argv[2], sys.argv[3]
bm = __import__("bm_" + _name)


class _Runner:
    # The part of pyperf's runner that the workloads' own main() uses.
    def __init__(self):
        self.metadata = {}

    def bench_func(self, name, func, *args):
        for _ in range(5):
            func(*args)


def _digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _richards():
    ok = bm.Richards().run(10)
    return [ok, bm.taskWorkArea.holdCount, bm.taskWorkArea.qpktCount]


def _raytrace():
    bm.bench_raytrace(2, 100, 100, _out)
    return _digest(_out)


def _chaos():
    args = types.SimpleNamespace(thickness=bm.DEFAULT_THICKNESS, width=bm.DEFAULT_WIDTH,
                                 height=bm.DEFAULT_HEIGHT, iterations=bm.DEFAULT_ITERATIONS,
                                 filename=_out, rng_seed=bm.DEFAULT_RNG_SEED)
    bm.main(_Runner(), args)
    return _digest(_out)


def _nbody():
    bm.bench_nbody(5, bm.DEFAULT_REFERENCE, 20000)
    return repr(bm.report_energy())


def _spectral_norm():
    bm.bench_spectral_norm(3)
    u = [1] * bm.DEFAULT_N
    for _ in range(10):
        v = bm.eval_AtA_times_u(u)
        u = bm.eval_AtA_times_u(v)
    return repr(sum(a * b for a, b in zip(u, v)) / sum(b * b for b in v))


class _Offloads(logging.Handler):
    def __init__(self):
        super().__init__(logging.INFO)
        self.count = 0

    def emit(self, record):
        if record.getMessage().startswith("Offloading "):
            self.count += 1


_offloads = _Offloads()
_monitor = None
if _mode != "plain":
    from nubera.overflow import overflow
    logging.getLogger("nubera.overflow").addHandler(_offloads)
    logging.getLogger("nubera.overflow").setLevel(logging.INFO)
    _monitor = overflow(policy=_mode, verbose=False)
_t0 = time.perf_counter()
_result = globals()["_" + _name]()
_seconds = time.perf_counter() - _t0
_report = {"result": _result, "seconds": _seconds, "offloads": _offloads.count,
           "functions": 0, "methods": 0}
if _monitor is not None:
    _report["functions"] = len(_monitor._wrapped)
    _report["methods"] = sum(len(items) for _, items in _monitor._wrapped_classes.values())
    _monitor.stop()
print(json.dumps(_report))
"""


def workload_source(name):
    try:
        import pyperformance
    except ImportError:
        sys.exit("pyperformance is not installed: pip install pyperformance")
    root = os.path.join(os.path.dirname(pyperformance.__file__), "data-files", "benchmarks")
    return os.path.join(root, f"bm_{name}", "run_benchmark.py")


def run_once(folder, name, mode):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    env["PYTHONPATH"] = folder
    out = os.path.join(folder, f"{name}-{mode}.ppm")
    done = subprocess.run(
        [sys.executable, os.path.join(folder, "driver.py"), name, mode, out],
        cwd=folder,
        env=env,
        capture_output=True,
        text=True,
        timeout=900,
    )
    if done.returncode != 0:
        sys.exit(f"{name} ({mode}) failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default=",".join(WORKLOADS))
    opts = parser.parse_args()
    names = [n for n in opts.only.split(",") if n]

    with tempfile.TemporaryDirectory() as folder:
        for name in names:
            shutil.copyfile(workload_source(name), os.path.join(folder, f"bm_{name}.py"))
        with open(os.path.join(folder, "driver.py"), "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(DRIVER))

        print(
            f"Python {sys.version.split()[0]}, load average "
            f"{' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores"
        )
        print(
            f"{'workload':14s} {'plain s':>8s} {'loaded':>7s} {'always':>7s} "
            f"{'functions':>9s} {'methods':>8s} {'offloads (loaded/always)':>25s}  same result"
        )
        for name in names:
            best, seen = {}, {}
            for _ in range(opts.rounds):
                for mode in MODES:
                    report = run_once(folder, name, mode)
                    best[mode] = min(best.get(mode, float("inf")), report["seconds"])
                    seen.setdefault(mode, []).append(report)
            reference = seen["plain"][0]["result"]
            same = all(r["result"] == reference for runs in seen.values() for r in runs)
            wrapped = seen["loaded"][0]
            offloads = "/".join(
                str(max(r["offloads"] for r in seen[m])) for m in ("loaded", "always")
            )
            print(
                f"{name:14s} {best['plain']:8.3f} {best['loaded'] / best['plain']:7.2f} "
                f"{best['always'] / best['plain']:7.2f} {wrapped['functions']:9d} "
                f"{wrapped['methods']:8d} {offloads:>25s}  {'yes' if same else 'NO'}"
            )
            if not same:
                sys.exit(f"{name}: the results differ between the modes")
        print(f"load average after: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
