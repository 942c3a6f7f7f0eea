# The worker's output (its program's second part, after _client_worker.py):
# what the user's code prints through Python's streams and writes to fds 1
# and 2 below them goes into one record, in the order it was written, with
# marks where the call's warnings and log records happened and where its
# buffered standard output was flushed; the record goes back to the caller in
# frames while the call runs and before its reply. Threads of the call may
# print at once; processes it forks print into pipes this worker drains.
if __name__ != "__main__":
    raise ImportError("nubera._client_worker is the worker's program, run by nubera.client")

import time


class Printed:
    __slots__ = ("pending", "size", "loading")

    def __init__(self):
        self.pending = []  # [stream number, [pieces]] runs, shared by all channels
        self.size = 0
        # The thread loading a call (None: none is): what it writes meanwhile
        # (a class re-created here that announces itself) is not the call's.
        self.loading = None


printed = Printed()
# Set on a thread while it writes the text streams out into the record
# itself: the flush of a stream's buffer it makes is not the user's.
writing_out = threading.local()


class Channel(io.RawIOBase):
    # What the user's code prints goes back to the caller, which writes it to
    # its own stream of the same number (1: sys.stdout, 2: sys.stderr, 3:
    # sys.__stdout__, 4: sys.__stderr__). The user's code writes through a
    # text stream of the interpreter's own (`streams`) in the caller's
    # encoding and error handler, so that text its stream could not take
    # fails in the call as it would there. A channel takes each piece of
    # encoded text as it is written (the standard output's buffered stream
    # has a `TextBuffer` instead). All share one record, so the caller gets
    # the text in the order it was printed: a piece goes in after what the
    # descriptors' pipes got before it, and after what the standard
    # output's buffer held (written out first).

    def __init__(self, number, fd):
        self.number = number
        self.fd = fd
        self.decoding = ("utf-8", "surrogateescape")

    # The text layer above asks whether the channel is closed at every
    # write: a plain attribute answers at once, where the base class's
    # property looks its flag up through the instance each time.
    closed = False

    def close(self):
        super().close()
        self.closed = True

    def writable(self):
        return True

    def isatty(self):
        return False

    def fileno(self):
        return self.fd

    def set_decoding(self, decoding):
        self.decoding = decoding

    def write(self, data):
        # A failure of the forwarding itself is this worker's, never the
        # calling thread's: the call is answered as failed (and runs in the
        # caller), and the piece counts as written.
        try:
            if data and printed.loading is not None and printed.loading == threading.get_ident():
                return len(data)
            number = self.number
            if number != 1:
                write_out_buffered()  # what the standard output holds goes first
            text = str(data, *self.decoding)
            if not text:
                return len(data)
            child = forked.child
            with ordering:
                if not child and fd_pipes:
                    ready = holding.poll(0)
                    if ready:
                        take_pipes(ready=ready)
                try:
                    full = record(number, text)
                except Exception as exc:  # as the drain threads do: told, the rest goes on
                    lost(len(text), exc)
                    full = False
            if full:
                send_pending()
        except Exception as exc:
            forwarding_failed(exc)
        return len(data)


