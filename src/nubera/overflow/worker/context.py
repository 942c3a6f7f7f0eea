# The caller's context. A call runs under the caller's process-wide
# settings, read in the caller (`_caller_context`) and set in the worker for
# the call only (`_context_call`). They travel pickled, as bytes the caller
# makes again only when a setting changed and the worker reads again only
# when they differ from the last it read: a tuple of numpy's (error
# settings, print options) or None, the decimal context's settings or None,
# the warnings' (default action, filters), pandas' options that differ
# from their defaults (None without pandas), the interpreter's own
# (`_interpreter_settings`), and scipy.special's error settings (None
# where the caller has not loaded it); then the process around the call
# (the environment, working directory, umask and time zone), the program's
# modules and the builtins the caller replaced, as caller_state.py reads
# and sets them. What the call warns
# or logs comes back as `_Events` for the caller to replay
# (`_replay_outcome`; the log records as records.py keeps and makes them);
# that it raised, too, and the caller then runs it itself.
#
# The process and the modules' data are set in the worker before the state
# check's first reading (`_as_in_caller`) and stay until a call brings
# others: the check reads them as they were set, so they are not the call's
# change, and a call that changes them is refused as any other. Replaced
# builtins are set for the call only, and put back after it.
# Compiled after the shims (shims.py), whose calls run through
# `_context_call`, into their module; standard library only.
import sys
import warnings


def _globals_as_in_caller(_f):
    # A function of the program's main script reads `__builtins__` as the
    # builtins module, as the caller's `__main__` holds it; sent by value,
    # its globals here got the module's dict instead.
    space = getattr(_f, "__globals__", None)
    if type(space) is dict and space.get("__name__") == "__main__":
        import builtins

        if space.get("__builtins__") is builtins.__dict__:
            space["__builtins__"] = builtins


class _Events:
    # What a call gave besides its reply, and that reply.
    def __init__(self):
        self.reply = None
        # (message, category, filename, lineno, the issuing code's module
        # name and file, how many levels past the function's own frames it
        # was issued at): code sent by value runs here under another name,
        # and the frames above the function are the engine's, not the
        # caller's
        self.warned = []
        self.logged = []  # a log record's attributes
        self.raised = None  # what the function itself raised, as text
        # "w" (a warning) or "l" (a log record) for each, in the order they
        # came: they are replayed so, each where it came among the call's
        # printed text (see `note`); `replayed` counts those replayed.
        self.order = []
        self.replayed = 0
        # The filter that lets every warning attributed to the engine's
        # frames here (the caller's frames, plainly) reach `keep_warning`,
        # and whether one of them met a filter that could not be decided.
        self.beyond_filter = None
        self.undecided = False

    def keep_warning(self, msg):
        # Called from the warning's issue: the frame that issued it is up
        # the stack, and its globals name its module and file. A frame at or
        # above the one that called the function (a `stacklevel` that
        # reaches past the function) stands for the caller's frame as many
        # levels above its call site.
        frame = sys._getframe(1)
        beyond = 0
        where = (None, None)
        while frame is not None:
            code = frame.f_code
            if beyond or code is _context_call.__code__:
                beyond += 1
            if code.co_filename == msg.filename and frame.f_lineno == msg.lineno:
                if not beyond:
                    space = frame.f_globals
                    where = (space.get("__name__"), space.get("__file__"))
                break
            frame = frame.f_back
        else:
            beyond = 0
        if beyond:
            # Plainly it is filtered at a frame of the caller's, which this
            # worker does not have: only what the filters decide wherever it
            # is is decided here; the caller's filters decide the rest.
            action = _action_anywhere(msg, self.beyond_filter)
            if action == "error":
                raise msg.message
            if action is None:
                self.undecided = True
        self.warned.append(
            (msg.message, msg.category, msg.filename, msg.lineno) + where + (beyond,)
        )
        self.note("w")

    def note(self, kind):
        # A warning or record came now: the worker marks its place among
        # the text the call printed (a worker with a way back for printed
        # text offers `mark_events` in a module of that name).
        order = self.order
        order.append(kind)
        marks = sys.modules.get("_nubera_output_marks_")
        mark = getattr(marks, "mark_events", None)
        if mark is not None:
            mark(len(order))


