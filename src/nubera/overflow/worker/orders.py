# Set orders: a set that an offloaded call reaches iterates in the worker as
# it iterates in the caller, or the call runs locally. The transport rebuilds
# a set by adding its members in the caller's order, but the order a set
# iterates in is that of its table: it depends on the members' hashes (a
# string's differs between interpreters, an object hashed by its id differs
# in every process), on the table's size (a set left after discards keeps
# its large table) and on the history of collisions. The caller sends each
# set and frozenset that the call's arguments and the globals its code names
# reach, with its members in its order and its size in memory (`set_orders`,
# in the caller); the worker takes them out of the call's keywords before
# anything reads the call, rebuilds each set in place in that order, and
# refuses the call when one still iterates otherwise (`orders_taken`), or
# when the call changed a set it rebuilt (`rebuilt_changed`): the order a
# change leaves depends on the table's history, which is not the caller's.
# A global dict found to hold no set is not walked again while its version
# tag and those of the dicts within it stand (`_walk_root`).
# Compiled after the library rule (library.py) into the shims' worker module
# and the state check's; standard library only.
import sys as _sys

# The keyword the orders travel under: no identifier, so no parameter of a
# function can bear it.
ORDERS_KEY = "\x00nubera set orders"
ORDER_REFUSED = "a set iterates in the worker in another order than in the caller"
ORDER_CHANGED = "the call changed a set rebuilt in the caller's order"

_ORDER_DEPTH = 16
_ORDER_SEEN = 1 << 20  # objects looked into for one call


def set_orders(f, args, kwargs):
    """In the caller: [(set, its members in its order, its size, where)]
    for each set and frozenset that the arguments, and the globals, closure
    and defaults of the function (and of the program's functions it names),
    reach; None when there are more objects than can be looked at. `where`
    tells the worker where to find its copy when the function travelled by
    reference (its globals are then the worker's module's, not sent): None
    for a set the arguments reach (sent with them), the name of the
    function's global that is the set, or "" for one deeper in what the
    function's code reaches."""
    given = list(args)
    if isinstance(kwargs, dict):
        given += list(kwargs.values())
    found = []
    seen = set()
    # The kinds of the program's own classes are kept for this call only:
    # kept longer, a class would keep its module's namespace alive.
    kinds = dict(_ORDER_KINDS)
    if not _walk_sets(given, None, found, seen, kinds):
        return None
    for value, name in _code_roots(f):
        if not _walk_root(value, name, found, seen, kinds):
            return None
    return found


# Readings of the globals' dicts that hold no set, kept between calls: the
# id of such a dict -> the views of its version tag and of those of the
# dicts within it, each with the tag it had, parents first, and the ids of
# what the walk looked into. Only ids and addresses: nothing the program
# holds is kept alive by them.
_KEPT_WALKS = {}
_KEPT_MOST = 256  # dicts whose readings are kept at once


def _walk_root(value, name, found, seen, kinds):
    # `_walk_sets` of one of the function's roots. A dict that held no set,
    # and nothing but dicts, tuples, atoms and code, when last walked is
    # not walked again while its version tag and those of the dicts within
    # it are the ones it had then: no set was added to any of them, and
    # what else it holds cannot change. (Its parents checked first, a dict
    # within is alive, held by its unchanged parent, when its tag is read.)
    # What is seen is as after a fresh walk, so the walks that follow find
    # what they would.
    if type(value) is not dict or VERSION_AT is None or id(value) in seen:
        return _walk_sets([value], name, found, seen, kinds)
    kept = _KEPT_WALKS.get(id(value))
    if kept is not None:
        for view, tag in kept[0]:
            if view.value != tag:
                break
        else:
            seen.update(kept[1])
            return len(seen) <= _ORDER_SEEN
    reading = _Reading()
    if not _walk_sets([value], name, found, seen, kinds, reading):
        return False
    if reading.sound:
        if len(_KEPT_WALKS) >= _KEPT_MOST:
            _KEPT_WALKS.clear()
        _KEPT_WALKS[id(value)] = (tuple(reading.tags), tuple(reading.ids))
    else:
        _KEPT_WALKS.pop(id(value), None)
    return True


class _Reading:
    # What one walk read, to be kept: sound while it met nothing but dicts
    # (their tags read before their items), tuples, atoms and code, and no
    # object that an earlier walk had looked into (what lies past it was
    # not read here).
    __slots__ = ("sound", "tags", "ids")

    def __init__(self):
        self.sound = True
        self.tags = []
        self.ids = set()

    def met(self, o, cls, kind):
        if type(o) is dict:
            view = version_view(o)
            self.tags.append((view, view.value))
        elif cls is not tuple and (kind is not _NONE or made_at_run_time(cls)):
            self.sound = False
        self.ids.add(id(o))


