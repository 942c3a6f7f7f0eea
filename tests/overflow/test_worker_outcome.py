"""Programs whose call the worker's copy of the world would answer otherwise
than the caller: run plainly and under the engine, they end alike. What the
caller set at run time goes with the call (the call offloads); a call that
raised in the worker runs here, quietly, and its local outcome stands (the
call is refused); what the worker prints while loading a call is dropped;
imports take no time of the first-sight window."""

from __future__ import annotations

import json
import textwrap

import pytest
from overflow.child_programs import RECORD_SENT, run_program_file

# Put before a program's body: with the argument "offload" the program runs
# under the engine. The engine's records at DEBUG and above are kept, and the
# last line reports the program's STATE, the functions that reached the
# worker and those whose offload failed.
SWITCH = (
    textwrap.dedent("""
    import json
    import logging
    import sys

    import numpy
    from nubera import client as _client
    from nubera.overflow import overflow as _overflow
    """)
    + RECORD_SENT
    + textwrap.dedent("""
    RECORDS = []


    class _Kept(logging.Handler):
        def emit(self, record):
            RECORDS.append((record.levelname, record.getMessage()))


    _engine_log = logging.getLogger("nubera.overflow")
    _engine_log.addHandler(_Kept())
    _engine_log.setLevel(logging.DEBUG)
    _engine_log.propagate = False
    _monitor = None
    if sys.argv[-1] == "offload":
        _monitor = _overflow(policy="always", verbose=False)


    def _report(state):
        failed = sorted(k[1] for k in _monitor._offload_failures) if _monitor else []
        local = sorted(k[1] for k in _monitor._offload_incompatible) if _monitor else []
        print(json.dumps({"state": state, "sent": SENT, "failed": failed,
                          "local": local, "records": RECORDS}))
    """)
)


def plain_and_offloaded(tmp_path, body, env=None):
    """Runs the program plainly and under the engine; gives, per run, its
    output before the report line and the report."""
    source = SWITCH + textwrap.dedent(body) + "\n_report(STATE)\n"
    script = tmp_path / "job.py"
    script.write_text(source, encoding="utf-8")
    runs = []
    for mode in ("plain", "offload"):
        done = run_program_file(script, mode, cwd=tmp_path, timeout=180, env=env, path=[tmp_path])
        assert done.returncode == 0, done.stderr
        *printed, last = done.stdout.splitlines()
        runs.append((printed, json.loads(last), done.stderr))
    return runs


# (program, functions it calls, refused): every call of the functions named
# reaches the worker. Offloaded: the worker's reply stands, no offload
# failed. Refused: the function raised in the worker, and each call ran here
# as plainly, quietly.
OUTCOMES = [
    pytest.param(
        """
        sys.setrecursionlimit(20000)

        def compute_depth(n):
            numpy.ones(2)
            return _walk(n)

        def _walk(n):
            return 0 if n == 0 else 1 + _walk(n - 1)

        STATE = compute_depth(5000)
        """,
        ["compute_depth"],
        False,
        id="recursion limit raised by the caller",
    ),
    pytest.param(
        """
        if hasattr(sys, "set_int_max_str_digits"):
            sys.set_int_max_str_digits(100000)
            N = 6000
        else:
            N = 60

        def compute_digits(n):
            numpy.ones(2)
            return len(str(10**n))

        STATE = compute_digits(N)
        """,
        ["compute_digits"],
        False,
        id="integer string-conversion limit raised by the caller",
    ),
    pytest.param(
        """
        import os

        def compute_norm(n):
            return float(numpy.sum(numpy.ones(n)))

        def compute_plug(n):
            numpy.ones(2)
            import plug

            return plug.twice(n)

        compute_norm(3)  # the worker starts before the folder is on the path
        sys.path.append(os.path.join(os.getcwd(), "plugins"))
        import plug

        STATE = compute_plug(4)
        """,
        ["compute_norm", "compute_plug"],
        False,
        id="folder the caller put on sys.path at run time",
    ),
    pytest.param(
        """
        def compute_biggest(xs):
            numpy.ones(2)
            return getattr(__builtins__, "max")(xs)

        STATE = compute_biggest([3, 9, 2])
        """,
        ["compute_biggest"],
        False,
        id="__builtins__ read as the main script's module",
    ),
    pytest.param(
        """
        import traceback

        def compute_fail(n):
            numpy.ones(n)
            try:
                {}["k"]
            except KeyError as e:
                raise RuntimeError("bad") from e

        try:
            compute_fail(2)
        except RuntimeError as e:
            tb = traceback.extract_tb(e.__traceback__)
            STATE = [
                repr(e.__cause__),
                repr(e.__context__),
                getattr(e, "__notes__", None),
                [frame.name for frame in tb],
            ]
        """,
        ["compute_fail"],
        True,
        id="exception with a cause: cause, context, traceback and no note",
    ),
    pytest.param(
        """
        def compute_fail(n):
            numpy.ones(n)
            return {}["k"]

        try:
            compute_fail(2)
        except KeyError as e:
            STATE = [repr(e), repr(e.__context__), e.__suppress_context__]
        """,
        ["compute_fail"],
        True,
        id="the function's own error, without context",
    ),
    pytest.param(
        """
        import pickle

        class Point:
            def __init__(self, x):
                self.x = x

        def compute_blob(n):
            numpy.ones(n)
            return len(pickle.dumps(Point(n))) > 0

        STATE = compute_blob(2)
        """,
        ["compute_blob"],
        True,
        id="pickling an instance of a class of the main script",
    ),
    pytest.param(
        """
        def compute_grow(buf, n):
            numpy.ones(2)
            buf.resize(n, refcheck=False)
            buf[-1] = 7.0
            return buf.size

        buf = numpy.zeros(3)
        STATE = [compute_grow(buf, 5), buf.tolist()]
        """,
        ["compute_grow"],
        True,
        id="resizing an argument array the worker's copy does not own",
    ),
]


