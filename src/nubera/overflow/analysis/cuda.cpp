// Live GPU data among a call's arguments, closure variables and the globals
// its code names: tensors on a GPU and models with a GPU parameter or buffer.
// Uses torch only when the program already imported it; never imports it.
#include "nubera/overflow/analysis/internal.hpp"

namespace nubera::overflow {
using namespace analysis;

// Any Exception while probing one object means "not live".
template <class F>
static bool guarded(F &&probe) {
    try {
        return probe();
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return false;
    }
}

static bool tensor_cuda(nb::handle torch, nb::handle o) {
    return guarded(
        [&] { return is_instance(o, torch.attr("Tensor")) && truth(o.attr("is_cuda")); });
}

static bool any_cuda(nb::handle tensors) {
    for (nb::handle t : tensors)
        if (truth(t.attr("is_cuda"))) return true;
    return false;
}

static bool module_cuda(nb::handle torch, nb::handle o) {
    return guarded([&] {
        if (!is_instance(o, torch.attr("nn").attr("Module"))) return false;
        return any_cuda(o.attr("parameters")()) || any_cuda(o.attr("buffers")());
    });
}

static bool check_one(nb::handle torch, nb::handle o) {
    return tensor_cuda(torch, o) || module_cuda(torch, o);
}

// The elements (list, tuple, set) or values (dict) of a container, capped;
// a null object for anything else.
static nb::object container_entries(nb::handle o) {
    PyObject *p = o.ptr();
    nb::object entries;
    if (PyList_Check(p) || PyTuple_Check(p) || PySet_Check(p))
        entries = nb::steal(PySequence_List(p));
    else if (PyDict_Check(p))
        entries = nb::steal(PySequence_List(o.attr("values")().ptr()));
    else
        return nb::object();
    if (!entries.is_valid()) throw nb::python_error();
    Py_ssize_t n = capped_prefix(PyList_GET_SIZE(entries.ptr()),
                                 int_setting("_CONTAINER_SCAN_CAP"));
    if (PyList_SetSlice(entries.ptr(), n, PY_SSIZE_T_MAX, nullptr) < 0) throw nb::python_error();
    return entries;
}

// One level deep: the object itself, then its container entries.
template <class Check>
static bool scan_pool(nb::handle pool, Check &&check) {
    for (nb::handle o : pool) {
        if (check(o)) return true;
        nb::object entries = container_entries(o);
        if (!entries.is_valid()) continue;
        for (nb::handle e : entries)
            if (check(e)) return true;
    }
    return false;
}

namespace analysis {

bool has_live_cuda_tensor(nb::handle args, nb::handle kwargs) {
    nb::object torch = torch_mod();
    if (torch.is_none()) return false;
    nb::object pool = args_then_values(args, kwargs);
    return scan_pool(pool, [&](nb::handle o) { return check_one(torch, o); });
}

static bool obj_has_live_cuda(nb::handle o) {
    nb::object torch = torch_mod();
    if (torch.is_none()) return false;
    return guarded([&] {
        if (is_instance(o, torch.attr("Tensor"))) return truth(o.attr("is_cuda"));
        if (is_instance(o, torch.attr("nn").attr("Module")))
            return any_cuda(o.attr("parameters")()) || any_cuda(o.attr("buffers")());
        return false;
    });
}

bool closure_has_live_cuda(nb::handle func) {
    if (torch_mod().is_none()) return false;
    nb::object cv;
    try {
        cv = globals().inspect.attr("getclosurevars")(func);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return false;
        throw;
    }
    nb::object pool = nb::steal(PySequence_List(cv.attr("nonlocals").attr("values")().ptr()));
    if (!pool.is_valid()) throw nb::python_error();
    for (nb::handle v : cv.attr("globals").attr("values")())
        if (PyList_Append(pool.ptr(), v.ptr()) < 0) throw nb::python_error();
    return scan_pool(pool, [](nb::handle o) { return obj_has_live_cuda(o); });
}

void bind_cuda(nb::module_ &m, MonitorClass &) {
    m.def(
        "_has_live_cuda_tensor",
        [](nb::handle a, nb::handle k) { return has_live_cuda_tensor(a, k); },
        nb::arg("args").none(), nb::arg("kwargs").none());
    m.def(
        "_obj_has_live_cuda", [](nb::handle o) { return obj_has_live_cuda(o); },
        nb::arg("o").none());
    m.def(
        "_closure_has_live_cuda", [](nb::handle f) { return closure_has_live_cuda(f); },
        nb::arg("func").none());
}

}  // namespace analysis
}  // namespace nubera::overflow
