"""An offloaded call runs in the caller's context: the caller's settings go
with it, and its warnings, log records and exceptions come back as in a
plain run. Each program runs plainly and offloaded, in a fresh interpreter
with the stand-in client's real worker, and must end the same."""

from __future__ import annotations

import json
import logging
import sys
import textwrap
import warnings

import pytest
from overflow.child_programs import run_program_file
from overflow.in_process import CopyingClient
from overflow.test_end_to_end import OFFLOAD_SWITCH, started
from overflow.test_end_to_end import user_module as user_module  # a fixture

from nubera import overflow as ov

# A call repeated in a loop still offloads, so that each run is compared.
NO_LOOP_LIMIT = """
    if sys.argv[-1] == "offload":
        import nubera.overflow as _engine
        _engine._LOOP_HOT_MAX = 10**6
"""


def run_both(tmp_path, body, env=None, head=""):
    """Runs the program plain and offloaded (after `head`, before the
    engine starts): (stdout, stderr, whole stderr) of each, the engine's own
    log lines left out of the second."""
    source = head + textwrap.dedent(OFFLOAD_SWITCH) + textwrap.dedent(NO_LOOP_LIMIT)
    source += textwrap.dedent(body)
    script = tmp_path / "job.py"
    script.write_text(source, encoding="utf-8")
    outputs = []
    for mode in ("plain", "offload"):
        done = run_program_file(script, mode, cwd=tmp_path, timeout=180, env=env)
        assert done.returncode == 0, done.stderr
        err = "".join(
            line
            for line in done.stderr.splitlines(keepends=True)
            if "nubera.overflow" not in line and "Overflow monitor" not in line
        )
        outputs.append((done.stdout, err, done.stderr))
    return outputs


def last_report(stdout):
    return json.loads(stdout.splitlines()[-1])


