// Fidelity of a capture run's copies: what a copy sent to the worker and
// brought back cannot stand for (copy hooks of the program's own classes,
// keys with their own equality or unequal to themselves, arrays overlapping
// themselves or memory the function reaches through its globals). Leans on
// the state queries and the memory-sharing test of analysis_state.
#include "nubera/overflow/analysis/internal.hpp"
#include "nubera/overflow/objects.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace nubera::overflow::analysis {

namespace {

// Hooks the pickling round trip or the write-back's snapshot runs on a copy.
constexpr const char *kCopyHooks[] = {"__del__",      "__reduce__", "__reduce_ex__", "__getstate__",
                                      "__setstate__", "__copy__",   "__deepcopy__"};
constexpr const char *kKeyHooks[] = {"__eq__", "__hash__"};

constexpr int kMaxDepth = 8;

// The class of the MRO whose own dict first holds `name` (the one that
// answers the lookup), or null.
PyTypeObject *defining_class(PyTypeObject *tp, const char *name) {
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *cls = (PyTypeObject *)PyTuple_GET_ITEM(mro, i);
        if (!cls->tp_dict) continue;
        PyObject *v = PyDict_GetItemString(cls->tp_dict, name);
        if (v) return cls;
    }
    return nullptr;
}

// A class of the program's own code: written in Python (a heap type) in a
// module whose file is the user's. Library classes (the standard library's
// Counter, enum members, torch modules) pickle by design and are left alone.
bool own_class(Monitor &m, PyTypeObject *cls) {
    if (!made_at_run_time(cls) || !cls->tp_dict) return false;
    PyObject *modname = PyDict_GetItemString(cls->tp_dict, "__module__");
    if (!modname || !PyUnicode_Check(modname)) return false;
    nb::object mod = dict_get(nb::handle(PySys_GetObject("modules")), nb::handle(modname));
    // A class of a module that is gone is not known to be a library's.
    if (!mod.is_valid() || !PyModule_Check(mod.ptr())) return true;
    PyObject *file = PyDict_GetItemString(PyModule_GetDict(mod.ptr()), "__file__");
    if (!file || !PyUnicode_Check(file)) return true;
    return is_user_code(m, nb::handle(file));
}

template <size_t N>
bool own_hook(Monitor &m, nb::handle obj, const char *const (&names)[N]) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    if (!made_at_run_time(tp)) return false;  // builtins: no Python hook
    for (const char *name : names) {
        PyTypeObject *cls = defining_class(tp, name);
        if (cls && own_class(m, cls)) return true;
    }
    return false;
}

// Whether a key compares unequal to itself (NaN, or a tuple holding one):
// a copy of it is a key of its own, and the caller's lookups miss it.
bool unequal_to_itself(nb::handle key, int depth = 0) {
    PyObject *p = key.ptr();
    if (PyFloat_Check(p)) return std::isnan(PyFloat_AS_DOUBLE(p));
    if (PyComplex_Check(p)) {
        Py_complex c = PyComplex_AsCComplex(p);
        return std::isnan(c.real) || std::isnan(c.imag);
    }
    if (plain_atom(p)) return false;
    if (PyTuple_Check(p) || PyFrozenSet_Check(p)) {
        if (depth > kMaxDepth) return true;
        nb::object items = nb::steal(PySequence_Tuple(p));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle item : items)
            if (unequal_to_itself(item, depth + 1)) return true;
        return false;
    }
    PyObject *r = PyObject_RichCompare(p, p, Py_EQ);
    if (!r) throw nb::python_error();
    nb::object eq = nb::steal(r);
    return !truth(eq);
}

class FidelityWalk {
public:
    explicit FidelityWalk(Monitor &m) : m_(m), cap_(int_setting("_CONTAINER_SCAN_CAP")) {}

    bool faithful(nb::handle obj, int depth = 0) {
        if (depth > kMaxDepth) return true;
        if (own_hook(m_, obj, kCopyHooks)) return false;
        PyObject *p = obj.ptr();
        if (PyDict_Check(p)) {
            if (PyDict_GET_SIZE(p) > cap_) return true;
            nb::object items = nb::steal(PyDict_Items(p));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle item : items) {
                if (!key_faithful(PyTuple_GET_ITEM(item.ptr(), 0), depth)) return false;
                if (!faithful(PyTuple_GET_ITEM(item.ptr(), 1), depth + 1)) return false;
            }
            return true;
        }
        if (PyAnySet_Check(p)) {
            if (PySet_GET_SIZE(p) > cap_) return true;
            nb::object items = nb::steal(PySequence_List(p));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle item : items)
                if (!key_faithful(item, depth)) return false;
            return true;
        }
        if (PyList_Check(p) || PyTuple_Check(p)) {
            nb::object items = nb::steal(PySequence_List(p));
            if (!items.is_valid()) throw nb::python_error();
            Py_ssize_t n = std::min(PyList_GET_SIZE(items.ptr()), cap_);
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!faithful(PyList_GET_ITEM(items.ptr(), i), depth + 1)) return false;
            return true;
        }
        nb::object ns = examined_attributes(obj);
        if (!ns.is_valid()) return true;
        nb::object values = nb::steal(PyDict_Values(ns.ptr()));
        if (!values.is_valid()) throw nb::python_error();
        Py_ssize_t n = std::min(PyList_GET_SIZE(values.ptr()), cap_);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!faithful(PyList_GET_ITEM(values.ptr(), i), depth + 1)) return false;
        return true;
    }