def _action_anywhere(msg, skipped):
    # The action the warning filters take on `msg` wherever it is attributed
    # (at whatever module and line); "always" for one of them other than
    # "error"; None when that depends on where.
    text = str(msg.message)
    category = msg.category
    for f in warnings.filters:
        if f is skipped:
            continue
        try:
            action, message, kind, module, lineno = f
            if not _filter_matches(message, text) or not issubclass(category, kind):
                continue
        except Exception:
            return None
        if action == "error":
            return "error" if module is None and not lineno else None
        if module is None and not lineno:
            return "always"
    return "error" if warnings.defaultaction == "error" else "always"


def _filter_matches(pattern, text):
    # A filter's message or module: None matches everything, text matches
    # itself, a pattern what it matches from the start.
    if pattern is None:
        return True
    if type(pattern) is str:
        return pattern == text
    return bool(pattern.match(text))


# [options as last read, those differing from the defaults, the options'
# dict, its `_tree_mark` taken before it was last found equal to the first]
_PANDAS_SEEN = []
# In the caller (set by its module): `_tree_mark(tree)` marks a tree of plain
# dicts whose other values are immutable atoms (None for any other tree), and
# `_tree_same(mark)` tells whether none of its dicts changed since.
_tree_mark = _tree_same = None


def _pandas_options(pd):
    # The options set away from their defaults; re-read only after a change.
    config = pd._config.config
    current = config._global_config
    seen = _PANDAS_SEEN
    if seen and seen[3] is not None and seen[2] is current and _tree_same(seen[3]):
        return seen[1]  # not changed since it was found equal
    mark = None if _tree_mark is None else _tree_mark(current)
    if seen and seen[0] == current:
        seen[2:] = [current, mark]
        return seen[1]
    import copy

    differing = {}
    for key, option in config._registered_options.items():
        held = current
        for part in key.split("."):
            held = held.get(part) if type(held) is dict else None
        if held is not option.defval:
            try:
                same = bool(held == option.defval)
            except Exception:
                same = False
            if not same:
                differing[key] = held
    _PANDAS_SEEN[:] = [copy.deepcopy(current), differing, current, mark]
    return differing


def _caller_context(f=None, args=(), kwargs=None):
    """The caller's settings for one offloaded call of `f` with `args` and
    `kwargs`, or `_Refused(why)` when one of them cannot be set in the
    worker."""
    np = sys.modules.get("numpy")
    numpy = None
    if np is not None and hasattr(np, "geterr"):
        errors, printing, call = _numpy_settings(np)
        if call is not None:
            return _Refused("numpy error callback cannot travel")
        numpy = (errors, printing)
    dec = sys.modules.get("decimal")
    decimal = _decimal_settings(dec.getcontext()) if dec is not None else None
    pd = sys.modules.get("pandas")
    try:
        pandas = _pandas_options(pd) if pd is not None else None
    except Exception:
        return _Refused("pandas options cannot be read")
    special = sys.modules.get("scipy.special")
    try:
        scipy = special.geterr() if special is not None else None
    except Exception:
        return _Refused("scipy.special error settings cannot be read")
    settings = (
        numpy,
        decimal,
        (warnings.defaultaction, list(warnings.filters)),
        pandas,
        _interpreter_settings(),
        scipy,
    )
    process = _process_context()
    if type(process) is _Refused:
        return process
    replaced = _builtins_replaced()
    if type(replaced) is _Refused:
        return replaced
    around = (process, _module_states(f, args, kwargs), replaced)
    try:
        sent = _SENT_CONTEXT
        if sent and _same_around(sent[2], around) and sent[0] == settings:
            return sent[1]
    except Exception:
        pass
    try:
        from cloudpickle import dumps

        made = dumps(settings + around)
    except Exception:
        return _Refused("a setting cannot be pickled")
    # Kept as a copy: a setting may hold the caller's own mutable object (a
    # formatter dict handed to numpy), and a change made inside it must not
    # compare equal to what was sent. (What is around the call is read into
    # copies of its own already.)
    try:
        import copy

        _SENT_CONTEXT[:] = [copy.deepcopy(settings), made, around]
    except Exception:
        _SENT_CONTEXT[:] = []
    return made


