// Execution: the check that a remote call changed nothing but its
// arguments. The worker fingerprints what the call can reach before and
// after it runs, and replies with what changed instead of the call's reply;
// the caller then refuses the call (it runs locally). The check is plain
// Python, compiled here at import and sent to the worker as text.
#include "execution_internal.hpp"

#include <string>

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// Runs in the worker, which may not have this package: the standard library
// only. Sent as text and compiled there once per worker (the checked shim
// below), which costs a call far less than sending its functions by value.
const char *kCheckSource = R"PY(# The state check run in the worker around one call. Plain Python with the
# standard library only: the worker may not have this package. It is sent
# as text and compiled there once per worker (see the checked shim).
import hashlib
import os
import sys
import types as _types
from ctypes import string_at as _string_at

_ATOMS = frozenset((type(None), bool, int, float, complex, str, bytes, type(...),
                    type(NotImplemented), range, slice))
_OBJECTS_CAP = 200_000    # objects one fingerprint follows before it gives up
_DEPTH_CAP = 200          # nesting it follows before it gives up
_SMALL = 1 << 16          # buffers up to this size are kept as bytes
_PIECE = 8 << 20          # larger ones are hashed in pieces of this size
_THREADED = 16 << 20      # from this many bytes to hash, threads share the work
_SKIP_CLASS_KEYS = frozenset(("__dict__", "__weakref__", "__doc__", "__module__",
                              "__qualname__"))
_DESCRIPTORS = frozenset((_types.MethodDescriptorType, _types.WrapperDescriptorType,
                          _types.GetSetDescriptorType, _types.MemberDescriptorType,
                          _types.ClassMethodDescriptorType))


class Unreadable(Exception):
    """A value the fingerprint cannot read: it counts as changed."""


def _library_roots():
    import sysconfig
    roots = set()
    for key in ("stdlib", "platstdlib", "purelib", "platlib"):
        path = sysconfig.get_paths().get(key)
        if path:
            roots.add(os.path.join(os.path.realpath(path), ""))
    for prefix in {sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix}:
        roots.add(os.path.join(os.path.realpath(prefix), ""))
    return tuple(roots)


_LIBRARY = []       # the interpreter's and installed packages' directories, once
_OWN_MODULES = {}   # module name -> whether it is one of the program's modules


def _program_module(mod):
    name = getattr(mod, "__name__", None)
    known = _OWN_MODULES.get(name)
    if known is not None and type(name) is str:
        return known
    space = getattr(mod, "__dict__", None)
    path = space.get("__file__") if type(space) is dict else None
    own = False
    if type(path) is str:
        if not _LIBRARY:
            _LIBRARY.append(_library_roots())
        real = os.path.realpath(path)
        own = not real.startswith(_LIBRARY[0]) and "-packages" not in real
    if type(name) is str:
        _OWN_MODULES[name] = own
    return own


def _names(code, found):
    for name in code.co_names:
        found[name] = None
    for const in code.co_consts:
        if type(const) is _types.CodeType:
            _names(const, found)
    return found


