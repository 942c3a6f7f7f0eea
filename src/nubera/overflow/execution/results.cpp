// Execution: the reply of an offloaded call as the caller sees it. Refusals
// the worker sent, detached functions anywhere in the result, a view of an
// argument laid over the caller's own array, stand-ins for module objects,
// and the result rebuilt around the caller's own arguments. Leans on the
// write-back's pairing of arguments and on analysis's user-code test.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/objects.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nubera::overflow {
using namespace exec;

namespace exec {

// An object whose identity can matter to the caller: not an atom, which may
// be identical to a global by a coincidence of interning, nor a module,
// function or class, which come back as the caller's own anyway (functions
// of the main module aside: see sent_by_value).
static bool identity_matters(nb::handle value) {
    PyTypeObject *t = Py_TYPE(value.ptr());
    if (plain_atom(value.ptr()) || PyTuple_CheckExact(value.ptr()) ||
        PyFrozenSet_CheckExact(value.ptr()))
        return false;
    return !(PyModule_Check(value.ptr()) || PyFunction_Check(value.ptr()) ||
             PyType_Check(value.ptr()) || PyCFunction_Check(value.ptr()) || t == &PyMethod_Type);
}

// A function of the program's main module: it goes to the worker, and
// comes back, by value, so a returned one is a copy unless the caller's own
// takes its place.
static bool sent_by_value(nb::handle held, nb::handle space) {
    if (!PyFunction_Check(held.ptr()) || PyFunction_GET_GLOBALS(held.ptr()) != space.ptr())
        return false;
    PyObject *name = PyDict_GetItemString(space.ptr(), "__name__");
    return name && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__main__") == 0;
}

// Whether the code (or a code nested in it) names a global of `space` that
// holds such an object, which the function may then return.
static bool code_names_module_object(nb::handle code, nb::handle space, int depth) {
    if (depth > 8) return false;
    nb::object names = nb::steal(PyObject_GetAttrString(code.ptr(), "co_names"));
    if (!names.is_valid()) throw nb::python_error();
    if (PyTuple_Check(names.ptr())) {
        for (nb::handle name : names) {
            PyObject *held = PyDict_GetItemWithError(space.ptr(), name.ptr());
            if (!held) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            if (identity_matters(held) || sent_by_value(held, space)) return true;
        }
    }
    nb::object consts = nb::steal(PyObject_GetAttrString(code.ptr(), "co_consts"));
    if (!consts.is_valid()) throw nb::python_error();
    if (PyTuple_Check(consts.ptr()))
        for (nb::handle c : consts)
            if (PyCode_Check(c.ptr()) && code_names_module_object(c, space, depth + 1)) return true;
    return false;
}

// A call of such a function goes through the call shim rather than raw: the
// shim marks a result that is one of these objects, so the caller gets its
// own object back (see module_object).
bool names_module_object(nb::handle func) {
    if (!PyFunction_Check(func.ptr())) return false;
    nb::handle space = PyFunction_GET_GLOBALS(func.ptr());
    nb::handle code = PyFunction_GET_CODE(func.ptr());
    if (!space.is_valid() || !PyDict_Check(space.ptr())) return false;
    return code_names_module_object(code, space, 0);
}

// Whether the result is the worker-side shim's stand-in for an object of the
// function's module.
static bool marked(nb::handle result) {
    return PyObject_TypeCheck(result.ptr(), (PyTypeObject *)mod_attr("_reply_global_type").ptr());
}

// The object a result stands for as it came back: the copy a stand-in holds.
nb::object unmarked(nb::handle result) {
    return marked(result) ? result.attr("value") : nb::borrow(result);
}

// Whether the caller's object is the interception wrapper of a function of
// the value's type: the worker holds the plain function under that name,
// the caller the wrapper that was put in its place.
static bool wraps_same_type(nb::handle own, nb::handle value) {
    const char *slot = nullptr;
    if (Py_TYPE(own.ptr()) == (PyTypeObject *)mod_attr("_OverflowCallable").ptr())
        slot = "_original";
    else if (Py_TYPE(own.ptr()) == (PyTypeObject *)mod_attr("_OverflowMethod").ptr())
        slot = "_func";
    if (!slot) return false;
    PyObject *inner = PyObject_GetAttrString(own.ptr(), slot);
    if (!inner) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    bool same = Py_TYPE(inner) == Py_TYPE(value.ptr());
    Py_DECREF(inner);
    return same;
}

// A stand-in becomes the caller's own object of that name, when the caller's
// module holds one of the same type (or a wrapper of one, which is what a
// plain run would have returned); else the copy that came back.
nb::object module_object(nb::handle func, nb::handle result) {
    if (!marked(result)) return nb::borrow(result);
    nb::object value = result.attr("value");
    nb::object name = result.attr("name");
    PyObject *space = PyObject_GetAttrString(func.ptr(), "__globals__");
    if (!space) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return value;
    }
    nb::object globals_of = nb::steal(space);
    if (!PyDict_Check(globals_of.ptr()) || !PyUnicode_Check(name.ptr())) return value;
    PyObject *own = PyDict_GetItemWithError(globals_of.ptr(), name.ptr());
    if (!own) {
        if (PyErr_Occurred()) throw nb::python_error();
        return value;
    }
    if (Py_TYPE(own) != Py_TYPE(value.ptr()) && !wraps_same_type(own, value)) return value;
    return nb::borrow(own);
}

