"""Large-argument offload and the resolving wrapper, run in a fresh
interpreter that cannot import this package, as the service's worker."""

from __future__ import annotations

import json

import cloudpickle
import pytest

from fakes.data_store import ENDPOINTS
from nubera import stash

# The worker: no nubera, whatever is installed. It unpickles the call, runs
# it and prints the result, or the exception's type and text.
WORKER = """
import json, sys
class NoPackage:
    def find_spec(self, name, path=None, target=None):
        if name == "nubera" or name.startswith("nubera."):
            raise ModuleNotFoundError("No module named %r" % name, name=name)
sys.meta_path.insert(0, NoPackage())
import cloudpickle
with open(sys.argv[1], "rb") as fh:
    func, args, kwargs = cloudpickle.load(fh)
try:
    print(json.dumps({"result": func(*args, **kwargs)}))
except Exception as exc:
    print(json.dumps({"error": type(exc).__name__, "text": str(exc)}))
"""

FUNC = '''
def measure(a, b, c=None, *, d=None, extra=None):
    """Sizes of what arrived."""
    try:
        import nubera
        has_package = True
    except ImportError:
        has_package = False
    return [len(a), b, len(c), len(d), extra, has_package]
'''


def by_value_function():
    namespace = {"__name__": "user_code_not_importable"}
    exec(FUNC, namespace)
    return namespace["measure"]


def run_in_worker(run_python, tmp_path, func, args, kwargs):
    call = tmp_path / "call.pkl"
    call.write_bytes(cloudpickle.dumps((func, args, kwargs)))
    result = run_python(WORKER.replace("sys.argv[1]", repr(str(call))))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_large_arguments_travel_by_key_and_come_back_in_the_worker(
    offloader, data_store, run_python, tmp_path, stash_log
):
    func = by_value_function()
    big_a, big_c, big_d = b"a" * 5000, "c" * 3000, list(range(2000))
    new_func, args, kwargs, keys = offloader.offload_large_args(
        func, (big_a, 7, big_c), {"d": big_d, "extra": "small"}
    )
    assert args == (None, 7, None) and kwargs == {"d": None, "extra": "small"}
    assert len(keys) == 3 and keys == offloader._pending_keys
    assert "Offloaded 3 arg(s) to backend data store" in stash_log()
    assert new_func.__name__ == "measure" and new_func.__doc__ == "Sizes of what arrived."
    assert new_func.__wrapped__ is func
    assert set(new_func.__code__.co_freevars) == {
        "_original_func",
        "_arg_refs",
        "_kwarg_refs",
        "_api_url",
    }
    cells = dict(
        zip(new_func.__code__.co_freevars, (c.cell_contents for c in new_func.__closure__))
    )
    assert cells["_api_url"] == data_store.url and data_store.api_key not in repr(cells)

    out = run_in_worker(run_python, tmp_path, new_func, args, kwargs)
    assert out == {"result": [5000, 7, 3000, 2000, "small", False]}
    assert sorted(data_store.fetches) == sorted(keys)
    assert all("authorization" not in r.headers for r in data_store.requests("get"))
    assert len(data_store.requests("object-get")) == 3  # followed the redirects


def test_nothing_large_returns_the_call_unchanged(offloader, stash_log):
    func = by_value_function()
    args, kwargs = (b"x" * 10,), {"d": 1}
    result = offloader.offload_large_args(func, args, kwargs)
    assert result[0] is func and result[1] is args and result[2] is kwargs and result[3] == []
    assert stash_log() == []


def test_threshold_is_inclusive_and_labels_name_the_argument(offloader, progress_factory):
    offloader.UPLOAD_PROGRESS_THRESHOLD = 0
    seen = []
    offloader._upload = lambda arg, label="Uploading data": seen.append(label) or f"k{len(seen)}"
    exact = b"x" * 1000
    assert stash.estimate_arg_size(exact) == offloader._size_threshold
    _, args, kwargs, keys = offloader.offload_large_args(
        print, (b"y" * 999, 1, exact), {"data": exact}
    )
    assert seen == ["Uploading arg #2", "Uploading kwarg 'data'"]
    assert args == (b"y" * 999, 1, None) and keys == ["k1", "k2"]


def test_a_failed_upload_leaves_the_argument_in_the_call(offloader, data_store):
    data_store.answer("upload-init", status=404, times=None)
    data_store.fail("upload", 500)
    big_a, big_b = b"a" * 2000, b"b" * 3000
    _, args, _, keys = offloader.offload_large_args(len, (big_a, big_b), {})
    assert args[0] is big_a and args[1] is None and len(keys) == 1


def test_equal_arguments_share_one_key(offloader, data_store):
    big = b"q" * 4000
    _, args, kwargs, keys = offloader.offload_large_args(len, (big,), {"again": bytes(big)})
    assert keys[0] == keys[1] and len(data_store.minted()) == 1


def test_fetch_failures_raise_without_the_presigned_url(
    offloader, data_store, run_python, tmp_path
):
    func = by_value_function()
    new_func, args, kwargs, keys = offloader.offload_large_args(
        func, (b"a" * 5000, 1, "c"), {"d": "d"}
    )
    data_store.fail("object-get", 403)
    out = run_in_worker(run_python, tmp_path, new_func, args, kwargs)
    assert out["error"] == "HTTPStatusError" and "403" in out["text"]
    assert "X-Amz-Signature" not in out["text"] and "<redacted>" in out["text"]

    offloader.flush_keys(keys)
    out = run_in_worker(run_python, tmp_path, new_func, args, kwargs)
    assert out["error"] == "HTTPStatusError" and "404" in out["text"]


def test_a_stored_position_beyond_the_call_raises_before_the_function_runs(offloader):
    ran = []
    new_func, _, _, keys = offloader.offload_large_args(
        lambda *a: ran.append(a), (1, b"a" * 5000), {}
    )
    with pytest.raises(IndexError):
        new_func(1)
    assert ran == []


def test_the_worker_fetches_a_key_as_one_path_segment(make_data_store):
    from fakes.data_store import awkward_key

    store = make_data_store(key_factory=awkward_key)
    off = stash.DataOffloader(store.url, store.api_key, size_threshold=100)
    new_func, args, _, keys = off.offload_large_args(len, (b"z" * 500,), {})
    assert keys == [awkward_key(1)] and args == (None,)
    assert new_func(*args) == 500  # the wrapper runs here as well
    assert store.fetches == keys


@pytest.mark.parametrize(
    "endpoint,fault",
    [
        pytest.param("get", 503, id="service busy"),
        pytest.param("get", 429, id="service throttles"),
        pytest.param("get", "drop", id="service drops the connection"),
        pytest.param("object-get", 502, id="store's gateway fails"),
        pytest.param("object-get", "drop", id="store drops the connection"),
    ],
)
def test_the_worker_fetch_is_tried_again_like_every_service_call(
    offloader, data_store, run_python, tmp_path, endpoint, fault
):
    func = by_value_function()
    new_func, args, kwargs, keys = offloader.offload_large_args(
        func, (b"a" * 5000, 1, "c"), {"d": "d"}
    )
    if fault == "drop":
        data_store.drop(endpoint)
    else:
        method, path = ENDPOINTS[endpoint]
        data_store.service.fail(method, path, fault, headers={"Retry-After": "0"})
    out = run_in_worker(run_python, tmp_path, new_func, args, kwargs)
    assert out == {"result": [5000, 1, 1, 1, None, False]}
    assert len(data_store.requests(endpoint)) == 2
