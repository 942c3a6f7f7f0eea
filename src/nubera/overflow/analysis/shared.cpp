// State a function shares with the rest of its process, read from the tree
// the effect walk parsed: changes to objects reached through module globals,
// closure cells, class attributes or mutable default values, draws from the
// process's random state, calls of the interpreter's process-wide setters
// (analysis/process.cpp), and the methods a call on the function's own
// class (or on a class it names) reaches. Leans on ast and the function's
// code.
#include "nubera/overflow/analysis/internal.hpp"
#include "nubera/overflow/objects.hpp"

#include <vector>

namespace nubera::overflow {
using namespace analysis;

namespace {

// Methods that change the object they are called on (lists, dicts, sets,
// deques, arrays).
constexpr const char *kMutatingMethods[] = {
    "append", "extend", "update", "add", "pop", "clear", "setdefault", "insert", "remove", "sort",
    "reverse", "popitem", "discard", "difference_update", "intersection_update",
    "symmetric_difference_update", "appendleft", "extendleft", "popleft", "rotate", "fill",
    "resize", "itemset", "__setitem__", "__delitem__",
    // Dunders called by name do what their operator or statement does.
    "__setattr__", "__delattr__", "__iadd__", "__isub__", "__imul__", "__imatmul__", "__itruediv__",
    "__ifloordiv__", "__imod__", "__ipow__", "__ilshift__", "__irshift__", "__iand__", "__ixor__",
    "__ior__"};

// Functions of numpy.random that reach its global state without being
// methods of the global generator.
constexpr const char *kNumpyStateFunctions[] = {"seed", "get_state", "set_state",
                                                "get_bit_generator", "set_bit_generator"};

// Names of numpy.random that make new, independent state rather than draw
// from the module's global generator.
constexpr const char *kNumpyStateConstructors[] = {
    "default_rng", "Generator", "RandomState", "SeedSequence", "BitGenerator",
    "PCG64",       "PCG64DXSM", "MT19937",     "Philox",       "SFC64"};

bool str_is(nb::handle s, const char *lit) {
    return PyUnicode_Check(s.ptr()) && PyUnicode_CompareWithASCIIString(s.ptr(), lit) == 0;
}

template <size_t N>
bool str_in(nb::handle s, const char *const (&items)[N]) {
    for (const char *lit : items)
        if (str_is(s, lit)) return true;
    return false;
}

// getattr(obj, name) with only AttributeError meaning "absent".
nb::object attr_or_null(nb::handle obj, nb::handle name) {
    PyObject *v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

void set_item(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// The function behind interception wrappers, bound methods and class or
// static method objects.
nb::object unwrapped(nb::handle obj) {
    nb::object cur = nb::borrow(obj);
    for (const char *name : {"_original", "_func", "__func__"}) {
        nb::object inner = getattr_or_null(cur, name);
        if (inner.is_valid()) cur = inner;
    }
    return cur;
}

// Numpy functions that write into the array given as their first argument.
constexpr const char *kNumpyWriters[] = {"copyto", "put", "place", "putmask", "fill_diagonal"};

// One link of an attribute/subscript chain: an attribute name (a str), or
// the index expression of a subscript (an ast node).
using Chain = std::vector<nb::object>;

bool is_attr_link(nb::handle link) { return PyUnicode_Check(link.ptr()); }

// Where the object under a chain comes from.
enum class Origin { Unknown, Local, Shared, ClassOf };

struct Resolved {
    Origin origin = Origin::Unknown;
    nb::object value;  // Shared: the object reached (as far as modules lead)
    size_t rest = 0;  // links not followed (Shared) or after the class (ClassOf)
};

// How many names deep `a = b; b = c.x; ...` is followed, and how many
// assignments one name's answer may look at in all.
constexpr int kAliasDepth = 16;
constexpr int kAliasBudget = 1000;

class SharedScan {
public:
    SharedScan(nb::handle func, nb::list &methods, nb::list &receiver_methods, nb::handle own_names,
               nb::handle receiver)
        : func_(func),
          methods_(methods),
          receiver_methods_(receiver_methods),
          own_names_(own_names),
          receiver_(receiver) {
        Globals &g = globals();
        ast_ = g.ast;
        for (auto [slot, name] : std::initializer_list<std::pair<nb::object *, const char *>>{
                 {&AST_, "AST"},
                 {&Lambda_, "Lambda"},
                 {&ClassDef_, "ClassDef"},
                 {&arg_, "arg"},
                 {&alias_, "alias"},
                 {&ExceptHandler_, "ExceptHandler"},
                 {&Store_, "Store"},
                 {&Del_, "Del"},
                 {&Tuple_, "Tuple"},
                 {&List_, "List"},
                 {&Starred_, "Starred"},
                 {&Constant_, "Constant"}})
            *slot = ast_.attr(name);
        read_function();
        read_random_types();
    }

    // True when some statement of the tree changes shared state or draws
    // from the process's random state.
    bool effect(nb::handle tree) {
        visit(tree);
        return found_;
    }

private:
    nb::handle func_;
    nb::list &methods_;
    nb::list &receiver_methods_;
    nb::handle own_names_;  // names the instance holds itself, or null
    nb::handle receiver_;  // the shared object a method is called on, or null
    nb::object ast_, AST_, Lambda_, ClassDef_, arg_, alias_, ExceptHandler_, Store_, Del_, Tuple_,
        List_, Starred_, Constant_;
    nb::object freevars_, closure_, globs_;  // null when the function has none
    nb::object shared_defaults_ = nb::dict();  // parameter -> non-atom default value
    nb::object first_param_;  // null without positional parameters
    nb::object owner_;  // the class defining the function, or null
    bool first_is_class_ = false;  // a class method: the first parameter is a class
    bool first_is_self_ = false;  // a plain method: the first parameter is an instance
    std::vector<nb::object> rng_types_;
    nb::object np_random_;  // numpy.random when loaded
    nb::object numpy_;  // the numpy module when loaded
    std::vector<nb::object> scopes_;  // local names of the enclosing functions
    // Per scope: name -> list of chains assigned to it, and the answers
    // already worked out for names (name -> index into `resolved`).
    struct AliasScope {
        nb::object assigned;
        nb::object memo = nb::dict();
        std::vector<Resolved> resolved;
    };
    std::vector<AliasScope> aliases_;
    nb::object alias_busy_ = nb::steal(PySet_New(nullptr));  // (depth, name) being resolved
    int alias_budget_ = 0;
    bool found_ = false;

    bool is_fn_node(nb::handle n) const {
        Globals &g = globals();
        return is_instance(n, g.ast_FunctionDef) || is_instance(n, g.ast_AsyncFunctionDef) ||
               is_instance(n, Lambda_);
    }

    void read_function() {
        globs_ = getattr_or_null(func_, "__globals__");
        if (globs_.is_valid() && !PyDict_Check(globs_.ptr())) globs_ = nb::object();
        nb::object code = getattr_or_null(func_, "__code__");
        if (!code.is_valid()) return;
        freevars_ = code.attr("co_freevars");
        closure_ = getattr_or_null(func_, "__closure__");
        nb::object names = code.attr("co_varnames");
        Py_ssize_t argc = nb::cast<Py_ssize_t>(code.attr("co_argcount"));
        Py_ssize_t kwc = nb::cast<Py_ssize_t>(code.attr("co_kwonlyargcount"));
        if (argc > 0) first_param_ = names[0];
        nb::object defaults = getattr_or_null(func_, "__defaults__");
        if (defaults.is_valid() && PyTuple_Check(defaults.ptr())) {
            Py_ssize_t nd = PyTuple_GET_SIZE(defaults.ptr());
            for (Py_ssize_t i = 0; i < nd && i < argc; ++i) {
                nb::handle v = PyTuple_GET_ITEM(defaults.ptr(), i);
                if (!is_immutable_atom(v)) set_item(shared_defaults_, names[argc - nd + i], v);
            }
        }
        nb::object kwdefaults = getattr_or_null(func_, "__kwdefaults__");
        if (kwdefaults.is_valid() && PyDict_Check(kwdefaults.ptr())) {
            for (Py_ssize_t i = argc; i < argc + kwc; ++i) {
                nb::object name = names[i];
                PyObject *v = PyDict_GetItemWithError(kwdefaults.ptr(), name.ptr());
                if (!v && PyErr_Occurred()) throw nb::python_error();
                if (v && !is_immutable_atom(v)) set_item(shared_defaults_, name, v);
            }
        }
        read_owner(code);
    }

    // The class whose body defines the function, found by its qualified
    // name from the module; none for functions defined inside functions.
    void read_owner(nb::handle code) {
        nb::object qual = getattr_or_null(func_, "__qualname__");
        if (!qual.is_valid() || !PyUnicode_Check(qual.ptr()) || !globs_.is_valid()) return;
        nb::list parts = nb::list(qual.attr("split")("."));
        Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
        if (n < 2) return;
        nb::object cur = dict_get(globs_, parts[0]);
        for (Py_ssize_t i = 1; i < n - 1 && cur.is_valid(); ++i) {
            if (!PyType_Check(cur.ptr())) return;
            cur = attr_or_null(cur, parts[i]);
        }
        if (!cur.is_valid() || !PyType_Check(cur.ptr())) return;
        nb::object entry = dict_get(cur.attr("__dict__"), parts[n - 1]);
        if (!entry.is_valid()) return;
        nb::object fn = unwrapped(entry);
        nb::object fcode = getattr_or_null(fn, "__code__");
        if (!fcode.is_valid() || !fcode.is(code)) return;
        owner_ = cur;
        first_is_class_ = PyObject_TypeCheck(entry.ptr(), &PyClassMethod_Type);
        first_is_self_ = !first_is_class_ && !PyObject_TypeCheck(entry.ptr(), &PyStaticMethod_Type);
    }

    void read_random_types() {
        nb::object random = loaded_module("random");
        if (!random.is_none()) {
            nb::object t = getattr_or_null(random, "Random");
            if (t.is_valid() && PyType_Check(t.ptr())) rng_types_.push_back(t);
        }
        // numpy loads its random module on first use: until then the process
        // has no numpy random state yet, but a call through the numpy module
        // would make and draw from it.
        if (numpy_mod().is_none()) return;
        nb::object np = loaded_module("numpy");
        if (PyModule_Check(np.ptr())) numpy_ = np;
        nb::object np_random = loaded_module("numpy.random");
        if (np_random.is_none()) return;
        np_random_ = np_random;
        for (const char *name : {"RandomState", "Generator", "BitGenerator"}) {
            nb::object t = getattr_or_null(np_random_, name);
            if (t.is_valid() && PyType_Check(t.ptr())) rng_types_.push_back(t);
        }
    }

    bool is_rng(nb::handle obj) const {
        for (const nb::object &t : rng_types_)
            if (is_instance(obj, t)) return true;
        return false;
    }

    // A call of this object reads or changes the process's random state.
    bool draws_shared_random(nb::handle callable) const {
        if (PyType_Check(callable.ptr())) return false;
        nb::object self = getattr_or_null(callable, "__self__");
        if (self.is_valid() && is_rng(self)) return true;
        if (!np_random_.is_valid()) return false;
        nb::object name = getattr_or_null(callable, "__name__");
        if (!name.is_valid() || !str_in(name, kNumpyStateFunctions)) return false;
        nb::object same = dict_get(nb::handle(PyModule_GetDict(np_random_.ptr())), name);
        return same.is_valid() && same.is(callable);
    }

    // Calls `fn(child)` for every node directly under `node`: the fields
    // that ast.iter_child_nodes reads, without its generator.
    template <class Fn>
    void for_each_child(nb::handle node, Fn &&fn) {
        nb::object fields = getattr_or_null(nb::handle((PyObject *)Py_TYPE(node.ptr())), "_fields");
        if (!fields.is_valid() || !PyTuple_Check(fields.ptr())) return;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.ptr()); ++i) {
            nb::object value = attr_or_null(node, PyTuple_GET_ITEM(fields.ptr(), i));
            if (!value.is_valid()) continue;
            if (PyList_Check(value.ptr())) {
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(value.ptr()); ++j) {
                    nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), j));
                    if (is_instance(item, AST_)) fn(item);
                }
            } else if (is_instance(value, AST_)) {
                fn(value);
            }
        }
    }

    // Names bound inside a function node (parameters, assignments, imports,
    // nested definitions); names of functions nested in it count too, which
    // only ever treats more names as local.
    // `aliases` receives, for each name assigned a plain attribute/subscript
    // chain or another name (`g = G`, `w = CFG.table["w"]`), the expressions
    // assigned to it.
    nb::object locals_of(nb::handle fn, nb::handle aliases) {
        nb::object names = nb::steal(PySet_New(nullptr));
        collect_locals(fn, fn, names, aliases);
        return names;
    }

    bool is_chain(nb::handle expr) const {
        Globals &g = globals();
        return is_instance(expr, g.ast_Name) || is_instance(expr, g.ast_Attribute) ||
               is_instance(expr, g.ast_Subscript);
    }

    void note_alias(nb::handle target, nb::handle value, nb::handle aliases) {
        if (!is_instance(target, globals().ast_Name) || value.is_none() || !is_chain(value)) return;
        nb::object id = target.attr("id");
        nb::object list = dict_get(aliases, id);
        if (!list.is_valid()) {
            list = nb::list();
            set_item(aliases, id, list);
        }
        if (PyList_Append(list.ptr(), value.ptr()) < 0) throw nb::python_error();
    }

    void collect_locals(nb::handle sub, nb::handle fn, nb::handle names, nb::handle aliases) {
        RecursionGuard guard(" while reading a function's local names");
        Globals &g = globals();
        if (is_instance(sub, g.ast_Assign)) {
            nb::object value = sub.attr("value");
            for (nb::handle t : sub.attr("targets")) note_alias(t, value, aliases);
        } else if (is_instance(sub, g.ast_AnnAssign)) {
            note_alias(sub.attr("target"), sub.attr("value"), aliases);
        }
        auto add = [&](nb::handle name) {
            if (PySet_Add(names.ptr(), name.ptr()) < 0) throw nb::python_error();
        };
        if (is_instance(sub, g.ast_Name)) {
            nb::object ctx = sub.attr("ctx");
            if (is_instance(ctx, Store_) || is_instance(ctx, Del_)) add(sub.attr("id"));
        } else if (is_instance(sub, arg_)) {
            add(sub.attr("arg"));
        } else if (is_instance(sub, alias_)) {
            nb::object as = sub.attr("asname");
            add(as.is_none() ? sub.attr("name").attr("split")(".")[0] : as);
        } else if (!sub.is(fn) &&
                   (is_instance(sub, g.ast_FunctionDef) ||
                    is_instance(sub, g.ast_AsyncFunctionDef) || is_instance(sub, ClassDef_))) {
            add(sub.attr("name"));
        } else if (is_instance(sub, ExceptHandler_)) {
            nb::object name = sub.attr("name");
            if (!name.is_none()) add(name);
        }
        for_each_child(sub, [&](nb::handle child) { collect_locals(child, fn, names, aliases); });
    }

    void visit(nb::handle node) {
        if (found_) return;
        RecursionGuard guard(" while reading a function's shared state");
        bool fn = is_fn_node(node);
        if (fn) {
            nb::object aliases = nb::dict();
            scopes_.push_back(locals_of(node, aliases));
            aliases_.push_back(AliasScope{aliases});
        } else if (!scopes_.empty())
            check(node);
        for_each_child(node, [&](nb::handle child) {
            if (!found_) visit(child);
        });
        if (fn) {
            scopes_.pop_back();
            aliases_.pop_back();
        }
    }

    // The free variable's value, or null for an empty cell or another name.
    nb::object closure_value(nb::handle name) const {
        if (!freevars_.is_valid() || !closure_.is_valid() || !PyTuple_Check(closure_.ptr()))
            return nb::object();
        Py_ssize_t n = PyTuple_GET_SIZE(freevars_.ptr());
        for (Py_ssize_t i = 0; i < n && i < PyTuple_GET_SIZE(closure_.ptr()); ++i) {
            int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(freevars_.ptr(), i), name.ptr(),
                                              Py_EQ);
            if (eq < 0) throw nb::python_error();
            if (!eq) continue;
            PyObject *cell = PyTuple_GET_ITEM(closure_.ptr(), i);
            if (!PyCell_Check(cell)) return nb::object();
            PyObject *v = PyCell_GET(cell);
            return v ? nb::borrow(v) : nb::object();
        }
        return nb::object();
    }

    // Splits `a.b[k].c` into its base expression and links, base first.
    static nb::object split_chain(nb::handle expr, Chain &links) {
        Globals &g = globals();
        nb::object cur = nb::borrow(expr);
        std::vector<nb::object> rev;
        for (;;) {
            if (is_instance(cur, g.ast_Attribute))
                rev.push_back(cur.attr("attr"));
            else if (is_instance(cur, g.ast_Subscript))
                rev.push_back(cur.attr("slice"));
            else
                break;
            cur = cur.attr("value");
        }
        links.assign(rev.rbegin(), rev.rend());
        return cur;
    }

    // Where the object that `expr` denotes comes from.
    Resolved resolve(nb::handle expr) {
        Globals &g = globals();
        Chain links;
        nb::object base = split_chain(expr, links);
        Resolved r;
        // `type(x).n`: the class of some object.
        if (is_instance(base, g.ast_Call) && is_name(base.attr("func"), "type") &&
            nb::len(nb::object(base.attr("args"))) == 1) {
            r.origin = Origin::ClassOf;
            r.rest = links.size();
            return r;
        }
        if (!is_instance(base, g.ast_Name)) return r;
        nb::object id = base.attr("id");
        if (!links.empty() && is_attr_link(links[0]) && str_is(links[0], "__class__") &&
            local_depth(id) >= 0) {
            r.origin = Origin::ClassOf;
            r.rest = links.size() - 1;
            return r;
        }
        int depth = local_depth(id);
        nb::object value;
        size_t first = 0;
        // A method called on a shared object: its self is that object.
        if (depth == 0 && receiver_.is_valid() && same_name(id, first_param_))
            return follow(nb::borrow(receiver_), links, 0);
        // A class method's first parameter is the class that defines it.
        if (depth == 0 && first_is_class_ && same_name(id, first_param_)) value = owner_;
        // `self.history` of a plain method, where the class body holds the
        // object: every instance that does not set its own reaches the
        // class's one.
        if (depth == 0 && first_is_self_ && owner_.is_valid() && same_name(id, first_param_) &&
            !links.empty() && is_attr_link(links[0])) {
            nb::object held = namespace_member(owner_, links[0]);
            if (held.is_valid() && class_held_state(held) && !instance_holds(links[0])) {
                value = held;
                first = 1;
            }
        }
        if (depth == 0 && !value.is_valid()) value = dict_get(shared_defaults_, id);
        if (depth >= 0 && !value.is_valid()) return resolve_alias(depth, id, links);
        if (!value.is_valid()) value = closure_value(id);
        if (!value.is_valid() && globs_.is_valid()) value = dict_get(globs_, id);
        if (!value.is_valid()) return r;
        return follow(value, links, first);
    }

    // Modules and classes lead on to their members, plain objects to what
    // their instance dict holds, dicts, lists and tuples to the item under a
    // constant key; where that stops is where the shared state is known to
    // start. No lazily loaded submodule is imported for the analysis.
    Resolved follow(nb::object value, const Chain &links, size_t i) const {
        for (; i < links.size(); ++i) {
            nb::object next;
            if (is_attr_link(links[i]))
                next = held_member(value, links[i]);
            else if (is_instance(links[i], Constant_))
                next = held_item(value, links[i].attr("value"));
            if (!next.is_valid()) break;
            value = next;
        }
        Resolved r;
        r.origin = Origin::Shared;
        r.value = value;
        r.rest = links.size() - i;
        return r;
    }

    bool instance_holds(nb::handle name) const {
        if (!own_names_.is_valid()) return false;
        int r = PySet_Contains(own_names_.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        return r != 0;
    }

    // A local name assigned a chain that reaches shared state stands for
    // that state everywhere in its function: a name is not tracked through
    // the function's flow, which only ever counts more calls as changing
    // shared state.
    Resolved resolve_alias(int depth, nb::handle id, const Chain &links) {
        Resolved a = alias_base(depth, id);
        if (a.origin == Origin::ClassOf) {
            a.rest += links.size();
        } else if (a.origin == Origin::Shared) {
            if (a.rest == 0) return follow(a.value, links, 0);
            a.rest += links.size();
        }
        return a;
    }

    // What the name stands for: the first of its assigned chains that
    // reaches shared state, else a local object. A name met again while its
    // own answer is being worked out adds nothing new (its other chains are
    // being tried already). Only answers worked out from the top are kept,
    // since one found inside another may have skipped such a name.
    Resolved alias_base(int depth, nb::handle id) {
        Resolved local;
        local.origin = Origin::Local;
        nb::object idx = dict_get(aliases_[size_t(depth)].memo, id);
        if (idx.is_valid()) return aliases_[size_t(depth)].resolved[nb::cast<size_t>(idx)];
        nb::object assigned = dict_get(aliases_[size_t(depth)].assigned, id);
        if (!assigned.is_valid()) return local;
        bool top = PySet_GET_SIZE(alias_busy_.ptr()) == 0;
        if (top) alias_budget_ = kAliasBudget;
        nb::object key = nb::make_tuple(depth, id);
        int busy = PySet_Contains(alias_busy_.ptr(), key.ptr());
        if (busy < 0) throw nb::python_error();
        if (busy || PySet_GET_SIZE(alias_busy_.ptr()) >= kAliasDepth) return local;
        if (PySet_Add(alias_busy_.ptr(), key.ptr()) < 0) throw nb::python_error();
        struct Leave {
            nb::handle set, key;
            ~Leave() {
                if (PySet_Discard(set.ptr(), key.ptr()) < 0) PyErr_Clear();
            }
        } leave{alias_busy_, key};
        Resolved found = local;
        for (nb::handle expr : assigned) {
            if (--alias_budget_ < 0) break;
            Resolved a = resolve(expr);
            if (a.origin == Origin::ClassOf || a.origin == Origin::Shared) {
                found = a;
                break;
            }
        }
        if (top && alias_budget_ >= 0) {
            AliasScope &scope = aliases_[size_t(depth)];
            set_item(scope.memo, id, nb::int_(scope.resolved.size()));
            scope.resolved.push_back(found);
        }
        return found;
    }

    static bool same_name(nb::handle a, nb::handle b) {
        if (!a.is_valid() || !b.is_valid()) return false;
        int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (eq < 0) throw nb::python_error();
        return eq != 0;
    }

    bool is_name(nb::handle node, const char *id) const {
        return is_instance(node, globals().ast_Name) && str_is(node.attr("id"), id);
    }

    // Index of the innermost enclosing function that binds `id`, -1 if none.
    int local_depth(nb::handle id) const {
        for (size_t i = scopes_.size(); i-- > 0;) {
            int r = PySet_Contains(scopes_[i].ptr(), id.ptr());
            if (r < 0) throw nb::python_error();
            if (r) return int(i);
        }
        return -1;
    }

    // A store into, or deletion from, the object under `target`.
    bool store_hits_shared(nb::handle target, bool in_place = false) {
        Globals &g = globals();
        if (is_instance(target, Tuple_) || is_instance(target, List_)) {
            for (nb::handle elt : target.attr("elts"))
                if (store_hits_shared(elt, in_place)) return true;
            return false;
        }
        if (is_instance(target, Starred_)) return store_hits_shared(target.attr("value"), in_place);
        if (!is_instance(target, g.ast_Attribute) && !is_instance(target, g.ast_Subscript))
            return false;
        // `self.history = ...` binds the name on the instance; the class's
        // object is left as it is (an in-place operator does change it).
        if (!in_place && binds_on_self(target)) return false;
        Resolved r = resolve(target);
        return r.origin == Origin::Shared || (r.origin == Origin::ClassOf && r.rest > 0);
    }

    bool binds_on_self(nb::handle target) const {
        Globals &g = globals();
        // On a shared object any store through self is a shared change.
        if (receiver_.is_valid()) return false;
        if (!first_is_self_ || !is_instance(target, g.ast_Attribute)) return false;
        nb::object base = target.attr("value");
        if (!is_instance(base, g.ast_Name)) return false;
        nb::object id = base.attr("id");
        return same_name(id, first_param_) && local_depth(id) == 0;
    }

    // A method call that changes its receiver `receiver`.
    bool mutating_call_hits_shared(nb::handle receiver) {
        Resolved r = resolve(receiver);
        if (r.origin == Origin::ClassOf) return r.rest > 0;
        if (r.origin != Origin::Shared) return false;
        // A module or class itself is a namespace of functions (np.add,
        // Solver.update), not an object the call changes.
        if (r.rest == 0 && (PyModule_Check(r.value.ptr()) || PyType_Check(r.value.ptr()) ||
                            is_immutable_atom(r.value)))
            return false;
        return true;
    }

    // An in-place operator on this object rebinds the name instead of
    // changing the object.
    static bool rebinds_only(nb::handle obj) {
        return is_immutable_atom(obj) || PyTuple_CheckExact(obj.ptr()) ||
               PyFrozenSet_CheckExact(obj.ptr());
    }

    // `setattr(G, ...)`, `delattr(G, ...)`, a numpy function that writes
    // into its first argument, `ufunc.at(G, ...)`, or any call whose `out=`
    // names shared state.
    bool call_writes_shared(nb::handle call, nb::handle callee) {
        nb::object args = call.attr("args");
        nb::handle first = PyList_Check(args.ptr()) && PyList_GET_SIZE(args.ptr()) > 0
                               ? nb::handle(PyList_GET_ITEM(args.ptr(), 0))
                               : nb::handle();
        if (first.is_valid() && is_instance(first, Starred_)) first = nb::handle();
        if (first.is_valid() && writes_first_argument(callee)) {
            Resolved r = resolve(first);
            if (r.origin == Origin::ClassOf) return true;
            if (r.origin == Origin::Shared && !(r.rest == 0 && is_immutable_atom(r.value)))
                return true;
        }
        for (nb::handle kw : call.attr("keywords")) {
            nb::object arg = kw.attr("arg");
            if (arg.is_none() || !str_is(arg, "out")) continue;
            nb::object value = kw.attr("value");
            if (is_instance(value, Tuple_) || is_instance(value, List_)) {
                for (nb::handle elt : value.attr("elts"))
                    if (is_chain(elt) && mutating_call_hits_shared(elt)) return true;
            } else if (is_chain(value) && mutating_call_hits_shared(value)) {
                return true;
            }
        }
        return false;
    }

    bool writes_first_argument(nb::handle callee) {
        Globals &g = globals();
        if (is_instance(callee, g.ast_Name) &&
            (str_is(callee.attr("id"), "setattr") || str_is(callee.attr("id"), "delattr"))) {
            Resolved r = resolve(callee);
            // Unbound here and absent from the module: the builtin.
            if (r.origin == Origin::Unknown) return true;
            return r.origin == Origin::Shared && r.rest == 0 &&
                   (r.value.is(builtin("setattr")) || r.value.is(builtin("delattr")));
        }
        if (!numpy_.is_valid()) return false;
        nb::handle np_dict = PyModule_GetDict(numpy_.ptr());
        // `np.add.at(G, ...)`: the ufunc's unbuffered in-place form.
        if (is_instance(callee, g.ast_Attribute) && str_is(callee.attr("attr"), "at")) {
            nb::object ufunc = dict_get(np_dict, nb::str("ufunc"));
            Resolved owner = resolve(callee.attr("value"));
            if (ufunc.is_valid() && PyType_Check(ufunc.ptr()) && owner.origin == Origin::Shared &&
                owner.rest == 0 && is_instance(owner.value, ufunc))
                return true;
        }
        Resolved r = resolve(callee);
        if (r.origin != Origin::Shared || r.rest != 0) return false;
        for (const char *name : kNumpyWriters) {
            nb::object fn = dict_get(np_dict, nb::str(name));
            if (fn.is_valid() && fn.is(r.value)) return true;
        }
        return false;
    }

    static nb::object builtin(const char *name) {
        PyObject *b = PyEval_GetBuiltins();
        if (!b) return nb::object();
        return dict_get(nb::handle(b), nb::str(name));
    }

    // `np.random.normal` while numpy.random is not loaded yet: the chain
    // stops at the numpy module, and the name is judged as what the loaded
    // module would hold (a draw unless it makes independent state). Nothing
    // is imported to look.
    bool lazy_numpy_random_call(nb::handle callee, const Resolved &r) const {
        Globals &g = globals();
        if (!numpy_.is_valid() || r.rest != 2 || !r.value.is(numpy_)) return false;
        if (!is_instance(callee, g.ast_Attribute)) return false;
        nb::object module = callee.attr("value");
        if (!is_instance(module, g.ast_Attribute) || !str_is(module.attr("attr"), "random"))
            return false;
        return !str_in(callee.attr("attr"), kNumpyStateConstructors);
    }

    bool call_draws_random(nb::handle callee) {
        if (rng_types_.empty() && !numpy_.is_valid()) return false;
        Resolved r = resolve(callee);
        if (r.origin != Origin::Shared) return false;
        if (r.rest == 0) return draws_shared_random(r.value);
        if (lazy_numpy_random_call(callee, r)) return true;
        return is_rng(r.value);  // a method of a generator held in shared state
    }

    // `self.m()`, `cls.m()` or `Klass.m()`: the method the class defines.
    void follow_method(nb::handle callee) {
        Globals &g = globals();
        if (!is_instance(callee, g.ast_Attribute)) return;
        nb::object receiver = callee.attr("value");
        nb::object cls;
        // On a shared object, `self.m()` is a method of that object's own
        // class, called on it.
        if (owner_.is_valid() && !receiver_.is_valid() && is_instance(receiver, g.ast_Name)) {
            nb::object id = receiver.attr("id");
            if (same_name(id, first_param_) && local_depth(id) == 0) cls = owner_;
        }
        nb::object instance;  // the shared object the method is called on
        if (!cls.is_valid()) {
            Resolved r = resolve(receiver);
            if (r.origin != Origin::Shared || r.rest != 0) return;
            if (PyType_Check(r.value.ptr())) {
                cls = r.value;
            } else if (!PyModule_Check(r.value.ptr()) && made_at_run_time(Py_TYPE(r.value.ptr()))) {
                // `CNT.tick()` on an object of a user class held in shared
                // state: a method that changes its self changes that object.
                cls = nb::borrow((PyObject *)Py_TYPE(r.value.ptr()));
                instance = r.value;
            } else {
                return;
            }
        }
        nb::object entry = namespace_member(cls, callee.attr("attr"));
        if (!entry.is_valid()) return;
        nb::object fn = unwrapped(entry);
        if (!PyCallable_Check(fn.ptr()) || !getattr_or_null(fn, "__code__").is_valid()) return;
        methods_.append(fn);
        if (instance.is_valid() && PyFunction_Check(fn.ptr()) &&
            !PyObject_TypeCheck(entry.ptr(), &PyClassMethod_Type) &&
            !PyObject_TypeCheck(entry.ptr(), &PyStaticMethod_Type))
            receiver_methods_.append(nb::make_tuple(fn, instance));
    }

    void check(nb::handle node) {
        Globals &g = globals();
        if (is_instance(node, g.ast_Assign) || is_instance(node, g.ast_Delete)) {
            for (nb::handle t : node.attr("targets"))
                if (store_hits_shared(t)) found_ = true;
        } else if (is_instance(node, g.ast_AugAssign) ||
                   (is_instance(node, g.ast_AnnAssign) && !node.attr("value").is_none())) {
            nb::object t = node.attr("target");
            if (store_hits_shared(t, is_instance(node, g.ast_AugAssign))) found_ = true;
            // `acc += [x]` on a parameter whose default is a list changes
            // that default in place.
            if (is_instance(node, g.ast_AugAssign) && is_instance(t, g.ast_Name)) {
                Resolved r = resolve(t);
                if (r.origin == Origin::Shared && !(r.rest == 0 && rebinds_only(r.value)))
                    found_ = true;
            }
        } else if (is_instance(node, g.ast_Call)) {
            nb::object callee = node.attr("func");
            if (is_instance(callee, g.ast_Attribute) &&
                str_in(callee.attr("attr"), kMutatingMethods) &&
                mutating_call_hits_shared(callee.attr("value")))
                found_ = true;
            else if (call_writes_shared(node, callee) || call_draws_random(callee) ||
                     calls_process_setter(callee, node))
                found_ = true;
            else
                follow_method(callee);
        } else if (is_instance(node, ClassDef_)) {
            // `@Sequence.register` on a class the function defines.
            for (nb::handle decorator : node.attr("decorator_list"))
                if (calls_process_setter(decorator, nb::handle())) found_ = true;
        }
    }

    // A call of one of the interpreter's functions that change what its
    // whole process shares (analysis/process.cpp), by the object the name
    // holds; for a method the object itself does not hold, the one its class
    // gives (`Sequence.register`: its metaclass's; `sys.stdout.reconfigure`:
    // the stream class's).
    bool calls_process_setter(nb::handle callee, nb::handle call) {
        if (!is_chain(callee)) return false;
        Resolved r = resolve(callee);
        if (r.origin != Origin::Shared) return false;
        if (r.rest == 0) return sets_process_state(r.value, call);
        if (r.rest != 1 || !is_instance(callee, globals().ast_Attribute)) return false;
        nb::object on_meta = class_member(nb::handle((PyObject *)Py_TYPE(r.value.ptr())),
                                          callee.attr("attr"));
        return on_meta.is_valid() && sets_process_state(on_meta, call);
    }
};

}  // namespace

namespace analysis {

bool shared_state_effect(nb::handle func, nb::handle tree, nb::list &methods,
                         nb::list &receiver_methods, nb::handle own_names, nb::handle receiver) {
    SharedScan scan(func, methods, receiver_methods, own_names, receiver);
    return scan.effect(tree);
}

}  // namespace analysis
}  // namespace nubera::overflow
