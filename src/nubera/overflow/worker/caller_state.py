# The caller's process and program around a call, the part of its context
# (context.py) a worker started once would not have: read in the caller
# (`_process_context`, `_module_states`, `_builtins_replaced`) and set in the
# worker before the state check's first reading (`_as_in_caller`), where the
# program modules' values that cannot travel are compared (`_modules_differ`).
# Compiled after context.py into the shims' module; standard library only.
import builtins as _builtins
import os
import sys
import time as _time

# ---- the process around the call, in the caller

# [os.environ's table, a view of its version tag, the tag, a copy of it]
_ENVIRON_SEEN = [None, None, None, None]
_MASK_SEEN = [0o022]  # the umask as last read


def _process_context():
    """(the environment's table, the working directory, the umask, the time
    zone as `time.tzset` last set it), or `_Refused` when the working
    directory cannot be read. The table is the same object while it stands."""
    try:
        cwd = os.getcwd()
    except OSError:
        return _Refused("the working directory cannot be read")
    # Set to what it was last time, which gives what it is: while it stays,
    # the umask never holds another value, even for an instant.
    last = _MASK_SEEN[0]
    mask = os.umask(last)
    if mask != last:
        os.umask(mask)
        _MASK_SEEN[0] = mask
    time = _time
    zone = (time.tzname, time.timezone, time.altzone, time.daylight)
    return (_environ_table(), cwd, mask, zone)


def _environ_table():
    data = getattr(os.environ, "_data", None)
    if type(data) is not dict:
        data = dict(os.environ)
    seen = _ENVIRON_SEEN
    if seen[0] is data and seen[1] is not None and seen[1].value == seen[2]:
        return seen[3]
    view = version_view(data)  # (library.py)
    tag = None if view is None else view.value
    table = dict(data)
    if seen[3] == table:
        table = seen[3]
    seen[:] = [data, view, tag, table]
    return table


# ---- the program's modules, in the caller

# [sys.modules, a view of its version tag, the tag, the program's modules,
# the same by name]
_MODULES_SEEN = [None, None, None, (), {}]
# module name -> (module, its dict, view of the dict's tag, the tag, the
# reading, marks of the dict trees in it, (live, copy) of its other
# containers, the digests of the values kept while the namespace stands,
# (name, value) of those digested again at each call, the program modules
# its values name)
_MODULE_READINGS = {}
# module name -> (the walk its digests were made from, (name, value,
# digest) of those digested again, the digests)
_MODULE_DIGESTS = {}
_STATES_SENT = [()]  # the last tuple of readings made
_DATA_MOST = 4096  # values in one module's plain data, at most
_CONTAINERS = (tuple, list, dict, set, frozenset)
# The program modules the caller reads for a call: those a call sent so far
# names (the worker loads them to unpickle it) and those a worker told it
# holds. Only a worker that holds a module reads what was sent of it, and a
# worker that holds one the caller did not read refuses the call and names
# it (`_want_states`): reading every module at each call, its values that
# may change inside themselves pickled again, would cost every call for
# modules no worker has.
_WANTED = set()
# This process and this copy of the code: a worker whose mark is the
# caller's runs the call in the caller's own process, on the caller's own
# modules (a test's client that runs it in place), which no reading could
# show otherwise.
_PROCESS_MARK = (os.getpid(), os.urandom(16))


