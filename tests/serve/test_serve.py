"""The serve loop end to end: a child process tails a real input file and
streams marker lines; plus the loop's own rules checked in-process."""

from __future__ import annotations

import base64
import itertools
import json
import os
import re
import types

import pytest

import nubera.serve as serve


def b64(text: str) -> str:
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def start(t):
    return f"OSTIARY_TURN_START {t}"


def tok(t, text):
    return f"OSTIARY_TOKEN {t} {b64(text)}"


def end(t):
    return f"OSTIARY_TURN_END {t}"


def err(t, text):
    return f"OSTIARY_TURN_ERROR {t} {b64(text)}"


def turn(t, *pieces):
    return [start(t), *(tok(t, p) for p in pieces if p), end(t)]


def user(prompt, answer):
    return [{"role": "user", "content": prompt}, {"role": "assistant", "content": answer}]


TRANSCRIPTS = [
    pytest.param(
        "hello there\n",
        turn(0, "echo hello there"),
        user("hello there", "echo hello there"),
        id="plain text is a prompt of turn 0",
    ),
    pytest.param(
        '{"text": "hi", "turn": 7}\n{"text": "yo", "turn": "7"}\n'
        '{"text": "a", "turn": 2.9}\n{"text": "b", "turn": -1}\n',
        turn(7, "echo hi") + turn(7, "echo yo") + turn(2, "echo a") + turn(-1, "echo b"),
        user("hi", "echo hi") + user("yo", "echo yo") + user("a", "echo a") + user("b", "echo b"),
        id="turn numbers go through int()",
    ),
    pytest.param(
        '{"text": "empty"}\n',
        [start(0), end(0)],
        user("empty", ""),
        id="empty answer prints no token",
    ),
    pytest.param(
        '{"text": "gen-fail", "turn": 1}\n{"text": "next", "turn": 2}\n',
        [start(1), tok(1, "a"), tok(1, "b"), err(1, "boom")] + turn(2, "echo next"),
        user("next", "echo next"),
        id="generator failing mid-answer keeps its tokens and the batch goes on",
    ),
    pytest.param(
        '{"text": "bare-fail", "turn": 4}\n',
        [start(4), "OSTIARY_TURN_ERROR 4 "],
        [],
        id="error without message ends with a space",
    ),
    pytest.param(
        "count\ncount\nbare-fail\ncount\n",
        turn(0, "0") + turn(0, "2") + [start(0), "OSTIARY_TURN_ERROR 0 "] + turn(0, "4"),
        user("count", "0") + user("count", "2") + user("count", "4"),
        id="handler sees the history of earlier successful turns only",
    ),
    pytest.param("__STOP__\nnever\n", [], [], id="stop drops the rest of its batch"),
    pytest.param('{"stop": true, "text": "never"}\n', [], [], id="stop wins over text"),
    pytest.param(
        '\n   \n{}\n{"text": ""}\n{"text": 0}\n{"turn": 3}\n',
        [],
        [],
        id="records without a prompt print nothing",
    ),
    pytest.param(
        '0\nnull\n"__STOP__"\n__stop__\n',
        turn(0, "echo 0")
        + turn(0, "echo None")
        + turn(0, "echo __STOP__")
        + turn(0, "echo __stop__"),
        user("0", "echo 0")
        + user("None", "echo None")
        + user("__STOP__", "echo __STOP__")
        + user("__stop__", "echo __stop__"),
        id="json scalars and stop look-alikes are prompts",
    ),
    pytest.param(
        '{"text": ["x", 1]}\n',
        turn(0, "echo ['x', 1]"),
        [{"role": "user", "content": ["x", 1]}, {"role": "assistant", "content": "echo ['x', 1]"}],
        id="prompt passes to the handler unconverted",
    ),
    pytest.param(
        "list\r\nnone\rcount\n",
        turn(0, "1", "a") + turn(0, "None") + turn(0, "4"),
        user("list", "1a") + user("none", "None") + user("count", "4"),
        id="crlf and lone cr end lines; non-str results become pieces",
    ),
    pytest.param(
        '{"text": "stop-in-str", "turn": 6}\nnext\n',
        [start(6), tok(6, "ok"), err(6, "generator raised StopIteration")] + turn(0, "echo next"),
        user("next", "echo next"),
        id="StopIteration from a piece's str() fails the turn, not ends it",
    ),
    pytest.param(
        '{"text": "bytes", "turn": 3}\nnext\n',
        [
            start(3),
            err(
                3,
                "the handler's answer is bytes, which has no text to stream; "
                "answer with a str or an iterable of str",
            ),
        ]
        + turn(0, "echo next"),
        user("next", "echo next"),
        id="an answer of bytes fails its turn",
    ),
    pytest.param(
        '{"text": "bytes-piece", "turn": 3}\n',
        [
            start(3),
            tok(3, "ok"),
            err(
                3,
                "the handler's answer piece is bytearray, which has no text to stream; "
                "answer with a str or an iterable of str",
            ),
        ],
        [],
        id="a piece of bytes fails its turn",
    ),
    pytest.param(
        '{"text": "h\u00e9 \u2603", "turn": 5}\n',
        turn(5, "echo h\u00e9 \u2603"),
        user("h\u00e9 \u2603", "echo h\u00e9 \u2603"),
        id="non-ascii travels as utf-8 base64",
    ),
]