class TextBuffer(io.BufferedIOBase):
    # The buffer below the standard output's text stream when the caller's
    # is buffered. The text layer hands it its encoded text a chunk at a
    # time through `write`: a BytesIO's own write, which runs whole without
    # letting another thread in. The text layer needs that: its pending
    # pieces are not guarded against a thread that runs while another is in
    # the layer below (which then mixes them up, as with any buffer below it
    # that lets go of the interpreter's lock). What it holds is taken by
    # putting a fresh BytesIO in its place (one attribute store), never by
    # emptying one in place, where a thread could write between two steps.
    # Written out into the record by a flush (the user's, which the caller
    # then makes on its own stream), at each mark of a record or warning, by
    # a piece of another stream, when the call ends, and by the pump a
    # round at a time.

    closed = False

    def __init__(self, decoding):
        self.write = io.BytesIO().write
        self.decoding = decoding
        self.decoder = None  # a character cut in two waits for its end
        # Below the buffer, as a plain run's raw file: written at once.
        self.raw = Channel(1, 1)
        self.raw.set_decoding(decoding)

    def readable(self):
        return False

    def writable(self):
        return True

    def seekable(self):
        return False

    def isatty(self):
        return False

    def fileno(self):
        return 1

    def close(self):
        self.closed = True

    def held(self):
        return self.write.__self__.tell()

    def set_decoding(self, decoding):
        self.decoding, self.decoder = decoding, None
        self.raw.set_decoding(decoding)

    def flush(self):
        if self.closed:
            raise ValueError("flush of closed file")
        if getattr(writing_out, "on", False):
            return
        # The user's flush: a flush of the caller's stream at this point,
        # sent on with the pump's next round (a flush per line costs no
        # frame per line).
        try:
            with ordering:
                self.take()
                if not forked.child:
                    mark(FLUSHED, None)
        except Exception as exc:
            forwarding_failed(exc)

    def take(self, final=False):
        # Under `ordering`: what it holds, into the record after what the
        # descriptors' pipes got before (in a process the call forked, into
        # the worker's pipe for its children's standard output).
        held = self.write
        self.write = io.BytesIO().write
        data = held.__self__.getvalue()
        if not data and not final:
            return
        if forked.child:
            if data:
                write_whole(children_out[0].tx, data)
            return
        text = self.decode(data, final)
        if printed.loading is not None or not text:
            return
        take_pipes()
        try:
            record(1, text)
        except Exception as exc:
            lost(len(text), exc)

    def decode(self, data, final=False):
        if self.decoder is None:
            import codecs

            self.decoder = codecs.getincrementaldecoder(self.decoding[0])(self.decoding[1])
        try:
            return self.decoder.decode(data, final=final)
        except Exception:
            self.decoder = None
            return str(data, self.decoding[0], "replace")


def buffered_text():
    # The standard output's TextBuffer, when it has one.
    stream = streams.get(1)
    buffer = getattr(stream, "buffer", None)
    return buffer if type(buffer) is TextBuffer else None


def flush_text_layers(held):
    # The text layers' pending pieces of the streams `held`, into the layer
    # below, by the worker itself: no flush of the user's.
    writing_out.on = True
    try:
        for stream in held:
            try:
                stream.flush()
            except Exception:
                pass
    finally:
        writing_out.on = False


def write_out_buffered(final=False):
    # What the standard output's buffered stream holds, into the record.
    buffer = buffered_text()
    if buffer is None:
        return
    flush_text_layers((streams[1],))
    with ordering:
        buffer.take(final)


# Marks in the record between runs of text (as stream numbers of their own):
# the call's warnings and log records up to a count happened here (EVENTS),
# and a buffered standard output was written out here by its own flush
# (FLUSHED), which the caller then does to its own.
EVENTS, FLUSHED = 0, -1
# Held from looking at the descriptors' pipes to putting text into the
# record: a piece goes in after everything written to fds 1 and 2 before it.
ordering = threading.Lock()
# What went wrong in forwarding the call's printed text (None: nothing): the
# call is then answered as failed.
failure = [None]


def forwarding_failed(exc):
    if failure[0] is None:
        failure[0] = f"forwarding printed text failed: {type(exc).__name__}: {exc}"


def mark(number, value):
    # Under `ordering`, as `record`. Marks of warnings and log records with
    # no text between them are one: the last count covers them all.
    runs = printed.pending
    if number == EVENTS and runs and runs[-1][0] == EVENTS:
        runs[-1][1][0] = value
    else:
        runs.append([number, [value]])


def mark_events(count):
    # The call's warnings and log records up to `count` happened now: what
    # it printed before them goes first.
    if forked.child:
        return
    try:
        write_out_streams(marking=count)
    except Exception as exc:
        forwarding_failed(exc)


# Where the engine's code in a call finds `mark_events`.
output_marks = types.ModuleType("_nubera_output_marks_")
output_marks.mark_events = mark_events
sys.modules[output_marks.__name__] = output_marks


def record(number, text):
    # Adds text printed to stream `number` to the record; whether the record
    # is now full enough to go to the caller. In a process the call forked,
    # the text goes to this worker instead. Called under `ordering`, which
    # keeps the record.
    if not text:
        return False
    if forked.child:
        forked.write(number, text)
        return False
    runs = printed.pending
    if runs and runs[-1][0] == number:
        runs[-1][1].append(text)
    else:
        runs.append([number, [text]])
    printed.size += len(text)
    return printed.size > 1 << 20


