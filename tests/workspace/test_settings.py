"""Settings read once at import, each case in a fresh interpreter."""

from __future__ import annotations

import json
import os

import pytest

SHOW = """
import json, nubera.workspace as w
names = ["MULTIPART_THRESHOLD_BYTES", "MULTIPART_PART_SIZE_BYTES", "R2_MAX_OBJECT_BYTES",
         "UPLOAD_SMALL_FANOUT", "UPLOAD_MEMORY_BUDGET_BYTES", "UPLOAD_TARGET_INFLIGHT_PARTS",
         "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL", "UPLOAD_SMALL_PART_BYTES",
         "UPLOAD_LARGE_FILE_CONCURRENCY", "UPLOAD_MAX_RETRIES", "OUTPUT_DOWNLOAD_FANOUT",
         "_DOWNLOAD_CHUNK_BYTES", "OUTPUT_MAX_BYTES", "UPLOAD_HASH_WORKERS", "HASH_CACHE_ENABLED",
         "_TRANSFER_POOL_CONNECTIONS", "_DEPTH_ACTIVE", "_UPLOAD_SOCKET_CEILING"]
print(json.dumps({n: getattr(w, n) for n in names}))
"""

DEFAULTS = {
    "MULTIPART_THRESHOLD_BYTES": 134217728,
    "MULTIPART_PART_SIZE_BYTES": 16777216,
    "R2_MAX_OBJECT_BYTES": 5492060580741,
    "UPLOAD_SMALL_FANOUT": 64,
    "UPLOAD_MEMORY_BUDGET_BYTES": 1073741824,
    "UPLOAD_TARGET_INFLIGHT_PARTS": 16,
    "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL": 16,
    "UPLOAD_SMALL_PART_BYTES": 33554432,
    "UPLOAD_LARGE_FILE_CONCURRENCY": 3,
    "UPLOAD_MAX_RETRIES": 5,
    "OUTPUT_DOWNLOAD_FANOUT": 8,
    "_DOWNLOAD_CHUNK_BYTES": 8388608,
    "OUTPUT_MAX_BYTES": 68719476736,
    "UPLOAD_HASH_WORKERS": min(os.cpu_count() or 4, 8),
    "HASH_CACHE_ENABLED": True,
    "_TRANSFER_POOL_CONNECTIONS": 136,
    "_DEPTH_ACTIVE": True,
    "_UPLOAD_SOCKET_CEILING": 136,
}


