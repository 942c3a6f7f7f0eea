"""The whole engine with the stand-in client's real worker process: calls are
wrapped, decided, sent across the process boundary and their changed
arguments written back; refusals fall back to local runs.

User code lives in module files written to a temporary directory (or in
scripts run by a fresh interpreter), so the engine sees real sources."""

from __future__ import annotations

import enum
import gc
import hashlib
import importlib.util
import io
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import zipfile
from concurrent.futures import ThreadPoolExecutor

import cloudpickle
import numpy as np
import pytest
from overflow.child_programs import RECORD_SENT, run_program_file

from nubera import overflow as ov

START = """
    def start():
        import sys
        from nubera.overflow import overflow
        return overflow(policy="always", verbose=False, _caller_frame=sys._getframe())
"""


@pytest.fixture
def user_module(tmp_path):
    """Writes a module (with a `start()` that switches the engine on for it),
    imports it under a fresh name and stops its monitor afterwards."""
    made = []

    def make(source, name, importable=False):
        path = tmp_path / f"{name}.py"
        path.write_text(textwrap.dedent(source) + textwrap.dedent(START), encoding="utf-8")
        if importable:
            sys.path.insert(0, str(tmp_path))
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules[name] = mod
        spec.loader.exec_module(mod)
        made.append((name, importable))
        return mod

    monitors = []
    previous = ov._active_monitor
    yield lambda *a, **k: make(*a, **k), monitors
    for mon in monitors:
        mon.stop()
    ov._active_monitor = previous
    for name, importable in made:
        sys.modules.pop(name, None)
        if importable:
            sys.path.remove(str(tmp_path))


def started(env, mod):
    make, monitors = env
    mon = mod.start()
    monitors.append(mon)
    assert mon._running
    return mon


def run_script(tmp_path, source, timeout=180, args=()):
    script = tmp_path / "job.py"
    script.write_text(textwrap.dedent(source), encoding="utf-8")
    return run_program_file(script, *args, cwd=tmp_path, timeout=timeout)


# Put before a program's body: with the argument "offload" the program runs
# under the engine, and `SENT` names the functions that reached the worker.
# numpy is imported before the engine starts, as programs usually do.
OFFLOAD_SWITCH = (
    textwrap.dedent("""
    import json
    import sys

    import numpy
    from nubera import client as _client
    from nubera.overflow import overflow as _overflow
    """)
    + RECORD_SENT
    + textwrap.dedent("""
    if sys.argv[-1] == "offload":
        import atexit
        _monitor = _overflow(policy="always", verbose=False)

        @atexit.register
        def _failures():
            if _monitor._offload_failures or _monitor._offload_incompatible:
                sys.stderr.write("an offload failed and ran locally\\n")
    """)
)


def plain_and_offloaded(tmp_path, body):
    """Runs the program plain and offloaded; its last output line is JSON.
    Gives both reports and the functions the offloaded run sent."""
    source = textwrap.dedent(OFFLOAD_SWITCH) + textwrap.dedent(body)
    reports = []
    for mode in ("plain", "offload"):
        done = run_script(tmp_path, source, args=(mode,))
        assert done.returncode == 0, done.stderr
        assert "ran locally" not in done.stderr
        reports.append(json.loads(done.stdout.splitlines()[-1]))
    return reports


def test_a_raw_offload_runs_in_the_worker(user_module):
    mod = user_module[0](
        """
        import os
        import numpy

        def compute_norm(n, scale=1.0):
            return os.getpid(), float(numpy.linalg.norm(numpy.ones(n)) * scale)
    """,
        "e2e_raw",
        importable=True,
    )
    mon = started(user_module, mod)
    assert isinstance(mod.__dict__["compute_norm"], ov._OverflowCallable)

    pid, value = mod.compute_norm(4, scale=2.0)
    assert pid != os.getpid() and pid == mon._ostiary.worker_pid
    assert value == 4.0


def test_changed_list_and_array_are_written_back(user_module):
    mod = user_module[0](
        """
        import os
        import numpy

        def compute_fill(values, arr, k=3):
            values.append(len(values))
            numpy.multiply(arr, k, out=arr)
            return os.getpid()
    """,
        "e2e_capture",
    )
    mon = started(user_module, mod)
    values, arr = [7], np.arange(4.0)
    view = arr[1:]

    assert mod.compute_fill(values, arr, k=2) == mon._ostiary.worker_pid
    assert values == [7, 1]
    assert arr.tolist() == [0.0, 2.0, 4.0, 6.0] and view.tolist() == [2.0, 4.0, 6.0]


def test_a_refused_write_back_runs_locally_once(user_module, caplog):
    mod = user_module[0](
        """
        import os
        import numpy

        def compute_halves(values, arr):
            values.append(len(values))
            numpy.add(arr, 1, out=arr)
            return arr[:2], arr[2:], os.getpid()
    """,
        "e2e_refused",
    )
    mon = started(user_module, mod)
    values, arr = [0], np.zeros(4)

    lo, hi, pid = mod.compute_halves(values, arr)
    assert pid == os.getpid()
    # the remote effects never reached the caller; the local run applied them once
    assert values == [0, 1] and arr.tolist() == [1.0, 1.0, 1.0, 1.0]
    assert lo.base is arr and hi.base is arr
    sig = ov._sig_key(mod.compute_halves._original)
    assert sig in mon._offload_incompatible
    assert (
        "overflow write-back for compute_halves() unsafe (result is a view of an argument)"
    ) in caplog.text
    decision = mon._should_offload(mod.compute_halves._original, ([0], np.zeros(4)), {})
    assert decision.reason is ov.Reason.INCOMPATIBLE


def test_a_helper_arrives_by_value_in_a_worker_without_the_package(user_module):
    mod = user_module[0](
        """
        import os
        import numpy

        def _scale(values, k):
            return [v * k for v in values]

        def compute_scaled(values, k=2):
            try:
                import nubera
                has_package = True
            except ImportError:
                has_package = False
            values[:] = _scale(values, k)
            return os.getpid(), has_package, float(numpy.sum(values))
    """,
        "e2e_by_value",
    )
    mon = started(user_module, mod)
    values = [1, 2, 3]

    pid, has_package, total = mod.compute_scaled(values, k=10)
    assert pid == mon._ostiary.worker_pid and has_package is False
    assert total == 60.0 and values == [10, 20, 30]
    assert mod.__name__ not in cloudpickle.list_registry_pickle_by_value()
    assert mon._by_value_refs == {}


def test_two_threads_offloading_one_module_both_reach_the_worker(user_module, monkeypatch):
    mod = user_module[0](
        """
        import os
        import numpy

        def _double(values):
            return [v * 2 for v in values]

        def compute_a(values):
            values[:] = _double(values)
            return os.getpid(), float(numpy.sum(values))

        def compute_b(values):
            values[:] = _double(_double(values))
            return os.getpid(), float(numpy.sum(values))
    """,
        "e2e_two_threads",
    )
    mon = started(user_module, mod)
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", 10**6)  # keep the loop-hot window out of it
    start = threading.Barrier(4)
    results, errors = [], []

    def offload(func, k):
        try:
            start.wait()
            for n in range(5):
                values = [n, k]
                results.append((func(values), values, n, k, func.__name__))
        except Exception as exc:
            errors.append(exc)

    threads = [
        threading.Thread(target=offload, args=(f, k))
        for k, f in enumerate((mod.compute_a, mod.compute_b) * 2)
    ]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and len(results) == 20
    worker = mon._ostiary.worker_pid
    for (pid, total), values, n, k, name in results:
        factor = 2 if name == "compute_a" else 4
        assert pid == worker and values == [n * factor, k * factor] and total == sum(values)
    assert mon._by_value_refs == {}
    assert mod.__name__ not in cloudpickle.list_registry_pickle_by_value()


def test_the_users_own_by_value_registration_survives_an_offload(user_module):
    mod = user_module[0](
        """
        import os
        import numpy

        def compute_twice(values):
            values[:] = numpy.multiply(values, 2).tolist()
            return os.getpid()
    """,
        "e2e_user_registered",
    )
    cloudpickle.register_pickle_by_value(mod)
    try:
        mon = started(user_module, mod)
        values = [1]
        assert mod.compute_twice(values) == mon._ostiary.worker_pid and values == [2]
        assert mod.__name__ in cloudpickle.list_registry_pickle_by_value()
    finally:
        cloudpickle.unregister_pickle_by_value(mod)


def test_a_lock_among_the_arguments_keeps_the_call_local(user_module):
    mod = user_module[0](
        """
        import os
        import numpy

        def compute_guarded(n, guard):
            with guard:
                return os.getpid(), float(numpy.sum(numpy.ones(n)))
    """,
        "e2e_lock",
    )
    mon = started(user_module, mod)

    assert mod.compute_guarded(3, threading.Lock()) == (os.getpid(), 3.0)
    assert mon._ostiary is None  # no session was ever needed
    decision = mon._should_offload(mod.compute_guarded._original, (3, threading.Lock()), {})
    assert decision.action is ov.Action.LOCAL


def test_a_function_defined_after_overflow_is_offloaded_on_its_first_call(tmp_path):
    done = run_script(
        tmp_path,
        """
        import os
        import numpy
        from nubera.overflow import overflow

        monitor = overflow(policy="always", verbose=False)

        def compute_late(arr):
            numpy.multiply(arr, 2, out=arr)
            return os.getpid()

        data = numpy.ones(3)
        wrapped = type(compute_late).__name__
        pid = compute_late(data)
        print(wrapped, pid != os.getpid(), data.tolist())
        monitor.stop()
    """,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0].strip() == "_OverflowCallable True [2.0, 2.0, 2.0]"


def test_a_function_using_an_array_global_without_naming_numpy_is_offloaded(tmp_path):
    done = run_script(
        tmp_path,
        """
        import os
        import sys
        import numpy as np
        from nubera.overflow import overflow

        BIG = np.arange(20.0)

        def f(x):
            return float(BIG[:16].sum()) + x, os.getpid()

        def g(x):
            return x + 1, os.getpid()

        monitor = overflow(policy="always", verbose=False, _caller_frame=sys._getframe())
        value, pid = f(1.0)
        print(type(f).__name__, type(g).__name__, value, pid != os.getpid())
        monitor.stop()
    """,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["_OverflowCallable", "function", "121.0", "True"]


def test_a_reply_holding_instances_leaves_the_callers_classes_untouched(tmp_path):
    # The classes travel to the worker by value and their instances come back
    # under the same class tracking: loading them must not set the worker's
    # copies of the methods (their globals not this module's) onto the
    # caller's classes, and a class with __slots__ must be read back.
    done = run_script(
        tmp_path,
        """
        import json
        import os

        import numpy
        from nubera.overflow import overflow

        COUNTS = {}

        class Tally:
            def __init__(self, n):
                self.n = n

            def record(self, key):
                COUNTS[key] = COUNTS.get(key, 0) + self.n
                return COUNTS[key]

        class Point:
            __slots__ = ("x", "y")

            def __init__(self, x, y):
                self.x, self.y = x, y

            def norm(self):
                return (self.x ** 2 + self.y ** 2) ** 0.5

        def compute_tally(n):
            return Tally(int(numpy.sum(numpy.ones(n)))), os.getpid()

        def compute_point(x):
            return Point(float(numpy.float64(x)), 4.0), os.getpid()


        def members():
            return {cls: dict(vars(cls)) for cls in (Tally, Point)}

        def same(before):
            return all(set(vars(cls)) == set(d) and all(vars(cls)[k] is v for k, v in d.items())
                       for cls, d in before.items())

        raw = members()
        monitor = overflow(policy="always", verbose=False)
        wrapped = members()
        tally, tally_pid = compute_tally(3)
        point, point_pid = compute_point(3)
        report = {
            "remote": [pid != os.getpid() for pid in (tally_pid, point_pid)],
            "types": [type(tally) is Tally, type(point) is Point],
            "untouched": same(wrapped),
            "record": tally.record("a"),
            "counts": COUNTS,
            "point": [point.x, point.y, point.norm(), hasattr(point, "__dict__")],
        }
        monitor.stop()
        report["restored"] = same(raw)
        print(json.dumps(report))
    """,
    )
    assert done.returncode == 0, done.stderr
    assert "running locally" not in done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "remote": [True, True],
        "types": [True, True],
        "untouched": True,
        "record": 3,
        "counts": {"a": 3},
        "point": [3.0, 4.0, 5.0, False],
        "restored": True,
    }


def test_a_result_that_is_an_argument_is_the_callers_own_object(tmp_path):
    plain, offloaded = plain_and_offloaded(
        tmp_path,
        """
        import json
        import numpy

        def compute_scale_(a):
            numpy.multiply(a, 2, out=a)
            return a

        def compute_grow(items, n):
            items.extend(numpy.arange(n).tolist())
            return items

        def compute_grow_kw(n, *, items):
            items.append(int(numpy.sum(numpy.ones(n))))
            return items

        a = numpy.arange(1.0, 5.0)
        r = compute_scale_(a)
        same = [r is a]
        r[0] = -1.0
        items = [9]
        got = compute_grow(items, 2)
        same.append(got is items)
        got.append("after")
        kept = [7]
        got_kw = compute_grow_kw(3, items=kept)
        same.append(got_kw is kept)
        print(json.dumps({"same": same, "a": a.tolist(), "items": items, "kept": kept,
                          "sent": SENT}))
    """,
    )
    assert plain == {
        "same": [True, True, True],
        "a": [-1.0, 4.0, 6.0, 8.0],
        "items": [9, 0, 1, "after"],
        "kept": [7, 3],
        "sent": [],
    }
    assert offloaded == dict(plain, sent=["compute_scale_", "compute_grow", "compute_grow_kw"])


def test_arguments_returned_inside_a_tuple_list_or_dict_are_the_callers_own(tmp_path):
    plain, offloaded = plain_and_offloaded(
        tmp_path,
        """
        import json
        import numpy

        def compute_pair(a, b):
            numpy.multiply(a, 2, out=a)
            numpy.add(b, 1, out=b)
            return a, b, numpy.zeros(1)

        def compute_nested(items, n, *, arr):
            items.extend(numpy.arange(n).tolist())
            numpy.add(arr, 1, out=arr)
            return {"items": items, "n": len(items), "parts": [(arr,), items]}

        x, y = numpy.ones(2), numpy.zeros(2)
        p = compute_pair(x, y)
        same = [type(p) is tuple, p[0] is x, p[1] is y, p[2] is x]
        p[0][0] = -1.0
        p[1][1] = -2.0
        L, z = [9], numpy.arange(3.0)
        d = compute_nested(L, 2, arr=z)
        same += [d["items"] is L, d["parts"][0][0] is z, d["parts"][1] is L]
        d["items"].append("later")
        d["parts"][0][0][0] = 7.0
        print(json.dumps({"same": same, "x": x.tolist(), "y": y.tolist(), "rest": p[2].tolist(),
                          "L": L, "n": d["n"], "z": z.tolist(), "sent": SENT}))
    """,
    )
    assert plain == {
        "same": [True, True, True, False, True, True, True],
        "x": [-1.0, 2.0],
        "y": [1.0, -2.0],
        "rest": [0.0],
        "L": [9, 0, 1, "later"],
        "n": 3,
        "z": [7.0, 2.0, 3.0],
        "sent": [],
    }
    assert offloaded == dict(plain, sent=["compute_pair", "compute_nested"])


def test_a_module_level_object_returned_is_the_callers_own(tmp_path):
    plain, offloaded = plain_and_offloaded(
        tmp_path,
        """
        import json
        import numpy

        NOT_FOUND = object()
        TABLE = {"a": [1, 2], "b": [3]}

        def compute_lookup(key):
            found = TABLE.get(key, NOT_FOUND)
            if found is not NOT_FOUND and numpy.sum(found) > 100:
                return None
            return found

        def compute_table(n):
            numpy.ones(n)
            return TABLE

        def compute_count(values):
            values.append(int(numpy.sum(numpy.ones(2))))
            return len(values) if len(values) > 5 else TABLE

        values = [0]
        report = {
            "missing": compute_lookup("z") is NOT_FOUND,
            "row": compute_lookup("a"),
            "table": compute_table(3) is TABLE,
            "through capture": compute_count(values) is TABLE,
            "values": values,
            "sent": SENT,
        }
        print(json.dumps(report))
    """,
    )
    assert plain == {
        "missing": True,
        "row": [1, 2],
        "table": True,
        "through capture": True,
        "values": [0, 2],
        "sent": [],
    }
    assert offloaded == dict(
        plain, sent=["compute_lookup", "compute_lookup", "compute_table", "compute_count"]
    )