# The reading ends of the descriptors' pipes, looked at all at once (under
# `ordering`, by one thread at a time): a stream that writes each piece out
# as it comes asks at every piece whether any holds something to take first,
# and reading each empty pipe to learn it cost more than the piece.
import select as _select

holding = _select.poll()


def roomy_pipe():
    # A pipe whose reading end never blocks, with room for 1 MiB where Linux
    # allows it (F_SETPIPE_SZ; ignored where refused): a writer seldom waits.
    rx, tx = (out_of_reach(fd) for fd in os.pipe())
    os.set_blocking(rx, False)
    try:
        import fcntl

        fcntl.fcntl(tx, getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)
    except (ImportError, OSError):
        pass
    return rx, tx


DRAIN_PAUSE = 0.002


class OutputPipe:
    # The way back of what is written to fd 1 or 2 below Python's streams:
    # the descriptor is a pipe, which a thread of the worker's own, started
    # with it and unknown to the threading module, takes into the record as
    # text arrives, so that a call never waits on a full pipe; a stream's
    # piece takes what it holds first (`take_pipes`), under `ordering`.
    def __init__(self, number, fd=None):
        # `fd`: the descriptor the pipe takes the place of (its writes are
        # recorded under `number`); None for the pipe of what the call's
        # forked children write to the standard output's stream.
        self.number = number
        self.rx, self.tx = roomy_pipe()
        holding.register(self.rx, _select.POLLIN)
        if fd is not None:
            os.dup2(self.tx, fd)
            os.close(self.tx)
            self.tx = fd
        self.lock = threading.Lock()
        self.decoding = ("utf-8", "surrogateescape")
        self.decoder = None
        os.register_at_fork(after_in_child=self.forked)
        import _thread

        _thread.start_new_thread(self.drain, ())

    def forked(self):
        # A child of a fork the user's code makes has no drain thread, and
        # the locks it held at the fork would stay held there: the child's
        # output goes on into the pipe, which this worker drains.
        global sending, tx_lock, ordering
        self.lock = threading.Lock()
        sending, tx_lock, ordering = threading.Lock(), threading.Lock(), threading.Lock()

    def take(self, final=False, once=False):
        # What the pipe holds, into the record (dropped while a call loads:
        # only the loading thread runs then); whether any text was recorded.
        # A character cut in two waits for its end, unless `final`: the
        # call is over, and what was written is all there is. `once`: one
        # read, for the drain thread, which a poll wakes for the rest.
        recorded = False
        if forked.child:
            return recorded  # the worker's to read
        with self.lock:
            while True:
                try:
                    data = os.read(self.rx, 1 << 20)
                except BlockingIOError:
                    data = b""
                if not data and not final:
                    break
                if self.decoder is None:
                    import codecs

                    self.decoder = codecs.getincrementaldecoder(self.decoding[0])(self.decoding[1])
                try:
                    text = self.decoder.decode(data, final=not data)
                except Exception:
                    self.decoder = None
                    text = str(data, self.decoding[0], "replace")
                if text and printed.loading is None:
                    try:
                        record(self.number, text)
                    except Exception as exc:
                        lost(len(text), exc)
                    else:
                        recorded = True
                if not data or once:
                    break
        return recorded

    def drain(self):
        import select

        poller = select.poll()
        poller.register(self.rx, select.POLLIN)
        poller.register(forked.rx, select.POLLIN)
        while True:
            try:
                if any(events & select.POLLNVAL for _, events in poller.poll()):
                    return  # the user's code closed a pipe
                # What arrives meanwhile is taken with it: a thread writing
                # piece after piece does not hand the interpreter to this
                # one at each. The pump sends it on.
                time.sleep(DRAIN_PAUSE)
                with ordering:
                    self.take(once=True)
                    forked.take()
                if printed.size > 1 << 20:
                    send_pending()
            except BaseException as exc:
                lost(None, exc)


