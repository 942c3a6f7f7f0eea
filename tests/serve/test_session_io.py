"""Session input records and marker lines: parsing, tailing, handler calls,
answer pieces and token lines."""

from __future__ import annotations

import base64
import io
import typing

import pytest

import nubera.serve as serve


def test_constants():
    assert serve.INPUT_PATH == "/tmp/ostiary_session_input.jsonl"
    assert (serve.TURN_START, serve.TURN_TOKEN, serve.TURN_END, serve.TURN_ERROR) == (
        "OSTIARY_TURN_START",
        "OSTIARY_TOKEN",
        "OSTIARY_TURN_END",
        "OSTIARY_TURN_ERROR",
    )
    assert (serve.SESSION_READY, serve.HEARTBEAT, serve.STOP_LINE) == (
        "OSTIARY_SESSION_READY",
        "OSTIARY_HEARTBEAT",
        "__STOP__",
    )
    assert serve.HEARTBEAT_INTERVAL == 15.0 and isinstance(serve.HEARTBEAT_INTERVAL, float)
    assert serve.Handler == typing.Callable[..., str | typing.Iterable[str]]


@pytest.mark.parametrize(
    "line, record",
    [
        pytest.param("", None, id="empty"),
        pytest.param(" \t ", None, id="blank"),
        pytest.param("  __STOP__ ", {"stop": True}, id="stop with blanks"),
        pytest.param("__stop__", {"text": "__stop__"}, id="stop is case sensitive"),
        pytest.param('"__STOP__"', {"text": "__STOP__"}, id="stop as json string is a prompt"),
        pytest.param("{}", {}, id="empty object"),
        pytest.param('{"text": "hi", "x": [1]}', {"text": "hi", "x": [1]}, id="object as is"),
        pytest.param("[1, 2]", {"text": "[1, 2]"}, id="array as its list display"),
        pytest.param("null", {"text": "None"}, id="null"),
        pytest.param("true", {"text": "True"}, id="true"),
        pytest.param("0", {"text": "0"}, id="zero"),
        pytest.param("2.50", {"text": "2.5"}, id="number text of the decoded float"),
        pytest.param(
            "  say  hello  ", {"text": "say  hello"}, id="plain text trimmed outside only"
        ),
        pytest.param("{broken", {"text": "{broken"}, id="invalid json is text"),
    ],
)
def test_parse_input(line, record):
    assert serve._parse_input(line) == record


@pytest.mark.parametrize(
    "digits",
    [pytest.param("9" * 5000, id="positive"), pytest.param("-" + "1" * 5000, id="negative")],
)
def test_a_number_past_the_integer_digit_limit_is_its_own_text(digits):
    assert serve._parse_input(f"  {digits}\t") == {"text": digits}


def test_a_long_number_inside_a_value_still_fails_the_decoder():
    with pytest.raises(ValueError, match="digits"):
        serve._parse_input("[" + "7" * 5000 + "]")


def test_parse_input_lets_other_decoder_failures_through():
    with pytest.raises(RecursionError):
        serve._parse_input("[" * 100_000 + "]" * 100_000)


@pytest.fixture
def tail(tmp_path):
    path = tmp_path / "in.jsonl"
    path.write_bytes(b"")
    handles = []

    def open_tail(mode):
        fh = open(path, mode, **({} if "b" in mode else {"encoding": "utf-8"}))
        handles.append(fh)
        return fh

    def append(data: bytes):
        with open(path, "ab") as out:
            out.write(data)

    yield open_tail, append
    for fh in handles:
        fh.close()


@pytest.mark.parametrize("mode", ["rb", "r"], ids=["bytes", "text"])
def test_read_new_lines_takes_only_finished_lines(tail, mode):
    open_tail, append = tail
    fh = open_tail(mode)
    assert serve._read_new_lines(fh) == []
    append(b"one\r\n\ntwo\nthr")
    assert serve._read_new_lines(fh) == ["one", "", "two"]
    assert serve._read_new_lines(fh) == []
    append(b"ee\n")
    assert serve._read_new_lines(fh) == ["three"]


@pytest.mark.parametrize("mode", ["rb", "r"], ids=["bytes", "text"])
def test_read_new_lines_waits_out_a_half_written_character(tail, mode):
    open_tail, append = tail
    fh = open_tail(mode)
    snow = "\u2603".encode("utf-8")
    append(b"a\n" + snow[:2])
    assert serve._read_new_lines(fh) == ["a"]
    assert serve._read_new_lines(fh) == []
    append(snow[2:] + b"!\n")
    assert serve._read_new_lines(fh) == ["\u2603!"]


def test_read_new_lines_serves_good_lines_before_bad_bytes(tail):
    open_tail, append = tail
    fh = open_tail("rb")
    append(b"good\n\xff\nlater\n")
    assert serve._read_new_lines(fh) == ["good"]
    with pytest.raises(UnicodeDecodeError):
        serve._read_new_lines(fh)


class OnlyIndexable:
    def __getitem__(self, i):
        raise IndexError

    def __str__(self):
        return "indexable"


class Text(str):
    pass


@pytest.mark.parametrize(
    "result, pieces",
    [
        pytest.param("", [""], id="empty str yields once"),
        pytest.param("whole", ["whole"], id="str whole"),
        pytest.param({"k": 1, "j": 2}, ["k", "j"], id="dict gives keys"),
        pytest.param([1, "a"], ["1", "a"], id="list elements"),
        pytest.param([], [], id="empty list no piece"),
        pytest.param(None, ["None"], id="None"),
        pytest.param(3.5, ["3.5"], id="number"),
        pytest.param(OnlyIndexable(), ["indexable"], id="indexing alone is not iteration"),
    ],
)
def test_iter_response(result, pieces):
    assert list(serve._iter_response(result)) == pieces