// A function of user code in a reply that is not the caller's own: it came
// back by value with a copy of its module's globals, so it would not see the
// module's later changes, nor the module its writes.
static bool detached_function(Monitor &m, nb::handle obj) {
    nb::handle fn = obj;
    if (PyMethod_Check(obj.ptr())) fn = PyMethod_GET_FUNCTION(obj.ptr());
    if (!PyFunction_Check(fn.ptr())) return false;
    // By module, not by code file: a function sent by value comes back with
    // a made-up one.
    nb::handle modname = PyFunction_GET_MODULE(fn.ptr());
    if (!modname.is_valid() || !PyUnicode_Check(modname.ptr())) return false;
    nb::object mod = nb::module_::import_("sys").attr("modules").attr("get")(modname);
    if (!PyModule_Check(mod.ptr())) return false;
    if (PyModule_GetDict(mod.ptr()) == PyFunction_GET_GLOBALS(fn.ptr())) return false;
    if (PyUnicode_CompareWithASCIIString(modname.ptr(), "__main__") == 0) return true;
    nb::object file = nb::getattr(mod, "__file__", nb::none());
    return PyUnicode_Check(file.ptr()) && is_user_code(m, file);
}

// Whether `obj` is one of the arguments as they came back from the worker
// (a result the caller gets as its own argument).
static bool among(nb::handle obj, nb::handle post_args, nb::handle post_kwargs) {
    if (post_args.is_valid() && PyTuple_Check(post_args.ptr()))
        for (nb::handle a : post_args)
            if (a.is(obj)) return true;
    if (post_kwargs.is_valid() && PyDict_Check(post_kwargs.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(post_kwargs.ptr(), &pos, &key, &value))
            if (value == obj.ptr()) return true;
    }
    return false;
}

nb::object caller_context(nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::object context = mod_attr("_caller_context")(func, args, kwargs);
    if (PyObject_TypeCheck(context.ptr(), (PyTypeObject *)mod_attr("_reply_refused_type").ptr())) {
        PyErr_SetObject(control_module().submit_error.ptr(), context.attr("why").ptr());
        throw nb::python_error();
    }
    return context;
}

