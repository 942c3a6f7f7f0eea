// Argument state classes: which values are immutable atoms, which can be
// written back in place (and by which `_sync_*` function), and whether a
// call's arguments can travel and must come back (buffers that share memory
// cannot, nor do arrays of objects or arrays overlapping themselves; an
// extent past the address space counts as shared). Pure queries; the numpy
// and torch tests run only when the program already imported them.
#include "nubera/overflow/analysis/internal.hpp"
#include "nubera/overflow/objects.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace nubera::overflow {
using namespace analysis;

namespace analysis {

// `_numpy()` / `_torch()` of the module, so a rebinding is seen.
nb::object numpy_mod() {
    nb::object f = getattr_or_null(globals().module, "_numpy");
    return f.is_valid() ? f() : loaded_module("numpy");
}
nb::object torch_mod() {
    nb::object f = getattr_or_null(globals().module, "_torch");
    return f.is_valid() ? f() : loaded_module("torch");
}

Py_ssize_t capped_prefix(Py_ssize_t n, Py_ssize_t cap) {
    if (cap < 0) return cap + n > 0 ? cap + n : 0;  // slice rules: from the end
    return cap < n ? cap : n;
}

static Py_ssize_t length_of(nb::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// What one state query reads once from the module: the atom types, the
// scan cap and (on first need) the user's numpy and torch.
struct StateCx {
    nb::object atoms;
    Py_ssize_t cap;
    bool libs_read = false;
    nb::object np_ndarray;  // null when numpy is not loaded
    nb::object torch;  // null when torch is not loaded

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
        if (PyTuple_CheckExact(atoms.ptr())) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(atoms.ptr()); ++i)
                if (PyTuple_GET_ITEM(atoms.ptr(), i) == type) return true;
        }
        return false;
    }

    bool atom(nb::handle obj) const {
        if (exact_atom_type(obj) || is_instance(obj, atoms)) return true;
        if (!PyTuple_Check(obj.ptr()) && !PyFrozenSet_Check(obj.ptr())) return false;
        if (length_of(obj) > cap) return false;
        // Deeply nested tuples end in RecursionError, never in a crash.
        RecursionGuard guard(" while testing an argument for immutability");
        for (nb::handle e : obj)
            if (!atom(e)) return false;
        return true;
    }

    bool atoms_only_container(nb::handle obj) const {
        if (length_of(obj) > cap) return false;
        if (PyList_Check(obj.ptr()) || PySet_Check(obj.ptr())) {
            for (nb::handle e : obj)
                if (!atom(e)) return false;
            return true;
        }
        if (PyDict_Check(obj.ptr())) {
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
        if (PyByteArray_Check(obj.ptr())) return mod_attr("_sync_bytearray");
        read_libs();
        if (np_ndarray.is_valid() && is_instance(obj, np_ndarray))
            return copyable_array(obj) ? mod_attr("_sync_ndarray") : nb::none();
        if (torch.is_valid()) {
            if (is_instance(obj, torch.attr("nn").attr("Module"))) return mod_attr("_sync_module");
            if (is_instance(obj, torch.attr("optim").attr("Optimizer")))
                return mod_attr("_sync_optimizer");
            if (is_instance(obj, torch.attr("Tensor"))) return mod_attr("_sync_tensor");
        }
        if (PyList_Check(obj.ptr()) && atoms_only_container(obj)) return mod_attr("_sync_list");
        if (PyDict_Check(obj.ptr()) && atoms_only_container(obj)) return mod_attr("_sync_dict");
        if (PySet_Check(obj.ptr()) && atoms_only_container(obj)) return mod_attr("_sync_set");
        return nb::none();
    }

    const char *state_class(nb::handle obj) {
        if (atom(obj)) return "immutable";
        if (!roundtrippable(obj).is_none()) return "sync";
        return "unsyncable";
    }

    // The attributes of a list, dict, set or bytearray subclass count like
    // any object's (the plain types have none).
    nb::object attr_syncs(nb::handle obj) {
        nb::dict out;
        if (atom(obj)) return out;
        read_libs();
        if (np_ndarray.is_valid() && is_instance(obj, np_ndarray)) return out;
        nb::object ns = attribute_dict(obj);
        if (!ns.is_valid()) return out;
        nb::object items = nb::steal(PySequence_List(ns.attr("items")().ptr()));
        if (!items.is_valid()) throw nb::python_error();
        Py_ssize_t n = capped_prefix(PyList_GET_SIZE(items.ptr()), cap);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item = PyList_GET_ITEM(items.ptr(), i);
            nb::object value = nb::steal(PySequence_GetItem(item.ptr(), 1));
            if (!value.is_valid()) throw nb::python_error();
            nb::object fn = roundtrippable(value);
            if (!fn.is_none()) out[nb::steal(PySequence_GetItem(item.ptr(), 0))] = fn;
        }
        return out;
    }

    bool fully_syncable(nb::handle obj) {
        if (atom(obj)) return true;
        bool roundtrip = !roundtrippable(obj).is_none();
        nb::object ns = attribute_dict(obj);
        if (!ns.is_valid()) return roundtrip;
        if (length_of(ns) > cap) return false;
        for (nb::handle item : ns.attr("items")()) {
            nb::object name = nb::steal(PySequence_GetItem(item.ptr(), 0));
            nb::object value = nb::steal(PySequence_GetItem(item.ptr(), 1));
            if (!name.is_valid() || !value.is_valid()) throw nb::python_error();
            if (atom(value)) continue;
            if (!roundtrippable(value).is_none()) continue;
            if (roundtrip && truth(name.attr("startswith")("_"))) continue;
            return false;
        }
        return true;
    }

    // A plain array, or a subclass instance without state of its own: only
    // their elements travel through `copyto`. A masked array's mask, a
    // memory map's file and any subclass attribute would be left behind.
    // An array whose elements a copy back reproduces: no subclass state
    // (below), no object elements (the copies would replace the caller's
    // own objects), no element reached by two indices (a copy gives each
    // index its own).
    static bool copyable_array(nb::handle obj) {
        if (!stateless_array(obj)) return false;
        if (truth(obj.attr("dtype").attr("hasobject"))) return false;
        return !array_overlaps_itself(obj);
    }

    static bool stateless_array(nb::handle obj) {
        nb::object ns = getattr_or_null(obj, "__dict__");
        if (!ns.is_valid()) return true;
        if (!PyDict_Check(ns.ptr())) return false;
        return PyDict_GET_SIZE(ns.ptr()) == 0;
    }

    // The attribute dict whose values a write-back reads, or a null object:
    // objects other than atoms and arrays that have one.
    nb::object examined_dict(nb::handle obj) {
        if (atom(obj)) return nb::object();
        read_libs();
        if (np_ndarray.is_valid() && is_instance(obj, np_ndarray)) return nb::object();
        return attribute_dict(obj);
    }

    // Arrays, tensors and bytearrays among the object and its attribute
    // values: the buffers that a write-back of it would copy into.
    void collect_buffers(nb::handle obj, std::vector<nb::object> &out) {
        read_libs();
        nb::object tensor = torch.is_valid() ? torch.attr("Tensor") : nb::object();
        auto is_buffer = [&](nb::handle o) {
            return PyByteArray_Check(o.ptr()) ||
                   (np_ndarray.is_valid() && is_instance(o, np_ndarray)) ||
                   (tensor.is_valid() && is_instance(o, tensor));
        };
        if (is_buffer(obj)) {
            out.push_back(nb::borrow(obj));
            return;
        }
        nb::object ns = examined_dict(obj);
        if (!ns.is_valid()) return;
        nb::object values = nb::steal(PyDict_Values(ns.ptr()));
        if (!values.is_valid()) throw nb::python_error();
        Py_ssize_t n = capped_prefix(PyList_GET_SIZE(values.ptr()), cap);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle v = PyList_GET_ITEM(values.ptr(), i);
            if (is_buffer(v)) out.push_back(nb::borrow(v));
        }
    }

    // How an argument other than a method's object travels: nothing to do
    // for atoms of the built-in types; written back ("sync") when its state
    // and every attribute can be; else it must come back unchanged
    // ("fixed"): the worker refuses the call when it changed. An atom of a
    // subclass may carry attributes of any kind, and a read-only array
    // cannot be written into: fixed too.
    enum class Kind { Atom, Sync, Fixed };
    Kind kind(nb::handle obj) {
        if (atom(obj)) return builtin_atom(obj) ? Kind::Atom : Kind::Fixed;
        read_libs();
        if (np_ndarray.is_valid() && Py_TYPE(obj.ptr()) == (PyTypeObject *)np_ndarray.ptr()) {
            // numpy's own class holds no attributes: written back when its
            // elements can be and it is writeable, else fixed.
            if (!copyable_array(obj)) return Kind::Fixed;
            return truth(obj.attr("flags").attr("writeable")) ? Kind::Sync : Kind::Fixed;
        }
        nb::object fn = roundtrippable(obj);
        if (np_ndarray.is_valid() && is_instance(obj, np_ndarray) &&
            !truth(obj.attr("flags").attr("writeable")))
            return Kind::Fixed;
        bool own = !fn.is_none();
        if (!own && (!examined_dict(obj).is_valid() || state_beyond_attributes(obj)))
            return Kind::Fixed;
        return fully_syncable(obj) ? Kind::Sync : Kind::Fixed;
    }

    // Objects whose attribute dict is not all their state: those of a class
    // with fields of its own past an attribute dict and weak references
    // (a base written in C: a random generator's state, a function's code
    // and closure), or with slots. A namespace keeps all its state there.
    static bool state_beyond_attributes(nb::handle obj) {
        PyObject *mro = Py_TYPE(obj.ptr())->tp_mro;
        if (!mro || !PyTuple_Check(mro)) return true;
        nb::object types = loaded_module("types");
        nb::object ns = types.is_none() ? nb::object() : getattr_or_null(types, "SimpleNamespace");
        Py_ssize_t plain = PyBaseObject_Type.tp_basicsize + 2 * (Py_ssize_t)sizeof(PyObject *);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto *cls = (PyTypeObject *)PyTuple_GET_ITEM(mro, i);
            if (cls == &PyBaseObject_Type || (ns.is_valid() && ns.ptr() == (PyObject *)cls))
                continue;
            if (!made_at_run_time(cls) || !cls->tp_dict || cls->tp_basicsize > plain) return true;
            if (PyDict_GetItemString(cls->tp_dict, "__slots__")) return true;
        }
        return false;
    }

    // An atom of the built-in types all the way down: a plain atom, or a
    // tuple or frozenset (of the built-in type) of such atoms. Nothing in it
    // can change, carry attributes or hold a buffer.
    static bool builtin_atom(nb::handle obj, int depth = 0) {
        PyObject *p = obj.ptr();
        if (plain_atom(p)) return true;
        if ((!PyTuple_CheckExact(p) && !PyFrozenSet_CheckExact(p)) || depth > 8) return false;
        nb::object items = nb::steal(PySequence_Tuple(p));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle e : items)
            if (!builtin_atom(e, depth + 1)) return false;
        return true;
    }

    static bool is_plain_container(nb::handle obj) {
        PyObject *p = obj.ptr();
        return PyList_Check(p) || PyDict_Check(p) || PySet_Check(p) || PyByteArray_Check(p);
    }

    // The object's attribute dict, or a null object when it has none.
    static nb::object attribute_dict(nb::handle obj) {
        nb::object ns = getattr_or_null(obj, "__dict__");
        if (!ns.is_valid() || !PyDict_Check(ns.ptr())) return nb::object();
        return ns;
    }
};

