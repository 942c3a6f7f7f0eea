"""The cheap size estimate of one argument."""

from __future__ import annotations

import sys

import pytest

from nubera import stash


class Attrs:
    def __init__(self, **attrs):
        for name, value in attrs.items():
            setattr(self, name, value)


class Raising:
    def __init__(self, name, exc):
        self.name, self.exc = name, exc

    def __getattr__(self, name):
        if name == self.name:
            raise self.exc
        raise AttributeError(name)


class Usage:
    def sum(self):
        return 77


class Frame:
    def __init__(self, usage):
        self.usage = usage

    def memory_usage(self, deep=False):
        assert deep is True
        return self.usage


ints = list(range(1000))


@pytest.mark.parametrize(
    "obj,expected",
    [
        pytest.param(Attrs(_data=b"x" * 10, _filename="f", nbytes=999), 10, id="file proxy first"),
        pytest.param(Attrs(nbytes=123.7, memory_usage=None), 123, id="nbytes before memory_usage"),
        pytest.param(Frame(Usage()), 77, id="memory_usage summed"),
        pytest.param(Frame(55), 55, id="memory_usage int"),
        pytest.param("\u00e9" * 1000, 1000, id="str by characters"),
        pytest.param(bytearray(12), 12, id="bytearray"),
        pytest.param(
            [b"a" * 1000] * 3, sys.getsizeof([b"a" * 1000] * 3) + 3000, id="list of bytes"
        ),
        pytest.param(
            {"k": b"v" * 100}, sys.getsizeof({"k": b"v" * 100}) + 101, id="dict keys count"
        ),
        pytest.param([ints], sys.getsizeof([ints]) + sys.getsizeof(ints), id="one level only"),
        pytest.param([Raising("nbytes", ValueError("bad"))], 0, id="member error gives 0"),
        pytest.param(Raising("_data", RuntimeError("bad")), 0, id="error gives 0"),
        pytest.param((), sys.getsizeof(()), id="empty tuple"),
    ],
)
def test_estimate(obj, expected):
    assert stash.estimate_arg_size(obj) == expected


def test_directory_proxy_is_not_measured_by_its_archive():
    proxy = stash._RemoteDir(b"z" * 5000, "d", 1)
    assert stash.estimate_arg_size(proxy) == sys.getsizeof(proxy)


def test_attribute_error_means_absent():
    obj = Raising("_data", AttributeError("nope"))
    assert stash.estimate_arg_size(obj) == sys.getsizeof(obj)


def test_interrupts_pass_through():
    with pytest.raises(KeyboardInterrupt):
        stash.estimate_arg_size(Raising("_data", KeyboardInterrupt()))
