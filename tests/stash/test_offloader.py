"""The offloader's state: construction, pickling, the pending keys, the
upload cache across calls and the flushes that delete stored keys."""

from __future__ import annotations

import logging
import pickle
import threading

import cloudpickle
import pytest

from fakes.data_store import awkward_key
from nubera import stash


def test_construction_defaults_and_zero_threshold():
    off = stash.DataOffloader("http://svc", "key")
    assert off._size_threshold == 52428800 and off._progress_factory is None
    assert off._pending_keys == [] and off._upload_cache == {}
    assert stash.DataOffloader("http://u", "k", 0)._size_threshold == 0


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        pytest.param(
            ("http://svc", None),
            TypeError,
            r"^api_key must be a non-empty str, got NoneType$",
            id="no key: 'Bearer None'",
        ),
        pytest.param(
            ("http://svc", ""),
            ValueError,
            r"^api_key must be a non-empty str, got an empty str$",
            id="an empty key",
        ),
        pytest.param(
            ("http://svc", b"key"),
            TypeError,
            r"^api_key must be a non-empty str, got bytes$",
            id="key as bytes",
        ),
        pytest.param(
            ("http://svc", " "),
            ValueError,
            r"^api_key must be printable ASCII without white space; character 1 of 1 is U\+0020$",
            id="a blank key",
        ),
        pytest.param(
            ("http://svc", "sk-live-7f3a9c2e5b\n"),
            ValueError,
            r"^api_key must be printable ASCII .*; character 19 of 19 is U\+000A$",
            id="a key read from a file",
        ),
        pytest.param(
            (None, "key"), TypeError, r"^api_url must be a str, got NoneType$", id="no URL"
        ),
        pytest.param(
            ("http://svc", "key", -1),
            ValueError,
            r"^size_threshold must be at least 0, got -1$",
            id="a negative threshold offloads everything",
        ),
        pytest.param(
            ("http://svc", "key", float("nan")),
            TypeError,
            r"^size_threshold must be an int or None, got float$",
            id="nan threshold",
        ),
        pytest.param(
            ("http://svc", "key", 1.5),
            TypeError,
            r"^size_threshold must be an int or None, got float$",
            id="a fractional threshold",
        ),
        pytest.param(
            ("", "key"),
            ValueError,
            r"^api_url must be a non-empty str, got an empty str$",
            id="an empty URL",
        ),
        pytest.param(
            ("svc.example", "key"),
            ValueError,
            r"^api_url must be an http or https URL "
            r"\(its text is not shown: it may be the API key\)$",
            id="a URL without scheme",
        ),
        pytest.param(
            ("http://svc", "key", None, "bar"),
            TypeError,
            r"^progress_factory must be callable or None, got str$",
            id="a progress text",
        ),
        pytest.param(
            ("http://svc", "key", "50MB"),
            TypeError,
            r"^size_threshold must be an int or None, got str$",
            id="a text threshold",
        ),
        pytest.param(
            ("http://svc", "key", True),
            TypeError,
            r"^size_threshold must be an int or None, got bool$",
            id="a bool threshold",
        ),
    ],
)
def test_construction_refuses_plain_mistakes(arguments, error, message):
    with pytest.raises(error, match=message):
        stash.DataOffloader(*arguments)


@pytest.mark.parametrize("suffix", ["/", "///"])
def test_a_trailing_slash_of_the_url_is_dropped(data_store, suffix):
    off = stash.DataOffloader(data_store.url + suffix, data_store.api_key, size_threshold=0)
    assert off.api_url == data_store.url
    func, args, kwargs, keys = off.offload_large_args(len, (b"x" * 100,), {})
    assert len(keys) == 1 and data_store.read(keys[0]) is not None
    paths = [r.path for r in data_store.service.requests]
    assert paths and not any(p.startswith("//") for p in paths)


def test_pickled_state_leaves_the_lock_out_and_unpickling_makes_a_new_one():
    off = stash.DataOffloader("http://svc", "key", 10)
    off._pending_keys.extend(["a", "b"])
    off._upload_cache["d" * 64] = "a"
    off.extra = {"caller": 1}
    state = off.__getstate__()
    assert "_keys_lock" not in state and state["api_key"] == "key"
    off._keys_lock.acquire()  # a held lock does not travel
    try:
        copy = pickle.loads(pickle.dumps(off))
    finally:
        off._keys_lock.release()
    assert copy._pending_keys == ["a", "b"] and copy._upload_cache == {"d" * 64: "a"}
    assert copy.extra == {"caller": 1} and copy._keys_lock is not off._keys_lock
    assert copy._keys_lock.acquire(blocking=False)


