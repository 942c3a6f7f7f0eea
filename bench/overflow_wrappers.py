"""Cost of the overflow wrapper objects themselves, side by side with a bare
function and a pure-Python decorator that only times the call.

- stopped: a function wrapper whose monitor is stopped (straight through);
- dispatch: a running wrapper handing each call to a trivial dispatcher that
  runs the thunk at once (the wrapper's own share of a decided-local call);
- method: looking up and calling a method through its method wrapper while
  the monitor runs (light method: ordinary bound method; heavy: bound wrapper),
  with a stand-in monitor and with the real one (lookup only);
- rescan: one scan of a 200-entry namespace whose heavy functions are
  already wrapped (the cost paid per wrapped call while the first-sight
  window is open).
"""

from __future__ import annotations

import functools
import importlib.util
import logging
import os
import sys
import tempfile
import time
import timeit

import nubera.overflow as ov


def bare(a, b=1):
    return a


def timing_decorator(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        t0 = time.perf_counter()
        try:
            return f(*args, **kwargs)
        finally:
            time.perf_counter() - t0

    return wrapper


class TrivialMonitor:
    """Runs every dispatched call locally at once: isolates the wrapper."""

    _running = True
    _demoted = frozenset()
    _offload_incompatible = frozenset()

    def __init__(self, heavy):
        self.heavy = heavy

    def _predict_heavy(self, func):
        return self.heavy

    def _relaxed_heavy(self, func):
        return False

    def _dispatch(self, func, args, kwargs, sig, name, thunk, is_method=False):
        return thunk()


def per_call_ns(fn, number=300_000):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e9


def main():
    decorated = timing_decorator(bare)
    stopped = ov._OverflowCallable(bare, None)
    dispatching = ov._OverflowCallable(bare, TrivialMonitor(True))

    class Light:
        def run(self, a):
            return a

    class Heavy:
        def run(self, a):
            return a

    Light.run = ov._OverflowMethod(Light.__dict__["run"], TrivialMonitor(False), "run")
    Heavy.run = ov._OverflowMethod(Heavy.__dict__["run"], TrivialMonitor(True), "run")
    light, heavy = Light(), Heavy()

    class Plain:
        def run(self, a):
            return a

    plain = Plain()

    rows = [
        ("bare function", per_call_ns(lambda: bare(1, b=2))),
        ("timing decorator", per_call_ns(lambda: decorated(1, b=2))),
        ("wrapper, stopped", per_call_ns(lambda: stopped(1, b=2))),
        ("wrapper, trivial dispatch", per_call_ns(lambda: dispatching(1, b=2))),
        ("plain method", per_call_ns(lambda: plain.run(1))),
        ("method wrapper, light", per_call_ns(lambda: light.run(1))),
        ("method wrapper, heavy", per_call_ns(lambda: heavy.run(1))),
    ]
    base = dict(rows)
    print(f"Python {sys.version.split()[0]}")
    for name, ns in rows:
        ref = (
            base["plain method"] if name.startswith(("plain", "method")) else base["bare function"]
        )
        print(f"{name:28s} {ns:8.1f} ns   x{ns / ref:5.2f}")
    print(
        f"stopped wrapper / decorator:         "
        f"{base['wrapper, stopped'] / base['timing decorator']:.2f}"
    )
    print(
        f"dispatching wrapper / decorator:     "
        f"{base['wrapper, trivial dispatch'] / base['timing decorator']:.2f}"
    )

    # The real monitor: method lookups through its C++ verdicts, and a rescan
    # of an already wrapped namespace.
    mon = ov._OverflowMonitor(policy="off")
    # Started without a frame on purpose (the bench wraps the scope itself):
    # the notice that such a monitor wraps nothing by itself is not news here.
    logger = logging.getLogger("nubera.overflow")

    def quiet(record):
        return not record.getMessage().startswith("overflow monitor started without")

    logger.addFilter(quiet)
    try:
        mon.start(None)
    finally:
        logger.removeFilter(quiet)
    try:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bench_user_mod.py")
            with open(path, "w") as f:
                f.write(
                    "import numpy as np\n"
                    "class Model:\n"
                    "    def fit(self, a):\n        return np.dot(a, a)\n"
                    "    def light(self, a):\n        return a\n"
                )
            spec = importlib.util.spec_from_file_location("bench_user_mod", path)
            mod = importlib.util.module_from_spec(spec)
            sys.modules["bench_user_mod"] = mod
            spec.loader.exec_module(mod)
            mon._wrap_scope(mod.__dict__)
            model = mod.Model()
            light_ns = per_call_ns(lambda: model.light)
            heavy_ns = per_call_ns(lambda: model.fit)
            print(
                f"real monitor, light method lookup: {light_ns:7.1f} ns "
                f"(plain lookup {per_call_ns(lambda: plain.run):.1f} ns)"
            )
            print(f"real monitor, heavy method lookup: {heavy_ns:7.1f} ns")

        ns = {}
        src = "import numpy as np\n" + "".join(
            f"def f{i}(a):\n    return np.dot(a, a)\n" for i in range(100)
        )
        code = compile(src, __file__, "exec")  # a real file: counts as user code
        exec(code, ns)
        ns.update({f"v{i}": i for i in range(100)})
        mon._wrap_scope(ns)
        us = min(timeit.repeat(lambda: mon._wrap_scope(ns), number=200, repeat=5)) / 200 * 1e6
        print(f"rescan of {len(ns)} entries (100 wrapped): {us:.1f} us")
    finally:
        mon.stop()


if __name__ == "__main__":
    main()
