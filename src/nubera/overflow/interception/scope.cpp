// Scope, module and class wrapping, and the undoing of it: finds heavy user
// functions and public methods of user classes in a namespace and records
// every replacement. Leans on analysis for the user-code and heaviness tests.
#include "nubera/overflow/analysis/analysis.hpp"
#include "nubera/overflow/interception/internal.hpp"

namespace nubera::overflow {
using namespace icpt;
using namespace nb::literals;

namespace {

bool starts_private(nb::handle name) {
    PyObject *s = name.ptr();
    if (PyUnicode_Check(s)) return PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == '_';
    // Not a string: behave as `name.startswith("_")` would, errors included.
    return truthy(name.attr("startswith")("_"));
}

bool contains(const nb::object &container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object id_of(nb::handle obj) { return nb::steal(PyLong_FromVoidPtr(obj.ptr())); }

// `a, b = pair` with the interpreter's own unpacking errors.
std::pair<nb::object, nb::object> unpack2(nb::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)),
                nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    nb::object seq = nb::steal(PySequence_Tuple(pair.ptr()));
    if (!seq.is_valid()) throw nb::python_error();
    if (PyTuple_GET_SIZE(seq.ptr()) != 2) throw nb::value_error("expected a (name, value) pair");
    return {nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(seq.ptr(), 1))};
}

// Lists a mapping's items now, so a scan may replace entries as it walks.
nb::list snapshot_items(nb::handle mapping) {
    nb::object items = mapping.attr("items")();
    return nb::list(items);
}

// The code object's file name, or nothing when it cannot be read.
bool code_filename(nb::handle obj, nb::object &filename) {
    try {
        filename = obj.attr(globals().s_code).attr(globals().s_filename);
        return true;
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return false;
    }
}

bool has_attr(nb::handle obj, nb::handle name) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw nb::python_error();
    Py_XDECREF(value);
    return found != 0;
}

// True while `ns[name]` is still `func` itself.
bool still_bound(nb::handle ns, nb::handle name, nb::handle func) {
    if (PyDict_Check(ns.ptr())) {
        PyObject *current = PyDict_GetItemWithError(ns.ptr(), name.ptr());  // borrowed
        if (!current && PyErr_Occurred()) throw nb::python_error();
        return current == func.ptr();
    }
    PyObject *current = PyObject_GetItem(ns.ptr(), name.ptr());
    if (!current) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    bool same = current == func.ptr();
    Py_DECREF(current);
    return same;
}

// `from_scan`: the function was read from a snapshot of `ns` taken earlier.
void register_wrap(Monitor &m, nb::handle self, nb::handle func, nb::handle name, nb::handle ns,
                   nb::handle sig = nb::handle(), bool from_scan = false) {
    InterceptionState &s = m.interception;
    nb::object fid = id_of(func);
    if (contains(s.wrapped, fid)) return;
    nb::object wrapper = make_callable(func, self, sig);
    // The scan works from a snapshot, and the program may have rebound the
    // name since (on its own thread, while this scan ran on the sampler's):
    // a wrapper of the old function must not take the new binding's place.
    if (from_scan && !still_bound(ns, name, func)) return;
    if (PyObject_SetItem(ns.ptr(), name.ptr(), wrapper.ptr()) < 0) throw nb::python_error();
    s.wrapped[fid] = nb::make_tuple(func, name, ns);
}

// The exception kinds after which one class member is skipped.
bool member_error(const nb::python_error &e) {
    return e.matches(PyExc_TypeError) || e.matches(PyExc_AttributeError);
}