def _module_states(f=None, args=(), kwargs=None):
    """((module name, {name: value}, {name: digest}) for each of the
    program's modules the caller has loaded, but `__main__`, whose functions
    carry their globals): the values of its namespace that are plain data
    (atoms, and tuples, lists, dicts and sets of plain data), as copies, and
    a digest of each other value as the transport pickles it (None where it
    cannot be pickled), for the worker to show its own the same. For a call
    of `f`, a module no worker is known to hold and neither `f` nor its
    arguments (`args`, `kwargs`) name is
    (module name, None, `_PROCESS_MARK`): unread, which a worker that holds
    it refuses the call for. The same tuple while none of them changed."""
    mods = _program_modules()
    if not mods:
        return ()
    if f is not None:
        _want_named(f)
        # A function sent by value among them brings the globals it names,
        # an object its class.
        for a in (
            *(args if type(args) in (tuple, list) else ()),
            *(kwargs.values() if type(kwargs) is dict else ()),
        ):
            if type(a) not in ATOMS:
                _want_named(a if type(a) is _FunctionType or isinstance(a, type) else type(a))
    wanted = _WANTED
    states = []
    for mod in mods:
        name = mod.__name__
        if f is not None and name not in wanted:
            states.append((name, None, _PROCESS_MARK))
            continue
        walk = _module_walk(mod)
        digests = _module_digests(name, walk) if walk[8] else walk[7]
        if walk[4] or digests:
            states.append((name, walk[4], digests))
    last = _STATES_SENT[0]
    if len(last) == len(states):
        for i, state in enumerate(states):
            if last[i][0] != state[0] or last[i][1] is not state[1] or last[i][2] is not state[2]:
                break
        else:
            return last
    states = tuple(states)
    _STATES_SENT[0] = states
    return states


def _want_states(names):
    # The program modules a worker holds that the caller did not read.
    _WANTED.update(n for n in names if type(n) is str)


def _want_named(f):
    # The module of the function called, the program modules its code names
    # of its globals, and those these name in turn: the worker loads them
    # as it unpickles the call. (A first filter only: the worker checks
    # each module it holds.)
    f = getattr(f, "__func__", f)
    wrapper = _WRAPPER or _engine_wrapper()
    if wrapper and type(f) is wrapper[0]:
        try:
            todo = [wrapper[1](f)[0]]
        except Exception:
            todo = []
    else:
        try:
            todo = [getattr(f, "__module__", None)]
        except Exception:
            return
        space = getattr(f, "__globals__", None) if type(f) is _FunctionType else None
        code = getattr(f, "__code__", None)
        if type(space) is dict and type(code) is _CodeType:
            tag = dict_version(space)  # (library.py)
            if tag is not None and _NAMED_SEEN.get(code) == tag:
                if todo[0] in _WANTED:
                    return  # what its globals name was wanted when they last stood
            else:
                if tag is not None:
                    if len(_NAMED_SEEN) >= _NAMED_MOST:  # code made afresh again and again
                        _NAMED_SEEN.clear()
                    _NAMED_SEEN[code] = tag
                todo.extend(_named_modules(space, code))
    by_name = _MODULES_SEEN[4]
    while todo:
        name = todo.pop()
        if type(name) is not str or name in _WANTED or name not in by_name:
            continue
        _WANTED.add(name)
        todo.extend(_module_walk(by_name[name])[9])


def _named_modules(space, code):
    # The modules of what the code names of its globals, as pickled by name.
    found = []
    for name in code_names(code):  # (library.py)
        ref = _pickled_reference(space.get(name))
        if ref is not None:
            found.append(ref[1] if ref[0] == "module" else ref[0])
    return found


_CodeType = type(_want_named.__code__)
# code of a function called or sent -> its globals' version tag when what
# they name was last wanted. The tag alone stands for the globals: no other
# dict, nor this one after a change, ever has it; and holding them would
# keep the program's namespace (its `__main__`) alive past its exit.
_NAMED_SEEN = {}
_NAMED_MOST = 4096


def _program_modules():
    loaded = sys.modules
    seen = _MODULES_SEEN
    if seen[0] is loaded and seen[1] is not None and seen[1].value == seen[2]:
        return seen[3]
    view = version_view(loaded)
    tag = None if view is None else view.value
    found = []
    for name, mod in tuple(loaded.items()):
        if name == "__main__" or type(mod) is not _ModuleType or name.partition(".")[0] == "nubera":
            continue
        # Under its own name only: a module that is another's alias, or made
        # from text, is none of the program's files.
        space = getattr(mod, "__dict__", None)
        if type(space) is not dict or space.get("__name__") != name:
            continue
        if type(space.get("__file__")) is str and program_module(mod):  # (library.py)
            found.append(mod)
    seen[:] = [loaded, view, tag, tuple(found), {m.__name__: m for m in found}]
    return seen[3]


