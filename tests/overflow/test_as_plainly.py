"""An offloaded call iterates the caller's sets, prints and warns as its plain
run does, or runs locally. Each program runs plainly and under the engine
(`overflow(policy="always")`, the stand-in client's real worker) in a fresh
interpreter; its standard output and error must be the plain run's, and the
table says whether its call reaches the worker's result (offloaded), runs
locally (refused), or may do either (when the worker can repeat the order by
chance, as strings under two processes' hash seeds sometimes can)."""

from __future__ import annotations

import pytest
from overflow.test_caller_context import last_report, run_both

OFFLOADED, REFUSED, EITHER = "offloaded", "refused", "either"

# A set of the numbers `keep` left after discards from set(range(256)): it
# iterates in another order than one built from them afresh.
LEFT = """
        def left(*keep):
            s = set(range(256))
            for i in range(256):
                if i not in keep:
                    s.discard(i)
            return s
"""

# A set whose order a plain run sees, made in the caller: a function that
# joins or lists it must see the same.
SET_PROGRAMS = [
    pytest.param(
        """
        TAGS = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}

        def compute_joined(n):
            numpy.ones(n)
            return ",".join(TAGS)

        out = [compute_joined(2), compute_joined(3)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        {"PYTHONHASHSEED": "0"},
        OFFLOADED,
        id="strings joined under a fixed hash seed",
    ),
    pytest.param(
        """
        TAGS = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}

        def compute_joined(n):
            numpy.ones(n)
            return ",".join(TAGS)

        # The order differs from run to run: the plain one is this run's.
        print(json.dumps({"out": compute_joined(2) == ",".join(TAGS), "sent": SENT}))
        """,
        {"PYTHONHASHSEED": "random"},
        EITHER,
        id="strings joined under a hash seed of each process",
    ),
    pytest.param(
        """
        def compute_listed(s):
            numpy.ones(2)
            return list(s)

        S = set(range(256))
        for i in range(256):
            if i not in (3, 130, 200):
                S.discard(i)
        print(json.dumps({"out": [compute_listed(S), list(S)], "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="ints left after discards keep their order",
    ),
    pytest.param(
        """
        class Box:
            def __init__(self, k):
                self.k = k

        BOXES = {Box(i) for i in range(12)}

        def compute_keys(n):
            numpy.ones(n)
            return [b.k for b in BOXES]

        print(json.dumps({"out": compute_keys(2) == [b.k for b in BOXES], "sent": SENT}))
        """,
        None,
        REFUSED,
        id="objects hashed by their id",
    ),
    pytest.param(
        """
        class Holder:
            def __init__(self):
                self.names = frozenset(str(i) for i in range(40))

        def compute_first(h):
            numpy.ones(2)
            return next(iter(h.names))

        h = Holder()
        print(json.dumps({"out": compute_first(h) == next(iter(h.names)), "sent": SENT}))
        """,
        {"PYTHONHASHSEED": "random"},
        REFUSED,
        id="a frozenset in an argument's attribute",
    ),
    pytest.param(
        LEFT
        + """
        CONF = {"deep": ({"left": left(3, 130, 200)},), "rows": (1, 2.0)}

        def compute_left(n):
            numpy.ones(n)
            return list(CONF["deep"][0]["left"])

        out = [compute_left(2), compute_left(2)]
        CONF["deep"][0]["left"].discard(130)
        CONF["deep"][0]["left"].add(258)
        out.append(compute_left(3))
        CONF["deep"][0]["left"] = left(5, 133, 202)
        out += [compute_left(4), list(CONF["deep"][0]["left"])]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a set deep in a global dict changed between calls",
    ),
    pytest.param(
        LEFT
        + """
        CONF = {"deep": ({"k": 1},), "rows": {i: (i, str(i)) for i in range(100)}}

        def compute_left(n):
            numpy.ones(n)
            return list(CONF["deep"][0].get("left", ()))

        out = [compute_left(2), compute_left(2)]
        CONF["deep"][0]["left"] = left(3, 130, 200)
        out.append(compute_left(3))
        CONF["deep"][0]["left"].discard(130)
        out += [compute_left(4), list(CONF["deep"][0]["left"])]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a set put deep in a global dict that held none",
    ),
    pytest.param(
        LEFT
        + """
        ROWS = [left(3, 130, 200)]

        def compute_left(n):
            numpy.ones(n)
            return list(ROWS[0])

        out = [compute_left(2), compute_left(2)]
        ROWS[0].discard(130)
        ROWS[0].add(258)
        out.append(compute_left(3))
        ROWS[0] = left(5, 133, 202)
        out += [compute_left(4), list(ROWS[0])]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a set in a global list changed between calls",
    ),
    pytest.param(
        """
        def compute_total(s, n):
            return float(numpy.sum(numpy.ones(n))) + sum(s)

        print(json.dumps({"out": compute_total({1, 2, 3}, 4), "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a small set of ints",
    ),
]

OUTPUT_PROGRAMS = [
    pytest.param(
        """
        def compute_said(n):
            numpy.ones(n)
            try:
                print("résumé")
                return "printed"
            except UnicodeEncodeError as exc:
                return "raised " + exc.encoding

        sys.stdout.reconfigure(encoding="ascii")
        print(json.dumps({"out": compute_said(2), "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="text the caller's stream cannot encode raises in the function",
    ),
    pytest.param(
        """
        def compute_said(n):
            numpy.ones(n)
            print("naïve", "\\udcff")
            return n

        sys.stdout.reconfigure(encoding="ascii", errors="backslashreplace")
        print(json.dumps({"out": compute_said(2), "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="the caller's error handler writes what it cannot encode",
    ),
    pytest.param(
        """
        import contextlib
        import io

        def compute_said(n):
            numpy.ones(n)
            print("to the original", n, file=sys.__stdout__)
            print("to the current", n)
            print("to the original error", n, file=sys.__stderr__)
            return n

        caught = io.StringIO()
        with contextlib.redirect_stdout(caught):
            compute_said(2)
        compute_said(3)
        print(json.dumps({"out": caught.getvalue(), "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="sys.__stdout__ writes where the caller's does",
    ),
    pytest.param(
        """
        import contextlib
        import io

        def compute_said(n):
            numpy.ones(n)
            try:
                print("into a closed stream")
                return "printed"
            except ValueError as exc:
                return str(exc)

        closed = io.StringIO()
        closed.close()
        with contextlib.redirect_stdout(closed):
            out = compute_said(2)
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="printing to a closed stream fails in the function",
    ),
    pytest.param(
        """
        import threading

        def compute_named(n):
            numpy.ones(n)
            return threading.current_thread().name

        out = []
        worker = threading.Thread(target=lambda: out.append(compute_named(2)), name="solver-7")
        worker.start()
        worker.join()
        out.append(compute_named(2))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="the function runs under its caller's thread name",
    ),
    pytest.param(
        """
        def compute_lines(n):
            numpy.ones(2)
            for i in range(n):
                print("line", i)
                if i % 997 == 0:
                    print("note", i, file=sys.stderr)
            return n

        print(json.dumps({"out": compute_lines(30000), "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="many lines on both streams, in order",
    ),
]

WARNING_PROGRAMS = [
    pytest.param(
        """
        import warnings

        def compute_checked(n):
            numpy.ones(n)
            warnings.warn("n is small", UserWarning, stacklevel=2)
            return n

        warnings.simplefilter("default")
        out = []
        for n in (2, 3):
            out.append(compute_checked(n))
            out.append(compute_checked(n + 1))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="stacklevel=2 points at each call site, once per site",
    ),
    pytest.param(
        """
        import warnings

        def compute_checked(n):
            numpy.ones(n)
            warnings.warn("deep", UserWarning, stacklevel=3)
            return n

        def outer(n):
            return compute_checked(n)

        warnings.simplefilter("always")
        print(json.dumps({"out": [outer(2), outer(3)], "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="stacklevel=3 points at the caller's caller",
    ),
    pytest.param(
        """
        import warnings

        def compute_checked(n):
            numpy.ones(n)
            warnings.warn("far", UserWarning, stacklevel=40)
            return n

        warnings.simplefilter("always")
        print(json.dumps({"out": compute_checked(2), "sent": SENT}))
        """,
        None,
        OFFLOADED,
        id="a stacklevel past every frame points at sys",
    ),
]


@pytest.mark.parametrize("body, env, expect", SET_PROGRAMS + OUTPUT_PROGRAMS + WARNING_PROGRAMS)
def test_a_program_ends_as_its_plain_run(tmp_path, body, env, expect):
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body, env=env)
    # What the program printed before its report, then its report.
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1]
    assert last_report(out)["out"] == last_report(plain_out)["out"]
    assert last_report(out)["sent"], raw_err
    local = [line for line in err.splitlines(keepends=True) if "locally" in line]
    if expect != EITHER:
        assert bool(local) == (expect == REFUSED), raw_err
    assert "".join(line for line in err.splitlines(keepends=True) if line not in local) == plain_err


class Refusing:
    encoding = "utf-8"
    errors = "strict"
    closed = False

    def write(self, text):
        raise OSError("no room left")


def test_output_the_callers_stream_refuses_is_told(monkeypatch, caplog):
    # The worker wrote it as the caller's stream was when the call began; a
    # stream that refuses it when it comes back is told of, not skipped.
    from nubera import _client_output

    monkeypatch.setattr("sys.stdout", Refusing())
    with caplog.at_level("WARNING", logger="nubera.client"):
        _client_output._write_runs([(1, ["lost ", "line\n"])])
    assert [r.getMessage() for r in caplog.records] == [
        "cannot write 10 characters a call printed to sys.stdout: OSError: no room left"
    ]


HELPER = """
import numpy

LEFT = set(range(256))
for i in range(256):
    if i not in (3, 130, 200):
        LEFT.discard(i)
TAGS = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}


def compute_left(n):
    numpy.ones(n)
    return list(LEFT)


def compute_joined(n):
    numpy.ones(n)
    return ",".join(TAGS)
"""


@pytest.mark.parametrize(
    "call, expect",
    [
        pytest.param("helper.compute_left(2)", OFFLOADED, id="ints left after discards"),
        pytest.param(
            'helper.compute_joined(2) == ",".join(helper.TAGS)',
            EITHER,
            id="strings under a hash seed of each process",
        ),
    ],
)
def test_a_set_of_a_module_the_worker_imports_itself(tmp_path, call, expect):
    # The function travels by reference: the worker's module builds its
    # own set, which must iterate as the caller's.
    (tmp_path / "helper.py").write_text(HELPER, encoding="utf-8")
    body = f"""
        import helper

        out = [{call}, {call}]
        print(json.dumps({{"out": out, "sent": SENT}}))
    """
    (plain_out, _, _), (out, err, raw_err) = run_both(
        tmp_path, body, env={"PYTHONHASHSEED": "random"}
    )
    assert last_report(out)["out"] == last_report(plain_out)["out"]
    assert last_report(out)["sent"], raw_err
    if expect != EITHER:
        assert ("locally" in err) == (expect == REFUSED), raw_err