@pytest.mark.parametrize("body, sent, refused", OUTCOMES)
def test_a_call_ends_as_its_plain_run(tmp_path, body, sent, refused):
    plugins = tmp_path / "plugins"
    plugins.mkdir()
    (plugins / "plug.py").write_text("def twice(x):\n    return 2 * x\n", encoding="utf-8")
    (printed, plain, _), (printed_off, offloaded, stderr) = plain_and_offloaded(tmp_path, body)
    assert offloaded["state"] == plain["state"]
    assert printed_off == printed
    assert offloaded["sent"] == sent
    warned = [r for r in offloaded["records"] if r[0] != "DEBUG" and r[0] != "INFO"]
    assert warned == [] and "running locally" not in stderr
    raised_there = [r for r in offloaded["records"] if "raised in the worker" in r[1]]
    if refused:
        assert offloaded["failed"] == sent and raised_there
    else:
        assert offloaded["failed"] == [] and offloaded["local"] == [] and not raised_there


def test_a_function_whose_worker_runs_keep_raising_becomes_local(tmp_path):
    body = """
        def compute_check(n):
            numpy.ones(2)
            if n > 0:
                raise ValueError(f"{n} is too big")
            return n

        STATE = []
        for n in range(5):
            try:
                STATE.append(compute_check(n + 1))
            except ValueError as exc:
                STATE.append(str(exc))
        STATE.append(compute_check(0))
        """
    (_, plain, _), (_, offloaded, _) = plain_and_offloaded(tmp_path, body)
    assert offloaded["state"] == plain["state"]
    # three failures in a row (the default limit), then the calls stay here
    assert offloaded["sent"] == ["compute_check"] * 3
    assert offloaded["local"] == ["compute_check"]


def test_an_exception_a_signal_handler_raises_while_waiting_propagates_at_once(tmp_path):
    body = """
        import signal
        import time

        class Deadline(Exception):
            pass

        def on_alarm(signum, frame):
            raise Deadline()

        signal.signal(signal.SIGALRM, on_alarm)

        def compute_slow(n):
            numpy.ones(2)
            time.sleep(n)
            print("finished", n)
            return n

        compute_slow(0)  # the worker is up
        signal.setitimer(signal.ITIMER_REAL, 0.5)
        try:
            STATE = compute_slow(60)
        except Deadline:
            STATE = "deadline"
        signal.setitimer(signal.ITIMER_REAL, 0)
        STATE = [STATE, compute_slow(0)]
        """
    (printed, plain, _), (printed_off, offloaded, stderr) = plain_and_offloaded(tmp_path, body)
    assert plain["state"] == ["deadline", 0]
    assert offloaded["state"] == plain["state"]
    # the interrupted call neither ran here to its end nor counted as failed
    assert printed_off == printed == ["finished 0", "finished 0"]
    assert offloaded["sent"] == ["compute_slow"] * 3
    assert offloaded["failed"] == [] and offloaded["local"] == []
    assert [r for r in offloaded["records"] if r[0] != "INFO"] == []


def test_what_the_worker_prints_while_loading_a_call_is_dropped(tmp_path):
    body = """
        class Meta(type):
            def __init__(cls, name, bases, ns):
                super().__init__(name, bases, ns)
                print("registering", name)

        class Model(metaclass=Meta):
            def __init__(self, n):
                self.n = n

        def compute_check(n):
            numpy.ones(n)
            print("checking", n)
            return isinstance(Model(n), Model)

        def compute_model(n):
            numpy.ones(n)
            return Model(n)

        STATE = []
        for n in range(3):
            STATE.append(compute_check(n))
            m = compute_model(n)
            STATE.append([type(m) is Model, m.n])
        """
    (printed, plain, _), (printed_off, offloaded, _) = plain_and_offloaded(tmp_path, body)
    assert offloaded["state"] == plain["state"]
    assert printed_off == printed
    assert printed.count("registering Model") == 1
    assert offloaded["sent"] == ["compute_check", "compute_model"] * 3
    assert offloaded["failed"] == [] and offloaded["local"] == []


SLOW_IMPORT = """
import time

time.sleep(1.0)  # twice the first-sight window's deadline below
"""


@pytest.mark.parametrize(
    "importing",
    [
        pytest.param("import slow_start", id="import statement"),
        pytest.param("from slow_start import time", id="from-import"),
    ],
)
def test_functions_defined_after_a_long_import_are_wrapped(tmp_path, importing):
    (tmp_path / "slow_start.py").write_text(SLOW_IMPORT, encoding="utf-8")
    body = f"""
        {importing}

        def compute_sum(n):
            return float(numpy.sum(numpy.ones(n)))

        def compute_prod(n):
            return float(numpy.prod(numpy.ones(n)))

        STATE = [compute_sum(4), compute_prod(4)]
        """
    env = {"NUBERA_OVERFLOW_HOOK_DEADLINE": "0.5"}
    (_, plain, _), (_, offloaded, _) = plain_and_offloaded(tmp_path, body, env=env)
    assert offloaded["state"] == plain["state"]
    assert offloaded["sent"] == ["compute_sum", "compute_prod"]
