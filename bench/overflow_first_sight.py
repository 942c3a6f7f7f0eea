"""What the first-sight hook costs a program that starts the engine first.

Side by side in one run, each program in a fresh interpreter, the two
variants interleaved round by round:
  * `import numpy, pandas, scipy.linalg` with `overflow()` called before it
    (the hook installed: it waits for the function defined after the
    imports) against the same imports without the engine;
  * a top-level loop of 30,000 small calls run under the hook against the
    same loop without the engine;
and whether the function defined after them was wrapped.

    python3 bench/overflow_first_sight.py [--rounds R]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap

IMPORTS = """
import time
{start}
t0 = time.perf_counter()
import numpy, pandas, scipy.linalg
elapsed = time.perf_counter() - t0
def gram(n):
    a = numpy.ones((n, n))
    return float(numpy.trace(a @ a))
"""

LOOP = """
import time
import numpy
{start}
def small(i):
    return i % 7
t0 = time.perf_counter()
total = 0
for i in range(30000):
    total += small(i)
elapsed = time.perf_counter() - t0
def gram(n):
    a = numpy.ones((n, n))
    return float(numpy.trace(a @ a))
"""

REPORT = """
import json as _json
print(_json.dumps({"seconds": elapsed, "wrapped": type(gram).__name__ != "function"}))
"""

START = 'from nubera.overflow import overflow\nmonitor = overflow(policy="always", verbose=False)\n'


def run(template: str, engine: bool, workdir: str) -> dict:
    # A real file: the engine reads the program's source to know what comes.
    path = os.path.join(workdir, "engine.py" if engine else "plain.py")
    with open(path, "w", encoding="utf-8") as f:
        # Both import the package: only the call of overflow() differs.
        start = START if engine else "from nubera.overflow import overflow\n"
        f.write(textwrap.dedent(template).format(start=start) + REPORT)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    done = subprocess.run(
        [sys.executable, path],
        capture_output=True,
        text=True,
        env=env,
        timeout=600,
        check=True,
    )
    return json.loads(done.stdout.splitlines()[-1])


def compare(name: str, template: str, rounds: int, workdir: str) -> None:
    plain, hooked, wrapped = [], [], set()
    for _ in range(rounds):
        plain.append(run(template, False, workdir)["seconds"])
        result = run(template, True, workdir)
        hooked.append(result["seconds"])
        wrapped.add(result["wrapped"])
    p, h = statistics.median(plain), statistics.median(hooked)
    print(
        f"{name:<40} plain {p * 1e3:8.1f} ms   after overflow() {h * 1e3:8.1f} ms   "
        f"ratio {h / p:5.2f}   defined-after function wrapped: {sorted(wrapped)}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    rounds = parser.parse_args().rounds
    with tempfile.TemporaryDirectory() as workdir:
        compare("import numpy, pandas, scipy.linalg", IMPORTS, rounds, workdir)
        compare("top-level loop of 30,000 small calls", LOOP, rounds, workdir)


if __name__ == "__main__":
    main()
