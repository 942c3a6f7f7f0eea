// The function wrapper put in place of a heavy user function, written
// against the C API for a vectorcall fast path; hands calls to execution's
// dispatch (a stand-in monitor gets a local-run thunk). Registers all types.
#include "nubera/overflow/analysis/analysis.hpp"
#include "nubera/overflow/execution/execution.hpp"
#include "nubera/overflow/interception/wrappers.hpp"
#include "nubera/overflow/objects.hpp"
#include "nubera/overflow/worker/identity.py.h"

#include <structmember.h>

#include <cstring>

namespace nubera::overflow::icpt {

// getattr(obj, name, fallback): only AttributeError takes the fallback.
// Returns a new reference, or NULL with the lookup's error set.
PyObject *getattr_or(PyObject *obj, PyObject *name, PyObject *fallback) {
    PyObject *value = PyObject_GetAttr(obj, name);
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    Py_INCREF(fallback);
    return fallback;
}

PyObject *ensure_dict(PyObject **slot) {
    if (!*slot) *slot = PyDict_New();
    return *slot;
}

// Sets dict[key] = value and drops the caller's reference to value.
int put_steal(PyObject *dict, PyObject *key, PyObject *value) {
    if (!value) return -1;
    int rc = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return rc;
}

PyTypeObject *kept_type(const nb::object &type) {
    if (type.is_valid() && PyType_Check(type.ptr())) return (PyTypeObject *)type.ptr();
    PyErr_SetString(PyExc_RuntimeError, "nubera.overflow is shutting down");
    return nullptr;
}

// The module state is gone once the interpreter's exit hooks have run.
int require_alive() {
    if (alive()) return 0;
    PyErr_SetString(PyExc_RuntimeError, "nubera.overflow is shutting down");
    return -1;
}

PyObject *sig_key_of(PyObject *func) {
    try {
        return overflow::sig_key(func).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Calls `callable(*stack, **kwargs)` with keywords taken from a copy of the
// dict, so a callee can never change the wrapper's own keyword dict.
PyObject *call_with_dict(PyObject *callable, PyObject *const *stack, Py_ssize_t n,
                         PyObject *kwargs) {
    if (!kwargs || PyDict_GET_SIZE(kwargs) == 0)
        return PyObject_Vectorcall(callable, stack, n, nullptr);
    // Vectorcall callees get the keywords unpacked into a fresh array; others
    // receive the dict itself, so they get a copy.
    if (PyVectorcall_Function(callable)) return PyObject_VectorcallDict(callable, stack, n, kwargs);
    PyObject *copy = PyDict_Copy(kwargs);
    if (!copy) return nullptr;
    PyObject *result = PyObject_VectorcallDict(callable, stack, n, copy);
    Py_DECREF(copy);
    return result;
}

// The call's own keyword dict, made from a vectorcall's keyword names.
PyObject *kwargs_from_vectorcall(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *kwargs = PyDict_New();
    if (!kwargs || !kwnames) return kwargs;
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nk; ++i) {
        if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
            Py_DECREF(kwargs);
            return nullptr;
        }
    }
    return kwargs;
}

PyObject *tuple_from_array(PyObject *const *items, Py_ssize_t n) {
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(items[i]);
        PyTuple_SET_ITEM(t, i, items[i]);
    }
    return t;
}