class ForkedOutput:
    # What a process the call forks prints (a fork pool's worker, a child of
    # its own) reaches the caller through this worker, whole: a child never
    # writes to the reply stream, where its writes would break into the
    # worker's frames. Its standard output goes on into the worker's pipe
    # (see `OutputPipe.forked`); the text of its other streams it writes
    # here, in pieces the pipe takes whole (those of several children never
    # mix), each saying its stream, and the worker reads them into its
    # record as its own output.
    piece = struct.Struct("!BH")  # stream number, length of the UTF-8 text

    def __init__(self):
        import select

        self.rx, self.tx = roomy_pipe()
        self.most = select.PIPE_BUF - self.piece.size
        self.rest = b""  # the start of a piece not yet read whole
        self.lock = threading.Lock()
        self.child = False  # this process is one the call forked
        self.parent = False  # this worker has forked: children may write
        os.register_at_fork(after_in_child=self.forked, after_in_parent=self.forking)

    def forking(self):
        self.parent = True

    def forked(self):
        self.child = True
        self.lock = threading.Lock()
        self.rest = b""

    def write(self, number, text):
        data = text.encode("utf-8", "surrogatepass")
        at = 0
        while at < len(data):
            end = min(at + self.most, len(data))
            while at < end < len(data) and data[end] & 0xC0 == 0x80:
                end -= 1  # not inside a character
            os.write(self.tx, self.piece.pack(number, end - at) + data[at:end])
            at = end

    def take(self):
        # What children wrote so far, into the record; whether any was.
        if self.child or not self.parent:
            return False
        recorded = False
        with self.lock:
            data = self.rest
            while True:
                try:
                    more = os.read(self.rx, 1 << 20)
                except BlockingIOError:
                    break
                if not more:
                    break
                data += more
            at, head = 0, self.piece.size
            while len(data) - at >= head:
                number, size = self.piece.unpack_from(data, at)
                if len(data) - at - head < size:
                    break
                text = data[at + head : at + head + size].decode("utf-8", "surrogatepass")
                at += head + size
                if printed.loading is None:
                    try:
                        record(number, text)
                    except Exception as exc:
                        lost(len(text), exc)
                    else:
                        recorded = True
            self.rest = data[at:]
        return recorded


forked = ForkedOutput()
# What is written to fds 1 and 2 below Python's streams (a shell command's
# output, C stdio's), as the caller's streams 5 and 6: its own fds 1 and 2.
# Bytes travel as text decoded with surrogateescape, which gives them back.
fd_pipes = []


def pipe_fds():
    for number, fd in ((5, 1), (6, 2)):
        fd_pipes.append(OutputPipe(number, fd))
    # A forked child's buffered standard output goes into a pipe of its own
    # in one write a buffer's worth, as a plain run's child writes into a
    # shared pipe: the lines of several children do not break into pieces.
    children_out.append(OutputPipe(1))
    fd_pipes.append(children_out[0])


children_out = []


def take_pipes(final=False, ready=None):
    # What the descriptors' pipes hold, into the record (under `ordering`);
    # `ready`: what a poll of them just gave.
    pipes = fd_pipes
    if not final:
        if ready is None:
            ready = holding.poll(0)
        if not ready:
            return
        ready = {fd for fd, _ in ready}
        pipes = [pipe for pipe in pipes if pipe.rx in ready]
    for pipe in pipes:
        pipe.take(final)


# number -> the text stream the user's code writes to
streams = {}
# number -> the (encoding, errors) its stream has
stream_settings = {}


def stream_for(number, settings):
    # The text stream of that number, in the caller's (encoding, errors);
    # an encoding this worker does not know gives UTF-8, as a stream of an
    # unknown encoding cannot be opened there either. Its kind follows the
    # caller's stream: one that writes each piece straight to its fd (the
    # interpreter's own, unbuffered) is the same here, on the fd whose pipe
    # takes it back in order with everything else written there; a buffered
    # standard output has a `TextBuffer` below it; any other records each
    # piece as it is written, in order with what fds 1 and 2 got before.
    encoding, errors, *rest = settings
    if len(rest) > 1 and rest[1]:
        kind = "direct"
    elif number == 1 and not (rest and rest[0]):
        kind = "buffered"
    else:
        kind = "eager"
    try:
        import codecs

        codecs.lookup(encoding)
        codecs.lookup_error(errors)
    except LookupError:
        encoding, errors = "utf-8", "backslashreplace"
    stream = streams.get(number)
    held = (encoding, errors, kind)
    if stream is not None and stream.closed:
        stream = None  # closed by an earlier call: the caller's is open
    if stream is not None and stream_settings.get(number) == held:
        return stream
    decoding = (encoding, "surrogatepass" if errors == "surrogatepass" else "surrogateescape")
    if stream is not None:
        try:
            stream.flush()
            if stream_settings.get(number, held)[2] == kind:
                stream.reconfigure(encoding=encoding, errors=errors)
                if kind != "direct":
                    stream.buffer.set_decoding(decoding)
                stream_settings[number] = held
                return stream
        except Exception:
            pass
    if kind == "direct":
        fd = 1 if number in (1, 3) else 2
        buffer = io.FileIO(fd, "w", closefd=False)
    elif kind == "buffered":
        # Print costs what it costs printing to a file.
        buffer = TextBuffer(decoding)
    else:
        buffer = Channel(number, 1 if number in (1, 3) else 2)
        buffer.set_decoding(decoding)
    stream = io.TextIOWrapper(
        buffer,
        encoding=encoding,
        errors=errors,
        newline="\n",
        write_through=kind != "buffered",
    )
    streams[number] = stream
    stream_settings[number] = held
    return stream