bool is_immutable_atom(nb::handle obj) { return StateCx().atom(obj); }

namespace {

// The bytes a buffer spans, from its first to past its last element.
struct Extent {
    uintptr_t lo = 0, hi = 0;
    nb::handle obj;
    bool unknown = false;  // past the address space: shares with anything
};

Py_ssize_t ssize_of(nb::handle o) {
    Py_ssize_t v = PyLong_AsSsize_t(o.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

bool is_ndarray(nb::handle np, nb::handle obj) {
    return !np.is_none() && is_instance(obj, np.attr("ndarray"));
}

// False for a buffer that spans no byte (nothing of it can be shared).
// Arrays describe themselves by their array interface; tensors by their
// data pointer, strides in elements and element size.
bool extent_of(nb::handle np, nb::handle obj, Extent &e) {
    e.obj = obj;
    if (PyByteArray_Check(obj.ptr())) {
        Py_ssize_t n = PyByteArray_GET_SIZE(obj.ptr());
        e.lo = reinterpret_cast<uintptr_t>(PyByteArray_AS_STRING(obj.ptr()));
        e.hi = e.lo + static_cast<uintptr_t>(n);
        return n > 0;
    }
    nb::object ptr_obj, shape_obj, strides, size_obj;
    Py_ssize_t scale = 1;
    if (is_ndarray(np, obj)) {
        nb::object ai = obj.attr("__array_interface__");
        ptr_obj = nb::object(ai["data"])[0];
        shape_obj = ai["shape"];
        strides = ai.attr("get")("strides");
        size_obj = obj.attr("itemsize");
    } else {
        ptr_obj = obj.attr("data_ptr")();
        shape_obj = obj.attr("shape");
        strides = obj.attr("stride")();
        size_obj = obj.attr("element_size")();
        scale = ssize_of(size_obj);
    }
    void *ptr = PyLong_AsVoidPtr(ptr_obj.ptr());
    if (!ptr && PyErr_Occurred()) throw nb::python_error();
    nb::object shape = nb::steal(PySequence_Tuple(shape_obj.ptr()));
    if (!shape.is_valid()) throw nb::python_error();
    Py_ssize_t itemsize = ssize_of(size_obj);
    Py_ssize_t ndim = PyTuple_GET_SIZE(shape.ptr());
    std::vector<Py_ssize_t> dims(ndim), steps(ndim);
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        dims[i] = ssize_of(PyTuple_GET_ITEM(shape.ptr(), i));
        if (dims[i] == 0) return false;
    }
    bool overflow = false;
    if (strides.is_none()) {
        Py_ssize_t step = itemsize;
        for (Py_ssize_t i = ndim; i-- > 0;) {
            steps[i] = step;
            overflow = overflow || __builtin_mul_overflow(step, dims[i], &step);
        }
    } else {
        for (Py_ssize_t i = 0; i < ndim; ++i)
            overflow = overflow ||
                       __builtin_mul_overflow(ssize_of(nb::object(strides[nb::int_(i)])), scale,
                                              &steps[i]);
    }
    if (overflow) {
        e.lo = 0;
        e.hi = UINTPTR_MAX;
        e.unknown = true;
        return true;
    }
    // Strides come from the object itself (as_strided takes any): every
    // step is checked, and an extent past the address space spans it all.
    intptr_t lo = reinterpret_cast<intptr_t>(ptr), hi = 0;
    overflow = __builtin_add_overflow(lo, static_cast<intptr_t>(itemsize), &hi);
    for (Py_ssize_t i = 0; i < ndim && !overflow; ++i) {
        intptr_t span = 0;
        overflow = __builtin_mul_overflow(static_cast<intptr_t>(dims[i] - 1),
                                          static_cast<intptr_t>(steps[i]), &span);
        if (!overflow)
            overflow = __builtin_add_overflow(span < 0 ? lo : hi, span, span < 0 ? &lo : &hi);
    }
    if (overflow) {
        e.lo = 0;
        e.hi = UINTPTR_MAX;
        e.unknown = true;
        return true;
    }
    e.lo = static_cast<uintptr_t>(lo);
    e.hi = static_cast<uintptr_t>(hi);
    return hi > lo;
}

// numpy's exact answer for two buffers whose extents meet (a tensor seen
// through the array that shares its memory); true when the question is too
// hard or cannot be asked.
bool exact_overlap(nb::handle np, nb::handle a, nb::handle b) {
    if (np.is_none()) return true;
    auto as_array = [&](nb::handle o) -> nb::object {
        if (PyByteArray_Check(o.ptr()) || is_ndarray(np, o)) return nb::borrow(o);
        return o.attr("detach")().attr("numpy")();
    };
    try {
        return truth(
            np.attr("shares_memory")(as_array(a), as_array(b), nb::arg("max_work") = 1 << 16));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return true;
    }
}

}  // namespace

}  // namespace analysis