nb::object VectorCall::run_local() {
    PyObject *result;
    if (kind_ == kMethodThunk) {
        result = call_bound((BoundObject *)wrapper_, stack_, nargsf_, kwnames_);
    } else if (kind_ == kDescriptorCall) {
        // The method wrapper's function, read again at the run, with the
        // caller's own vector (the instance first).
        PyObject *func = slot_or_raise(((MethodObject *)wrapper_)->func, "_func");
        if (!func) throw nb::python_error();
        Py_INCREF(func);
        result = PyObject_Vectorcall(func, full_, full_nargsf_, kwnames_);
        Py_DECREF(func);
    } else {
        // Read again at each run, as a closure over the wrapper would.
        PyObject *original = slot_or_raise(((CallableObject *)wrapper_)->original, "_original");
        if (!original) throw nb::python_error();
        Py_INCREF(original);
        result = PyObject_Vectorcall(original, stack_, nargsf_, kwnames_);
        Py_DECREF(original);
    }
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

void VectorCall::make_args() {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf_);
    nb::object kwargs = nb::steal(kwargs_from_vectorcall(stack_, nargs, kwnames_));
    if (!kwargs.is_valid()) throw nb::python_error();
    Py_ssize_t first = bound_obj.is_valid() ? 1 : 0;
    nb::object args = nb::steal(PyTuple_New(nargs + first));
    if (!args.is_valid()) throw nb::python_error();
    if (first) PyTuple_SET_ITEM(args.ptr(), 0, bound_obj.inc_ref().ptr());
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(stack_[i]);
        PyTuple_SET_ITEM(args.ptr(), i + first, stack_[i]);
    }
    args_ = std::move(args);
    kwargs_ = std::move(kwargs);
}

nb::object VectorCall::make_thunk() {
    nb::object thunk = nb::steal(new_thunk(wrapper_, args().ptr(), kwargs().ptr(), kind_));
    if (!thunk.is_valid()) throw nb::python_error();
    return thunk;
}

// A stand-in monitor gets the call through its `_dispatch` attribute, with a
// thunk. A new reference, or NULL with an error set.
static PyObject *dispatch_via_attribute(PyObject *monitor, VectorCall &call) {
    Globals &g = globals();
    PyObject *args = call.args().ptr(), *kwargs = call.kwargs().ptr();
    PyObject *thunk = call.make_thunk().release().ptr();
    PyObject *stack[8] = {monitor,        call.func.ptr(), args,  kwargs,
                          call.sig.ptr(), call.name.ptr(), thunk, Py_True};
    PyObject *kwnames = call.is_method ? PyTuple_Pack(1, g.s_is_method.ptr()) : nullptr;
    PyObject *result = call.is_method && !kwnames
                           ? nullptr
                           : PyObject_VectorcallMethod(g.s_dispatch.ptr(), stack, 7, kwnames);
    Py_XDECREF(kwnames);
    Py_DECREF(thunk);
    return result;
}