_ModuleType = type(sys)


def _module_walk(mod):
    # The module's namespace read: its plain data, the digests of values
    # that stand while it does, and those that may change inside themselves;
    # kept while its dict's tag and the plain data stand.
    name = mod.__name__
    space = mod.__dict__
    kept = _MODULE_READINGS.get(name)
    if kept is not None and kept[0] is mod and kept[1] is space and kept[2] is not None:
        view, tag, marks, loose = kept[2], kept[3], kept[5], kept[6]
        if (
            view.value == tag
            and all(_tree_same(m) for m in marks)
            and all(_same_data(live, copy) for live, copy in loose)
        ):
            return kept
    view = version_view(space)
    tag = None if view is None else view.value
    import copy

    reading, marks, loose, digests, redone, names = {}, [], [], {}, [], set()
    budget = [_DATA_MOST]
    for key, value in tuple(space.items()):
        if type(key) is not str or (key[:2] == "__" and key[-2:] == "__"):
            continue
        t = type(value)
        if t in ATOMS:
            reading[key] = value
        elif t in _CONTAINERS and _plain_data(value, budget):
            reading[key] = copy.deepcopy(value)
            mark = _tree_mark(value) if t is dict and _tree_mark is not None else None
            if mark is not None:
                marks.append(mark)
            elif t is not tuple and t is not frozenset:
                loose.append((value, reading[key]))
        else:
            ref = _pickled_reference(value)
            if ref is None:
                # May change inside itself (an array, an object's
                # attributes) while the namespace stands: digested when a
                # worker holds the module, at each call.
                redone.append((key, value))
            else:
                digests[key] = _digest(value)
                names.add(ref[1] if ref[0] == "module" else ref[0])
    if kept is not None and _same_data(kept[4], reading):
        reading = kept[4]
    if kept is not None and kept[7] == digests:
        digests = kept[7]
    walk = (
        mod,
        space,
        view,
        tag,
        reading,
        tuple(marks),
        tuple(loose),
        digests,
        tuple(redone),
        tuple(names),
    )
    _MODULE_READINGS[name] = walk
    return walk


def _module_digests(name, walk):
    # The walk's digests with those of its values digested again now; the
    # same dict while none of them changed.
    kept = _MODULE_DIGESTS.get(name)
    if kept is not None and kept[0] is walk:
        if all(_digest(value) == digest for _, value, digest in kept[1]):
            return kept[2]
    digests = dict(walk[7])
    redone = []
    for key, value in walk[8]:
        digests[key] = digest = _digest(value)
        redone.append((key, value, digest))
    if kept is not None and kept[2] == digests:
        digests = kept[2]
    _MODULE_DIGESTS[name] = (walk, tuple(redone), digests)
    return digests


_PICKLING = []  # [the digests' pickler, cloudpickle's lookup of a name], once


def _digest(value):
    # The value as the transport pickles it, hashed: a function, class or
    # module found where it is named by that name alone (the engine's
    # wrapper of a function found there as the function, which it pickles
    # as), anything else by its pickle. One that cannot be pickled (a lock,
    # a generator) by its class alone: no call can take it along, and the
    # state check refuses a call that reads what it cannot read. None
    # without the transport's pickler, which no value is shown the same as.
    name = _pickled_reference(value)
    if name is None:
        pickler = _PICKLING[0] if _PICKLING else _pickling()[0]
        if pickler is None:
            return None
        import io

        out = io.BytesIO()
        try:
            pickler(out, protocol=5).dump(value)
            made = out.getvalue()
        except Exception:
            t = type(value)
            name = ("cannot be pickled", t.__module__, t.__qualname__)
    if name is not None:
        made = repr(name).encode()  # no pickle begins so
    import hashlib

    return hashlib.blake2b(made, digest_size=20).digest()