bool buffers_share_memory(const std::vector<nb::object> &buffers) {
    nb::object np = numpy_mod();
    std::vector<Extent> spans;
    for (const nb::object &b : buffers) {
        Extent e;
        if (extent_of(np, b, e)) spans.push_back(e);
    }
    if (spans.size() < 2) return false;
    for (const Extent &e : spans)
        if (e.unknown) return true;
    std::sort(spans.begin(), spans.end(),
              [](const Extent &x, const Extent &y) { return x.lo < y.lo; });
    // Views across one array meet in their extents without sharing an
    // element; past the scan cap of such exact tests the answer is yes.
    Py_ssize_t budget = int_setting("_CONTAINER_SCAN_CAP");
    for (size_t i = 0; i < spans.size(); ++i) {
        for (size_t j = i + 1; j < spans.size() && spans[j].lo < spans[i].hi; ++j) {
            if (spans[i].obj.is(spans[j].obj)) continue;
            if (budget-- <= 0) return true;
            if (exact_overlap(np, spans[i].obj, spans[j].obj)) return true;
        }
    }
    return false;
}

bool buffers_cross_share(const std::vector<nb::object> &a, const std::vector<nb::object> &b) {
    if (a.empty() || b.empty()) return false;
    nb::object np = numpy_mod();
    std::vector<Extent> left, right;
    for (const nb::object &x : a) {
        Extent e;
        if (extent_of(np, x, e)) left.push_back(e);
    }
    for (const nb::object &y : b) {
        Extent e;
        if (extent_of(np, y, e)) right.push_back(e);
    }
    Py_ssize_t budget = int_setting("_CONTAINER_SCAN_CAP");
    for (const Extent &x : left) {
        for (const Extent &y : right) {
            if (x.obj.is(y.obj) || x.unknown || y.unknown) return true;
            if (x.hi <= y.lo || y.hi <= x.lo) continue;
            if (budget-- <= 0) return true;
            if (exact_overlap(np, x.obj, y.obj)) return true;
        }
    }
    return false;
}