def test_equal_arguments_are_uploaded_once_until_flushed(offloader, data_store, stash_log):
    arg = b"same bytes" * 500
    first = offloader._upload(arg)
    second = offloader._upload(bytes(arg))
    assert first == second and offloader._pending_keys == [first]
    assert len(data_store.minted()) == 1
    assert any(
        m.startswith("Upload cache hit hash=") and m.endswith(f"\u2192 key={first}")
        for m in stash_log()
    )

    offloader.flush_keys([first])
    assert data_store.deletes == [first] and offloader._pending_keys == []
    # the deleted key is forgotten: an equal argument is stored again
    third = offloader._upload(arg)
    assert third != first and data_store.read(third) == cloudpickle.dumps(arg)
    assert offloader._pending_keys == [third]


def test_flush_all_deletes_every_pending_key_and_clears_the_cache(offloader, data_store, stash_log):
    keys = [offloader._upload(bytes([i]) * 2000) for i in range(3)]
    offloader.flush_all()
    assert sorted(data_store.deletes) == sorted(keys)
    assert offloader._pending_keys == [] and offloader._upload_cache == {}
    assert "Flushing 3 remaining data key(s)\u2026" in stash_log()
    assert "Flushed 3 data key(s)" in stash_log()
    before = len(stash_log())
    offloader.flush_all()
    assert len(stash_log()) == before and len(data_store.deletes) == 3


def test_a_key_shared_by_two_calls_is_deleted_on_the_last_flush(offloader, data_store):
    big = b"s" * 4000
    _, _, _, first = offloader.offload_large_args(len, (big,), {"again": bytes(big)})
    wrapper, args, kwargs, second = offloader.offload_large_args(len, (bytes(big),), {})
    [key] = set(first)
    assert first == [key, key] and second == [key]

    offloader.flush_keys(first)
    assert data_store.deletes == [] and offloader._pending_keys == [key]
    assert wrapper(*args, **kwargs) == len(big)  # the second call still fetches it
    offloader.flush_keys(second)
    assert data_store.deletes == [key] and offloader._pending_keys == []
    assert offloader._upload_cache == {}


def before_the_second_upload(offloader, action):
    """Runs `action()` when a call starts uploading its second argument."""
    upload = offloader._upload

    def hooked(arg, label="Uploading data"):
        if label == "Uploading arg #1":
            action()
        return upload(arg, label=label)

    offloader._upload = hooked


def test_a_call_holds_a_shared_key_while_it_uploads_its_other_arguments(offloader, data_store):
    big = b"s" * 4000
    first = offloader.offload_large_args(len, (big,), {})[3]
    before_the_second_upload(
        offloader, lambda: offloader.flush_keys(first)
    )  # the first call ends meanwhile
    wrapper, args, kwargs, second = offloader.offload_large_args(
        lambda x, y: (len(x), len(y)), (bytes(big), b"o" * 5000), {}
    )
    assert second[0] == first[0] and data_store.deletes == []
    assert wrapper(*args, **kwargs) == (4000, 5000)
    offloader.flush_keys(second)
    assert sorted(data_store.deletes) == sorted(second)


class FlushOnCacheHit(logging.Handler):
    """A handler doing work on the cache-hit record: another thread flushes
    the first call's keys before the record is written."""

    def __init__(self, offloader, keys):
        super().__init__(logging.DEBUG)
        self.offloader, self.keys = offloader, keys

    def handle(self, record):  # outside the handler's lock: the flush logs too
        if record.getMessage().startswith("Upload cache hit") and self.keys:
            flusher = threading.Thread(target=self.offloader.flush_keys, args=(self.keys,))
            self.keys = None
            flusher.start()
            flusher.join()
        return super().handle(record)

    def emit(self, record):
        pass


def test_a_cache_hit_is_held_before_a_flush_on_another_thread_can_delete_it(offloader, data_store):
    big = b"c" * 4000
    first = offloader.offload_large_args(len, (big,), {})[3]
    log = logging.getLogger("nubera.stash")
    handler = FlushOnCacheHit(offloader, first)
    log.addHandler(handler)
    level = log.level
    log.setLevel(logging.DEBUG)
    try:
        wrapper, args, kwargs, second = offloader.offload_large_args(len, (bytes(big),), {})
    finally:
        log.removeHandler(handler)
        log.setLevel(level)
    assert handler.keys is None and second == first and data_store.deletes == []
    assert wrapper(*args, **kwargs) == 4000
    offloader.flush_keys(second)
    assert data_store.deletes == second and offloader._key_holders == {}


def test_a_call_that_fails_gives_its_holds_back(offloader, data_store):
    big = b"f" * 4000
    first = offloader.offload_large_args(len, (big,), {})[3]

    def serialiser_breaks():
        raise RuntimeError("serialiser broke")

    before_the_second_upload(offloader, serialiser_breaks)
    with pytest.raises(RuntimeError, match="serialiser broke"):
        offloader.offload_large_args(len, (bytes(big), b"x" * 5000), {})
    offloader.flush_keys(first)
    assert data_store.deletes == first