def _walk_sets(roots, name, found, seen, kinds, reading=None):
    # Adds to `found` the sets that `roots` reach (see `set_orders`), past
    # those `seen`; False when there are too many objects to look at. With
    # a `_Reading`, notes what it reads.
    leaves = ATOMS  # they hold no set (library.py)
    flat = leaves.issuperset
    level = [x for x in roots if type(x) not in leaves]
    depth = 0
    while level:
        if depth > _ORDER_DEPTH:
            return False
        inner = []
        for o in level:
            if id(o) in seen:
                if reading is not None and id(o) not in reading.ids:
                    reading.sound = False
                    reading = None
                continue
            seen.add(id(o))
            cls = type(o)
            kind = kinds.get(cls)
            if kind is None:
                kind = kinds[cls] = _order_kind(cls)
                if not made_at_run_time(cls):
                    _ORDER_KINDS[cls] = kind
            if reading is not None:
                reading.met(o, cls, kind)
                if not reading.sound:
                    reading = None
            if kind is _ATTRS:
                ns = getattr(o, "__dict__", None)
                if type(ns) is dict:
                    inner += [x for x in ns.values() if type(x) not in leaves]
            elif kind is _ITEMS:
                # A tuple of atoms holds no set: left out at once, as the
                # items of a large list or table often are.
                inner += [
                    x
                    for x in o
                    if type(x) not in leaves and (type(x) is not tuple or not flat(map(type, x)))
                ]
            elif kind is _MAP:
                inner += [x for x in o if type(x) not in leaves]
                inner += [
                    x
                    for x in o.values()
                    if type(x) not in leaves and (type(x) is not tuple or not flat(map(type, x)))
                ]
            elif kind is _SET:
                where = name if name is None or depth == 0 else ""
                found.append((o, tuple(o), _sys.getsizeof(o), where))
                inner += [x for x in o if type(x) not in leaves]
            elif kind is _ARRAY and o.dtype.hasobject:
                inner += [x for x in o.flat if type(x) not in leaves]
        if len(seen) > _ORDER_SEEN:
            return False
        level = inner
        depth += 1
    return True


# How the walk looks into an object of a type: its attributes, its items,
# a mapping's keys and values, a set's members, an array's objects, or not
# at all (code and modules: what they name is looked at through the
# function).
_ATTRS, _ITEMS, _MAP, _SET, _ARRAY, _NONE = "attrs", "items", "map", "set", "array", "none"
_ORDER_KINDS = {}  # class written in C -> its kind


def _order_kind(cls):
    import types

    if issubclass(cls, (set, frozenset)):
        return _SET
    if issubclass(cls, (list, tuple)):
        return _ITEMS
    if issubclass(cls, dict):
        return _MAP
    if cls.__module__ == "numpy" and cls.__name__ == "ndarray":
        return _ARRAY
    code = (type, types.ModuleType, types.FunctionType, types.MethodType, types.BuiltinFunctionType)
    if issubclass(cls, code) or hasattr(cls, "__code__"):
        return _NONE
    # Only an object that travels as its attribute dict is looked into: one
    # that reduces itself otherwise may send other values, or none of them.
    for name in ("__reduce__", "__reduce_ex__", "__getstate__"):
        for klass in cls.__mro__:
            if name in vars(klass):
                if klass is not object:
                    return _NONE
                break
    return _ATTRS


def _code_roots(f):
    # What the function's code reaches besides its arguments, as the
    # transport sends it: the globals its code names, its closure and
    # defaults, and the same of the program's functions among them.
    # (value, the name of the function's own global it is, or None).
    roots = []
    done = set()
    todo = [f]
    own = getattr(f, "__globals__", None)
    while todo and len(done) < 64:
        g = todo.pop()
        code = getattr(g, "__code__", None)
        space = getattr(g, "__globals__", None)
        if code is None or type(space) is not dict or id(g) in done:
            continue
        done.add(id(g))
        named = space is own
        held = [
            (space[n], n if named else None)
            for n in code_names(code)
            if n in space and not n.startswith("__")
        ]
        held += [(_content(c), None) for c in getattr(g, "__closure__", None) or ()]
        held += [(getattr(g, "__defaults__", None), None)]
        held += [(getattr(g, "__kwdefaults__", None), None)]
        for value, name in held:
            if type(value) is type(f) and program_code(value):  # (library rule)
                todo.append(value)
            else:
                roots.append((value, name))
    return roots


