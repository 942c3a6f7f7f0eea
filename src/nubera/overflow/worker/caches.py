# A library's own caches in the objects the worker reads before and after a
# call: the state check's readings and the capture shims' arguments that
# must come back as sent. Compiled after the library rule (library.py:
# `program_code`) and before the state check and the shims, into each of
# their worker modules; standard library only.
#
# Rule: a value that a library class's caching descriptor computed from an
# object and keeps in it is the library's, not the object's state. The
# pickler carries such entries (the standard library's `cached_property`
# keeps its value in the instance's dictionary under its name; the compiled
# `fget`/`name` kind keeps them in the instance's `_cache` dictionary), so a
# call that only read such an attribute would read as changed. An entry the
# call added is left out of the reading after the call when it holds what
# its descriptor computes from the object now: an entry set by hand under a
# cache's name, or one whose value the call then changed, still counts, and
# so does every entry that was there before the call. A descriptor is the
# library's when the class that defines it is (the library rule): in a
# program's subclass of a library class too, never in the program's own.
import functools as _cache_functools
import pickle as _cache_pickle

# Library class -> ({name: compute} kept in the instance's dictionary,
# {name: compute} kept in its `_cache`), or None: what its code says, once.
_KEEPS = {}


def cache_keeps(t):
    """For a library class with caching descriptors: ({name: compute} of
    those kept in the instance's dictionary, {name: compute} of those kept
    in its `_cache`); None for any other class."""
    try:
        return _KEEPS[t]
    except KeyError:
        pass
    try:
        keeps = _caching_descriptors(t)
        if program_code(t):  # (the library rule, compiled first)
            return keeps  # not kept: the program's classes may come and go
    except Exception:
        return None  # read as it is: an entry it adds is a change
    _KEEPS[t] = keeps
    return keeps


def _caching_descriptors(t):
    # Each descriptor is judged by the class that defines it: a library
    # class's cache stays the library's in a program's subclass, and a
    # program class's is the program's state.
    own, cached = {}, {}
    for klass in reversed(t.__mro__):  # the most derived class that names one wins
        if klass is object:
            continue
        library = not program_code(klass)
        for name, d in vars(klass).items():
            if library and isinstance(d, _cache_functools.cached_property):
                key = d.attrname or name
                cached.pop(key, None)
                own[key] = d.func
            elif library and _caches_by_name(d, name):
                own.pop(name, None)
                cached[name] = d.fget
            else:
                own.pop(name, None)
                cached.pop(name, None)
    return (own, cached) if own or cached else None


def _caches_by_name(d, name):
    # A read-only caching property of the compiled kind: its getter and its
    # own name, and a setter that refuses. (A misjudged one costs a call of
    # its getter after the call, nothing else: its entry must still hold
    # what that getter gives.)
    kind = type(d)
    if kind is property or not hasattr(kind, "__get__") or not hasattr(kind, "__set__"):
        return False
    try:
        return getattr(d, "name", None) == name and callable(getattr(d, "fget", None))
    except Exception:
        return False


class CacheNotes:
    """The cache entries of library objects a reading met before the call
    (`noted`: id -> (object, `cache_entries`)), and the dictionaries a
    reading after it changed to leave added ones out (`lifted`)."""

    __slots__ = ("noted", "lifted", "after", "kinds")

    def __init__(self):
        self.noted = {}
        self.lifted = []
        self.after = False
        self.kinds = {}  # class -> `cache_keeps` of it, for this call

    def meet(self, o):
        # An object a pickler is about to read: noted before the call; read
        # without what the call added to its caches after it.
        t = type(o)
        if not t.__flags__ & HEAP_TYPE:  # written in C: no caching descriptor of its own
            return
        try:
            keeps = self.kinds[t]
        except KeyError:
            keeps = self.kinds[t] = cache_keeps(t)
        if keeps is None:
            return
        if not self.after:
            held = cache_entries(o, keeps)
            if held is not None:
                self.noted[id(o)] = (o, held)
            return
        was = self.noted.get(id(o))
        if was is not None and was[0] is o:
            lift_added(o, keeps, was[1], self.lifted)

    def put_back(self):
        if self.lifted:
            put_back(self.lifted)