def test_flush_all_deletes_keys_that_calls_still_hold(offloader, data_store):
    big = b"h" * 4000
    keys = [offloader.offload_large_args(len, (big,), {})[3] for _ in range(2)]
    assert keys[0] == keys[1]
    offloader.flush_all()
    assert data_store.deletes == keys[0] and data_store.deleted == keys[0]
    assert offloader._pending_keys == [] and offloader._upload_cache == {}


def test_flush_keys_sends_each_delete_and_leaves_the_others_pending(offloader, data_store):
    offloader._pending_keys[:] = ["A", "C", "A"]
    offloader.flush_keys(["A", "B"])
    assert data_store.deletes == ["A", "B"]
    assert offloader._pending_keys == ["C"]
    for head in data_store.requests("delete"):
        assert head.headers["authorization"] == f"Bearer {data_store.api_key}"


@pytest.mark.parametrize(
    "keys, error, message",
    [
        pytest.param(
            "dk-1", TypeError, r"^keys must be a list of str, got str$", id="one key as a text"
        ),
        pytest.param(b"dk-1", TypeError, r"^keys must be a list of str, got bytes$", id="bytes"),
        pytest.param(7, TypeError, r"^keys must be a list of str, got int$", id="a number"),
        pytest.param(
            ["A", None],
            TypeError,
            r"^keys must be a list of str, got NoneType at index 1$",
            id="None among the keys",
        ),
        pytest.param(
            ["A", ""],
            ValueError,
            r"^keys must be a list of non-empty str, got an empty str at index 1$",
            id="an empty key: a delete on the collection path",
        ),
    ],
)
def test_bad_keys_are_refused_before_any_delete(offloader, data_store, keys, error, message):
    offloader._pending_keys[:] = ["A", "d", "k"]
    with pytest.raises(error, match=message):
        offloader.flush_keys(keys)
    assert data_store.service.requests == [] and offloader._pending_keys == ["A", "d", "k"]


@pytest.mark.parametrize("keys", [[], (), None])
def test_flush_of_nothing_sends_nothing(offloader, data_store, keys):
    offloader._pending_keys[:] = ["A"]
    offloader.flush_keys(keys)
    assert data_store.deletes == [] and offloader._pending_keys == ["A"]


def test_failed_deletes_are_skipped_and_the_keys_still_leave(offloader, data_store, stash_log):
    offloader._pending_keys[:] = ["A", "B"]
    data_store.fail("delete", 500)
    data_store.drop("delete")
    offloader.flush_keys(["A", "B"])
    assert offloader._pending_keys == []
    assert stash_log() == ["Flushed 2 data key(s)"]


def test_a_data_key_is_one_path_segment(make_data_store):
    store = make_data_store(key_factory=awkward_key)
    off = stash.DataOffloader(store.url, store.api_key, size_threshold=0)
    key = off._upload(b"x" * 100)
    assert key == awkward_key(1)
    off.flush_keys([key])
    assert store.deletes == [key] and store.deleted == [key]


def test_pending_keys_stay_whole_under_concurrent_uploads(offloader, data_store):
    offloader._upload_legacy = lambda *a: None
    results = []

    def upload(i):
        results.append(offloader._upload(b"%d" % i * 3000))

    threads = [threading.Thread(target=upload, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(offloader._pending_keys) == sorted(results) and None not in results


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(
            lambda off: off.offload_large_args(None, (b"x" * 100,), {}),
            TypeError,
            r"^func must be callable, got NoneType$",
            id="no function",
        ),
        pytest.param(
            lambda off: off.offload_large_args(len, b"x" * 100, {}),
            TypeError,
            r"^args must be a tuple or a list, got bytes$",
            id="args as one value",
        ),
        pytest.param(
            lambda off: off.offload_large_args(len, {"a": b"x" * 100}, {}),
            TypeError,
            r"^args must be a tuple or a list, got dict$",
            id="args as a dict",
        ),
        pytest.param(
            lambda off: off.offload_large_args(len, (), [("k", b"x" * 100)]),
            TypeError,
            r"^kwargs must be a dict or None, got list$",
            id="kwargs as pairs",
        ),
    ],
)
def test_offload_refuses_a_malformed_call_before_any_upload(data_store, call, error, message):
    off = stash.DataOffloader(data_store.url, data_store.api_key, size_threshold=0)
    with pytest.raises(error, match=message):
        call(off)
    assert data_store.service.requests == [] and off._pending_keys == []


def test_offload_takes_no_kwargs_as_empty(data_store):
    off = stash.DataOffloader(data_store.url, data_store.api_key, size_threshold=10**9)
    assert off.offload_large_args(len, (b"x",), None) == (len, (b"x",), {}, [])