def _same_around(a, b):
    # The process, the modules' data and the replaced builtins as sent: the
    # environment and the modules' readings are the same objects while
    # they stand (each reader keeps its reading).
    return a[0][0] is b[0][0] and a[0][1:] == b[0][1:] and a[1] is b[1] and a[2] == b[2]


_INT_DIGITS = getattr(sys, "get_int_max_str_digits", None)
_PATHS_SEEN = [None, None]  # [sys.path as last read, the directories it named]


def _interpreter_settings():
    # (recursion limit, integer string-conversion limit or None, the
    # directories on the import path): what the caller set at run time
    # that the worker, started once, would not have.
    digits = _INT_DIGITS() if _INT_DIGITS is not None else None
    path = tuple(sys.path)
    seen = _PATHS_SEEN
    if seen[0] != path:
        import os

        # The program's own directories, as the worker's start takes them:
        # not the interpreter's or the installed packages', nor this
        # package's, which never travels.
        package = getattr(sys.modules.get("nubera"), "__file__", None)
        own = os.path.dirname(os.path.dirname(package)) if type(package) is str else None
        rule = getattr(sys.modules.get("nubera.overflow"), "_library", None)
        dirs = []
        for entry in path:
            if type(entry) is str:
                entry = os.path.abspath(entry or os.curdir)
                if entry == own or entry in dirs:
                    continue
                if rule is not None and rule.library_file(os.path.join(entry, "__init__.py")):
                    continue
                dirs.append(entry)
        seen[:] = [path, tuple(dirs)]
    return (sys.getrecursionlimit(), digits, seen[1])


def _numpy_marks(np):
    # numpy's own records of its error and print settings, when it keeps
    # them in context variables: the error object (never changed in place:
    # each change sets a new one) and the print options' dict. None when
    # this numpy keeps them otherwise.
    held = _NUMPY_VARS.get(np, False)
    if held is False:
        held = _NUMPY_VARS[np] = _numpy_vars()
    if held is None:
        return None
    printing = held[1].get()
    return (held[0].get(), printing) if type(printing) is dict else None


_NUMPY_VARS = {}  # numpy -> (its error variable, its print variable) or None


def _numpy_vars():
    import contextvars

    errors = getattr(sys.modules.get("numpy._core._ufunc_config"), "_extobj_contextvar", None)
    printing = getattr(sys.modules.get("numpy._core.printoptions"), "format_options", None)
    if type(errors) is not contextvars.ContextVar or type(printing) is not contextvars.ContextVar:
        return None
    return errors, printing


# [numpy, its error variable, its print variable, the objects they held,
# a copy of the print dict, what was read]
_NUMPY_READ = []


def _numpy_settings(np):
    """numpy's `(geterr(), get_printoptions(), geterrcall())`, read again
    only when its records of them (`_numpy_marks`) changed. The dicts are
    shared: not to be changed."""
    seen = _NUMPY_READ
    if seen and seen[0] is np:
        _, errors, printing, errors_held, printing_held, printing_copy, read = seen
        if (
            printing.get() is printing_held
            and errors.get() is errors_held
            and printing_held == printing_copy
        ):
            return read
    marks = _numpy_marks(np)
    read = (np.geterr(), np.get_printoptions(), np.geterrcall())
    if marks is not None and _numpy_marks(np) == marks:
        errors, printing = _NUMPY_VARS[np]
        seen[:] = [np, errors, printing, marks[0], marks[1], dict(marks[1]), read]
    return read


