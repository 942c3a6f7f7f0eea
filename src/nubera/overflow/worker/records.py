# The log records of an offloaded call. The worker keeps what each record
# the call logs was made from (`_record_fields`): its logger's name, level,
# place, message and arguments, exception, stack and `extra` values, and
# when it was made. The caller makes each again as its logger would have
# (`_RecordsAgain`): through its own logger's `makeRecord` and record
# factory, so with its own level names, process and thread, timed by the
# worker's clock from its own start. The message and its arguments, and the
# exception with its traceback, go as objects where their copies show what
# the worker's did, and as the text they gave where they cannot; the stack
# of a record that asks for it is the call's frames below the caller's
# frames at the call. Compiled after the caller's settings (context.py) into
# the shims' worker module; standard library only.
import sys

# The types whose values format alike in any interpreter and need no look
# before they travel.
_RECORD_PLAIN = frozenset((str, int, float, bool, type(None)))
# What the record's own constructor sets; anything else a record holds came
# from `extra` (or a handler or filter of the worker's that formatted it).
_RECORD_OWN = []  # [frozenset of the names, how many], once read
_RECORD_FORMATTED = ("message", "asctime")
_STACK_HEAD = "Stack (most recent call last):\n"


def _record_own(logging):
    if not _RECORD_OWN:
        made = logging.LogRecord("", 0, "", 0, "", (), None)
        _RECORD_OWN[:] = [frozenset(made.__dict__), len(made.__dict__)]
    return _RECORD_OWN[0]


def _record_own_count():
    _record_own(sys.modules["logging"])
    return _RECORD_OWN[1]


def _record_fields(record):
    """What the caller makes `record` again from: (name, level, pathname,
    lineno, funcName, created, msecs, msg, args, more), `more` None or a
    dict of what few records have (see `_record_more`)."""
    made = record.__dict__
    msg, args = made["msg"], made["args"]
    plain = type(msg) is str and type(args) is tuple
    if plain:
        for a in args:
            if type(a) not in _RECORD_PLAIN:
                plain = False
                break
    more = None
    if (
        not plain
        or made["exc_info"]
        or made["stack_info"]
        or made["pathname"][:1] == "<"
        or len(made) != (_RECORD_OWN[1] if _RECORD_OWN else _record_own_count())
    ):
        more = _record_more(record, plain)
        msg, args = more.pop("msg", msg), more.pop("args", args)
        more = more or None
    return (
        made["name"],
        made["levelno"],
        made["pathname"],
        made["lineno"],
        made["funcName"],
        made["created"],
        made["msecs"],
        msg,
        args,
        more,
    )


def _record_more(record, plain):
    # Keys: "msg" and "args" when they cannot travel as they are (the
    # formatted message and None then); "message", the message the worker
    # formats, for the caller to compare its copy's with; "exc", the
    # exception (`_exc_fields`); "stack", the stack's text below the call
    # and whether the caller's frames go above it; "beyond", how many levels
    # above the call's function the record was attributed to (a
    # `stacklevel` past it: plainly a frame of the caller's); "extra".
    logging = sys.modules["logging"]
    made = record.__dict__
    more = {}
    if not plain:
        try:
            more["message"] = record.getMessage()
        except Exception:  # the caller's handler says so as it formats
            pass
        if not (_record_travels(record.msg) and _record_travels(record.args)):
            more["msg"] = more.get("message", _record_text(record.msg))
            more["args"] = None
    if record.exc_info:
        more["exc"] = _exc_fields(logging, record.exc_info)
    beyond = 0
    if record.pathname[:1] == "<":
        beyond = _levels_beyond(record)
        if beyond:
            more["beyond"] = beyond
    if record.stack_info:
        if beyond:
            more["stack"] = (None, True)  # all of it is the caller's
        else:
            below = _stack_below_call(record.stack_info)
            more["stack"] = (record.stack_info, False) if below is None else (below, True)
    own = _record_own(logging)
    if len(made) != _RECORD_OWN[1]:
        extra = {
            k: v
            for k, v in made.items()
            if k not in own and k not in _RECORD_FORMATTED and _record_travels(v)
        }
        if extra:
            more["extra"] = extra
    return more


def _record_text(value):
    try:
        return str(value)
    except Exception:
        return object.__repr__(value)