void wrap_class(Monitor &m, nb::handle self, nb::handle cls) {
    InterceptionState &s = m.interception;
    if (contains(s.wrapped_classes, id_of(cls))) return;
    nb::object cls_file;
    try {
        cls_file = nb::module_::import_("inspect").attr("getfile")(cls);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_OSError)) return;
        throw;
    }
    if (!is_user_code(m, cls_file)) return;
    try {
        int r = PyObject_IsSubclass(cls.ptr(), PyExc_BaseException);
        if (r < 0) throw nb::python_error();
        if (r) return;
        nb::object enum_base = nb::module_::import_("enum").attr("Enum");
        r = PyObject_IsSubclass(cls.ptr(), enum_base.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return;
    } catch (nb::python_error &e) {
        if (error_is_exception(e)) return;
        throw;
    }
    nb::list items;
    for (nb::handle pair : snapshot_items(cls.attr("__dict__"))) {
        auto [name, raw] = unpack2(pair);
        if (starts_private(name)) continue;
        if (Py_TYPE(raw.ptr()) != &PyFunction_Type) continue;
        if (carries_marker(raw)) continue;
        try {
            nb::object filename = raw.attr(globals().s_code).attr(globals().s_filename);
            if (!is_user_code(m, filename)) continue;
        } catch (nb::python_error &e) {
            if (error_is_exception(e)) continue;
            throw;
        }
        try {
            nb::object wrapper = make_method(raw, self, name);
            if (PyObject_SetAttr(cls.ptr(), name.ptr(), wrapper.ptr()) < 0)
                throw nb::python_error();
            items.append(nb::make_tuple(name, raw));
        } catch (nb::python_error &e) {
            if (member_error(e)) continue;
            throw;
        }
    }
    if (nb::len(items)) s.wrapped_classes[id_of(cls)] = nb::make_tuple(cls, items);
}

void maybe_wrap_module(Monitor &m, nb::handle mod) {
    InterceptionState &s = m.interception;
    // Read from the module's namespace: a module's __getattr__ is the program's.
    nb::object source_file = mod.attr("__dict__").attr("get")("__file__");
    if (!truthy(source_file) || !is_user_code(m, source_file)) return;
    nb::object mid = id_of(mod);
    if (contains(s.wrapped_modules, mid)) return;
    if (PySet_Check(s.wrapped_modules.ptr())) {
        if (PySet_Add(s.wrapped_modules.ptr(), mid.ptr()) < 0) throw nb::python_error();
    } else {
        s.wrapped_modules.attr("add")(mid);
    }
    wrap_scope(m, mod.attr("__dict__"));
}

void wrap_one(Monitor &m, nb::handle self, nb::handle name, nb::handle obj, nb::handle ns) {
    if (starts_private(name)) return;
    if (carries_marker(obj)) return;
    if (PyType_Check(obj.ptr())) {
        if (m.interception.wrap_methods) wrap_class(m, self, obj);
        return;
    }
    if (PyModule_Check(obj.ptr())) {
        maybe_wrap_module(m, obj);
        return;
    }
    if (!PyCallable_Check(obj.ptr()) || !has_attr(obj, globals().s_code)) return;
    nb::object filename;
    // Under a pass-through decorator (its code may be a library's) the
    // function it wraps says whether this is the program's own.
    nb::object target = pass_through_target(obj);
    if (!code_filename(target.is_valid() ? nb::handle(target) : obj, filename)) return;
    if (!is_user_code(m, filename)) return;
    nb::object sig = sig_key(obj);
    if (predict_heavy(m, obj, sig) || relaxed_heavy(m, obj, sig))
        register_wrap(m, self, obj, name, ns, sig, true);
}

// True when `current` is a wrapper of `original` itself. A name rebound to a
// newer function that a later scan wrapped holds that function's wrapper:
// the older entry must leave it for the newer entry to restore.
bool wraps(nb::handle current, nb::handle original) {
    if (!carries_marker(current)) return false;
    PyObject *inner = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(current.ptr(), globals().s_original.ptr(), &inner);
#else
    int found = _PyObject_LookupAttr(current.ptr(), globals().s_original.ptr(), &inner);
#endif
    if (found < 0) throw nb::python_error();
    bool same = found && inner == original.ptr();
    Py_XDECREF(inner);
    return same;
}