private:
    bool key_faithful(nb::handle key, int depth) {
        if (own_hook(m_, key, kKeyHooks)) return false;
        if (unequal_to_itself(key)) return false;
        return faithful(key, depth + 1);
    }

    Monitor &m_;
    Py_ssize_t cap_;
};

// ---------------------------------------------------------------- globals

// The buffers (and the program's own classes) a function reaches by name:
// module globals its code names,
// its closure cells, the attributes of user modules and classes it names,
// and one level into what those hold; functions and classes of the user's
// code found there are followed in turn (a bounded number).
class GlobalBuffers {
public:
    explicit GlobalBuffers(Monitor &m) : m_(m), cap_(int_setting("_CONTAINER_SCAN_CAP")) {}

    void add_function(nb::handle f) {
        if (PyMethod_Check(f.ptr())) f = PyMethod_GET_FUNCTION(f.ptr());
        if (!PyFunction_Check(f.ptr()) || queued(f)) return;
        if (functions_.size() >= kMaxFunctions) {
            overflowed_ = true;
            return;
        }
        functions_.push_back(nb::borrow(f));
    }

    void add_class(nb::handle cls) {
        if (!PyType_Check(cls.ptr()) || queued(cls) || !own_class(m_, (PyTypeObject *)cls.ptr()))
            return;
        classes_.push_back(nb::borrow(cls));
        PyObject *mro = ((PyTypeObject *)cls.ptr())->tp_mro;
        if (!mro) return;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto *c = (PyTypeObject *)PyTuple_GET_ITEM(mro, i);
            if (!own_class(m_, c) || !c->tp_dict) continue;
            PyObject *k, *v;
            Py_ssize_t pos = 0;
            while (PyDict_Next(c->tp_dict, &pos, &k, &v)) held(nb::handle(v), 1);
        }
    }

    // Every function queued, including those found on the way.
    std::vector<nb::object> collect() {
        for (size_t i = 0; i < functions_.size(); ++i) visit_function(functions_[i]);
        return std::move(buffers_);
    }

    bool overflowed() const { return overflowed_; }

    // The program's own classes met on the way (named, or of an object held).
    const std::vector<nb::object> &classes() const { return classes_; }