def _pickling():
    if not _PICKLING:
        try:
            from cloudpickle import Pickler
            from cloudpickle import cloudpickle as cp
        except ImportError:
            return None, None
        parent = Pickler.reducer_override

        class Digesting(Pickler):
            # cloudpickle's pickler, but a function, class or module held
            # anywhere in the value that is found under its name is written
            # as that name, whether or not its module is sent by value at
            # the moment (the engine has the called function's module so
            # while the call is away).
            def reducer_override(self, obj):
                t = type(obj)
                if (
                    t is _FunctionType
                    or t is _ModuleType
                    or isinstance(obj, type)
                    or (_WRAPPER and t is _WRAPPER[0])
                ):
                    name = _pickled_reference(obj)
                    if name is not None and name[0] != "builtins":
                        return str, (repr(name),)
                return parent(self, obj)

        _PICKLING[:] = [Digesting, getattr(cp, "_lookup_module_and_qualname", None)]
    return _PICKLING


def _pickled_reference(value):
    # (module, qualified name) of a value the transport pickles by name
    # alone, else None. Its digest then stands while the namespace that
    # holds it does.
    t = type(value)
    wrapper = _WRAPPER or _engine_wrapper()
    if wrapper and t is wrapper[0]:
        try:
            return wrapper[1](value)
        except Exception:
            return None
    if not (t is _FunctionType or t is _ModuleType or isinstance(value, type)):
        return None
    # Found under its name whether or not its module is sent by value (the
    # engine has the called function's module so while the call is away):
    # the worker's value found there is then made from the same file.
    try:
        if t is _ModuleType:
            name = value.__name__
            return ("module", name) if sys.modules.get(name) is value else None
        lookup = (_PICKLING or _pickling())[1]
        found = lookup(value) if lookup is not None else None
        return None if found is None else (found[0].__name__, found[1])
    except Exception:
        return None


# [the engine's wrapper type of a program's function, the name it pickles
# under], once the engine is loaded here (the caller; never the worker).
_WRAPPER = []


def _engine_wrapper():
    engine = sys.modules.get("nubera.overflow")
    found = [getattr(engine, "_OverflowCallable", None), getattr(engine, "_pickled_name", None)]
    if found[0] is not None and found[1] is not None:
        _WRAPPER[:] = found
    return _WRAPPER


_FunctionType = type(_digest)


def _plain_data(value, budget):
    # Atoms, and the built-in containers of plain data, `budget[0]` values
    # at most in all.
    budget[0] -= 1
    if budget[0] < 0:
        return False
    t = type(value)
    if t in ATOMS:
        return True
    if t is dict:
        return all(_plain_data(k, budget) and _plain_data(v, budget) for k, v in value.items())
    if t in _CONTAINERS:
        return all(_plain_data(v, budget) for v in value)
    return False


def _same_data(a, b):
    # Whether two values of plain data are the same, type for type (1 and
    # 1.0 are not; a float by its bits).
    t = type(a)
    if t is not type(b):
        return False
    if t is float:
        return a == b and str(a) == str(b) or (a != a and b != b)
    if t is dict:
        return len(a) == len(b) and all(k in b and _same_data(v, b[k]) for k, v in a.items())
    if t is list or t is tuple:
        return len(a) == len(b) and all(_same_data(x, y) for x, y in zip(a, b))
    try:
        return bool(a == b)
    except Exception:
        return False


# ---- the builtins the caller replaced, in the caller

_REPLACED = Kept()  # (library.py) the names, by the builtins' version tag
_SITE_NAMES = frozenset(("help", "copyright", "credits", "license", "exit", "quit"))


def _builtins_replaced():
    """The builtins the caller replaced or added, pickled (each time: a
    replacement's globals may change), None when there are none, or
    `_Refused` when one cannot travel."""
    table = _builtins.__dict__
    names = _REPLACED.tagged(table, _replaced_names, _builtins)
    if not names:
        return None
    try:
        return _builtins_pickled({n: table[n] for n in names if n in table}, _builtins)
    except Exception:
        return _Refused("a builtin the caller replaced cannot travel")


def _replaced_names(builtins):
    found = []
    for name, value in tuple(builtins.__dict__.items()):
        if name == "_" or (
            name[:2] == "__" and name[-2:] == "__" and name not in ("__import__", "__build_class__")
        ):
            continue
        if not _pristine(builtins, name, value):
            found.append(name)
    return tuple(found)