class _Walk:
    """One fingerprint: for each root (a label), a list of tokens. Atoms
    stand for themselves, mutable objects for their identity and contents,
    large buffers for their digests. Objects met again give a reference to
    their first visit. A root that cannot be read holds an Unreadable.

    The roots' tokens follow one another in one list (`flat`, where each
    label's start is noted in `labels`), so that two fingerprints compare in
    one step; a module root met inside another root keeps its own list in
    `states`."""

    def __init__(self, args, whole_args):
        self.np = sys.modules.get("numpy")
        self.torch = sys.modules.get("torch")
        self.random_type = getattr(sys.modules.get("random"), "Random", None)
        self.args = {id(a): i for i, a in enumerate(args)}
        self.whole_args = whole_args
        self.keep = []        # what was visited stays alive, so its id stays its own
        self.seen = {}        # id -> visit number (read whole)
        self.passed = set()   # ids passed through only for the code they reach
        self.count = 0
        self.buffers = []     # (tokens, index, buffer) to hash after the walk
        self.flat = []
        self.labels = []      # (label, where its tokens start in flat)
        self.states = {}
        self.unread = []      # labels of the roots it could not read

    # ---- what the program owns
    def own(self, obj, space=None):
        # A function or class that travelled by value (it is not found where
        # its name says) or that lives in one of the program's modules.
        mod = sys.modules.get(getattr(obj, "__module__", None) or "")
        if mod is None:
            return True
        if space is not None:
            if space is not getattr(mod, "__dict__", None):
                return True
        else:
            held = mod
            for part in (getattr(obj, "__qualname__", None) or "<locals>").split("."):
                held = None if part == "<locals>" else getattr(held, part, None)
                if held is None:
                    break
            if held is not obj:
                return True
        return _program_module(mod)

    # ---- the walk
    def walk(self, o, out, depth, data=True):
        t = type(o)
        if t in _ATOMS:
            if data:
                out.append(o)
            return
        key = id(o)
        if key in self.args and not self.whole_args:
            # The caller's own argument: what the call does to it comes back
            # through the write-back. Only the code it reaches is walked.
            if data:
                out.append(("arg", self.args[key]))
            data = False
        n = self.seen.get(key)
        if n is not None:
            if data:
                out.append(("@", n))
            return
        if not data:
            if key in self.passed:
                return
            self.passed.add(key)
        else:
            self.seen[key] = self.count
        self.count += 1
        if self.count > _OBJECTS_CAP or depth > _DEPTH_CAP:
            raise Unreadable("too large to check")
        self.keep.append(o)
        if data:
            out.append(t)
        depth += 1
        w = self.walk
        if t is list or t is tuple or t is set or t is frozenset:
            items = tuple(o)
            if data:
                out.append(len(items))
            if _ATOMS.issuperset(map(type, items)):
                if data:
                    out.append(items)
                return
            for x in items:
                w(x, out, depth, data)
            return
        if t is dict:
            items = tuple(o.items())
            if data:
                out.append(len(items))
            for k, v in items:
                w(k, out, depth, data)
                w(v, out, depth, data)
            return
        if t is bytearray:
            if data:
                self.buffer(out, o)
            return
        np = self.np
        if np is not None and isinstance(o, np.ndarray):
            self.array(o, out, depth, data)
            return
        if t is _types.FunctionType:
            self.function(o, out, depth)
            return
        if isinstance(o, type):
            self.klass(o, out, depth)
            return
        if t is _types.ModuleType:
            if data:
                out.append(o.__name__)
            self.module(o, depth)
            return
        if t is _types.MethodType:
            w(o.__self__, out, depth, data)
            w(o.__func__, out, depth, data)
            return
        if t is _types.BuiltinMethodType or t is _types.MethodWrapperType:
            # A bound method of a built-in type (`log = TRACE.append`), or a
            # built-in function (its module).
            w(o.__self__, out, depth, data)
            if data:
                out.append(o.__name__)
            return
        if t is staticmethod or t is classmethod:
            w(o.__func__, out, depth, data)
            return
        if t is property:
            w(o.fget, out, depth, data)
            w(o.fset, out, depth, data)
            w(o.fdel, out, depth, data)
            return
        if t in _DESCRIPTORS:
            if data:
                out.append(getattr(o, "__qualname__", None))
            return
        if np is not None and isinstance(o, np.generic):
            if data:
                out.append(o.tobytes() if not o.dtype.hasobject else None)
            if o.dtype.hasobject:
                w(o.item(), out, depth, data)
            return
        torch = self.torch
        if torch is not None and isinstance(o, torch.Tensor):
            self.array(o.detach().cpu().numpy(), out, depth, data)
            return
        self.instance(o, t, out, depth, data)

    def instance(self, o, t, out, depth, data):
        w = self.walk
        # The attributes as stored, then the state the object gives for
        # pickling: objects written in C keep theirs there.
        try:
            space = object.__getattribute__(o, "__dict__")
        except Exception:
            space = None
        if space is not None:
            w(space, out, depth, data)
        for c in t.__mro__:
            names = c.__dict__.get("__slots__")
            if names is None:
                continue
            for name in (names,) if type(names) is str else names:
                slot = c.__dict__.get(name)
                if type(slot) is not _types.MemberDescriptorType:
                    continue
                try:
                    w(slot.__get__(o, t), out, depth, data)
                except AttributeError:
                    if data:
                        out.append(("unset", name))
        if self.random_type is not None and isinstance(o, self.random_type):
            w(o.getstate(), out, depth, data)
            return
        import warnings
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                rv = o.__reduce_ex__(4)
        except Exception:
            raise Unreadable("cannot read a %s" % t.__qualname__) from None
        if type(rv) is str:
            if data:
                out.append(rv)
            return
        if type(rv) is not tuple:
            raise Unreadable("cannot read a %s" % t.__qualname__)
        maker = rv[0]
        if isinstance(maker, type):
            w(maker, out, depth, data)
        elif data:
            out.append((getattr(maker, "__module__", None), getattr(maker, "__qualname__", None)))
        for part in rv[1:3]:
            if part is not space:
                w(part, out, depth, data)
        for part in rv[3:5]:
            if part is not None:
                w(list(part), out, depth, data)

    def array(self, a, out, depth, data):
        np = self.np
        if type(a) is not np.ndarray:
            try:
                space = object.__getattribute__(a, "__dict__")
            except Exception:
                space = None
            if space:
                self.walk(space, out, depth, data)
        if a.dtype.hasobject:
            for x in a.ravel(order="K").tolist():
                self.walk(x, out, depth, data)
            if data:
                out.append((a.dtype.str, a.shape))
            return
        if data:
            out.append((a.dtype.str, a.shape, a.strides, a.flags.writeable))
            self.buffer(out, a)

    def buffer(self, out, b):
        if type(b) is bytearray:
            if len(b) <= _SMALL:
                out.append(bytes(b))
                return
        elif b.nbytes <= _SMALL:
            out.append(b.tobytes())
            return
        out.append(None)
        self.buffers.append((out, len(out) - 1, b))

    def function(self, f, out, depth):
        if not self.own(f, f.__globals__):
            out.append((f.__module__, f.__qualname__))
            return
        self.reach(f, out, depth)

    def reach(self, f, out, depth, labels=False):
        # The globals its code names, its closure cells, its defaults and
        # attributes; for the called function each a root of its own.
        if labels:
            part = self.root
        else:
            def part(label, read, *what):
                read(out, *what)
        space = f.__globals__
        code = f.__code__
        modules = sys.modules
        for name in _names(code, {}):
            if name in space:
                part("global " + name, self.named_at, name, space[name], depth)
            elif name in modules and "." not in name and _program_module(modules[name]):
                part("global " + name, self.walk_at, modules[name], depth)
        for name, cell in zip(code.co_freevars, f.__closure__ or ()):
            part("closure variable " + name, self.cell_at, name, cell, depth)
        if f.__defaults__ or f.__kwdefaults__:
            part("defaults of " + f.__qualname__, self.walk_at,
                 (f.__defaults__, f.__kwdefaults__), depth)
        if f.__dict__:
            part("attributes of " + f.__qualname__, self.walk_at, f.__dict__, depth)

    # The readers of a root, its tokens first.
    def walk_at(self, out, o, depth):
        self.walk(o, out, depth)

    def named_at(self, out, name, value, depth):
        self.named(name, value, out, depth)

    def cell_at(self, out, name, cell, depth):
        self.cell(name, cell, out, depth)

    def cell(self, name, cell, out, depth):
        try:
            value = cell.cell_contents
        except ValueError:
            out.append((name, "empty"))
            return
        self.named(name, value, out, depth)

    def named(self, name, value, out, depth):
        # A value held under a name: which object it is counts too (another
        # name may hold it), beside what it holds. Objects made while the
        # walk reads (pickling states) are told apart by content only.
        out.append((name, None if type(value) in _ATOMS else id(value)))
        self.walk(value, out, depth)

    def klass(self, c, out, depth):
        if not self.own(c):
            out.append((c.__module__, c.__qualname__))
            return
        w = self.walk
        for k, v in tuple(c.__dict__.items()):
            if k not in _SKIP_CLASS_KEYS:
                self.named(k, v, out, depth)
        for b in c.__bases__:
            w(b, out, depth)

    def module(self, mod, depth):
        # A module of the program, reached by reference: its namespace.
        if not _program_module(mod):
            return
        out = self.tokens("module " + mod.__name__)
        for k, v in tuple(mod.__dict__.items()):
            if not (k[:2] == "__" and k[-2:] == "__"):
                self.named(k, v, out, depth)

    # ---- roots
    def tokens(self, label):
        return self.states.setdefault(label, [])

    def root(self, label, read, *what):
        out = self.flat
        self.labels.append((label, len(out)))
        try:
            read(out, *what)
        except RecursionError:
            self.unreadable(label, out, "too deep to check")
        except Unreadable as exc:
            self.unreadable(label, out, str(exc))
        except Exception as exc:
            self.unreadable(label, out, "cannot read it (%s)" % type(exc).__name__)

    def unreadable(self, label, out, why, at=None):
        # A fresh object, equal to nothing taken before or after, ends the
        # root's tokens (or takes the place of a digest).
        if at is None:
            out.append(Unreadable(why))
        else:
            out[at] = Unreadable(why)
        if label not in self.unread:
            self.unread.append(label)

    def label_at(self, out, at):
        if out is not self.flat:
            return next(label for label, tokens in self.states.items() if tokens is out)
        found = self.labels[0][0]
        for label, start in self.labels:
            if start > at:
                break
            found = label
        return found

    def by_label(self):
        # Each root's tokens under its label.
        roots = {}
        ends = [start for _, start in self.labels[1:]] + [len(self.flat)]
        for (label, start), end in zip(self.labels, ends):
            roots.setdefault(label, []).extend(self.flat[start:end])
        for label, tokens in self.states.items():
            roots.setdefault(label, []).extend(tokens)
        return roots

    def digests(self):
        if not self.buffers:
            return
        jobs = []   # (buffer number, piece)
        for n, (_, _, b) in enumerate(self.buffers):
            for piece in _pieces(self.np, b):
                jobs.append((n, piece))
        sums = [None] * len(jobs)

        def run(first, step):
            for j in range(first, len(jobs), step):
                sums[j] = hashlib.sha256(jobs[j][1]).digest()

        total = sum(len(p) for _, p in jobs)
        width = min(len(jobs), os.cpu_count() or 1, 8) if total >= _THREADED else 1
        if width > 1:
            import threading
            helpers = [threading.Thread(target=run, args=(i, width)) for i in range(1, width)]
            for h in helpers:
                h.start()
            run(0, width)
            for h in helpers:
                h.join()
        else:
            run(0, 1)
        parts = [[] for _ in self.buffers]
        for (n, _), s in zip(jobs, sums):
            parts[n].append(s)
        for (out, i, _), digest in zip(self.buffers, parts):
            out[i] = tuple(digest)
        self.buffers = []


