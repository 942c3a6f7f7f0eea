"""What importing a module costs: the heavy parts that only some uses need
load at their first use, not at import; a missing dependency still fails
the import itself."""

from __future__ import annotations

import pytest

CASES = [
    pytest.param(
        "nubera.workspace",
        "httpx",
        "mod.WorkspaceClient('https://api.example', 'key')._transfer_http_client()",
        id="workspace: httpx at the first client",
    ),
    pytest.param(
        "nubera.overflow",
        "_nubera_",
        "mod._state_checked_run",
        id="overflow: the worker sources at the first use",
    ),
]


@pytest.mark.parametrize("module, loaded, first_use", CASES)
def test_a_heavy_part_loads_at_its_first_use(run_python, module, loaded, first_use):
    done = run_python(f"""
        import sys
        import {module} as mod

        def present():
            return any(name.startswith({loaded!r}) for name in sys.modules)

        print(present())
        {first_use}
        print(present())
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "True"]


def test_the_workspace_module_still_needs_httpx(run_python):
    done = run_python("""
        import sys
        sys.modules["httpx"] = None  # as if it were not installed
        try:
            import nubera.workspace
        except ModuleNotFoundError as exc:
            print("refused:", exc)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("refused:") and "httpx" in done.stdout


def test_threads_that_first_use_the_worker_sources_together_get_one_set(run_python):
    done = run_python("""
        import threading
        import nubera.overflow as ov

        names = ["_capture_shim", "_shim_type", "_state_checked_run", "_call_shim"] * 4
        barrier = threading.Barrier(len(names))
        got = {}

        def first_use(i, name):
            barrier.wait()
            got[i] = getattr(ov, name)

        threads = [threading.Thread(target=first_use, args=p) for p in enumerate(names)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        same = all(got[i] is getattr(ov, name) for i, name in enumerate(names))
        print(same, isinstance(ov._capture_shim(), ov._shim_type))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]
