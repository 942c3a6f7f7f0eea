// Execution: the way back of a write-back. A snapshot of each step taken
// before the first change (only the changed elements of an array), and the
// rollback that puts back only what still holds what the step wrote,
// through each container's own code. Leans on the write-back's steps
// (execution/writeback) and on execution/containers.
#include "nubera/overflow/execution/internal.hpp"

#include <cstring>
#include <optional>

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// A container step undone element by element, so that what other threads
// changed in it since the step ran stays: the entries that still hold what
// the step wrote take their snapshot's back; the rest are theirs. False when
// the step's function is not one of the container write-backs.
bool put_back_container(const Step &step, nb::handle snapshot) {
    PyObject *local = step.local.ptr(), *remote = step.remote.ptr(), *snap = snapshot.ptr();
    nb::object fn = step.fn;
    if (PyList_Check(local) && fn.is(mod_attr("_sync_list")) && PyList_Check(remote)) {
        // The step's elements, the same objects, then whatever was appended.
        Py_ssize_t n = PyList_GET_SIZE(remote);
        bool kept = PyList_GET_SIZE(local) >= n;
        for (Py_ssize_t i = 0; kept && i < n; ++i)
            kept = PyList_GET_ITEM(local, i) == PyList_GET_ITEM(remote, i);
        if (!kept) raise_sync_error("list changed meanwhile");
        assign_range(step.local, 0, n, snapshot);
        return true;
    }
    if (PyByteArray_Check(local) && fn.is(mod_attr("_sync_bytearray"))) {
        nb::object wrote = nb::steal(PyBytes_FromObject(remote));
        if (!wrote.is_valid()) throw nb::python_error();
        Py_ssize_t n = PyBytes_GET_SIZE(wrote.ptr());
        if (PyByteArray_GET_SIZE(local) < n ||
            std::memcmp(PyByteArray_AS_STRING(local), PyBytes_AS_STRING(wrote.ptr()), (size_t)n))
            raise_sync_error("bytearray changed meanwhile");
        assign_range(step.local, 0, n, snapshot);
        return true;
    }
    if (PyDict_Check(local) && fn.is(mod_attr("_sync_dict")) && PyDict_Check(remote) &&
        PyDict_Check(snap)) {
        if (still_as_sent(step.local, step.remote)) {
            call2(fn, step.local, snapshot);  // untouched since: back whole, in its order
            return true;
        }
        // Keys whose value is still the step's go back; others are another writer's.
        nb::object written = dict_items_in_order(step.remote);
        for (nb::handle item : written) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            PyObject *wrote = PyTuple_GET_ITEM(item.ptr(), 1);
            PyObject *now = PyDict_GetItemWithError(local, key.ptr());
            if (!now && PyErr_Occurred()) throw nb::python_error();
            if (now != wrote) continue;
            PyObject *before = PyDict_GetItemWithError(snap, key.ptr());
            if (!before && PyErr_Occurred()) throw nb::python_error();
            if (before)
                dict_put(step.local, key, before);
            else
                dict_remove(step.local, key);
        }
        for (nb::handle item : dict_items_in_order(snapshot)) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            int in_remote = PyDict_Contains(remote, key.ptr());
            int in_local = PyDict_Contains(local, key.ptr());
            if (in_remote < 0 || in_local < 0) throw nb::python_error();
            if (!in_remote && !in_local)  // the step took it out
                dict_put(step.local, key, PyTuple_GET_ITEM(item.ptr(), 1));
        }
        return true;
    }
    if (PySet_Check(local) && fn.is(mod_attr("_sync_set")) && PyAnySet_Check(remote) &&
        PyAnySet_Check(snap)) {
        if (still_as_sent(step.local, step.remote)) {
            call2(fn, step.local, snapshot);
            return true;
        }
        // Members the step added leave, members it took out come back.
        nb::object added = nb::steal(PyNumber_Subtract(remote, snap));
        nb::object removed = nb::steal(PyNumber_Subtract(snap, remote));
        if (!added.is_valid() || !removed.is_valid()) throw nb::python_error();
        for (nb::handle m : added) set_discard(step.local, m);
        for (nb::handle m : removed) set_add(step.local, m);
        return true;
    }
    return false;
}