nb::object own_objects(nb::object reply, nb::handle func, nb::handle args, nb::handle kwargs) {
    if (!PyObject_TypeCheck(reply.ptr(), (PyTypeObject *)mod_attr("_reply_owned_type").ptr()))
        return reply;
    nb::object kw = kwargs.is_valid() && !kwargs.is_none() ? nb::borrow(kwargs)
                                                           : nb::object(nb::dict());
    nb::object resolved = mod_attr("_resolve_owned")(reply, func, args, kw);
    refuse_refused_reply(resolved);
    return resolved;
}

nb::object CallEvents::take(nb::object reply) {
    if (!PyObject_TypeCheck(reply.ptr(), (PyTypeObject *)mod_attr("_reply_events_type").ptr()))
        return reply;
    events_ = reply;
    return reply.attr("reply");
}

void CallEvents::refuse_raised() const {
    if (!events_.is_valid()) return;
    nb::object raised = events_.attr("raised");
    if (raised.is_none()) return;
    PyErr_Format(PyExc_RuntimeError, "the call raised in the worker: %S", raised.ptr());
    throw RaisedInWorker(nb::python_error());
}

void CallEvents::replay(nb::handle func, HeldOutput *held) {
    if (!events_.is_valid()) {
        if (held) held->release();
        return;
    }
    nb::object events = std::move(events_);
    nb::object replay = mod_attr("_replay_outcome");
    while (true) {
        nb::object upto = held ? held->release_to_mark() : nb::none();
        try {
            replay(events, func, upto);
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            throw CallRaised(e);  // a warning the caller's filters turn into an error
        }
        if (upto.is_none()) return;
    }
}

// A reply the worker-side shim refused to give (it names why): the call
// runs locally, as for any refused write-back. One that names program
// modules the worker holds has the caller read them for later calls; one
// refused only for that (`once`) runs locally this time, its function not
// kept local.
void refuse_refused_reply(nb::handle reply) {
    if (!PyObject_TypeCheck(reply.ptr(), (PyTypeObject *)mod_attr("_reply_refused_type").ptr()))
        return;
    nb::object wanted = nb::getattr(reply, "wanted", nb::none());
    if (!wanted.is_none()) mod_attr("_want_states")(wanted);
    std::string why = nb::cast<std::string>(nb::str(reply.attr("why")));
    if (truth(nb::getattr(reply, "once", nb::none()))) throw RunsLocallyOnce(why);
    raise_sync_error(why.c_str());
}