private:
    static constexpr size_t kMaxFunctions = 64;

    bool queued(nb::handle o) const {
        for (const nb::object &f : functions_)
            if (f.is(o)) return true;
        for (const nb::object &c : classes_)
            if (c.is(o)) return true;
        return false;
    }

    bool is_buffer(nb::handle o) {
        if (PyByteArray_Check(o.ptr())) return true;
        if (!libs_read_) {
            libs_read_ = true;
            nb::object np = numpy_mod();
            if (!np.is_none()) ndarray_ = np.attr("ndarray");
            nb::object t = torch_mod();
            if (!t.is_none()) tensor_ = t.attr("Tensor");
        }
        return (ndarray_.is_valid() && is_instance(o, ndarray_)) ||
               (tensor_.is_valid() && is_instance(o, tensor_));
    }

    bool user_function(nb::handle f) {
        nb::handle modname = PyFunction_GET_MODULE(f.ptr());
        if (!modname.is_valid() || !PyUnicode_Check(modname.ptr())) return false;
        nb::object mod = dict_get(nb::handle(PySys_GetObject("modules")), modname);
        if (!mod.is_valid() || !PyModule_Check(mod.ptr())) return true;
        PyObject *file = PyDict_GetItemString(PyModule_GetDict(mod.ptr()), "__file__");
        if (!file || !PyUnicode_Check(file)) return true;
        return is_user_code(m_, nb::handle(file));
    }

    // What a name gives: a buffer is kept; containers and plain objects are
    // looked into (`depth` levels); user functions and classes are followed.
    void held(nb::handle v, int depth) {
        if (is_buffer(v)) {
            buffers_.push_back(nb::borrow(v));
            return;
        }
        PyObject *p = v.ptr();
        if (PyFunction_Check(p) || PyMethod_Check(p)) {
            nb::handle f = PyMethod_Check(p) ? nb::handle(PyMethod_GET_FUNCTION(p)) : v;
            if (PyFunction_Check(f.ptr()) && user_function(f)) add_function(f);
            if (PyMethod_Check(p)) held(PyMethod_GET_SELF(p), depth);
            return;
        }
        if (PyType_Check(p)) {
            add_class(v);
            return;
        }
        if (PyModule_Check(p) || is_immutable_atom(v)) return;
        add_class(nb::handle((PyObject *)Py_TYPE(p)));
        if (depth <= 0) return;
        nb::object values;
        if (PyDict_Check(p)) {
            values = nb::steal(PyDict_Values(p));
        } else if (PyList_Check(p) || PyTuple_Check(p)) {
            values = nb::steal(PySequence_List(p));
        } else {
            nb::object ns = examined_attributes(v);
            if (!ns.is_valid()) return;
            values = nb::steal(PyDict_Values(ns.ptr()));
        }
        if (!values.is_valid()) throw nb::python_error();
        Py_ssize_t n = std::min(PyList_GET_SIZE(values.ptr()), cap_);
        for (Py_ssize_t i = 0; i < n; ++i) held(PyList_GET_ITEM(values.ptr(), i), depth - 1);
    }

    void names_of(nb::handle code, std::vector<nb::object> &out, int depth) {
        if (depth > kMaxDepth || !PyCode_Check(code.ptr())) return;
        nb::object names = nb::steal(PyObject_GetAttrString(code.ptr(), "co_names"));
        if (!names.is_valid()) throw nb::python_error();
        for (nb::handle n : names) out.push_back(nb::borrow(n));
        nb::object consts = nb::steal(PyObject_GetAttrString(code.ptr(), "co_consts"));
        if (!consts.is_valid()) throw nb::python_error();
        for (nb::handle c : consts) names_of(c, out, depth + 1);
    }

    // The names the code and its nested code use as globals (read, bound or
    // deleted by name), not those it uses only as attributes: the `x` of
    // `least_squares(...).x` is no global `x`. Read from the instructions
    // once per code object.
    nb::object global_names(nb::handle code) {
        nb::object &cache = cache_dict(m_.analysis.global_names);
        nb::object held = dict_get(cache, code);
        if (held.is_valid()) return held;
        nb::object found = nb::steal(PySet_New(nullptr));
        if (!found.is_valid()) throw nb::python_error();
        add_global_names(code, found, 0);
        nb::object frozen = nb::steal(PyFrozenSet_New(found.ptr()));
        if (!frozen.is_valid() || PyDict_SetItem(cache.ptr(), code.ptr(), frozen.ptr()) < 0)
            throw nb::python_error();
        return frozen;
    }

    static void add_global_names(nb::handle code, nb::handle out, int depth) {
        if (depth > kMaxDepth || !PyCode_Check(code.ptr())) return;
        static constexpr const char *kAttributeOps[] = {"LOAD_ATTR", "STORE_ATTR", "DELETE_ATTR",
                                                        "LOAD_METHOD", "LOAD_SUPER_ATTR"};
        nb::object dis = nb::module_::import_("dis");
        nb::object named = dis.attr("hasname");
        for (nb::handle ins : dis.attr("get_instructions")(code)) {
            nb::object op = ins.attr("opname");
            bool attribute = false;
            for (const char *name : kAttributeOps)
                if (PyUnicode_CompareWithASCIIString(op.ptr(), name) == 0) attribute = true;
            if (attribute) continue;
            int has = PySequence_Contains(named.ptr(), nb::object(ins.attr("opcode")).ptr());
            if (has < 0) throw nb::python_error();
            if (has && PySet_Add(out.ptr(), nb::object(ins.attr("argval")).ptr()) < 0)
                throw nb::python_error();
        }
        nb::object consts = nb::steal(PyObject_GetAttrString(code.ptr(), "co_consts"));
        if (!consts.is_valid()) throw nb::python_error();
        for (nb::handle c : consts) add_global_names(c, out, depth + 1);
    }

    void visit_function(nb::handle f) {
        nb::handle space = PyFunction_GET_GLOBALS(f.ptr());
        nb::handle code = PyFunction_GET_CODE(f.ptr());
        std::vector<nb::object> names;
        names_of(code, names, 0);
        nb::object as_globals = global_names(code);
        std::vector<nb::object> modules;
        for (const nb::object &name : names) {
            int global = PySet_Contains(as_globals.ptr(), name.ptr());
            if (global < 0) throw nb::python_error();
            if (!global) continue;
            nb::object v = dict_get(space, name);
            if (!v.is_valid()) continue;
            if (PyModule_Check(v.ptr())) modules.push_back(v);
            held(v, 2);
        }
        // `config.FIELD`: the attribute names the code uses, on the user
        // modules it names.
        for (const nb::object &mod : modules) {
            PyObject *file = PyDict_GetItemString(PyModule_GetDict(mod.ptr()), "__file__");
            if (!file || !PyUnicode_Check(file) || !is_user_code(m_, nb::handle(file))) continue;
            for (const nb::object &name : names) {
                nb::object v = dict_get(nb::handle(PyModule_GetDict(mod.ptr())), name);
                if (v.is_valid()) held(v, 2);
            }
        }
        PyObject *closure = PyFunction_GET_CLOSURE(f.ptr());
        if (closure && PyTuple_Check(closure)) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
                PyObject *cell = PyTuple_GET_ITEM(closure, i);
                PyObject *v = PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
                if (v) held(nb::handle(v), 2);
            }
        }
    }

    Monitor &m_;
    Py_ssize_t cap_;
    bool libs_read_ = false, overflowed_ = false;
    nb::object ndarray_, tensor_;
    std::vector<nb::object> functions_, classes_, buffers_;
};

}  // namespace