@pytest.mark.parametrize("records, markers, history", TRANSCRIPTS)
def test_transcript(serve_session, records, markers, history):
    session = serve_session().ready()
    session.write(records + "__STOP__\n")
    lines, outcome = session.finish()
    assert lines == markers
    assert outcome == "HISTORY " + json.dumps(history)


def test_prompt_only_handler_never_sees_history(serve_session):
    session = serve_session(handler="prompt_only").ready()
    session.write("one\ntwo\n__STOP__\n")
    lines, outcome = session.finish()
    assert lines == turn(0, "only one") + turn(0, "only two")
    assert outcome == "HISTORY " + json.dumps(user("one", "only one") + user("two", "only two"))


@pytest.mark.parametrize(
    "turn_value, error",
    [
        pytest.param("null", "TypeError", id="null"),
        pytest.param('"abc"', "ValueError", id="not a number"),
    ],
)
def test_unconvertible_turn_ends_the_loop_before_any_marker(serve_session, turn_value, error):
    session = serve_session().ready()
    session.write(f'first\n{{"text": "x", "turn": {turn_value}}}\nnever\n')
    lines, outcome = session.finish()
    assert lines == turn(0, "echo first")
    assert outcome == f"RAISED {error}"


def test_a_prompt_of_more_digits_than_an_int_takes_does_not_end_the_session(serve_session):
    digits = "4" * 5000  # valid JSON, past the interpreter's integer-digit limit
    session = serve_session().ready()
    session.write(f"  {digits} \nafter\n__STOP__\n")
    lines, outcome = session.finish()
    assert lines == turn(0, "echo " + digits) + turn(0, "echo after")
    assert outcome == "HISTORY " + json.dumps(
        user(digits, "echo " + digits) + user("after", "echo after")
    )


def test_only_lines_appended_after_start_are_read(serve_session, tmp_path):
    (tmp_path / "input.jsonl").write_text('old\n__STOP__\n{"text": "half')
    session = serve_session().ready()
    session.write(' line"}\nnew\n__STOP__\n')
    lines, outcome = session.finish()
    assert lines == turn(0, 'echo line"}') + turn(0, "echo new")


def test_idle_timeout_returns_without_a_marker(serve_session):
    lines, outcome = serve_session(idle_timeout=0.2).ready().finish()
    assert (lines, outcome) == ([], "HISTORY []")


def test_heartbeats_while_idle_carry_monotonic_seconds(serve_session):
    session = serve_session(heartbeat_interval=0.05, idle_timeout=1.5).ready()
    lines, outcome = session.finish()
    assert lines, "no heartbeat within the idle time"
    seconds = [int(re.fullmatch(r"OSTIARY_HEARTBEAT (\d+)", line).group(1)) for line in lines]
    assert seconds == sorted(seconds)
    assert outcome == "HISTORY []"


# A writer flushes at any byte: a record whose last character is half written
# must wait for its newline instead of ending the session with a decode error.
def test_half_written_character_waits_for_the_rest(serve_session):
    session = serve_session(heartbeat_interval=0).ready()
    encoded = '{"text": "caf\u00e9"}\n'.encode("utf-8")
    cut = encoded.index(b"\xc3") + 1
    session.write(encoded[:cut])
    polls = len(session.lines)
    session.wait_for(lambda lines: len(lines) >= polls + 3)  # idle polls saw the half character
    session.write(encoded[cut:] + b"__STOP__\n")
    lines, outcome = session.finish()
    markers = [line for line in lines if not line.startswith("OSTIARY_HEARTBEAT")]
    assert markers == turn(0, "echo caf\u00e9")
    assert outcome == "HISTORY " + json.dumps(user("caf\u00e9", "echo caf\u00e9"))


