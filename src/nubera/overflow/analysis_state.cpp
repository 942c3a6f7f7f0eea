// Argument state classes: which values are immutable atoms, which can be
// written back in place (and by which `_sync_*` function), and whether a
// call's arguments can travel and must come back. Pure queries; the numpy
// and torch tests run only when the program already imported them.
#include "analysis_internal.hpp"

namespace nubera::overflow {
using namespace analysis;

namespace analysis {

// `_numpy()` / `_torch()` of the module, so a rebinding is seen.
nb::object numpy_mod() {
    // When the module has no `_numpy` attribute, the query falls back to `loaded_module("numpy")`.
    // `read_libs` treats a None result from either path as numpy being absent.
    nb::object f = getattr_or_null(globals().module, "_numpy");
    return f.is_valid() ? f() : loaded_module("numpy");
}
nb::object torch_mod() {
    nb::object f = getattr_or_null(globals().module, "_torch");
    return f.is_valid() ? f() : loaded_module("torch");
}

// Returns how many of `n` items to scan, following slice rules. For example, with n=10: cap=3
// gives 3, cap=20 gives 10, cap=-3 gives 7 and cap=-15 gives 0.
Py_ssize_t capped_prefix(Py_ssize_t n, Py_ssize_t cap) {
    if (cap < 0) return cap + n > 0 ? cap + n : 0;  // slice rules: from the end
    return cap < n ? cap : n;
}

// `PyObject_Size` returns -1 with the error set, for instance on an object without `len`. That
// error is raised here, so callers compare against `cap` only with a real length.
static Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// What one state query reads once from the module: the atom types, the
// scan cap and (on first need) the user's numpy and torch.
struct StateCx {
    // The atom types from `_IMMUTABLE_ATOMS`. They serve both as the tuple for the exact-type fast
    // path and as the `isinstance` argument.
    nb::object atoms;
    // Tuples, frozensets, lists, sets and dicts longer than this are never atoms or atoms-only
    // containers. Attribute scans look only at this many entries.
    Py_ssize_t cap;
    // Makes `read_libs` run at most once per `StateCx`, so one query looks numpy and torch up once
    // however many values it tests.
    bool libs_read = false;
    nb::object np_ndarray;  // null when numpy is not loaded
    nb::object torch;       // null when torch is not loaded

    // Settings are read when the object is built, and every exported query builds a fresh one, so
    // each query sees the module's current values.
    StateCx() : atoms(mod_attr("_IMMUTABLE_ATOMS")), cap(int_setting("_CONTAINER_SCAN_CAP")) {}

    void read_libs() {
        if (libs_read) return;
        libs_read = true;
        nb::object np = numpy_mod();
        if (!np.is_none()) np_ndarray = np.attr("ndarray");
        nb::object t = torch_mod();
        if (!t.is_none()) torch = t;
    }

    // An exact atom type needs no isinstance() call.
    bool exact_atom_type(nb::handle obj) const {
        PyObject *type = (PyObject *)Py_TYPE(obj.ptr());
        // When `atoms` is not exactly a tuple the fast path is skipped. The `isinstance` call
        // still decides.
        if (PyTuple_CheckExact(atoms.ptr())) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(atoms.ptr()); ++i)
                if (PyTuple_GET_ITEM(atoms.ptr(), i) == type) return true;
        }
        return false;
    }

    bool atom(nb::handle obj) const {
        // Subclasses of atom types miss the exact check and are caught by `isinstance`.
        if (exact_atom_type(obj) || is_instance(obj, atoms)) return true;
        // Only tuples and frozensets, subclasses included, are atoms by content. With int and str
        // among the atoms, `(1, "a")` is an atom, while `(1, [2])` is not because the list fails.
        if (!PyTuple_Check(obj.ptr()) && !PyFrozenSet_Check(obj.ptr())) return false;
        // A tuple longer than `cap` is refused even if every element is an atom.
        if (length_of(obj) > cap) return false;
        // Deeply nested tuples end in RecursionError, never in a crash.
        RecursionGuard guard(" while testing an argument for immutability");
        for (nb::handle e : obj)
            if (!atom(e)) return false;
        return true;
    }

