# Arrays and large buffers in a fingerprint. The rule: an array counts as
# changed when its bytes, its type, shape, strides or writability did. Its
# bytes are read where they lie, never copied into a pickle: compared in
# place with the copy the request brought (the worker lends its bytes), or
# hashed in pieces, threads sharing the work when there is much of it.
import hashlib
import os
from ctypes import addressof as _addressof
from ctypes import c_char as _c_char

_SMALL = 1 << 16  # buffers and stream up to this size are kept as bytes
_RUN = 4 << 20  # larger stream is hashed in runs of at most this size
_PIECE = 2 << 20  # larger buffers are hashed in pieces of this size
_THREADED = 16 << 20  # from this many bytes to hash, threads share the work
# Comparing is bound by memory, not by the core: past a few threads another
# reads no faster, and starting one waits for the machine to run it
# (milliseconds each on a loaded machine). A thread shares a comparison for
# each this many bytes in it, up to a thread per core.
_COMPARED_PER_THREAD = 16 << 20


class _ArrayReading:
    """The part of a fingerprint that reads arrays and large buffers: an
    array is read by its bytes where they lie (compared in place with the
    request's copy, or hashed in pieces), never pickled."""

    __slots__ = ()

    def tensor(self, o):
        return self.array(o.detach().cpu().numpy())

    def array(self, a):
        if a.dtype.hasobject:
            return NotImplemented
        self.pending.append(a)
        return (tuple, (("array", a.dtype, a.shape, a.strides, a.flags.writeable),))

    def stream_piece(self, tokens, run):
        piece = b"".join(run)
        tokens.append(piece)
        if len(piece) > _SMALL:
            self.buffers.append((tokens, len(tokens) - 1, piece))

    def digests(self):
        # Each large buffer is compared in place with the request's copy of
        # what it held, where the worker lent the request and one is there;
        # the others are hashed.
        request, self.request = self.request, None
        buffers, self.buffers = self.buffers, []
        if request is not None:
            if buffers:
                buffers = request.compare(self, buffers)
            if self.before is None and request.compared:
                self.request = request  # for the reading after the call
            else:
                request.release()  # done with: its bytes go
        if buffers:
            self.hash(buffers)

    def hash(self, buffers):
        jobs = []  # (buffer number, piece)
        for n, (_, _, b) in enumerate(buffers):
            for piece in _pieces(self.np, b):
                jobs.append((n, piece))
        sums, failed = _shared(jobs, _digest, sum(len(p) for _, p in jobs))
        parts = [[] for _ in buffers]
        for (n, _), s in zip(jobs, sums):
            parts[n].append(s)
        for (tokens, i, _), digest in zip(buffers, parts):
            tokens[i] = tuple(digest)
        if failed:
            why = f"cannot hash it ({type(failed[0]).__name__})"
            for label, tokens in tuple(self.roots.items()):
                if type(tokens) is list and any(type(d) is tuple and None in d for d in tokens):
                    self.unreadable(label, why)