def test_invalid_utf8_in_a_whole_line_still_fails(serve_session):
    session = serve_session().ready()
    session.write(b"ok\n\xff\xfe\n")
    lines, outcome = session.finish()
    assert lines == turn(0, "echo ok")
    assert outcome == "RAISED UnicodeDecodeError"


@pytest.mark.parametrize(
    "prompt, text",
    [
        pytest.param(
            "surrogate-fail", "bad ? text", id="lone surrogate in the message is replaced"
        ),
        pytest.param("str-fail", "BadStr", id="failing str() falls back to the type name"),
        pytest.param(
            "surrogate-piece",
            "'utf-8' codec can't encode character '\\udc80' in position 0: surrogates not allowed",
            id="unencodable piece fails the turn only",
        ),
    ],
)
def test_unencodable_error_still_ends_the_turn(serve_session, prompt, text):
    session = serve_session().ready()
    session.write(f"{prompt}\nafter\n__STOP__\n")
    lines, outcome = session.finish()
    tokens = [tok(0, "ok")] if prompt == "surrogate-piece" else []
    assert lines == [start(0), *tokens, err(0, text)] + turn(0, "echo after")
    assert outcome == "HISTORY " + json.dumps(user("after", "echo after"))


# --- in-process: the loop's rules that need no second process ---------------


@pytest.fixture
def feed(monkeypatch, tmp_path):
    """Drives serve_loop in this process: the n-th poll first appends chunks[n]."""
    path = tmp_path / "session.jsonl"
    handles = []

    def install(*chunks):
        original = serve._read_new_lines
        pending = list(chunks)

        def reading(fh):
            handles.append(fh)
            if pending:
                with open(path, "ab") as out:
                    out.write(pending.pop(0).encode("utf-8"))
            return original(fh)

        monkeypatch.setattr(serve, "_read_new_lines", reading)
        return path

    install.handles = handles
    return install


def test_caller_history_is_extended_in_place_and_returned(feed, capsys):
    path = feed("hi\n", "__STOP__\n")
    earlier = [{"role": "user", "content": "before"}]
    seen = []

    def handler(prompt, history):
        seen.append(history)
        return prompt.upper()

    result = serve.serve_loop(handler, history=earlier, input_path=path, poll_interval=1e-3)
    assert result is earlier and seen == [earlier]
    assert earlier[1:] == user("hi", "HI")
    assert capsys.readouterr().out.splitlines() == ["OSTIARY_SESSION_READY"] + turn(0, "HI")


@pytest.mark.parametrize(
    "history, message",
    [
        pytest.param(
            "abc",
            r"^history must be a list of \{'role', 'content'\} dicts or None, got str$",
            id="a text",
        ),
        pytest.param(
            ({"role": "user", "content": "a"},), r"dicts or None, got tuple$", id="a tuple"
        ),
        pytest.param(
            [{"role": "user", "content": "a"}, "b"],
            r"dicts, got str at index 1$",
            id="an entry that is no record",
        ),
    ],
)
def test_a_history_that_is_no_list_of_records_fails_before_anything_happens(
    tmp_path, capsys, history, message
):
    path = tmp_path / "session.jsonl"
    with pytest.raises(TypeError, match=message):
        serve.serve_loop(
            lambda p, h: "x", history=history, input_path=path, poll_interval=1e-3, idle_timeout=0
        )
    assert capsys.readouterr().out == "" and not path.exists()


def test_rebound_constants_and_helpers_take_effect(feed, capsys, monkeypatch):
    path = feed("hi\n", "halt\n")
    monkeypatch.setattr(serve, "TURN_START", "BEGIN")
    monkeypatch.setattr(serve, "STOP_LINE", "halt")
    monkeypatch.setattr(serve, "_iter_response", lambda result: iter(["x", "y"]))
    serve.serve_loop(lambda p, h: None, input_path=path, poll_interval=1e-3)
    out = capsys.readouterr().out.splitlines()
    assert out == ["OSTIARY_SESSION_READY", "BEGIN 0", tok(0, "x"), tok(0, "y"), end(0)]