_SENT_CONTEXT = []  # [the settings last sent, their pickled form]
_READ_CONTEXT = []  # in the worker: [the pickled settings last read, them]


def _read_context(made):
    # The settings as sent, with the worker's form of the warning filters.
    if made is None:
        return None
    if _READ_CONTEXT and _READ_CONTEXT[0] == made:
        return _READ_CONTEXT[1]
    from pickle import loads

    numpy, decimal, (default, filters), pandas, interpreter, scipy, *around = loads(made)
    process, modules, replaced = around
    # Loaded before any replacement is set: an original builtin they hold
    # is this worker's own.
    replaced = loads(replaced) if replaced is not None else None
    mapped = [(_worker_filter(f[0]),) + tuple(f[1:]) for f in filters]
    context = (
        numpy,
        decimal,
        (_worker_filter(default), mapped),
        pandas,
        interpreter,
        scipy,
        process,
        modules,
        replaced,
    )
    _READ_CONTEXT[:] = [made, context]
    return context


def _worker_filter(action):
    # The worker records every warning the caller's filters would show; the
    # caller's own filters and registry then decide how often it shows.
    return action if action in ("error", "ignore") else "always"


def _set_context(context, undo):
    # Sets the caller's settings; gives numpy's as they then read, the
    # decimal context made and scipy.special's error settings (None for what
    # was not carried).
    numpy, decimal_context, _, pandas, interpreter, scipy = context[:6]
    set_numpy = set_decimal = None
    _set_interpreter(interpreter, undo)
    if numpy is not None:
        np = sys.modules.get("numpy")  # imported only where not loaded yet
        if np is None:
            import numpy as np

        errors, printing = numpy
        had, was, _ = _numpy_settings(np)
        set_numpy = (had, was)
        same_errors, same_printing = _numpy_same(had, was, errors, printing)
        if not same_errors:
            undo.append((lambda o: np.seterr(**o), np.seterr(**errors)))
        if not same_printing:
            np.set_printoptions(**printing)
            undo.append((lambda o: np.set_printoptions(**o), was))
        if not (same_errors and same_printing):
            set_numpy = _numpy_settings(np)[:2]  # as numpy reads them once set
    if decimal_context is not None:
        decimal = sys.modules.get("decimal")
        if decimal is None:
            import decimal

        held = decimal.getcontext()
        form = _decimal_form(decimal, decimal_context)
        if not _decimal_has(held, decimal_context, form):
            undo.append((decimal.setcontext, held))
            decimal.setcontext(_decimal_made(decimal, decimal_context))
            held = decimal.getcontext()
        set_decimal = (held, decimal_context, form)
    if pandas:
        import pandas as pd

        for key, value in pandas.items():
            undo.append((lambda kv: pd.set_option(*kv), (key, pd.get_option(key))))
            pd.set_option(key, value)
    if scipy is not None:
        special = sys.modules.get("scipy.special")  # imported only where not loaded yet
        if special is None:
            import scipy.special as special

        had = special.geterr()
        if had != scipy:
            special.seterr(**scipy)
            undo.append((lambda o: special.seterr(**o), had))
    return set_numpy, set_decimal, scipy


def _set_interpreter(settings, undo):
    # The caller's recursion and integer-digit limits, and the directories
    # of its import path this worker lacks (at the end, as the worker has
    # the caller's project directories), for the call.
    limit, digits, dirs = settings
    was = sys.getrecursionlimit()
    if limit != was:
        sys.setrecursionlimit(limit)
        undo.append((sys.setrecursionlimit, was))
    if digits is not None and _INT_DIGITS is not None:
        was = _INT_DIGITS()
        if digits != was:
            sys.set_int_max_str_digits(digits)
            undo.append((sys.set_int_max_str_digits, was))
    missing = [d for d in dirs if d not in sys.path]
    if missing:
        import os

        missing = [d for d in missing if os.path.isdir(d)]
    if missing:
        path = sys.path
        path.extend(missing)
        undo.append((_drop_paths, (path, missing)))