void collect_buffers(nb::handle obj, std::vector<nb::object> &out) {
    StateCx().collect_buffers(obj, out);
}

nb::object examined_attributes(nb::handle obj) { return StateCx().examined_dict(obj); }

nb::object roundtrippable(nb::handle obj) { return StateCx().roundtrippable(obj); }

nb::object object_attr_syncs(nb::handle obj) { return StateCx().attr_syncs(obj); }

namespace analysis {

// An argument that cannot be written back travels only to come back
// unchanged, which the worker's check tells: never with the check off, nor
// one that cannot travel, nor a random generator (drawing from it is what
// it is passed for, and would keep the function local after a wasted run).
static bool may_travel_fixed(nb::handle obj) {
    if (!truth(mod_attr("_check_worker_state"))) return false;
    if (is_instance(obj, mod_attr("_unpicklable_types")())) return false;
    nb::object rnd = loaded_module("random");
    if (!rnd.is_none() && is_instance(obj, rnd.attr("Random"))) return false;
    nb::object npr = loaded_module("numpy.random");
    if (!npr.is_none()) {
        for (const char *name : {"Generator", "RandomState", "BitGenerator"}) {
            nb::object cls = getattr_or_null(npr, name);
            if (cls.is_valid() && PyType_Check(cls.ptr()) && is_instance(obj, cls)) return false;
        }
    }
    return true;
}

// The buffers a fixed argument holds a few levels down (containers and
// attributes); false when there are more than the scan cap can tell.
static bool nested_buffers(StateCx &cx, nb::handle obj, std::vector<nb::object> &out,
                           Py_ssize_t &budget, int depth = 0) {
    if (budget-- <= 0) return false;
    size_t before = out.size();
    cx.collect_buffers(obj, out);
    if (out.size() > before || depth >= 3 || cx.atom(obj)) return true;
    nb::object values;
    PyObject *p = obj.ptr();
    if (PyDict_Check(p)) {
        values = nb::steal(PyDict_Values(p));
    } else if (PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p)) {
        values = nb::steal(PySequence_List(p));
    } else {
        nb::object ns = cx.examined_dict(obj);
        if (!ns.is_valid()) return true;
        values = nb::steal(PyDict_Values(ns.ptr()));
    }
    if (!values.is_valid()) throw nb::python_error();
    for (nb::handle v : values) {
        // Numbers and strings hold no buffer: a long list of them is read
        // whole, and the cap bounds only what may hide one.
        if (StateCx::builtin_atom(v)) continue;
        if (!nested_buffers(cx, v, out, budget, depth + 1)) return false;
    }
    return true;
}

