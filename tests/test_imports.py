"""What importing a module costs: the heavy parts that only some uses need
load at their first use, not at import; a missing dependency still fails
the import itself."""

from __future__ import annotations

import json
import textwrap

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


# What each module's import must not load: the standard modules only some
# uses need, made at the first lookup of the names that hold them.
HEAVY = {
    "nubera.workspace": [
        "ast",
        "concurrent.futures",
        "dataclasses",
        "hashlib",
        "importlib.util",
        "inspect",
        "json",
        "logging",
        "pathlib",
        "re",
        "typing",
    ],
    "nubera.overflow": [
        "ast",
        "copy",
        "dataclasses",
        "inspect",
        "logging",
        "re",
        "textwrap",
        "typing",
        "warnings",
    ],
}


@pytest.mark.parametrize("module", sorted(HEAVY))
def test_the_import_leaves_the_heavy_standard_modules_unloaded(run_python, module):
    done = run_python(f"""
        import sys
        before = set(sys.modules)
        import {module}
        print(sorted(set(sys.modules) - before))
    """)
    assert done.returncode == 0, done.stderr
    loaded = eval(done.stdout)
    assert not [name for name in HEAVY[module] if name in loaded], loaded


# The names made at their first lookup, what each must be once made, and
# that dir() lists them before.
DEFERRED = [
    pytest.param(
        "nubera.workspace",
        """
        import dataclasses, logging, pathlib, pickle, re
        assert mod.logger is logging.getLogger("nubera.workspace")
        assert mod.POOL_LOCAL_PATH == pathlib.Path("<team-pool>")
        assert isinstance(mod._WIN_ABS_PATH_RE, re.Pattern)
        for cls in (mod.Upload, mod.Output, mod.Workspace, mod.ManifestFile, mod.BuiltManifest):
            assert dataclasses.is_dataclass(cls) and cls.__module__ == "nubera.workspace", cls
        assert mod.Workspace().root == "auto"
        assert mod.Workspace(uploads=[mod.Upload("a")]).root is None
        up = mod.Upload("a", to="b")
        assert up == mod.Upload("a", to="b") and pickle.loads(pickle.dumps(up)) == up
        assert mod.BuiltManifest.to_manifest_dict.__qualname__ == "BuiltManifest.to_manifest_dict"
        """,
        [
            "logger",
            "POOL_LOCAL_PATH",
            "_WIN_ABS_PATH_RE",
            "Upload",
            "Output",
            "Workspace",
            "ManifestFile",
            "BuiltManifest",
        ],
        id="workspace",
    ),
    pytest.param(
        "nubera.overflow",
        """
        import ast, inspect, logging, sys, textwrap, typing, warnings
        assert mod.logger is logging.getLogger("nubera.overflow")
        for name in ("ast", "inspect", "logging", "textwrap", "warnings"):
            assert getattr(mod, name) is sys.modules[name], name
        for name in ("Any", "Callable", "Dict", "List", "Optional", "Set", "Tuple"):
            assert getattr(mod, name) is getattr(typing, name), name
        """,
        ["logger", "ast", "inspect", "logging", "textwrap", "warnings", "Any", "Optional", "Tuple"],
        id="overflow",
    ),
]


@pytest.mark.parametrize("module, checks, names", DEFERRED)
def test_a_name_made_at_its_first_lookup_is_what_the_import_made_before(
    run_python, module, checks, names
):
    before = f"""
        import {module} as mod
        listed = dir(mod)
        missing = [n for n in {names!r} if n not in listed]
        assert not missing, missing
    """
    after = f"""
        made = vars(mod)
        assert all(made[n] is getattr(mod, n) for n in {names!r})
        print("ok")
    """
    done = run_python("".join(textwrap.dedent(part) for part in (before, checks, after)))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ok"]


