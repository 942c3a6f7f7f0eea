"""Offload analysis costs: the native verdicts against straightforward
interpreter-level versions of the same rules, plus the first-call and the
cached cost of the whole analysis of a 50-line heavy function.

Run: python3 bench/overflow_analysis.py
"""

from __future__ import annotations

import importlib.util
import os
import sys
import tempfile
import time

import numpy as np

from nubera import overflow as ov


def per_call(fn, n):
    fn()
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


# Interpreter-level versions of the same rules, for comparison only.


def py_sig_key(func):
    code = getattr(func, "__code__", None)
    if code is None:
        return (repr(func), getattr(func, "__name__", "?"), 0)
    name = code.co_name
    return (code.co_filename, getattr(code, "co_qualname", name), code.co_firstlineno)


def py_obj_size(obj, depth, cap=4096, max_depth=4):
    if isinstance(obj, (bytes, bytearray, str)):
        return len(obj)
    if isinstance(obj, np.ndarray):
        return int(obj.nbytes)
    if depth < max_depth and isinstance(obj, (list, tuple, set)):
        seq = list(obj)
    elif depth < max_depth and isinstance(obj, dict):
        seq = list(obj.values())
    else:
        return sys.getsizeof(obj)
    sample = seq[:cap]
    total = sum(py_obj_size(o, depth + 1) for o in sample)
    if sample and len(seq) > len(sample):
        total = int(total * len(seq) / len(sample))
    return total


ATOMS = (int, float, complex, bool, str, bytes, type(None))


def py_atom(obj, cap=4096):
    if isinstance(obj, ATOMS):
        return True
    if isinstance(obj, (tuple, frozenset)):
        return len(obj) <= cap and all(py_atom(e) for e in obj)
    return False


def py_state_class(obj, cap=4096):
    if py_atom(obj):
        return "immutable"
    if isinstance(obj, list) and len(obj) <= cap and all(py_atom(e) for e in obj):
        return "sync"
    return "unsyncable"


def load_fixture():
    lines = "\n".join(f"    x = x + np.dot(a, a) * {i}" for i in range(47))
    source = f"import numpy as np\n\ndef crunch(a):\n    x = 0\n{lines}\n    return x\n"
    path = os.path.join(tempfile.mkdtemp(), "bench_fixture.py")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(source)
    spec = importlib.util.spec_from_file_location("bench_fixture", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def main():
    mod = load_fixture()
    arr = np.ones(16)
    rows = []

    native = per_call(lambda: ov._sig_key(mod.crunch), 200000)
    python = per_call(lambda: py_sig_key(mod.crunch), 200000)
    rows.append(("signature key", native, python))

    blobs = [b"x" * 100] * 10000
    native = per_call(lambda: ov._obj_size(blobs, 0), 200)
    python = per_call(lambda: py_obj_size(blobs, 0), 200)
    rows.append(("size of 10000 byte strings", native, python))

    ints = list(range(4000))
    native = per_call(lambda: ov._arg_state_class(ints), 500)
    python = per_call(lambda: py_state_class(ints), 500)
    rows.append(("state class of 4000 ints", native, python))

    print(f"{'operation':32} {'native us':>10} {'python us':>10} {'python/native':>14}")
    for label, n, p in rows:
        print(f"{label:32} {n * 1e6:10.2f} {p * 1e6:10.2f} {p / n:14.1f}")

    firsts = []
    for _ in range(20):
        mon = ov._OverflowMonitor()
        start = time.perf_counter()
        mon._predict_heavy(mod.crunch)
        mon._relaxed_heavy(mod.crunch)
        decision = mon._offload_safety(mod.crunch, (arr,), {})
        firsts.append(time.perf_counter() - start)
    assert decision is ov._OFFLOAD
    first = sorted(firsts)[len(firsts) // 2]
    heavy = per_call(lambda: mon._predict_heavy(mod.crunch), 200000)
    gate = per_call(lambda: mon._offload_safety(mod.crunch, (arr,), {}), 20000)
    print()
    print(f"50-line function, first analysis (median): {first * 1e3:.2f} ms")
    print(f"cached strict heaviness verdict:           {heavy * 1e6:.2f} us")
    print(f"cached safety gate (one array argument):   {gate * 1e6:.2f} us")
    print(f"first analysis / cached gate:              {first / gate:.0f}")


if __name__ == "__main__":
    main()