    bool atoms_only_container(nb::handle obj) const {
        if (length_of(obj) > cap) return false;
        // Lists and sets (subclasses too) qualify when every element is an atom. Dicts qualify
        // when every key and every value is. Any other type gives false.
        if (PyList_Check(obj.ptr()) || PySet_Check(obj.ptr())) {
            for (nb::handle e : obj)
                if (!atom(e)) return false;
            return true;
        }
        if (PyDict_Check(obj.ptr())) {
            // Iterates the object's own `items()`, taking index 0 and index 1 of each pair. A
            // failed index raises rather than returning false.
            nb::object items = obj.attr("items")();
            for (nb::handle item : items) {
                nb::object k = nb::steal(PySequence_GetItem(item.ptr(), 0));
                if (!k.is_valid()) throw nb::python_error();
                if (!atom(k)) return false;
                nb::object v = nb::steal(PySequence_GetItem(item.ptr(), 1));
                if (!v.is_valid()) throw nb::python_error();
                if (!atom(v)) return false;
            }
            return true;
        }
        return false;
    }

    nb::object roundtrippable(nb::handle obj) {
        // `bytearray` is tested before `read_libs`, so it never triggers the numpy and torch
        // lookup.
        if (PyByteArray_Check(obj.ptr())) return mod_attr("_sync_bytearray");
        read_libs();
        if (np_ndarray.is_valid() && is_instance(obj, np_ndarray)) return mod_attr("_sync_ndarray");
        if (torch.is_valid()) {
            // The order decides which sync function wins. `nn.Module` and `Optimizer` are tested
            // before `Tensor`, and all library types before plain containers.
            if (is_instance(obj, torch.attr("nn").attr("Module"))) return mod_attr("_sync_module");
            if (is_instance(obj, torch.attr("optim").attr("Optimizer")))
                return mod_attr("_sync_optimizer");
            if (is_instance(obj, torch.attr("Tensor"))) return mod_attr("_sync_tensor");
        }
        // The first matching container test wins. `[1, 2]` gets `_sync_list`, but `[[1]]` falls
        // through to None because its element is not an atom.
        if (PyList_Check(obj.ptr()) && atoms_only_container(obj)) return mod_attr("_sync_list");
        if (PyDict_Check(obj.ptr()) && atoms_only_container(obj)) return mod_attr("_sync_dict");
        if (PySet_Check(obj.ptr()) && atoms_only_container(obj)) return mod_attr("_sync_set");
        return nb::none();
    }

    const char *state_class(nb::handle obj) {
        // Atoms win over sync. For example, `(1, 2)` is "immutable", `[1, 2]` is "sync" and
        // `[[1]]` is "unsyncable".
        if (atom(obj)) return "immutable";
        if (!roundtrippable(obj).is_none()) return "sync";
        return "unsyncable";
    }

    nb::object attr_syncs(nb::handle obj) {
        nb::dict out;
        // Atoms, plain containers and (below) ndarrays report no attribute syncs, even when they
        // carry a `__dict__`.
        if (atom(obj) || is_plain_container(obj)) return out;
        read_libs();
        if (np_ndarray.is_valid() && is_instance(obj, np_ndarray)) return out;
        nb::object ns = attribute_dict(obj);
        if (!ns.is_valid()) return out;
        // The items are copied into a list so they can be indexed and cut to a prefix of `cap`,
        // counted in the dict's order.
        nb::object items = nb::steal(PySequence_List(ns.attr("items")().ptr()));
        if (!items.is_valid()) throw nb::python_error();
        Py_ssize_t n = capped_prefix(PyList_GET_SIZE(items.ptr()), cap);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item = PyList_GET_ITEM(items.ptr(), i);
            nb::object value = nb::steal(PySequence_GetItem(item.ptr(), 1));
            if (!value.is_valid()) throw nb::python_error();
            nb::object fn = roundtrippable(value);
            // Only attributes with a sync function are recorded, keyed by attribute name.
            if (!fn.is_none()) out[nb::steal(PySequence_GetItem(item.ptr(), 0))] = fn;
        }
        return out;
    }

    bool fully_syncable(nb::handle obj) {
        if (atom(obj)) return true;
        bool roundtrip = !roundtrippable(obj).is_none();
        nb::object ns = attribute_dict(obj);
        // Without an attribute dict, the object counts only if it can itself be written back.
        if (!ns.is_valid()) return roundtrip;
        if (length_of(ns) > cap) return false;
        for (nb::handle item : ns.attr("items")()) {
            nb::object name = nb::steal(PySequence_GetItem(item.ptr(), 0));
            nb::object value = nb::steal(PySequence_GetItem(item.ptr(), 1));
            if (!name.is_valid() || !value.is_valid()) throw nb::python_error();
            if (atom(value)) continue;
            if (!roundtrippable(value).is_none()) continue;
            // A private attribute that is neither an atom nor roundtrippable is tolerated only
            // when the object itself has a sync function. An arbitrary object under `_cache` is
            // fine on a tensor but makes a plain instance fail.
            if (roundtrip && truth(name.attr("startswith")("_"))) continue;
            return false;
        }
        return true;
    }

    static bool is_plain_container(nb::handle obj) {
        PyObject *p = obj.ptr();
        return PyList_Check(p) || PyDict_Check(p) || PySet_Check(p) || PyByteArray_Check(p);
    }

    // The object's attribute dict, or a null object when it has none.
    static nb::object attribute_dict(nb::handle obj) {
        nb::object ns = getattr_or_null(obj, "__dict__");
        // A missing `__dict__`, or one that is not a real dict such as a class's mappingproxy,
        // counts as none.
        if (!ns.is_valid() || !PyDict_Check(ns.ptr())) return nb::object();
        return ns;
    }
};