def _pieces(np, b):
    # Contiguous byte views of a buffer, copying only bounded pieces of a
    # strided array.
    if type(b) is bytearray:
        view = memoryview(b)
        for i in range(0, len(view), _PIECE):
            yield view[i:i + _PIECE]
        return
    a = b
    if not a.flags.c_contiguous and a.flags.f_contiguous:
        a = a.T
    if a.flags.c_contiguous:
        flat = a.reshape(-1).view(np.uint8)
        for i in range(0, flat.size, _PIECE):
            yield flat[i:i + _PIECE]
        return
    if a.nbytes <= _PIECE or a.ndim <= 1:
        yield np.ascontiguousarray(a).reshape(-1).view(np.uint8)
        return
    for sub in a:
        yield from _pieces(np, sub)


def fingerprint(f, args, kwargs, whole_args):
    """What the call of `f` can reach besides its arguments, root by root."""
    given = list(args) + list(kwargs.values())
    walk = _Walk(given, whole_args)
    root = walk.root
    if type(f) is _types.FunctionType:
        walk.reach(f, None, 0, labels=True)
    else:
        root("function", walk.walk_at, f, 0)
    # An atom's class is built in and the atom cannot change: neither is a
    # root.
    for i, a in enumerate(given):
        if type(a) not in _ATOMS:
            root("class of argument %d" % i, walk.walk_at, type(a), 0)
    for i, a in enumerate(given):
        if type(a) not in _ATOMS:
            root("argument %d" % i, walk.walk_at, a, 0)
    rnd = sys.modules.get("random")
    if rnd is not None:
        root("random module state", _random_state, rnd)
    npr = sys.modules.get("numpy.random")
    if npr is not None:
        root("numpy random state", _numpy_state, npr)
    root("os.environ", _environ)
    root("working directory", _working_directory)
    root("sys.path", _sys_path)
    try:
        walk.digests()
    except Exception as exc:
        for out, at, _ in walk.buffers:
            walk.unreadable(walk.label_at(out, at), out,
                            "cannot hash it (%s)" % type(exc).__name__, at)
    return walk