def _drop_paths(added):
    path, missing = added
    for d in missing:
        try:
            path.remove(d)
        except ValueError:
            pass


def _decimal_made(decimal, settings):
    # A context of this decimal with the caller's `settings`.
    prec, rounding, emin, emax, capitals, clamp, traps = settings
    return decimal.Context(
        prec, rounding, emin, emax, capitals, clamp, [], [k for k, v in traps.items() if v]
    )


# `_decimal_form`, kept for the same caller's settings (as `_read_context`
# keeps them) and decimal; the guards keep `settings` alive, so its
# identity stays its own.
_DECIMAL_FORM = Kept()  # (library.py)


def _decimal_form(decimal, settings):
    # The caller's decimal settings as a context of this decimal and its
    # settings but the traps, made once for the same settings; None where
    # such a context does not read back as the settings.
    return _DECIMAL_FORM.get((settings, decimal), _decimal_form_now, decimal, settings)


def _decimal_form_now(decimal, settings):
    try:
        made = _decimal_made(decimal, settings)
        return (made, settings[:6]) if _decimal_settings(made) == settings else None
    except Exception:
        return None


def _decimal_has(c, settings, form):
    # Whether the decimal context `c` has `settings` (`_decimal_settings`):
    # its traps compared with those of a context that has them, as decimal
    # compares two sets of signals, without copying them out.
    if form is None or type(c) is not type(form[0]):
        return _decimal_settings(c) == settings
    return (
        c.traps == form[0].traps
        and (c.prec, c.rounding, c.Emin, c.Emax, c.capitals, c.clamp) == form[1]
    )


_NUMPY_SAME = Kept()  # (library.py) how the four readings compared


def _numpy_same(had, was, errors, printing):
    # Whether numpy's error settings and print options are the caller's:
    # compared once for the same four readings (each kept, never changed:
    # numpy's as `_numpy_settings` holds them, the caller's as
    # `_read_context` holds them); a new reading on either side is compared
    # afresh.
    return _NUMPY_SAME.get((had, was, errors, printing), _compared, had, was, errors, printing)


def _compared(had, was, errors, printing):
    return (had == errors, was == printing)


class _NoLogger:
    level = 1
    handlers = ()

    def addHandler(self, handler):
        pass

    def removeHandler(self, handler):
        pass

    def setLevel(self, level):
        pass


class _Records:
    # A handler on the worker's root logger for the call: keeps what the
    # caller makes each record again from, for its loggers of the same
    # names (records.py).
    level = 0

    def __init__(self, events):
        self.events = events

    def handle(self, record):
        self.events.logged.append(_record_fields(record))  # (records.py)
        self.events.note("l")
        return True