def _shared(jobs, work, total, per_thread=None):
    # `work` of each job (a piece of a buffer), shared among threads, one per
    # core the process may run on, when there is much to do (`per_thread`:
    # one thread for each so many bytes of it); each takes the next piece
    # left as it is done with one, so that a thread the machine holds back
    # does not hold the others: (the results, in order, None where it
    # failed; the exceptions raised).
    done = [None] * len(jobs)
    turns = iter(range(len(jobs)))

    def run():
        for j in turns:
            done[j] = work(jobs[j][1])

    if per_thread is None:
        width = min(len(jobs), _cpus()) if total >= _THREADED else 1
    else:
        width = max(1, min(len(jobs), _cpus(), total // per_thread))
    failed = []
    if width > 1:
        import threading

        def guarded():
            try:
                run()
            except BaseException as exc:
                failed.append(exc)

        helpers = [threading.Thread(target=guarded) for _ in range(1, width)]
        for h in helpers:
            h.start()
        guarded()
        for h in helpers:
            h.join()
    else:
        try:
            run()
        except Exception as exc:
            failed.append(exc)
    return done, failed


def _digest(piece):
    return hashlib.sha256(piece).digest()


class _InRequest:
    """Marks the token of a buffer read by where its bytes lie in the
    request: `(_InRequest, offset, size)`."""


class _Request:
    """The request that brought the call (the pickled call), lent by the
    worker loop until the check is done with it. Each large payload lies
    in it whole, the unpickler having copied it out to make a value of the
    call; nothing but the check reads it while it is lent. A large buffer
    equal to one of them, byte for byte, before the call holds what it
    held as long as it is still equal after it: the check reads it by
    where that payload lies, comparing it in place twice instead of
    hashing it twice."""

    def __init__(self, body):
        self.body = body
        self.found = None  # `_payloads(body)`, once a buffer is compared
        self.compared = False  # whether a buffer was read by where it lies

    @property
    def payloads(self):
        # Looked for only when the check has large buffers to compare, while
        # the body is still lent.
        if self.found is None:
            self.found = _payloads(self.body)
        return self.found

    def release(self):
        try:
            self.body.clear()
        except BufferError:
            pass  # a view of it is held: it goes with the view

    def compare(self, walk, buffers):
        # Those of the buffers the request does not hold, to be hashed.
        np, memcmp = walk.np, _memcmp()
        if np is None or memcmp is None or not self.payloads:
            return buffers
        try:
            held = _c_char.from_buffer(self.body)  # its first byte: where it lies
        except (TypeError, ValueError):
            return buffers
        try:
            return self.compare_at(walk, buffers, np, memcmp, _addressof(held))
        finally:
            del held

    def compare_at(self, walk, buffers, np, memcmp, base):
        hints = None if walk.before is None else _hints(walk)
        picked, left = [], []  # (buffer, its bytes' address and size, offset)
        views = []  # what keeps each address valid until the comparisons end
        for entry in buffers:
            span = _span(np, entry[2], views)
            at = None
            if span is not None and not (span[0] < base + len(self.body) and base < sum(span)):
                if hints is None:
                    at = self.find(memcmp, span, base)
                else:
                    at = _hinted(hints, entry, span[1])
            if at is None:
                left.append(entry)
            else:
                picked.append((entry, span, at))
        if hints is None and 2 * sum(span[1] for _, span, _ in picked) < len(self.body):
            # Kept for the call, the request would hold more than twice what
            # it spares hashing: it goes, and they are hashed.
            return buffers
        jobs = []  # (number of the buffer picked, (its piece, the request's, size))
        for k, (_, (address, size), at) in enumerate(picked):
            for i in range(0, size, _PIECE):
                jobs.append((k, (address + i, base + at + i, min(_PIECE, size - i))))
        total = sum(j[1][2] for j in jobs)
        same, _ = _shared(jobs, _same_bytes(memcmp), total, _COMPARED_PER_THREAD)
        equal = [True] * len(picked)
        for (k, _), s in zip(jobs, same):
            equal[k] = equal[k] and s is True
        for (entry, (_, size), at), s in zip(picked, equal):
            if s:
                tokens, i, _ = entry
                tokens[i] = (_InRequest, at, size)
                self.compared = True
            else:
                left.append(entry)
        return left

    def find(self, memcmp, span, base):
        # The payload of the buffer's size whose first and last bytes are
        # the buffer's: the one it is then compared with whole.
        address, size = span
        edge = min(size, 64)
        for at in self.payloads.get(size, ()):
            start = memcmp(address, base + at, edge) == 0
            if start and memcmp(address + size - edge, base + at + size - edge, edge) == 0:
                return at
        return None


def _same_bytes(memcmp):
    def same(job):
        return memcmp(*job) == 0

    return same


def _hints(walk):
    # For each root the fingerprint before the call read, its tokens then.
    before = walk.before.roots
    return {id(tokens): before.get(label) for label, tokens in walk.roots.items()}


def _hinted(hints, entry, size):
    # Where the buffer's bytes lay in the request before the call, if they
    # were read there.
    tokens, i, _ = entry
    then = hints.get(id(tokens))
    if type(then) is not list or i >= len(then):
        return None
    token = then[i]
    if type(token) is tuple and len(token) == 3 and token[0] is _InRequest and token[2] == size:
        return token[1]
    return None


def _span(np, b, views):
    # (address, size) of a buffer's bytes, where they lie in one block; the
    # view made to read them goes to `views`, so that the object cannot be
    # resized under the address (a bytearray) while it is compared.
    if type(b) is np.ndarray:
        if not (b.flags.c_contiguous or b.flags.f_contiguous):
            return None
    else:
        try:
            b = np.frombuffer(b, np.uint8)
        except (TypeError, ValueError):
            return None
        views.append(b)
    return (b.__array_interface__["data"][0], b.nbytes)


_MEMCMP = []  # the C library's memcmp, once (None where it cannot be had)


def _memcmp():
    if not _MEMCMP:
        try:
            import ctypes

            compare = ctypes.CDLL(None).memcmp
            compare.argtypes = (ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)
            compare.restype = ctypes.c_int
        except Exception:
            compare = None
        _MEMCMP.append(compare)
    return _MEMCMP[0]


# The opcodes a pickle of protocol 4 or 5 may hold outside its frames (its
# large payloads, and what lies between two of them too short to be framed):
# by the bytes of a fixed argument, or of the length before the data.
_BARE = dict.fromkeys(
    b"\x97\x98N\x88\x89]ael)t\x85\x86\x87}dsu\x8f\x90\x9102(1\x94\x93Rbo\x81\x92.Q", 0
)
_BARE.update(dict.fromkeys(b"hKq\x82\x80", 1))
_BARE.update(dict.fromkeys(b"M\x83", 2))
_BARE.update(dict.fromkeys(b"J\x84jr", 4))
_BARE[ord("G")] = 8
_SIZED = {**dict.fromkeys(b"CU\x8c\x8a", 1), **dict.fromkeys(b"BXT\x8b", 4)}
_SIZED.update(dict.fromkeys(b"\x8e\x8d\x96", 8))
_FRAME = 0x95


def _payloads(body):
    # Where the large payloads of a pickle lie: size -> offsets. The
    # pickler writes each outside its frames, which are stepped over whole;
    # the walk ends at what it does not know, or after a number of steps
    # bounded by the size (a pickle of an older protocol has no frames).
    found = {}
    end, at = len(body), 0
    for _ in range(1024 + (end >> 14)):
        if at >= end:
            break
        op = body[at]
        if op == _FRAME:
            at += 9 + int.from_bytes(body[at + 1 : at + 9], "little")
            continue
        width = _SIZED.get(op)
        if width is None:
            fixed = _BARE.get(op)
            if fixed is None:
                break
            at += 1 + fixed
            continue
        size = int.from_bytes(body[at + 1 : at + 1 + width], "little")
        at += 1 + width
        if size > _SMALL and at + size <= end:
            found.setdefault(size, []).append(at)
        at += size
    return found


def _cpus():
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _pieces(np, b):
    # Contiguous byte views of a buffer, copying only bounded pieces of a
    # strided array.
    if np is None or not isinstance(b, np.ndarray):
        view = memoryview(b).cast("B")
        for i in range(0, len(view), _PIECE):
            yield view[i : i + _PIECE]
        return
    a = b
    if not a.flags.c_contiguous and a.flags.f_contiguous:
        a = a.T
    if a.flags.c_contiguous:
        flat = a.reshape(-1).view(np.uint8)
        for i in range(0, flat.size, _PIECE):
            yield flat[i : i + _PIECE]
        return
    if a.nbytes <= _PIECE or a.ndim <= 1:
        yield np.ascontiguousarray(a).reshape(-1).view(np.uint8)
        return
    for sub in a:
        yield from _pieces(np, sub)
