"""What the overflow tests' child programs share: the lines that record the
functions reaching the worker, and the way a program file is run in a fresh
interpreter with the package importable."""

from __future__ import annotations

import os
import subprocess
import sys

from fakes.subproc import check_clean_exit

# Program lines, after `from nubera import client as _client`: `SENT` gets
# the name of each function that reaches the worker (the function a shim
# carries, not the shim).
RECORD_SENT = """
SENT = []
_run = _client.Ostiary.run


def _recorded(self, fn, *args, **kwargs):
    shim = fn.__name__ in ("call", "capture")
    SENT.append(args[0].__name__ if shim else fn.__name__)
    return _run(self, fn, *args, **kwargs)


_client.Ostiary.run = _recorded
"""


def run_program_file(script, *args, cwd, timeout, env=None, path=()):
    """Runs the program file `script` with this interpreter in `cwd`, with the
    package and the folders `path` importable and none of the package's
    settings inherited; `env` is applied last. Fails on a leak report at exit."""
    import nubera

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(nubera.__file__)))
    run_env = {k: v for k, v in os.environ.items() if not k.startswith(("NUBERA_", "OSTIARY_"))}
    run_env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [package_root, *map(str, path), run_env.get("PYTHONPATH")])
    )
    run_env.update(env or {})
    return check_clean_exit(
        subprocess.run(
            [sys.executable, str(script), *args],
            env=run_env,
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=str(cwd),
        )
    )