def test_a_module_function_returned_is_the_callers_own_and_reads_its_globals(tmp_path):
    # `clip` is heavy enough to be wrapped in the caller, and is the plain
    # function in the worker
    plain, offloaded = plain_and_offloaded(
        tmp_path,
        """
        import json
        import numpy

        THRESH = 0.0

        def clip(x):
            return numpy.maximum(x, THRESH)

        def compute_pick(n):
            numpy.sum(numpy.ones(n))
            return clip

        def relu(x):
            return max(x, THRESH)

        def compute_pick_light(n):
            numpy.sum(numpy.ones(n))
            return relu

        f = compute_pick(2)
        g = compute_pick_light(2)
        THRESH = 5.0
        print(json.dumps({"same": [f is clip, g is relu], "clipped": f(numpy.zeros(2)).tolist(),
                          "relu": g(1.0), "sent": SENT[:2]}))
    """,
    )
    assert plain == {"same": [True, True], "clipped": [5.0, 5.0], "relu": 5.0, "sent": []}
    assert offloaded == dict(plain, sent=["compute_pick", "compute_pick_light"])


@pytest.mark.parametrize(
    ("body", "predicted", "w"),
    [
        pytest.param(
            """
        def make_model(n):
            w = numpy.ones(n)

            def predict(x):
                return float(numpy.dot(x, w) * SCALE)
            return predict

        model = make_model(3)
    """,
            30.0,
            [1.0, 1.0, 1.0],
            id="a closure from a factory",
        ),
        pytest.param(
            """
        def make_model(n):
            w = numpy.ones(n)
            return {"predict": lambda x: float(numpy.dot(x, w) * SCALE), "n": n}

        model = make_model(3)["predict"]
    """,
            30.0,
            [1.0, 1.0, 1.0],
            id="a closure held in a returned dict",
        ),
        pytest.param(
            """
        def make_model(n):
            numpy.sum(numpy.ones(n))

            def predict(x):
                return float(numpy.sum(x) * SCALE)
            return n, predict

        model = make_model(3)[1]
    """,
            30.0,
            [1.0, 1.0, 1.0],
            id="a nested function in a returned tuple",
        ),
        pytest.param(
            """
        def make_model(w):
            numpy.add(w, 1.0, out=w)

            def predict(x):
                return float(numpy.dot(x, w) * SCALE)
            return predict

        model = make_model(W)
    """,
            60.0,
            [2.0, 2.0, 2.0],
            id="a closure from a call that changes its argument",
        ),
    ],
)
def test_a_function_returned_by_value_keeps_the_call_local(tmp_path, body, predicted, w):
    # the copy that comes back reads a copy of the module's globals
    source = (
        textwrap.dedent(OFFLOAD_SWITCH)
        + textwrap.dedent("""
        import json
        import numpy

        SCALE = 1.0
        W = numpy.ones(3)
    """)
        + textwrap.dedent(body)
        + textwrap.dedent("""
        SCALE = 10.0
        print(json.dumps({"predicted": model(numpy.ones(3)), "w": W.tolist(), "sent": SENT}))
    """)
    )
    reports = []
    for mode in ("plain", "offload"):
        done = run_script(tmp_path, source, args=(mode,))
        assert done.returncode == 0, done.stderr
        reports.append((json.loads(done.stdout.splitlines()[-1]), done.stderr))
    (plain, _), (offloaded, stderr) = reports
    assert plain == {"predicted": predicted, "w": w, "sent": []}
    assert offloaded == dict(plain, sent=["make_model"])
    assert "detached from its module" in stderr


def test_a_module_object_returned_from_an_imported_module_is_the_callers_own(user_module):
    # sent by reference: the worker imports its own copy of the module
    mod = user_module[0](
        """
        import numpy

        MISSING = object()
        ROWS = {"a": [1.0]}

        def compute_row(key, scale):
            row = ROWS.get(key, MISSING)
            return row if row is MISSING else [float(numpy.float64(v) * scale) for v in row]
    """,
        "e2e_module_object",
        importable=True,
    )
    plain = (mod.compute_row("z", 2.0) is mod.MISSING, mod.compute_row("a", 2.0))
    mon = started(user_module, mod)
    sent = []
    run = mon._get_ostiary().run

    def recorded(fn, *args, **kwargs):
        sent.append(fn.__name__)
        return run(fn, *args, **kwargs)

    mon._ostiary.run = recorded
    assert (mod.compute_row("z", 2.0) is mod.MISSING, mod.compute_row("a", 2.0)) == plain
    assert plain == (True, [2.0]) and sent == ["call", "call"] and not mon._offload_failures


def test_wrapped_functions_go_through_the_standard_pickle_and_process_pools(tmp_path):
    plain, offloaded = plain_and_offloaded(
        tmp_path,
        """
        import multiprocessing
        import os
        import pickle
        from concurrent.futures import ProcessPoolExecutor

        def compute_square(x):
            # which process ran it: a pool's own, or (called through a live
            # wrapper) the engine's worker, whose process is a main process
            return int(numpy.square(x)), multiprocessing.current_process().name

        def compute_sum_of_squares(n):
            # reaches the wrapped function through its globals in the worker
            return sum(compute_square(i)[0] for i in range(n)), os.getpid()

        if __name__ == "__main__":
            wrapped = type(compute_square).__name__
            loaded = pickle.loads(pickle.dumps(compute_square))
            report = {"loaded": [type(loaded).__name__, loaded(3)[0]]}
            for method in ("fork", "spawn"):
                ctx = multiprocessing.get_context(method)
                with ctx.Pool(2) as pool:
                    pooled = pool.map(compute_square, range(4))
                with ProcessPoolExecutor(2, mp_context=ctx) as ex:
                    executed = list(ex.map(compute_square, range(4)))
                report[method] = [[v for v, _ in pooled], [v for v, _ in executed],
                                  all(name != "MainProcess" for _, name in pooled + executed)]
            total, pid = compute_sum_of_squares(4)
            report["sum"] = total
            report["sent"] = SENT
            report["wrapped"] = wrapped
            print(json.dumps(report))
    """,
    )
    squares = [[0, 1, 4, 9], [0, 1, 4, 9], True]
    assert plain == {
        "loaded": ["function", 9],
        "fork": squares,
        "spawn": squares,
        "sum": 14,
        "sent": [],
        "wrapped": "function",
    }
    # loaded as the plain function, also in the pools' processes
    assert offloaded == dict(plain, sent=["compute_sum_of_squares"], wrapped="_OverflowCallable")


def torch_available():
    return importlib.util.find_spec("torch") is not None


@pytest.mark.slow
@pytest.mark.skipif(
    sys.version_info[:2] != (3, 11) or not torch_available(),
    reason="torch is installed for CPython 3.11 only",
)
def test_a_torch_model_is_written_back(tmp_path):
    done = run_script(
        tmp_path,
        """
        import os
        import torch
        from nubera.overflow import overflow

        def train_step(model, lr):
            with torch.no_grad():
                for p in model.parameters():
                    p.add_(lr)
            return os.getpid()

        monitor = overflow(policy="always", verbose=False)
        torch.manual_seed(0)
        model = torch.nn.Linear(3, 1)
        before = [p.detach().clone() for p in model.parameters()]
        pid = train_step(model, 0.5)
        moved = all(torch.allclose(b + 0.5, p) for b, p in zip(before, model.parameters()))
        print(pid != os.getpid(), moved)
        monitor.stop()
    """,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[:2] == ["True", "True"]


# ---------------------------------------------------------------- the stand-in client


@pytest.fixture
def client():
    from nubera.client import Ostiary

    with Ostiary(_internal=True, api_key=None, fast=False, api_url=None, progress=False) as c:
        yield c
    assert c.worker_pid is None


def _chatty(values, k=1):
    print("noise on standard output")
    values.append(k)
    return os.getpid()


def test_client_runs_raw_and_shim_shapes_in_one_persistent_worker(client):
    assert client.run(os.getpid) != os.getpid()
    first = client.worker_pid
    assert client.run(divmod, 7, 2) == (3, 1) and client.last_options == {}

    values = [1]
    this_module = sys.modules[__name__]  # the worker cannot import it (it imports nubera)
    cloudpickle.register_pickle_by_value(this_module)
    try:
        result, post_args, post_kwargs = client.run(
            ov._capture_shim(),
            _chatty,
            (values,),
            {"k": 5},
            gpu="A100",
            gpu_count=2,
            pip_packages=["numpy"],
        )
    finally:
        cloudpickle.unregister_pickle_by_value(this_module)
    assert result == first == client.worker_pid
    assert post_args == ([1, 5],) and post_kwargs == {"k": 5} and values == [1]
    assert client.last_options == {"gpu": "A100", "gpu_count": 2, "pip_packages": ["numpy"]}


def test_what_a_call_prints_comes_back_in_order_through_the_callers_streams(client):
    import contextlib
    import io

    def talk(n):
        print("out", n)
        print("err", n, file=sys.stderr)
        print("flushed", n, flush=True)  # sent at once, before the rest
        sys.stderr.write("tail\n")
        return n

    both = io.StringIO()
    with contextlib.redirect_stdout(both), contextlib.redirect_stderr(both):
        assert client.run(talk, 3) == 3
    assert both.getvalue() == "out 3\nerr 3\nflushed 3\ntail\n"


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("x" * (3 << 20), id="ascii"),
        pytest.param("é€😀" * (1 << 19), id="multibyte"),  # characters cut by frames and reads
    ],
)
def test_a_calls_long_output_comes_back_whole(client, text):
    import contextlib
    import io

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        client.run(print, text)  # more than one frame's worth
    assert out.getvalue() == text + "\n"


def test_bytes_a_call_writes_to_the_standard_outputs_buffer_come_back_as_plainly(client):
    import contextlib

    def halves():  # a character cut in two, with a flush between
        sys.stdout.buffer.write("é".encode()[:1])
        sys.stdout.flush()
        sys.stdout.buffer.write("é".encode()[1:] + b"\n")

    def written(call):
        raw = io.BytesIO()
        out = io.TextIOWrapper(raw, encoding="utf-8", errors="strict", newline="\n")
        with contextlib.redirect_stdout(out):
            call(halves)
            out.flush()
        return raw.getvalue()

    assert written(client.run) == written(lambda fn: fn()) == "é\n".encode()


def test_what_a_forked_child_of_the_call_prints_comes_back(client):
    import contextlib

    def forks():
        pid = os.fork()
        if pid == 0:
            print("child")
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent")

    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        client.run(forks)
        client.run(print, "next")
    assert out.getvalue() == "child\nparent\nnext\n"


class _Watching(io.StringIO):
    # A caller's stream that marks a file as soon as the call's flushed line
    # reaches it.
    def __init__(self, marker):
        super().__init__()
        self.marker = marker

    def write(self, text):
        if "ready" in text:
            open(self.marker, "w").close()
        return super().write(text)


def test_a_flushed_line_reaches_the_caller_while_the_call_runs(client, tmp_path):
    import contextlib
    import time

    marker = str(tmp_path / "seen")

    def waits(marker):
        print("ready", flush=True)
        deadline = time.monotonic() + 20
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.01)
        return os.path.exists(marker)

    out = _Watching(marker)
    with contextlib.redirect_stdout(out):
        assert client.run(waits, marker)
    assert out.getvalue() == "ready\n"


@pytest.fixture
def talk():
    def talk(tag):  # travels by value: the worker cannot import this module
        print("out", tag)
        print("err", tag, file=sys.stderr)
        return tag

    return talk


def test_held_output_keeps_this_threads_calls_back_until_released(client, talk):
    import contextlib
    import io

    from nubera.client import held_output

    both = io.StringIO()
    with contextlib.redirect_stdout(both), contextlib.redirect_stderr(both):
        with held_output() as held:
            client.run(talk, "a")
            other = threading.Thread(target=client.run, args=(talk, "b"))
            other.start()
            other.join()
            assert both.getvalue() == "out b\nerr b\n"  # another thread's call is not held
            held.release()
            client.run(talk, "c")  # never released: dropped on exit
        client.run(talk, "d")
    assert both.getvalue() == "out b\nerr b\nout a\nerr a\nout d\nerr d\n"


def test_held_output_released_inside_another_goes_to_the_outer_one(client, talk):
    import contextlib
    import io

    from nubera.client import held_output

    both = io.StringIO()
    with contextlib.redirect_stdout(both), contextlib.redirect_stderr(both):
        with held_output() as outer:
            with held_output() as inner:
                client.run(talk, "x")
                inner.release()
            with held_output():
                client.run(talk, "dropped")
            client.run(talk, "y")
            assert both.getvalue() == ""
            outer.release()
    assert both.getvalue() == "out x\nerr x\nout y\nerr y\n"


def test_the_worker_keeps_the_directory_and_environment_of_the_first_offload(
    client, tmp_path, monkeypatch
):
    first, later = tmp_path / "first", tmp_path / "later"
    first.mkdir()
    later.mkdir()
    monkeypatch.chdir(first)
    monkeypatch.setenv("NUBERA_TEST_MARK", "first")
    seen = (client.run(os.getcwd), client.run(os.getenv, "NUBERA_TEST_MARK"))
    assert seen == (os.path.realpath(first), "first")
    monkeypatch.chdir(later)
    monkeypatch.setenv("NUBERA_TEST_MARK", "later")
    assert (client.run(os.getcwd), client.run(os.getenv, "NUBERA_TEST_MARK")) == seen


def test_client_replies_reuse_the_callers_classes_as_they_stand(client):
    seen = {}

    class Slotted:
        __slots__ = ("v",)

        def __init__(self, v):
            self.v = v

        def get(self):
            seen["get"] = self.v
            return self.v

    class Refused(Exception):
        def why(self):
            return seen

    class Shade(enum.Enum):
        DARK = 1

        def name_of(self):
            return self.name

    members = {cls: dict(vars(cls)) for cls in (Slotted, Refused, Shade)}

    def make(v):
        return [Slotted(v), Slotted(v + 1), Shade.DARK]

    def refuse():
        raise Refused("no")

    got = client.run(make, 3)
    with pytest.raises(Refused) as raised:
        client.run(refuse)
    for cls, before in members.items():
        assert set(vars(cls)) == set(before)
        assert all(vars(cls)[k] is v for k, v in before.items())
    assert [type(x) for x in got[:2]] == [Slotted, Slotted] and got[2] is Shade.DARK
    assert [x.get() for x in got[:2]] == [3, 4] and seen == {"get": 4}
    assert raised.value.why() is seen


def test_client_replies_use_the_reducers_registered_when_they_are_pickled(client):
    class Cell:
        def __init__(self, v):
            self.v = v

    def as_text(cell):
        return (str, (f"cell {cell.v}",))

    def make(v, register):
        import copyreg

        if register:
            copyreg.pickle(Cell, as_text)
        else:
            copyreg.dispatch_table.pop(Cell, None)
        return [Cell(v), Cell(v + 1), os.getpid()]

    first = client.run(make, 1, True)
    assert first[:2] == ["cell 1", "cell 2"]
    later = client.run(make, 3, False)
    assert later[2] == first[2]  # the same worker, its table changed by the call
    assert [type(c) for c in later[:2]] == [Cell, Cell] and [c.v for c in later[:2]] == [3, 4]


@pytest.mark.parametrize(
    "fn, args, error, text",
    [
        pytest.param(
            len, (threading.Lock(),), "SerializationError", "cannot pickle", id="argument"
        ),
        pytest.param(threading.Lock, (), "SerializationError", "call's result", id="result"),
        pytest.param(int, ("x",), "ValueError", "invalid literal", id="user error passes through"),
        pytest.param(os._exit, (3,), "RemoteError", "worker failed", id="worker dies"),
    ],
)
def test_client_failures(client, fn, args, error, text):
    with pytest.raises(Exception, match=text) as info:
        client.run(fn, *args)
    assert type(info.value).__name__ == error
    assert client.run(abs, -2) == 2  # a new worker takes over when needed


class _CutShort:
    """The worker's reply pipe, interrupted on its first read."""

    def __init__(self, pipe):
        self._pipe = pipe
        self._armed = True

    def read(self, n):
        self._interrupt()
        return self._pipe.read(n)

    def readinto(self, buffer):
        self._interrupt()
        return self._pipe.readinto(buffer)

    def _interrupt(self):
        if self._armed:
            self._armed = False
            raise KeyboardInterrupt

    def __getattr__(self, name):
        return getattr(self._pipe, name)


def test_an_interrupted_call_leaves_no_reply_for_the_next(client):
    client.run(abs, -1)
    first = client.worker_pid
    client._proc.stdout = _CutShort(client._proc.stdout)
    with pytest.raises(KeyboardInterrupt):
        client.run(divmod, 7, 2)
    assert client.run(abs, -2) == 2
    assert client.worker_pid != first


def test_an_interrupt_sent_to_the_whole_process_group_spares_the_worker(client):
    import signal

    client.run(abs, -1)
    pid = client.worker_pid
    os.kill(pid, signal.SIGINT)  # as Ctrl-C in a terminal would
    assert client.run(abs, -2) == 2 and client.worker_pid == pid


def test_the_client_sends_the_submodules_the_engines_search_finds(client, monkeypatch):
    import concurrent.futures

    package = sys.modules["concurrent"]
    real, seen = ov._imported_submodules, []

    def recording(code, deps):
        found = real(code, deps)
        seen.append((code.co_name, [m.__name__ for m in found]))
        return found

    monkeypatch.setattr(ov, "_imported_submodules", recording)

    def uses_submodule():
        return package.futures.__name__

    assert client.run(uses_submodule) == concurrent.futures.__name__
    assert ("uses_submodule", ["concurrent.futures"]) in seen