def _environ(out):
    data = getattr(os.environ, "_data", None)
    out.append(dict(data) if type(data) is dict else dict(os.environ))


def _working_directory(out):
    out.append(os.getcwd())


def _sys_path(out):
    out.append(id(sys.path))
    out.append(tuple(sys.path))


_HEAD = object.__basicsize__


def _object_bytes(o):
    # An object's own memory past its header (reference count, type): the
    # state a generator written in C keeps inline. Read without a copy of
    # anything larger.
    return _string_at(id(o) + _HEAD, type(o).__basicsize__ - _HEAD)


def _random_state(out, rnd):
    inst = getattr(rnd, "_inst", None)
    if type(inst) is getattr(rnd, "Random", None):
        try:
            out.append((_object_bytes(inst), inst.gauss_next))
            return
        except Exception:
            pass
    out.append(rnd.getstate())


_MT_STATE = [None, 0]   # the legacy generator's MT19937, its state's address


def _numpy_state(out, npr):
    legacy = getattr(getattr(npr, "mtrand", None), "_rand", None)
    gen = getattr(legacy, "_bit_generator", None)
    if type(gen).__name__ == "MT19937":
        try:
            if _MT_STATE[0] is not gen:
                # Kept alive here, so its address stays its own.
                _MT_STATE[:] = gen, gen.ctypes.state_address
            out.append((id(gen), _string_at(_MT_STATE[1], 624 * 4 + 4), _object_bytes(legacy)))
            return
        except Exception:
            pass
    state = npr.get_state()
    if type(state) is tuple:
        out.append(tuple(x.tobytes() if hasattr(x, "tobytes") else x for x in state))
        return
    import pickle
    out.append(pickle.dumps(state))


