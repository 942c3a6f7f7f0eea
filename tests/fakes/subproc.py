"""Runs a snippet in a fresh interpreter: module settings are read at import,
and an extension module cannot be imported twice in one process."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

LEAK_REPORT = "nanobind: leaked"

# Put first in the program of a child that is sent SIGINT. A background job
# of a non-interactive shell (`cmd &`, a CI step) starts with Ctrl-C ignored,
# every process it starts inherits that, and the interpreter then installs
# no handler of its own: the signal would never reach the child.
CTRL_C_RAISES = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def check_clean_exit(done: subprocess.CompletedProcess) -> subprocess.CompletedProcess:
    """Fails when the program's standard error holds the extension's report of
    objects still alive at exit (reference leaks, or a program namespace kept
    past the interpreter's clean-up)."""
    err = (
        done.stderr
        if isinstance(done.stderr, str)
        else (done.stderr or b"").decode(errors="replace")
    )
    assert LEAK_REPORT not in err, f"leak report at exit:\n{err}"
    return done


_LONGEST_ARGUMENT = 1 << 16


def run_python(
    code: str,
    env: dict[str, str] | None = None,
    timeout: float = 60,
    *,
    drop: tuple[str, ...] = ("NUBERA_", "OSTIARY_"),
    input: str | None = None,
    cwd: str | None = None,
) -> subprocess.CompletedProcess:
    """Run `code` with this interpreter. Variables with the `drop` prefixes are
    removed from the inherited environment before `env` is applied, so each
    case states exactly the settings it means."""
    base = {k: v for k, v in os.environ.items() if not k.startswith(drop)}
    base.update(env or {})
    code = textwrap.dedent(code)
    # A program past what one argument may hold (payloads written into it)
    # comes on standard input instead, as `-c` would run it.
    program = ["-c", code]
    if input is None and len(code.encode()) >= _LONGEST_ARGUMENT:
        program, input = ["-"], code
    return check_clean_exit(
        subprocess.run(
            [sys.executable, *program],
            env=base,
            capture_output=True,
            text=True,
            timeout=timeout,
            input=input,
            cwd=cwd,
        )
    )
