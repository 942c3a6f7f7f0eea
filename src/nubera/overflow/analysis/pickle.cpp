// Whether a call's data can travel: the sampled payload size estimate, the
// shallow scan for never-picklable values (files, sockets, SQLite
// connections, locks) and the memoised trial serialisation with cloudpickle.
#include "nubera/overflow/analysis/internal.hpp"

#include <cstdint>
#include <limits>

namespace nubera::overflow {
using namespace analysis;

namespace {

// Sizes are counted in 64 bits; a sum past that range saturates, which is
// above any payload cap anyway.
using Size = long long;
// Saturation value for every size sum and conversion below, so a running total stays ordered
// against a payload cap instead of wrapping around.
constexpr Size kSizeMax = std::numeric_limits<Size>::max();

// Exact sum, or kSizeMax when the 64-bit addition overflows: kSizeMax plus 1 gives kSizeMax.
Size add_sizes(Size a, Size b) {
    Size r;
    return __builtin_add_overflow(a, b, &r) ? kSizeMax : r;
}

// Clamps a Python int into Size: above the range gives kSizeMax, below gives the minimum; a
// non-int raises and propagates.
Size to_size(nb::handle v) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return kSizeMax;
    if (overflow < 0) return std::numeric_limits<Size>::min();
    return r;
}

// What one size walk reads once: the loaded libraries and the two settings.
struct SizeContext {
    nb::object np_ndarray, torch_tensor;
    Py_ssize_t depth_limit, scan_cap;

    SizeContext() {
        nb::object np = numpy_mod();
        if (!np.is_none()) np_ndarray = np.attr("ndarray");
        nb::object torch = torch_mod();
        if (!torch.is_none()) torch_tensor = torch.attr("Tensor");
        depth_limit = int_setting("_SIZE_DEPTH");
        scan_cap = int_setting("_CONTAINER_SCAN_CAP");
    }
};

// Only Exception-family errors turn into `fallback`; anything outside that family still
// propagates.
template <class F>
Size guarded_size(F &&f, Size fallback) {
    try {
        return f();
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return fallback;
    }
}

Size obj_size(const SizeContext &cx, nb::handle obj, Py_ssize_t depth);

// `seq` must be an exact list (callers pass list_of copies). It sums the first capped_prefix(n,
// scan_cap) elements one level deeper and scales by n/taken: n 10, cap 4, four sizes of 3 give 12,
// then 12*10/4 = 30. An empty list or no sampled element gives 0.
Size sampled_size(const SizeContext &cx, nb::handle seq, Py_ssize_t depth) {
    Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
    Py_ssize_t taken = capped_prefix(n, cx.scan_cap);
    Size total = 0;
    for (Py_ssize_t i = 0; i < taken; ++i)
        total = add_sizes(total, obj_size(cx, PyList_GET_ITEM(seq.ptr(), i), depth + 1));
    if (taken > 0 && n > taken) {
        // int(total * n / taken): the interpreter's true division, truncated.
        nb::object product = nb::int_(total) * nb::int_(n);
        nb::object quotient = nb::steal(PyNumber_TrueDivide(product.ptr(), nb::int_(taken).ptr()));
        if (!quotient.is_valid()) throw nb::python_error();
        total = to_size(nb::int_(quotient));
    }
    return total;
}

nb::object list_of(nb::handle iterable) {
    nb::object l = nb::steal(PySequence_List(iterable.ptr()));
    if (!l.is_valid()) throw nb::python_error();
    return l;
}

// Exact str counts code points, and bytes or bytearray count bytes. Arrays and tensors use their
// data size, or 0 when reading it fails. Lists, tuples, sets and dicts below depth_limit are
// sampled. Everything else, including containers at the limit, takes the shallow size.
Size obj_size(const SizeContext &cx, nb::handle obj, Py_ssize_t depth) {
    PyObject *p = obj.ptr();
    if (PyUnicode_CheckExact(p)) return PyUnicode_GET_LENGTH(p);
    if (PyBytes_CheckExact(p)) return PyBytes_GET_SIZE(p);
    if (PyByteArray_CheckExact(p)) return PyByteArray_GET_SIZE(p);
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) {
        Py_ssize_t n = PyObject_Length(p);  // a subclass may define its own len()
        if (n < 0) throw nb::python_error();
        return n;
    }
    if (cx.np_ndarray.is_valid() && is_instance(obj, cx.np_ndarray))
        return guarded_size([&] { return to_size(nb::int_(obj.attr("nbytes"))); }, 0);
    if (cx.torch_tensor.is_valid() && is_instance(obj, cx.torch_tensor))
        return guarded_size(
            [&] {
                nb::object n = obj.attr("element_size")() * obj.attr("nelement")();
                return to_size(nb::int_(n));
            },
            0);
    // Subclasses count too; frozenset fails PySet_Check and gets the shallow size.
    bool sequence = PyList_Check(p) || PyTuple_Check(p) || PySet_Check(p);
    if (depth < cx.depth_limit && (sequence || PyDict_Check(p))) {
        // A large depth setting and a self-containing list end in
        // RecursionError, never in a crash.
        RecursionGuard guard(" while estimating an argument's size");
        if (sequence) return sampled_size(cx, list_of(obj), depth);
        // Only a dict's values are walked; its keys add nothing.
        return sampled_size(cx, list_of(obj.attr("values")()), depth);
    }
    // Shallow size as sys.getsizeof reports it; an Exception-family failure counts as 512 bytes,
    // and other errors propagate.
    Py_ssize_t size = _PySys_GetSizeOf(p);
    if (size == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return 512;
    }
    return size;
}

