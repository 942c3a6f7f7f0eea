"""What an offloaded call gives back, and what the engine does around it,
reads as the plain run: the program's modules' hooks are not run by the
engine's lookups, the worker runs the caller's interpreter options, and the
stand-in client tells of printed text it could not deliver. Each program
runs plainly and under the engine (`overflow(policy="always")`, the stand-in
client's real worker) in a fresh interpreter; its standard output and error
must be the plain run's, and the table says whether its call reaches the
worker's result (offloaded) or runs locally (refused)."""

from __future__ import annotations

import contextlib
import io
import os
import sys
import textwrap

import pytest
from overflow.test_caller_context import last_report, run_both

OFFLOADED, REFUSED = "offloaded", "refused"
# Run locally without a word this once, offloaded from then on.
LOCAL_ONCE = "local once"

# A program module whose __getattr__ warns of and counts the names looked up
# on it that it does not have.
DEPRECATING = """
import warnings

LOOKUPS = []


def __getattr__(name):
    LOOKUPS.append(name)
    warnings.warn(f"{name} is deprecated", DeprecationWarning, stacklevel=2)
    raise AttributeError(name)
"""

# A program module the worker loads for itself from its source, with code
# only a run without -O runs.
CHECKED = """
def check(n):
    if __debug__:
        print("debug check ran")
    assert n > 100, "assertion ran"
    return n
"""

