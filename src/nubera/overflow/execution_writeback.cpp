// Execution: write-back of a capture run's arguments into the caller's
// objects (plan, snapshots, all-or-nothing apply with rollback) and the eight
// `_sync_*` functions that copy one returned object's state in place.
// Leans on analysis's `_roundtrippable` / `_object_attr_syncs` (read by name).
#include "execution_internal.hpp"

#include <optional>
#include <vector>

namespace nubera::overflow {
using namespace exec;

namespace exec {

namespace {

// One write-back: `fn(local, remote)` copies `remote`'s state into `local` in place. The same `fn`
// with a snapshot in place of `remote` undoes it.
struct Step {
    nb::object local, remote, fn;
};

// Calls `fn(a, b)` positionally, discards the result and raises on error.
void call2(nb::handle fn, nb::handle a, nb::handle b) {
    PyObject *stack[2] = {a.ptr(), b.ptr()};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), stack, 2, nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// One argument pair yields up to 1 + N steps. There is one for the object itself when
// `_roundtrippable` gives a function. Then there is one per attribute from `_object_attr_syncs`
// found in the remote object's `__dict__`.
void add_pair(std::vector<Step> &plan, nb::handle local, nb::handle remote) {
    Globals &g = globals();
    nb::object fn = mod_attr("_roundtrippable")(local);
    if (!fn.is_none()) plan.push_back({nb::borrow(local), nb::borrow(remote), fn});
    nb::object attrs = mod_attr("_object_attr_syncs")(local);
    if (!truth(attrs)) return;
    // A remote object without `__dict__` gets no attribute steps, though its object step may
    // remain.
    PyObject *rd_raw = PyObject_GetAttr(remote.ptr(), g.s_dict.ptr());
    if (!rd_raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return;
    }
    nb::object rd = nb::steal(rd_raw);
    if (!PyDict_Check(rd.ptr())) return;
    nb::object items = attrs.attr("items")();
    for (nb::handle item : items) {
        nb::object name = nb::borrow(item)[0];
        nb::object afn = nb::borrow(item)[1];
        // Only attributes present on the remote side are planned.
        int has = PyDict_Contains(rd.ptr(), name.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) continue;
        nb::object lattr = get(local, name);
        nb::object rattr = nb::borrow(PyDict_GetItemWithError(rd.ptr(), name.ptr()));
        if (!rattr.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        // The step holds the local attribute's object, so its sync function changes that object in
        // place; the attribute is not rebound.
        plan.push_back({lattr, rattr, afn});
    }
}

// Puts one entry back from its snapshot. An Exception of the restore does
// not stop the other entries from getting theirs; it is handed back.
std::optional<nb::python_error> restore(const Step &step, nb::handle snapshot) {
    try {
        call2(step.fn, step.local, snapshot);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        // An Exception is handed back to the caller; anything else is rethrown at once.
        return std::move(e);
    }
    return std::nullopt;
}

// A refusal is a `_StateSyncError` with no `__cause__`. `GetCause` returned a new reference, which
// is released at once; only the null test is used.
bool is_refusal(const nb::python_error &e) {
    if (!e.matches(control_module().state_sync_error)) return false;
    PyObject *cause = PyException_GetCause(e.value().ptr());
    Py_XDECREF(cause);
    return cause == nullptr;
}

}  // namespace

// All or nothing: every snapshot is taken before the first change, and a
// step that fails, whatever the error, puts back the steps already applied
// and its own object before the error goes on, so the local re-run that
// follows never applies the call's effects on top of the remote ones.
void apply_writeback(nb::handle args, nb::handle kwargs, nb::handle post_args,
                     nb::handle post_kwargs) {
    // The whole plan is built before any snapshot or change is made.
    std::vector<Step> plan;
    {
        // Arguments are paired like `zip`: with 3 arguments and 2 returned ones, only 2 pairs are
        // made.
        nb::object a = nb::steal(PyObject_GetIter(args.ptr()));
        if (!a.is_valid()) throw nb::python_error();
        nb::object b = nb::steal(PyObject_GetIter(post_args.ptr()));
        if (!b.is_valid()) throw nb::python_error();
        for (;;) {
            nb::object x = nb::steal(PyIter_Next(a.ptr()));
            // `PyIter_Next` returns NULL on both exhaustion and error; the error check after the
            // loop tells them apart.
            if (!x.is_valid()) break;
            nb::object y = nb::steal(PyIter_Next(b.ptr()));
            if (!y.is_valid()) break;
            add_pair(plan, x, y);
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    // Keyword arguments missing from `post_kwargs` are skipped. The membership test checks a
    // dict's keys.
    if (kwargs.is_valid() && !kwargs.is_none()) {
        nb::object keys = nb::steal(PyObject_GetIter(kwargs.ptr()));
        if (!keys.is_valid()) throw nb::python_error();
        while (PyObject *raw = PyIter_Next(keys.ptr())) {
            nb::object key = nb::steal(raw);
            int has = PySequence_Contains(post_kwargs.ptr(), key.ptr());
            if (has < 0) throw nb::python_error();
            if (!has) continue;
            nb::object local = nb::steal(PyObject_GetItem(kwargs.ptr(), key.ptr()));
            if (!local.is_valid()) throw nb::python_error();
            nb::object remote = nb::steal(PyObject_GetItem(post_kwargs.ptr(), key.ptr()));
            if (!remote.is_valid()) throw nb::python_error();
            add_pair(plan, local, remote);
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (plan.empty()) return;

    // `snapshots[i]` is the deep copy of `plan[i].local`, aligned by index.
    std::vector<nb::object> snapshots;
    snapshots.reserve(plan.size());
    nb::object deepcopy = globals().deepcopy;
    for (const Step &step : plan) {
        try {
            snapshots.push_back(deepcopy(step.local));
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            // Without a way back nothing may be written: the call runs locally.
            raise_sync_error("write-back snapshot failed: ", &e);
        }
    }

    // When a step fails, `done` is the index of that failing step.
    size_t done = 0;
    try {
        for (; done < plan.size(); ++done) call2(plan[done].fn, plan[done].local, plan[done].remote);
    } catch (nb::python_error &failure) {
        // A refusal (a `_StateSyncError` of its own, without a cause) comes
        // before any change: that object is left as it is, elements and all.
        // Anything else may have stopped half way: put that object back too,
        // as a precaution whose own failure changes nothing further.
        if (!is_refusal(failure)) (void)restore(plan[done], snapshots[done]);
        std::optional<nb::python_error> undo_error;
        // Applied steps are restored newest first: `done` = 2 restores step 1, then step 0. Only
        // the first restore error is kept, and the others still run.
        for (size_t i = done; i-- > 0;) {
            std::optional<nb::python_error> e = restore(plan[i], snapshots[i]);
            if (e && !undo_error) undo_error.emplace(std::move(*e));
        }
        // An interrupt stays an interrupt: nothing runs again after it.
        if (!undo_error || !is_exception(failure)) throw;
        try {
            // A failed rollback is turned into a sync error about the undo, then thrown as
            // `UndoFailed`.
            raise_sync_error("write-back rollback failed: ", &*undo_error);
        } catch (nb::python_error &e) {
            throw UndoFailed(e);
        }
    }
}

namespace {

bool is_instance_of(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

bool differ(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

void sync_bytearray(nb::handle local, nb::handle remote) {
    if (!PyBytes_Check(remote.ptr()) && !PyByteArray_Check(remote.ptr()))
        raise_sync_error("bytearray write-back type mismatch");
    // Assigning to the full slice replaces every element in place, so other references see the new
    // bytes and the length may change.
    if (PySequence_SetSlice(local.ptr(), 0, PY_SSIZE_T_MAX, remote.ptr()) < 0)
        throw nb::python_error();
}

void sync_list(nb::handle local, nb::handle remote) {
    // Subclasses of list are accepted; the slice assignment below keeps the local object's
    // identity.
    if (!PyList_Check(remote.ptr())) raise_sync_error("list write-back type mismatch");
    if (PySequence_SetSlice(local.ptr(), 0, PY_SSIZE_T_MAX, remote.ptr()) < 0)
        throw nb::python_error();
}

void sync_dict(nb::handle local, nb::handle remote) {
    if (!PyDict_Check(remote.ptr())) raise_sync_error("dict write-back type mismatch");
    // Clear then update keeps the dict's identity. If `update` fails, the dict is left cleared and
    // the rollback restores it.
    local.attr("clear")();
    local.attr("update")(remote);
}

void sync_set(nb::handle local, nb::handle remote) {
    // A set or frozenset is accepted as the source.
    if (!PyAnySet_Check(remote.ptr())) raise_sync_error("set write-back type mismatch");
    local.attr("clear")();
    local.attr("update")(remote);
}

void sync_ndarray(nb::handle local, nb::handle remote) {
    nb::object np = mod_attr("_numpy")();
    if (np.is_none() || !is_instance_of(remote, np.attr("ndarray")))
        raise_sync_error("ndarray write-back type mismatch");
    // Shape and dtype must match exactly, because `copyto` writes into the existing buffer.
    if (differ(local.attr("shape"), remote.attr("shape")) ||
        differ(local.attr("dtype"), remote.attr("dtype")))
        raise_sync_error("ndarray write-back shape/dtype mismatch");
    // A read-only array is refused before any change, so it raises a sync error without a cause.
    if (!truth(local.attr("flags").attr("writeable"))) raise_sync_error("ndarray not writeable");
    np.attr("copyto")(local, remote);
}

// load_state_dict of a model or optimiser, any library error wrapped.
void load_state(nb::handle local, nb::handle remote, bool strict, const char *prefix) {
    try {
        nb::object state = remote.attr("state_dict")();
        if (strict)
            local.attr("load_state_dict")(state, nb::arg("strict") = true);
        else
            local.attr("load_state_dict")(state);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        raise_sync_error(prefix, &e);
    }
}

void sync_module(nb::handle local, nb::handle remote) {
    nb::object torch = mod_attr("_torch")();
    if (torch.is_none() || !is_instance_of(remote, torch.attr("nn").attr("Module")))
        raise_sync_error("module write-back type mismatch");
    load_state(local, remote, true, "module load_state_dict failed: ");
}

void sync_optimizer(nb::handle local, nb::handle remote) {
    nb::object torch = mod_attr("_torch")();
    if (torch.is_none() || !is_instance_of(remote, torch.attr("optim").attr("Optimizer")))
        raise_sync_error("optimizer write-back type mismatch");
    load_state(local, remote, false, "optimizer load_state_dict failed: ");
}

void sync_tensor(nb::handle local, nb::handle remote) {
    nb::object torch = mod_attr("_torch")();
    if (torch.is_none() || !is_instance_of(remote, torch.attr("Tensor")))
        raise_sync_error("tensor write-back type mismatch");
    // A failing device probe becomes a sync error chained to the cause, so the failing step is
    // restored.
    bool on_cuda = false;
    try {
        on_cuda = truth(local.attr("is_cuda")) || truth(remote.attr("is_cuda"));
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        raise_sync_error("tensor device probe failed: ", &e);
    }
    if (on_cuda) raise_sync_error("tensor write-back on cuda unsupported");
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object tuple_type = builtins.attr("tuple");
    // Shapes are compared as tuples, so a `torch.Size` and a plain tuple of the same sizes count
    // as equal.
    if (differ(tuple_type(local.attr("shape")), tuple_type(remote.attr("shape"))) ||
        differ(local.attr("dtype"), remote.attr("dtype")))
        raise_sync_error("tensor write-back shape/dtype mismatch");
    try {
        // The copy runs under torch's `no_grad`, so autograd does not record it. The context is
        // entered by hand, and its `__exit__` receives the error, if any, before that error goes
        // on.
        nb::object ctx = torch.attr("no_grad")();
        ctx.attr("__enter__")();
        try {
            local.attr("copy_")(remote);
        } catch (nb::python_error &e) {
            ctx.attr("__exit__")(nb::handle((PyObject *)Py_TYPE(e.value().ptr())), e.value(),
                                 e.traceback());
            throw;
        }
        ctx.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } catch (nb::python_error &e) {
        // A failed copy becomes a sync error with a cause, so `apply_writeback` restores this
        // object too.
        if (!is_exception(e)) throw;
        raise_sync_error("tensor copy_ failed: ", &e);
    }
}

}  // namespace

// Eight sync functions are published on the module. `_apply_writeback` is a Monitor method that
// does not use the Monitor.
void bind_writeback(nb::module_ &m, MonitorClass &cls) {
    using namespace nb::literals;
    m.def("_sync_bytearray", &sync_bytearray, "local"_a, "remote"_a);
    m.def("_sync_ndarray", &sync_ndarray, "local"_a, "remote"_a);
    m.def("_sync_list", &sync_list, "local"_a, "remote"_a);
    m.def("_sync_dict", &sync_dict, "local"_a, "remote"_a);
    m.def("_sync_set", &sync_set, "local"_a, "remote"_a);
    m.def("_sync_module", &sync_module, "local"_a, "remote"_a);
    m.def("_sync_optimizer", &sync_optimizer, "local"_a, "remote"_a);
    m.def("_sync_tensor", &sync_tensor, "local"_a, "remote"_a);
    cls.def(
        "_apply_writeback",
        [](Monitor &, nb::handle args, nb::handle kwargs, nb::handle post_args,
           nb::handle post_kwargs) { apply_writeback(args, kwargs, post_args, post_kwargs); },
        "args"_a, "kwargs"_a, "post_args"_a, "post_kwargs"_a);
}

}  // namespace exec
}  // namespace nubera::overflow
