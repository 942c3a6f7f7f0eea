"""What an offloaded call prints, warns and logs reaches the caller in the
order the call made it: log records and warnings among the printed text,
text a stream flushed before what fds 1 and 2 got after it, and threads
printing at once in the call lose nothing. Each program runs plainly and
under the engine in a fresh interpreter, buffered and with `-u`, its
standard output and error read apart and as one stream (2>&1)."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap

import pytest
from overflow.test_caller_context import NO_LOOP_LIMIT
from overflow.test_end_to_end import OFFLOAD_SWITCH

from fakes.subproc import check_clean_exit

ENGINE_LINES = ("nubera.overflow", "Overflow monitor", "Offloading ", '{"sent"')

IN_ORDER = [
    pytest.param(
        """
        import logging

        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")

        def compute_epochs(n):
            numpy.ones(n)
            for epoch in range(n):
                print("epoch", epoch)
                logging.info("checkpoint %d", epoch)
            return n

        compute_epochs(3)
        """,
        id="log records among printed lines",
    ),
    pytest.param(
        """
        import logging

        logging.basicConfig(level=logging.INFO, format="%(levelname)s %(message)s")

        def compute_epochs(n):
            numpy.ones(n)
            for epoch in range(n):
                print("epoch", epoch, file=sys.stderr)
                logging.info("checkpoint %d", epoch)
            return n

        compute_epochs(3)
        """,
        id="log records among lines printed to stderr",
    ),
    pytest.param(
        """
        import warnings

        warnings.simplefilter("always")

        def compute_rough(n):
            numpy.ones(n)
            for step in range(n):
                print("step", step, flush=True)
                warnings.warn(f"rough step {step}")
            return n

        compute_rough(3)
        """,
        id="warnings among printed lines",
    ),
    pytest.param(
        """
        import os

        def compute_both(n):
            numpy.ones(n)
            print("from python", flush=True)
            os.write(1, b"from the descriptor\\n")
            return n

        compute_both(2)
        """,
        id="a flushed print before a descriptor write",
    ),
    pytest.param(
        """
        def compute_bytes(n):
            numpy.ones(n)
            print("text first")
            sys.stdout.buffer.writelines([b"bytes one\\n", b"bytes two\\n"])
            sys.stdout.buffer.write(b"bytes three\\n")
            print("text last")
            return n

        compute_bytes(2)
        """,
        id="bytes written to the standard output's buffer among printed text",
    ),
]


def run(script, mode, unbuffered, merged, errors="strict"):
    env = {
        k: v
        for k, v in __import__("os").environ.items()
        if not k.startswith(("NUBERA_", "OSTIARY_"))
    }
    env.pop("PYTHONUNBUFFERED", None)
    import nubera

    env["PYTHONPATH"] = str(__import__("pathlib").Path(nubera.__file__).parents[1])
    args = [sys.executable, *(["-u"] if unbuffered else []), str(script), mode]
    done = check_clean_exit(
        subprocess.run(
            args,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merged else subprocess.PIPE,
            text=True,
            errors=errors,
            timeout=180,
            cwd=str(script.parent),
        )
    )
    assert done.returncode == 0, (done.stdout, done.stderr)
    return done.stdout, done.stderr or ""


def shown(text):
    return "".join(
        line for line in text.splitlines(keepends=True) if not any(m in line for m in ENGINE_LINES)
    )


def both_ways(tmp_path, body, unbuffered, merged, plain_errors="strict"):
    source = textwrap.dedent(OFFLOAD_SWITCH) + textwrap.dedent(NO_LOOP_LIMIT)
    source += textwrap.dedent(body)
    source += '\nprint(json.dumps({"sent": SENT}), file=sys.stderr)\n'
    script = tmp_path / "job.py"
    script.write_text(source, encoding="utf-8")
    return [
        run(script, "plain", unbuffered, merged, plain_errors),
        run(script, "offload", unbuffered, merged),
    ]


def sent_of(out, err):
    line = next(line for line in (err + out).splitlines() if line.startswith('{"sent"'))
    return json.loads(line)["sent"]


@pytest.mark.parametrize("merged", [False, True], ids=["apart", "as one stream"])
@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "-u"])
@pytest.mark.parametrize("body", IN_ORDER)
def test_output_comes_in_the_order_the_call_made_it(tmp_path, body, unbuffered, merged):
    (plain_out, plain_err), (out, err) = both_ways(tmp_path, body, unbuffered, merged)
    assert sent_of(out, err), (out, err)
    assert "locally" not in out + err
    assert shown(out) == shown(plain_out)
    assert shown(err) == shown(plain_err)


FOUR_THREADS = r"""
    import threading

    def compute_parts(n):
        numpy.ones(n)
        results = [None] * 4

        def part(k):
            total = 0.0
            for i in range(200):
                STREAM.write(f"part {k} line {i}\n")
                total += 0.05 * k
            results[k] = round(total, 6)

        threads = [threading.Thread(target=part, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return results

    print(compute_parts(2))
"""


@pytest.mark.parametrize(
    "stream, unbuffered",
    [
        pytest.param("sys.stdout", False, id="sys.stdout-buffered"),
        pytest.param("sys.stdout", True, id="sys.stdout--u"),
        pytest.param("sys.stderr", False, id="sys.stderr-buffered"),
        pytest.param("sys.stderr", True, id="sys.stderr--u"),
    ],
)
def test_threads_printing_at_once_lose_nothing(tmp_path, stream, unbuffered):
    body = FOUR_THREADS.replace("STREAM", stream)
    # The plain run's text is not compared: threads writing at once to a
    # buffered text stream of the interpreter's own can mix their pieces up
    # there (its pending pieces are unguarded while the file below writes),
    # bytes that are not text included. The offloaded run's must be whole.
    (plain_out, _), (out, err) = both_ways(tmp_path, body, unbuffered, False, "replace")
    assert sent_of(out, err), (out, err)
    assert "locally" not in out + err
    assert "Error" not in out + err
    assert "\x00" not in out + err
    every = sorted(f"part {k} line {i}" for k in range(4) for i in range(200))
    # Their pieces interleave as the threads ran: the lines are counted.
    for got, printed_to in ((out, "sys.stdout"), (err, "sys.stderr")):
        lines = sorted(re.findall(r"part \d line \d+", got))
        assert lines == (every if printed_to == stream else [])
    assert "[0.0, 10.0, 20.0, 30.0]" in out
    assert "[0.0, 10.0, 20.0, 30.0]" in plain_out


@pytest.fixture
def client():
    from nubera.client import Ostiary

    with Ostiary(_internal=True, api_key=None, fast=False, api_url=None, progress=False) as c:
        yield c


def test_a_failure_of_forwarding_fails_the_call_not_the_thread(client):
    from nubera.client import RemoteError

    def breaks_forwarding():  # travels by value: runs in the worker
        import sys
        import threading

        import __main__

        held = __main__.holding  # what looks at the descriptors' pipes

        class Failing:
            def poll(self, timeout=None):
                __main__.holding = held
                raise RuntimeError("concurrent poll() invocation")

        __main__.holding = Failing()
        done = []

        def part():
            print("from a thread", file=sys.stderr)
            done.append(True)

        thread = threading.Thread(target=part)
        thread.start()
        thread.join()
        return done

    with pytest.raises(RemoteError, match="concurrent poll"):
        client.run(breaks_forwarding)
    # The worker goes on: the next call is answered.
    assert client.run(len, [1, 2]) == 2
