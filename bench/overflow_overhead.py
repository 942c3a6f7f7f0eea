"""Per-call cost of the overflow wrapper on calls that are decided local.

Side by side in one run:
  * the bare function;
  * a pure-Python decorator that only times the call with time.perf_counter
    (the goal: the wrapper costs no more than this);
  * the wrapped function under "loaded" on an idle machine (NOT_OVERLOADED);
  * the wrapped function under "auto" in a hot loop (LOOP_HOT after three
    calls), with the memory of a million such calls;
  * under "loaded" on an idle machine, each against its plain twin (the same
    source loaded again and left unwrapped), looked up and called in one
    statement as a program does: a light method (the lookup hands out an
    ordinary bound method), a heavy method (a bound wrapper, decided local)
    and a heavy module function (decided local), with the binding floor (a
    class method: the interpreter's own cost of a lookup that makes a bound
    method) and a method's time split into its lookup and its call;
the added cost against a timing decorator: a heavy function and a heavy
method, each decided local under "loaded" (idle) and "auto" (hot loop), the
wrapper's added time over the plain call against what a functools.wraps
decorator reading time.perf_counter() around the call adds (goals: 0.6 for a
function, 0.8 for a method); and the first-call analysis cost of a 50-line
heavy function.

    python3 bench/overflow_overhead.py [--calls N] [--rounds R]
"""

from __future__ import annotations

import os

# numpy's BLAS threads spin for a while after start-up; on a shared machine
# they take the cores the timed loops run on.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import functools
import gc
import importlib.util
import logging
import sys
import tempfile
import textwrap
import time

import psutil

from nubera import overflow as ov

MODULE = """
import numpy

def compute_step(x):
    return x + 1 if numpy else x

class Model:
    def light(self, x):
        return x

    def compute(self, x):
        return x + 1 if numpy else x

    @classmethod
    def bound_each_time(cls, x):
        return x
"""

# One statement per iteration, as a program writes it: for a method the
# lookup and the call together.
LOOPS = {
    "light method": "o.light(1)",
    "heavy method": "o.compute(1)",
    "heavy function": "f(1)",
}
# The interpreter's own cost of a method whose every lookup makes a bound
# method object (as the method wrapper's must): a class method, called
# through the instance like the others.
FLOOR = "o.bound_each_time(1)"


def long_function_source(lines=50):
    body = ["def compute_long(arr, k=2):", "    total = 0.0"]
    for i in range(lines - 3):
        body.append(f"    total += float(numpy.dot(arr, arr)) * {i} / (k + {i})")
    body.append("    return total")
    return "import numpy\n\n" + "\n".join(body) + "\n"


def load(path, name, source):
    path.write_text(source, encoding="utf-8")
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    return mod