bool is_immutable_atom(nb::handle obj) { return StateCx().atom(obj); }

}  // namespace analysis

nb::object roundtrippable(nb::handle obj) { return StateCx().roundtrippable(obj); }

nb::object object_attr_syncs(nb::handle obj) { return StateCx().attr_syncs(obj); }

namespace analysis {
bool state_transfer_ok(Monitor &, nb::handle args, nb::handle kwargs, bool is_method) {
    Py_ssize_t n_args = 0;
    // `pool` lists the positional arguments followed by the keyword values. `n_args` counts the
    // positional ones.
    nb::object pool = args_then_values(args, kwargs, &n_args);
    StateCx cx;
    Py_ssize_t start = 0;
    // For a method, the receiver must be fully syncable, attributes included. The remaining
    // arguments need only avoid "unsyncable".
    if (is_method && n_args > 0) {
        if (!cx.fully_syncable(nb::handle(PyList_GET_ITEM(pool.ptr(), 0)))) return false;
        start = 1;
    }
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(pool.ptr()); ++i) {
        nb::object o = nb::borrow(PyList_GET_ITEM(pool.ptr(), i));
        if (std::string_view(cx.state_class(o)) == "unsyncable") return false;
    }
    return true;
}
}  // namespace analysis

bool needs_writeback(Monitor &, nb::handle args, nb::handle kwargs) {
    nb::object pool = args_then_values(args, kwargs);
    StateCx cx;
    // Returns true at the first argument needing write-back, either a "sync" value or any
    // attribute with a sync function. `f([1])` needs it, `f(3)` does not.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pool.ptr()); ++i) {
        nb::object o = nb::borrow(PyList_GET_ITEM(pool.ptr(), i));
        if (std::string_view(cx.state_class(o)) == "sync") return true;
        if (length_of(cx.attr_syncs(o)) > 0) return true;
    }
    return false;
}

namespace analysis {
void bind_state(nb::module_ &m, MonitorClass &cls) {
    m.def("_is_immutable_atom", [](nb::handle o) { return is_immutable_atom(o); },
          nb::arg("obj").none());
    m.def("_atoms_only_container", [](nb::handle o) { return StateCx().atoms_only_container(o); },
          nb::arg("obj").none());
    m.def("_roundtrippable", [](nb::handle o) { return roundtrippable(o); }, nb::arg("obj").none());
    m.def("_arg_state_class", [](nb::handle o) { return nb::str(StateCx().state_class(o)); },
          nb::arg("obj").none());
    m.def("_object_attr_syncs", [](nb::handle o) { return object_attr_syncs(o); },
          nb::arg("obj").none());
    m.def("_fully_syncable", [](nb::handle o) { return StateCx().fully_syncable(o); },
          nb::arg("obj").none());
    cls.def(
        "_state_transfer_ok",
        [](Monitor &self, nb::handle a, nb::handle k, nb::handle is_method) {
            // `is_method` arrives as any Python object and is truth-tested, so None counts as
            // false.
            return state_transfer_ok(self, a, k, truth(is_method));
        },
        nb::arg("args").none(), nb::arg("kwargs").none(), nb::arg("is_method").none() = false);
    cls.def(
        "_needs_writeback",
        [](Monitor &self, nb::handle a, nb::handle k) { return needs_writeback(self, a, k); },
        nb::arg("args").none(), nb::arg("kwargs").none());
}
}  // namespace analysis

}  // namespace nubera::overflow