bool state_transfer_ok(Monitor &, nb::handle args, nb::handle kwargs, bool is_method) {
    Py_ssize_t n_args = 0;
    nb::object pool = args_then_values(args, kwargs, &n_args);
    StateCx cx;
    Py_ssize_t start = 0;
    if (is_method && n_args > 0) {
        if (!cx.fully_syncable(nb::handle(PyList_GET_ITEM(pool.ptr(), 0)))) return false;
        start = 1;
    }
    std::vector<nb::handle> fixed;
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(pool.ptr()); ++i) {
        nb::handle o = PyList_GET_ITEM(pool.ptr(), i);
        if (cx.kind(o) != StateCx::Kind::Fixed) continue;
        if (!may_travel_fixed(o)) return false;
        fixed.push_back(o);
    }
    // The worker gets each array as an array of its own: views that share
    // memory here would be written back one over the other, and an array
    // written back would no longer show through a view held by an argument
    // that is not.
    std::vector<nb::object> buffers;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pool.ptr()); ++i) {
        nb::handle o = PyList_GET_ITEM(pool.ptr(), i);
        bool is_fixed = false;
        for (nb::handle f : fixed) is_fixed = is_fixed || f.is(o);
        if (!is_fixed) cx.collect_buffers(o, buffers);
    }
    if (buffers_share_memory(buffers)) return false;
    if (buffers.empty() || fixed.empty()) return true;
    std::vector<nb::object> held;
    Py_ssize_t budget = cx.cap;
    for (nb::handle o : fixed)
        if (!nested_buffers(cx, o, held, budget)) return false;
    return !buffers_cross_share(buffers, held);
}
}  // namespace analysis

