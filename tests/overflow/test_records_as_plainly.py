"""The log records an offloaded call makes reach the caller's handlers as a
plain run's: the message template and its arguments as the call passed
them, the exception with its traceback, the caller's level names, its
clock origin and record factory, and a stack that runs from the caller's
frames into the call's. Each program runs plainly and under the engine in a
fresh interpreter; its standard output and error must be the plain run's,
and its call must reach the worker."""

from __future__ import annotations

import pytest
from overflow.test_caller_context import last_report, run_both

PROGRAMS = [
    pytest.param(
        """
        import logging

        class Fields(logging.Formatter):
            def format(self, record):
                return json.dumps({"msg": record.msg, "args": record.args})

        shown = logging.StreamHandler(sys.stdout)
        shown.setFormatter(Fields())
        logging.getLogger("job").addHandler(shown)
        logging.getLogger("job").setLevel(logging.INFO)

        def compute_steps(n):
            numpy.ones(n)
            logging.getLogger("job").info("step %d of %s", n, "fit")
            logging.getLogger("job").info("rate %(rate).2f", {"rate": n / 3})
            logging.getLogger("job").info("shape %s", [n, n])
            return n

        print(json.dumps({"out": compute_steps(2), "sent": SENT}))
        """,
        id="a structured formatter reads the template and its arguments",
    ),
    pytest.param(
        """
        import logging
        import traceback

        class Traced(logging.Handler):
            def emit(self, record):
                kind, value, tb = record.exc_info
                print(kind.__name__, value.args, record.exc_text)
                print("".join(traceback.format_exception(kind, value, tb)), end="")

        logging.getLogger("job").addHandler(Traced())

        def load(key):
            try:
                return {}[key]
            except KeyError as e:
                raise ValueError(
                    "no " + key
                ) from e

        def compute_guarded(n):
            numpy.ones(n)
            try:
                load("weights")
            except ValueError:
                logging.getLogger("job").exception("loading failed")
            return n

        print(json.dumps({"out": compute_guarded(2), "sent": SENT}))
        """,
        id="an exception comes with its chained traceback",
    ),
    pytest.param(
        """
        import logging

        class Broken(Exception):
            def __init__(self, where, code):
                super().__init__("broken at " + where)
                self.code = code

        class Traced(logging.Handler):
            def emit(self, record):
                kind, value, tb = record.exc_info
                print(kind.__name__, value.args, value.code, tb is not None)

        logging.getLogger("job").addHandler(Traced())
        logging.basicConfig(format="%(levelname)s %(message)s")

        def compute_checked(n):
            numpy.ones(n)
            try:
                raise Broken("step", 7)
            except Broken:
                logging.getLogger("job").exception("check failed")
            return n

        print(json.dumps({"out": compute_checked(2), "sent": SENT}))
        """,
        id="an exception whose class takes other arguments than it keeps",
    ),
    pytest.param(
        """
        import logging

        TRACE = 5
        logging.addLevelName(TRACE, "TRACE")
        logging.addLevelName(logging.WARNING, "WARN")
        logging.basicConfig(format="%(levelname)s %(levelno)d %(message)s")
        logging.getLogger("job").setLevel(TRACE)

        def compute_noisy(n):
            numpy.ones(n)
            logging.getLogger("job").log(TRACE, "tracing %d", n)
            logging.getLogger("job").warning("slow %d", n)
            return n

        print(json.dumps({"out": compute_noisy(2), "sent": SENT}))
        """,
        id="the caller's level names",
    ),
    pytest.param(
        """
        import logging

        class Renaming(logging.Handler):
            # Shows what each record holds, in its order, then names the
            # level anew: the records after it are made with the new name.
            def emit(self, record):
                print(record.levelname, record.getMessage(), list(vars(record)))
                logging.addLevelName(logging.INFO, "NOTE")

        logging.getLogger("job").addHandler(Renaming())
        logging.getLogger("job").setLevel(logging.INFO)

        def compute_steps(n):
            numpy.ones(n)
            for i in range(3):
                logging.getLogger("job").info("step %d", i)
            return n

        print(json.dumps({"out": compute_steps(2), "sent": SENT}))
        """,
        id="records of one place name a level as it is named when each is made",
    ),
    pytest.param(
        """
        import logging

        stamps = []

        class Stamped(logging.Handler):
            def emit(self, record):
                stamps.append((record.relativeCreated, record.created))

        logging.getLogger("job").addHandler(Stamped())
        logging.getLogger("job").setLevel(logging.INFO)

        def compute_timed(n):
            numpy.ones(n)
            logging.getLogger("job").info("inside")
            return n

        logging.getLogger("job").info("before")
        out = compute_timed(2)
        logging.getLogger("job").info("after")
        in_order = all(a[0] <= b[0] for a, b in zip(stamps, stamps[1:]))
        from_start = all(
            abs(r - (c - logging._startTime) * 1000) < 1e-3 for r, c in stamps
        )
        print(len(stamps), in_order, from_start)
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        id="record times count from the caller's start",
    ),
    pytest.param(
        """
        import logging

        plain = logging.getLogRecordFactory()

        def tagged(name, *args, **kwargs):
            record = plain(name, *args, **kwargs)
            record.short = name.rsplit(".", 1)[-1]
            return record

        class Upper(logging.LogRecord):
            def __init__(self, name, *args, **kwargs):
                super().__init__(name.upper(), *args, **kwargs)
                self.short = "own"

        class Shown(logging.Handler):
            def emit(self, record):
                print(record.name, record.short, record.getMessage(), record.funcName)

        logging.getLogger("app.job").addHandler(Shown())
        logging.getLogger("app.job").setLevel(logging.INFO)

        def compute_tagged(n):
            numpy.ones(n)
            logging.getLogger("app.job").info("made %d", n)
            return n

        out = []
        for factory in (tagged, Upper):
            logging.setLogRecordFactory(factory)
            out.append(compute_tagged(len(out)))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        id="records are made through the caller's record factory",
    ),
    pytest.param(
        """
        import logging

        logging.basicConfig(format="%(funcName)s:%(lineno)d %(message)s")

        def compute_deep(n):
            numpy.ones(n)
            logging.getLogger("job").warning("here", stack_info=True)
            logging.getLogger("job").warning("at the call", stacklevel=2)
            return n

        def run():
            return compute_deep(2)

        print(json.dumps({"out": run(), "sent": SENT}))
        """,
        id="a stack runs from the caller's frames into the call's",
    ),
]


@pytest.mark.parametrize("body", PROGRAMS)
def test_a_record_reaches_the_caller_as_plainly(tmp_path, body):
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    assert last_report(out)["sent"], raw_err
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1], raw_err
    assert last_report(out)["out"] == last_report(plain_out)["out"]
    assert err == plain_err
