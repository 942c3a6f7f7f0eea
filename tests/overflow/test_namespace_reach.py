"""A function offloaded with the names its code loads sees no other
namespace than the caller's: code that reaches its module or another
program module dynamically, and a call that imports one of the program's own
modules, run locally; plain reads, library imports and library frames still
offload. Each program runs in a fresh interpreter, plain and under
`overflow(policy="always")`, and must print the same."""

from __future__ import annotations

import importlib.util
import json
import textwrap
import types

import pytest
from overflow.child_programs import RECORD_SENT, run_program_file
from worker_files import load_state_check

# Put before a program's body. Under the engine (argument "offload") the
# program writes, at exit, which functions reached the worker and which the
# worker refused (kept local from then on), into the file named first.
SWITCH = (
    """
import atexit
import json
import sys

import numpy
from nubera import client as _client
from nubera.overflow import overflow as _overflow
"""
    + RECORD_SENT
    + """
if sys.argv[2] == "offload":
    _monitor = _overflow(policy="always", verbose=False)

    @atexit.register
    def _report():
        refused = sorted(k[1] for k in _monitor._offload_incompatible)
        with open(sys.argv[1], "w") as f:
            json.dump({"sent": sorted(set(SENT)), "refused": refused}, f)
"""
)


def run_both(tmp_path, body, files):
    """Runs the program plain and under the engine, each in a directory of
    its own with the helper files. Gives both (exit code, stdout) and the
    engine's report."""
    source = textwrap.dedent(SWITCH) + textwrap.dedent(body)
    outcomes = []
    for mode in ("plain", "offload"):
        workdir = tmp_path / mode
        workdir.mkdir()
        for name, text in files.items():
            (workdir / name).write_text(textwrap.dedent(text), encoding="utf-8")
        (workdir / "job.py").write_text(source, encoding="utf-8")
        report = tmp_path / "report.json"
        done = run_program_file("job.py", str(report), mode, cwd=workdir, timeout=180)
        assert "Traceback" not in done.stderr, done.stderr
        outcomes.append((done.returncode, done.stdout))
    return outcomes[0], outcomes[1], json.loads(report.read_text())


def _needs(name):
    return pytest.mark.skipif(
        importlib.util.find_spec(name) is None, reason=f"{name} is not installed"
    )


# A module of the program that says when it loads, and keeps what calls
# leave in it.
PLUGIN = """
print("loading plugin")
CACHE = {}
HIST = []
"""