def _record_travels(value):
    # Whether the caller's copy of `value` is made without running the
    # program's code and stands for it: the reply's own test, and the
    # transport's pickler takes it.
    if type(value) in _RECORD_PLAIN or _record_atom(type(value)):
        return True
    if type(value) is tuple:
        for v in value:
            if type(v) not in _RECORD_PLAIN and not _record_atom(type(v)):
                break
        else:
            return True
    try:
        if _reply_refusal(value) is not None:  # (shims.py)
            return False
        _record_dumps(value)
    except Exception:
        return False
    return True


# The library's own values that cannot change and travel by value alone
# (numpy's scalars, decimals, fractions, dates and times): no walk of them
# nor trial pickling is needed. Whether they format alike in the caller is
# still compared, as for any argument but the plain ones.
_RECORD_ATOM_MODULES = frozenset(("numpy", "decimal", "_decimal", "fractions", "datetime"))
_RECORD_ATOMS = {complex: True, bytes: True}  # type -> whether it is one


def _record_atom(kind):
    known = _RECORD_ATOMS.get(kind)
    if known is None:
        known = (
            kind.__module__ in _RECORD_ATOM_MODULES
            and not made_at_run_time(kind)  # (library.py)
            and kind.__hash__ is not None
            and "__dict__" not in dir(kind)
        )
        if len(_RECORD_ATOMS) < 256:
            _RECORD_ATOMS[kind] = known
    return known


def _record_dumps(value):
    pickler = sys.modules.get("cloudpickle")
    if pickler is None:
        import pickle as pickler
    return pickler.dumps(value)


def _exc_fields(logging, exc_info):
    # (text, chain): the traceback's text as the worker's formatter gives
    # it, and the exception with the exceptions it chains and the frames of
    # their tracebacks (`_exc_chain`): () for exc_info (None, None, None),
    # None where they cannot travel.
    try:
        text = logging.Formatter().formatException(exc_info)
    except Exception:
        text = None
    value = exc_info[1] if type(exc_info) is tuple and len(exc_info) == 3 else None
    if value is None:
        return text, (() if exc_info == (None, None, None) else None)
    if exc_info[0] is not type(value):
        return text, None
    try:
        chain = _exc_chain(value)
        if not _record_travels([node[:3] for node in chain]):
            return text, None
    except Exception:
        return text, None
    return text, chain


def _exc_chain(value):
    # [(class, args, attributes, frames, cause, context, suppress_context)]
    # of the exception and those it chains, the first the logged one; cause
    # and context index the list (None: none). An exception travels as what
    # makes it again (`_exc_made`), not by its own reduction, which would
    # call its class's `__init__` in the caller.
    nodes = []
    index = {}
    todo = [value]
    while todo:
        e = todo.pop()
        if id(e) in index:
            continue
        if len(nodes) > 64 or _made_by_program(type(e)):
            raise ValueError("an exception that cannot be made again")
        index[id(e)] = len(nodes)
        nodes.append(e)
        for linked in (e.__cause__, e.__context__):
            if linked is not None:
                todo.append(linked)
    return [
        (
            type(e),
            e.args,
            dict(getattr(e, "__dict__", None) or {}),
            _tb_frames(e.__traceback__),
            None if e.__cause__ is None else index[id(e.__cause__)],
            None if e.__context__ is None else index[id(e.__context__)],
            e.__suppress_context__,
        )
        for e in nodes
    ]


def _made_by_program(kind):
    # Whether making an instance runs the program's own `__new__`.
    import inspect

    new = inspect.getattr_static(kind, "__new__", None)
    new = getattr(new, "__func__", new)
    return type(new) is type(_made_by_program) and program_code(new)  # (library.py)


def _exc_made(kind, args, state):
    # The exception as its class makes it from its arguments, with its
    # attributes; the program's own `__init__` is not run again (what it
    # set is among the attributes).
    import types

    e = kind.__new__(kind, *args)
    init = getattr(kind, "__init__", None)
    if not (type(init) is types.FunctionType and program_code(init)):  # (library.py)
        e.__init__(*args)
    if state:
        e.__dict__.update(state)
    return e