// Non-integers raise TypeError; with no exception type given, an out-of-range int is clipped to
// the Py_ssize_t range.
Py_ssize_t to_depth(nb::handle v) {
    Py_ssize_t d = PyNumber_AsSsize_t(v.ptr(), nullptr);
    if (d == -1 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

}  // namespace

namespace analysis {

// Positional arguments first, then keyword values. The walk stops once the running total exceeds
// the monitor's max_payload_bytes, which is read again each step. With a cap of 100 and sizes 80,
// 50 and 1000, it returns 130 and never sizes the third.
nb::object cheap_size(Monitor &m, nb::handle args, nb::handle kwargs) {
    SizeContext cx;
    nb::object pool = args_then_values(args, kwargs);
    nb::object self = monitor_object(m);
    Size total = 0;
    for (nb::handle o : pool) {
        total = add_sizes(total, obj_size(cx, o, 0));
        nb::object cap = self.attr("max_payload_bytes");
        int over = PyObject_RichCompareBool(nb::int_(total).ptr(), cap.ptr(), Py_GT);
        if (over < 0) throw nb::python_error();
        if (over) break;
    }
    return nb::int_(total);
}

// Memoised in the module attribute `_UNPICKLABLE_TYPES`, which bind_pickle sets to None. Each type
// is fetched in its own guard, so one failed import only leaves that type out. Once stored, the
// tuple is kept even when it is empty.
static nb::object unpicklable_types() {
    nb::object cached = mod_attr("_UNPICKLABLE_TYPES");
    if (!cached.is_none()) return cached;
    nb::list found;
    auto step = [&](auto &&body) {
        try {
            body();
        } catch (nb::python_error &e) {
            if (!error_is_exception(e)) throw;
        }
    };
    step([&] { found.append(nb::module_::import_("io").attr("IOBase")); });
    step([&] { found.append(nb::module_::import_("socket").attr("socket")); });
    step([&] { found.append(nb::module_::import_("sqlite3").attr("Connection")); });
    step([&] {
        nb::object threading = getattr_or_null(globals().module, "threading");
        if (!threading.is_valid()) threading = nb::module_::import_("threading");
        // The lock types come from instances, since `threading.Lock` need not itself be a class;
        // the module's own `threading` attribute is tried first, so a rebinding is seen.
        found.append(nb::handle((PyObject *)Py_TYPE(threading.attr("Lock")().ptr())));
        found.append(nb::handle((PyObject *)Py_TYPE(threading.attr("RLock")().ptr())));
    });
    nb::object types = nb::tuple(found);
    globals().module.attr("_UNPICKLABLE_TYPES") = types;
    return types;
}

// Shallow scan of closure cells first, then arguments; only top-level objects are tested, not
// their elements. It returns "closure" when a cell matches, which wins over a matching argument,
// else "arg" or None.
nb::object fast_unpicklable(Monitor &, nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::object types = unpicklable_types();
    Py_ssize_t ntypes = PyObject_Length(types.ptr());
    if (ntypes < 0) throw nb::python_error();
    if (ntypes == 0) return nb::none();
    nb::object closure = getattr_or_null(func, "__closure__");
    if (closure.is_valid() && !closure.is_none()) {
        for (nb::handle cell : closure) {
            nb::object contents;
            try {
                contents = cell.attr("cell_contents");
            } catch (nb::python_error &e) {
                if (e.matches(PyExc_ValueError)) continue;  // an empty cell
                throw;
            }
            if (is_instance(contents, types)) return nb::str("closure");
        }
    }
    for (nb::handle v : args_then_values(args, kwargs))
        if (is_instance(v, types)) return nb::str("arg");
    return nb::none();
}

// Only the bare class name, so same-named classes from different modules give equal keys.
static nb::object plain_type_name(nb::handle v) {
    return nb::handle((PyObject *)Py_TYPE(v.ptr())).attr("__name__");
}

// The verdict is cached per shape: positional type names, then (keyword, type name) pairs in
// order. A later call with the same shape reuses it whatever the values hold. Any Exception-family
// failure of the trial, a failed cloudpickle import included, gives False.
bool picklable(Monitor &m, nb::handle args, nb::handle kwargs) {
    nb::list parts;
    for (nb::handle a : args) parts.append(plain_type_name(a));
    if (kwargs.is_valid())
        for (nb::handle item : kwargs.attr("items")()) {
            nb::object k = nb::steal(PySequence_GetItem(item.ptr(), 0));
            nb::object v = nb::steal(PySequence_GetItem(item.ptr(), 1));
            if (!k.is_valid() || !v.is_valid()) throw nb::python_error();
            parts.append(nb::make_tuple(k, plain_type_name(v)));
        }
    nb::object key = nb::tuple(parts);
    nb::object &cache = cache_dict(m.analysis.pickle_cache);
    nb::object cached = dict_get(cache, key);
    // A None entry counts as missing, so the trial runs again.
    if (cached.is_valid() && !cached.is_none()) return truth(cached);
    bool ok = true;
    try {
        nb::object cloudpickle = nb::module_::import_("cloudpickle");
        nb::object kw = kwargs.is_valid() ? nb::borrow(kwargs) : nb::object(nb::dict());
        cloudpickle.attr("dumps")(nb::make_tuple(args, kw));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        ok = false;
    }
    if (PyObject_SetItem(cache.ptr(), key.ptr(), ok ? Py_True : Py_False) < 0)
        throw nb::python_error();
    return ok;
}

// Resetting `_UNPICKLABLE_TYPES` to None at binding makes the first unpicklable_types call build
// the tuple.
void bind_pickle(nb::module_ &m, MonitorClass &cls) {
    m.attr("_UNPICKLABLE_TYPES") = nb::none();
    m.def("_unpicklable_types", []() { return unpicklable_types(); });
    m.def(
        "_obj_size",
        [](nb::handle obj, nb::handle depth) {
            // Each direct call reads the libraries and settings afresh.
            SizeContext cx;
            return nb::int_(obj_size(cx, obj, to_depth(depth)));
        },
        nb::arg("obj").none(), nb::arg("depth").none());
    m.def(
        "_sampled_size",
        [](nb::handle seq, nb::handle depth) {
            SizeContext cx;
            // A copy: an element's size hook must not shrink the list under
            // the walk.
            nb::object l = list_of(seq);
            return nb::int_(sampled_size(cx, l, to_depth(depth)));
        },
        nb::arg("seq").none(), nb::arg("depth").none());
    cls.def(
        "_cheap_size",
        [](Monitor &self, nb::handle a, nb::handle k) { return cheap_size(self, a, k); },
        nb::arg("args").none(), nb::arg("kwargs").none());
    cls.def(
        "_fast_unpicklable",
        [](Monitor &self, nb::handle f, nb::handle a, nb::handle k) {
            return fast_unpicklable(self, f, a, k);
        },
        nb::arg("func").none(), nb::arg("args").none(), nb::arg("kwargs").none());
    cls.def(
        "_picklable",
        [](Monitor &self, nb::handle a, nb::handle k) { return picklable(self, a, k); },
        nb::arg("args").none(), nb::arg("kwargs").none());
}

}  // namespace analysis
}  // namespace nubera::overflow