// An array step undone element by element, as the containers are: those
// that still hold what the step wrote take their snapshot's back. False when
// the array cannot be gone through that way (its layout changed with the
// step, or its memory cannot be written directly): it is then put back whole.
bool put_back_array(const Step &step, nb::handle snapshot) {
    // Elements that are references are never moved as bytes.
    if (step.shape_before.is_valid() || truth(step.local.attr("dtype").attr("hasobject")))
        return false;
    nb::object mask = step.mask;
    if (!mask.is_valid()) {
        // The whole array was written: every element is the step's.
        Py_ssize_t count = nb::cast<Py_ssize_t>(step.local.attr("size"));
        nb::object ones = nb::steal(PyBytes_FromStringAndSize(nullptr, count));
        if (!ones.is_valid()) throw nb::python_error();
        std::memset(PyBytes_AS_STRING(ones.ptr()), 1, (size_t)PyBytes_GET_SIZE(ones.ptr()));
        mask = std::move(ones);
    }
    return put_back_marked(step.local, mask, snapshot, step.remote).has_value();
}

// Only what the step changed goes back: other elements and attributes keep
// whatever other threads wrote meanwhile.
void put_back(const Step &step, nb::handle snapshot) {
    if (step.kind == Step::Order) return put_in_order(step.local, snapshot);
    if (step.kind == Step::SetAttr) {
        // Rebound again since the step: that value is another writer's.
        PyObject *now = PyDict_GetItemWithError(step.local.ptr(), step.name.ptr());
        if (!now && PyErr_Occurred()) throw nb::python_error();
        if (now != step.remote.ptr()) return;
        if (snapshot.is_valid()) {
            if (PyDict_SetItem(step.local.ptr(), step.name.ptr(), snapshot.ptr()) < 0)
                throw nb::python_error();
        } else if (PyDict_DelItem(step.local.ptr(), step.name.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            PyErr_Clear();
        }
        return;
    }
    if (step.kind == Step::Array) {
        // Writeable when the step ran: a step that made it read-only is undone.
        step.local.attr("setflags")(nb::arg("write") = true);
        if (step.shape_before.is_valid()) {
            step.local.attr("shape") = step.shape_retyped;
            step.local.attr("dtype") = step.dtype_before;
            step.local.attr("shape") = step.shape_before;
        }
        if (put_back_array(step, snapshot)) return;
        if (step.raw) {
            unpack_elements(step, step.local, snapshot);
        } else if (!step.mask.is_valid()) {
            call2(step.fn, step.local, snapshot);
        } else if (PyObject_SetItem(step.local.ptr(), step.mask.ptr(), snapshot.ptr()) < 0) {
            throw nb::python_error();
        }
        return;
    }
    if (is_container(step.local) && put_back_container(step, snapshot)) return;
    call2(step.fn, step.local, snapshot);
}

}  // namespace

// The way back for one step, taken before any step runs.
nb::object snapshot_of(Step &step, const SentState *sent) {
    if (step.kind == Step::Order) {
        nb::object names = nb::steal(PyDict_Keys(step.local.ptr()));
        if (!names.is_valid()) throw nb::python_error();
        return names;
    }
    if (step.kind == Step::SetAttr) {
        nb::object before = nb::borrow(PyDict_GetItemWithError(step.local.ptr(), step.name.ptr()));
        if (!before.is_valid() && PyErr_Occurred()) throw nb::python_error();
        return before;  // null: the name was absent
    }
    if (step.kind == Step::Array) {
        // What was sent of the elements the step writes: the write goes
        // through only where the caller's still hold exactly that, and the
        // way back puts it there again.
        if (raw_changes(step, sent)) return packed_elements(step, sent->find(step.local));
        nb::object taken;
        step.mask = changed_elements(step.local, step.remote, sent, taken);
        if (step.mask.is_valid()) return taken;
    }
    return deepcopy()(step.local);
}

// Puts one entry back from its snapshot. An Exception of the restore does
// not stop the other entries from getting theirs; it is handed back.
std::optional<nb::python_error> restore(const Step &step, nb::handle snapshot) {
    try {
        put_back(step, snapshot);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return std::move(e);
    }
    return std::nullopt;
}

}  // namespace exec
}  // namespace nubera::overflow