# (program, helper files, functions the worker refuses, functions it runs)
# Each refused function runs locally from then on; the others run in the
# worker on every call.
PROGRAMS = [
    pytest.param(
        """
        SCALE = 3.0
        MOD = sys.modules[__name__]

        def scaled(n):
            return float(numpy.ones(n).sum()) * getattr(MOD, "SCALE", 1.0)

        print(scaled(2), scaled(3))
        """,
        {},
        ["scaled"],
        [],
        id="getattr(module, name, default) on the main module held as a global",
    ),
    pytest.param(
        """
        DEBUG_SCALE = 3.0

        def scaled(n):
            return float(numpy.ones(n).sum()) * globals().get("DEBUG_SCALE", 1.0)

        print(scaled(2))
        """,
        {},
        ["scaled"],
        [],
        id="globals().get(name, default)",
    ),
    pytest.param(
        """
        X = 1

        def flagged(n):
            return float(numpy.ones(n).sum()) + ("X" in globals())

        print(flagged(2))
        """,
        {},
        ["flagged"],
        [],
        id="name in globals()",
    ),
    pytest.param(
        """
        OFFSET = 5

        def shifted(n):
            try:
                return float(numpy.ones(n).sum()) + eval("OFFSET")
            except NameError:
                return -1.0

        print(shifted(2))
        """,
        {},
        ["shifted"],
        [],
        id="eval of a global's name, its failure caught",
    ),
    pytest.param(
        """
        def op_double(x):
            return 2 * x

        def op_square(x):
            return x * x

        def apply_all(n):
            space = vars(sys.modules[__name__])
            ops = [f for name, f in sorted(space.items()) if name.startswith("op_")]
            return [f(float(numpy.float64(n))) for f in ops]

        print(apply_all(3))
        """,
        {},
        ["apply_all"],
        [],
        id="a registry built from vars(module) by name prefix",
    ),
    pytest.param(
        """
        TMP = [1, 2]

        def dropped(n):
            globals().pop("TMP", None)
            return float(numpy.ones(n).sum())

        print(dropped(2), "TMP" in globals())
        """,
        {},
        ["dropped"],
        [],
        id="globals().pop(name)",
    ),
    pytest.param(
        """
        import importlib

        def noted(n):
            importlib.import_module("plugin").HIST.append(n)
            return float(numpy.ones(n).sum())

        print(noted(2), noted(3))
        import plugin

        print(plugin.HIST)
        """,
        {"plugin.py": PLUGIN},
        ["noted"],
        [],
        id="importlib.import_module of a program module, then changed",
    ),
    pytest.param(
        """
        COUNT = 0

        def counted(n):
            globals()["COUNT"] += 1
            return float(numpy.ones(n).sum())

        print(counted(2), counted(3), COUNT)
        """,
        {},
        ["counted"],
        [],
        id="globals()[name] += 1",
    ),
    pytest.param(
        """
        LOG = []
        ACC = {"n": 0}

        def logged(n):
            getattr(sys.modules[__name__], "LOG").append(n)
            vars(sys.modules[__name__])["ACC"]["n"] += n
            return float(numpy.ones(n).sum())

        print(logged(2), LOG, ACC)
        """,
        {},
        ["logged"],
        [],
        id="getattr and vars of sys.modules[__name__]",
    ),
    pytest.param(
        """
        import typing

        class Grid:
            pass

        def shape(x: "Grid") -> "Grid":
            return x

        def hinted(n):
            try:
                return sorted(typing.get_type_hints(shape)), float(numpy.ones(n).sum())
            except NameError:
                return "unresolved"

        print(hinted(2))
        """,
        {},
        ["hinted"],
        [],
        id="typing.get_type_hints with string annotations",
    ),
    pytest.param(
        """
        import pandas

        THRESH = 2

        def above(n):
            frame = pandas.DataFrame({"v": numpy.arange(n)})
            try:
                return len(frame.query("v > @THRESH"))
            except Exception:
                return -1

        print(above(5))
        """,
        {},
        ["above"],
        [],
        marks=_needs("pandas"),
        id="DataFrame.query reading a global through the caller's frame",
    ),
    pytest.param(
        """
        LIMIT = 4.0

        def limit():
            return globals().get("LIMIT", 1.0)

        def clipped(n):
            return min(float(numpy.ones(n).sum()), limit())

        print(clipped(9))
        """,
        {},
        ["clipped"],
        [],
        id="a helper it calls reaches the namespace",
    ),
    pytest.param(
        """
        WEIGHT = 2.0

        class Model:
            def fit(self, n):
                return float(numpy.ones(n).sum()) * globals().get("WEIGHT", 1.0)

        def trained(model, n):
            return model.fit(n) + float(numpy.zeros(1).sum())

        print(trained(Model(), 3))
        """,
        {},
        ["Model.fit", "trained"],
        [],
        id="a method of an argument's class reaches the namespace",
    ),
    pytest.param(
        """
        BIAS = 1.0

        def shifted(x):
            return x + vars(sys.modules[__name__]).get("BIAS", 0.0)

        STEPS = {"shift": shifted}

        def run_steps(n):
            x = float(numpy.ones(n).sum())
            for step in STEPS.values():
                x = step(x)
            return x

        print(run_steps(2))
        """,
        {},
        ["run_steps"],
        [],
        id="a function held in a global dict reaches the namespace",
    ),
    *(
        pytest.param(
            f"""
            import builtins

            SCALE = 3.0

            class Runner:
                pass

            def step(x):
                return x * globals().get("SCALE", 1.0)

            STEPS = [[step]]
            RUNNER = Runner()
            RUNNER.step = step

            def scaled(n):
                return {expression}

            print(scaled(3680))
            """,
            {},
            ["scaled"],
            [],
            id=name,
        )
        for expression, name in (
            (
                'float(numpy.ones(n).sum()) * getattr(sys, "modules")["__main__"].SCALE',
                'getattr(sys, "modules")["__main__"]',
            ),
            (
                'float(numpy.ones(n).sum()) * sys.__dict__["modules"]["__main__"].SCALE',
                'sys.__dict__["modules"]["__main__"]',
            ),
            (
                'float(numpy.ones(n).sum()) * builtins.globals().get("SCALE", 1.0)',
                "builtins.globals()",
            ),
            (
                "STEPS[0][0](float(numpy.ones(n).sum()))",
                "globals() in a step held in a list inside a list",
            ),
            (
                "RUNNER.step(float(numpy.ones(n).sum()))",
                "globals() in a step held as an attribute of a global object",
            ),
        )
    ),
    *(
        pytest.param(
            f"""
            {head}

            SCALE = 3.0

            def scaled(n):
                return float(numpy.ones(n).sum()) * getattr({route}, "SCALE", 1.0)

            print(scaled(3680))
            """,
            {},
            ["scaled"],
            [],
            id=name,
        )
        for head, route, name in (
            (
                "from importlib import import_module as load",
                'load("__main__")',
                "import_module under another name",
            ),
            ("import inspect", "inspect.getmodule(scaled)", "inspect.getmodule"),
            ("import pkgutil", 'pkgutil.resolve_name("__main__")', "pkgutil.resolve_name"),
        )
    ),
    pytest.param(
        """
        def cached(n):
            import plugin

            plugin.CACHE[n] = float(numpy.ones(n).sum())
            return len(plugin.CACHE)

        print(cached(1), cached(2), cached(3))
        """,
        {"plugin.py": PLUGIN},
        ["cached"],
        [],
        id="import of a program module inside the call, printed as it loads",
    ),
    pytest.param(
        """
        def counted(n):
            from plugin import HIST

            HIST.append(n)
            return float(numpy.ones(n).sum()) + len(HIST)

        print(counted(1), counted(2))
        """,
        {"plugin.py": PLUGIN},
        ["counted"],
        [],
        id="from program module import name inside the call",
    ),
    pytest.param(
        """
        from place import located

        print(located(2))
        """,
        {
            "place.py": """
        import os

        import numpy

        def located(n):
            spec = __spec__.name if __spec__ is not None else None
            where = os.path.basename(__file__)
            return __name__, where, spec, __package__, float(numpy.ones(n).sum())
        """
        },
        [],
        ["located"],
        id="the module's dunders read by name",
    ),
    pytest.param(
        """
        import logging

        shown = logging.StreamHandler(sys.stdout)
        shown.addFilter(logging.Filter("job"))  # the program's records only
        logging.basicConfig(level=logging.INFO, handlers=[shown], format="%(message)s")

        def total(n):
            return float(numpy.arange(n).sum())

        def fraction(n):
            import fractions

            return str(fractions.Fraction(int(numpy.arange(n).sum()), 7))

        def reported(n):
            logging.getLogger("job").info("summing %d", n)
            return float(numpy.ones(n).sum())

        print(total(10), fraction(10), reported(3))
        """,
        {},
        [],
        ["fraction", "reported", "total"],
        id="pure reads, a library first imported in the call, a log record",
    ),
    pytest.param(
        """
        import dataclasses

        def boxed(n):
            Box = dataclasses.make_dataclass("Box", [("total", float)])
            return Box(float(numpy.ones(n).sum())).total

        print(boxed(4))
        """,
        {},
        [],
        ["boxed"],
        id="a class a library makes from text inside the call",
    ),
]