def test_client_detects_installed_packages_of_a_function(client):
    source = "import numpy\nimport os\nfrom cloudpickle import dumps\n"
    assert client._detect_local_packages(_chatty, source) == ["cloudpickle", "numpy"]
    assert client._detect_local_packages(_chatty, "not python (") == []


def _wait_for(condition, seconds=30.0):
    import time

    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        threading.Event().wait(0.01)


# A program that makes an offloaded-style call through the stand-in client and
# is killed (or terminates its pool) while the worker runs it. The worker
# writes its process id to the file named by the first argument, then spins
# in the interpreter, computes in C holding the interpreter's lock, or sleeps
# until its parent is gone.
ORPHANING_CALLER = """
import multiprocessing
import os
import sys
import threading
import time

from nubera.client import Ostiary

path, starter, busy = sys.argv[1:4]


def work(path, busy):
    with open(path + ".part", "w") as f:
        f.write(str(os.getpid()))
    os.replace(path + ".part", path)
    if busy == "python":
        while True:
            pass
    if busy == "c":  # C code that never lets go of the interpreter's lock
        sum(range(10 ** 13))
    time.sleep(600)


def offload():
    with Ostiary(_internal=True, progress=False) as client:
        client.run(work, path, busy)


if starter == "thread":
    threading.Thread(target=offload, daemon=True).start()
    threading.Event().wait(600)
elif starter == "fork pool":
    pool = multiprocessing.get_context("fork").Pool(1)
    pool.apply_async(offload)
    while not os.path.exists(path + ".go"):  # the test has seen the worker run
        time.sleep(0.01)
    pool.terminate()
else:
    offload()
"""


def _gone(pid):
    import psutil

    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


