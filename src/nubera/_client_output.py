"""What an offloaded call prints, on the caller's side of the stand-in
client: the settings of the caller's streams the worker's take at each
call, and the worker's frames of text written through the caller's streams
(or its descriptors 1 and 2) as they are when they arrive, or kept back by a
holder open on the calling thread (`held_output`)."""

import collections
import io
import os
import pickle
import sys
import threading


def _stream_settings(stream, earlier, number):
    # What the worker's stream of the same place takes of the caller's: its
    # (encoding, errors, whether it writes each piece out as it comes,
    # whether it is the interpreter's own writing each piece straight to
    # its fd), [the error text] when it is closed, the number of an earlier
    # one it is, or None.
    for number, other in earlier:
        if stream is other:
            return number
    if stream is None:
        return None
    try:
        if stream.closed:
            stream.write("")
    except ValueError as exc:
        return [str(exc)]  # how it fails, for the worker's to fail so
    except Exception:
        pass
    encoding = getattr(stream, "encoding", None)
    errors = getattr(stream, "errors", None)
    if not isinstance(encoding, str):
        # A stream of text (io.StringIO) takes any text.
        return ("utf-8", "surrogatepass", False)
    eager = getattr(stream, "write_through", False) is True or (
        getattr(stream, "line_buffering", False) is True
    )
    return (
        encoding,
        errors if isinstance(errors, str) else "strict",
        eager,
        _direct(stream, number),
    )


def _direct(stream, number):
    # The interpreter's own stream of an unbuffered run (-u): text written to
    # it goes out at once to fd 1 or 2, where the worker's text of the same
    # stream can go too, in order with what else is written there.
    own = sys.__stdout__ if number in (1, 3) else sys.__stderr__
    if stream is not own or type(stream) is not io.TextIOWrapper:
        return False
    try:
        return (
            stream.write_through is True
            and type(stream.buffer) is io.FileIO
            and stream.buffer.fileno() == (1 if number in (1, 3) else 2)
        )
    except Exception:
        return False


def _caller_side():
    # What a call takes of the thread that makes it: the settings of its
    # standard streams (see the worker's `set_streams`), and its name.
    held = (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__)
    earlier = []
    settings = []
    for number, stream in enumerate(held, 1):
        settings.append(_stream_settings(stream, earlier, number))
        earlier.append((number, stream))
    return tuple(settings), threading.current_thread().name


def _print_through(body):
    # What the call printed, through the caller's streams as they are now (a
    # contextlib.redirect_stdout in force gets it), or into the thread's
    # holder while one is open.
    try:
        runs = pickle.loads(body)
    except Exception as exc:
        _output_lost_in_worker(None, f"unreadable text frame of {len(body)} bytes: {exc}")
        return
    runs = [(number, [text]) for number, text in runs]
    holder = getattr(_holding, "holder", None)
    if holder is not None:
        holder._keep(runs)
    else:
        _write_runs(runs)


# Marks among the worker's runs of text (see `_HeldOutput.release_to_mark`):
# the call's warnings and log records up to a count happened there, and the
# call's buffered standard output was written out there by its own flush.
_EVENTS, _FLUSHED = 0, -1


def _write_runs(runs):
    # runs: (stream number, [pieces of text]), written piece by piece as
    # they came (not joined: a call may print megabytes).
    for number, pieces in runs:
        if number == _FLUSHED:
            _flush_stdout()
            continue
        if number == _EVENTS:
            continue  # replayed by the engine, which releases up to them
        stream = _caller_stream(number)
        if stream is None:
            continue
        for at, text in enumerate(pieces):
            try:
                stream.write(text)
            except Exception as exc:
                # The worker wrote it as the caller's stream was when the
                # call began; a stream that cannot take it now is told, not
                # skipped.
                _output_lost(number, "".join(pieces[at:]), exc)
                break