@pytest.mark.slow
@pytest.mark.parametrize("body, files, refused, offloaded", PROGRAMS)
def test_a_call_sees_the_callers_namespaces_or_runs_locally(
    tmp_path, body, files, refused, offloaded
):
    plain, under_engine, report = run_both(tmp_path, body, files)
    assert under_engine == plain

    # functions go by their names (before 3.11 a refused method is known by
    # its name alone)
    def names(qualified):
        return sorted(name.rpartition(".")[2] for name in qualified)

    assert names(report["refused"]) == names(refused)
    assert report["sent"] == names(refused + offloaded)


# A library, outside the program, that reads the globals of the frame that
# called it: nothing in the calling code says so, only the frame it takes.
FRAME_READER = """
import sys


def caller_names():
    return sorted(sys._getframe(1).f_globals)[:3]
"""


@pytest.mark.slow
def test_a_library_taking_the_frame_of_a_calls_code_keeps_it_local(tmp_path):
    library = tmp_path / "library"
    library.mkdir()
    (library / "frame_reader.py").write_text(FRAME_READER, encoding="utf-8")
    body = """
        import frame_reader

        def looked(n):
            numpy.ones(n)
            return frame_reader.caller_names()

        print(looked(3))
        """
    source = textwrap.dedent(SWITCH) + textwrap.dedent(body)
    outcomes = []
    for mode in ("plain", "offload"):
        workdir = tmp_path / mode
        workdir.mkdir()
        (workdir / "job.py").write_text(source, encoding="utf-8")
        report = tmp_path / "report.json"
        done = run_program_file(
            "job.py", str(report), mode, cwd=workdir, timeout=180, path=(library,)
        )
        assert "Traceback" not in done.stderr, done.stderr
        outcomes.append((done.returncode, done.stdout))
    assert outcomes[1] == outcomes[0]
    report = json.loads(report.read_text())
    assert [name.rpartition(".")[2] for name in report["refused"]] == ["looked"]
    assert report["sent"] == ["looked"]