def timed(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        t0 = time.perf_counter()
        result = func(*args, **kwargs)
        wrapper.last = time.perf_counter() - t0
        return result

    return wrapper


def loop_ns(statement, o, f, calls, repeat=7):
    ns = {}
    exec(f"def run(o, f, rng):\n    for _ in rng:\n        {statement}\n", ns)
    run, rng, best = ns["run"], range(calls), float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        run(o, f, rng)
        best = min(best, time.perf_counter() - t0)
    return best / calls * 1e9


class _NoFrameNotice(logging.Filter):
    """The bench's monitors start without a frame on purpose (it wraps its
    modules' scopes itself, with no forward scan nor rescan window open):
    the notice that such a monitor wraps nothing by itself is not news here."""

    def filter(self, record):
        return not record.getMessage().startswith(
            "overflow monitor started without the caller's frame"
        )


def start_frameless(mon):
    logger = logging.getLogger("nubera.overflow")
    quiet = _NoFrameNotice()
    logger.addFilter(quiet)
    try:
        mon.start(None)
    finally:
        logger.removeFilter(quiet)


def method_rows(tmp, calls, rounds):
    """(case, plain ns, wrapped ns) under "loaded" on an idle machine."""
    plain_mod = load(tmp / "bench_plain.py", "bench_plain", textwrap.dedent(MODULE))
    mod = load(tmp / "bench_methods.py", "bench_methods", textwrap.dedent(MODULE))
    mon = ov._OverflowMonitor(
        policy="loaded", verbose=False, ostiary_factory=InProcessClient, sample_source=IdleSamples()
    )
    start_frameless(mon)
    try:
        mon._wrap_scope(mod.__dict__)
        assert isinstance(vars(mod.Model)["compute"], ov._OverflowMethod)
        o, f = mod.Model(), mod.compute_step
        assert isinstance(f, ov._OverflowCallable)
        assert not isinstance(o.light, ov._BoundOverflow)
        assert isinstance(o.compute, ov._BoundOverflow)
        po, pf = plain_mod.Model(), plain_mod.compute_step
        # (case, statement, plain (o, f), wrapped (o, f)); the last three
        # split a method call into its lookup and its call.
        cases = [(case, statement, (po, pf), (o, f)) for case, statement in LOOPS.items()]
        cases += [
            ("floor", FLOOR, (po, pf), None),
            ("lookup only, light", "o.light", (po, pf), (o, f)),
            ("lookup only, heavy", "o.compute", (po, pf), (o, f)),
            ("call of a bound wrapper kept", "f(1)", (None, po.compute), (None, o.compute)),
        ]
        # Rounds alternate the two sides of every case and keep each side's
        # best, so that both see the same spells of a busy machine.
        best = {}
        for _ in range(rounds):
            for case, statement, *sides in cases:
                for side, args in zip(("plain", "wrapped"), sides):
                    if args is None:
                        continue
                    ns = loop_ns(statement, *args, calls, repeat=3)
                    best[case, side] = min(best.get((case, side), ns), ns)
        rows = [(case, best[case, "plain"], best[case, "wrapped"]) for case in LOOPS]
        rows.append(
            ("binding floor (class method)", best["light method", "plain"], best["floor", "plain"])
        )
        parts = [
            (case, best[case, "plain"], best[case, "wrapped"])
            for case, _, _, wrapped in cases
            if wrapped and case not in LOOPS
        ]
        return rows, parts
    finally:
        mon.stop()


def per_call_ns(func, calls, repeat=5):
    best = float("inf")
    rng = range(calls)
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in rng:
            func(1)
        best = min(best, time.perf_counter() - t0)
    return best / calls * 1e9


class InProcessClient:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def _detect_local_packages(self, func, source):
        return None

    def run(self, fn, *args, **kwargs):
        return fn(*args, **kwargs)


class IdleSamples:
    def __call__(self):
        return (1.0, 10.0)


def wrapped_under(policy, mod):
    mon = ov._OverflowMonitor(
        policy=policy, verbose=False, ostiary_factory=InProcessClient, sample_source=IdleSamples()
    )
    start_frameless(mon)
    mon._wrap_scope(mod.__dict__)
    fn = mod.__dict__["compute_step"]
    assert isinstance(fn, ov._OverflowCallable), "the heavy function was not wrapped"
    return mon, fn


def decorated_twin(tmp, name):
    """The module loaded again, its heavy function and method under `timed`."""
    twin = load(tmp / f"{name}.py", name, textwrap.dedent(MODULE))
    twin.Model.compute = timed(twin.Model.compute)
    twin.compute_step = timed(twin.compute_step)
    return twin


def against_decorator(tmp, calls, rounds):
    """Rows (policy, case, plain ns, decorator ns, wrapper ns) for a heavy
    function and a heavy method decided local; the three sides of a row are
    alternated within each round and each keeps its best."""
    plain = load(tmp / "dec_plain.py", "dec_plain", textwrap.dedent(MODULE))
    deco = decorated_twin(tmp, "dec_timed")
    rows = []
    for policy in ("loaded", "auto"):
        mod = load(tmp / f"dec_{policy}.py", f"dec_{policy}", textwrap.dedent(MODULE))
        mon, fn = wrapped_under(policy, mod)
        try:
            o = mod.Model()
            assert isinstance(o.compute, ov._BoundOverflow)
            for _ in range(5):
                fn(1), o.compute(1)
            want = ov.Reason.NOT_OVERLOADED if policy == "loaded" else ov.Reason.LOOP_HOT
            for func in (mod.compute_step._original, vars(mod.Model)["compute"]._func):
                reason = mon._should_offload(func, (1,), {}).reason
                assert reason is want, reason
            sides = {
                "plain": (plain.Model(), plain.compute_step),
                "decorator": (deco.Model(), deco.compute_step),
                "wrapper": (o, fn),
            }
            best = {}
            cases = (("heavy function", "f(1)"), ("heavy method", "o.compute(1)"))
            for _ in range(rounds):
                for case, statement in cases:
                    for side, args in sides.items():
                        ns = loop_ns(statement, *args, calls, repeat=3)
                        best[case, side] = min(best.get((case, side), ns), ns)
            for case in ("heavy function", "heavy method"):
                rows.append((policy, case, *(best[case, side] for side in sides)))
        finally:
            mon.stop()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--million", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    opts = parser.parse_args()
    logging.getLogger("nubera.overflow").setLevel(logging.WARNING)

    with tempfile.TemporaryDirectory() as tmp:
        from pathlib import Path

        tmp = Path(tmp)
        mod = load(tmp / "bench_user.py", "bench_user", textwrap.dedent(MODULE))
        bare = mod.compute_step
        decorated = timed(bare)

        results = {
            "bare function": per_call_ns(bare, opts.calls),
            "perf_counter decorator": per_call_ns(decorated, opts.calls),
        }

        mon, fn = wrapped_under("loaded", mod)
        fn(1)
        results['wrapper, "loaded" idle (NOT_OVERLOADED)'] = per_call_ns(fn, opts.calls)
        mon.stop()

        mod.compute_step = bare
        mon, fn = wrapped_under("auto", mod)
        for _ in range(5):
            fn(1)
        reason = mon._should_offload(bare, (1,), {}).reason
        assert reason is ov.Reason.LOOP_HOT, reason
        results['wrapper, "auto" hot loop (LOOP_HOT)'] = per_call_ns(fn, opts.calls)

        print(f"{'case':45s} {'ns/call':>9s} {'vs bare':>8s} {'vs decorator':>13s}")
        for name, ns in results.items():
            print(
                f"{name:45s} {ns:9.0f} {ns / results['bare function']:8.2f} "
                f"{ns / results['perf_counter decorator']:13.2f}"
            )

        title = 'under "loaded", idle'
        print(f"\n{title:30s} {'plain ns':>9s} {'wrapped ns':>11s} {'added ns':>9s} {'ratio':>6s}")
        rows, parts = method_rows(tmp, opts.calls, opts.rounds)
        for case, plain, wrapped in rows:
            print(
                f"{case:30s} {plain:9.0f} {wrapped:11.0f} {wrapped - plain:9.0f} "
                f"{wrapped / plain:6.2f}"
            )
        print("where a method's time goes:")
        for case, plain, wrapped in parts:
            print(f"  {case:28s} {plain:9.0f} {wrapped:11.0f} {wrapped - plain:9.0f}")

        print(
            f"\n{'added over the plain call':34s} {'plain':>6s} {'decor.':>7s} "
            f"{'wrapper':>8s} {'decor.+':>8s} {'wrapper+':>9s} {'ratio':>6s} {'goal':>5s}"
        )
        for policy, case, plain, deco, wrapped in against_decorator(tmp, opts.calls, opts.rounds):
            goal = 0.6 if case == "heavy function" else 0.8
            print(
                f"{case + ', ' + repr(policy):34s} {plain:6.0f} {deco:7.0f} {wrapped:8.0f} "
                f"{deco - plain:8.0f} {wrapped - plain:9.0f} "
                f"{(wrapped - plain) / (deco - plain):6.2f} {goal:5.1f}"
            )

        gc.collect()
        proc = psutil.Process()
        rss0 = proc.memory_info().rss
        t0 = time.perf_counter()
        for _ in range(opts.million):
            fn(1)
        elapsed = time.perf_counter() - t0
        gc.collect()
        grown = (proc.memory_info().rss - rss0) / 1024
        window = len(next(iter(mon._recent_calls.values())))
        print(
            f"\n{opts.million:,} decided-local calls: {elapsed:.2f} s, "
            f"RSS growth {grown:.0f} KiB, loop-hot window holds {window} times"
        )
        mon.stop()

        long_mod = load(tmp / "bench_long.py", "bench_long", long_function_source())
        func = long_mod.compute_long
        import numpy

        arg = numpy.ones(4)
        first = ov._OverflowMonitor(policy="auto", verbose=False, ostiary_factory=InProcessClient)
        t0 = time.perf_counter()
        first._should_offload(func, (arg,), {})
        cold = time.perf_counter() - t0
        t0 = time.perf_counter()
        first._should_offload(func, (arg,), {})
        warm = time.perf_counter() - t0
        lines = len(long_function_source().splitlines()) - 2
        print(
            f"\nfirst-call analysis of a {lines}-line function: {cold * 1e3:.2f} ms "
            f"(cached decision afterwards: {warm * 1e6:.1f} us)"
        )


if __name__ == "__main__":
    main()