@pytest.mark.parametrize(
    "starter, busy, how",
    [
        pytest.param("main", "python", signal.SIGKILL, id="killed while the worker computes"),
        pytest.param("main", "sleep", signal.SIGTERM, id="terminated while the worker sleeps"),
        pytest.param("thread", "python", signal.SIGKILL, id="started from a thread, killed"),
        pytest.param("thread", "c", signal.SIGKILL, id="started from a thread, killed in C code"),
        pytest.param("main", "c", signal.SIGTERM, id="terminated in C code"),
        pytest.param("fork pool", "python", None, id="a fork pool terminated"),
    ],
)
def test_the_worker_ends_with_the_process_that_started_it(tmp_path, starter, busy, how):
    pid_file = tmp_path / "worker.pid"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(ov.__file__)))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    caller = subprocess.Popen(
        [sys.executable, "-c", ORPHANING_CALLER, str(pid_file), starter, busy],
        env=env,
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    worker = None
    try:
        _wait_for(pid_file.exists, 60)
        worker = int(pid_file.read_text())
        assert not _gone(worker)
        if how is not None:
            caller.send_signal(how)
        else:
            (tmp_path / "worker.pid.go").touch()
        _wait_for(lambda: _gone(worker), 2.0)
        # The worker held the caller's output pipes: they close once it is gone.
        out, err = caller.communicate(timeout=30)
    finally:
        if worker is not None and not _gone(worker):  # an orphan left spinning
            os.kill(worker, signal.SIGKILL)
        if caller.poll() is None:
            caller.kill()
            caller.communicate()
    assert (out, err) == (b"", b"")


def _stack_of(thread):
    import traceback

    frame = sys._current_frames().get(thread.ident)
    return "".join(traceback.format_stack(frame)) if frame else "no frame"


def test_closing_the_client_ends_a_call_in_flight(client):
    import psutil

    client.run(abs, -1)
    pid = client.worker_pid
    outcome = []
    runner = threading.Thread(target=lambda: outcome.append(_outcome(client.run, 120)), daemon=True)
    runner.start()
    _wait_for(client._lock.locked)
    proc = client._proc
    client.close()  # must not wait for the two-minute call
    runner.join(30)
    assert not runner.is_alive(), _stack_of(runner)
    assert type(outcome[0]).__name__ == "RemoteError"
    assert client.worker_pid is None and not psutil.pid_exists(pid)
    assert proc.returncode is not None and proc.stdin.closed and proc.stdout.closed


def test_a_call_made_before_close_fails_with_it(client, monkeypatch):
    # The window between a call taking the exchange and reaching the worker:
    # a close() there must end the call, not leave it on a fresh worker.
    from nubera.client import RemoteError

    client.run(abs, -1)
    reach_worker = client._roundtrip

    def closed_on_the_way(payload, closings):
        client.close()
        return reach_worker(payload, closings)

    monkeypatch.setattr(client, "_roundtrip", closed_on_the_way)
    with pytest.raises(RemoteError, match="closed"):
        client.run(abs, -2)
    assert client.worker_pid is None
    monkeypatch.undo()
    assert client.run(abs, -3) == 3  # a call made after close() starts a new worker
    client.close()


class _ClosedWhilePolled:
    """The client's worker, with a close() landing between the call's check
    for a closed client and its look at whether the worker still runs."""

    def __init__(self, client, proc):
        self._client, self._proc = client, proc

    def poll(self):
        self._client.close()
        return self._proc.poll()

    def __getattr__(self, name):
        return getattr(self._proc, name)


def test_a_close_while_the_worker_is_checked_starts_no_new_worker(client, monkeypatch):
    import subprocess

    from nubera.client import RemoteError

    client.run(abs, -1)
    started = []
    real_popen = subprocess.Popen

    def popen(*args, **kwargs):
        started.append(real_popen(*args, **kwargs))
        return started[-1]

    monkeypatch.setattr(subprocess, "Popen", popen)
    client._proc = _ClosedWhilePolled(client, client._proc)
    with pytest.raises(RemoteError, match="closed"):
        client.run(abs, -2)
    assert client.worker_pid is None
    assert all(proc.returncode is not None for proc in started)


def _outcome(run, seconds):
    import time

    try:
        return run(time.sleep, seconds)
    except Exception as exc:
        return exc


@pytest.mark.parametrize(
    "closing, busy",
    [
        pytest.param(
            "atexit.register(client.__exit__, None, None, None)",
            True,
            id="session closed at exit while a call runs",
        ),
        pytest.param("pass", True, id="never closed, a call running"),
        pytest.param("pass", False, id="never closed, idle"),
    ],
)
def test_exit_leaves_no_worker_behind(tmp_path, closing, busy):
    import psutil

    done = run_script(
        tmp_path,
        f"""
        import atexit, tempfile, threading, time
        keep = tempfile.TemporaryDirectory()  # some other exit hook came first
        from nubera.client import Ostiary
        client = Ostiary()
        client.__enter__()
        {closing}
        client.run(abs, -1)
        if {busy}:
            threading.Thread(target=client.run, args=(time.sleep, 120), daemon=True).start()
            while not client._lock.locked():
                time.sleep(0.01)
        print(client.worker_pid, flush=True)
    """,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    pid = int(done.stdout.split()[0])
    _wait_for(lambda: not psutil.pid_exists(pid))


# ------------------------------- state the call shares with its process


def module_plain_and_offloaded(env, source, name, program):
    """`program(mod)` on the module as written, then on a fresh copy of it
    with the engine switched on: what each run leaves for the caller."""
    plain = program(env[0](source, name + "_plain"))
    mod = env[0](source, name)
    started(env, mod)
    return plain, program(mod)


def test_attributes_a_method_returns_are_the_callers_own(user_module):
    source = """
        import os
        import numpy

        class Acc:
            def __init__(self):
                self.total = numpy.zeros(2)
                self.log = []
                self.pids = []

            def compute_step(self, n):
                self.pids.append(os.getpid())
                numpy.add(self.total, numpy.ones(2) * n, out=self.total)
                self.log.append(n)
                return self.total, self.log

            def compute_log(self, n):
                self.pids.append(os.getpid())
                self.log.append(int(numpy.sum(numpy.ones(n))))
                return self.log

            def compute_summary(self):
                self.pids.append(os.getpid())
                numpy.multiply(self.total, 2, out=self.total)
                return {"log": self.log, "parts": [(self.total,), list(self.log)]}
    """

    def program(mod):
        a = mod.Acc()
        r = a.compute_step(3)
        same = [type(r) is tuple, r[0] is a.total, r[1] is a.log]
        r[0][0] = -1.0
        r[1].append("later")
        same.append(a.compute_log(2) is a.log)
        d = a.compute_summary()
        same += [d["log"] is a.log, d["parts"][0][0] is a.total, d["parts"][1] is a.log]
        d["parts"][0][0][1] = 9.0
        d["log"].append("last")
        return same, a.total.tolist(), a.log, [pid == os.getpid() for pid in a.pids]

    plain, offloaded = module_plain_and_offloaded(user_module, source, "e2e_own_attrs", program)
    assert plain == (
        [True, True, True, True, True, True, False],
        [-2.0, 9.0],
        [3, "later", 2, "last"],
        [True, True, True],
    )
    assert offloaded == plain[:3] + ([False, False, False],)


def test_a_module_read_by_use_call_after_call_still_shows_what_a_call_changes(user_module):
    # The worker imports the module itself; what a function reads of it is
    # kept from call to call. A call that changes the module where the
    # function does not look (through a handler of its logger: another
    # attribute bound, its dict rebound, the element read replaced) is
    # still refused and runs here.
    big = """
        import logging

        SMALL = [2.0]
        TABLE = {"a": 1}

        class Changer(logging.Handler):
            def emit(self, record):
                what = record.getMessage()
                if what == "SMALL":
                    SMALL[0] = 5.0
                elif what == "TABLE":
                    globals()["TABLE"] = {**TABLE, "b": 1}
                else:
                    globals()[what] = 1

        logging.getLogger("e2e_kept").addHandler(Changer())
        logging.getLogger("e2e_kept").propagate = False
    """
    source = """
        import logging
        import numpy
        import {big} as big

        def compute_scaled(x):
            return float(numpy.sum(numpy.full(1, big.SMALL[0] * x)))

        def compute_logged(what, x):
            logging.getLogger("e2e_kept").warning(what)
            return float(numpy.sum(numpy.full(1, big.SMALL[0] * x)))
    """

    def program(mod):
        results = [mod.compute_scaled(2.0), mod.compute_scaled(3.0)]
        for what in ("OTHER", "TABLE", "SMALL"):
            results += [mod.compute_logged(what, 1.0), mod.compute_scaled(2.0)]
        return results, getattr(mod.big, "OTHER", None), mod.big.TABLE, mod.big.SMALL

    make = user_module[0]
    make(big, "e2e_kept_big_plain", importable=True)
    plain = program(make(source.format(big="e2e_kept_big_plain"), "e2e_kept_plain"))
    make(big, "e2e_kept_big", importable=True)
    mod = make(source.format(big="e2e_kept_big"), "e2e_kept")
    started(user_module, mod)
    assert plain == ([4.0, 6.0, 2.0, 4.0, 2.0, 4.0, 5.0, 10.0], 1, {"a": 1, "b": 1}, [5.0])
    assert program(mod) == plain


def test_module_level_and_closure_state_changed_by_a_call(user_module):
    source = """
        import numpy

        LOG = [0]

        def compute_log(n):
            LOG.append(int(numpy.sum(numpy.ones(n))))

        def make_counter():
            seen = []
            def compute_seen(x):
                seen.append(int(numpy.sum(numpy.full(1, x))))
                return len(seen)
            return compute_seen, seen

        compute_seen, SEEN = make_counter()
    """

    def program(mod):
        mod.compute_log(2)
        counts = [mod.compute_seen(5), mod.compute_seen(6)]
        return mod.LOG, mod.SEEN, counts

    plain, offloaded = module_plain_and_offloaded(user_module, source, "e2e_globals", program)
    assert plain == ([0, 2], [5, 6], [1, 2])
    assert offloaded == plain


def test_draws_from_the_process_random_state(user_module):
    source = """
        import os
        import random
        from random import gauss

        import numpy as np

        RNG = np.random.default_rng(42)

        def compute_walk(n):
            return [gauss(0.0, 1.0) + random.random() for _ in range(n)]

        def compute_noise(n):
            return np.random.normal(size=n).tolist()

        def compute_sample(n):
            return RNG.normal(size=n).tolist()

        def compute_own_stream(n, seed):
            return os.getpid(), np.random.default_rng(seed).normal(size=n).tolist()
    """

    def program(mod):
        random.seed(7)
        np.random.seed(7)
        draws = [
            mod.compute_walk(3),
            mod.compute_noise(3),
            mod.compute_sample(2),
            mod.compute_sample(2),
        ]
        # The process's streams went on as far in both runs.
        return draws, random.random(), float(np.random.random())

    plain, offloaded = module_plain_and_offloaded(user_module, source, "e2e_random", program)
    assert plain[0][2] != plain[0][3]
    assert offloaded == plain
    # A generator made inside the call is the call's own: it still travels.
    mod = sys.modules["e2e_random"]
    pid, values = mod.compute_own_stream(3, 11)
    assert pid != os.getpid()
    assert values == np.random.default_rng(11).normal(size=3).tolist()


def test_draws_from_numpy_random_before_anything_loads_it(tmp_path):
    # numpy loads numpy.random on first use: the first call is decided in a
    # process that has not loaded it yet.
    plain, offloaded = plain_and_offloaded(
        tmp_path,
        """
        import os
        import numpy as np

        def simulate(n):
            return os.getpid(), float(np.random.normal(size=n).sum())

        loaded_before = "numpy.random" in sys.modules
        pid, _ = simulate(100)
        np.random.seed(7)
        _, total = simulate(100)
        print(json.dumps([loaded_before, pid == os.getpid(), total, float(np.random.random())]))
    """,
    )
    assert plain[:2] == [False, True]
    assert offloaded == plain


def test_class_attributes_and_default_values_changed_by_a_call(user_module):
    source = """
        import numpy as np

        class Solver:
            n_solves = 0
            history = []

            @classmethod
            def _count(cls):
                cls.n_solves += 1

            def solve(self, a, b):
                self._count()
                return np.linalg.solve(a, b).tolist()

            def solve_logged(self, a, b):
                Solver.history.append(len(b))
                return np.linalg.solve(a, b).tolist()

        def compute_cached(n, _cache={}):
            if n not in _cache:
                _cache[n] = float(np.sum(np.arange(n)))
            return _cache[n]

        CACHE = compute_cached.__defaults__[0]
    """

    def program(mod):
        solver, a, b = mod.Solver(), np.eye(2) * 2, np.ones(2)
        results = [
            solver.solve(a, b),
            solver.solve(a, b),
            solver.solve_logged(a, b),
            mod.compute_cached(4),
            mod.compute_cached(5),
        ]
        return results, mod.Solver.n_solves, mod.Solver.history, dict(mod.CACHE)

    plain, offloaded = module_plain_and_offloaded(user_module, source, "e2e_class_state", program)
    assert plain[1:] == (2, [2], {4: 6.0, 5: 10.0})
    assert offloaded == plain


def test_shared_objects_reached_through_names_chains_and_methods(user_module):
    # A class the worker can import: its object is sent by reference, so a
    # change made there is lost unless the call stays local.
    user_module[0](
        """
        class Items:
            def __init__(self):
                self.items = []

            def add_item(self, v):
                self.items.append(v)
    """,
        "e2e_shared_reach_items",
        importable=True,
    )
    source = """
        import numpy as np
        from e2e_shared_reach_items import Items

        class Config:
            pass

        class Counter:
            def __init__(self):
                self.n = 0

            def tick(self):
                self.n += 1

        LOG = []
        ARR = np.zeros(3)
        CFG = Config()
        CFG.rng = np.random.default_rng(1)
        STATE = {"rng": np.random.default_rng(2)}
        CNT = Counter()
        ITEMS = Items()

        class Tracker:
            history = []

            def compute_track(self, n):
                h = self.history
                h.append(float(np.sum(np.ones(n))))
                return len(self.history)

        def compute_alias(n):
            g = LOG
            g.append(float(np.sum(np.ones(n))))
            return n

        def compute_out(n):
            np.add(ARR, n, out=ARR)
            np.copyto(ARR, ARR * 2)
            return float(np.sum(ARR))

        def compute_chain_draw(n):
            return CFG.rng.normal(size=n).tolist() + STATE["rng"].normal(size=n).tolist()

        def compute_tick(n):
            CNT.tick()
            return float(np.sum(np.ones(n)))

        def compute_items(n):
            ITEMS.add_item(float(np.sum(np.ones(n))))
            return n

        def compute_read(n):
            g = LOG
            return len(g) + float(np.sum(np.ones(n)))
    """

    def program(mod):
        tracker = mod.Tracker()
        results = [
            mod.compute_alias(2),
            mod.compute_out(1),
            mod.compute_chain_draw(2),
            mod.compute_chain_draw(2),
            mod.compute_tick(3),
            tracker.compute_track(2),
            tracker.compute_track(3),
            mod.compute_items(4),
        ]
        return (
            results,
            mod.LOG,
            mod.ARR.tolist(),
            mod.CNT.n,
            mod.Tracker.history,
            mod.ITEMS.items,
            mod.compute_read(1),
        )

    plain, offloaded = module_plain_and_offloaded(user_module, source, "e2e_shared_reach", program)
    assert plain[1:6] == ([2.0], [2.0, 2.0, 2.0], 1, [2.0, 3.0], [4.0])
    assert plain[0][2] != plain[0][3]
    assert offloaded == plain


def test_files_read_and_written_through_numpy_and_the_standard_library(user_module, tmp_path):
    source = """
        import os
        import zipfile

        import numpy
        import numpy as np

        def compute_table(path):
            return os.getpid(), float(np.genfromtxt(path, delimiter=",").sum())

        def compute_raw(path):
            return os.getpid(), float(np.fromfile(path).sum())

        def compute_loaded(path):
            return os.getpid(), float(numpy.load(path).sum())

        def compute_mapped(path):
            return os.getpid(), float(np.memmap(path, dtype="float64", mode="r").sum())

        def compute_members(path):
            with zipfile.ZipFile(path) as archive:
                return os.getpid(), np.asarray(archive.namelist()).tolist()

        def compute_archive(path, a):
            np.savez_compressed(path, a=a)
            return os.getpid(), None
    """
    (tmp_path / "table.csv").write_text("1,2\n3,4\n")
    np.arange(4.0).tofile(tmp_path / "raw.bin")
    np.save(tmp_path / "saved.npy", np.ones(3))
    with zipfile.ZipFile(tmp_path / "pack.zip", "w") as archive:
        archive.writestr("inside.txt", "x")

    def program(mod):
        calls = [
            (mod.compute_table, tmp_path / "table.csv"),
            (mod.compute_raw, tmp_path / "raw.bin"),
            (mod.compute_loaded, tmp_path / "saved.npy"),
            (mod.compute_mapped, tmp_path / "raw.bin"),
            (mod.compute_members, tmp_path / "pack.zip"),
        ]
        out = [(pid == os.getpid(), value) for pid, value in (f(str(p)) for f, p in calls)]
        pid, _ = mod.compute_archive(str(tmp_path / f"{mod.__name__}.npz"), np.ones(2))
        return out, pid == os.getpid()

    plain, offloaded = module_plain_and_offloaded(user_module, source, "e2e_files", program)
    assert plain == (
        [(True, 10.0), (True, 6.0), (True, 3.0), (True, 6.0), (True, ["inside.txt"])],
        True,
    )
    assert offloaded == plain


# ---------------------------------------------------------------- plain and offloaded


def plain_then_offloaded(env, source, name, scenario):
    """Runs `scenario(mod)` on the module plain, then with the engine started;
    returns both outcomes and the monitor."""
    mod = env[0](source, name, importable=True)
    plain = scenario(mod)
    mon = started(env, mod)
    return plain, scenario(mod), mon


_OVERLAP = """
    import os
    import numpy

    def compute_bump(a, b):
        numpy.add(a, 10, out=a)
        return os.getpid()

    class Window:
        def __init__(self):
            self.base = numpy.zeros(4)
            self.win = self.base[1:3]

        def compute_fill(self):
            numpy.copyto(self.base, 3.0)
            return os.getpid()
"""


def _overlap(mod):
    A = np.arange(4)
    B = np.arange(4).reshape(2, 2)
    C = np.arange(4.0)
    w = mod.Window()
    pids = [
        mod.compute_bump(A, A[1:3]),
        mod.compute_bump(B, B.T),
        mod.compute_bump(C[:2], C[2:]),
        w.compute_fill(),
    ]
    return [A.tolist(), B.tolist(), C.tolist(), w.base.tolist()], pids


def test_arrays_sharing_memory_are_not_written_back_over_each_other(user_module):
    (plain, _), (offloaded, pids), mon = plain_then_offloaded(
        user_module, _OVERLAP, "e2e_overlap", _overlap
    )
    assert (
        offloaded
        == plain
        == [[10, 11, 12, 13], [[10, 11], [12, 13]], [10.0, 11.0, 2.0, 3.0], [3.0, 3.0, 3.0, 3.0]]
    )
    # views that overlap keep the call local; disjoint slices of one array still travel
    assert pids[0] == pids[1] == pids[3] == os.getpid()
    assert pids[2] == mon._ostiary.worker_pid


_MASKED = """
    import os
    import numpy

    def compute_mask_first(m):
        m[0] = numpy.ma.masked
        m[1] = 7
        return os.getpid()
"""


def _masked(mod):
    m = np.ma.masked_array([1, 2, 3], mask=[False, False, True])
    mod.compute_mask_first(m)
    return m.data.tolist(), m.mask.tolist()


def test_a_masked_array_keeps_its_mask_changes(user_module):
    plain, offloaded, _ = plain_then_offloaded(user_module, _MASKED, "e2e_masked", _masked)
    assert offloaded == plain and plain[1] == [True, False, True]


_ATTRIBUTES = """
    import os
    import numpy

    class Counter:
        def __init__(self):
            self.count = 0
            self.total = numpy.zeros(2)

        def _tick(self):
            self.count += 1
            self.label = "ticked"

        def compute_step(self):
            numpy.add(self.total, 1.0, out=self.total)
            self._tick()
            return os.getpid()

    class Rebinds:
        def __init__(self):
            self.best = None

        def _keep(self, values):
            self.best = [list(values)]

        def compute_best(self):
            self._keep(numpy.arange(2).tolist())
            return os.getpid()
"""


def _attributes(mod):
    c, r = mod.Counter(), mod.Rebinds()
    pids = [c.compute_step(), r.compute_best()]
    return [c.count, c.total.tolist(), c.__dict__.get("label"), r.best], pids


def test_attributes_rebound_by_a_helper_come_back_or_keep_the_call_local(user_module):
    (plain, _), (offloaded, pids), mon = plain_then_offloaded(
        user_module, _ATTRIBUTES, "e2e_attributes", _attributes
    )
    assert offloaded == plain == [1, [1.0, 1.0], "ticked", [[0, 1]]]
    # atoms are set on the caller's object; a new list in place of None cannot be
    assert pids == [mon._ostiary.worker_pid, os.getpid()]


_SLICES = """
    import os
    import numpy

    def compute_slice(out, start):
        out[start:start + 100] = numpy.arange(start, start + 100) + 1.0
        return os.getpid()
"""


def payloads_held_together(monkeypatch, thread_prefix, count=4):
    """Holds the first `count` capture payloads made on threads named
    `thread_prefix...` until all of them are made, so no reply is written back
    before every one of those worker copies was taken. Undone by
    `monkeypatch.undo()` or at the end of the test."""
    sent, held = threading.Barrier(count), iter(range(count))
    dumps = cloudpickle.dumps

    def payload_then_wait(obj, *args, **kwargs):
        data = dumps(obj, *args, **kwargs)
        capture = isinstance(obj, tuple) and obj and getattr(obj[0], "__name__", "") == "capture"
        if (
            capture
            and threading.current_thread().name.startswith(thread_prefix)
            and next(held, None) is not None
        ):
            try:
                sent.wait(60)
            except threading.BrokenBarrierError:
                pass
        return data

    monkeypatch.setattr(cloudpickle, "dumps", payload_then_wait)
    return dumps


def test_threads_filling_one_array_keep_each_others_slices(user_module, monkeypatch):
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", 10**6)  # keep the loop-hot window out of it

    def fill(mod):
        out = np.zeros(400)
        # each worker copy holds none of the other threads' slices
        dumps = payloads_held_together(monkeypatch, "slice-")
        pids = []
        threads = [
            threading.Thread(
                target=lambda s=s: pids.append(mod.compute_slice(out, s)), name=f"slice-{s}"
            )
            for s in range(0, 400, 100)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        monkeypatch.setattr(cloudpickle, "dumps", dumps)
        return out.tolist(), pids

    (plain, _), (offloaded, pids), mon = plain_then_offloaded(
        user_module, _SLICES, "e2e_slices", fill
    )
    assert plain == list(np.arange(400) + 1.0)
    assert offloaded == plain and pids == [mon._ostiary.worker_pid] * 4


_COUNTED = """
    import os
    import numpy

    # `buf[4] += x` reads the element and stores it back in two steps, so
    # threads running it plainly can lose an update; adding into a view of
    # the element is one numpy call that holds the GIL for so small a loop.
    def compute_count(buf, k):
        buf[k] = float(numpy.sum(numpy.ones(10))) * k
        buf[4:5] += 1
        return os.getpid()

    def compute_tick(buf, k):
        buf[4:5] += float(numpy.sum(numpy.ones(1)))
        return os.getpid()

    def compute_mark(buf, k):
        buf[k * 100_000] = float(numpy.sum(numpy.ones(k + 1)))
        return os.getpid()
"""


@pytest.mark.parametrize(
    "size, name, expected",
    [
        pytest.param(
            8, "compute_count", [0.0, 10.0, 20.0, 0.0, 3.0], id="small array, copied when sent"
        ),
        pytest.param(
            300_000,
            "compute_count",
            [0.0, 10.0, 20.0, 0.0, 3.0],
            id="large array, hashed in blocks when sent",
        ),
        pytest.param(
            300_000,
            "compute_tick",
            [0.0, 0.0, 0.0, 0.0, 3.0],
            id="large array, each call writing the same bytes",
        ),
    ],
)
def test_threads_updating_one_element_of_an_array_lose_no_update(
    user_module, monkeypatch, size, name, expected
):
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", 10**6)  # keep the loop-hot window out of it

    def count(mod):
        buf = np.zeros(size)
        # every worker copy holds the element before any other call added to it
        dumps = payloads_held_together(monkeypatch, "counter-", count=3)
        pids = []
        threads = [
            threading.Thread(
                target=lambda k=k: pids.append(getattr(mod, name)(buf, k)), name=f"counter-{k}"
            )
            for k in range(3)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        monkeypatch.setattr(cloudpickle, "dumps", dumps)
        return buf[:5].tolist(), pids

    (plain, _), (offloaded, pids), mon = plain_then_offloaded(
        user_module, _COUNTED, "e2e_counted", count
    )
    assert offloaded == plain == expected
    # one write-back goes through; those that raced with it ran locally
    assert pids.count(mon._ostiary.worker_pid) >= 1 and pids.count(os.getpid()) >= 1


def test_an_update_landing_while_the_write_back_reads_a_large_array_is_kept(
    user_module, monkeypatch
):
    """Hashing a block lets other threads run: another thread's `buf[4] += 1`
    landing while the write-back hashes the caller's array must not hide the
    call's own `+= 1` (the write-back used to compare the call's copy with
    the array as it was after the hash, and took the two for one update)."""
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", 10**6)
    dumps, sha256 = cloudpickle.dumps, hashlib.sha256

    def tick(mod):
        buf, sent, landed = np.zeros(300_000), [], []

        def sending(obj, *args, **kwargs):
            if isinstance(obj, tuple) and obj and getattr(obj[0], "__name__", "") == "capture":
                sent.append(obj)
            return dumps(obj, *args, **kwargs)

        def hashing(data=b"", **kwargs):
            digest = sha256(data, **kwargs)
            if (
                sent
                and not landed
                and isinstance(data, memoryview)
                and np.may_share_memory(np.frombuffer(data, np.uint8), buf)
            ):
                landed.append(True)
                buf[4] += 1  # what another thread does meanwhile
            return digest

        monkeypatch.setattr(cloudpickle, "dumps", sending)
        monkeypatch.setattr(hashlib, "sha256", hashing)
        try:
            pid = mod.compute_tick(buf, 0)
        finally:
            monkeypatch.setattr(cloudpickle, "dumps", dumps)
            monkeypatch.setattr(hashlib, "sha256", sha256)
        return buf[4] - len(landed), pid

    (plain, _), (offloaded, pid), mon = plain_then_offloaded(
        user_module, _COUNTED, "e2e_tick_landing", tick
    )
    assert offloaded == plain == 1.0
    assert pid == mon._ostiary.worker_pid


_SWAP = """
    import os
    import numpy

    def compute_swap(a, first, last):
        numpy.sum(numpy.ones(2))
        a[first], a[last] = a[last], a[first]
        a[first] = a[last]
        return os.getpid()
"""


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(
            lambda: np.arange(2_000_000.0).reshape(1000, 2000)[:, ::2], id="large strided"
        ),
        pytest.param(
            lambda: np.asfortranarray(np.arange(400_000.0).reshape(400, 1000)), id="large F order"
        ),
        pytest.param(lambda: np.arange(200_000).astype("M8[s]"), id="large datetimes"),
        pytest.param(lambda: np.arange(400_000).astype("M8[s]")[::2], id="large strided datetimes"),
        pytest.param(lambda: np.arange(64.0).reshape(8, 8)[::2, 1::3], id="small strided"),
    ],
)
def test_an_array_written_back_in_any_layout_is_as_plainly(user_module, monkeypatch, make):
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", 10**6)

    def swap(mod):
        a = make()
        pid = mod.compute_swap(a, (0,) * a.ndim, (-1,) * a.ndim)
        whole = a if a.base is None else a.base
        return hashlib.sha256(np.ascontiguousarray(whole).view(np.uint8)).hexdigest(), pid

    (plain, _), (offloaded, pid), mon = plain_then_offloaded(user_module, _SWAP, "e2e_swap", swap)
    assert offloaded == plain
    assert pid == mon._ostiary.worker_pid


def test_threads_writing_far_apart_in_a_large_array_all_offload(user_module, monkeypatch):
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", 10**6)

    def mark(mod):
        buf = np.zeros(300_000)
        dumps = payloads_held_together(monkeypatch, "marker-", count=3)
        pids = []
        threads = [
            threading.Thread(
                target=lambda k=k: pids.append(mod.compute_mark(buf, k)), name=f"marker-{k}"
            )
            for k in range(3)
        ]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        monkeypatch.setattr(cloudpickle, "dumps", dumps)
        return buf[::100_000].tolist(), pids

    (plain, _), (offloaded, pids), mon = plain_then_offloaded(
        user_module, _COUNTED, "e2e_marked", mark
    )
    assert offloaded == plain == [1.0, 2.0, 3.0]
    assert pids == [mon._ostiary.worker_pid] * 3


_SHARED = """
    import os
    import numpy

    def compute_append(results, i):
        results.append(float(numpy.sum(numpy.ones(10) * i)))
        return os.getpid()

    def compute_put(table, i):
        table[i] = float(numpy.sum(numpy.ones(10) * i))
        return os.getpid()

    def compute_add(seen, i):
        seen.add(float(numpy.sum(numpy.ones(10) * i)))
        return os.getpid()

    def compute_push(buf, i):
        buf.append(int(numpy.sum(numpy.ones(10))) + i)
        return os.getpid()

    class Log:
        def __init__(self):
            self.items = []
            self.count = 0

        def _bump(self):
            self.count += 1

        def compute_note(self, i):
            self.items.append(float(numpy.sum(numpy.ones(10) * i)))
            return os.getpid()

        def compute_tally(self, i):
            numpy.sum(numpy.ones(10))
            self._bump()
            return os.getpid()
"""


@pytest.mark.parametrize(
    "make, call, state",
    [
        pytest.param(lambda m: [], lambda m, c, i: m.compute_append(c, i), sorted, id="list"),
        pytest.param(
            lambda m: {},
            lambda m, c, i: m.compute_put(c, i),
            lambda c: sorted(c.items()),
            id="dict",
        ),
        pytest.param(lambda m: set(), lambda m, c, i: m.compute_add(c, i), sorted, id="set"),
        pytest.param(
            lambda m: bytearray(), lambda m, c, i: m.compute_push(c, i), sorted, id="bytearray"
        ),
        pytest.param(
            lambda m: m.Log(),
            lambda m, c, i: c.compute_note(i),
            lambda c: sorted(c.items),
            id="list held by an attribute",
        ),
        pytest.param(
            lambda m: m.Log(),
            lambda m, c, i: c.compute_tally(i),
            lambda c: c.count,
            id="counter attribute set by a helper",
        ),
    ],
)
def test_threads_adding_to_one_container_keep_each_others_entries(
    user_module, monkeypatch, make, call, state
):
    monkeypatch.setattr(ov, "_LOOP_HOT_MAX", 10**6)  # keep the loop-hot window out of it

    def fill(mod):
        shared = make(mod)
        # every one of the first four worker copies misses the other threads' entries
        dumps = payloads_held_together(monkeypatch, "writer")
        with ThreadPoolExecutor(4, thread_name_prefix="writer") as pool:
            pids = list(pool.map(lambda i: call(mod, shared, i), range(16)))
        monkeypatch.setattr(cloudpickle, "dumps", dumps)
        return state(shared), pids

    (plain, _), (offloaded, pids), mon = plain_then_offloaded(
        user_module, _SHARED, "e2e_shared", fill
    )
    assert offloaded == plain
    # one write-back goes through; those that raced with it ran locally
    assert pids.count(mon._ostiary.worker_pid) >= 1 and pids.count(os.getpid()) >= 3


@pytest.mark.parametrize(
    "replace, expected, remote",
    [
        pytest.param(
            lambda log: setattr(log, "items", []), [30.0], False, id="list attribute replaced"
        ),
        pytest.param(
            lambda log: log.items.append(5.0),
            [1.0, 2.0, 5.0, 30.0],
            False,
            id="entry added to the list attribute",
        ),
        pytest.param(
            lambda log: setattr(log, "count", 7),
            [1.0, 2.0, 30.0],
            True,
            id="an attribute the call left alone rebound",
        ),
    ],
)
def test_an_attribute_changed_during_the_remote_run_is_not_written_over(
    user_module, monkeypatch, replace, expected, remote
):
    mod = user_module[0](_SHARED, "e2e_replaced", importable=True)
    mon = started(user_module, mod)
    log = mod.Log()
    log.items = [1.0, 2.0]
    made, go = threading.Event(), threading.Event()
    dumps = cloudpickle.dumps

    def payload_then_wait(obj, *args, **kwargs):
        data = dumps(obj, *args, **kwargs)
        capture = isinstance(obj, tuple) and obj and getattr(obj[0], "__name__", "") == "capture"
        if capture and threading.current_thread().name == "noting":
            made.set()
            go.wait(60)
        return data

    monkeypatch.setattr(cloudpickle, "dumps", payload_then_wait)
    pids = []
    noting = threading.Thread(target=lambda: pids.append(log.compute_note(3)), name="noting")
    noting.start()
    assert made.wait(60)
    replace(log)
    go.set()
    noting.join(120)
    # as if the call ran right after the change, which a change to an
    # attribute the call left alone does not send home
    assert log.items == expected
    assert pids == [mon._ostiary.worker_pid if remote else os.getpid()]


# ------------------------------------------------- wrapped functions seen by the program

# Each program prints what it sees of its functions as its last line; under the
# engine (policy "always") it must see the same, and the calls still go out.
PROGRAMS_SEEING_THEIR_FUNCTIONS = [
    pytest.param(
        """
        def compute_scaled(n):
            return float(numpy.sum(numpy.ones(n))) * compute_scaled.scale

        compute_scaled.calls = 0
        compute_scaled.scale = 2.0
        for n in (2, 3):
            compute_scaled.calls += 1
        compute_scaled.scale = 3.0           # set after wrapping, read by the call
        total = compute_scaled(4)
        compute_scaled.note = "kept"
        del compute_scaled.note
        report = {"calls": compute_scaled.calls, "total": total,
                  "note": hasattr(compute_scaled, "note")}
    """,
        ["compute_scaled"],
        id="function attributes read, set and deleted",
    ),
    pytest.param(
        """
        import functools

        def compute_counted(n):
            compute_counted.calls += 1       # changes the caller's function: stays local
            return float(numpy.sum(numpy.ones(n)))

        def counting(fn):
            @functools.wraps(fn)
            def inner(*args, **kwargs):
                inner.stats["calls"] += 1
                return fn(*args, **kwargs)
            inner.stats = {"calls": 0}
            return inner

        @counting
        def compute_mean(n):
            return float(numpy.mean(numpy.arange(n)))

        compute_counted.calls = 0
        results = [compute_counted(3), compute_counted(4), compute_mean(4), compute_mean(6)]
        report = {"results": results, "calls": compute_counted.calls, "stats": compute_mean.stats,
                  "name": compute_mean.__name__}
    """,
        [],
        id="functions that count their own calls",
    ),
    pytest.param(
        """
        REGISTRY = {}

        def register(fn):
            REGISTRY[fn] = fn.__name__          # the plain function, before any wrapping
            return fn

        @register
        def compute_linear(x):
            return float(numpy.sum(x))

        @register
        def compute_square(x):
            return float(numpy.sum(numpy.square(x)))

        PIPELINE = list(REGISTRY)
        BY_STEP = {compute_linear: "first", compute_square: "second"}
        report = {"names": [REGISTRY.get(compute_linear, "unknown"), REGISTRY.get(compute_square)],
                  "in": [compute_linear in PIPELINE, compute_square in REGISTRY],
                  "index": PIPELINE.index(compute_square),
                  "equal": [compute_linear == PIPELINE[0], PIPELINE[0] == compute_linear,
                            compute_linear != PIPELINE[0], compute_linear == PIPELINE[1]],
                  "reverse": [BY_STEP.get(fn) for fn in PIPELINE],
                  "set": len({compute_linear, PIPELINE[0], compute_square, PIPELINE[1]}),
                  "result": compute_linear(numpy.arange(4.0))}
    """,
        ["compute_linear"],
        id="tables made before wrapping find the functions",
    ),
    pytest.param(
        """
        import copy

        def compute_step(x):
            return float(numpy.sum(x))

        CONFIG = {"step": compute_step, "rate": [0.1]}
        copied = copy.deepcopy(CONFIG)
        report = {"deep": copied["step"] is compute_step,
                  "copy": copy.copy(compute_step) is compute_step,
                  "rate": copied["rate"] is CONFIG["rate"],
                  "result": copied["step"](numpy.arange(3.0))}
    """,
        ["compute_step"],
        id="copies of a function are the function",
    ),
    pytest.param(
        """
        import inspect
        import pydoc
        import typing

        def compute_fit(x: "numpy.ndarray", degree: int = 2, *, scale: float = 1.0) -> float:
            \"\"\"Fits a polynomial.\"\"\"
            return float(numpy.sum(numpy.polyfit(x, x, degree))) * scale

        class Model:
            def predict(self, x: int, k: int = 3) -> float:
                \"\"\"Predicts.\"\"\"
                return float(numpy.sum(numpy.dot(numpy.ones((k, k)), numpy.ones(k)))) + x

        model = Model()
        help_text = pydoc.render_doc(compute_fit, renderer=pydoc.plaintext).splitlines()[2:]
        report = {"signature": str(inspect.signature(compute_fit)),
                  "method": str(inspect.signature(model.predict)),
                  "in class": str(inspect.signature(vars(Model)["predict"])),
                  "through class": str(inspect.signature(Model.predict)),
                  "help": help_text,
                  "defaults": [compute_fit.__defaults__, compute_fit.__kwdefaults__],
                  "annotations": sorted(compute_fit.__annotations__),
                  "hints": sorted(typing.get_type_hints(compute_fit)),
                  "method doc": [model.predict.__doc__, model.predict.__module__,
                                 model.predict.__qualname__],
                  "result": [compute_fit(numpy.arange(4.0)), model.predict(1)]}
    """,
        ["compute_fit", "predict"],
        id="signatures, help and annotations",
    ),
]


@pytest.mark.parametrize("body, sent", PROGRAMS_SEEING_THEIR_FUNCTIONS)
def test_a_program_sees_its_wrapped_functions_as_it_defined_them(tmp_path, body, sent):
    plain, offloaded = plain_and_offloaded(
        tmp_path,
        body
        + """
        print(json.dumps(dict(report, sent=SENT)))
    """,
    )
    assert plain["sent"] == [] and offloaded == dict(plain, sent=sent)


# ------------------------------------ copies that cannot stand for the caller's


def plain_and_offloaded_runs(tmp_path, body):
    """Like plain_and_offloaded, but a refusal that runs the call locally is
    allowed: gives both reports and whether the offloaded run fell back."""
    source = textwrap.dedent(OFFLOAD_SWITCH) + textwrap.dedent(body)
    reports = []
    for mode in ("plain", "offload"):
        done = run_script(tmp_path, source, args=(mode,))
        assert done.returncode == 0, done.stderr
        reports.append(json.loads(done.stdout.splitlines()[-1]))
    return reports, "ran locally" in done.stderr


_FAITHFUL = [
    pytest.param(
        """
        class Tags(list):
            def __reduce__(self):
                return (Tags, (["rebuilt"],))

        def compute_add(tags):
            tags.append(int(numpy.sum(numpy.ones(2))))
            return len(tags)

        tags = Tags(["a"])
        compute_add(tags)
        print(json.dumps({"state": list(tags), "sent": SENT}))
    """,
        False,
        id="__reduce__ rewrites the caller's list",
    ),
    pytest.param(
        """
        class Code(str):
            def __eq__(self, other):
                return self.lower() == str(other).lower()

            def __hash__(self):
                return hash(self.lower())

        def compute_count(table):
            table["total"] = float(numpy.sum(numpy.ones(3)))
            return len(table)

        key = Code("A")
        table = {key: 1.0}
        compute_count(table)
        print(json.dumps({"state": [sorted(table.values()), any(k is key for k in table)],
                          "sent": SENT}))
    """,
        False,
        id="dict key with its own equality",
    ),
    pytest.param(
        """
        REGISTRY = []

        class Point:
            def __init__(self, x):
                self.x = x
                REGISTRY.append("made")

            def __setstate__(self, state):
                self.__dict__.update(state)
                REGISTRY.append("restored")

        def compute_point(n):
            return Point(float(numpy.sum(numpy.ones(n))))

        p = compute_point(3)
        print(json.dumps({"state": [p.x, REGISTRY], "sent": SENT}))
    """,
        False,
        id="result whose class restores itself through a registry",
    ),
    pytest.param(
        """
        def compute_put(d):
            d["x"] = float(numpy.sum(numpy.ones(2)))
            return len(d)

        nan = float("nan")
        d = {nan: 1.0}
        compute_put(d)
        print(json.dumps({"state": [len(d), nan in d, d.get(nan)], "sent": SENT}))
    """,
        False,
        id="NaN key",
    ),
    pytest.param(
        """
        def compute_fill(g):
            for i in range(len(g)):
                g[i].append(i)
            return int(numpy.sum(numpy.ones(2)))

        b0 = []
        g = numpy.empty(2, dtype=object)
        g[0], g[1] = b0, []
        compute_fill(g)
        print(json.dumps({"state": [b0, g[0] is b0, list(g[1])], "sent": SENT}))
    """,
        False,
        id="array of dtype object",
    ),
    pytest.param(
        """
        from numpy.lib.stride_tricks import as_strided

        def compute_mark(w):
            w[1, 0] = 9.0
            w[0, 1] = 7.0
            return float(numpy.sum(numpy.ones(2)))

        base = numpy.zeros(6)
        compute_mark(as_strided(base, shape=(3, 4), strides=(8, 8)))
        print(json.dumps({"state": base.tolist(), "sent": SENT}))
    """,
        False,
        id="array overlapping itself",
    ),
    pytest.param(
        """
        FIELD = numpy.arange(8.0)

        def compute_total(view):
            numpy.copyto(view, 0.0)
            return float(numpy.sum(FIELD))

        r = compute_total(FIELD[2:6])
        print(json.dumps({"state": [r, FIELD.tolist()], "sent": SENT}))
    """,
        False,
        id="argument array sharing memory with a global",
    ),
    pytest.param(
        """
        def compute_freeze(a):
            numpy.multiply(a, 2, out=a)
            a.setflags(write=False)
            return float(a.sum())

        a = numpy.ones(3)
        compute_freeze(a)
        print(json.dumps({"state": [a.tolist(), a.flags.writeable], "sent": SENT}))
    """,
        True,
        id="argument made read-only",
    ),
    pytest.param(
        """
        def _as_rows(batch):
            batch.shape = (2, -1)

        def compute_rows(batch):
            _as_rows(batch)
            return float(numpy.sum(batch))

        batch = numpy.arange(6.0)
        compute_rows(batch)
        print(json.dumps({"state": list(batch.shape), "sent": SENT}))
    """,
        True,
        id="argument reshaped in place",
    ),
    pytest.param(
        """
        def _as_words(a):
            a.dtype = numpy.int32

        def compute_words(a):
            numpy.add(a, 1.0, out=a)
            _as_words(a)
            return int(numpy.sum(a != 0))

        a = numpy.zeros(3)
        compute_words(a)
        print(json.dumps({"state": [a.dtype.str, a.tolist()], "sent": SENT}))
    """,
        True,
        id="argument given another dtype in place",
    ),
    pytest.param(
        """
        import functools

        SCALE = 2.0

        def _sq(x, scale):
            return SCALE * scale * x * x

        def make_loss(d):
            return functools.partial(_sq, scale=float(numpy.sum(d)))

        loss = make_loss(numpy.ones(2))
        SCALE = 10.0
        print(json.dumps({"state": loss(1.0), "sent": SENT}))
    """,
        False,
        id="partial of a module function returned",
    ),
    pytest.param(
        """
        def _scaled(x):
            return x * FACTOR

        FACTOR = 2.0

        def compute_table(n):
            return {"f": [_scaled], "n": float(numpy.sum(numpy.ones(n)))}

        table = compute_table(3)
        FACTOR = 5.0
        print(json.dumps({"state": table["f"][0](1.0), "sent": SENT}))
    """,
        False,
        id="module function nested in the result",
    ),
    pytest.param(
        """
        def compute_norm(M):
            v = numpy.reshape(M, -1)
            numpy.divide(v, numpy.max(v), out=v)
            return v

        M = numpy.arange(1.0, 5.0).reshape(2, 2)
        v = compute_norm(M)
        v[0] = 99.0
        print(json.dumps({"state": [M.tolist(), v.base is M, v.flags.writeable], "sent": SENT}))
    """,
        True,
        id="view of an argument returned",
    ),
    pytest.param(
        """
        def compute_tail(a, *, k):
            numpy.multiply(a, k, out=a)
            return a[::-2]

        a = numpy.arange(6.0)
        t = compute_tail(a, k=2.0)
        t[0] = -1.0
        print(json.dumps({"state": [a.tolist(), t.tolist(), t.base is a], "sent": SENT}))
    """,
        True,
        id="reversed strided view of an argument returned",
    ),
    pytest.param(
        """
        def compute_halves(a):
            numpy.add(a, 1.0, out=a)
            return a[:2], a[2:]

        a = numpy.zeros(4)
        lo, hi = compute_halves(a)
        lo[0] = 5.0
        print(json.dumps({"state": [a.tolist(), lo.tolist(), hi.tolist()], "sent": SENT}))
    """,
        False,
        id="views of an argument inside a returned tuple",
    ),
    pytest.param(
        """
        def compute_fill(arr, k):
            arr[:] = numpy.arange(arr.size) * k
            return float(arr.sum())

        def compute_norm(n):
            return float(numpy.linalg.norm(numpy.ones(n)))

        a = numpy.zeros(4)
        r = [compute_fill(a, 2.0), compute_norm(4)]
        print(json.dumps({"state": [r, a.tolist()], "sent": SENT}))
    """,
        True,
        id="in-place array update and a pure numeric call still offload",
    ),
]


@pytest.mark.parametrize("body, offloads", _FAITHFUL)
def test_programs_end_as_they_do_plain_or_keep_the_call_local(tmp_path, body, offloads):
    (plain, offloaded), fell_back = plain_and_offloaded_runs(tmp_path, body)
    assert offloaded["state"] == plain["state"]
    if offloads:
        assert offloaded["sent"] and not fell_back


def test_settings_changed_by_some_calls_between_pure_ones_end_as_they_do_plain(tmp_path):
    # The worker's check keeps what it read of a setting while the object
    # holding it stands: each call that changes one still keeps the call
    # local, however the calls before it left the worker, and the pure ones
    # between them still offload.
    (plain, offloaded), _ = plain_and_offloaded_runs(
        tmp_path,
        """
        import logging
        import os
        import random

        def compute_env(n):
            os.environ["NUBERA_TEST_KEPT"] = str(n + int(numpy.sum(numpy.ones(2))))

        def compute_errors(over):
            numpy.seterr(over=over)

        def compute_print(precision):
            numpy.set_printoptions(precision=precision)

        def compute_level(n):
            logging.addLevelName(35, "NOTICE%d" % n)

        def compute_draw(n):
            return round(random.random(), 12) + n

        def compute_pure(x):
            return float(numpy.sum(numpy.ones(3))) + x

        random.seed(5)
        steps = [
            (compute_env, 1), (compute_errors, "raise"), (compute_print, 3),
            (compute_level, 1), (compute_draw, 1), (compute_env, 2),
            (compute_errors, "warn"), (compute_print, 8), (compute_level, 2),
            (compute_draw, 2),
        ]
        seen = []
        for step, arg in steps * 2:
            seen.append([compute_pure(len(seen)), step(arg)])
            seen.append([os.environ["NUBERA_TEST_KEPT"], numpy.geterr()["over"],
                         numpy.get_printoptions()["precision"], logging.getLevelName(35)])
        print(json.dumps({"state": seen, "sent": SENT}))
    """,
    )
    assert offloaded["state"] == plain["state"]
    assert "compute_pure" in offloaded["sent"]


_HOOKED_METHODS = """
    import os
    import numpy

    REGISTRY = []
    FIELD = numpy.arange(8.0)

    class Scratch:
        def __init__(self, path):
            self.path = path
            self.n = 0

        def __del__(self):
            if os.path.exists(self.path):
                os.remove(self.path)

        def _tick(self, k):
            self.n += k

        def compute_step(self):
            self._tick(int(numpy.sum(numpy.ones(3))))
            return self.n

    class Tracked:
        def __init__(self):
            self.v = 0.0
            REGISTRY.append("made")

        def __setstate__(self, state):
            self.__dict__.update(state)
            REGISTRY.append("restored")

        def _set(self, v):
            self.v = v

        def compute_set(self):
            self._set(float(numpy.sum(numpy.ones(4))))
            return self.v

    class Model:
        def __init__(self):
            self.w = numpy.ones(3)
            self.cache = {"k": 1}

        def __getstate__(self):
            state = dict(self.__dict__)
            state["cache"] = {}
            return state

        def compute_scale(self):
            numpy.multiply(self.w, 2, out=self.w)
            return float(numpy.sum(self.w))

    class Probe:
        def __init__(self):
            self.view = FIELD[2:6]

        def _zero(self):
            numpy.copyto(self.view, 0.0)

        def compute_total(self):
            self._zero()
            return float(numpy.sum(FIELD))
"""


def _scratch(mod):
    fd, path = tempfile.mkstemp()
    os.close(fd)
    s = mod.Scratch(path)
    r = s.compute_step()
    gc.collect()  # the reply's copies are gone
    kept = os.path.exists(path)
    del s
    return [r, kept]


def _tracked(mod):
    t = mod.Tracked()
    t.compute_set()
    return [t.v, list(mod.REGISTRY)]


def _model(mod):
    m = mod.Model()
    m.compute_scale()
    return [m.w.tolist(), m.cache]


def _probe(mod):
    return [mod.Probe().compute_total(), mod.FIELD.tolist()]


@pytest.mark.parametrize(
    "program",
    [
        pytest.param(_scratch, id="__del__ of a copy removes the caller's file"),
        pytest.param(_tracked, id="__setstate__ of a copy appends to a registry"),
        pytest.param(_model, id="__getstate__ drops a cache the write-back then wipes"),
        pytest.param(_probe, id="attribute of self sharing memory with a global"),
    ],
)
def test_methods_of_objects_copies_cannot_stand_for_end_as_they_do_plain(user_module, program):
    plain, offloaded = module_plain_and_offloaded(
        user_module, _HOOKED_METHODS, "e2e_hooked", program
    )
    assert offloaded == plain


# ------------------------------- the worker's check of what a call changed

# Run plain and offloaded: each program prints its final state, and under the
# engine also what reached the worker and which functions were refused there
# (kept local from then on).
STATE_REPORT = """
    _mon = globals().get("_monitor")
    print(json.dumps({"state": STATE, "sent": sorted(set(SENT)),
                      "refused": sorted(k[1] for k in _mon._offload_incompatible) if _mon else []}))
"""


def state_plain_and_offloaded(tmp_path, body, files=None, prelude=""):
    """`prelude` runs before the engine starts (the libraries a program
    imports first)."""
    for name, text in (files or {}).items():
        (tmp_path / name).write_text(textwrap.dedent(text), encoding="utf-8")
    source = (
        textwrap.dedent(prelude)
        + textwrap.dedent(OFFLOAD_SWITCH)
        + textwrap.dedent(body)
        + textwrap.dedent(STATE_REPORT)
    )
    reports = []
    for mode in ("plain", "offload"):
        done = run_script(tmp_path, source, args=(mode,))
        assert done.returncode == 0, done.stderr
        reports.append(json.loads(done.stdout.splitlines()[-1]))
    return reports


def _needs(name):
    return pytest.mark.skipif(
        importlib.util.find_spec(name) is None, reason=f"{name} is not installed"
    )


# Each program's functions are offloaded today unless the worker's check
# refuses them: (program, functions that change what the caller shares with
# them and must be refused, functions that must still run in the worker).
CHANGED_BEYOND_ARGUMENTS = [
    pytest.param(
        """
        import heapq, bisect
        EVENTS, BOARD = [], []

        def schedule(t):
            heapq.heappush(EVENTS, float(numpy.sqrt(t)))
            bisect.insort(BOARD, t)

        for t in (9, 4, 16):
            schedule(t)
        STATE = [EVENTS, BOARD]
    """,
        {},
        ["schedule"],
        [],
        id="heapq and bisect on module lists",
    ),
    pytest.param(
        """
        import itertools
        IDS = itertools.count(1)

        def make(n):
            return next(IDS), float(numpy.ones(n).sum())

        STATE = [make(2), make(3), next(IDS)]
    """,
        {},
        ["make"],
        [],
        id="next() of a global itertools.count",
    ),
    pytest.param(
        """
        TRACE = []
        log = TRACE.append

        def step(n):
            log(n)
            return float(numpy.ones(n).sum())

        STATE = [step(2), step(3), TRACE]
    """,
        {},
        ["step"],
        [],
        id="bound-method alias of a global",
    ),
    pytest.param(
        """
        LOGS = [[], []]

        def fan(x):
            for buf in LOGS:
                buf.append(float(numpy.float64(x)))

        fan(1)
        fan(2)
        STATE = LOGS
    """,
        {},
        ["fan"],
        [],
        id="loop variable over a global",
    ),
    pytest.param(
        """
        import metrics

        def work(k):
            metrics.bump(k)
            return float(numpy.ones(3).sum())

        STATE = [work("a"), work("a"), work("b"), metrics.COUNTS]
    """,
        {
            "metrics.py": """
        COUNTS = {}

        def bump(k):
            COUNTS[k] = COUNTS.get(k, 0) + 1
    """
        },
        ["work"],
        [],
        id="another module of the program changes its own dict",
    ),
    pytest.param(
        """
        GRID = numpy.zeros((2, 3))

        def mark(i):
            numpy.put_along_axis(GRID, numpy.array([[i], [i]]), 1.0, axis=1)

        mark(0)
        mark(2)
        STATE = GRID.tolist()
    """,
        {},
        ["mark"],
        [],
        id="put_along_axis into a global array",
    ),
    pytest.param(
        """
        HISTORY = []

        def record(h, v):
            h.append(v)

        def step(v):
            record(HISTORY, v)
            return float(numpy.float64(v) * 2)

        STATE = [step(1), step(2), HISTORY]
    """,
        {},
        ["step"],
        [],
        id="helper mutating a global passed to it",
    ),
    pytest.param(
        """
        import itertools

        class Job:
            _ids = itertools.count()

            def __init__(self):
                self.id = next(Job._ids)

        def make_jobs(n):
            return [Job().id for _ in range(int(numpy.int64(n)))]

        STATE = [make_jobs(2), make_jobs(2), Job().id]
    """,
        {},
        ["make_jobs"],
        [],
        id="class-level counter",
    ),
    pytest.param(
        """
        _RNG = numpy.random.default_rng(0)

        def rng():
            return _RNG

        def noise(n):
            return rng().normal(size=n).tolist()

        STATE = [noise(2), noise(2), _RNG.normal()]
    """,
        {},
        [],
        ["rng"],
        id="a global numpy Generator returned by a helper that the analysis judges heavy",
    ),
    pytest.param(
        """
        SEEDS = numpy.random.SeedSequence(7)

        def stream(n):
            return numpy.random.default_rng(SEEDS.spawn(1)[0]).normal(size=n).tolist()

        STATE = [stream(2), stream(2), SEEDS.n_children_spawned]
    """,
        {},
        ["stream"],
        [],
        id="SeedSequence.spawn on a global",
    ),
    pytest.param(
        """
        import random
        random.seed(3)

        def draw(n):
            import random as r
            return [r.random() + float(numpy.float64(0)) for _ in range(n)]

        STATE = [draw(2), draw(2), random.random()]
    """,
        {},
        ["draw"],
        [],
        id="random imported inside the function",
    ),
    pytest.param(
        """
        SINK = None

        def emit(t):
            if SINK is not None:
                SINK.append(t)
            return float(numpy.sqrt(t))

        first = emit(4)
        SINK = []
        STATE = [first, emit(9), emit(16), SINK]
    """,
        {},
        ["emit"],
        [],
        id="a global judged while it was None",
    ),
    pytest.param(
        """
        W = numpy.arange(3.0)
        BUF = []

        def norm(n):
            return float(numpy.linalg.norm(numpy.arange(n) + W.sum()))

        def shift(a):
            numpy.add(a, W, out=a)

        def push(buf, x):
            buf.append(float(numpy.float64(x)))
            return len(BUF)

        grid = numpy.zeros(3)
        shift(grid)
        shift(grid)
        STATE = [norm(4), grid.tolist(), push(BUF, 1), push(BUF, 2), BUF]
    """,
        {},
        [],
        ["norm", "push", "shift"],
        id="pure, in-place and a global passed as the argument still offload",
    ),
    pytest.param(
        """
        import tally
        from tally import count_to

        STATE = [count_to(n) for n in (1, 2, 3, 4)] + [tally.LAST]
    """,
        {
            "tally.py": """
        import numpy

        LAST = None

        def put(name, value):
            globals()[name] = value

        def count_to(n):
            if n > 2:
                put("LAST", n)
            return float(numpy.ones(n).sum())
    """
        },
        ["count_to"],
        [],
        id="a module global rebound after calls that left it",
    ),
    pytest.param(
        """
        from tally import put_main

        def count_to(n):
            if n > 2:
                put_main("LAST", n)
            return float(numpy.ones(n).sum())

        LAST = None
        STATE = [count_to(n) for n in (1, 2, 3, 4)] + [LAST]
    """,
        {
            "tally.py": """
        def put_main(name, value):
            import __main__

            setattr(__main__, name, value)
    """
        },
        ["count_to"],
        [],
        id="a name set in the main module after calls that left it",
    ),
    pytest.param(
        """
        import tally
        from tally import append_by_globals, put

        def rename(x):
            put("LAST", float(numpy.float64(x)))

        def log(x):
            append_by_globals(float(numpy.float64(x)))

        rename(1)
        log(2)
        STATE = [tally.LAST, tally.COUNTS]
    """,
        {
            "tally.py": """
        LAST = None
        COUNTS = {"a": []}

        def put(name, value):
            globals()[name] = value

        def append_by_globals(x):
            globals()["COUNTS"]["a"].append(x)
    """
        },
        ["log", "rename"],
        [],
        id="a helper reaches its module through globals()",
    ),
    pytest.param(
        """
        import pandas

        def compute_labelled(df):
            day = float(df.loc["2024-01-05", "v"])
            df.attrs.update(unit="kg")
            return day + float(numpy.sum(df["v"].resample("W").sum().to_numpy()))

        def compute_day(df):
            return float(numpy.float64(df.loc["2024-01-06", "v"]))

        FRAME = pandas.DataFrame(
            {"v": numpy.arange(20.0)}, index=pandas.date_range("2024-01-01", periods=20)
        )
        STATE = [compute_day(FRAME), compute_labelled(FRAME), FRAME.attrs, compute_day(FRAME)]
    """,
        {},
        ["compute_labelled"],
        ["compute_day"],
        id="a frame's attrs set after reads that fill its caches",
        marks=_needs("pandas"),
    ),
    pytest.param(
        """
        import networkx

        def compute_tagged(G):
            G.graph.update(hops=len(G.adj[0]))
            return float(numpy.sum(list(networkx.degree_centrality(G).values())))

        def compute_linked(G):
            G.add_edge(0, 5)
            return int(numpy.size(networkx.shortest_path(G, 0, 5)))

        def compute_spread(G):
            return float(numpy.sum(list(networkx.degree_centrality(G).values())))

        GRAPH = networkx.path_graph(6)
        STATE = [compute_spread(GRAPH), compute_tagged(GRAPH), compute_linked(GRAPH),
                 sorted(GRAPH.edges), GRAPH.graph, compute_spread(GRAPH)]
    """,
        {},
        ["compute_linked", "compute_tagged"],
        ["compute_spread"],
        id="a graph changed after reads that fill its views",
        marks=_needs("networkx"),
    ),
    pytest.param(
        """
        import networkx

        def compute_noted(G, out):
            out.append(len(G.adj[0]))
            G.graph.update(seen=len(out))
            return float(numpy.sum(out))

        def compute_listed(G, out):
            out.append(int(numpy.sum([d for _, d in G.degree])))
            return len(out)

        GRAPH, OUT = networkx.path_graph(6), []
        STATE = [compute_listed(GRAPH, OUT), compute_noted(GRAPH, OUT), GRAPH.graph, OUT,
                 compute_listed(GRAPH, OUT)]
    """,
        {},
        ["compute_noted"],
        ["compute_listed"],
        id="a graph changed beside a list written back",
        marks=_needs("networkx"),
    ),
]


@pytest.mark.parametrize("body, files, refused, offloaded", CHANGED_BEYOND_ARGUMENTS)
def test_a_call_that_changes_more_than_its_arguments_runs_locally(
    tmp_path, body, files, refused, offloaded
):
    plain, under_engine = state_plain_and_offloaded(tmp_path, body, files)
    assert under_engine["state"] == plain["state"]
    assert under_engine["refused"] == refused
    # every function was tried in the worker; the refused ones once only
    assert set(under_engine["sent"]) == set(refused) | set(offloaded)


# Programs whose functions only read what they reach: each must run in the
# worker on every call. (What the program does before the engine starts, the
# rest of it, helper files, functions that must offload.)
READ_AS_THEY_TRAVEL = [
    pytest.param(
        "",
        """
        def noise(seed):
            return numpy.random.default_rng(seed).normal(size=2).tolist()

        STATE = [noise(1), noise(2)]
    """,
        {},
        ["noise"],
        id="numpy.random first loaded by the call",
    ),
    pytest.param(
        "",
        """
        import re
        TOKEN_RE = re.compile(r"[a-z]+")

        def count(text):
            return len(TOKEN_RE.findall(text)) + float(numpy.ones(1).sum())

        STATE = [count("ab cd"), count("x")]
    """,
        {},
        ["count"],
        id="global compiled regex",
    ),
    pytest.param(
        "",
        """
        import dataclasses

        @dataclasses.dataclass
        class Params:
            scale: float = 2.0
            tags: list = dataclasses.field(default_factory=list, metadata={"unit": "m"})

        PARAMS = Params()

        def scaled(n):
            return float(numpy.ones(n).sum()) * PARAMS.scale

        def rebuilt(n):
            return Params(float(numpy.ones(n).sum())).scale

        STATE = [scaled(2), scaled(1), rebuilt(2)]
    """,
        {},
        ["rebuilt", "scaled"],
        id="dataclass global and class",
    ),
    pytest.param(
        "",
        """
        import enum

        class Mode(enum.Enum):
            FAST = 1
            SLOW = 2

        DEFAULT = Mode.FAST

        def cost(code, n):
            return float(numpy.ones(n).sum()) * (1 if Mode(code) is DEFAULT else 2)

        STATE = [cost(1, 2), cost(2, 2)]
    """,
        {},
        ["cost"],
        id="enum global and class",
    ),
    pytest.param(
        "",
        """
        DTYPE = numpy.dtype("float32")
        OP = numpy.multiply

        def prod(n):
            return OP(numpy.ones(n, dtype=DTYPE), 2).tolist()

        STATE = [prod(2), prod(3)]
    """,
        {},
        ["prod"],
        id="numpy dtype and ufunc globals",
    ),
    pytest.param(
        """
        class Item:
            def __init__(self, v):
                self.v = v

        ITEMS = {i: Item(i) for i in range(70_000)}
    """,
        """
        def look(k):
            return ITEMS[k].v + float(numpy.ones(1).sum())

        STATE = [look(5), look(69_999)]
    """,
        {},
        ["look"],
        id="global dict of 70,000 instances",
    ),
    pytest.param(
        "",
        """
        def total(n):
            import helpers
            return helpers.double(float(numpy.ones(n).sum()))

        STATE = [total(2), total(3)]
    """,
        {
            "helpers.py": """
        def double(x):
            return 2 * x
    """
        },
        ["total"],
        id="program module imported inside the body",
    ),
    pytest.param(
        "import pandas\n",
        """
        FRAME = pandas.DataFrame({"a": numpy.arange(4.0), "b": list("wxyz")})

        def column_sum(name):
            return float(FRAME[name].sum())

        STATE = [column_sum("a"), column_sum("a")]
    """,
        {},
        ["column_sum"],
        id="global DataFrame",
        marks=_needs("pandas"),
    ),
    pytest.param(
        "",
        """
        def fit(n):
            from scipy import optimize     # adds warnings filters as it loads
            return round(float(optimize.minimize_scalar(lambda x: (x - n) ** 2).x), 3)

        STATE = [fit(2), fit(3)]
    """,
        {},
        ["fit"],
        id="library first imported inside the body",
        marks=_needs("scipy"),
    ),
    pytest.param(
        "",
        """
        import shared

        def scaled(x):
            return float(numpy.float64(shared.SMALL[0]) * x)

        def keyed(k):
            return float(numpy.float64(shared.TABLE[k]))

        def chained(x):
            return float(numpy.float64(shared.CFG.scale) * x)

        STATE = [scaled(2), keyed("a"), chained(2), scaled(3)]
    """,
        {
            "shared.py": """
        SMALL = [2.0]
        PENDING = (x for x in range(3))     # a generator: it cannot be read
        TABLE = {"a": 1.5, "pending": (x for x in range(3))}

        class Config:
            def __init__(self):
                self.scale = 3.0
                self.pending = (x for x in range(3))

        CFG = Config()
    """
        },
        ["chained", "keyed", "scaled"],
        id="one name, key or attribute of a module beside what cannot be read",
    ),
    pytest.param(
        """
        import torch                        # adds filters naming its own categories
        """,
        """
        def total(n):
            return float(numpy.ones(n).sum())

        STATE = [total(2), total(3)]
    """,
        {},
        ["total"],
        id="a caller's filter naming a category the worker has not loaded",
        marks=_needs("torch"),
    ),
    pytest.param(
        "import pandas\n",
        """
        def compute_weekly(df):
            weekly = df["v"].resample("W").sum()
            by_month = df.groupby(df.index.month)["v"].sum()
            day = float(df.loc["2024-01-05", "v"])
            return [day, float(numpy.sum(weekly.to_numpy())), by_month.tolist()]

        DAYS = pandas.date_range("2024-01-01", periods=40, freq="D")
        FRAME = pandas.DataFrame({"v": numpy.arange(40.0)}, index=DAYS)
        STATE = [compute_weekly(FRAME), compute_weekly(FRAME)]
    """,
        {},
        ["compute_weekly"],
        id="pandas reads that fill the frame's own caches",
        marks=_needs("pandas"),
    ),
    pytest.param(
        "import networkx\n",
        """
        def compute_reach(G):
            hops = networkx.single_source_shortest_path_length(G, 0)
            degrees = sorted(d for _, d in G.degree)
            return [len(G.adj[0]), int(numpy.sum(list(hops.values()))), degrees]

        GRAPH = networkx.path_graph(8)
        STATE = [compute_reach(GRAPH), compute_reach(GRAPH)]
    """,
        {},
        ["compute_reach"],
        id="networkx views the graph keeps once read",
        marks=_needs("networkx"),
    ),
    pytest.param(
        "import networkx, pandas\n",
        """
        def compute_into(G, df, out):
            out.append(int(numpy.sum([len(G.adj[n]) for n in G])))
            out.append(float(numpy.sum(df["v"].resample("W").sum().to_numpy())))
            return len(out)

        GRAPH = networkx.path_graph(6)
        FRAME = pandas.DataFrame(
            {"v": numpy.arange(20.0)}, index=pandas.date_range("2024-01-01", periods=20)
        )
        OUT = []
        STATE = [compute_into(GRAPH, FRAME, OUT), compute_into(GRAPH, FRAME, OUT), OUT]
    """,
        {},
        ["compute_into"],
        id="a graph and a frame beside a list written back",
        marks=[_needs("networkx"), _needs("pandas")],
    ),
    pytest.param(
        "import networkx, pandas\n",
        """
        GRAPH = networkx.path_graph(6)
        FRAME = pandas.DataFrame(
            {"v": numpy.arange(20.0)}, index=pandas.date_range("2024-01-01", periods=20)
        )

        def compute_around(k):
            weekly = FRAME["v"].resample("W").sum().to_numpy()
            return [len(GRAPH.adj[k]), float(numpy.sum(weekly))]

        STATE = [compute_around(0), compute_around(1)]
    """,
        {},
        ["compute_around"],
        id="a global graph and frame read through their caches",
        marks=[_needs("networkx"), _needs("pandas")],
    ),
    pytest.param(
        "from scipy.optimize import least_squares\n",
        """
        def fit_decay(t, obs, start):
            r = least_squares(lambda p: p[0] * numpy.exp(-p[1] * t) - obs, start)
            return numpy.round(r.x, 3).tolist()

        T = numpy.linspace(0.0, 5.0, 2000)
        OBS = 3.0 * numpy.exp(-1.3 * T)
        STATE = [fit_decay(T, OBS, numpy.array([1.0, 1.0]))]
    """,
        {},
        ["fit_decay"],
        id="a library's decorated function bound by name",
        marks=_needs("scipy"),
    ),
    pytest.param(
        "from scipy.integrate import solve_ivp\nfrom scipy.optimize import least_squares\n",
        """
        def seir(t, s, beta, sigma, gamma):
            S, E, I, R = s
            return [-beta * S * I, beta * S * I - sigma * E, sigma * E - gamma * I, gamma * I]

        def fit_seir(days, infected, start):
            def residual(p):
                sol = solve_ivp(seir, (0, days[-1]), [0.99, 0.0, 0.01, 0.0], t_eval=days,
                                args=tuple(p))
                return sol.y[2] - infected
            r = least_squares(residual, start, bounds=([0, 0, 0], [5, 5, 5]))
            return numpy.round(r.x, 2).tolist()

        DAYS = numpy.linspace(0, 60, 61)
        SEEN = solve_ivp(seir, (0, 60), [0.99, 0.0, 0.01, 0.0], t_eval=DAYS,
                         args=(0.9, 0.3, 0.2)).y[2]
        STATE = [fit_seir(DAYS, SEEN, numpy.array([0.5, 0.5, 0.5]))]
    """,
        {},
        ["fit_seir"],
        id="an SEIR fit through least_squares and solve_ivp",
        marks=_needs("scipy"),
    ),
    pytest.param(
        "from scipy.optimize import curve_fit, least_squares, minimize\n",
        """
        def model(x, a, b):
            return a * numpy.exp(-b * x)

        def fit(x, y, start):
            r = least_squares(lambda p: model(x, *p) - y, start)
            m = minimize(lambda p: float(numpy.sum((model(x, *p) - y) ** 2)), start)
            c, _ = curve_fit(model, x, y, p0=start)
            return [numpy.round(v, 3).tolist() for v in (r.x, m.x, c)]

        x = numpy.linspace(0.0, 5.0, 200)
        y = 3.0 * numpy.exp(-1.3 * x)
        STATE = [fit(x, y, numpy.array([1.0, 1.0]))]
    """,
        {},
        ["fit"],
        id="fits on the module's x and y passed as arguments, reading the result's .x",
        marks=_needs("scipy"),
    ),
]


@pytest.mark.parametrize("prelude, body, files, offloaded", READ_AS_THEY_TRAVEL)
def test_a_call_that_only_reads_what_it_reaches_runs_in_the_worker(
    tmp_path, prelude, body, files, offloaded
):
    plain, under_engine = state_plain_and_offloaded(tmp_path, body, files, prelude)
    assert under_engine["state"] == plain["state"]
    assert under_engine["refused"] == []
    assert under_engine["sent"] == offloaded


CHANGED_SILENTLY = [
    pytest.param(
        """
        STATS = {"best": 1, "flag": 0, "zero": 0.0}

        def _put(d, k, v):
            d[k] = v

        def update(x):
            _put(STATS, "best", x * 1.0)
            return float(numpy.ones(2).sum())

        def mark(x):
            _put(STATS, "flag", x < 0)
            return float(numpy.ones(2).sum())

        def flip(x):
            _put(STATS, "zero", -0.0 * x)
            return float(numpy.ones(2).sum())

        update(1)
        mark(0)
        flip(1)
        STATE = [repr(v) for v in STATS.values()]
    """,
        {},
        ["flip", "mark", "update"],
        [],
        id="atoms that change type or sign",
    ),
    pytest.param(
        """
        def count(n):
            globals()["COUNT"] = float(numpy.ones(n).sum())

        def tally(n):
            vars(sys.modules[__name__])["TALLY"] = float(numpy.ones(n).sum())

        count(2)
        tally(3)
        STATE = [globals().get("COUNT"), globals().get("TALLY")]
    """,
        {},
        ["count", "tally"],
        [],
        id="globals set through globals() and the module",
    ),
    pytest.param(
        """
        import decimal, logging, warnings

        def errors(n):
            numpy.seterr(all="ignore")
            return float(numpy.ones(n).sum())

        def printing(n):
            numpy.set_printoptions(precision=3)
            return float(numpy.ones(n).sum())

        def places(n):
            decimal.getcontext().prec = 6
            return float(numpy.ones(n).sum())

        def quiet(n):
            warnings.simplefilter("ignore")
            return float(numpy.ones(n).sum())

        def verbose(n):
            logging.getLogger("app").setLevel(logging.DEBUG)
            return float(numpy.ones(n).sum())

        def handled(n):
            logging.getLogger().addHandler(logging.NullHandler())
            return float(numpy.ones(n).sum())

        def deeper(n):
            sys.setrecursionlimit(5000)
            return float(numpy.ones(n).sum())

        for f in (errors, printing, places, quiet, verbose, handled, deeper):
            f(2)
        STATE = [numpy.geterr()["divide"], numpy.get_printoptions()["precision"],
                 decimal.getcontext().prec, warnings.filters[0][0],
                 logging.getLogger("app").level, len(logging.getLogger().handlers),
                 sys.getrecursionlimit()]
    """,
        {},
        ["deeper", "errors", "handled", "places", "printing", "quiet", "verbose"],
        [],
        id="process-wide settings",
    ),
    pytest.param(
        """
        import warnings

        def quiet(n):
            warnings.simplefilter("ignore")
            return float(numpy.ones(n).sum())

        quiet(2)
        STATE = [len(warnings.filters), warnings.filters[0][0]]
    """,
        {},
        ["quiet"],
        [],
        id="a filter added by the first call in a fresh worker",
    ),
    pytest.param(
        """
        import warnings

        def quiet(n):
            import fractions  # first loaded here, in the worker too
            warnings.simplefilter("ignore")
            return float(numpy.ones(n).sum()) + float(fractions.Fraction(1, 2))

        quiet(2)
        STATE = [len(warnings.filters), warnings.filters[0][0]]
    """,
        {},
        ["quiet"],
        [],
        id="a filter added by a call that also imports",
    ),
    pytest.param(
        """
        import argparse
        ARGS = argparse.Namespace(rate=1.0)

        def mark(o):
            setattr(o, "_tuned", 3)

        def tune(n):
            mark(ARGS)
            return float(numpy.ones(n).sum())

        tune(2)
        STATE = sorted(vars(ARGS))
    """,
        {},
        ["tune"],
        [],
        id="a private attribute set on a library's object",
    ),
    pytest.param(
        """
        import atexit, logging, mimetypes, socket, warnings, weakref
        from socket import setdefaulttimeout  # the worker's reading, not the source's

        class Box:
            pass

        BOX = Box()

        def finalised(n):
            weakref.finalize(BOX, int)
            return float(numpy.ones(n).sum())

        def at_exit(n):
            atexit.register(int)
            return float(numpy.ones(n).sum())

        def timeout(n):
            setdefaulttimeout(7.0)
            return float(numpy.ones(n).sum())

        def level_name(n):
            logging.addLevelName(25, "NOTICE")
            return float(numpy.ones(n).sum())

        def capture(n):
            logging.captureWarnings(True)
            return float(numpy.ones(n).sum())

        def media(n):
            mimetypes.add_type("application/x-nubera", ".nbx")
            return float(numpy.ones(n).sum())

        def digits(n):
            if hasattr(sys, "set_int_max_str_digits"):
                sys.set_int_max_str_digits(5000)
            return float(numpy.ones(n).sum())

        def boxed():
            return sum(1 for f in weakref.finalize._registry if f.peek()[0] is BOX)

        weakref.finalize(int, int)  # weakref's own exit function, registered once
        boxes, exits = boxed(), atexit._ncallbacks()
        for f in (finalised, at_exit, timeout, level_name, capture, media, digits):
            f(2)
        STATE = [boxed() - boxes,
                 atexit._ncallbacks() - exits, socket.getdefaulttimeout(),
                 logging.getLevelName(25), warnings.showwarning.__module__,
                 mimetypes.guess_type("a.nbx")[0],
                 sys.get_int_max_str_digits() if hasattr(sys, "get_int_max_str_digits") else 0]
    """,
        {},
        ["at_exit", "capture", "digits", "finalised", "level_name", "media", "timeout"]
        if hasattr(sys, "set_int_max_str_digits")
        else ["at_exit", "capture", "finalised", "level_name", "media", "timeout"],
        [] if hasattr(sys, "set_int_max_str_digits") else ["digits"],
        id="process-wide registries",
    ),
    pytest.param(
        """
        import decimal, logging

        def read(n):
            return float(numpy.ones(n).sum())

        def places(n):
            decimal.getcontext().prec = 9
            return float(numpy.ones(n).sum())

        def trapped(n):
            decimal.getcontext().traps[decimal.Inexact] = True
            return float(numpy.ones(n).sum())

        def rounded(n):
            decimal.getcontext().rounding = decimal.ROUND_DOWN
            return float(numpy.ones(n).sum())

        def renamed(n):
            logging.addLevelName(logging.WARNING, "WARN")  # both tables, same sizes
            return float(numpy.ones(n).sum())

        # Each change comes after calls that left every setting as it was,
        # so the worker's readings of them are held from those calls.
        read(1)
        read(2)
        for f in (places, read, trapped, read, rounded, read, renamed, read):
            f(2)
        c = decimal.getcontext()
        STATE = [c.prec, c.traps[decimal.Inexact], c.rounding, logging.getLevelName(30)]
    """,
        {},
        ["places", "renamed", "rounded", "trapped"],
        ["read"],
        id="settings changed after calls that left them as they were",
    ),
    pytest.param(
        """
        def flip(s, held):
            s.discard(0.0)
            s.add(-0.0)
            held[0] = frozenset({True})
            return float(numpy.ones(2).sum())

        def truth(s):
            s.discard(1)
            s.add(True)
            return float(numpy.ones(2).sum())

        ZERO, ONE, HELD = {0.0}, {1}, [frozenset({1})]
        flip(ZERO, HELD)
        truth(ONE)
        STATE = [repr(ZERO), repr(ONE), repr(HELD)]
    """,
        {},
        [],
        ["flip", "truth"],
        id="set members and frozensets changed to equal atoms",
    ),
]


@_needs("scipy")
def test_a_sparse_matrix_noting_its_format_as_it_is_summed_keeps_the_call_local(tmp_path):
    # the flags its first sum sets on the worker's copy would be missing on
    # the caller's matrix
    plain, under_engine = state_plain_and_offloaded(
        tmp_path,
        """
        M = scipy.sparse.csr_matrix(numpy.eye(3))

        def total():
            return float(M.sum()) + float(numpy.ones(1).sum())

        STATE = [total(), total(), sorted(vars(M))]
    """,
        prelude="import scipy.sparse\n",
    )
    assert under_engine["state"] == plain["state"]
    # scipy releases that note nothing on the matrix offload the call
    noted = ["total"] if sum_notes_flags() else []
    assert under_engine["refused"] == noted
    assert under_engine["sent"] == ["total"]


def sum_notes_flags():
    """Whether this scipy's sparse matrix sets attributes on itself as it is
    first summed."""
    import numpy
    import scipy.sparse

    m = scipy.sparse.csr_matrix(numpy.eye(3))
    before = set(vars(m))
    m.sum()
    return set(vars(m)) != before


@pytest.mark.parametrize("body, files, refused, offloaded", CHANGED_SILENTLY)
def test_a_change_the_transport_would_lose_keeps_the_call_local(
    tmp_path, body, files, refused, offloaded
):
    test_a_call_that_changes_more_than_its_arguments_runs_locally(
        tmp_path, body, files, refused, offloaded
    )


class _RecordingOstiary:
    """Builds a stand-in client that records, for each run, whether the
    state check travelled by reference (without its code); `same_pid` makes
    it name one worker while another may take over, as a service may."""

    def __new__(cls, same_pid):
        from nubera.client import Ostiary

        class Recording(Ostiary):
            def run(self, fn, /, *args, **kwargs):
                checked = fn.__qualname__.startswith("_checked_shim.")
                self.by_reference.append(checked and fn._by_reference)
                shim = getattr(fn, "__wrapped__", None) if checked else fn
                self.shims.append(None if shim is None else shim._by_reference)
                return super().run(fn, *args, **kwargs)

            @property
            def worker_pid(self):
                pid = super().worker_pid
                return 1 if same_pid else pid

        client = Recording(_internal=True, api_key=None, fast=False, api_url=None, progress=False)
        client.by_reference = []
        client.shims = []
        return client


@pytest.mark.parametrize(
    "replaced, sent",
    [
        pytest.param(False, [False, True, True], id="same worker"),
        pytest.param(True, [False, True, False, True, False], id="worker replaced unsaid"),
    ],
)
def test_the_check_travels_by_reference_to_a_worker_that_has_it(user_module, replaced, sent):
    mod = user_module[0](
        """
        import os

        def compute_add(rows, x):
            rows.append(x)
            return len(rows)

        def compute_pid(x):
            return os.getpid() + x
    """,
        "e2e_check_reference",
        importable=True,
    )
    client = _RecordingOstiary(same_pid=replaced)
    mon = ov._OverflowMonitor(policy="always", verbose=False, ostiary_factory=lambda: client)
    user_module[1].append(mon)
    rows = []
    pids = set()
    for x in (1, 2, 3):
        if x > 1 and replaced:
            client.close()  # the next call starts a worker without the check
        if x == 3:
            pids.add(mon._cloud_execute(mod.compute_pid, (0,), {}))
        else:
            assert mon._cloud_execute(mod.compute_add, (rows, x), {}) == x
        pids.add(client._proc.pid)
    # each call ran once, in the worker, and a worker that lacked the check
    # got it with the same call again
    assert rows == [1, 2] and os.getpid() not in pids
    assert client.by_reference == sent


@pytest.mark.parametrize(
    "replaced, sent",
    [
        pytest.param(False, [False, True, True], id="same worker"),
        pytest.param(True, [False, True, False, True, False], id="worker replaced unsaid"),
    ],
)
def test_the_shims_travel_by_reference_to_a_worker_that_has_them(user_module, replaced, sent):
    mod = user_module[0](
        """
        def compute_add(rows, x):
            rows.append(x)
            return len(rows)
    """,
        "e2e_shims_reference",
        importable=True,
    )
    client = _RecordingOstiary(same_pid=replaced)
    mon = ov._OverflowMonitor(policy="always", verbose=False, ostiary_factory=lambda: client)
    user_module[1].append(mon)
    ov._check_worker_state = False  # the shims alone, then inside the check
    rows = []
    try:
        for x in (1, 2, 3):
            if x > 1 and replaced:
                client.close()  # the next call starts a worker without the shims
            if x == 3:
                ov._check_worker_state = True
            assert mon._cloud_execute(mod.compute_add, (rows, x), {}) == x
    finally:
        ov._check_worker_state = True
    # each call ran once; a worker that lacked the shims got them with the
    # same call again
    assert rows == [1, 2, 3]
    assert client.shims == sent


def test_sets_written_back_iterate_as_after_a_plain_run(user_module):
    # Two sets with one history have one layout: one goes through the
    # remote call (run again locally when refused, as dispatch does), the
    # other through a plain call; their orders must agree. Integer members
    # that collide in small tables, removals and growth make the layouts differ.
    mod = user_module[0](
        """
        def compute_mark(seen, add, drop):
            for x in drop:
                seen.discard(x)
            for x in add:
                seen.add(x)
            return len(seen)
    """,
        "e2e_set_order",
        importable=True,
    )
    mon = ov._OverflowMonitor(policy="always", verbose=False)
    user_module[1].append(mon)
    rng = random.Random(7)
    refused = 0
    for _ in range(40):
        history = [
            (rng.random() < 0.3, rng.choice([rng.randrange(64), 8 * rng.randrange(40)]))
            for _ in range(rng.randrange(1, 60))
        ]

        def built(history=history):
            s = set()
            for drop, x in history:
                (s.discard if drop else s.add)(x)
            return s

        plain, offloaded = built(), built()
        assert list(plain) == list(offloaded)
        add = [
            rng.choice([rng.randrange(200), 32 * rng.randrange(20)])
            for _ in range(rng.randrange(8))
        ]
        drop = rng.sample(sorted(plain), min(len(plain), rng.randrange(4)))
        mod.compute_mark(plain, add, drop)
        try:
            mon._cloud_execute(mod.compute_mark, (offloaded, add, drop), {})
        except ov._StateSyncError:
            refused += 1
            mod.compute_mark(offloaded, add, drop)
        assert list(offloaded) == list(plain), (history, add, drop)
    assert refused < 40


# Programs whose arguments the write-back must bring back exactly, or which
# pass arguments that cannot be written back: (program, functions refused in
# the worker, functions that run there). Each ends as its plain run does.
WRITTEN_BACK_EXACTLY = [
    pytest.param(
        """
        def compute_mark(seen, xs):
            numpy.sum(numpy.ones(2))
            for x in xs:
                seen.add(x)
            seen.discard(xs[0])
            return len(seen)

        seen = set(range(0, 40, 3))
        compute_mark(seen, [97, 13, 1000, 5, 64, 2**40, 33])
        STATE = list(seen)
    """,
        [],
        ["compute_mark"],
        id="set of ints keeps the plain run's order",
    ),
    pytest.param(
        """
        def compute_flip(state, xs, x):
            numpy.sum(numpy.ones(2))
            state["z"] = -0.0 * x
            state["best"] = x * 1.0
            state["flag"] = x < 0
            xs[:] = [-v for v in xs]
            return 1

        st = {"z": 0.0, "best": 1, "flag": 0}
        xs = [0.0, 0.0]
        compute_flip(st, xs, 1)
        STATE = [repr(v) for v in [*st.values(), *xs]]
    """,
        [],
        ["compute_flip"],
        id="atoms keep their type and sign",
    ),
    pytest.param(
        """
        class Vocab(dict):
            def __init__(self, *a):
                super().__init__(*a)
                self.unknown = []

            def __missing__(self, key):
                self.unknown.append(key)
                return 0

        def compute_count(v, words):
            numpy.sum(numpy.ones(2))
            return sum(v[w] for w in words)

        v = Vocab({"a": 1})
        compute_count(v, ["a", "b", "c"])
        STATE = [dict(v), v.unknown]
    """,
        [],
        ["compute_count"],
        id="dict subclass recording unknown keys",
    ),
    pytest.param(
        """
        class Ring(list):
            evicted = 0

            def push(self, x):
                self.append(x)
                if len(self) > 3:
                    del self[0]
                    self.evicted += 1

        def compute_fill(r, n):
            numpy.sum(numpy.ones(2))
            for i in range(n):
                r.push(i)
            return len(r)

        r = Ring()
        compute_fill(r, 6)
        STATE = [list(r), r.evicted]
    """,
        [],
        ["compute_fill"],
        id="list subclass counting evictions",
    ),
    pytest.param(
        """
        class Word(str):
            pass

        def compute_tag(words):
            numpy.sum(numpy.ones(2))
            for w in words:
                w.tag = len(w)
            return len(words)

        ws = [Word("ab"), Word("c")]
        first = ws[0]
        compute_tag(ws)
        STATE = [getattr(w, "tag", None) for w in ws] + [getattr(first, "tag", None)]
    """,
        ["compute_tag"],
        [],
        id="attributes set on str subclass elements",
    ),
    pytest.param(
        """
        def compute_apply(f, tab, pair, frozen):
            numpy.sum(numpy.ones(2))
            return [f(x) for x in frozen] + [float(a.sum()) for a in tab.values()] + [
                float(pair[0] @ pair[1])]

        frozen = numpy.arange(3.0)
        frozen.setflags(write=False)
        STATE = compute_apply(lambda x: float(x) * 2, {"a": numpy.ones(3)},
                              (numpy.ones(2), numpy.arange(2.0)), frozen)
    """,
        [],
        ["compute_apply"],
        id="function, dict and tuple of arrays, read-only array read",
    ),
    pytest.param(
        """
        def compute_bump(tab, out):
            numpy.sum(numpy.ones(2))
            tab["a"] += 1
            out.append(float(tab["a"].sum()))
            return 1

        def compute_read(tab, out):
            out.append(float(numpy.sum([a.sum() for a in tab.values()])))
            return 1

        tab, out = {"a": numpy.ones(3)}, []
        compute_read(tab, out)
        compute_bump(tab, out)
        STATE = [out, tab["a"].tolist()]
    """,
        ["compute_bump"],
        ["compute_read"],
        id="dict of arrays written beside a written-back list",
    ),
    pytest.param(
        """
        import functools

        @functools.lru_cache(maxsize=None)
        def square(n):
            return n * n

        def compute_squares(xs):
            numpy.sum(numpy.ones(2))
            return sum(square(x) for x in xs)

        STATE = [compute_squares([1, 2, 3]), compute_squares([2, 3])]
        # no call failed in the worker and ran again here
        STATE.append(bool("_monitor" in globals() and _monitor._offload_failures))
    """,
        [],
        ["compute_squares"],
        id="lru_cache helper of the script",
    ),
]


@pytest.mark.parametrize("body, refused, offloaded", WRITTEN_BACK_EXACTLY)
def test_arguments_come_back_exactly_or_the_call_runs_locally(tmp_path, body, refused, offloaded):
    plain, under_engine = state_plain_and_offloaded(tmp_path, body)
    assert under_engine["state"] == plain["state"]
    assert under_engine["refused"] == refused
    assert under_engine["sent"] == sorted(set(refused) | set(offloaded))


# The worker rebuilds a read-only array argument over memory it cannot make
# writeable: (program, the functions that raised there and so run again
# here).
RAISED_OVER_READ_ONLY = [
    pytest.param(
        """
        def bump(a, k):
            a.setflags(write=True)
            a[0] = k
            return float(numpy.sum(a))

        a = numpy.zeros(8)
        a.setflags(write=False)
        STATE = [bump(a, 3.0), a.flags.writeable, a.tolist()]
    """,
        ["bump"],
        id="array the caller can make writeable",
    ),
    pytest.param(
        """
        def bump_first(arrays):
            arrays[0].setflags(write=True)
            arrays[0][0] = 2.0
            arrays.append(1)
            return float(numpy.sum(arrays[0]))

        a = numpy.zeros(3)
        a.setflags(write=False)
        arrays = [a]
        STATE = [bump_first(arrays), a.flags.writeable, a.tolist(), len(arrays)]
    """,
        ["bump_first"],
        id="such an array inside a written-back list",
    ),
    pytest.param(
        """
        def bump_view(a):
            a.setflags(write=True)
            return float(numpy.sum(a))

        frozen = numpy.zeros(8)
        frozen.setflags(write=False)
        try:
            bump_view(frozen[:4])
        except ValueError as exc:
            STATE = str(exc)
        """,
        ["bump_view"],
        id="view the caller cannot make writeable either",
    ),
    pytest.param(
        """
        def lookup(a, table):
            float(numpy.sum(a))
            return table["missing"]

        a = numpy.ones(3)
        a.setflags(write=False)
        try:
            lookup(a, {})
        except KeyError as exc:
            STATE = repr(exc)
        """,
        ["lookup"],
        id="function's own error",
    ),
    pytest.param(
        """
        def total(a):
            return float(numpy.sum(a))

        a = numpy.ones(3)
        a.setflags(write=False)
        STATE = [total(a), total(a=a)]
        """,
        [],
        id="pure call",
    ),
]


@pytest.mark.parametrize("body, ran_here", RAISED_OVER_READ_ONLY)
def test_a_raise_over_a_read_only_argument_ends_as_the_plain_run(tmp_path, body, ran_here):
    report = """
        _mon = globals().get("_monitor")
        print(json.dumps({"state": STATE, "sent": sorted(set(SENT)),
                          "here": sorted(k[1] for k in _mon._offload_failures) if _mon else []}))
    """
    source = textwrap.dedent(OFFLOAD_SWITCH) + textwrap.dedent(body) + textwrap.dedent(report)
    reports = []
    for mode in ("plain", "offload"):
        done = run_script(tmp_path, source, args=(mode,))
        assert done.returncode == 0, done.stderr
        reports.append(json.loads(done.stdout.splitlines()[-1]))
    plain, offloaded = reports
    assert offloaded["state"] == plain["state"]
    assert offloaded["sent"]  # every function went to the worker
    assert offloaded["here"] == ran_here


# An object of the reply that is, or shares memory with, one the caller
# holds comes back as the caller's own or the call runs locally: (program,
# functions refused for it, functions that still run in the worker).
SHARED_WITH_THE_CALLER = [
    pytest.param(
        """
        G = numpy.arange(8.0)

        def views():
            numpy.sum(numpy.ones(2))
            return G[2:5], G.reshape(2, 4)

        a, b = views()
        a[0], b[1, 1] = -1.0, -2.0
        STATE = [G.tolist(), a.tolist(), b.tolist(), a.base is G]
    """,
        [],
        ["views"],
        id="views of a global array",
    ),
    pytest.param(
        """
        G = numpy.arange(16.0)[::2]

        def tail():
            numpy.sum(numpy.ones(2))
            return G[1:]

        t = tail()
        t[0] = -1.0
        STATE = G.tolist()
    """,
        ["tail"],
        [],
        id="view of a global array laid out otherwise than its copy",
    ),
    pytest.param(
        """
        def split(a, out):
            numpy.add(a, 1.0, out=a)
            out.append(a[::2])
            return len(out)

        a, out = numpy.zeros(6), []
        split(a, out)
        out[0][0] = 9.0
        STATE = [a.tolist(), out[0].tolist()]
    """,
        [],
        ["split"],
        id="view of an argument put into another argument",
    ),
    pytest.param(
        """
        def make(holder, n):
            x = numpy.arange(float(n))
            holder.append(x)
            return x[1:]

        holder = []
        tail = make(holder, 5)
        tail[0] = 42.0
        STATE = [holder[0].tolist(), tail.tolist()]
    """,
        ["make"],
        [],
        id="view of an array the call put into an argument",
    ),
    pytest.param(
        """
        def pair(n):
            x = numpy.arange(float(n))
            return x, x[1:]

        whole, tail = pair(4)
        tail[0] = 7.0
        STATE = whole.tolist()
    """,
        ["pair"],
        [],
        id="two views of one new array",
    ),
    pytest.param(
        """
        TABLE = {"w": numpy.ones(4)}

        def weights(scale):
            numpy.sum(numpy.ones(2))
            return TABLE["w"][::2]

        w = weights(2.0)
        w[0] = 3.0
        STATE = TABLE["w"].tolist()
    """,
        [],
        ["weights"],
        id="view of an array inside a global dict",
    ),
    pytest.param(
        """
        class Cfg:
            DEFAULTS = {"lr": 0.1}

        def defaults(obj):
            numpy.sum(numpy.ones(2))
            return type(obj).DEFAULTS

        d = defaults(Cfg())
        d["lr"] = 0.5
        STATE = [Cfg.DEFAULTS, d is Cfg.DEFAULTS]
    """,
        ["defaults"],
        [],
        id="class attribute of an argument's class",
    ),
    pytest.param(
        """
        import pandas

        def index_of(df):
            numpy.sum(numpy.ones(2))
            return df.index

        frame = pandas.DataFrame({"a": [1.0, 2.0, 3.0]})
        STATE = [index_of(frame) is frame.index]
    """,
        ["index_of"],
        [],
        id="index of an argument frame",
    ),
    pytest.param(
        """
        G = numpy.arange(8.0)

        class Point:
            ORIGIN = (0.0, 0.0)

            def __init__(self, x):
                self.x = x

        def fresh(n):
            x = numpy.arange(float(n)) * G[:n]
            return x, numpy.ones(10)[::2], Point(float(x.sum())), [x.sum()]

        def kept(holder, n):
            x = [float(numpy.sum(numpy.ones(n)))]
            holder.append(x)
            return x

        x, five, p, s = fresh(4)
        holder = []
        k = kept(holder, 3)
        STATE = [x.tolist(), five.tolist(), p.x, s, k is holder[0], G.tolist()]
    """,
        [],
        ["fresh", "kept"],
        id="new arrays, a view of a new array, a new instance and list",
    ),
    pytest.param(
        """
        def halves(n):
            x = numpy.arange(float(n))
            return {"a": x[: n // 2], "b": x[n // 2 :]}

        def factors(a):
            u, s, vt = numpy.linalg.svd(a)
            return u, s, vt.T

        h = halves(6)
        f = factors(numpy.arange(9.0).reshape(3, 3) + numpy.eye(3))
        STATE = [h["a"].tolist(), h["b"].tolist(), [x.round(6).tolist() for x in f]]
    """,
        [],
        ["factors", "halves"],
        id="apart views of one new array, a transposed factor",
    ),
    pytest.param(
        """
        import networkx

        def adjacency_into(g, out):
            out.append(g.adj)
            return int(numpy.sum([len(g.adj[n]) for n in g]))

        G = networkx.path_graph(4)
        out = []
        n = adjacency_into(G, out)
        STATE = [n, out[0] is G.adj, sorted(out[0][1])]
    """,
        ["adjacency_into"],
        [],
        id="the cached view of an argument not written back, in one that is",
        marks=_needs("networkx"),
    ),
]


@pytest.mark.parametrize("body, refused, offloaded", SHARED_WITH_THE_CALLER)
def test_a_result_sharing_the_callers_objects_is_its_own_or_runs_locally(
    tmp_path, body, refused, offloaded
):
    plain, under_engine = state_plain_and_offloaded(tmp_path, body)
    assert under_engine["state"] == plain["state"]
    assert under_engine["refused"] == refused
    assert under_engine["sent"] == sorted(set(refused) | set(offloaded))


@pytest.mark.parametrize(
    "raising",
    [
        pytest.param('raise Bad("rejected", buf)', id="argument held by the exception"),
        pytest.param('raise Bad("rejected", LOG)', id="global held by the exception"),
        pytest.param('raise Bad("rejected", buf[::2])', id="view of an argument array"),
    ],
)
def test_an_exception_holding_the_callers_objects_holds_them_as_plainly(tmp_path, raising):
    body = f"""
        class Bad(Exception):
            pass

        LOG = []

        def check(buf):
            numpy.sum(numpy.ones(2))
            {raising}

        buf = numpy.zeros(4)
        try:
            check(buf)
        except Bad as exc:
            held = exc.args[1]
        STATE = [held is buf, held is LOG, bool(numpy.may_share_memory(held, buf))]
    """
    plain, under_engine = state_plain_and_offloaded(tmp_path, body)
    assert under_engine["state"] == plain["state"]
    assert under_engine["sent"] == ["check"]