// The real monitor goes straight to execution's C++ entry.
PyObject *call_dispatch(PyObject *monitor, VectorCall &call) {
    InDispatch inside;
    try {
        if (Py_TYPE(monitor) == (PyTypeObject *)globals().monitor_type.ptr())
            return overflow::dispatch(monitor, call).release().ptr();
        return dispatch_via_attribute(monitor, call);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject *identity_fn() {
    if (require_alive() < 0) return nullptr;
    return PyObject_GetAttr(globals().module.ptr(), globals().s_identity.ptr());
}

PyGetSetDef dict_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// --- _OverflowCallable --------------------------------------------------------

// The wrapper's `__name__` (a new reference, or NULL with an error set):
// its dict's entry, remembered while the dict keeps its version.
PyObject *shown_name(CallableObject *self) {
    PyObject *d = self->dict;
#if PY_VERSION_HEX < 0x030C0000
    if (d && self->seen_name && PyDict_CheckExact(d) && dict_unchanged(d, self->seen_name_version))
        return Py_NewRef(self->seen_name);
#endif
    PyObject *name = d ? PyDict_GetItemWithError(d, globals().s_name.ptr()) : nullptr;
    if (!name) {
        if (PyErr_Occurred()) return nullptr;
        return PyObject_GetAttr((PyObject *)self, globals().s_name.ptr());
    }
#if PY_VERSION_HEX < 0x030C0000
    // The key is an interned string: its lookup ran no code.
    if (PyDict_CheckExact(d)) {
        PyObject *old = self->seen_name;
        self->seen_name = Py_NewRef(name);
        self->seen_name_version = dict_version(d);
        Py_XDECREF(old);
    }
#endif
    return Py_NewRef(name);
}

PyObject *callable_vectorcall(PyObject *self_, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *self = (CallableObject *)self_;
    PyObject *monitor = slot_or_raise(self->monitor, "_monitor");
    if (!monitor) return nullptr;
    int running = monitor == Py_None ? 0 : monitor_running(monitor);
    if (running < 0) return nullptr;
    if (!running) {
        // Held for the call: the function may rebind the wrapper's slot.
        PyObject *original = slot_or_raise(self->original, "_original");
        if (!original) return nullptr;
        Py_INCREF(original);
        PyObject *result = PyObject_Vectorcall(original, args, nargsf, kwnames);
        Py_DECREF(original);
        return result;
    }
    Py_INCREF(monitor);  // the slot may be rebound while the call runs
    PyObject *result = nullptr, *original = nullptr, *sig = nullptr, *name = nullptr;
    if (!(original = slot_or_raise(self->original, "_original"))) goto done;
    Py_INCREF(original);
    if (!(sig = slot_or_raise(self->sig, "_sig"))) goto done;
    Py_INCREF(sig);
    if (!(name = shown_name(self))) goto done;
    {
        VectorCall call(self_, kFunctionThunk, args, nargsf, kwnames);
        call.func = original;
        call.sig = sig;
        call.name = name;
        call.sig_hash = kept_hash(sig, &self->hashed_sig, &self->sig_hash);
        result = call_dispatch(monitor, call);
    }
done:
    Py_XDECREF(name);
    Py_XDECREF(sig);
    Py_XDECREF(original);
    Py_DECREF(monitor);
    return result;
}

PyObject *callable_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = (CallableObject *)type->tp_alloc(type, 0);
    if (self) self->vectorcall = callable_vectorcall;
    return (PyObject *)self;
}

int callable_fill(CallableObject *self, PyObject *original, PyObject *monitor,
                  PyObject *known_sig = nullptr) {
    if (require_alive() < 0) return -1;
    Globals &g = globals();
    Py_INCREF(original);
    Py_XSETREF(self->original, original);
    Py_INCREF(monitor);
    Py_XSETREF(self->monitor, monitor);
    PyObject *sig = known_sig ? Py_NewRef(known_sig) : sig_key_of(original);
    if (!sig) return -1;
    Py_XSETREF(self->sig, sig);
    PyObject *d = ensure_dict(&self->dict);
    if (!d) return -1;
    if (PyDict_SetItem(d, g.s_wrapped.ptr(), original) < 0) return -1;
    PyObject *fallback = PyUnicode_InternFromString("func");
    if (!fallback) return -1;
    PyObject *name = getattr_or(original, g.s_name.ptr(), fallback);
    Py_DECREF(fallback);
    if (!name) return -1;
    int rc = PyDict_SetItem(d, g.s_name.ptr(), name);
    if (rc == 0)
        rc = put_steal(d, g.s_qualname.ptr(), getattr_or(original, g.s_qualname.ptr(), name));
    Py_DECREF(name);
    if (rc < 0) return -1;
    if (put_steal(d, g.s_module.ptr(), getattr_or(original, g.s_module.ptr(), Py_None)) < 0)
        return -1;
    if (put_steal(d, g.s_doc.ptr(), getattr_or(original, g.s_doc.ptr(), Py_None)) < 0) return -1;
    return PyDict_SetItem(d, g.s_marker.ptr(), Py_True);
}

int callable_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"original", "monitor", nullptr};
    PyObject *original, *monitor;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:_OverflowCallable", (char **)kwlist, &original,
                                     &monitor))
        return -1;
    return callable_fill((CallableObject *)self, original, monitor);
}