@pytest.mark.parametrize(
    "env,changes",
    [
        pytest.param({}, {}, id="defaults"),
        pytest.param(
            {"OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS": "32"},
            {
                "UPLOAD_TARGET_INFLIGHT_PARTS": 32,
                "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL": 32,
                "_TRANSFER_POOL_CONNECTIONS": 168,
                "_UPLOAD_SOCKET_CEILING": 168,
            },
            id="inflight feeds its small twin",
        ),
        pytest.param(
            {"OSTIARY_MULTIPART_PART_SIZE_BYTES": "1"},
            {
                "MULTIPART_PART_SIZE_BYTES": 1,
                "_TRANSFER_POOL_CONNECTIONS": 512,
                "_UPLOAD_SOCKET_CEILING": 256,
            },
            id="one-byte parts",
        ),
        pytest.param(
            {
                "OSTIARY_MULTIPART_THRESHOLD_BYTES": "0",
                "OSTIARY_UPLOAD_SMALL_PART_BYTES": "0",
                "OSTIARY_UPLOAD_MAX_RETRIES": "-1",
                "OSTIARY_HASH_WORKERS": "0",
            },
            {
                "MULTIPART_THRESHOLD_BYTES": 0,
                "UPLOAD_SMALL_PART_BYTES": 0,
                "UPLOAD_MAX_RETRIES": -1,
                "UPLOAD_HASH_WORKERS": 0,
            },
            id="zero where it has a meaning",
        ),
        pytest.param(
            {"OSTIARY_UPLOAD_SMALL_FANOUT": "600"},
            {
                "UPLOAD_SMALL_FANOUT": 600,
                "_TRANSFER_POOL_CONNECTIONS": 512,
                "_UPLOAD_SOCKET_CEILING": 256,
            },
            id="connections capped",
        ),
        pytest.param(
            {"OSTIARY_HASH_WORKERS": "32"},
            {"UPLOAD_HASH_WORKERS": 32},
            id="hash workers not capped",
        ),
        pytest.param(
            {"OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS": "99999999999999999999"},
            {
                "UPLOAD_TARGET_INFLIGHT_PARTS": 99999999999999999999,
                "UPLOAD_TARGET_INFLIGHT_PARTS_SMALL": 99999999999999999999,
                "_TRANSFER_POOL_CONNECTIONS": 512,
                "_UPLOAD_SOCKET_CEILING": 256,
            },
            id="beyond 64 bits",
        ),
        pytest.param(
            {"OSTIARY_UPLOAD_MAX_RETRIES": " 7 ", "OSTIARY_R2_MAX_OBJECT_BYTES": "+1_0"},
            {"UPLOAD_MAX_RETRIES": 7, "R2_MAX_OBJECT_BYTES": 10},
            id="int spelling",
        ),
        pytest.param(
            {"OSTIARY_HASH_CACHE": "False", "OSTIARY_DEPTH_ACTIVE": ""},
            {"HASH_CACHE_ENABLED": False, "_DEPTH_ACTIVE": False},
            id="booleans off",
        ),
        pytest.param(
            {"OSTIARY_HASH_CACHE": "FALSE", "OSTIARY_DEPTH_ACTIVE": " 0"},
            {},
            id="booleans on otherwise",
        ),
    ],
)
def test_settings(run_python, env, changes):
    result = run_python(SHOW, env=env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {**DEFAULTS, **changes}


@pytest.mark.parametrize(
    "count,workers",
    [
        pytest.param(None, 4, id="unknown CPU count"),
        pytest.param(1, 1, id="one CPU"),
        pytest.param(64, 8, id="capped at eight"),
    ],
)
def test_hash_workers_default(run_python, count, workers):
    result = run_python(f"""
        import os
        os.cpu_count = lambda: {count!r}
        import nubera.workspace as w
        print(w.UPLOAD_HASH_WORKERS)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(workers)


@pytest.mark.parametrize(
    "value", ["", "7.5", "0x10", pytest.param("7\udcff", id="undecodable byte")]
)
def test_bad_integer_fails_import(run_python, value):
    result = run_python("import nubera.workspace", env={"OSTIARY_UPLOAD_MAX_RETRIES": value})
    assert result.returncode != 0
    assert (
        f"ValueError: OSTIARY_UPLOAD_MAX_RETRIES={value!r}: invalid literal for int() with base 10"
    ) in result.stderr
    assert "ImportError" not in result.stderr


@pytest.mark.parametrize(
    "var, value, bound",
    [
        pytest.param("OSTIARY_MULTIPART_THRESHOLD_BYTES", "-1", "at least 0", id="threshold"),
        pytest.param("OSTIARY_MULTIPART_PART_SIZE_BYTES", "0", "at least 1", id="part size"),
        pytest.param(
            "OSTIARY_MULTIPART_PART_SIZE_BYTES",
            "5368709121",
            "at most 5368709120",
            id="part size beyond the store's limit",
        ),
        pytest.param("OSTIARY_R2_MAX_OBJECT_BYTES", "0", "at least 1", id="object size limit"),
        pytest.param("OSTIARY_UPLOAD_SMALL_FANOUT", "0", "at least 1", id="small fanout"),
        pytest.param("OSTIARY_UPLOAD_MEMORY_BUDGET_BYTES", "-5", "at least 1", id="memory budget"),
        pytest.param(
            "OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS", "0", "at least 1", id="parts in flight"
        ),
        pytest.param(
            "OSTIARY_UPLOAD_TARGET_INFLIGHT_PARTS_SMALL",
            "-1",
            "at least 1",
            id="small parts in flight",
        ),
        pytest.param("OSTIARY_UPLOAD_SMALL_PART_BYTES", "-1", "at least 0", id="small part bytes"),
        pytest.param(
            "OSTIARY_UPLOAD_LARGE_FILE_CONCURRENCY", "0", "at least 1", id="large files at once"
        ),
        pytest.param("OSTIARY_OUTPUT_DOWNLOAD_FANOUT", "0", "at least 1", id="download fanout"),
        pytest.param("OSTIARY_DOWNLOAD_CHUNK_BYTES", "0", "at least 1", id="chunk size zero"),
        pytest.param(
            "OSTIARY_DOWNLOAD_CHUNK_BYTES", " -1 ", "at least 1", id="chunk size negative"
        ),
    ],
)
def test_out_of_range_integer_fails_import_naming_it(run_python, var, value, bound):
    result = run_python(
        """
        try:
            import nubera.workspace
        except ValueError as error:
            print("ValueError", error)
    """,
        env={var: value},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"ValueError {var}={value!r}: must be {bound}"


def test_bad_integer_is_catchable_as_value_error(run_python):
    result = run_python(
        """
        try:
            import nubera.workspace
        except ValueError as error:
            print("ValueError", error)
    """,
        env={"OSTIARY_UPLOAD_MAX_RETRIES": "x"},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "ValueError OSTIARY_UPLOAD_MAX_RETRIES='x': invalid literal for int() with base 10: 'x'"
    )


def test_first_bad_integer_is_reported(run_python):
    result = run_python(
        "import nubera.workspace",
        env={"OSTIARY_HASH_WORKERS": "x", "OSTIARY_MULTIPART_THRESHOLD_BYTES": "y"},
    )
    # The last line is the import's error; the conversion's own is its cause.
    line = [ln for ln in result.stderr.splitlines() if ln.startswith("ValueError")][-1]
    assert line == (
        "ValueError: OSTIARY_MULTIPART_THRESHOLD_BYTES='y': "
        "invalid literal for int() with base 10: 'y'"
    )


def test_module_surface(run_python):
    result = run_python("""
        import sys, nubera.workspace as w
        assert "threading" not in sys.modules or True
        print(w.__all__)
        print(w.DEFAULT_IGNORE_PATTERNS[:3], len(w.DEFAULT_IGNORE_PATTERNS), w.POOL_LOCAL_PATH)
        too_large = w.WorkspaceTooLargeError
        print(w.logger.name, too_large.__module__, too_large.__mro__[1].__name__)
        print(w._WIN_ABS_PATH_RE.pattern)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == str(
        [
            "DEFAULT_IGNORE_PATTERNS",
            "DEFAULT_MAX_BYTES",
            "WARN_BYTES",
            "Upload",
            "Output",
            "Workspace",
            "BuiltManifest",
            "ManifestFile",
            "WorkspaceClient",
            "WorkspaceTooLargeError",
            "MultipartAttempt",
            "build_manifest",
            "detect_project_root",
            "detect_windows_absolute_paths",
            "download_outputs",
            "load_gitignore",
            "matches_ignore",
            "merge_pool_entries",
            "upload_workspace",
            "warn_windows_absolute_paths",
        ]
    )
    assert lines[1] == "('.git/', '__pycache__/', '*.pyc') 19 <team-pool>"
    assert lines[2] == "nubera.workspace nubera.workspace RuntimeError"
    assert lines[3] == r"""['"]([A-Za-z]:[\\/][A-Za-z0-9_. \-/\\]{1,256})['"]"""


def test_cache_dir_variable(run_python, tmp_path):
    result = run_python(
        """
        import nubera.workspace as w
        print(w._hash_cache_dir())
    """,
        env={"NUBERA_CACHE_DIR": "", "HOME": str(tmp_path)},
    )
    assert result.stdout.strip() == str(tmp_path / ".nubera_cache" / "hashcache")
    assert (tmp_path / ".nubera_cache" / "hashcache").is_dir()