# ---- the reading of the code a call carries, on functions made as a worker
# gets them: each with a namespace of its own holding what its code loads

READ_CODE = """
import sys
import sys as _system
import numpy


class Net:
    def modules(self):
        return [self]

    def eval(self):
        return self


def stacked(n):
    return numpy.stack([numpy.ones(n), numpy.zeros(n)]).sum()


def evaluated(net):
    return len(net.eval().modules())


def attribute_of_argument(box):
    return getattr(box, "scale", 1.0)


def by_alias():
    return _system.modules[__name__]


def by_sys():
    return sys.modules


def imported_inside():
    import sys as s

    return s.modules


def framed():
    return sys._getframe().f_globals


def function_globals(f):
    return f.__globals__


def nested():
    return [globals() for _ in range(1)]


import builtins


def by_builtins():
    return builtins.globals()


def builtins_inside():
    import builtins as b

    return b.vars()


def step():
    return globals().get("SCALE", 1.0)


class Runner:
    pass


RUNNER = Runner()
RUNNER.step = step
NESTED = [[1.0, (2.0, [step])]]
DATA = [[1.0, 2.0], (3.0, [4.0])]


def nested_step():
    return NESTED[0][1][1][0]()


def held_step():
    return RUNNER.step()


def data_only():
    return sum(map(len, DATA))
"""


@pytest.fixture(scope="module")
def carried():
    check = load_state_check()
    module = {"__name__": "carried_program"}
    exec(compile(READ_CODE, "/program/carried.py", "exec"), module)

    def by_value(name):
        # As cloudpickle makes it: the names its code loads, in a dict of
        # its own that no loaded module has.
        f = module[name]
        space = {"__name__": "carried_program", "__builtins__": __builtins__}
        space.update((k, module[k]) for k in check._names(f.__code__)[0] if k in module)
        return types.FunctionType(f.__code__, space, f.__name__)

    return check, by_value


@pytest.mark.parametrize(
    "name, refused",
    [
        pytest.param("stacked", False, id="numpy.stack"),
        pytest.param("evaluated", False, id="net.eval() and net.modules()"),
        pytest.param("attribute_of_argument", False, id="getattr on an argument"),
        pytest.param("by_alias", True, id="sys.modules under another name"),
        pytest.param("by_sys", True, id="sys.modules"),
        pytest.param("imported_inside", True, id="sys imported in the function"),
        pytest.param("framed", True, id="a frame's globals"),
        pytest.param("function_globals", True, id="__globals__"),
        pytest.param("nested", True, id="globals() in a comprehension"),
        pytest.param("by_builtins", True, id="builtins.globals()"),
        pytest.param("builtins_inside", True, id="builtins imported in the function, vars()"),
        pytest.param("nested_step", True, id="a function deep in nested containers"),
        pytest.param("held_step", True, id="a function held as an object's attribute"),
        pytest.param("data_only", False, id="nested containers of data"),
    ],
)
def test_the_code_a_call_carries_is_read_for_dynamic_reach(carried, name, refused):
    check, by_value = carried
    assert (check.reach_refusal(by_value(name), (), {}) is not None) is refused


def test_a_function_of_a_loaded_module_is_not_judged_by_its_code(carried):
    # its namespace is whole: whatever its code looks up there is the caller's
    import inspect

    check, by_value = carried
    assert check.reach_refusal(inspect.currentframe, (), {}) is None
    assert check.reach_refusal(by_value("framed"), (), {}) is not None