def _context_call(context, _f, _a, _k):
    # (result, events): the call under the caller's settings, and what it
    # warned, logged or raised (None when it did none of these).
    _globals_as_in_caller(_f)
    made = context
    context = _read_context(context)
    if context is not None:
        # Set by `_as_in_caller` for this call already, or set now.
        if _PREPARED[0] is made:
            _PREPARED[0] = None
        else:
            why = _set_around(context)
            if why is not None:
                return _states_refused(why), None
    established = (None, None, None)
    events = _Events()
    undo = []
    # Records are taken once the worker has logging: one the call logs while
    # first importing it goes to logging's own last resort, the standard
    # error stream, which the caller prints.
    logging = sys.modules.get("logging")
    root = _NoLogger() if logging is None else logging.getLogger()
    records = _Records(events)
    level = root.level
    action = warnings.defaultaction
    result = None
    added = ()
    # As `warnings.catch_warnings(record=True)` does, in fewer steps: the
    # filters are a list of the call's own, warnings are kept for the
    # caller, and all is put back after it.
    held = (warnings.filters, warnings.showwarning, warnings._showwarnmsg_impl)
    try:
        try:
            if context is not None:
                # The list sent stays as it came: what the call does to its
                # copy is compared with it.
                warnings.defaultaction, then = context[2]
                warnings.filters = list(then)
            else:
                warnings.filters = held[0][:]
                then = list(warnings.filters)
            # In front, for the engine's frames above the function: what is
            # attributed to them reaches `keep_warning` (see there).
            events.beyond_filter = ("always", None, Warning, __name__, 0)
            then = [events.beyond_filter] + then
            warnings.filters.insert(0, events.beyond_filter)
            warnings.showwarning = warnings._showwarning_orig
            warnings._showwarnmsg_impl = events.keep_warning
            warnings._filters_mutated()
            if context is not None:
                established = _set_context(context, undo)
                if context[8]:
                    _set_builtins(context[8], undo)
            _root_handling(logging, root, records, 1)
            handlers = list(root.handlers)
            filters = (warnings.defaultaction, then, warnings.showwarning)
            try:
                result = _f(*_a, **_k)
            except BaseException as exc:  # an interrupt the call raises is its outcome too
                _keep_raised(events, exc)
            finally:
                # A setting the call changed would be lost with the undoing.
                added = _filters_added(filters)
                if (
                    root.level != 1
                    or root.handlers != handlers
                    or added is None
                    or _settings_changed(filters, established)
                    or (context is not None and context[8] and _builtins_changed(context[8]))
                ):
                    result, events = _Refused(_CHANGED_SETTINGS), None
                elif events.undecided:
                    result, events = _Refused(_UNDECIDED_WARNING), None
                elif context is not None and _loaded_in_call() is not None:
                    result, events = _states_refused(_LOADED_FRESH), None
                _root_handling(logging, root, records, level, False)
        finally:
            warnings.filters, warnings.showwarning, warnings._showwarnmsg_impl = held
            warnings._filters_mutated()
    finally:
        warnings.defaultaction = action
        for put_back, value in reversed(undo):
            put_back(value)
    if added:
        # Filters added during the call stay, in front of the worker's own,
        # as they would in the plain run: the state check then tells those a
        # module made as it first loaded from those the call made itself.
        front, back = added
        warnings.filters[:0] = front
        warnings.filters.extend(back)
        warnings._filters_mutated()
    if events is None or (events.raised is None and not events.warned and not events.logged):
        return result, None
    return result, events


def _root_handling(logging, root, handler, level, add=True):
    # `root.addHandler(handler)` (or `removeHandler`), then
    # `root.setLevel(level)`, as they do, in one hold of logging's lock: the
    # handler put in or taken out, the level set, and what each logger keeps
    # of what it passes emptied.
    lock = None if logging is None else getattr(logging, "_lock", None)
    if lock is None:
        (root.addHandler if add else root.removeHandler)(handler)
        root.setLevel(level)
        return
    kind = logging.Logger
    with lock:
        handlers = root.handlers
        if add:
            if handler not in handlers:
                handlers.append(handler)
        elif handler in handlers:
            handlers.remove(handler)
        root.level = level
        manager = root.manager
        for logger in manager.loggerDict.values():
            if isinstance(logger, kind):
                logger._cache.clear()
        manager.root._cache.clear()


_CHANGED_SETTINGS = "the call changed a process-wide setting"
_UNDECIDED_WARNING = "a warning's filters depend on the caller's frame it is attributed to"


def _filters_added(filters):
    # The filters added during the call, as (in front, at the end) of those
    # set for it; None when one of those was removed or moved, or one was
    # put among them (no undoing could keep such a change).
    then = filters[1]
    now = warnings.filters
    if now == then:
        return ()
    if not then:
        return list(now), []
    try:
        start = now.index(then[0])
    except ValueError:
        return None
    if now[start : start + len(then)] != then:
        return None
    return now[:start], now[start + len(then) :]