def checked_shim(inner, nonce, whole_args):
    def checked(_f, _a, _k):
        return run_checked(inner, _f, _a, _k, nonce, whole_args)
    return checked


def run_checked(inner, f, a, k, nonce, whole_args):
    """Runs the call (through `inner`, a shim, or directly) between two
    fingerprints; a call that changed, or may have changed, anything
    besides its arguments gives (nonce, what) instead of its reply."""
    before = fingerprint(f, a, k, whole_args)
    if before.unread:
        return (nonce, "cannot check " + ", ".join(before.unread))
    reply = inner(f, a, k) if inner is not None else f(*a, **k)
    after = fingerprint(f, a, k, whole_args)
    if (after.flat == before.flat and after.labels == before.labels
            and after.states == before.states):
        return reply
    then, now = before.by_label(), after.by_label()
    changed = [label for label, tokens in now.items() if then.get(label) != tokens]
    changed += [label for label in then if label not in now]
    if changed:
        return (nonce, "changed " + ", ".join(changed))
    return reply
)PY";

// The checked shim: made for one remote run around the shim that would run
// the call (None: the call itself); its name says which reply it gives, and
// the nonce marks its refusal, which no reply of the user's code can equal.
// To a worker not known to have the check it travels as a call of `_boot`
// (its code object only), which makes it there from the check's module,
// compiled from the text it carries; to one known to have it, as a call of
// the module's `checked_shim` by reference (`maker`): a few bytes, where
// the text and code cost a short call more than the check itself.
const char *kCheckedShimSource = R"PY(
import types as _types