PROGRAMS = [
    pytest.param(
        {"deprecating.py": DEPRECATING},
        """
        import warnings

        import deprecating

        warnings.simplefilter("default")

        def compute_norm(n):
            return float(numpy.sum(numpy.ones(n)))

        out = [compute_norm(3), compute_norm(4)]
        print(json.dumps({"out": [out, deprecating.LOOKUPS], "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a module's __getattr__ is not run by the engine's lookups",
    ),
    pytest.param(
        {},
        """
        def compute_tags(n):
            numpy.ones(n)
            return {15, 7}, ({15, 7}, frozenset({15, 7}))

        print(*compute_tags(2))
        print(json.dumps({"out": [repr(x) for x in compute_tags(3)], "sent": SENT}))
        """,
        None,
        REFUSED,
        id="a returned set its copy would iterate otherwise",
    ),
    pytest.param(
        {},
        """
        def compute_into(rows, n):
            numpy.ones(n)
            rows.append({15, 7})
            return n

        rows = []
        compute_into(rows, 2)
        print(json.dumps({"out": repr(rows), "sent": SENT}))
        """,
        None,
        REFUSED,
        id="a set put into a list argument its copy would iterate otherwise",
    ),
    pytest.param(
        {},
        """
        def compute_tags(n):
            numpy.ones(n)
            return {1, 2, 3}, frozenset({"a"})

        print(json.dumps({"out": repr(compute_tags(3)), "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a returned set its copy iterates alike",
    ),
    pytest.param(
        {},
        """
        class Point:
            def __init__(self):
                self.x, self.y, self.z = 1, 2, 3

        def move(p, n):
            del p.x
            p.x = 1  # the same value, now last
            del p.y
            p.y = n

        def compute_moved(p, n):
            numpy.ones(n)
            move(p, n)
            return n

        p = Point()
        out = [compute_moved(p, 4), list(vars(p).items())]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="attributes deleted and set again come last",
    ),
    pytest.param(
        {},
        """
        class Logged(dict):
            def update(self, *args, **kwargs):
                print("update")
                super().update(*args, **kwargs)

            def clear(self):
                print("clear")
                super().clear()

        def compute_put(d, n):
            numpy.ones(n)
            d["k"] = n
            return n

        d = Logged(a=1)
        out = [compute_put(d, 2), sorted(d.items()), type(d).__name__]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a dict's own update and clear do not run in the write-back",
    ),
    pytest.param(
        {},
        """
        class Loud(list):
            def __setitem__(self, at, value):
                print("setitem", at)
                super().__setitem__(at, value)

        def compute_add(rows, n):
            numpy.ones(n)
            rows.append(n)
            rows[0] = -1
            return len(rows)

        rows = Loud([1])
        out = [compute_add(rows, 2), list(rows)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a list's own __setitem__ runs only as the call runs it",
    ),
    pytest.param(
        {},
        """
        class Logged(dict):
            def __setitem__(self, key, value):
                print("set", key)
                super().__setitem__(key, value)

        def compute_put(d, n):
            numpy.ones(n)
            d["k"] = n
            return n

        d = Logged(a=1)
        out = [compute_put(d, 2), sorted(d.items())]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        REFUSED,
        id="a dict whose copy is filled through its own __setitem__",
    ),
    pytest.param(
        {},
        """
        class Loud(list):
            def append(self, x):
                print("append", x)
                super().append(x)

        def compute_add(rows, n):
            numpy.ones(n)
            rows.append(n)
            return len(rows)

        rows = Loud([1])
        out = [compute_add(rows, 2), list(rows)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        REFUSED,
        id="a list whose copy is filled through its own append",
    ),
    pytest.param(
        {},
        """
        def compute_zen(n):
            import this

            return float(numpy.sum(numpy.ones(n)))

        out = [compute_zen(3), compute_zen(4)]
        import this

        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        LOCAL_ONCE,
        id="what a module prints as it first loads is printed once",
    ),
    pytest.param(
        {"checked.py": CHECKED},
        """
        import checked

        def compute_checked(n):
            numpy.ones(n)
            return checked.check(n)

        print(json.dumps({"out": [compute_checked(2), sys.flags.optimize], "sent": SENT}))
        """,
        {"PYTHONOPTIMIZE": "1"},
        OFFLOADED,
        id="a module loaded in the worker runs under -O as in the caller",
    ),
]


@pytest.mark.parametrize("files, body, env, expect", PROGRAMS)
def test_a_program_ends_as_its_plain_run(tmp_path, files, body, env, expect):
    for name, text in files.items():
        (tmp_path / name).write_text(textwrap.dedent(text), encoding="utf-8")
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body, env=env)
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1]
    assert last_report(out)["out"] == last_report(plain_out)["out"]
    assert last_report(out)["sent"], raw_err
    local = [line for line in err.splitlines(keepends=True) if "locally" in line]
    assert bool(local) == (expect == REFUSED), raw_err
    assert "".join(line for line in err.splitlines(keepends=True) if line not in local) == plain_err


# ---------------------------------------------------------------- the stand-in client


@pytest.fixture
def client():
    from nubera.client import Ostiary

    with Ostiary(_internal=True, api_key=None, fast=False, api_url=None, progress=False) as c:
        yield c


def test_a_printed_text_frame_that_cannot_be_read_is_told(caplog):
    from nubera import client

    with caplog.at_level("WARNING", logger="nubera.client"):
        client._print_through(b"not a pickle")
    assert [r.getMessage() for r in caplog.records] == [
        "lost text a call printed on its way from the worker: "
        "unreadable text frame of 12 bytes: invalid load key, 'n'."
    ]


@pytest.fixture
def breaks_the_record_once():
    def breaks():  # travels by value: the worker cannot import this module
        # Runs in the worker (the worker's program is its __main__): the
        # next piece of text the standard output's pipe gives cannot be
        # recorded; the text after it goes on.
        import time

        import __main__

        record = __main__.record

        def failing(number, text):
            __main__.record = record
            raise MemoryError("no room for the text")

        __main__.record = failing
        print("lost line", flush=True)
        deadline = time.monotonic() + 20
        while __main__.record is failing and time.monotonic() < deadline:
            time.sleep(0.001)
        print("after")
        return "done"

    return breaks


def test_text_the_worker_cannot_record_is_told(client, breaks_the_record_once, caplog):
    out = io.StringIO()
    with caplog.at_level("WARNING", logger="nubera.client"), contextlib.redirect_stdout(out):
        assert client.run(breaks_the_record_once) == "done"
    assert out.getvalue() == "after\n"
    assert [r.getMessage() for r in caplog.records] == [
        "lost 10 characters a call printed on its way from the worker: "
        "MemoryError: no room for the text"
    ]


@pytest.mark.parametrize(
    "options, env",
    [
        pytest.param(["-O"], None, id="optimised"),
        pytest.param(["-OO", "-bb", "-X", "utf8"], None, id="docstrings dropped, bytes errors"),
        pytest.param([], {"PYTHONHASHSEED": "7", "PYTHONOPTIMIZE": "1"}, id="fixed hash seed"),
    ],
)
def test_the_worker_runs_under_the_callers_interpreter_options(tmp_path, options, env):
    import subprocess

    import nubera
    from fakes.subproc import check_clean_exit

    program = """
        import sys
        from nubera.client import Ostiary

        NAMES = ("optimize", "bytes_warning", "utf8_mode", "dev_mode")

        def flags():
            return [getattr(sys.flags, name) for name in NAMES]

        with Ostiary(_internal=True, api_key=None, fast=False, api_url=None, progress=False) as c:
            print(c.run(flags) == flags(), flags())
    """
    run_env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    run_env["PYTHONPATH"] = os.path.dirname(os.path.dirname(os.path.abspath(nubera.__file__)))
    run_env.update(env or {})
    done = check_clean_exit(
        subprocess.run(
            [sys.executable, *options, "-c", textwrap.dedent(program)],
            env=run_env,
            capture_output=True,
            text=True,
            timeout=60,
            cwd=str(tmp_path),
        )
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("True "), done.stdout