def test_activity_clock_is_read_after_each_turn_ends(feed, monkeypatch):
    path = feed('{"text": "ok", "turn": 1}\n{"text": "bad", "turn": 2}\n', "__STOP__\n")
    events = []
    ticks = itertools.count(1000)

    def monotonic():
        events.append("clock")
        return float(next(ticks))

    monkeypatch.setattr(serve, "time", types.SimpleNamespace(monotonic=monotonic, sleep=None))
    monkeypatch.setattr(serve, "_emit", lambda line: events.append(line.split(" ")[0]))

    def handler(prompt, history):
        if prompt == "bad":
            raise ValueError("no")
        return "yes"

    serve.serve_loop(handler, input_path=path, poll_interval=1e-3)
    assert events == [
        "clock",
        "clock",
        "OSTIARY_SESSION_READY",
        "clock",
        "OSTIARY_TURN_START",
        "OSTIARY_TOKEN",
        "clock",
        "OSTIARY_TURN_END",
        "clock",
        "OSTIARY_TURN_START",
        "OSTIARY_TURN_ERROR",
        "clock",
    ]


@pytest.mark.parametrize(
    "chunks, idle_timeout, clock, markers, sleeps",
    [
        pytest.param(
            ["", "", "", "", "", "__STOP__\n"],
            None,
            [100.0, 100.0, 114.9, 115.0, 129.9, 130.5, 145.4],
            ["OSTIARY_HEARTBEAT 115", "OSTIARY_HEARTBEAT 130"],
            5,
            id="heartbeat at 15 s or more since the last, in whole seconds",
        ),
        pytest.param(
            ["", ""],
            5,
            [100.0, 100.0, 105.0, 105.5],
            [],
            1,
            id="idle timeout must be exceeded, not just reached",
        ),
        pytest.param(
            ["hi\n", "", ""],
            5,
            [100.0, 100.0, 200.0, 300.0, 305.0, 305.5],
            [start(0), tok(0, "ok"), end(0), "OSTIARY_HEARTBEAT 305"],
            1,
            id="idle time counts from the end of the last turn",
        ),
    ],
)
def test_idle_polls_heartbeat_and_time_out_on_the_monotonic_clock(
    feed, monkeypatch, chunks, idle_timeout, clock, markers, sleeps
):
    path = feed(*chunks)
    readings = iter(clock)
    slept = []
    monkeypatch.setattr(
        serve, "time", types.SimpleNamespace(monotonic=lambda: next(readings), sleep=slept.append)
    )
    out = []
    monkeypatch.setattr(serve, "_emit", out.append)
    serve.serve_loop(
        lambda prompt, history: "ok", input_path=path, idle_timeout=idle_timeout, poll_interval=0.25
    )
    assert out == ["OSTIARY_SESSION_READY", *markers]
    assert next(readings, None) is None, "every clock reading was used"
    assert slept == [0.25] * sleeps, "a sleep follows each empty poll that goes on"


def test_interrupt_in_handler_propagates_and_closes_the_file(feed, capsys):
    path = feed("hi\n")

    def handler(prompt, history):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        serve.serve_loop(handler, input_path=path, poll_interval=1e-3)
    assert capsys.readouterr().out.splitlines() == ["OSTIARY_SESSION_READY", start(0)]
    assert feed.handles and all(fh.closed for fh in feed.handles)


def test_missing_file_is_created_and_missing_directory_raises(tmp_path, capsys):
    path = tmp_path / "new.jsonl"
    assert serve.serve_loop(print, input_path=path, idle_timeout=0, poll_interval=0.001) == []
    assert path.exists()
    with pytest.raises(FileNotFoundError):
        serve.serve_loop(print, input_path=tmp_path / "nope" / "in.jsonl", idle_timeout=0)
    assert capsys.readouterr().out == "OSTIARY_SESSION_READY\n"


def test_signature_rejects_extra_arguments(tmp_path):
    with pytest.raises(TypeError):
        serve.serve_loop(print, [], input_path=tmp_path / "x")
    with pytest.raises(TypeError):
        serve.serve_loop(print, input_file=tmp_path / "x")
    with pytest.raises(TypeError):
        serve.serve_loop(input_path=tmp_path / "x")