def _boot(inner, nonce, whole_args, source, name):
    import sys
    check = sys.modules.get(name)
    if check is None:
        import types
        check = types.ModuleType(name)
        exec(compile(source, "<nubera.overflow state check>", "exec"), check.__dict__)
        check = sys.modules.setdefault(name, check)
    return check.checked_shim(inner, nonce, whole_args)


class _Boot:
    # Unpickles as a function of `_boot`'s code.
    def __init__(self, code):
        self.code = code

    def __reduce__(self):
        return (_types.FunctionType, (self.code, {}))

    def __call__(self, *made):
        return _boot(*made)


_BOOT = _Boot(_boot.__code__)


class _CheckedShim:
    def __init__(self, inner, nonce, whole_args, source, name, maker=None):
        role = "call" if inner is None else inner.__name__
        self.__name__ = role
        self.__qualname__ = "_checked_shim.<locals>." + role
        self.__wrapped__ = inner
        self._made = (inner, nonce, whole_args, source, name)
        self._maker = maker

    def __reduce__(self):
        if self._maker is not None:
            return (self._maker, self._made[:3])
        return (_BOOT, self._made)

    def __call__(self, _f, _a, _k):
        return _BOOT(*self._made)(_f, _a, _k)
)PY";

}  // namespace

// Builds one _CheckedShim (the class bind_state_check publishes as _checked_shim_factory) around
// `inner`, the shim that would otherwise run the call, or None for the call itself. `nonce` is
// both input and output: when it holds no object, a fresh one is made and written back. The caller
// keeps it for refuse_changed_state and reuses it on later calls with the same variable. With
// carry_code the shim pickles as a call of `_boot` carrying the check's text; without it, as a
// call of the check module's checked_shim by reference. bind_state_check must have run first,
// since every value read here is one it publishes.
nb::object checked_shim(nb::handle inner, bool whole_args, nb::object &nonce, bool carry_code) {
    // 32 hex characters from 16 random bytes, kept as a str. refuse_changed_state only takes an
    // exact str as the mark, so a nonce of another type would never match, and every refusal would
    // pass through as if it were the call's reply.
    if (!nonce.is_valid()) nonce = nb::module_::import_("os").attr("urandom")(16).attr("hex")();
    // None selects the `_BOOT` path in _CheckedShim.__reduce__, where the text and `_boot`'s code
    // travel. The check module's own checked_shim selects the short by-reference path, which only
    // unpickles in a worker that already has a module of the check's name.
    nb::object maker = carry_code ? nb::none() : mod_attr("_state_check_maker");
    // The positional order must match _CheckedShim.__init__: inner, nonce, whole_args, source,
    // name, maker. whole_args reaches _Walk unchanged; when it is false, an argument is walked
    // only for the code it reaches. Called here, the shim runs through _BOOT, which finds the
    // check module already in sys.modules under its name and so compiles nothing again.
    return mod_attr("_checked_shim_factory")(inner, nonce, nb::bool_(whole_args),
                                             mod_attr("_state_check_source"),
                                             mod_attr("_state_check_module"), maker);
}

// The worker the client runs calls in, when it says (None: unknown, as for
// a service that picks one per call, or a client that fails to say).
static nb::object worker_of(nb::handle ostiary) {
    // PyObject_GetAttrString gives a new reference, or null with an error set; steal takes
    // ownership, so the value is released on every path.
    nb::object pid = nb::steal(PyObject_GetAttrString(ostiary.ptr(), "worker_pid"));
    if (!pid.is_valid()) {
        // Only Exception subclasses mean the client cannot say, for example an AttributeError from
        // a client with no worker_pid. A KeyboardInterrupt or SystemExit raised while reading is
        // rethrown, not swallowed.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        // Clears the error so the None return leaves no exception pending.
        PyErr_Clear();
        // Unknown is None, not an empty object, so callers test is_none() rather than validity.
        return nb::none();
    }
    // Returned as the client gives it. The shown code only compares it by equality, so any
    // comparable value serves as a worker id.
    return pid;
}

