"""What an offloaded call's code shows of itself reads as in its plain run:
tracebacks and log records name its file and lines, log records name the
caller's process and thread, what it writes to fds 1 and 2 lands on the
caller's, and its warnings meet the caller's filters where they are
attributed. Each program runs plainly and under the engine in a fresh
interpreter; its standard output and error must be the plain run's, and the
table says whether its call reaches the worker's result (offloaded) or runs
locally (refused)."""

from __future__ import annotations

import pytest
from overflow.test_caller_context import last_report, run_both

OFFLOADED, REFUSED = "offloaded", "refused"

CODE_PROGRAMS = [
    pytest.param(
        """
        import logging

        logging.basicConfig(format="%(filename)s:%(lineno)d %(module)s %(pathname)s %(message)s")

        def compute_norm(n):
            numpy.ones(n)
            logging.warning("norm %d", n)
            return n

        print(json.dumps({"out": compute_norm(3), "sent": SENT}))
        """,
        OFFLOADED,
        id="a log record names the function's file",
    ),
    pytest.param(
        """
        import traceback

        def compute_caught(n):
            numpy.ones(n)

            def look_up(key):
                return {}[key]

            try:
                look_up("missing")
            except KeyError:
                traceback.print_exc()
            return n

        print(json.dumps({"out": compute_caught(2), "sent": SENT}))
        """,
        OFFLOADED,
        id="a traceback shows the file and source lines of nested code",
    ),
    pytest.param(
        """
        import logging
        import os
        import threading

        class Same(logging.Handler):
            def emit(self, record):
                print(
                    record.getMessage(),
                    record.process == os.getpid(),
                    record.thread == threading.get_ident(),
                    record.threadName == threading.current_thread().name,
                )

        logging.getLogger("job").addHandler(Same())
        logging.getLogger("job").setLevel(logging.INFO)

        def compute_logged(n):
            numpy.ones(n)
            logging.getLogger("job").info("done %d", n)
            return n

        out = []
        worker = threading.Thread(target=lambda: out.append(compute_logged(2)), name="solver-7")
        worker.start()
        worker.join()
        out.append(compute_logged(3))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="a log record names the caller's process and thread",
    ),
]

FD_PROGRAMS = [
    pytest.param(
        """
        import os

        def compute_written(n):
            numpy.ones(n)
            print("first on stdout")
            os.write(1, b"fd one\\n")
            print("first on stderr", file=sys.stderr)
            os.write(2, "fd two é\\n".encode())
            print("last on stderr", file=sys.stderr)
            return n

        print(json.dumps({"out": compute_written(2), "sent": SENT}))
        """,
        OFFLOADED,
        id="fds 1 and 2 land on the caller's, in order with its streams",
    ),
]

WARNING_PROGRAMS = [
    pytest.param(
        """
        import warnings

        def compute_old(n):
            numpy.ones(n)
            warnings.warn("old argument", DeprecationWarning, stacklevel=2)
            return n

        out = []
        for n in (2, 3):
            out.append(compute_old(n))
        out.append(compute_old(4))
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="the default filters show a deprecation attributed to __main__, once per site",
    ),
    pytest.param(
        """
        import warnings

        def compute_old(n):
            numpy.ones(n)
            warnings.warn("old argument", DeprecationWarning, stacklevel=2)
            return n

        warnings.filterwarnings("error", category=DeprecationWarning, module="__main__")
        try:
            out = compute_old(2)
        except DeprecationWarning as exc:
            out = "raised " + str(exc)
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        REFUSED,
        id="an error filter of the caller's module decides in the caller",
    ),
    pytest.param(
        """
        import warnings

        def compute_old(n):
            numpy.ones(n)
            warnings.warn("old argument", UserWarning, stacklevel=2)
            return n

        warnings.filterwarnings("ignore", category=UserWarning, module="__main__")
        warnings.filterwarnings("error", category=UserWarning, module="elsewhere")
        print(json.dumps({"out": compute_old(2), "sent": SENT}))
        """,
        REFUSED,
        id="an error filter of another module may apply at the caller's frame",
    ),
    pytest.param(
        """
        import warnings

        def compute_old(n):
            numpy.ones(n)
            warnings.warn("old argument", UserWarning, stacklevel=2)
            return n

        warnings.filterwarnings("ignore", category=UserWarning, module="__main__")
        out = [compute_old(2), compute_old(3)]
        print(json.dumps({"out": out, "sent": SENT}))
        """,
        OFFLOADED,
        id="an ignore filter of the caller's module decides in the caller",
    ),
]


@pytest.mark.parametrize("body, expect", CODE_PROGRAMS + FD_PROGRAMS + WARNING_PROGRAMS)
def test_a_program_shows_what_its_plain_run_shows(tmp_path, body, expect):
    (plain_out, plain_err, _), (out, err, raw_err) = run_both(tmp_path, body)
    assert out.splitlines()[:-1] == plain_out.splitlines()[:-1]
    assert last_report(out)["out"] == last_report(plain_out)["out"]
    assert last_report(out)["sent"], raw_err
    local = [line for line in err.splitlines(keepends=True) if "locally" in line]
    assert bool(local) == (expect == REFUSED), raw_err
    assert "".join(line for line in err.splitlines(keepends=True) if line not in local) == plain_err
