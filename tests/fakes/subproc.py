"""Runs a snippet in a fresh interpreter: module settings are read at import,
and an extension module cannot be imported twice in one process."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap


def run_python(code: str, env: dict[str, str] | None = None, timeout: float = 60,
               *, drop: tuple[str, ...] = ("NUBERA_", "OSTIARY_"),
               input: str | None = None, cwd: str | None = None) -> subprocess.CompletedProcess:
    """Run `code` with this interpreter. Variables with the `drop` prefixes are
    removed from the inherited environment before `env` is applied, so each
    case states exactly the settings it means."""
    base = {k: v for k, v in os.environ.items() if not k.startswith(drop)}
    base.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=base,
                          capture_output=True, text=True, timeout=timeout,
                          input=input, cwd=cwd)