// Whether the pickler at work is cloudpickle's: its dump() is the Python frame
// that called into the pickling machinery, which calls this reduction.
bool cloudpickle_pickling() {
    PyObject *space = PyEval_GetGlobals();  // borrowed
    if (!space) return false;
    PyObject *name = PyDict_GetItemString(space, "__name__");  // borrowed, no error set
    if (!name || !PyUnicode_Check(name)) return false;
    const char *text = PyUnicode_AsUTF8(name);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    return std::strncmp(text, "cloudpickle", 11) == 0 && (text[11] == '\0' || text[11] == '.');
}

// A function wrapper pickles as the plain function it wraps. cloudpickle
// sends that function itself (by value where it sends functions so, as for
// the user's main module, to a worker that may lack this package). Every
// other pickler (the standard one, multiprocessing's) refers to functions by
// name, and under the function's name it finds this wrapper, so the wrapper
// goes by that name, and loading it gives the plain function found there.
PyObject *callable_reduce(PyObject *self_, PyObject *) {
    auto *self = (CallableObject *)self_;
    if (!slot_or_raise(self->original, "_original")) return nullptr;
    if (require_alive() < 0) return nullptr;
    if (!cloudpickle_pickling()) {
        PyObject *name_of = PyObject_GetAttrString(globals().module.ptr(), "_pickled_name");
        if (!name_of) return nullptr;
        PyObject *name = PyObject_CallOneArg(name_of, self_);
        Py_DECREF(name_of);
        if (!name) return nullptr;
        if (name != Py_None) {
            PyObject *load = PyObject_GetAttrString(globals().module.ptr(), "_load_by_name");
            if (!load) {
                Py_DECREF(name);
                return nullptr;
            }
            return Py_BuildValue("(NN)", load, name);
        }
        Py_DECREF(name);
    }
    PyObject *identity = identity_fn();
    if (!identity) return nullptr;
    return Py_BuildValue("(N(O))", identity, self->original);
}

// Binds the wrapped function, not the wrapper: a function wrapper found on a
// class behaves like the plain function there.
PyObject *callable_descr_get(PyObject *self_, PyObject *obj, PyObject *type) {
    auto *self = (CallableObject *)self_;
    PyObject *original = slot_or_raise(self->original, "_original");
    if (!original) return nullptr;
    if (descrgetfunc get = Py_TYPE(original)->tp_descr_get)
        return get(original, obj == Py_None ? nullptr : obj, type == Py_None ? nullptr : type);
    return PyObject_CallMethod(original, "__get__", "OO", obj ? obj : Py_None,
                               type ? type : Py_None);
}

int callable_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (CallableObject *)self_;
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->original);
    Py_VISIT(self->monitor);
    Py_VISIT(self->sig);
    Py_VISIT(self->dict);
    Py_VISIT(self->hashed_sig);
    Py_VISIT(self->seen_name);
    return 0;
}