class Closed(io.TextIOBase):
    # A closed stream: writing to it fails as writing to the caller's does.
    def __init__(self, message):
        self.message = message

    @property
    def closed(self):
        return True

    def write(self, text):
        raise ValueError(self.message)

    def flush(self):
        raise ValueError(self.message)


def set_streams(settings):
    # The caller's streams for the next call: for each of its sys.stdout,
    # sys.stderr, sys.__stdout__ and sys.__stderr__ its (encoding, errors),
    # [the error text] of a closed one, None for a stream it does not have,
    # or the number of the one it is.
    made = {}
    for number, held in enumerate(settings, 1):
        if type(held) is int and held in made:
            made[number] = made[held]
        elif type(held) is tuple:
            made[number] = stream_for(number, held)
        elif type(held) is list:
            made[number] = Closed(*held)
        else:
            made[number] = None  # as print() finds it: nothing is written
    sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__ = (made[n] for n in (1, 2, 3, 4))


def write_out_streams(final=False, marking=None):
    # What the text streams still hold goes into the record; `final` once
    # the call is over; `marking`: the count of warnings and log records to
    # mark after it.
    flush_text_layers(list(streams.values()))
    buffer = buffered_text()
    with ordering:
        if forked.parent:
            forked.take()
        take_pipes(final)
        if buffer is not None:
            try:
                buffer.take(final)
            except Exception as exc:
                forwarding_failed(exc)
        if marking is not None:
            mark(EVENTS, marking)


# Held from taking the record to sending it, so that the caller gets the
# frames in the order their text was recorded.
sending = threading.Lock()


def send_pending(then=None):
    # `then`: a frame to send right after, before any other thread's (the
    # reply: no text of the call comes after it).
    with sending:
        with ordering:
            runs, printed.pending, printed.size = printed.pending, [], 0
        if runs:
            send(
                b"P",
                pickle.dumps(
                    [
                        (number, "".join(pieces) if number > 0 else pieces[-1])
                        for number, pieces in runs
                    ]
                ),
            )
        if then is not None:
            send(*then)


def lost(count, exc):
    # Text the call printed that cannot reach the caller: the caller is told
    # how much (None: not known) and why.
    try:
        send(b"L", pickle.dumps((count, f"{type(exc).__name__}: {exc}")))
    except Exception:
        pass


def drop_loading_output():
    # What the loading thread printed may still wait in a stream's buffer:
    # written out while the thread is still marked, it goes with the rest.
    write_out_streams(final=True)
    printed.loading = None


# While a call runs, what it printed goes on to the caller a round at a time
# (a flush, a stream written each piece as it comes), and so does what the
# standard output's buffer holds. Held while no call
# runs: the pump waits on it.
pump_gate = threading.Lock()
pump_gate.acquire()
PUMP_ROUND = 0.02
# What the standard output's buffer holds when the pump writes it out: the
# caller writes it while the call goes on, and what is left at the end is
# little.
PUMP_TAKES = 1 << 16


def pump():
    while True:
        with pump_gate:
            pass
        time.sleep(PUMP_ROUND)
        try:
            buffer = buffered_text()
            if buffer is not None and buffer.held() >= PUMP_TAKES:
                write_out_buffered()
            if printed.pending:
                send_pending()
        except Exception as exc:
            forwarding_failed(exc)


set_streams([("utf-8", "strict"), ("utf-8", "backslashreplace"), 1, 2])
pipe_fds()
import _thread  # noqa: E402

_thread.start_new_thread(pump, ())