@pytest.mark.parametrize("module", sorted(HEAVY))
def test_star_import_binds_every_exported_name(run_python, module):
    done = run_python(f"""
        import {module} as mod
        scope = {{}}
        exec("from {module} import *", scope)
        same = all(scope[n] is getattr(mod, n) for n in mod.__all__)
        print(sorted(set(mod.__all__) - set(scope)), same)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["[]", "True"]


def test_an_unknown_name_is_refused_as_the_interpreter_words_it(run_python):
    done = run_python("""
        import nubera.workspace as ws
        try:
            ws.no_such_name
        except AttributeError as exc:
            print(exc)
        ws.logger
        del ws.logger  # a made name deleted stays deleted
        print(hasattr(ws, "logger"))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "module 'nubera.workspace' has no attribute 'no_such_name'",
        "False",
    ]


def test_the_first_manifest_makes_its_records_from_the_module_classes(run_python, tmp_path):
    (tmp_path / "a.txt").write_text("x")
    done = run_python(f"""
        import logging, sys
        import nubera.workspace as ws

        seen = []
        handler = logging.Handler()
        handler.emit = lambda record: seen.append(record.getMessage())
        logging.getLogger("nubera.workspace").addHandler(handler)
        # The first use of each record goes through the build itself.
        spec = ws.Workspace(root={str(tmp_path)!r}, outputs=[ws.Output(path="out")])
        built = ws.build_manifest(spec)
        print(type(built) is ws.BuiltManifest, [type(f) is ws.ManifestFile for f in built.files])
        ws.warn_windows_absolute_paths([("x", "C:/data")])
        print(len(seen) == 1 and "C:/data" in seen[0])
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "[True]", "True"]


def test_threads_that_first_use_a_record_together_get_one_class(run_python):
    done = run_python("""
        import threading
        import nubera.workspace as ws

        names = ["Workspace", "Upload", "ManifestFile", "logger"] * 4
        barrier = threading.Barrier(len(names))
        got = {}

        def first_use(i, name):
            barrier.wait()
            got[i] = getattr(ws, name)

        threads = [threading.Thread(target=first_use, args=p) for p in enumerate(names)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(all(got[i] is getattr(ws, name) for i, name in enumerate(names)))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]


# A program that imports the engine first: nothing heavy is loaded then, and
# its first offload (which needs them all) runs as a plain run does.
FIRST_OFFLOAD = """
import json
import sys

import nubera.overflow as ov

loaded_at_import = [m for m in ("ast", "copy", "inspect", "logging") if m in sys.modules]

import numpy  # noqa: E402
from nubera import client as _client  # noqa: E402
"""

FIRST_OFFLOAD_BODY = """
def compute_scaled(a, items):
    numpy.multiply(a, 2, out=a)
    items.append(float(a.sum()))
    return float(numpy.linalg.norm(a))


mon = ov.overflow(policy="always", verbose=False) if sys.argv[-1] == "offload" else None
a = numpy.arange(4.0)
items = []
norm = compute_scaled(a, items)
failed = bool(mon and (mon._offload_failures or mon._offload_incompatible))
print(json.dumps([loaded_at_import, norm, a.tolist(), items, SENT, failed]))
"""


def test_the_first_offload_after_a_light_import_runs_as_a_plain_run(tmp_path):
    from overflow.child_programs import RECORD_SENT, run_program_file

    script = tmp_path / "job.py"
    script.write_text(FIRST_OFFLOAD + RECORD_SENT + FIRST_OFFLOAD_BODY, encoding="utf-8")
    reports = {}
    for mode in ("plain", "offload"):
        done = run_program_file(script, mode, cwd=tmp_path, timeout=180)
        assert done.returncode == 0, done.stderr
        reports[mode] = json.loads(done.stdout.splitlines()[-1])
    plain, offloaded = reports["plain"], reports["offload"]
    assert plain[0] == offloaded[0] == []
    assert offloaded[1:4] == plain[1:4] == [plain[1], [0.0, 2.0, 4.0, 6.0], [12.0]]
    assert (plain[4], offloaded[4], offloaded[5]) == ([], ["compute_scaled"], False)