def _pristine(builtins, name, value):
    # As the interpreter made it: a function written in C of a module under
    # its own name (`open` is io's), a class of its own (under an old name
    # too: `IOError`), its constants, `site`'s helpers.
    t = type(value)
    if t is _BUILTIN_FUNCTION:
        held = getattr(value, "__self__", None)
        if type(held) is _BUILTIN_FUNCTION and value.__name__ == name:
            # The engine's own pass-through of the import statement in this
            # process holds the function it passes to.
            return _pristine(builtins, name, held)
        return type(held) is _ModuleType and value.__name__ == name
    if isinstance(value, type):
        return value.__module__ == "builtins" and (
            not made_at_run_time(value) or value.__name__ == name
        )
    if name in _CONSTANTS:
        return value is _CONSTANTS[name]
    return name in _SITE_NAMES and t.__module__ == "_sitebuiltins"


_CONSTANTS = {
    "None": None,
    "True": True,
    "False": False,
    "Ellipsis": ...,
    "NotImplemented": NotImplemented,
}
_BUILTIN_FUNCTION = type(len)
_BUILTINS_PICKLER = []  # the pickler class, made once


def _builtins_pickled(entries, builtins):
    # By the transport's pickler, but an original builtin a replacement
    # holds (the print it wraps) goes by its name in the worker's builtins
    # as they are before the replacements are set: here its name now gives
    # the replacement.
    import io

    if not _BUILTINS_PICKLER:
        from cloudpickle import Pickler

        class _BuiltinsPickler(Pickler):
            def reducer_override(self, obj):
                if (
                    type(obj) is _BUILTIN_FUNCTION
                    and getattr(obj, "__self__", None) is builtins
                    and builtins.__dict__.get(obj.__name__) is not obj
                ):
                    return getattr, (builtins, obj.__name__)
                return super().reducer_override(obj)

        _BUILTINS_PICKLER.append(_BuiltinsPickler)
    out = io.BytesIO()
    _BUILTINS_PICKLER[0](out, protocol=5).dump(entries)
    return out.getvalue()


# ---- the process and the modules' data, set in the worker

_PREPARED = [None]  # the context `_as_in_caller` set for the call about to run


def _as_in_caller(made, f):
    # Before the state check's first reading: the function's globals as the
    # caller's, and the process and the modules' data the caller sent.
    _globals_as_in_caller(f)
    context = _read_context(made)
    if context is not None and _set_around(context) is None:
        _PREPARED[0] = made


def _set_around(context):
    # None once set, else why they cannot be.
    why = _set_process(context[6])
    if why is None:
        _set_modules(context[7])
        why = _modules_differ(context[7])
    return why


def _set_process(process):
    env, cwd, mask, zone = process
    data = getattr(os.environ, "_data", None)
    if type(data) is dict and data != env:
        decode_key = os.environ.decodekey
        decode = os.environ.decodevalue
        for key in [k for k in data if k not in env]:
            del os.environ[decode_key(key)]
        for key, value in env.items():
            if data.get(key) != value:
                os.environ[decode_key(key)] = decode(value)
    try:
        here = os.getcwd()
    except OSError:
        here = None
    if here != cwd:
        try:
            os.chdir(cwd)
        except OSError:
            return "the caller's working directory cannot be entered"
    os.umask(mask)
    time = _time
    if (time.tzname, time.timezone, time.altzone, time.daylight) != zone:
        if getattr(time, "tzset", None) is not None:
            time.tzset()
        if (time.tzname, time.timezone, time.altzone, time.daylight) != zone:
            return "the caller's time zone cannot be set"
    return None


def _set_modules(states):
    # Each value of plain data the worker's module holds otherwise is set to
    # a copy of the caller's (the reading stays as it came, for the next
    # call that brings it); a module the worker has not loaded is the
    # caller's only where the call does not load it (`_loaded_in_call`).
    unloaded = []
    for name, reading, _ in states:
        mod = sys.modules.get(name)
        space = getattr(mod, "__dict__", None)
        if type(space) is not dict:
            if mod is None:
                unloaded.append(name)
            continue
        if reading is None:  # unread: `_modules_differ` refuses the call
            continue
        for key, value in reading.items():
            if not _same_data(space.get(key, _Missing), value):
                if type(value) not in ATOMS:
                    import copy

                    value = copy.deepcopy(value)
                space[key] = value
    _UNLOADED[0] = unloaded