PROGRAMS = [
    pytest.param(
        """
        import warnings

        def compute_rough(n):
            warnings.warn("rough estimate")
            return float(numpy.sum(numpy.ones(n)))

        out = [compute_rough(n) for n in (1, 2, 3)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        "compute_rough",
        id="a warning shows once per location",
    ),
    pytest.param(
        """
        def compute_shown(n):
            return repr(numpy.linspace(0, 1, n) / 3)

        numpy.set_printoptions(precision=2)
        print(json.dumps({"out": compute_shown(4), "sent": SENT}))
        """,
        "compute_shown",
        id="numpy print options",
    ),
    pytest.param(
        """
        from decimal import Decimal, getcontext

        def compute_schedule(months):
            numpy.ones(1)
            balance, rate = Decimal(1000), Decimal("0.0056")
            for _ in range(months):
                balance += balance * rate
            return str(balance)

        getcontext().prec = 6
        print(json.dumps({"out": compute_schedule(12), "sent": SENT}))
        """,
        "compute_schedule",
        id="decimal context",
    ),
    pytest.param(
        """
        TABLES = {"flat": numpy.zeros(3), "steep": numpy.arange(3.0)}

        def compute_lookup(name):
            numpy.ones(1)
            return TABLES[name]

        t = compute_lookup("flat")
        t[0] = 9.0
        print(json.dumps({"out": TABLES["flat"].tolist(), "sent": SENT}))
        """,
        "compute_lookup",
        id="an array held in a global dict comes back as the caller's",
    ),
    pytest.param(
        """
        class Point:
            def __init__(self, x):
                self.x = x

        POINTS = {i: Point(float(i)) for i in range(6000)}

        def compute_point(i):
            numpy.ones(1)
            return [POINTS[i]]

        p = compute_point(5500)[0]
        p.x = -1.0
        print(json.dumps({"out": [POINTS[5500].x, p is POINTS[5500]], "sent": SENT}))
        """,
        "compute_point",
        id="an instance held in a large global dict",
    ),
    pytest.param(
        """
        def compute_pick(cands):
            losses = [float(numpy.sum(c * c)) for c in cands]
            return cands[int(numpy.argmin(losses))]

        cands = [numpy.ones(2) * 3, numpy.ones(2) * 0.5, numpy.ones(2) * 2]
        best = compute_pick(cands)
        best[:] = 0.0
        print(json.dumps({"out": [float(numpy.sum(c * c)) for c in cands], "sent": SENT}))
        """,
        "compute_pick",
        id="an element of a list argument comes back as the caller's",
    ),
    pytest.param(
        """
        class Bag:
            def __init__(self):
                self.a = [numpy.ones(2), numpy.zeros(2)]
                self.n = 3

        def compute_parts(b, extra):
            numpy.ones(1)
            return {"arrays": b.a, "pair": (b.a[1], extra["w"]), "new": [numpy.ones(1)]}

        b, extra = Bag(), {"w": numpy.full(2, 4.0)}
        got = compute_parts(b, extra)
        same = [got["arrays"] is b.a, got["pair"][0] is b.a[1], got["pair"][1] is extra["w"]]
        print(json.dumps({"out": same + [got["new"][0].tolist()], "sent": SENT}))
        """,
        "compute_parts",
        id="objects reached through arguments, at any depth",
    ),
    pytest.param(
        """
        class Acc:
            def __init__(self):
                self.vals = [1, 2]
                self.seen = {"a": 1}

        def compute_acc(acc, n):
            numpy.ones(1)
            acc.vals.append(n)
            return acc.vals, acc.seen, {"v": acc.vals}

        acc = Acc()
        vals, seen = acc.vals, acc.seen
        got = compute_acc(acc, 3)
        same = [got[0] is vals, got[1] is seen, got[2]["v"] is vals]
        print(json.dumps({"out": same + [acc.vals, acc.seen], "sent": SENT}))
        """,
        "compute_acc",
        id="attributes written back stay the caller's, content and identity",
    ),
    pytest.param(
        """
        class Box:
            def __init__(self, a):
                self.a = a

        class Acc:
            def __init__(self):
                self.vals = [1, 2]

        def compute_box(arr, acc):
            numpy.multiply(arr, 2, out=arr)
            acc.vals.append(5)
            return Box(arr), Box(acc.vals), Box(acc)

        arr, acc = numpy.ones(3), Acc()
        vals = acc.vals
        b1, b2, b3 = compute_box(arr, acc)
        same = [b1.a is arr, b2.a is vals, b3.a is acc]
        print(json.dumps({"out": same + [arr.tolist(), acc.vals], "sent": SENT}))
        """,
        "compute_box",
        id="written-back arguments held by an instance the call makes",
    ),
    pytest.param(
        """
        def compute_total(n):
            return float(numpy.sum(numpy.arange(n)))

        print(json.dumps({"out": [compute_total(5), compute_total(6)], "sent": SENT}))
        """,
        "compute_total",
        id="a pure function",
    ),
]


# Programs whose call raises in the worker: nothing of that run comes back,
# the call runs here, quietly, and its outcome there is the program's (the
# switch's exit line then tells that an offload did not stand).
RAISING_THERE = [
    pytest.param(
        """
        class NoConvergence(ValueError):
            pass

        def compute_jacobi(n):
            print("iterating", n)
            total = float(numpy.sum(numpy.ones(n)))
            err = NoConvergence("no convergence", n)
            err.residual = total
            raise err

        seen = []
        for n in (2, 3):
            try:
                compute_jacobi(n)
            except NoConvergence as exc:
                seen.append([type(exc).__name__, list(exc.args), exc.residual])
        print(json.dumps({"out": seen, "sent": SENT}))
        """,
        "compute_jacobi",
        id="the function's own exception is the call's outcome",
    ),
    pytest.param(
        """
        def compute_fill(values, n):
            values.append(float(numpy.sum(numpy.ones(n))))
            raise KeyError(n)

        values = []
        try:
            compute_fill(values, 3)
        except KeyError as exc:
            print(json.dumps({"out": [values, list(exc.args)], "sent": SENT}))
        """,
        "compute_fill",
        id="an exception after changing an argument keeps the change",
    ),
    pytest.param(
        """
        import warnings

        def compute_rough(n):
            warnings.warn("rough estimate", RuntimeWarning)
            return float(numpy.sum(numpy.ones(n)))

        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", message="never shown")
        out = [compute_rough(n) for n in (1, 2)]
        warnings.simplefilter("error")
        try:
            compute_rough(3)
        except RuntimeWarning as exc:
            out.append(str(exc))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        "compute_rough",
        id="the caller's warning filters apply",
    ),
    pytest.param(
        """
        def compute_ratio(n):
            a = numpy.ones(n)
            return float((a / numpy.zeros(n))[0])

        numpy.seterr(divide="raise")
        try:
            compute_ratio(2)
            out = "no error"
        except FloatingPointError as exc:
            out = str(exc)
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        "compute_ratio",
        id="numpy error settings",
    ),
]


@pytest.mark.parametrize("body, name", RAISING_THERE)
def test_a_program_whose_call_raises_in_the_worker_ends_as_its_plain_run(tmp_path, body, name):
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    plain, offloaded = last_report(plain_out), last_report(out)
    assert offloaded["out"] == plain["out"]
    assert err.replace("an offload failed and ran locally\n", "") == plain_err
    assert name in offloaded["sent"], raw_err
    assert "cloud offload" not in raw_err and "WARNING" not in raw_err


@pytest.mark.parametrize("body, name", PROGRAMS)
def test_a_program_ends_as_its_plain_run(tmp_path, body, name):
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    plain, offloaded = last_report(plain_out), last_report(out)
    assert offloaded["out"] == plain["out"]
    assert err == plain_err
    assert name in offloaded["sent"], raw_err
    assert "ran locally" not in raw_err and "failed" not in raw_err


def test_pandas_options_travel(tmp_path):
    pytest.importorskip("pandas")
    body = """
        def compute_report(n):
            frame = pd.DataFrame({"x": numpy.arange(n) * 1234.5678})
            return frame.to_string()

        pd.set_option("display.float_format", "{:,.2f}".format)
        print(json.dumps({"out": compute_report(3), "sent": SENT}))
    """
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, body, head="import pandas as pd\n")
    assert "2,469.14" in last_report(plain_out)["out"]
    assert last_report(out)["out"] == last_report(plain_out)["out"]
    assert "compute_report" in last_report(out)["sent"], raw_err


def test_the_worker_orders_strings_by_the_callers_fixed_hash_seed(tmp_path):
    body = """
        def compute_names(n):
            numpy.ones(n)
            return list({"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"})

        print(json.dumps({"out": compute_names(1), "sent": SENT}))
    """
    for seed in ("0", "12345"):
        (plain_out, _, _), (out, _, raw_err) = run_both(
            tmp_path, body, env={"PYTHONHASHSEED": seed}
        )
        assert last_report(out)["out"] == last_report(plain_out)["out"]
        assert "compute_names" in last_report(out)["sent"], raw_err


def test_numpy_settings_changed_between_calls_travel(tmp_path):
    # The settings sent are read again only when numpy's own record of them
    # changed: every change between calls, a context manager's and one made
    # to that record in place included, reaches the next call.
    body = """
        def compute_shown(n):
            return [repr(numpy.linspace(0, 1, n) / 3), sorted(numpy.geterr().items())]

        out = [compute_shown(3)]
        numpy.set_printoptions(precision=2)
        out.append(compute_shown(3))
        with numpy.printoptions(precision=5, suppress=True):
            out.append(compute_shown(3))
        out.append(compute_shown(3))
        old = numpy.seterr(over="raise", under="warn")
        out.append(compute_shown(3))
        numpy.seterr(**old)
        out.append(compute_shown(3))
        held = getattr(sys.modules.get("numpy._core.printoptions"), "format_options", None)
        if held is not None:
            held.get()["precision"] = 3
        out.append(compute_shown(3))
        print(json.dumps({"out": out, "sent": SENT}))
    """
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, body)
    plain = last_report(plain_out)["out"]
    assert len({shown for shown, _ in plain}) >= 4  # the settings did change
    assert last_report(out)["out"] == plain
    assert "compute_shown" in last_report(out)["sent"], raw_err
    assert "ran locally" not in raw_err and "failed" not in raw_err


def test_a_setting_changed_inside_what_it_holds_travels(tmp_path):
    # A formatter dict handed to numpy stays the caller's: a change made to
    # it between calls is a changed setting, as it is for the plain run.
    body = """
        def compute_shown(n):
            return repr(numpy.linspace(0, 1, n) / 3)

        shown = {"float": "{:.1f}".format}
        numpy.set_printoptions(formatter=shown)
        out = [compute_shown(3)]
        shown["float"] = "{:.4f}".format
        out.append(compute_shown(3))
        print(json.dumps({"out": out, "sent": SENT}))
    """
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, body)
    plain = last_report(plain_out)["out"]
    assert plain[0] != plain[1]  # the change shows plainly
    assert last_report(out)["out"] == plain
    assert "compute_shown" in last_report(out)["sent"], raw_err


def test_calls_on_arrays_and_atoms_end_as_plainly(tmp_path):
    # Arguments and results of builtin atoms and plain arrays take a short
    # way through the shims and the write-back: what comes back is the
    # caller's own array, a view of it, a new array or an atom, as plainly.
    body = """
        def compute_same(a, k):
            numpy.add(a, k, out=a)
            return a

        def compute_view(a, k):
            numpy.multiply(a, k, out=a)
            return a[1:3]

        def compute_new(a, k):
            return numpy.multiply(a, k)

        def compute_peek(a, k):
            return float(numpy.sum(a[:1])) + k

        def compute_days(d, k):
            d += numpy.timedelta64(k, "D")
            return None

        a = numpy.arange(4.0)
        every = numpy.arange(8.0)
        dates = numpy.array(["2024-01-01", "2024-02-29"], dtype="datetime64[D]")
        got = [compute_same(a, 1.5), compute_view(a, 2.0), compute_new(a, 3), compute_peek(a, 1)]
        stepped = every[::2]
        again = compute_same(stepped, 1.0)
        compute_days(dates, 2)
        out = [
            got[0] is a, bool(numpy.shares_memory(got[1], a)), got[1].tolist(),
            bool(numpy.shares_memory(got[2], a)), got[2].tolist(), got[3], a.tolist(),
            again is stepped, every.tolist(), [str(d) for d in dates],
        ]
        print(json.dumps({"out": out, "sent": SENT}))
    """
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    assert last_report(out)["out"] == last_report(plain_out)["out"]
    assert err == plain_err
    sent = last_report(out)["sent"]
    for name in ("compute_same", "compute_view", "compute_new", "compute_peek", "compute_days"):
        assert name in sent, raw_err
    assert "ran locally" not in raw_err and "failed" not in raw_err


def test_a_setting_that_cannot_travel_keeps_the_call_local(tmp_path):
    body = """
        def compute_ratio(n):
            return float((numpy.ones(n) / numpy.zeros(n))[0])

        calls = []
        numpy.seterrcall(lambda kind, flag: calls.append(kind))
        numpy.seterr(divide="call")
        out = compute_ratio(2)
        print(json.dumps({"out": [out, calls], "sent": SENT}))
    """
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, body)
    expected = [float("inf"), ["divide by zero"]]
    assert last_report(out)["out"] == last_report(plain_out)["out"] == expected
    assert last_report(out)["sent"] == []


# -------------------------------------------------- in-process, the worker real

LOGGING = """
    import logging
    import numpy

    log = logging.getLogger("e2e.solver")

    def compute_logged(n):
        log.info("step %d", n)
        log.debug("detail")
        logging.getLogger().warning("at the root")
        return float(numpy.sum(numpy.ones(n)))

    def compute_failing(n):
        log.warning("giving up on %d", n)
        raise ArithmeticError("diverged", n)

    def compute_diverging(n):
        numpy.ones(n)
        raise ArithmeticError("diverged", n)
"""


class Kept(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.levelname, record.getMessage()))


@pytest.fixture
def kept_logs():
    kept = Kept()
    solver = logging.getLogger("e2e.solver")
    root = logging.getLogger()
    solver.addHandler(kept)
    solver.setLevel(logging.INFO)
    root.addHandler(kept)
    yield kept
    solver.removeHandler(kept)
    solver.setLevel(logging.NOTSET)
    root.removeHandler(kept)


def test_log_records_reach_the_callers_loggers(user_module, kept_logs, capfd):
    mod = user_module[0](LOGGING, "e2e_logging", importable=True)
    mon = started(user_module, mod)
    result = mon._cloud_execute(mod.compute_logged._original, (3,), {})
    assert result == 3.0
    # the named logger's level keeps the debug record out; the root's record
    # reaches the root's handler, the named one's both (it propagates)
    assert kept_logs.records == [
        ("e2e.solver", "INFO", "step 3"),
        ("e2e.solver", "INFO", "step 3"),
        ("root", "WARNING", "at the root"),
    ]
    assert "at the root" not in capfd.readouterr().err  # the worker printed none


def test_an_exception_in_the_worker_brings_back_nothing_and_the_call_runs_here(
    user_module, kept_logs, caplog
):
    mod = user_module[0](LOGGING, "e2e_logging_raise", importable=True)
    mon = started(user_module, mod)
    plain = getattr(mod.compute_failing, "_original", mod.compute_failing)
    # nothing of the worker's run comes back: not its records, nor what it raised
    with pytest.raises(RuntimeError, match="raised in the worker: ArithmeticError"):
        mon._cloud_execute(plain, (4,), {})
    assert kept_logs.records == []
    # dispatched, the call runs here, quietly, and its own outcome stands
    plain = getattr(mod.compute_diverging, "_original", mod.compute_diverging)
    sig = ov._sig_key(plain)
    with caplog.at_level(logging.DEBUG, logger="nubera.overflow"):
        with pytest.raises(ArithmeticError) as info:
            mon._dispatch(plain, (4,), {}, sig, "compute_diverging", lambda: plain(4))
    assert info.value.args == ("diverged", 4)
    assert info.value.__context__ is None and not hasattr(info.value, "__notes__")
    about = [r for r in caplog.records if "compute_diverging" in r.getMessage()]
    assert [r.levelname for r in about] == ["INFO", "DEBUG"]  # the announcement, then this
    assert "raised in the worker" in about[-1].getMessage()
    assert mon._offload_failures == {sig: 1} and not mon._offload_incompatible


def test_an_exception_that_cannot_travel_runs_the_call_locally(user_module, caplog):
    mod = user_module[0](
        """
        import numpy

        class Stubborn(Exception):
            def __init__(self, needed, n):
                super().__init__(f"stubborn {n}")

        def compute_stubborn(n):
            numpy.ones(n)
            raise Stubborn("needed", n)
        """,
        "e2e_stubborn",
        importable=True,
    )
    mon = started(user_module, mod)
    ran = []

    def local():
        ran.append(True)
        return "local"

    sig = ov._sig_key(mod.compute_stubborn._original)
    got = mon._dispatch(mod.compute_stubborn._original, (2,), {}, sig, "compute_stubborn", local)
    assert got == "local" and ran == [True]
    # an exception raised in the worker is never brought back: quietly here
    assert "running locally" not in caplog.text and mon._offload_failures == {sig: 1}


def test_warnings_carry_the_functions_file_and_line(user_module):
    mod = user_module[0](
        """
        import warnings
        import numpy

        def compute_warned(n):
            warnings.warn("careful", UserWarning)
            return float(numpy.sum(numpy.ones(n)))
        """,
        "e2e_warned",
    )
    mon = started(user_module, mod)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert mon._cloud_execute(mod.compute_warned._original, (2,), {}) == 2.0
    assert [(str(w.message), w.filename, w.lineno) for w in seen] == [("careful", mod.__file__, 6)]


def test_pandas_options_changed_between_calls_travel(tmp_path):
    # The options sent are read again only after pandas' record of them
    # changed: every change between calls, one made to that record directly
    # included, reaches the next call.
    pytest.importorskip("pandas")
    body = """
        def compute_rows(n):
            shown = repr(pd.Series([n / 3]))
            return [pd.get_option("display.max_rows"), pd.get_option("display.precision"), shown]

        out = [compute_rows(1)]
        pd.set_option("display.max_rows", 7)
        out.append(compute_rows(1))
        with pd.option_context("display.precision", 2):
            out.append(compute_rows(1))
        out.append(compute_rows(1))
        pd.options.display.precision = 3
        out.append(compute_rows(1))
        pd._config.config._global_config["display"]["max_rows"] = 9
        out.append(compute_rows(1))
        pd.reset_option("display.max_rows")
        out.append(compute_rows(1))
        print(json.dumps({"out": out, "sent": SENT}))
    """
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, body, head="import pandas as pd\n")
    plain = last_report(plain_out)["out"]
    assert len({json.dumps(shown) for shown in plain}) >= 5  # the options did change
    assert last_report(out)["out"] == plain
    assert "compute_rows" in last_report(out)["sent"], raw_err
    assert "ran locally" not in raw_err and "failed" not in raw_err


def test_a_tree_of_settings_is_seen_changed_wherever_it_changes():
    shims = ov._caller_context.__globals__
    mark, same = shims["_tree_mark"], shims["_tree_same"]
    tree = {"display": {"width": 80, "html": {"border": 1}}, "mode": {"chained": None}}
    if sys.version_info >= (3, 12):
        # no version tag to read: no tree is marked, every reading is afresh
        assert mark(tree) is None
        return
    changes = [
        lambda t: t["display"]["html"].__setitem__("border", 2),
        lambda t: t["display"].pop("width"),
        lambda t: t.__setitem__("mode", {"chained": None}),
        lambda t: t["mode"].__setitem__("chained", False),
        lambda t: t["mode"].__setitem__("raise", True),
    ]
    for change in changes:
        seen = mark(tree)
        assert seen is not None and same(seen)
        change(tree)
        assert not same(seen)
    # a value that may change inside itself gives no mark to trust
    tree["display"]["formats"] = ["{:.2f}"]
    assert mark(tree) is None


def test_pandas_options_changed_in_their_record_are_sent_again():
    pd = pytest.importorskip("pandas")
    record = pd._config.config._global_config["display"]
    was = record["max_rows"]
    sent = [ov._caller_context()]
    try:
        record["max_rows"] = 11
        sent.append(ov._caller_context())
        record["max_rows"] = [11]  # one that may change inside itself
        sent.append(ov._caller_context())
        record["max_rows"].append(12)
        sent.append(ov._caller_context())
    finally:
        record["max_rows"] = was
    sent.append(ov._caller_context())
    assert all(type(made) is bytes for made in sent)
    assert len(set(sent[:4])) == 4 and sent[4] == sent[0]


# Programs that change the process around their calls: a program module's
# values, the environment, the working directory, the umask, the time zone,
# a builtin. Each call must see the caller's as they are at the call.
# {module file: text} written beside the program first.
CALLER_STATE = [
    pytest.param(
        {
            "fit_config.py": "LR = 0.1\nITERS = 200\nSHAPE = {'decay': [1.0]}\n",
            "fit_model.py": """
                import numpy
                import fit_config

                def compute_fit(n):
                    w = numpy.zeros(n)
                    for _ in range(fit_config.ITERS):
                        w += fit_config.LR * (1.0 - w) * fit_config.SHAPE["decay"][0]
                    return [fit_config.LR, fit_config.ITERS, float(w.sum())]
            """,
        },
        """
        import fit_config
        from fit_model import compute_fit

        out = [compute_fit(3)]
        fit_config.LR = 0.02
        setattr(fit_config, "ITERS", 50)
        out.append(compute_fit(3))
        fit_config.SHAPE["decay"][0] = 0.5
        out.append(compute_fit(3))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        "compute_fit",
        id="a program module's values changed at run time",
    ),
    pytest.param(
        {},
        """
        import os

        def compute_blocks(n):
            return [int(os.environ.get("BLOCK", "5")), float(numpy.ones(n).sum())]

        out = []
        for block in ("20", "7"):
            os.environ["BLOCK"] = block
            out.append(compute_blocks(2))
        del os.environ["BLOCK"]
        out.append(compute_blocks(2))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        "compute_blocks",
        id="the environment at each call",
    ),
    pytest.param(
        {"runs/a/data.tsv": "1\n2\n", "runs/b/data.tsv": "10\n20\n30\n"},
        """
        import os

        def compute_sum(n):
            return [os.path.getsize("data.tsv"), os.path.abspath("."), float(numpy.ones(n).sum())]

        out = []
        for name in ("a", "b"):
            os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs", name))
            out.append(compute_sum(1))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        "compute_sum",
        id="the working directory at each call",
    ),
    pytest.param(
        {},
        """
        import os
        import time

        def compute_hour(n):
            numpy.ones(n)
            return [time.localtime(5 * 3600).tm_hour, time.tzname[0], time.timezone]

        out = []
        for zone in ("UTC", "Asia/Tokyo"):
            os.environ["TZ"] = zone
            time.tzset()
            out.append(compute_hour(1))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        "compute_hour",
        id="the time zone at each call",
    ),
    pytest.param(
        {},
        """
        import builtins

        JOB = "first"
        _plain_print = builtins.print

        def _tagged_print(*args, **kwargs):
            _plain_print(f"[{JOB}]", *args, **kwargs)

        def compute_report(n):
            print("total", float(numpy.ones(n).sum()))
            return n

        builtins.print = _tagged_print
        compute_report(2)
        JOB = "second"
        compute_report(3)
        builtins.print = _plain_print
        compute_report(4)
        print(json.dumps({"out": [], "sent": SENT}))
        """,
        "compute_report",
        id="a builtin the caller replaced",
    ),
]


@pytest.mark.parametrize("files, body, name", CALLER_STATE)
def test_a_call_sees_the_callers_process_as_it_is_at_the_call(tmp_path, files, body, name):
    for relative, text in files.items():
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    assert last_report(out)["out"] == last_report(plain_out)["out"]
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1]
    assert err == plain_err
    assert name in last_report(out)["sent"], raw_err
    assert "ran locally" not in raw_err and "failed" not in raw_err


def test_a_program_module_the_call_loads_first_keeps_the_call_local(tmp_path):
    """The worker's first import of a module the caller changed gives what
    its file makes: the call runs locally, with the caller's value."""
    (tmp_path / "late_config.py").write_text("LR = 0.1\n", encoding="utf-8")
    (tmp_path / "late_model.py").write_text(
        "def compute_late(n):\n"
        "    import numpy\n"
        "    import late_config\n\n"
        "    return [late_config.LR, float(numpy.ones(n).sum())]\n",
        encoding="utf-8",
    )
    body = """
        import late_config
        from late_model import compute_late

        late_config.LR = 0.02
        out = [compute_late(2)]
        print(json.dumps({"out": out, "sent": SENT}))
        """
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    assert last_report(plain_out)["out"] == [[0.02, 2.0]]
    assert last_report(out)["out"] == last_report(plain_out)["out"], raw_err
    assert "compute_late" in last_report(out)["sent"], raw_err
    assert "loaded here first" in raw_err


def test_a_builtin_replaced_by_what_cannot_travel_keeps_the_call_local(tmp_path):
    body = """
        import builtins
        import threading

        _plain_print = builtins.print
        LOCK = threading.Lock()

        def _locked_print(*args, **kwargs):
            with LOCK:
                _plain_print("[locked]", *args, **kwargs)

        def compute_report(n):
            print("total", float(numpy.ones(n).sum()))
            return n

        builtins.print = _locked_print
        compute_report(2)
        builtins.print = _plain_print
        print(json.dumps({"out": [], "sent": SENT}))
        """
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1] == ["[locked] total 2.0"]
    assert "compute_report" not in last_report(out)["sent"], raw_err


def test_what_is_around_a_call_is_pickled_again_only_when_it_changed(tmp_path, monkeypatch):
    # The context's bytes are the same object while nothing changed: the
    # worker then keeps the shim that carries them, and they are not sent.
    path = tmp_path / "around_config.py"
    path.write_text("LR = 0.1\nTABLE = {'decay': [1.0]}\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    import around_config

    try:
        first = ov._caller_context()
        assert ov._caller_context() is first
        monkeypatch.setenv("AROUND_BLOCK", "20")
        changed = ov._caller_context()
        assert changed is not first and ov._caller_context() is changed
        around_config.LR = 0.02
        moved = ov._caller_context()
        assert moved is not changed and ov._caller_context() is moved
        around_config.TABLE["decay"][0] = 0.5
        deep = ov._caller_context()
        assert deep is not moved and ov._caller_context() is deep
    finally:
        sys.modules.pop("around_config", None)


# A program module holding what is not plain data, set at import: each
# value is the same in the worker as the transport pickles it.
RUN_CONFIG = {
    "run_config.py": """
        import logging
        import re

        import numpy

        class Model:
            def __init__(self, lr=0.1):
                self.lr = lr

        def scale(x):
            return 2 * x

        MODEL = Model()
        WEIGHTS = numpy.ones(3)
        PATTERN = re.compile(r"[a-z]+")
        TABLE = [0] * 5000
        EXTRA = Model
        log = logging.getLogger(__name__)
    """,
    "run_model.py": """
        import os

        import numpy
        import run_config

        def compute_step(n):
            return [
                run_config.MODEL.lr,
                float(numpy.sum(run_config.WEIGHTS) * run_config.scale(n)),
                run_config.TABLE[0],
                hasattr(run_config, "EXTRA"),
                bool(run_config.PATTERN.match("abc")),
                os.getpid(),
            ]
    """,
}

STEPS = """
    import os

    import run_config
    from run_model import compute_step

    out, here = [], []

    def step():
        *value, pid = compute_step(2)
        out.append(value)
        here.append(pid == os.getpid())

    step()
    {change}
    step()
    print(json.dumps({{"out": out, "here": here, "sent": SENT}}))
"""


def _write_files(tmp_path, files):
    for relative, text in files.items():
        path = tmp_path / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")


@pytest.mark.parametrize(
    "change",
    [
        pytest.param("run_config.MODEL = run_config.Model(lr=0.02)", id="an object put in"),
        pytest.param("run_config.MODEL.lr = 0.5", id="an object's attribute set"),
        pytest.param("run_config.WEIGHTS = numpy.full(3, 2.0)", id="an array put in"),
        pytest.param("run_config.WEIGHTS[0] = 5.0", id="an array changed in place"),
        pytest.param("run_config.scale = lambda x: 3 * x", id="a function put in"),
        pytest.param("run_config.TABLE[0] = 7", id="plain data past the bound changed"),
        pytest.param("del run_config.EXTRA", id="a name deleted"),
    ],
)
def test_a_program_modules_value_the_worker_cannot_have_keeps_the_call_local(tmp_path, change):
    _write_files(tmp_path, RUN_CONFIG)
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, STEPS.format(change=change))
    plain = last_report(plain_out)
    assert plain["out"][0] != plain["out"][1]  # the change shows
    report = last_report(out)
    assert report["out"] == plain["out"]
    # offloaded while the module stood as imported; local once it changed
    assert report["here"] == [False, True], raw_err
    assert report["sent"].count("compute_step") == 2, raw_err


def test_a_program_module_untouched_at_run_time_offloads(tmp_path):
    # Functions, classes, an object, an array, a compiled pattern, a logger
    # and imported modules, as the module's own import made them; and plain
    # data changed, which travels.
    _write_files(tmp_path, RUN_CONFIG)
    change = "run_config.TABLE = [3]\n    step()"
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, STEPS.format(change=change))
    report = last_report(out)
    assert report["out"] == last_report(plain_out)["out"]
    assert report["out"][-1][2] == 3
    assert report["here"] == [False, False, False], raw_err
    assert "ran locally" not in raw_err and "failed" not in raw_err


