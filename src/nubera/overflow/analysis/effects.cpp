// Source-level effect tests: whether a function assigns or deletes
// attributes of its first parameter, and the walk through the user code it
// calls looking for local reads and side effects (shared state is read by
// analysis/shared.cpp). Leans on ast, textwrap and inspect.getclosurevars.
#include "nubera/overflow/analysis/internal.hpp"

namespace nubera::overflow {
using namespace analysis;

namespace {

// ast.parse(textwrap.dedent(src)); a null object when the text does not
// parse (an Exception of any kind).
nb::object parse_dedented(nb::handle src) {
    Globals &g = globals();
    try {
        return g.ast.attr("parse")(g.textwrap.attr("dedent")(src));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return nb::object();
    }
}

bool is_name(nb::handle node, nb::handle id) {
    if (!is_instance(node, globals().ast_Name)) return false;
    int eq = PyObject_RichCompareBool(node.attr("id").ptr(), id.ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq != 0;
}

// `self_name.x` or `self_name.x[...]` anywhere inside a target.
bool target_touches(nb::handle target, nb::handle self_name) {
    Globals &g = globals();
    for (nb::handle sub : g.ast.attr("walk")(target)) {
        if (is_instance(sub, g.ast_Attribute) && is_name(sub.attr("value"), self_name)) return true;
        if (is_instance(sub, g.ast_Subscript)) {
            nb::object value = sub.attr("value");
            if (is_instance(value, g.ast_Attribute) && is_name(value.attr("value"), self_name))
                return true;
        }
    }
    return false;
}

// `__wrapped__` from the function's own attribute dictionary (nothing
// looked up through the class, no descriptor run).
PyObject *own_wrapped(PyObject *func) {
    if (!PyFunction_Check(func)) return nullptr;
    PyObject *dict = reinterpret_cast<PyFunctionObject *>(func)->func_dict;
    if (!dict || !PyDict_Check(dict)) return nullptr;
    PyObject *inner = PyDict_GetItemString(dict, "__wrapped__");  // borrowed
    return inner && inner != func ? inner : nullptr;
}

}  // namespace

nb::object pass_through_target(nb::handle func) {
    PyObject *inner = own_wrapped(func.ptr());
    if (!inner || !PyFunction_Check(inner)) return nb::object();
    // A chain of decorators, bounded against a cycle of them.
    for (int depth = 0; depth < 64; ++depth) {
        PyObject *next = own_wrapped(inner);
        if (!next || !PyFunction_Check(next)) break;
        inner = next;
    }
    return nb::borrow(inner);
}

nb::object body_source(nb::handle src) {
    if (!PyUnicode_Check(src.ptr())) return nb::borrow(src);
    nb::object stripped = src.attr("lstrip")();
    if (!PyUnicode_Check(stripped.ptr()) || PyUnicode_GET_LENGTH(stripped.ptr()) == 0 ||
        PyUnicode_READ_CHAR(stripped.ptr(), 0) != '@')
        return nb::borrow(src);
    nb::object tree = parse_dedented(src);
    if (!tree.is_valid()) return nb::borrow(src);
    nb::object body = tree.attr("body");
    if (nb::len(body) == 0) return nb::borrow(src);
    nb::object first = body[0];
    nb::object line = getattr_or_null(first, "lineno");
    if (!line.is_valid() || !PyLong_Check(line.ptr())) return nb::borrow(src);
    nb::object lines = src.attr("splitlines")(true);
    nb::object rest = lines[nb::slice(nb::int_(nb::cast<long>(line) - 1), nb::none(), nb::none())];
    return nb::str("").attr("join")(rest);
}

namespace analysis {

bool self_mutates(nb::handle src) {
    if (!truth(src)) return false;
    nb::object tree = parse_dedented(src);
    // A source we cannot read as code might mutate its receiver: keep the
    // call local rather than guess.
    if (!tree.is_valid()) return true;
    Globals &g = globals();
    nb::object fn;
    for (nb::handle stmt : tree.attr("body")) {
        if (is_instance(stmt, g.ast_FunctionDef) || is_instance(stmt, g.ast_AsyncFunctionDef)) {
            fn = nb::borrow(stmt);
            break;
        }
    }
    if (!fn.is_valid()) return false;
    nb::object a = fn.attr("args");
    nb::object params = a.attr("posonlyargs") + a.attr("args");
    Py_ssize_t nparams = PyObject_Length(params.ptr());
    if (nparams < 0) throw nb::python_error();
    if (nparams == 0) return false;
    nb::object self_name = params[0].attr("arg");
    for (nb::handle node : g.ast.attr("walk")(fn)) {
        nb::object targets;
        if (is_instance(node, g.ast_Assign) || is_instance(node, g.ast_Delete))
            targets = node.attr("targets");
        else if (is_instance(node, g.ast_AugAssign) || is_instance(node, g.ast_AnnAssign))
            targets = nb::make_tuple(node.attr("target"));
        else
            continue;
        for (nb::handle t : targets)
            if (target_touches(t, self_name)) return true;
    }
    return false;
}

bool self_mutates_gate(Monitor &m, nb::handle func) {
    nb::object key = sig_key(func);
    nb::object &cache = cache_dict(m.analysis.self_mut_cache);
    nb::object cached = dict_get(cache, key);
    if (cached.is_valid() && !cached.is_none()) return truth(cached);
    bool result = self_mutates(get_src(m, func));
    if (PyObject_SetItem(cache.ptr(), key.ptr(), result ? Py_True : Py_False) < 0)
        throw nb::python_error();
    return result;
}

}  // namespace analysis

namespace {

// The names a function can see, read once per looked-at function of a walk
// (`inspect.getclosurevars` is costly and its answer does not change while
// the walk runs).
struct CalleeScope {
    nb::handle func;
    bool loaded = false;
    nb::object nonlocals, globs;  // null when getclosurevars failed