def _flush_stdout():
    try:
        sys.stdout.flush()
    except Exception:
        pass  # as a flush of a closed or broken stream fails in a plain run


def _caller_stream(number):
    if number == 1:
        return sys.stdout
    if number == 2:
        return sys.stderr
    if number > 4:
        return _FdWriter(number - 4)  # what the worker wrote to its fd 1 or 2
    return sys.__stdout__ if number == 3 else sys.__stderr__


class _FdWriter:
    # This process's fd 1 or 2, below its Python streams, as the worker's
    # were: the text is the bytes written, decoded with surrogateescape.
    def __init__(self, fd):
        self.fd = fd

    def write(self, text):
        view = memoryview(text.encode("utf-8", "surrogateescape"))
        while view:
            view = view[os.write(self.fd, view) :]


# What the caller's streams of each number (see `_caller_stream`) are called.
_STREAM_NAMES = ("sys.stdout", "sys.stderr", "sys.__stdout__", "sys.__stderr__", "fd 1", "fd 2")


def _output_lost(number, text, exc):
    import logging

    logging.getLogger("nubera.client").warning(
        "cannot write %d characters a call printed to %s: %s: %s",
        len(text),
        _STREAM_NAMES[number - 1],
        type(exc).__name__,
        exc,
    )


def _lost_through(body):
    # The worker's word on text a call printed that it could not send.
    try:
        count, reason = pickle.loads(body)
    except Exception as exc:
        count, reason = None, f"unreadable report of {len(body)} bytes: {exc}"
    _output_lost_in_worker(count, reason)


def _output_lost_in_worker(count, reason):
    import logging

    what = "text" if count is None else f"{count} characters"
    logging.getLogger("nubera.client").warning(
        "lost %s a call printed on its way from the worker: %s", what, reason
    )


# The open holder of each thread (see held_output).
_holding = threading.local()


class _HeldOutput:
    """What the calls made on this thread print while it is open, kept back.

    ``release()`` writes what was kept so far through the caller's streams
    as they are then (or into the holder open around this one), in the order
    it was printed; closing drops whatever was not released. Other threads'
    calls print as they always do."""

    def __init__(self):
        # [stream number, [pieces]] runs, as the worker sends them
        self._runs = collections.deque()
        self._outer = None
        self._open = False

    def __enter__(self):
        if self._open:
            raise RuntimeError("held output is already open")
        self._outer = getattr(_holding, "holder", None)
        _holding.holder = self
        self._open = True
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False

    def close(self):
        """Drops what is still held and stops holding."""
        if self._open:
            self._open = False
            _holding.holder, self._outer = self._outer, None
        self._runs = collections.deque()

    def _keep(self, runs):
        kept = self._runs
        for number, pieces in runs:
            if kept and kept[-1][0] == number:
                kept[-1][1].extend(pieces)
            else:
                kept.append([number, list(pieces)])

    def release(self):
        """Writes what was held so far, in order, and holds on afterwards."""
        runs, self._runs = self._runs, collections.deque()
        if self._outer is not None:
            self._outer._keep(runs)
        else:
            _write_runs(runs)

    def release_to_mark(self):
        """Writes what was held up to the next mark of the call's warnings
        and log records, and gives how many of them came before it (None:
        no mark is left, all was written)."""
        runs = self._runs
        at = next((i for i, (number, _) in enumerate(runs) if number == _EVENTS), None)
        if at is None:
            self.release()
            return None
        count = max(runs[at][1])
        # The runs after the mark stay where they are (taken off the front):
        # a call that prints between its records has a mark after each
        # line, and copying the rest at each would cost the square of them.
        head = collections.deque(runs.popleft() for _ in range(at))
        runs.popleft()
        self._runs = head
        self.release()
        self._runs = runs
        return count


def held_output():
    """A holder for what calls made on this thread print: use it as a
    context manager, and call ``release()`` to let the output through."""
    return _HeldOutput()
