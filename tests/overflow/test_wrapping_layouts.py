"""Where `overflow()` stands in a program and what runs before a definition
must not decide whether a heavy function is wrapped: each program runs
plain and under the engine (policy "always") in a fresh interpreter, ends
the same both ways, and sends the functions it should to the worker."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest
from overflow.child_programs import RECORD_SENT, run_program_file

from fakes.subproc import check_clean_exit

ov = pytest.importorskip("nubera.overflow")
pytest.importorskip("numpy")

# Runs first in every program: records what reaches the worker, and gives
# the marker line `START_ENGINE` its meaning (nothing in the plain run).
PRELUDE = (
    """
import json as _json
import sys as _sys

from nubera import client as _client
from nubera.overflow import overflow as _overflow
"""
    + RECORD_SENT
    + """
OFFLOAD = _sys.argv[-1] == "offload"


def _report(result):
    print(_json.dumps({"result": result, "sent": sorted(set(SENT))}))
"""
)

START = 'monitor = _overflow(policy="always", verbose=False) if OFFLOAD else None'

# A user module, written beside the program.
HELPERS = """
import numpy as np

def column_norms(n):
    a = np.arange(n * n, dtype=float).reshape(n, n)
    return [float(x) for x in np.linalg.norm(a, axis=0)]
"""

# A module that asks the running engine to wrap it while it is imported.
PLUGIN = """
import sys
import numpy as np
import __main__

if __main__.monitor is not None:
    __main__.monitor.start(sys._getframe())

def plugin_trace(n):
    a = np.arange(n * n, dtype=float).reshape(n, n)
    return float(np.trace(a @ a))
"""

DECORATORS = """
import functools

import numpy as np

CALLS = []
METRICS = {}


def passthrough(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)
    return wrapper