// True only when this client is the same object, compared by address, as the one last noted, and
// it still reports the same worker. Example: the noted worker is 4242. If the client now says
// 4242, the shim can go by reference. If it says 4300, the result is false, and the next shim
// carries the text again.
bool worker_has_check(Monitor &m, nb::handle ostiary) {
    ExecutionState &x = m.execution;
    // Checked first, so nothing is read from the client when no pair is noted or a different
    // client asks. An unknown worker at noting time leaves check_worker unset, which also ends
    // here.
    if (x.check_client != ostiary.ptr() || !x.check_worker.is_valid()) return false;
    nb::object pid = worker_of(ostiary);
    // A client that cannot say its worker never counts as having the check, even when the noted
    // pair would match.
    if (pid.is_none()) return false;
    // PyObject_RichCompareBool gives -1 when the comparison raised, else 0 or 1. Identical objects
    // give 1 without __eq__ being called.
    int same = PyObject_RichCompareBool(pid.ptr(), x.check_worker.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same;
}

// Records the one client-worker pair known to hold the check, replacing any earlier pair. Noting a
// second client makes worker_has_check false for the first, whose shims then carry the text again.
void note_worker_has_check(Monitor &m, nb::handle ostiary) {
    ExecutionState &x = m.execution;
    // Asks the client for its worker again here, rather than taking one from the caller.
    nb::object pid = worker_of(ostiary);
    // An unknown worker clears both fields, so worker_has_check stays false and later shims for
    // this client carry the text.
    x.check_client = pid.is_none() ? nullptr : ostiary.ptr();
    x.check_worker = pid.is_none() ? nb::object() : pid;
}

// True only for a ModuleNotFoundError whose `name` equals the check module's name, meaning a
// by-reference shim reached a worker without the check. A missing module of the user's code, or
// any other error, gives false. `e` itself is left untouched either way.
bool missing_check(nb::python_error &e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    // ModuleNotFoundError normally carries `name`, possibly None, which compares unequal below. If
    // reading it fails, that lookup's error is cleared and the result counts as not the check.
    nb::object name = nb::steal(PyObject_GetAttrString(e.value().ptr(), "name"));
    if (!name.is_valid()) {
        PyErr_Clear();
        return false;
    }
    // Compared by value against the name bind_state_check published. _boot registers the module in
    // a worker under that same name, so the two agree.
    int same = PyObject_RichCompareBool(name.ptr(), mod_attr("_state_check_module").ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    return same;
}

// Reads the flag on each call, so setting _check_worker_state to false on the module turns the
// check off for later calls without rebinding anything.
bool state_check_on() { return truth(mod_attr("_check_worker_state")); }

// A reply is a refusal only when it is an exact 2-tuple whose first item is an exact str equal to
// this call's nonce; for anything else it returns and the reply stands. A refusal becomes a sync
// error reading 'worker state ' plus run_checked's reason. For example, (nonce, 'changed global
// counter') gives 'worker state changed global counter'.
void refuse_changed_state(nb::handle reply, nb::handle nonce) {
    // These are exact type checks, so a user's tuple subclass, such as a named pair, never counts,
    // even if its first field held the nonce.
    if (!PyTuple_CheckExact(reply.ptr()) || PyTuple_GET_SIZE(reply.ptr()) != 2) return;
    nb::handle mark = PyTuple_GET_ITEM(reply.ptr(), 0);
    // The mark must be an exact str, the type the nonce is made as.
    if (!PyUnicode_CheckExact(mark.ptr())) return;
    // Compared by value, since the reply's string need not be the same object as the nonce.
    int same = PyObject_RichCompareBool(mark.ptr(), nonce.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) return;
    // Takes str() of the second item, which run_checked always builds as a str starting with
    // 'cannot check' or 'changed'.
    nb::str what = nb::str(PyTuple_GET_ITEM(reply.ptr(), 1));
    std::string text = "worker state " + std::string(what.c_str());
    raise_sync_error(text.c_str());
}

// Runs at import. It compiles the check into a module of its own and the shim classes into a
// private namespace, then publishes what checked_shim, missing_check and state_check_on read. The
// check module comes first, because the maker, fingerprint and run_checked are taken from its
// namespace.
void bind_state_check(nb::module_ &m) {
    nb::object source = nb::str(kCheckSource);
    // Encodes the same text that workers receive, once, for hashing.
    nb::object encoded = source.attr("encode")("utf-8");
    // SHA-256 of the check's UTF-8 text; any edit to kCheckSource gives a new digest and so a new
    // module name.
    nb::object key = nb::module_::import_("hashlib").attr("sha256")(encoded).attr("hexdigest")();
    // The check's module is named for its text: a worker that has a module
    // of that name has this very check. Made here too, under the same name,
    // so its `checked_shim` pickles by reference; a fault in it shows at
    // import, and tests reach it.
    nb::object name = nb::str("_nubera_state_check_") + key.attr("__getitem__")(nb::slice(0, 16, 1));
    nb::object modules = nb::module_::import_("sys").attr("modules");
    // A module already registered under this name is reused as it is, the same rule _boot follows
    // in a worker.
    nb::object made = modules.attr("get")(name);
    if (made.is_none()) {
        // A fresh module object, not yet in sys.modules, so no lookup by name can find it while
        // its code is still running.
        made = nb::module_::import_("types").attr("ModuleType")(name);
        nb::object check = made.attr("__dict__");
        // Uses the same file name as _boot, so tracebacks from the check read alike in this
        // process and in a worker.
        nb::object code = nb::steal(Py_CompileString(kCheckSource, "<nubera.overflow state check>",
                                                     Py_file_input));
        // A syntax error in kCheckSource fails the import here, rather than on the first remote
        // call.
        if (!code.is_valid()) throw nb::python_error();
        // Globals and locals are the one module namespace. The check's top-level defs therefore
        // become module attributes whose __module__ is the check's name, which pickling by
        // reference depends on.
        nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), check.ptr(), check.ptr()));
        if (!done.is_valid()) throw nb::python_error();
        // setdefault keeps whichever module was registered first, so every later lookup under the
        // name agrees on one namespace.
        made = modules.attr("setdefault")(name, made);
    }
    // The namespace is taken from the registered module, which may not be the one just made.
    nb::object check = made.attr("__dict__");

    // A plain dict serves as the shim namespace. __name__ is the extension module's own name,
    // which _CheckedShim, _Boot and _boot report as their module, and builtins are set explicitly.
    nb::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = nb::module_::import_("builtins");
    // The same compile-then-run steps as for the check; a fault in the shim source also fails the
    // import.
    nb::object code = nb::steal(Py_CompileString(kCheckedShimSource, "<nubera.overflow checked shim>",
                                      Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    // Published under other names than their own: nothing here is looked up
    // by name in a worker.
    m.attr("_checked_shim_factory") = ns["_CheckedShim"];
    // The text _boot compiles in a worker. It must be kCheckSource itself, because the module name
    // was derived from its hash.
    m.attr("_state_check_source") = source;
    // The name _boot registers the compiled module under, and the name missing_check compares a
    // ModuleNotFoundError against.
    m.attr("_state_check_module") = name;
    // The check module's checked_shim. Pickled by reference, it resolves in a worker only when a
    // module of this name is already loaded there, which is what worker_has_check tracks.
    // Otherwise the import of that name fails, which missing_check recognises.
    m.attr("_state_check_maker") = check["checked_shim"];
    // The check's fingerprint, published so it can also be run in this process.
    m.attr("_state_fingerprint") = check["fingerprint"];
    // run_checked takes `inner` as None to call `f` directly, a form a local test can drive
    // without any shim.
    m.attr("_state_checked_run") = check["run_checked"];
    // Off only for side-by-side measurements.
    m.attr("_check_worker_state") = nb::bool_(true);
}

}  // namespace exec
}  // namespace nubera::overflow