int callable_clear(PyObject *self_) {
    auto *self = (CallableObject *)self_;
    Py_CLEAR(self->original);
    Py_CLEAR(self->monitor);
    Py_CLEAR(self->sig);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->hashed_sig);
    Py_CLEAR(self->seen_name);
    return 0;
}
PyMethodDef callable_methods[] = {
    {"__reduce__", callable_reduce, METH_NOARGS, nullptr},
    {"__copy__", callable_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", callable_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef callable_members[] = {
    {"_original", T_OBJECT_EX, offsetof(CallableObject, original), 0, nullptr},
    {"_monitor", T_OBJECT_EX, offsetof(CallableObject, monitor), 0, nullptr},
    {"_sig", T_OBJECT_EX, offsetof(CallableObject, sig), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(CallableObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CallableObject, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CallableObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot callable_slots[] = {
    {Py_tp_new, (void *)callable_new},
    {Py_tp_init, (void *)callable_init},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)callable_descr_get},
    {Py_tp_getattro, (void *)callable_getattro},
    {Py_tp_setattro, (void *)callable_setattro},
    {Py_tp_richcompare, (void *)callable_richcompare},
    {Py_tp_hash, (void *)callable_hash},
    {Py_tp_repr, (void *)callable_repr},
    {Py_tp_methods, callable_methods},
    {Py_tp_members, callable_members},
    {Py_tp_getset, dict_getset},
    {Py_tp_traverse, (void *)callable_traverse},
    {Py_tp_clear, (void *)callable_clear},
    {Py_tp_dealloc, (void *)gc_dealloc<callable_clear>},
    {0, nullptr},
};

PyType_Spec callable_spec = {"nubera.overflow._OverflowCallable", sizeof(CallableObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                             callable_slots};
// --- The thunk ----------------------------------------------------------------------

// Runs the same call locally; reads the wrapper's function (and instance)
// again at each run, as a closure over the wrapper would.
PyObject *thunk_vectorcall(PyObject *self_, PyObject *const *, size_t nargsf, PyObject *kwnames) {
    auto *self = (ThunkObject *)self_;
    if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames))) {
        PyErr_SetString(PyExc_TypeError, "<lambda>() takes 0 positional arguments");
        return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(self->args);
    PyObject **items = &PyTuple_GET_ITEM(self->args, 0);
    if (self->kind == kFunctionThunk) {
        auto *w = (CallableObject *)self->wrapper;
        PyObject *original = slot_or_raise(w->original, "_original");
        if (!original) return nullptr;
        Py_INCREF(original);
        PyObject *result = call_with_dict(original, items, n, self->kwargs);
        Py_DECREF(original);
        return result;
    }
    // The tuple's first item is the instance as it was; the run reads the
    // wrapper's own again.
    auto *w = (BoundObject *)self->wrapper;
    PyObject *func = slot_or_raise(w->func, "_func");
    PyObject *obj = func ? slot_or_raise(w->obj, "_obj") : nullptr;
    if (!obj) return nullptr;
    Py_INCREF(func);
    Py_INCREF(obj);
    PyObject *small[8];
    PyObject **stack = n <= 8 ? small : (PyObject **)PyMem_Malloc(n * sizeof(PyObject *));
    PyObject *result;
    if (!stack) {
        result = PyErr_NoMemory();
    } else {
        stack[0] = obj;
        for (Py_ssize_t i = 1; i < n; ++i) stack[i] = items[i];
        result = call_with_dict(func, stack, n, self->kwargs);
        if (stack != small) PyMem_Free(stack);
    }
    Py_DECREF(obj);
    Py_DECREF(func);
    return result;
}

}  // namespace

PyObject *new_thunk(PyObject *wrapper, PyObject *args, PyObject *kwargs, int kind) {
    PyTypeObject *type = thunk_type();
    if (!type) return nullptr;
    auto *self = (ThunkObject *)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    self->vectorcall = thunk_vectorcall;
    self->kind = kind;
    Py_INCREF(wrapper);
    self->wrapper = wrapper;
    Py_INCREF(args);
    self->args = args;
    Py_XINCREF(kwargs);
    self->kwargs = kwargs;
    return (PyObject *)self;
}