def test_a_program_module_the_worker_holds_unread_keeps_the_call_local(tmp_path):
    """The caller reads the program modules a worker is known to hold and
    those the call names; one the worker loads to unpickle an argument's
    class, changed in the caller, is unread at the first call, which then
    runs locally that once, and read for the later ones, which take its
    values."""
    (tmp_path / "shape_lib.py").write_text(
        "SCALE = [2.0]\n\n\n"
        "class Shape:\n"
        "    def __init__(self, n):\n"
        "        self.n = n\n\n"
        "    def area(self):\n"
        "        return SCALE[0] * self.n\n",
        encoding="utf-8",
    )
    body = """
        import os

        import shape_lib

        def compute_area(shape):
            return [shape.area(), float(numpy.ones(2).sum()), os.getpid()]

        out, here = [], []
        for scale in (3.0, 5.0):
            shape_lib.SCALE[0] = scale
            *value, pid = compute_area(shape_lib.Shape(2))
            out.append(value)
            here.append(pid == os.getpid())
        print(json.dumps({"out": out, "here": here, "sent": SENT}))
        """
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, body)
    assert last_report(plain_out)["out"] == [[6.0, 2.0], [10.0, 2.0]]
    report = last_report(out)
    assert report["out"] == last_report(plain_out)["out"], raw_err
    assert report["here"][1] is False, raw_err  # the function is not kept local
    assert report["sent"].count("compute_area") == 2, raw_err
    assert "ran locally" not in raw_err and "failed" not in raw_err