def test_a_type_error_in_the_handler_body_ends_its_turn_once(feed, capsys):
    path = feed("hi\n", "__STOP__\n")
    calls = []

    def handler(prompt, history):
        calls.append(prompt)
        return "x" + 1

    serve.serve_loop(handler, input_path=path, poll_interval=1e-3)
    assert calls == ["hi"]
    out = capsys.readouterr().out.splitlines()
    assert out == [
        "OSTIARY_SESSION_READY",
        start(0),
        err(0, 'can only concatenate str (not "int") to str'),
    ]


@pytest.mark.parametrize(
    "handler, kwargs, error, message",
    [
        pytest.param(
            None, {}, TypeError, r"^handler must be callable, got NoneType$", id="no handler"
        ),
        pytest.param(
            "echo", {}, TypeError, r"^handler must be callable, got str$", id="handler text"
        ),
        pytest.param(
            lambda: "x",
            {},
            TypeError,
            r"^handler must take \(prompt, history\) or \(prompt\), got a callable with "
            r"signature \(\)$",
            id="handler of no parameters",
        ),
        pytest.param(
            lambda a, b, c: "x",
            {},
            TypeError,
            r"^handler must take .* got a callable with signature \(a, b, c\)$",
            id="handler of three parameters",
        ),
        pytest.param(
            lambda p, h: "x",
            {"poll_interval": 0},
            ValueError,
            r"^poll_interval must be a positive number, got 0$",
            id="zero poll",
        ),
        pytest.param(
            lambda p, h: "x",
            {"poll_interval": "1"},
            TypeError,
            r"^poll_interval must be a positive number, got str$",
            id="poll text",
        ),
        pytest.param(
            lambda p, h: "x",
            {"idle_timeout": float("nan")},
            ValueError,
            r"^idle_timeout must be a non-negative number, got nan$",
            id="nan timeout",
        ),
        pytest.param(
            lambda p, h: "x",
            {"idle_timeout": -1},
            ValueError,
            r"^idle_timeout must be a non-negative number, got -1$",
            id="negative timeout",
        ),
        pytest.param(
            lambda p, h: "x",
            {"idle_timeout": "x"},
            TypeError,
            r"^idle_timeout must be a non-negative number, got str$",
            id="timeout text",
        ),
    ],
)
def test_loop_arguments_are_refused_before_anything_happens(
    tmp_path, capsys, handler, kwargs, error, message
):
    path = tmp_path / "session.jsonl"
    with pytest.raises(error, match=message):
        serve.serve_loop(handler, input_path=path, **kwargs)
    assert capsys.readouterr().out == "" and not path.exists()


@pytest.mark.parametrize(
    "input_path, error, message",
    [
        pytest.param(None, TypeError, r"^input_path must be a non-empty path .*got NoneType$"),
        pytest.param(5.0, TypeError, r"^input_path must be a non-empty path .*got float$"),
        pytest.param("", ValueError, r"^input_path must be a non-empty path, got an empty str"),
    ],
)
def test_input_path_is_refused_before_anything_happens(capsys, input_path, error, message):
    with pytest.raises(error, match=message):
        serve.serve_loop(lambda p, h: "x", input_path=input_path, idle_timeout=0)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("use_stdin", [False, True], ids=["a log file", "standard input"])
def test_a_file_descriptor_is_refused_and_the_callers_file_stays_open(tmp_path, use_stdin):
    with open(tmp_path / "log.txt", "w") as log:
        fd = 0 if use_stdin else log.fileno()
        before = os.fstat(fd) if not use_stdin or _stdin_is_open() else None
        with pytest.raises(TypeError, match=r"^input_path must be a non-empty path .*got int$"):
            serve.serve_loop(lambda p, h: "x", input_path=fd, idle_timeout=0)
        if before is not None:
            assert os.fstat(fd).st_ino == before.st_ino
        log.write("still open\n")
        log.flush()


def _stdin_is_open():
    try:
        os.fstat(0)
    except OSError:
        return False
    return True


def test_a_path_object_is_served(tmp_path, capsys):
    path = tmp_path / "in.jsonl"
    assert serve.serve_loop(print, input_path=path, idle_timeout=0, poll_interval=0.001) == []
    assert path.exists()