    void load() {
        loaded = true;
        try {
            nb::object cv = globals().inspect.attr("getclosurevars")(func);
            nonlocals = cv.attr("nonlocals");
            globs = cv.attr("globals");
        } catch (nb::python_error &e) {
            if (!error_is_exception(e)) throw;
            nonlocals = nb::object();
            globs = nb::object();
        }
    }
};

nb::object attr_or_self(nb::handle obj, const char *name) {
    nb::object v = getattr_or_null(obj, name);
    return v.is_valid() ? v : nb::borrow(obj);
}

nb::object resolve_callee(nb::handle node, CalleeScope &scope) {
    Globals &g = globals();
    nb::object name;
    if (is_instance(node, g.ast_Name))
        name = node.attr("id");
    else if (is_instance(node, g.ast_Attribute))
        name = node.attr("attr");
    else
        return nb::none();
    if (!scope.loaded) scope.load();
    nb::object obj;
    try {
        if (scope.nonlocals.is_valid()) {
            obj = scope.nonlocals.attr("get")(name);
            if (obj.is_none()) obj = scope.globs.attr("get")(name);
        }
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        obj = nb::object();
    }
    if (!obj.is_valid() || obj.is_none()) {
        nb::object globs = getattr_or_null(scope.func, "__globals__");
        obj = globs.is_valid() ? globs.attr("get")(name) : nb::none();
        if (obj.is_none()) return nb::none();
    }
    obj = attr_or_self(obj, "_original");
    obj = attr_or_self(obj, "_func");
    if (PyCallable_Check(obj.ptr()) && getattr_or_null(obj, "__code__").is_valid()) return obj;
    return nb::none();
}

bool has_effect_fragment(nb::handle src) {
    return any_code_token_in(mod_attr("_SIDE_EFFECT_TOKENS"), src) ||
           any_code_token_in(mod_attr("_LOCAL_READ_TOKENS"), src);
}

// The source of the function's own code object (inspect.getsource of a
// function follows `__wrapped__` to the function it stands for).
nb::object own_code_source(nb::handle func) {
    try {
        return globals().inspect.attr("getsource")(func.attr("__code__"));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return nb::str("");
    }
}

bool callee_is_user_code(Monitor &m, nb::handle callee) {
    try {
        nb::object filename = callee.attr("__code__").attr("co_filename");
        return is_user_code(m, filename);
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return false;
    }
}

// Whether a method called on a shared object (each `(method, object)` pair
// of `pairs`) changes that object: its self, anything reached through its
// self, or, through `self.m()`, what further methods of the object change.
// Each method and object pair is read once, and counts against the walk's
// budget.
bool receiver_changes(Monitor &m, nb::handle pairs, nb::handle visited, Py_ssize_t &budget) {
    nb::list stack;
    for (nb::handle pair : pairs) stack.append(pair);
    while (PyList_GET_SIZE(stack.ptr()) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(stack.ptr()) - 1;
        nb::object pair = nb::borrow(PyList_GET_ITEM(stack.ptr(), last));
        if (PyList_SetSlice(stack.ptr(), last, last + 1, nullptr) < 0) throw nb::python_error();
        nb::object method = pair[0], obj = pair[1];
        nb::object key = nb::make_tuple(sig_key(method), nb::steal(PyLong_FromVoidPtr(obj.ptr())));
        int seen = PySet_Contains(visited.ptr(), key.ptr());
        if (seen < 0) throw nb::python_error();
        if (seen) continue;
        if (PySet_Add(visited.ptr(), key.ptr()) < 0) throw nb::python_error();
        if (self_mutates_gate(m, method)) return true;
        if (++budget > int_setting("_EFFECT_VISIT_CAP")) return true;
        nb::object src = get_src(m, method);
        if (!truth(src)) continue;
        nb::object tree = parse_dedented(src);
        if (!tree.is_valid()) continue;
        // The method's other effects, and those of the user code it calls,
        // are read by the main walk, which follows it as any other callee.
        nb::list methods, further;
        if (shared_state_effect(method, tree, methods, further, nb::handle(), obj)) return true;
        for (nb::handle next : further) stack.append(next);
    }
    return false;
}

// `own_names`: see shared_state_effect; it applies to `root` only.
bool transitive_full(Monitor &m, nb::handle root, nb::handle own_names = nb::handle()) {
    nb::object visited = nb::steal(PySet_New(nullptr));
    nb::object receivers_seen = nb::steal(PySet_New(nullptr));
    nb::list stack;
    stack.append(root);
    Py_ssize_t budget = 0;
    nb::object is_call = globals().ast_Call;
    while (PyList_GET_SIZE(stack.ptr()) > 0) {
        Py_ssize_t last = PyList_GET_SIZE(stack.ptr()) - 1;
        nb::object f = nb::borrow(PyList_GET_ITEM(stack.ptr(), last));
        if (PyList_SetSlice(stack.ptr(), last, last + 1, nullptr) < 0) throw nb::python_error();
        nb::object fkey = sig_key(f);
        int seen = PySet_Contains(visited.ptr(), fkey.ptr());
        if (seen < 0) throw nb::python_error();
        if (seen) continue;
        if (PySet_Add(visited.ptr(), fkey.ptr()) < 0) throw nb::python_error();
        // A decorated callable's own code runs on every call as well as the
        // function it wraps: read it, and walk on to that function.
        nb::object target = pass_through_target(f);
        nb::object src = target.is_valid() ? own_code_source(f) : get_src(m, f);
        if (target.is_valid()) {
            int known = PySet_Contains(visited.ptr(), sig_key(target).ptr());
            if (known < 0) throw nb::python_error();
            if (!known) stack.append(target);
        }
        src = body_source(src);
        if (has_effect_fragment(src)) return true;
        if (!truth(src)) continue;
        nb::object tree = parse_dedented(src);
        if (!tree.is_valid()) continue;
        nb::list methods, receiver_methods;
        if (shared_state_effect(f, tree, methods, receiver_methods,
                                f.is(root) ? own_names : nb::handle()))
            return true;
        if (receiver_changes(m, receiver_methods, receivers_seen, budget)) return true;
        // One call edge into user code: counted, and followed once.
        auto edge = [&](nb::handle callee) {
            if (!callee_is_user_code(m, callee)) return false;
            if (++budget > int_setting("_EFFECT_VISIT_CAP")) return true;
            int known = PySet_Contains(visited.ptr(), sig_key(callee).ptr());
            if (known < 0) throw nb::python_error();
            if (!known) stack.append(callee);
            return false;
        };
        CalleeScope scope{f};
        for (nb::handle node : globals().ast.attr("walk")(tree)) {
            if (!is_instance(node, is_call)) continue;
            nb::object callee = resolve_callee(node.attr("func"), scope);
            if (callee.is_none()) continue;
            if (edge(callee)) return true;
        }
        for (nb::handle callee : methods)
            if (edge(callee)) return true;
    }
    return false;
}

}  // namespace

namespace analysis {

bool transitive_effect(Monitor &m, nb::handle func, nb::handle self_obj) {
    nb::object key = sig_key(func);
    // A method's answer can hang on which class-level objects its instance
    // replaced with its own: instances that replaced different ones are
    // answered apart.
    nb::object own;
    if (self_obj.is_valid()) {
        own = own_class_state_names(self_obj);
        if (PySet_GET_SIZE(own.ptr()) > 0)
            key = nb::make_tuple(key, own);
        else
            own = nb::object();
    }
    nb::object &cache = cache_dict(m.analysis.effect_cache);
    nb::object cached = dict_get(cache, key);
    if (cached.is_valid() && !cached.is_none()) return truth(cached);
    bool result = transitive_full(m, func, own);
    if (PyObject_SetItem(cache.ptr(), key.ptr(), result ? Py_True : Py_False) < 0)
        throw nb::python_error();
    return result;
}

void bind_effects(nb::module_ &m, MonitorClass &cls) {
    m.def("_process_setters", &process_setter_names,
          "The process-wide setters the effect walk keeps local, as dotted names.");
    m.def("_self_mutates", [](nb::handle src) { return self_mutates(src); }, nb::arg("src").none());
    cls.def(
        "_self_mutates_gate",
        [](Monitor &self, nb::handle f) { return self_mutates_gate(self, f); },
        nb::arg("func").none());
    cls.def(
        "_transitive_effect",
        [](Monitor &self, nb::handle f) { return transitive_effect(self, f); },
        nb::arg("func").none());
    cls.def(
        "_transitive_full", [](Monitor &self, nb::handle f) { return transitive_full(self, f); },
        nb::arg("func").none());
    cls.def(
        "_resolve_callee",
        [](Monitor &, nb::handle node, nb::handle f) {
            CalleeScope scope{f};
            return resolve_callee(node, scope);
        },
        nb::arg("node").none(), nb::arg("func").none());
}

}  // namespace analysis
}  // namespace nubera::overflow