namespace {

PyObject *thunk_qualname(PyObject *self_, void *) {
    return PyUnicode_FromString(((ThunkObject *)self_)->kind == kFunctionThunk
                                    ? "_OverflowCallable.__call__.<locals>.<lambda>"
                                    : "_BoundOverflow.__call__.<locals>.<lambda>");
}

PyObject *thunk_name(PyObject *, void *) { return PyUnicode_FromString("<lambda>"); }

int thunk_traverse(PyObject *self_, visitproc visit, void *arg) {
    auto *self = (ThunkObject *)self_;
    Py_VISIT(Py_TYPE(self_));
    Py_VISIT(self->wrapper);
    Py_VISIT(self->args);
    Py_VISIT(self->kwargs);
    return 0;
}

int thunk_clear(PyObject *self_) {
    auto *self = (ThunkObject *)self_;
    Py_CLEAR(self->wrapper);
    Py_CLEAR(self->args);
    Py_CLEAR(self->kwargs);
    return 0;
}

PyGetSetDef thunk_getset[] = {
    {"__qualname__", thunk_qualname, nullptr, nullptr, nullptr},
    {"__name__", thunk_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef thunk_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ThunkObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot thunk_slots[] = {
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_getset, thunk_getset},
    {Py_tp_members, thunk_members},
    {Py_tp_traverse, (void *)thunk_traverse},
    {Py_tp_clear, (void *)thunk_clear},
    {Py_tp_dealloc, (void *)gc_dealloc<thunk_clear>},
    {0, nullptr},
};

PyType_Spec thunk_spec = {"nubera.overflow._LocalRun", sizeof(ThunkObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
                          thunk_slots};
nb::object make_type(PyType_Spec &spec, std::initializer_list<const char *> slots) {
    nb::object type = nb::steal(PyType_FromSpec(&spec));
    if (!type.is_valid()) throw nb::python_error();
    nb::list names;
    for (const char *s : slots) names.append(nb::str(s));
    if (slots.size()) type.attr("__slots__") = nb::tuple(names);
    return type;
}

// The reconstructors of pickled wrappers, defined from source
// (worker/identity.py, run with `_OverflowCallable` set): `identity`
// travels by value with cloudpickle to a worker that lacks this package;
// `_load_by_name` is found by name by the standard pickle, in a process that
// has this package (a multiprocessing worker), and gives the plain function
// that the name holds there.
const char *kIdentitySource = nubera::embedded::identity_py;

}  // namespace

nb::object make_callable(nb::handle original, nb::handle monitor, nb::handle sig) {
    PyTypeObject *type = callable_type();
    if (!type) throw nb::python_error();
    nb::object w = nb::steal(callable_new(type, nullptr, nullptr));
    if (!w.is_valid() ||
        callable_fill((CallableObject *)w.ptr(), original.ptr(), monitor.ptr(), sig.ptr()) < 0)
        throw nb::python_error();
    return w;
}

void register_wrapper_types(nb::module_ &m) {
    Globals &g = globals();
    g.callable_type = make_type(callable_spec, {"_original", "_monitor", "_sig", "__dict__"});
    g.method_type = make_type(method_spec, {"_func", "_monitor", "_name", "_sig", "__dict__"});
#if PY_VERSION_HEX < 0x030C0000
    // The interpreter keeps a method lookup through a class specialised only
    // when the descriptor's own type cannot change: a heavy method's call
    // then comes to the wrapper with the instance first, without the generic
    // lookup each time. Nothing sets attributes on this type once made.
    ((PyTypeObject *)g.method_type.ptr())->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified((PyTypeObject *)g.method_type.ptr());
#endif
    g.bound_type = make_type(bound_spec,
                             {"_func", "_obj", "_monitor", "_sig", "_name", "__dict__"});
    g.thunk_type = make_type(thunk_spec, {});
    m.attr("_OverflowCallable") = g.callable_type;
    m.attr("_OverflowMethod") = g.method_type;
    m.attr("_BoundOverflow") = g.bound_type;

    nb::dict ns;
    ns["__name__"] = m.attr("__name__");
    ns["__builtins__"] = nb::module_::import_("builtins");
    ns["_OverflowCallable"] = g.callable_type;
    nb::object code = nb::steal(
        Py_CompileString(kIdentitySource, "<nubera.overflow.identity>", Py_file_input));
    if (!code.is_valid()) throw nb::python_error();
    nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!done.is_valid()) throw nb::python_error();
    nb::object factory = ns["_identity_factory"];
    m.attr("_identity_factory") = factory;
    m.attr("_identity") = factory();
    m.attr("_load_by_name") = ns["_load_by_name"];
    m.attr("_pickled_name") = ns["_pickled_name"];
}

}  // namespace nubera::overflow::icpt