def counted(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        CALLS.append(fn.__name__)
        return fn(*args, **kwargs)
    return wrapper


def metric(name):
    def register(fn):
        METRICS[name] = fn
        return fn
    return register
"""

LAYOUTS = [
    pytest.param(
        f"""
        {START}
        import numpy as np
        def gram_trace(n):
            a = np.arange(n * n, dtype=float).reshape(n, n)
            return float(np.trace(a @ a.T))
        _report(gram_trace(60))
        """,
        {"gram_trace"},
        id="overflow first, then the imports, then the function",
    ),
    pytest.param(
        f"""
        {START}
        import numpy as np
        import scipy.linalg
        def solve_sum(n):
            a = np.eye(n) * 2.0
            return float(scipy.linalg.solve(a, np.ones(n)).sum())
        _report(solve_sum(40))
        """,
        {"solve_sum"},
        id="scipy imported after overflow",
    ),
    pytest.param(
        f"""
        import numpy as np
        {START}
        def small(i):
            return i % 7
        total = 0
        for i in range(30000):
            total += small(i)
        def crunch(n):
            return float(np.dot(np.arange(n, dtype=float), np.arange(n, dtype=float)))
        _report([total, crunch(100)])
        """,
        {"crunch"},
        id="a top-level loop of 30000 calls before the definition",
    ),
    pytest.param(
        f"""
        import numpy as np
        {START}
        primes = []
        n = 2
        while len(primes) < 500:
            if all(n % p for p in primes if p * p <= n):
                primes.append(n)
            n += 1
        def weigh(k):
            return float(np.sum(np.array(primes[:k], dtype=float) ** 2))
        _report(weigh(50))
        """,
        {"weigh"},
        id="a prime table built at the top before the definition",
    ),
    pytest.param(
        f"""
        import numpy as np
        {START}
        class Solver:
            def compute_energy(self, n):
                a = np.linspace(0.0, 1.0, n)
                return float(np.dot(a, a))
        _report(Solver().compute_energy(64))
        """,
        {"compute_energy"},
        id="only a class after overflow",
    ),
    pytest.param(
        f"""
        {START}
        import helpers
        _report(helpers.column_norms(8))
        """,
        {"column_norms"},
        id="a user module imported after overflow, nothing defined after it",
    ),
    pytest.param(
        f"""
        {START}
        from helpers import column_norms
        _report(column_norms(8))
        """,
        {"column_norms"},
        id="a function imported from a user module after overflow",
    ),
    pytest.param(
        f"""
        import importlib
        {START}
        importlib.import_module("plugin")
        _report(_sys.modules["plugin"].plugin_trace(20))
        """,
        {"plugin_trace"},
        id="a module that calls start(frame) on the running monitor",
    ),
    pytest.param(
        f"""
        import importlib
        import numpy as np
        {START}
        importlib.import_module("plugin")
        def local_trace(n):
            return float(np.trace(np.eye(n)))
        _report([_sys.modules["plugin"].plugin_trace(20), local_trace(5)])
        """,
        {"plugin_trace", "local_trace"},
        id="a module that calls start(frame) while the caller's window is open",
    ),
    pytest.param(
        f"""
        import numpy as np
        from decorators import passthrough
        {START}
        @passthrough
        def gram(n):
            a = np.arange(n * n, dtype=float).reshape(n, n)
            return float(np.trace(a @ a.T))
        @passthrough
        def shift(n):
            return n + 1
        _report([gram(30), shift(2), gram.__name__])
        """,
        {"gram"},
        id="a pass-through decorator",
    ),
    pytest.param(
        f"""
        import numpy as np
        from decorators import CALLS, counted
        {START}
        @counted
        def gram(n):
            a = np.arange(n * n, dtype=float).reshape(n, n)
            return float(np.trace(a @ a.T))
        _report([gram(30), CALLS])
        """,
        set(),
        id="a decorator that records each call stays local",
    ),
    pytest.param(
        f"""
        import numpy as np
        from decorators import METRICS, metric
        {START}
        @metric("norm")
        def vec_norm(n):
            return float(np.linalg.norm(np.arange(n, dtype=float)))
        _report([vec_norm(10), sorted(METRICS)])
        """,
        {"vec_norm"},
        id="a decorator factory that registers the function",
    ),
    pytest.param(
        f"""
        import numpy as np
        {START}
        def mean_plus(arr, items):
            return float(np.mean(arr)) + len(items)
        _report(mean_plus(np.ones(3), list(range(5000))))
        """,
        {"mean_plus"},
        id="a read-only list past the container scan cap",
    ),
    pytest.param(
        f"""
        import numpy as np
        {START}
        def mean_into(arr, items):
            items.append(float(np.mean(arr)))
            return len(items)
        items = list(range(5000))
        _report([mean_into(np.ones(3), items), items[-2:]])
        """,
        {"mean_into"},
        id="a list past the cap that the function changes runs here",
    ),
]


def run_program(tmp_path: Path, body: str, mode: str) -> dict:
    (tmp_path / "decorators.py").write_text(textwrap.dedent(DECORATORS), encoding="utf-8")
    (tmp_path / "helpers.py").write_text(textwrap.dedent(HELPERS), encoding="utf-8")
    (tmp_path / "plugin.py").write_text(textwrap.dedent(PLUGIN), encoding="utf-8")
    script = tmp_path / "job.py"
    script.write_text(textwrap.dedent(PRELUDE) + textwrap.dedent(body), encoding="utf-8")
    done = run_program_file(script, mode, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("body, sent", LAYOUTS)
def test_heavy_functions_are_offloaded_whatever_the_layout(tmp_path, body, sent):
    plain = run_program(tmp_path, body, "plain")
    offloaded = run_program(tmp_path, body, "offload")
    assert plain["sent"] == []
    assert offloaded["result"] == plain["result"]
    assert set(offloaded["sent"]) == sent


UNREADABLE = """
import numpy as np
from nubera.overflow import overflow
overflow(policy="always", verbose=False)
def crunch(n):
    return float(np.dot(np.ones(n), np.ones(n)))
print(type(crunch).__name__, crunch(4))
"""


@pytest.mark.parametrize(
    "how, warned",
    [
        pytest.param("-c", True, id="a program given with -c"),
        pytest.param("-", True, id="a program read from standard input"),
        pytest.param("file", False, id="a program in a file"),
        pytest.param("zip", False, id="a program in a zip archive: its loader has the source"),
    ],
)
def test_a_caller_without_a_source_file_is_told_nothing_is_wrapped(tmp_path, how, warned):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    package_root = Path(ov.__file__).resolve().parents[1]
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(package_root), env.get("PYTHONPATH")]))
    script = tmp_path / "job.py"
    script.write_text(UNREADABLE, encoding="utf-8")
    archive = tmp_path / "app.pyz"
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("__main__.py", UNREADABLE)
    argv = {"-c": ["-c", UNREADABLE], "-": ["-"], "file": [str(script)], "zip": [str(archive)]}
    argv = argv[how]
    done = check_clean_exit(
        subprocess.run(
            [sys.executable, *argv],
            input=UNREADABLE if how == "-" else None,
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
            cwd=str(tmp_path),
        )
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[-1] == "4.0"
    assert ("nothing defined there can be wrapped" in done.stderr) is warned
    assert done.stdout.split()[0] == ("function" if warned else "_OverflowCallable")


@pytest.mark.parametrize("policy", ["auto", "loaded", "always"])
def test_a_function_defined_after_the_imports_is_wrapped_under_every_policy(tmp_path, policy):
    body = f"""
        monitor = _overflow(policy="{policy}", verbose=False)
        import numpy as np
        import scipy.linalg
        def gram_trace(n):
            a = np.arange(n * n, dtype=float).reshape(n, n)
            return float(np.trace(a @ a.T))
        _report(type(gram_trace).__name__)
    """
    assert run_program(tmp_path, body, "offload")["result"] == "_OverflowCallable"