bool needs_writeback(Monitor &, nb::handle args, nb::handle kwargs) {
    nb::object pool = args_then_values(args, kwargs);
    StateCx cx;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pool.ptr()); ++i)
        if (cx.kind(PyList_GET_ITEM(pool.ptr(), i)) == StateCx::Kind::Sync) return true;
    return false;
}

bool fixed_argument(nb::handle obj) { return StateCx().kind(obj) == StateCx::Kind::Fixed; }

namespace analysis {
void bind_state(nb::module_ &m, MonitorClass &cls) {
    m.def(
        "_is_immutable_atom", [](nb::handle o) { return is_immutable_atom(o); },
        nb::arg("obj").none());
    m.def(
        "_atoms_only_container", [](nb::handle o) { return StateCx().atoms_only_container(o); },
        nb::arg("obj").none());
    m.def("_roundtrippable", [](nb::handle o) { return roundtrippable(o); }, nb::arg("obj").none());
    m.def(
        "_arg_state_class", [](nb::handle o) { return nb::str(StateCx().state_class(o)); },
        nb::arg("obj").none());
    m.def(
        "_object_attr_syncs", [](nb::handle o) { return object_attr_syncs(o); },
        nb::arg("obj").none());
    m.def(
        "_fully_syncable", [](nb::handle o) { return StateCx().fully_syncable(o); },
        nb::arg("obj").none());
    cls.def(
        "_state_transfer_ok",
        [](Monitor &self, nb::handle a, nb::handle k, nb::handle is_method) {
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