def _settings_changed(filters, established):
    # Whether the call changed a setting that the undoing would hide: the
    # warnings filters, and numpy's, decimal's and scipy.special's settings
    # as they were set.
    default, then, shown = filters
    if warnings.defaultaction != default:
        return True
    if warnings.showwarning is not shown:  # `logging.captureWarnings`, say
        return True
    numpy, decimal, scipy = established
    if numpy is not None:
        now = _numpy_settings(sys.modules["numpy"])
        if (now[0] is not numpy[0] or now[1] is not numpy[1]) and now[:2] != numpy:
            return True
    if decimal is not None:
        c = sys.modules["decimal"].getcontext()
        if c is not decimal[0] or not _decimal_has(c, decimal[1], decimal[2]):
            return True
    if scipy is not None and sys.modules["scipy.special"].geterr() != scipy:
        return True
    return False


def _decimal_settings(c):
    return (c.prec, c.rounding, c.Emin, c.Emax, c.capitals, c.clamp, c.traps.copy())


def _keep_raised(events, exc):
    # The function raised here: the worker's copy of the world is not the
    # caller's, so its exception may be the copy's alone. Nothing of the call
    # goes back but a line saying what it raised, and the caller runs it.
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename == _context_call.__code__.co_filename:
        tb = tb.tb_next
    if tb is None:
        raise exc  # not raised inside the function: the call itself failed
    try:
        text = f"{type(exc).__name__}: {exc}"
    except Exception:
        text = type(exc).__name__
    events.raised = text[:500]


def _warn_again(message, category, filename, lineno, module, file, beyond=0):
    # As the warning was issued in the caller's module that issued it in the
    # worker: its filters, its once-per-location registry, its file. One
    # issued past the function's own frames is the caller's frame that far
    # above the call.
    if beyond:
        return _warn_above(message, category, beyond)
    if file and type(file) is str and filename != file and filename.startswith("<"):
        filename = file  # code that travelled by value
    space = getattr(sys.modules.get(module) if type(module) is str else None, "__dict__", None)
    if type(space) is dict and space.get("__file__") != filename:
        space = None
    if type(space) is dict:
        registry = space.setdefault("__warningregistry__", {})
        warnings.warn_explicit(
            message, category, filename, lineno, space.get("__name__"), registry, space
        )
    else:
        warnings.warn_explicit(message, category, filename, lineno)


def _warn_above(message, category, beyond):
    # As `warnings.warn` finds its frame: the call site is the first frame
    # that is not this module's (the engine has none other in the caller),
    # then `beyond - 1` frames above it; past the last, `sys`.
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename == _warn_above.__code__.co_filename:
        frame = frame.f_back
    for _ in range(beyond - 1):
        if frame is None:
            break
        frame = frame.f_back
    if frame is None:
        space, filename, lineno = sys.__dict__, "sys", 1
    else:
        space, filename, lineno = frame.f_globals, frame.f_code.co_filename, frame.f_lineno
    registry = space.setdefault("__warningregistry__", {})
    module = space.get("__name__", "<string>")
    warnings.warn_explicit(message, category, filename, lineno, module, registry)


def _replay_outcome(events, func, upto=None):
    """Issues the call's warnings and log records in the caller, in the order
    they came: those not yet issued, up to the count `upto` (None: all)."""
    order = events.order
    end = len(order) if upto is None else min(upto, len(order))
    done = events.replayed
    if done >= end:
        return
    # How many of those replayed were warnings, and what made the records
    # again, kept from the last round: a call that prints between its
    # records is replayed a mark at a time, and counting them again at each
    # would cost the square of their number (the records of one call are
    # made again alike, whichever round they come in).
    counted = events.__dict__.get("replaying")
    if counted is not None and counted[0] == done:
        warned, again = counted[1], counted[2]
    else:
        warned, again = sum(1 for kind in order[:done] if kind == "w"), None
    logged = done - warned
    try:
        for kind in order[done:end]:
            events.replayed += 1
            if kind == "w":
                warned += 1
                _warn_again(*events.warned[warned - 1])
            else:
                logged += 1
                if again is None:
                    again = _RecordsAgain()  # (records.py)
                again.log(events.logged[logged - 1])
    finally:
        events.replaying = (events.replayed, warned, again)