// Namespace entries go back only where their own function's wrapper still
// sits; a failure is logged and the walk goes on.
void restore_functions(InterceptionState &s) {
    nb::list entries(s.wrapped.attr("values")());
    for (nb::handle entry : entries) {
        nb::tuple t = nb::steal<nb::tuple>(PySequence_Tuple(entry.ptr()));
        if (!t.is_valid()) throw nb::python_error();
        if (nb::len(t) != 3) throw nb::value_error("malformed wrap registry entry");
        nb::handle original = t[0], name = t[1], ns = t[2];
        try {
            nb::object current = ns.attr("get")(name);
            if (wraps(current, original)) {
                if (PyObject_SetItem(ns.ptr(), name.ptr(), original.ptr()) < 0)
                    throw nb::python_error();
            }
        } catch (nb::python_error &e) {
            if (!error_is_exception(e)) throw;
            module_logger().attr("error")("Failed to unwrap %s: %s", name, e.value());
        }
    }
    s.wrapped.attr("clear")();
}

void restore_methods(InterceptionState &s) {
    nb::list entries(s.wrapped_classes.attr("values")());
    for (nb::handle entry : entries) {
        auto [cls, items] = unpack2(entry);
        for (nb::handle member : items) {
            try {
                auto [name, raw] = unpack2(member);
                nb::object current = cls.attr("__dict__").attr("get")(name);
                if (carries_marker(current)) {
                    if (PyObject_SetAttr(cls.ptr(), name.ptr(), raw.ptr()) < 0)
                        throw nb::python_error();
                }
            } catch (nb::python_error &e) {
                if (!error_is_exception(e)) throw;
            }
        }
    }
    s.wrapped_classes.attr("clear")();
}

}  // namespace

void wrap_scope(Monitor &m, nb::handle ns) {
    if (!alive()) return;
    nb::object self = self_of(m);
    ScopeLock lock(m);
    nb::list snapshot = snapshot_items(ns);
    for (nb::handle pair : snapshot) {
        auto [name, obj] = unpack2(pair);
        try {
            wrap_one(m, self, name, obj, ns);
        } catch (nb::python_error &e) {
            if (!error_is_exception(e)) throw;
        } catch (const nb::builtin_exception &) {
        } catch (const nb::cast_error &) {}
    }
}

void unwrap_all(Monitor &m) {
    if (!alive()) return;
    InterceptionState &s = m.interception;
    ScopeLock lock(m);
    restore_functions(s);
    restore_methods(s);
    s.wrapped_modules.attr("clear")();
    s.extra_scopes = nb::list();
}

namespace icpt {

void register_scope_methods(MonitorClass &cls) {
    cls.def("_wrap_scope", [](Monitor &m, nb::handle ns) { wrap_scope(m, ns); }, "namespace"_a);
    cls.def(
        "_wrap_one",
        [](Monitor &m, nb::handle name, nb::handle obj, nb::handle ns) {
            wrap_one(m, self_of(m), name, obj, ns);
        },
        "name"_a, "obj"_a, "namespace"_a);
    cls.def("_wrap_class", [](Monitor &m, nb::handle c) { wrap_class(m, self_of(m), c); }, "cls"_a);
    cls.def(
        "_maybe_wrap_module", [](Monitor &m, nb::handle mod) { maybe_wrap_module(m, mod); },
        "mod"_a);
    cls.def(
        "_register_wrap",
        [](Monitor &m, nb::handle func, nb::handle name, nb::handle ns) {
            register_wrap(m, self_of(m), func, name, ns);
        },
        "func_obj"_a, "name"_a, "namespace"_a);
    cls.def(
        "_make_wrapper",
        [](Monitor &m, nb::handle original) { return make_callable(original, self_of(m)); },
        "original"_a);
    cls.def("_unwrap_all", [](Monitor &m) { unwrap_all(m); });
}

}  // namespace icpt
}  // namespace nubera::overflow