def _tb_frames(tb):
    # Each entry of a traceback as its formatting reads it: (file, name,
    # qualified name, line, source positions or None, module name).
    from itertools import islice

    frames = []
    while tb is not None:
        code = tb.tb_frame.f_code
        positions = None
        if hasattr(code, "co_positions") and tb.tb_lasti >= 0:
            positions = next(islice(code.co_positions(), tb.tb_lasti // 2, None), None)
        frames.append(
            (
                code.co_filename,
                code.co_name,
                getattr(code, "co_qualname", code.co_name),
                tb.tb_lineno,
                positions,
                tb.tb_frame.f_globals.get("__name__"),
            )
        )
        tb = tb.tb_next
    return frames


def _levels_beyond(record):
    # How many levels above the call's function the frame the record names
    # lies (1: the frame that called it; 0: the record names the call's own
    # code, or was logged outside it).
    frame = sys._getframe(1)
    beyond = 0
    while frame is not None:
        code = frame.f_code
        if beyond or code is _context_call.__code__:  # (context.py)
            beyond += 1
        if (
            code.co_filename == record.pathname
            and frame.f_lineno == record.lineno
            and code.co_name == record.funcName
        ):
            return beyond
        frame = frame.f_back
    return 0


def _stack_below_call(sinfo):
    # The record's stack without the worker's frames above the call's
    # function; None when it is not the stack of a frame inside the call.
    frame = sys._getframe(1)
    while frame is not None and frame.f_code is not _context_call.__code__:
        frame = frame.f_back
    above = 0
    while frame is not None:
        above += 1
        frame = frame.f_back
    if not above or not sinfo.startswith(_STACK_HEAD):
        return None
    lines = sinfo[len(_STACK_HEAD) :].split("\n")
    seen = 0
    for i, line in enumerate(lines):
        if line.startswith('  File "'):
            if seen == above:
                last = [x for x in lines[:i] if x.startswith('  File "')][-1]
                return "\n".join(lines[i:]) if last.endswith(" in _context_call") else None
            seen += 1
    return None


class _RecordsAgain:
    """Makes the records of one call again in the caller and hands each to
    its logger, as the caller's thread would have logged them."""

    def __init__(self):
        import logging

        self.logging = logging
        self.loggers = {}
        # (name, level, pathname, function) -> what the stock record made
        # here holds for them but for its message, place and times (`quick`)
        self.bases = {}
        # What a record the stock factory made here holds ({}: the stock
        # record is not the one in use), and the stock `makeRecord`.
        self.template = None
        self.stock_make = _stock_make(logging)
        start = logging._startTime
        # Seconds, or nanoseconds where the interpreter keeps them so.
        self.start = start / 1e9 if type(start) is int else start

    def log(self, fields):
        name, level = fields[0], fields[1]
        logger = self.loggers.get(name)
        if logger is None:
            logging = self.logging
            logger = logging.getLogger() if name == "root" else logging.getLogger(name)
            self.loggers[name] = logger
        if logger.isEnabledFor(level):
            logger.handle(self.record(logger, fields))

    def record(self, logger, fields):
        name, level, pathname, lineno, func, created, msecs, msg, args, more = fields
        exc_info = sinfo = extra = exc_text = None
        if more is not None:
            if "message" in more and not _same_message(msg, args, more["message"]):
                msg, args = more["message"], None
            if "exc" in more:
                exc_info, exc_text = _exc_again(self.logging, *more["exc"])
            beyond = more.get("beyond", 0)
            stack = more.get("stack")
            if stack is not None:
                sinfo = stack[0]
            if beyond or (stack is not None and stack[1]):
                try:
                    frame = _caller_frame(self.logging, beyond)
                    if beyond and frame is not None:
                        code = frame.f_code
                        pathname, lineno, func = code.co_filename, frame.f_lineno, code.co_name
                    if stack is not None:
                        sinfo = _stack_again(frame, stack[0])
                except Exception:  # the worker's view stands
                    pass
            extra = more.get("extra")
        record = self.quick(logger, fields, pathname, lineno, func, msg, args, exc_info, sinfo)
        if record is None:
            if args is not None and type(args) is not tuple:
                args = (args,)  # a mapping: the factory takes it out again
            record = logger.makeRecord(
                name, level, pathname, lineno, msg, args, exc_info, func, extra, sinfo
            )
            record.created = created
            record.msecs = msecs
            record.relativeCreated = (created - self.start) * 1000
        elif extra:
            record.__dict__.update(extra)
        if exc_text is not None:
            record.exc_text = exc_text
        return record

    def quick(self, logger, fields, pathname, lineno, func, msg, args, exc_info, sinfo):
        # The record the stock factory would make, timed as the worker's,
        # without running it: one it made for the first record gives what it
        # takes from where it runs (process, thread, task), all the same for
        # the records of one call; the rest it takes from its arguments, most
        # of them alike for the records of one place (`bases`). None where
        # the factory, the logger's `makeRecord` or the record's constructor
        # is not the stock one.
        logging = self.logging
        if logging.getLogRecordFactory() is not logging.LogRecord:
            return None
        if type(logger).makeRecord is not self.stock_make:
            return None
        name, level = fields[0], fields[1]
        key = (name, level, pathname, func)
        base = self.bases.get(key)
        if base is None:
            base = self.base(key)
            if base is None:
                return None
        made = base.copy()
        made["msg"] = msg
        made["args"] = args
        # Read for each record, as the constructor does: a handler may name
        # a level anew.
        made["levelname"] = logging.getLevelName(level)
        made["exc_info"] = exc_info
        made["stack_info"] = sinfo
        made["lineno"] = lineno
        created = fields[5]
        made["created"] = created
        made["msecs"] = fields[6]
        made["relativeCreated"] = (created - self.start) * 1000
        record = logging.LogRecord.__new__(logging.LogRecord)
        record.__dict__ = made
        return record

    def base(self, key):
        template = self.template
        if template is None:
            template = self.template = _record_template(self.logging)
        if not template:
            return None
        name, level, pathname, func = key
        filename, module = _file_names(pathname)
        base = dict(template)
        base.update(
            name=name,
            levelno=level,
            pathname=pathname,
            filename=filename,
            module=module,
            exc_text=None,
            funcName=func,
        )
        if len(self.bases) >= 4096:
            self.bases.clear()
        self.bases[key] = base
        return base


# What the stock record constructor sets from its arguments and the clock;
# the rest (process, thread, task) it reads from where it runs.
_RECORD_FROM_ARGUMENTS = frozenset(
    (
        "name",
        "msg",
        "args",
        "levelname",
        "levelno",
        "pathname",
        "filename",
        "module",
        "exc_info",
        "exc_text",
        "stack_info",
        "lineno",
        "funcName",
        "created",
        "msecs",
        "relativeCreated",
    )
)
_RECORD_FROM_PLACE = frozenset(("thread", "threadName", "processName", "process", "taskName"))


def _stock_make(logging):
    make = getattr(logging.Logger, "makeRecord", None)
    return make if getattr(make, "__module__", None) == "logging" else None


def _record_template(logging):
    # What a record made here holds, or {} where the record's constructor
    # is not the stock one or sets more than this knows of.
    made = logging.LogRecord
    init = getattr(made.__dict__.get("__init__"), "__code__", None)
    if getattr(init, "co_filename", None) != logging.__file__:
        return {}
    record = made("", 0, "", 0, "", (), None)
    if not set(record.__dict__) <= _RECORD_FROM_ARGUMENTS | _RECORD_FROM_PLACE:
        return {}
    return record.__dict__


def _file_names(pathname):
    import os

    try:
        filename = os.path.basename(pathname)
        return filename, os.path.splitext(filename)[0]
    except (TypeError, ValueError, AttributeError):
        return pathname, "Unknown module"


def _same_message(msg, args, message):
    # Whether the caller's copies format to the worker's message.
    try:
        text = str(msg)
        if args:
            text = text % args
    except Exception:
        return False
    return text == message


def _exc_again(logging, text, chain):
    # (exc_info, exc_text) for the caller's record: the exception with its
    # traceback where both came; its text too where the traceback made here
    # does not format as the worker's did.
    if chain == ():
        return (None, None, None), None
    if not chain:
        return None, text
    try:
        value = _chain_again(chain)
        exc_info = (type(value), value, value.__traceback__)
    except Exception:
        return None, text
    try:
        same = logging.Formatter().formatException(exc_info) == text
    except Exception:
        same = False
    return exc_info, (None if same else text)


def _chain_again(chain):
    # The logged exception, its chained ones linked as in the worker, each
    # with a traceback whose entries read as the worker's (`_frame_as`).
    import types

    made = [_exc_made(*node[:3]) for node in chain]
    for e, (_, _, _, frames, cause, context, suppress) in zip(made, chain):
        tb = None
        for frame in reversed(frames):
            held, lasti = _frame_as(*frame)
            tb = types.TracebackType(tb, held, lasti, frame[3])
        e.__traceback__ = tb
        e.__cause__ = None if cause is None else made[cause]
        e.__context__ = None if context is None else made[context]
        e.__suppress_context__ = suppress
    return made[0]


_FRAMES_AS = {}  # what a frame stands for -> (frame, instruction offset)


def _frame_as(filename, name, qualname, lineno, positions, module):
    # A frame of code named and placed as the worker's was, and the offset
    # of its instruction at the same source positions (-1 where there are
    # none): a traceback entry of them formats as the worker's, source line
    # and markers included. The code is compiled with an expression spanning
    # exactly those positions, and run to its end to leave the frame.
    key = (filename, name, qualname, lineno, positions, module)
    held = _FRAMES_AS.get(key)
    if held is not None:
        return held
    grabbed = []
    local = {"n": lambda *a: None, "g": lambda: grabbed.append(sys._getframe(1))}
    lines = None
    first = col = 0
    if positions is not None and None not in positions:
        first, last, col, end = positions
        if first == last and end - col >= 3:
            lines = ["n(" + " " * (end - col - 3) + ")"]
        elif first == last and end - col >= 1:
            lines = ["n" * (end - col)]
            local[lines[0]] = None
        elif last > first and end >= 1:
            lines = ["n("] + [""] * (last - first - 1) + [" " * (end - 1) + ")"]
    if lines is None or first < 1:
        positions, first, col, lines = None, max(lineno or 1, 1), 0, ["n"]
    if col:
        lines[0] = "(" + " " * (col - 1) + lines[0]
        lines.append(")")
    text = "\n" * (first - 1) + "\n".join(lines) + "\ng()\n"
    code = compile(text, filename, "exec", dont_inherit=True)
    named = {"co_name": name}
    if hasattr(code, "co_qualname"):
        named["co_qualname"] = qualname
    code = code.replace(**named)
    lasti = -1
    if positions is not None and hasattr(code, "co_positions"):
        for i, at in enumerate(code.co_positions()):
            if at == positions:
                lasti = 2 * i
                break
    space = getattr(sys.modules.get(module) if type(module) is str else None, "__dict__", None)
    if type(space) is not dict or space.get("__file__") != filename:
        space = {"__name__": module}
    exec(code, space, local)
    held = (grabbed[0], lasti)
    if len(_FRAMES_AS) >= 1024:
        _FRAMES_AS.clear()
    _FRAMES_AS[key] = held
    return held


def _caller_frame(logging, beyond):
    # The caller's frame that a record of the call attributed `beyond`
    # levels above the call's function names: the call site at 1; the call
    # site too when `beyond` is 0 (where a stack above the call starts).
    # The caller's thread is inside the call: its frames above the engine's
    # are the plain run's frames above the function.
    frame = sys._getframe(1)
    while frame is not None and _engine_frame(frame):
        frame = frame.f_back
    internal = getattr(logging, "_is_internal_frame", None)
    for _ in range(beyond - 1):
        if frame is None or frame.f_back is None:
            break
        frame = frame.f_back
        while internal is not None and frame.f_back is not None and internal(frame):
            frame = frame.f_back
    return frame


def _engine_frame(frame):
    name = frame.f_globals.get("__name__")
    return type(name) is str and (
        name == __name__ or name == "nubera" or name.startswith("nubera.")
    )


def _stack_again(frame, below):
    # The record's stack as the plain run's: the caller's frames from
    # `frame` out, and the call's own below them.
    import io
    import traceback

    with io.StringIO() as sio:
        sio.write(_STACK_HEAD)
        if frame is not None:
            traceback.print_stack(frame, file=sio)
        if below:
            sio.write(below)
        sinfo = sio.getvalue()
    return sinfo[:-1] if sinfo.endswith("\n") else sinfo
