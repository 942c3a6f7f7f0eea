"""Settings read once at import, each case in a fresh interpreter."""

from __future__ import annotations

import json

import pytest

SHOW = """
import json, sys
import nubera.stash as s
names = ["_DEFAULT_SIZE_THRESHOLD", "_DATA_MULTIPART_THRESHOLD", "_DATA_MULTIPART_PART_SIZE",
         "_DATA_MULTIPART_MAX_PARTS", "_DATA_UPLOAD_CONCURRENCY", "_DATA_UPLOAD_MAX_RETRIES"]
out = {n: getattr(s, n) for n in names}
out["lazy"] = [m for m in ("httpx", "cloudpickle") if m in sys.modules]
out["threads"] = __import__("threading").active_count()
print(json.dumps(out))
"""

DEFAULTS = {
    "_DEFAULT_SIZE_THRESHOLD": 52428800,
    "_DATA_MULTIPART_THRESHOLD": 134217728,
    "_DATA_MULTIPART_PART_SIZE": 67108864,
    "_DATA_MULTIPART_MAX_PARTS": 10000,
    "_DATA_UPLOAD_CONCURRENCY": 4,
    "_DATA_UPLOAD_MAX_RETRIES": 5,
    "lazy": [],
    "threads": 1,
}


@pytest.mark.parametrize(
    "env,changes",
    [
        pytest.param({}, {}, id="defaults"),
        pytest.param(
            {
                "OSTIARY_DATA_MULTIPART_THRESHOLD_BYTES": " 1_000 ",
                "OSTIARY_DATA_MULTIPART_PART_SIZE_BYTES": "+2048",
                "OSTIARY_DATA_UPLOAD_CONCURRENCY": "0",
                "OSTIARY_DATA_UPLOAD_MAX_RETRIES": "-1",
            },
            {
                "_DATA_MULTIPART_THRESHOLD": 1000,
                "_DATA_MULTIPART_PART_SIZE": 2048,
                "_DATA_UPLOAD_CONCURRENCY": 0,
                "_DATA_UPLOAD_MAX_RETRIES": -1,
            },
            id="int spellings, zero and negative kept",
        ),
    ],
)
def test_settings(run_python, env, changes):
    result = run_python(SHOW, env=env)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {**DEFAULTS, **changes}


@pytest.mark.parametrize("value", ["abc", "1.5", "", "12 34"])
@pytest.mark.parametrize(
    "var", ["OSTIARY_DATA_MULTIPART_THRESHOLD_BYTES", "OSTIARY_DATA_UPLOAD_MAX_RETRIES"]
)
def test_a_value_that_does_not_parse_fails_the_import(run_python, var, value):
    result = run_python(
        """
        try:
            import nubera.stash
        except ValueError as exc:
            print("ValueError", exc)
    """,
        env={var: value},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"ValueError {var}={value!r}: invalid literal for int()")


@pytest.mark.parametrize(
    "var, value, bound",
    [
        pytest.param("OSTIARY_DATA_MULTIPART_THRESHOLD_BYTES", "-1", "at least 0", id="threshold"),
        pytest.param(
            "OSTIARY_DATA_MULTIPART_PART_SIZE_BYTES", "0", "at least 1", id="part size zero"
        ),
        pytest.param(
            "OSTIARY_DATA_MULTIPART_PART_SIZE_BYTES",
            "5368709121",
            "at most 5368709120",
            id="part size beyond the store's limit",
        ),
    ],
)
def test_a_value_out_of_range_fails_the_import(run_python, var, value, bound):
    result = run_python(
        """
        try:
            import nubera.stash
        except ValueError as exc:
            print("ValueError", exc)
    """,
        env={var: value},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"ValueError {var}={value!r}: must be {bound}"


def test_imports_without_httpx_or_cloudpickle(run_python):
    result = run_python("""
        import sys
        sys.modules["httpx"] = None
        sys.modules["cloudpickle"] = None
        import nubera.stash as s
        off = s.DataOffloader("http://x", "k")
        off.flush_keys(["a"])  # no httpx: nothing sent, nothing changed
        print(off._upload(b"x"), s.resolve_file_args((1,), {}))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["None", "((1,),", "{},", "0)"]