@pytest.mark.parametrize(
    "result, pieces, kind",
    [
        pytest.param(b"hi", [], "answer is bytes", id="bytes, not their numbers"),
        pytest.param(bytearray(b"hi"), [], "answer is bytearray", id="bytearray"),
        pytest.param(memoryview(b"hi"), [], "answer is memoryview", id="memoryview"),
        pytest.param(["a", b"b", "c"], ["a"], "answer piece is bytes", id="a piece of bytes"),
    ],
)
def test_iter_response_refuses_bytes(result, pieces, kind):
    produced = []
    with pytest.raises(TypeError, match=f"^the handler's {kind}, which has no text to stream"):
        for piece in serve._iter_response(result):
            produced.append(piece)
    assert produced == pieces


def test_iter_response_keeps_str_subclasses_and_is_lazy():
    piece = Text("t")
    assert next(serve._iter_response(piece)) is piece
    log = []

    def gen():
        log.append("first")
        yield "a"
        log.append("second")
        raise ValueError("late")

    pieces = serve._iter_response(gen())
    assert log == []
    assert next(pieces) == "a" and log == ["first"]
    with pytest.raises(ValueError, match="late"):
        next(pieces)
    assert list(pieces) == []


class StopsInStr:
    def __str__(self):
        raise StopIteration


class StopsInIter:
    def __iter__(self):
        raise StopIteration


@pytest.mark.parametrize(
    "result, pieces",
    [
        pytest.param(["a", StopsInStr(), "b"], ["a"], id="element's str() raises StopIteration"),
        pytest.param(StopsInStr(), [], id="result's str() raises StopIteration"),
        pytest.param(StopsInIter(), [], id="result's iter() raises StopIteration"),
    ],
)
def test_iter_response_stray_stop_iteration_is_an_error_not_the_end(result, pieces):
    produced = []
    with pytest.raises(RuntimeError, match="generator raised StopIteration") as caught:
        for piece in serve._iter_response(result):
            produced.append(piece)
    assert produced == pieces
    assert isinstance(caught.value.__cause__, StopIteration)


def test_iter_response_never_runs_a_coroutine():
    async def never():
        raise AssertionError("ran")

    coro = never()
    try:
        (text,) = list(serve._iter_response(coro))
        assert text.startswith("<coroutine object")
    finally:
        coro.close()


def test_call_handler_retries_with_the_prompt_alone():
    calls = []

    def prompt_only(prompt):
        calls.append(prompt)
        return "ok"

    assert serve._call_handler(prompt_only, "p", []) == "ok" and calls == ["p"]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(
            lambda calls: lambda prompt, history: calls.append(history) or len(None),
            id="two parameters",
        ),
        pytest.param(
            lambda calls: lambda prompt, *rest: calls.append(rest) or len(None), id="variadic"
        ),
    ],
)
def test_a_type_error_inside_the_handler_is_its_own_and_it_runs_once(make):
    calls = []
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$") as caught:
        serve._call_handler(make(calls), "p", ["h"])
    assert len(calls) == 1 and caught.value.__context__ is None


def test_a_prompt_only_handler_failing_inside_runs_once():
    calls = []

    def prompt_only(prompt):
        calls.append(prompt)
        raise TypeError("inside")

    with pytest.raises(TypeError, match=r"^inside$"):
        serve._call_handler(prompt_only, "p", ["h"])
    assert calls == ["p"]


def test_call_handler_calls_generators_once_and_keeps_other_errors():
    calls = []

    def gen(prompt, history):
        calls.append(1)
        raise TypeError("lazy")
        yield

    result = serve._call_handler(gen, "p", [])
    with pytest.raises(TypeError, match="lazy"):
        list(serve._iter_response(result))
    assert calls == [1]

    def fails(prompt, history=None):
        calls.append(2)
        raise KeyError("no retry")

    with pytest.raises(KeyError):
        serve._call_handler(fails, "p", [])
    assert calls == [1, 2]


@pytest.mark.parametrize(
    "turn, chunk, line",
    [
        pytest.param(3, "", None, id="empty chunk prints nothing"),
        pytest.param(0, "hi", "OSTIARY_TOKEN 0 aGk=", id="ascii"),
        pytest.param(
            -2,
            "h\u00e9\u2603",
            "OSTIARY_TOKEN -2 " + base64.b64encode("h\u00e9\u2603".encode()).decode(),
            id="utf-8 bytes",
        ),
    ],
)
def test_emit_token(capsys, turn, chunk, line):
    serve._emit_token(turn, chunk)
    assert capsys.readouterr().out == ("" if line is None else line + "\n")


def test_emit_token_refuses_unencodable_text_and_prints_nothing(capsys):
    with pytest.raises(UnicodeEncodeError):
        serve._emit_token(1, "\udc80")
    assert capsys.readouterr().out == ""


def test_emit_writes_to_current_stdout_and_flushes(monkeypatch):
    class Stream(io.StringIO):
        flushed = 0

        def flush(self):
            self.flushed += 1

    stream = Stream()
    monkeypatch.setattr("sys.stdout", stream)
    serve._emit("OSTIARY_SESSION_READY")
    assert stream.getvalue() == "OSTIARY_SESSION_READY\n" and stream.flushed == 1