_UNLOADED = [()]  # the caller's program modules this worker lacked before the call
_LOADED_FRESH = "a program module of the caller's loaded here first, from its file"


def _loaded_in_call():
    # Why the call's outcome is not the caller's when it loaded one of the
    # caller's program modules here for the first time: that module holds
    # what its file makes, not what the caller's holds now; else None.
    loaded = sys.modules
    fresh = [name for name in _UNLOADED[0] if name in loaded]
    if not fresh:
        return None
    _ASKED[0] = tuple(fresh)
    return _LOADED_FRESH


# module name -> (its dict, a view of the dict's tag, the tag, the digests
# it was shown to match, the names whose values are digested at each call)
_MATCHED = {}
_MODULE_CHANGED = "a value of a program module differs from the caller's"
_MODULE_UNREAD = "a program module this worker holds was not read in the caller"
# The program modules held here whose digests the caller is to send from
# now on (`_states_refused`): it sends them only for those it knows a
# worker holds.
_ASKED = [()]


def _states_refused(why):
    # The refusal of a call for `why`, naming the program modules held here
    # that the caller did not read, or that the call loaded. One refused for
    # the first alone runs locally that once: the caller reads them for the
    # next call.
    asked, _ASKED[0] = _ASKED[0], ()
    return _Refused(why, asked, why.startswith(_MODULE_UNREAD))


def _modules_differ(states):
    # Why the call cannot run here when a value of a program module the
    # worker has loaded that the caller sent a digest of is not the same as
    # the transport pickles it, or a name of it the caller's lacks, or the
    # caller did not read one (sent as unread); else None. (A module the
    # worker has not loaded is the caller's file fresh.)
    unread = []
    for name, reading, digests in states:
        mod = sys.modules.get(name)
        space = getattr(mod, "__dict__", None)
        if type(space) is not dict:
            continue
        if reading is None:
            if digests != _PROCESS_MARK or os.getpid() != digests[0]:
                unread.append(name)
            continue
        kept = _MATCHED.get(name)
        if (
            kept is not None
            and kept[0] is space
            and kept[1] is not None
            and kept[1].value == kept[2]
            and kept[3] is digests
        ):
            for key in kept[4]:
                if _digest(space.get(key)) != digests[key]:
                    return f"{_MODULE_CHANGED}: {name}.{key}"
            continue
        _MATCHED.pop(name, None)
        view = version_view(space)  # (library.py)
        tag = None if view is None else view.value
        redone = []
        for key, value in tuple(space.items()):
            if type(key) is not str or (key[:2] == "__" and key[-2:] == "__"):
                continue
            if key in reading:
                continue
            digest = digests.get(key)
            if digest is None or _digest(value) != digest:
                return f"{_MODULE_CHANGED}: {name}.{key}"
            if _pickled_reference(value) is None:
                redone.append(key)
        for key in digests:
            if key not in space:
                return f"{_MODULE_CHANGED}: {name}.{key}"
        _MATCHED[name] = (space, view, tag, digests, tuple(redone))
    if unread:
        _ASKED[0] = tuple(unread)
        return f"{_MODULE_UNREAD}: {', '.join(unread)}"
    return None


class _Missing:
    pass


def _set_builtins(replaced, undo):
    # The caller's replacements, for the call.
    space = _builtins.__dict__
    for name, value in replaced.items():
        undo.append((_put_builtin, (space, name, space.get(name, _Missing))))
        space[name] = value


def _put_builtin(held):
    space, name, value = held
    if value is _Missing:
        space.pop(name, None)
    else:
        space[name] = value


def _builtins_changed(replaced):
    space = _builtins.__dict__
    return any(space.get(n, _Missing) is not v for n, v in replaced.items())