def test_a_call_pickles_no_value_of_a_module_no_worker_holds(tmp_path, monkeypatch):
    # A value that may change inside itself is pickled again at each call,
    # but only for a module a worker holds or the call names: with many
    # program modules loaded (each test module of a test run), each call
    # would pay for all of them. (The call runs in this process: its worker
    # holds this process's modules, which are the caller's own.)
    (tmp_path / "idle_held.py").write_text(
        "class Counted:\n"
        "    pickled = 0\n\n"
        "    def __reduce__(self):\n"
        "        Counted.pickled += 1\n"
        "        return (Counted, ())\n\n\n"
        "HELD = [Counted()]\n",
        encoding="utf-8",
    )
    (tmp_path / "busy_model.py").write_text(
        "import busy_config\n\n\ndef compute_busy(n):\n    return busy_config.STEP[0] + n\n",
        encoding="utf-8",
    )
    (tmp_path / "busy_config.py").write_text("STEP = [1]\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    import busy_model
    import idle_held

    mon = ov._OverflowMonitor(
        policy="always", verbose=False, ostiary_factory=lambda: CopyingClient()
    )
    try:
        for n in range(3):
            assert mon._cloud_execute(busy_model.compute_busy, (n,), {}) == n + 1
        assert idle_held.Counted.pickled == 0
        states = {s[0]: s for s in ov._library._module_states(busy_model.compute_busy)}
        assert states["idle_held"][1] is None  # unread
        assert states["busy_config"][1] == {"STEP": [1]}  # named by the call's module
        ov._want_states(["idle_held"])  # a worker holds it
        for n in range(3):
            mon._cloud_execute(busy_model.compute_busy, (n,), {})
        assert idle_held.Counted.pickled >= 3
    finally:
        mon.stop()
        for name in ("idle_held", "busy_model", "busy_config"):
            sys.modules.pop(name, None)