def _content(cell):
    try:
        return cell.cell_contents
    except ValueError:
        return None  # an empty cell


def orders_taken(kwargs, f):
    """In the worker: takes the caller's set orders out of the call's
    keywords and puts each set the call of `f` reaches in its order. Gives
    (None, the sets rebuilt with their orders), or (why the call cannot run
    as in the caller, None)."""
    if type(kwargs) is not dict:
        return None, None
    sent = kwargs.pop(ORDERS_KEY, None)
    if sent is None:
        return None, None
    # A function sent by reference has the worker's module for its globals:
    # what they hold was not sent, and only a set that is one of them is
    # found again, under its name.
    space = getattr(f, "__globals__", None)
    mod = _sys.modules.get(space.get("__name__")) if type(space) is dict else None
    by_reference = mod is not None and getattr(mod, "__dict__", None) is space
    rebuilt = []
    for s, order, size, where in sent:
        if by_reference and where is not None:
            s = space.get(where) if where else None
            if not isinstance(s, (set, frozenset)):
                return ORDER_REFUSED, None
        if _same_order(s, order):
            continue
        if not _put_in_order(s, order, size):
            return ORDER_REFUSED, None
        rebuilt.append((s, order, size))
    return None, rebuilt


def rebuilt_changed(rebuilt):
    """Why the call's outcome cannot stand when it changed a set the worker
    rebuilt (its history is not the caller's, nor then the order its
    changes leave), else None."""
    for s, order, size in rebuilt or ():
        if _sys.getsizeof(s) != size or not _same_order(s, order):
            return ORDER_CHANGED
    return None


def _same_order(s, order):
    if len(s) != len(order):
        return False
    for x, y in zip(s, order):
        if x is not y and (type(x) is not type(y) or not (x == y or x != x and y != y)):
            return False
    return True


def _put_in_order(s, order, size):
    if not isinstance(s, set):
        return False  # a frozenset cannot be rebuilt in place
    set.clear(s)
    for x in order:
        set.add(s, x)
    if _same_order(s, order):
        return True
    return _sized(s, order, size) and _same_order(s, order)


def _table_size(size):
    # A set's table size from its size in memory (a set's own small table
    # of eight entries is part of the empty set's size).
    base = _sys.getsizeof(set())
    return 8 if size <= base else (size - base) // 16


def _targets(order, mask):
    # The slot of each member, in order, for a table of that mask: the
    # first after the last member's that the member's own probes reach
    # (its home slot and the few after it the interpreter looks at first);
    # None when one reaches none.
    targets = []
    last = -1
    for x in order:
        home = hash(x) & mask
        slot = max(home, last + 1)
        # Near the table's end only the home slot is looked at before the
        # probes jump about.
        reach = _LINEAR_PROBES if home + _LINEAR_PROBES <= mask else 0
        if slot > home + reach:
            return None
        targets.append((home, slot))
        last = slot
    return targets


_LINEAR_PROBES = 9


def _sized(s, order, size):
    # Rebuilds `s` so that each member lies in its slot (see `_targets`) of
    # a table of the caller's size. Filler ints (an int's hash is itself)
    # hold the slots between a member's home and its slot while the members
    # go in, in order, and pad the set to the count whose table has that
    # size; taken out, they leave the table as the caller's set left its
    # own, members kept apart by slots once held. All go in through one
    # update from a dict: the set first sizes its table for twice the
    # dict's length, then adds its keys in their order.
    wanted = _table_size(size)
    if wanted & (wanted - 1) or wanted < 8:
        return False
    mask = wanted - 1
    try:
        targets = _targets(order, mask)
    except Exception:
        return False
    if targets is None:
        return False
    held = set()
    for home, slot in targets:
        held.update(range(home, slot))
    probed = held.union(slot for _, slot in targets)
    held.difference_update(slot for _, slot in targets)
    count = len(held) + len(order)
    # An empty set resizes for an update of five keys or more, to the
    # smallest table above twice their count: from a quarter of the table
    # wanted to below half of it (below five for the smallest table).
    least = 0 if wanted == 8 else max(5, wanted // 4)
    if count >= (5 if wanted == 8 else wanted // 2):
        return False
    pads = [slot for slot in range(wanted) if slot not in probed][: max(0, least - count)]
    if len(pads) < least - count:
        return False
    fillers = [(1 << 48) + slot for slot in sorted(held) + pads]
    keys = dict.fromkeys(fillers)
    keys.update(dict.fromkeys(order))
    if len(keys) != len(fillers) + len(order):
        return False
    set.clear(s)
    set.update(s, keys)
    for value in fillers:
        set.discard(s, value)
    return _sys.getsizeof(s) == size