bool array_overlaps_itself(nb::handle arr) {
    // C-contiguous (the interface's strides are then None): read from its
    // flags, without building the interface.
    if (truth(arr.attr("flags").attr("c_contiguous"))) return false;
    nb::object ai = arr.attr("__array_interface__");
    nb::object strides = ai.attr("get")("strides");
    if (strides.is_none()) return false;  // contiguous
    nb::object shape = nb::steal(PySequence_Tuple(nb::object(ai["shape"]).ptr()));
    if (!shape.is_valid()) throw nb::python_error();
    Py_ssize_t itemsize = PyLong_AsSsize_t(arr.attr("itemsize").ptr());
    if (itemsize == -1 && PyErr_Occurred()) throw nb::python_error();
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> dims;  // (|stride|, size)
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
        Py_ssize_t size = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.ptr(), i));
        if (size == -1 && PyErr_Occurred()) throw nb::python_error();
        if (size == 0) return false;  // no element at all
        if (size == 1) continue;
        Py_ssize_t stride = PyLong_AsSsize_t(nb::object(strides[nb::int_(i)]).ptr());
        if (stride == -1 && PyErr_Occurred()) throw nb::python_error();
        if (stride == PY_SSIZE_T_MIN) return true;
        dims.emplace_back(stride < 0 ? -stride : stride, size);
    }
    // From the smallest stride up, each step must clear everything the
    // smaller ones span; a layout this cannot prove apart counts as overlap.
    std::sort(dims.begin(), dims.end());
    Py_ssize_t extent = itemsize;
    for (const auto &[stride, size] : dims) {
        if (stride < extent) return true;
        Py_ssize_t span = 0;
        if (__builtin_mul_overflow(stride, size - 1, &span) ||
            __builtin_add_overflow(extent, span, &extent))
            return true;
    }
    return false;
}

bool copies_faithful(Monitor &m, nb::handle args, nb::handle kwargs) {
    nb::object pool = args_then_values(args, kwargs);
    FidelityWalk walk(m);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pool.ptr()); ++i)
        if (!walk.faithful(PyList_GET_ITEM(pool.ptr(), i))) return false;
    return true;
}

bool args_alias_globals(Monitor &m, nb::handle func, nb::handle args, nb::handle kwargs,
                        nb::handle self_obj) {
    nb::object pool = args_then_values(args, kwargs);
    std::vector<nb::object> mine;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pool.ptr()); ++i)
        collect_buffers(PyList_GET_ITEM(pool.ptr(), i), mine);
    if (mine.empty()) return false;
    GlobalBuffers reach(m);
    reach.add_function(func);
    if (self_obj.is_valid()) reach.add_class(nb::handle((PyObject *)Py_TYPE(self_obj.ptr())));
    std::vector<nb::object> theirs = reach.collect();
    // Functions past the bound were not looked into: they may reach anything.
    if (reach.overflowed()) return true;
    return buffers_cross_share(mine, theirs);
}

}  // namespace nubera::overflow::analysis

namespace nubera::overflow {
using namespace analysis;

bool reaches_copy_hooks(Monitor &m, nb::handle func) {
    GlobalBuffers reach(m);
    reach.add_function(func);
    reach.collect();
    if (reach.overflowed()) return true;
    for (const nb::object &cls : reach.classes()) {
        PyTypeObject *tp = (PyTypeObject *)cls.ptr();
        for (const char *name : kCopyHooks) {
            PyTypeObject *owner = defining_class(tp, name);
            if (owner && own_class(m, owner)) return true;
        }
    }
    return false;
}

}  // namespace nubera::overflow