// For a result marked as a view of an argument array (`_ArgumentView`),
// the same view of the caller's array; a null object for any other result.
// Made before any write-back, which then copies into the memory it shares:
// refused when the caller's array is not laid out as the worker's copy was
// (C-contiguous, the same shape and dtype), as the view would then not hold
// the same elements.
nb::object caller_view(nb::handle plain, nb::handle args, nb::handle kwargs) {
    if (!PyObject_TypeCheck(plain.ptr(), (PyTypeObject *)mod_attr("_reply_view_type").ptr()))
        return nb::object();
    nb::object where = plain.attr("where");
    nb::object local;
    if (PyLong_Check(where.ptr())) {
        nb::object seq = nb::steal(PySequence_Tuple(args.ptr()));
        if (!seq.is_valid()) throw nb::python_error();
        Py_ssize_t i = PyLong_AsSsize_t(where.ptr());
        if (i == -1 && PyErr_Occurred()) throw nb::python_error();
        if (i >= 0 && i < PyTuple_GET_SIZE(seq.ptr()))
            local = nb::borrow(PyTuple_GET_ITEM(seq.ptr(), i));
    } else if (kwargs.is_valid() && PyDict_Check(kwargs.ptr())) {
        PyObject *v = PyDict_GetItemWithError(kwargs.ptr(), where.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        if (v) local = nb::borrow(v);
    }
    nb::object np = mod_attr("_numpy")();
    try {
        if (local.is_valid() && !np.is_none() &&
            Py_TYPE(local.ptr()) == (PyTypeObject *)np.attr("ndarray").ptr() &&
            truth(local.attr("flags").attr("c_contiguous")) &&
            local.attr("shape").equal(plain.attr("base_shape")) &&
            local.attr("dtype").equal(plain.attr("base_dtype")))
            return np.attr("ndarray")(plain.attr("shape"), plain.attr("dtype"),
                                      nb::arg("buffer") = local,
                                      nb::arg("offset") = plain.attr("offset"),
                                      nb::arg("strides") = plain.attr("strides"));
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    raise_sync_error("result is a view of an argument");
}

// Everything a result holds that the caller may reach, bounded as the
// result mapping is: container items (dict keys too), attribute values,
// a partial's function and arguments, a bound method's function and self.
// The worker's copies of the arguments are not looked into: the caller gets
// its own objects for them.
class ResultWalk {
public:
    ResultWalk(nb::handle post_args, nb::handle post_kwargs)
        : post_args_(post_args), post_kwargs_(post_kwargs) {
        cap_ = PyLong_AsSsize_t(mod_attr("_CONTAINER_SCAN_CAP").ptr());
        if (cap_ == -1 && PyErr_Occurred()) throw nb::python_error();
    }

    template <class Visit>
    void walk(nb::handle obj, Visit &&visit, int depth = 0) {
        if (depth > kMaxDepth || among(obj, post_args_, post_kwargs_)) return;
        for (const nb::object &s : seen_)
            if (s.is(obj)) return;
        seen_.push_back(nb::borrow(obj));
        visit(obj);
        if (plain_atom(obj.ptr())) return;  // nothing inside
        for (const nb::object &inner : inside(obj)) walk(inner, visit, depth + 1);
    }

private:
    static constexpr int kMaxDepth = 16;

    std::vector<nb::object> inside(nb::handle obj) {
        std::vector<nb::object> out;
        PyObject *p = obj.ptr();
        auto take = [&](nb::handle seq) {
            nb::object items = nb::steal(PySequence_List(seq.ptr()));
            if (!items.is_valid()) throw nb::python_error();
            Py_ssize_t n = PyList_GET_SIZE(items.ptr());
            for (Py_ssize_t i = 0; i < n && i < cap_; ++i)
                out.push_back(nb::borrow(PyList_GET_ITEM(items.ptr(), i)));
        };
        if (PyType_Check(p) || PyModule_Check(p)) return out;
        if (PyTuple_Check(p) || PyList_Check(p) || PyAnySet_Check(p)) {
            take(obj);
        } else if (PyDict_Check(p)) {
            nb::object items = nb::steal(PyDict_Items(p));
            if (!items.is_valid()) throw nb::python_error();
            for (nb::handle item : items) take(item);
        } else if (PyMethod_Check(p)) {
            out.push_back(nb::borrow(PyMethod_GET_FUNCTION(p)));
            out.push_back(nb::borrow(PyMethod_GET_SELF(p)));
        } else if (PyObject_TypeCheck(p, partial_type())) {
            for (const char *slot : {"func", "args", "keywords"}) out.push_back(obj.attr(slot));
        }
        if (!PyFunction_Check(p)) {
            nb::object ns = instance_dict(obj);
            if (ns.is_valid()) take(nb::steal(PyDict_Values(ns.ptr())));
        }
        return out;
    }

    PyTypeObject *partial_type() {
        if (!partial_.is_valid()) partial_ = nb::module_::import_("functools").attr("partial");
        return (PyTypeObject *)partial_.ptr();
    }

    nb::handle post_args_, post_kwargs_;
    Py_ssize_t cap_ = 0;
    nb::object partial_;
    std::vector<nb::object> seen_;
};

// Refuses a result that holds, anywhere the walk reaches, a detached
// function (see above): the call then runs locally. Checked before any
// write-back.
void refuse_detached_functions(Monitor &m, nb::handle result, nb::handle post_args,
                               nb::handle post_kwargs) {
    ResultWalk(post_args, post_kwargs).walk(result, [&](nb::handle item) {
        if (detached_function(m, item))
            raise_sync_error("result holds a function detached from its module");
    });
}

namespace {

// The worker's copies of the arguments, and of the attributes written back
// in place into them, paired with the caller's own objects (the capture
// reply keeps each copy's identity wherever it appears), and a result
// rebuilt around them.
class OwnObjects {
public:
    OwnObjects(nb::handle args, nb::handle kwargs, nb::handle post_args, nb::handle post_kwargs) {
        nb::object local_it = nb::steal(PyObject_GetIter(args.ptr()));
        nb::object remote_it = nb::steal(PyObject_GetIter(post_args.ptr()));
        if (!local_it.is_valid() || !remote_it.is_valid()) throw nb::python_error();
        for (;;) {
            nb::object local = nb::steal(PyIter_Next(local_it.ptr()));
            if (!local.is_valid()) break;
            nb::object remote = nb::steal(PyIter_Next(remote_it.ptr()));
            if (!remote.is_valid()) break;
            pair(std::move(remote), std::move(local));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        if (!PyDict_Check(kwargs.ptr())) return;
        nb::object items = nb::steal(PyDict_Items(kwargs.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        for (nb::handle item : items) {
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
            if (!contains(post_kwargs, key)) continue;
            nb::object remote = nb::steal(PyObject_GetItem(post_kwargs.ptr(), key.ptr()));
            if (!remote.is_valid()) throw nb::python_error();
            pair(std::move(remote), nb::borrow(PyTuple_GET_ITEM(item.ptr(), 1)));
        }
        for (size_t i = 0, n = pairs_.size(); i < n; ++i) {
            // Copied: pair_attributes appends to pairs_.
            nb::object remote = pairs_[i].first, local = pairs_[i].second;
            pair_attributes(local, remote);
        }
    }

    // The caller's object for this copy of an argument or attribute, or a
    // null object.
    nb::object local_of(nb::handle remote) const {
        auto found = index_.find(remote.ptr());
        return found == index_.end() ? nb::object() : pairs_[found->second].second;
    }

    // The result with the caller's own objects in place of the argument
    // copies it holds, in tuples, lists and dicts the call built (dict
    // values; keys are hashable, never a written-back argument). Anything
    // else stays as the reply gave it, and so does a container without such
    // an argument inside. One container reached twice gives one rebuilt
    // object; a reference cycle through a rebuilt container, or a result
    // nested or sized past the caps, is left as it came back.
    nb::object rebuilt(nb::handle result) {
        cap_ = PyLong_AsSsize_t(mod_attr("_CONTAINER_SCAN_CAP").ptr());
        if (cap_ == -1 && PyErr_Occurred()) throw nb::python_error();
        try {
            return rebuild(result, 0);
        } catch (const GiveUp &) {
            return nb::borrow(result);
        }
    }

private:
    struct GiveUp {};
    static constexpr int kMaxDepth = 16;

    // The first pairing of a copy holds (an argument before an attribute).
    void pair(nb::object remote, nb::object local) {
        index_.emplace(remote.ptr(), pairs_.size());
        pairs_.emplace_back(std::move(remote), std::move(local));
    }

    // The attributes the write-back copied into the caller's values in place
    // (the same names, read the same way): after it, each caller's value
    // stands for the worker's copy in the reply's attribute dict.
    void pair_attributes(nb::handle local, nb::handle remote) {
        if (plain_atom(local.ptr())) return;  // no attributes
        nb::object attrs = mod_attr("_object_attr_syncs")(local);
        if (!truth(attrs)) return;
        nb::object rd = instance_dict(remote);
        if (!rd.is_valid()) return;
        nb::object names = nb::steal(PySequence_List(attrs.ptr()));
        if (!names.is_valid()) throw nb::python_error();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
            nb::handle name = PyList_GET_ITEM(names.ptr(), i);
            nb::object rattr = nb::borrow(PyDict_GetItemWithError(rd.ptr(), name.ptr()));
            if (!rattr.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            pair(std::move(rattr), get(local, name));
        }
    }

    nb::object rebuild(nb::handle obj, int depth) {
        nb::object own = local_of(obj);
        if (own.is_valid()) return own;
        PyObject *p = obj.ptr();
        bool tuple = PyTuple_CheckExact(p), list = PyList_CheckExact(p),
             dict = PyDict_CheckExact(p);
        if (!tuple && !list && !dict) return nb::borrow(obj);
        for (const auto &[seen, made] : done_) {
            if (!seen.is(obj)) continue;
            if (!made.is_valid()) throw GiveUp{};  // a cycle back into this container
            return made;
        }
        Py_ssize_t n = tuple ? PyTuple_GET_SIZE(p) : list ? PyList_GET_SIZE(p) : PyDict_GET_SIZE(p);
        if (depth >= kMaxDepth || n > cap_) return nb::borrow(obj);
        size_t slot = done_.size();
        done_.emplace_back(nb::borrow(obj), nb::object());
        nb::object made = dict ? rebuild_dict(obj, depth) : rebuild_sequence(obj, tuple, depth);
        done_[slot].second = made;
        return made;
    }

    nb::object rebuild_sequence(nb::handle seq, bool tuple, int depth) {
        // A list may change size while its items are rebuilt: read a copy.
        nb::object items = nb::steal(PySequence_List(seq.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        bool changed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::handle item = PyList_GET_ITEM(items.ptr(), i);
            nb::object own = rebuild(item, depth + 1);
            if (own.is(item)) continue;
            changed = true;
            if (PyList_SetItem(items.ptr(), i, own.release().ptr()) < 0) throw nb::python_error();
        }
        if (!changed) return nb::borrow(seq);
        if (!tuple) return items;
        nb::object out = nb::steal(PyList_AsTuple(items.ptr()));
        if (!out.is_valid()) throw nb::python_error();
        return out;
    }

    nb::object rebuild_dict(nb::handle d, int depth) {
        nb::object items = nb::steal(PyDict_Items(d.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        nb::object out = nb::steal(PyDict_New());
        if (!out.is_valid()) throw nb::python_error();
        bool changed = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::handle item = PyList_GET_ITEM(items.ptr(), i);
            nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0),
                       value = PyTuple_GET_ITEM(item.ptr(), 1);
            nb::object own = rebuild(value, depth + 1);
            changed = changed || !own.is(value);
            if (PyDict_SetItem(out.ptr(), key.ptr(), own.ptr()) < 0) throw nb::python_error();
        }
        return changed ? out : nb::borrow(d);
    }

    std::vector<std::pair<nb::object, nb::object>> pairs_;  // (worker's copy, caller's own)
    std::unordered_map<PyObject *, size_t> index_;  // worker's copy -> its pair
    std::vector<std::pair<nb::object, nb::object>> done_;  // (container, rebuilt; null: under way)
    Py_ssize_t cap_ = 0;
};

}  // namespace

// The capture result as the caller sees it: the caller's own argument (or
// attribute value of one, written back in place) when the worker returned
// that object itself, or a tuple, list or dict holding the caller's own
// objects where the worker's held them (paired as the write-back pairs them,
// so after their write-back); else what module_object gives. `plain` is the
// result without its stand-in.
nb::object own_result(nb::handle func, nb::handle result, nb::handle plain, nb::handle args,
                      nb::handle kwargs, nb::handle post_args, nb::handle post_kwargs) {
    if (result.is_none()) return nb::none();  // the one None there is
    OwnObjects own(args, kwargs, post_args, post_kwargs);
    nb::object local = own.local_of(plain);
    if (local.is_valid()) return local;
    if (marked(result)) return module_object(func, result);
    return own.rebuilt(plain);
}

}  // namespace exec
}  // namespace nubera::overflow