def cache_entries(o, keeps):
    """The cache entries the object holds now: (names in its dictionary,
    names in its `_cache`), or None when it has no dictionary."""
    try:
        space = object.__getattribute__(o, "__dict__")
    except AttributeError:
        return None
    if type(space) is not dict:
        return None
    own, cached = keeps
    held = frozenset(k for k in own if k in space)
    kept = space.get("_cache")
    in_cache = frozenset(k for k in cached if k in kept) if type(kept) is dict else frozenset()
    return (held, in_cache, "_cache" in space)


def lift_added(o, keeps, before, lifted):
    """Takes out of `o` the cache entries added since `before` (what
    `cache_entries` gave then) that hold what their descriptor computes now;
    each dictionary changed is noted in `lifted` with its items, to be put
    back by `put_back`."""
    space = object.__getattribute__(o, "__dict__")
    own, cached = keeps
    was_held, was_cached, had_cache = before
    kept = space.get("_cache")
    added = [k for k in own if k in space and k not in was_held]
    added_cached = []
    if type(kept) is dict:
        added_cached = [k for k in cached if k in kept and k not in was_cached]
    if not added and not added_cached:
        return
    taken = dict(space)  # as the call left it
    taken_cache = dict(kept) if type(kept) is dict else None
    lifted.append((space, taken))
    if taken_cache is not None:
        lifted.append((kept, taken_cache))
    drop = [k for k in added if _computes(own[k], o, taken[k])]
    drop_cached = [k for k in added_cached if _computes(cached[k], o, taken_cache[k])]
    # What computing them put there besides goes too: it was not there
    # after the call.
    for k in tuple(space):
        if k not in taken:
            del space[k]
    for k in drop:
        del space[k]
    if taken_cache is not None:
        for k in tuple(kept):
            if k not in taken_cache:
                del kept[k]
        for k in drop_cached:
            del kept[k]
        if not had_cache and not kept and space.get("_cache") is kept:
            del space["_cache"]  # made by the first of them


def put_back(lifted):
    """Puts the dictionaries `lift_added` changed back as the call left
    them, in their order."""
    for space, items in reversed(lifted):
        space.clear()
        space.update(items)
    del lifted[:]


# Of the atoms (library.py), those equal exactly when they pickle alike
# (floats go by their bits, equal ranges may hold other bounds).
_SCALARS = frozenset((type(None), bool, int, str, bytes))


def _computes(compute, o, held):
    # Whether the descriptor's function gives for `o` now what it kept; one
    # that fails gives nothing to stand for it.
    try:
        fresh = compute(o)
    except Exception:
        return False
    return _alike(fresh, held)


def _alike(fresh, held):
    # Whether a value computed now stands for the one kept: alike part by
    # part (`_parts_alike`), else the same as the pickler writes them.
    if _parts_alike(fresh, held, 0):
        return True
    try:
        return _cache_pickle.dumps(fresh, 5) == _cache_pickle.dumps(held, 5)
    except Exception:
        return False


def _parts_alike(fresh, held, depth):
    # The same object, an equal scalar of its type, or containers and
    # reductions whose parts are so, a few levels down: a view holds the
    # object's own parts, the same objects.
    if fresh is held:
        return True
    t = type(fresh)
    if t is not type(held):
        return False
    if t is float:
        return fresh.hex() == held.hex()  # by its bits, as the pickler writes it
    if t is complex:
        return (fresh.real.hex(), fresh.imag.hex()) == (held.real.hex(), held.imag.hex())
    if t in _SCALARS:
        return fresh == held
    if depth >= 3:
        return False
    if t is tuple or t is list:
        return len(fresh) == len(held) and all(
            _parts_alike(a, b, depth + 1) for a, b in zip(fresh, held)
        )
    if t is dict:
        return list(fresh) == list(held) and all(
            _parts_alike(fresh[k], held[k], depth + 1) for k in fresh
        )
    try:
        return _parts_alike(fresh.__reduce_ex__(5), held.__reduce_ex__(5), depth + 1)
    except Exception:
        return False
