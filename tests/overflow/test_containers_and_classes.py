"""The caller's containers of kinds with code of their own, and the
program's own classes, come back from an offloaded call as in a plain run.
An OrderedDict (or a subclass of it, a defaultdict, a Counter) written back
keeps the order and links its own code keeps, so that `move_to_end` and
`popitem` after the call act as plainly. A class of the program that travels
to the worker comes back as the caller's class, and no hook of its
(`__init_subclass__`, a metaclass's `__init__`) runs again. Each program
runs plainly and under the engine (`overflow(policy="always")`, the
stand-in client's real worker) in a fresh interpreter; its standard output
and error must be the plain run's, and the table says whether its call
reaches the worker's result (offloaded) or runs locally (refused)."""

from __future__ import annotations

import pytest
from overflow.test_caller_context import last_report, run_both

OFFLOADED, REFUSED = "offloaded", "refused"

CONTAINER_PROGRAMS = [
    pytest.param(
        """
        from collections import OrderedDict

        def compute_runs(results, n):
            numpy.ones(n)
            for i in range(5):
                results[f"run{i}"] = float(i) / n
            results.move_to_end("base")
            return len(results)

        results = OrderedDict(base=0.0)
        out = [compute_runs(results, 2), list(results.items())]
        results.move_to_end("run0")
        out += [results.popitem(last=False), results.popitem(), list(results)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="an OrderedDict filled and reordered by the call",
    ),
    pytest.param(
        """
        from collections import OrderedDict

        class LRU(OrderedDict):
            def touch(self, key):
                self.move_to_end(key)
                return self[key]

            def __setitem__(self, key, value):
                print("set", key)  # runs as the caller and the call run it, never again
                super().__setitem__(key, value)

        def compute_cached(cache, n):
            numpy.ones(n)
            cache.touch("a")
            del cache["b"]
            return len(cache)

        cache = LRU()
        for k in "abc":
            cache[k] = len(k)
        out = [compute_cached(cache, 2), list(cache.items()), type(cache).__name__]
        cache.move_to_end("c", last=False)
        out += [cache.popitem(last=False), list(cache)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        REFUSED,
        id="a subclass of OrderedDict whose copy fills through its own __setitem__",
    ),
    pytest.param(
        """
        from collections import OrderedDict

        class LRU(OrderedDict):
            def touch(self, key):
                self.move_to_end(key)
                return self[key]

        def compute_cached(cache, n):
            numpy.ones(n)
            cache.touch("a")
            del cache["b"]
            cache["d"] = 4
            return len(cache)

        cache = LRU(a=1, b=2, c=3)
        out = [compute_cached(cache, 2), list(cache.items()), type(cache).__name__]
        cache.move_to_end("c")
        out += [cache.popitem(last=False), list(cache)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="a subclass of OrderedDict used as an LRU cache",
    ),
    pytest.param(
        """
        from collections import defaultdict

        def compute_tally(counts, n):
            numpy.ones(n)
            for word in ["b", "a", "c", "a"]:
                counts[word] += 1.0
            return len(counts)

        counts = defaultdict(float, z=1.0)
        out = [compute_tally(counts, 2), list(counts.items())]
        counts["new"] += 2.0
        out += [list(counts.items()), counts.default_factory.__name__]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="a defaultdict",
    ),
    pytest.param(
        """
        from collections import Counter

        def compute_counts(counts, n):
            numpy.ones(n)
            counts.update("abracadabra")
            del counts["z"]
            return len(counts)

        counts = Counter(z=5, a=1)
        out = [compute_counts(counts, 2), list(counts.items()), counts.most_common(2)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="a Counter",
    ),
    pytest.param(
        """
        from collections import OrderedDict

        def compute_history(state, n):
            numpy.ones(n)
            state["hist"]["late"] = 1.0
            state["hist"].move_to_end("early")
            return len(state["hist"])

        state = {"hist": OrderedDict(early=0.0, mid=0.5)}
        out = [compute_history(state, 2), list(state["hist"].items())]
        state["hist"].move_to_end("mid")
        out += [state["hist"].popitem(last=False), list(state["hist"])]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        REFUSED,
        id="an OrderedDict inside a dict argument",
    ),
    pytest.param(
        """
        from collections import OrderedDict

        class Run:
            def __init__(self):
                self.hist = OrderedDict(early=0.0, mid=0.5)

        def compute_history(n, run):
            numpy.ones(n)
            run.hist["late"] = 1.0
            run.hist.move_to_end("early")
            return len(run.hist)

        run = Run()
        out = [compute_history(2, run), list(run.hist.items())]
        run.hist.move_to_end("mid")
        out += [run.hist.popitem(last=False), run.hist.popitem(), list(run.hist)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="an OrderedDict on an object's attribute",
    ),
]

# A plugin registry filled by __init_subclass__, and one filled by a
# metaclass: each class of the program is registered once, by its own
# definition.
PLUGINS = """
        REGISTRY = {}

        class Plugin:
            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                print("registered", cls.__name__)
                REGISTRY[cls.__name__] = cls

        class Clip(Plugin):
            def __init__(self, lo, hi):
                self.lo, self.hi = lo, hi

            def apply(self, xs):
                return [min(max(x, self.lo), self.hi) for x in xs]

            def compute_widened(self, n):
                numpy.ones(n)
                return Clip(self.lo - 1, self.hi + n)
"""

MODELS = """
        class Registered(type):
            registry = []

            def __init__(cls, name, bases, namespace):
                super().__init__(name, bases, namespace)
                print("made", name)
                Registered.registry.append(cls)

        class Linear(metaclass=Registered):
            def __init__(self, w):
                self.w = w

            def predict(self, x):
                return self.w * x

            def compute_trained(self, n):
                numpy.ones(n)
                return Linear(self.w + n)
"""

CLASS_PROGRAMS = [
    pytest.param(
        PLUGINS
        + """
        clip = Clip(0, 1).compute_widened(2)
        again = clip.compute_widened(3)
        out = [
            type(clip) is Clip, type(again) is Clip, sorted(REGISTRY), REGISTRY["Clip"] is Clip,
            again.apply([-5, 0, 9]), REGISTRY["Clip"](0, 2).apply([-1, 3]),
        ]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="a plugin registry filled by __init_subclass__",
    ),
    pytest.param(
        MODELS
        + """
        model = Linear(1.0).compute_trained(2)
        model = model.compute_trained(3)
        out = [
            type(model) is Linear, [c.__name__ for c in Registered.registry],
            Registered.registry[0] is Linear, model.predict(2.0),
            Registered.registry[-1](2.0).predict(3.0),
        ]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="a registry filled by a metaclass",
    ),
    pytest.param(
        PLUGINS
        + """
        def compute_kinds(n):
            numpy.ones(n)
            # A class made in the call is new to the caller: it comes by value.
            class Scale:
                def apply(self, xs):
                    return [2 * x for x in xs]

            return Scale, Clip, REGISTRY["Clip"]

        made, clip_class, registered = compute_kinds(2)
        out = [
            made.__name__, made().apply([1, 2]), clip_class is Clip, registered is Clip,
            REGISTRY["Clip"] is Clip, sorted(REGISTRY),
        ]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="a class made in the call comes by value, the caller's by reference",
    ),
]


def _run_and_compare(tmp_path, body, expect):
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    # What the program printed before its report, then its report.
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1], raw_err
    assert last_report(out)["out"] == last_report(plain_out)["out"], raw_err
    assert last_report(out)["sent"], raw_err
    local = [line for line in err.splitlines(keepends=True) if "locally" in line]
    assert bool(local) == (expect == REFUSED), raw_err
    assert "".join(line for line in err.splitlines(keepends=True) if line not in local) == plain_err


@pytest.mark.parametrize("body, expect", CONTAINER_PROGRAMS)
def test_a_container_with_code_of_its_own_ends_as_plainly(tmp_path, body, expect):
    _run_and_compare(tmp_path, body, expect)


@pytest.mark.parametrize("body, expect", CLASS_PROGRAMS)
def test_the_programs_classes_come_back_as_the_callers(tmp_path, body, expect):
    _run_and_compare(tmp_path, body, expect)
