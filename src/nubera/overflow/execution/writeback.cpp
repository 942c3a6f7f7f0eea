// Execution: write-back of a capture run's arguments into the caller's
// objects (plan, all-or-nothing apply; arrays take only the elements the
// call changed, and its new shape or read-only flag, rebound immutable
// attributes are set, containers and attributes another thread changed
// meanwhile are refused) and the `_sync_*` functions of arrays and torch
// objects that copy one returned object's state in place. Leans on
// analysis's `_roundtrippable` / `_object_attr_syncs` (read by name) and its
// memory-sharing test, on execution/containers for the containers' own code
// and execution/rollback for the snapshots and the way back.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/objects.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace nubera::overflow {
using namespace exec;

namespace exec {

void call2(nb::handle fn, nb::handle a, nb::handle b) {
    PyObject *stack[2] = {a.ptr(), b.ptr()};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), stack, 2, nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

namespace {

bool is_atom(nb::handle o) { return truth(mod_attr("_is_immutable_atom")(o)); }

// Same immutable value as the transport carries it: the same object, or
// one type and one value, floats (and complex parts) bit for bit, so 1 and
// 1.0, 0 and False, 0.0 and -0.0 differ and a NaN equals itself. An atom of
// a subclass carrying attributes is the same only with equal attributes.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_value(nb::handle a, nb::handle b, int depth = 0);

// Two sets (or frozensets) of the same members, each member the same atom
// as its equal in the other: {0.0} and {-0.0}, {1} and {True} differ.
// A set's members by themselves, so that an equal value finds the member
// it equals.
nb::object members_by_value(nb::handle set) {
    nb::object own = nb::steal(PyDict_New());
    if (!own.is_valid()) throw nb::python_error();
    nb::object it = nb::steal(PyObject_GetIter(set.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object e = nb::steal(raw);
        if (PyDict_SetItem(own.ptr(), e.ptr(), e.ptr()) < 0) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return own;
}

bool same_members(nb::handle a, nb::handle b, int depth) {
    if (PySet_GET_SIZE(a.ptr()) != PySet_GET_SIZE(b.ptr())) return false;
    nb::object own = members_by_value(a);
    nb::object it = nb::steal(PyObject_GetIter(b.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object e = nb::steal(raw);
        PyObject *match = PyDict_GetItemWithError(own.ptr(), e.ptr());
        if (!match) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        if (!same_value(match, e, depth + 1)) return false;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return true;
}

bool same_atom(nb::handle a, nb::handle b, int depth = 0) {
    if (a.is(b)) return true;
    if (depth > 8) return false;  // attributes holding one another: a change, as far as we tell
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
    PyObject *pa = a.ptr(), *pb = b.ptr();
    if (PyFloat_CheckExact(pa)) return same_bits(PyFloat_AS_DOUBLE(pa), PyFloat_AS_DOUBLE(pb));
    if (PyComplex_CheckExact(pa)) {
        Py_complex x = PyComplex_AsCComplex(pa), y = PyComplex_AsCComplex(pb);
        return same_bits(x.real, y.real) && same_bits(x.imag, y.imag);
    }
    if (PyFrozenSet_CheckExact(pa)) return same_members(a, b, depth);
    int r = PyObject_RichCompareBool(pa, pb, Py_EQ);
    if (r < 0) {
        // A comparison that fails counts as a change; an interrupt stays one.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    if (r == 0 || Py_TYPE(pa)->tp_dictoffset == 0) return r != 0;
    nb::object da = instance_dict(a), db = instance_dict(b);
    if (!da.is_valid() || !db.is_valid()) return da.is_valid() == db.is_valid();
    if (PyDict_GET_SIZE(da.ptr()) != PyDict_GET_SIZE(db.ptr())) return false;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(da.ptr(), &pos, &k, &v)) {
        PyObject *w = PyDict_GetItemWithError(db.ptr(), k);
        if (!w) {
            if (PyErr_Occurred()) throw nb::python_error();
            return false;
        }
        if (!same_atom(v, w, depth + 1)) return false;
    }
    return true;
}

bool private_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t n = PyUnicode_GetLength(name.ptr());
    if (n < 0) throw nb::python_error();
    if (n == 0) return false;
    Py_UCS4 first = PyUnicode_ReadChar(name.ptr(), 0);
    if (first == (Py_UCS4)-1 && PyErr_Occurred()) throw nb::python_error();
    return first == '_';
}

// The size of a set's table, as sys.getsizeof tells it.
nb::object table_size(nb::handle set) { return nb::module_::import_("sys").attr("getsizeof")(set); }

// Two orders of a set's members (tuples), or two table sizes: element by
// element, each the same atom.
bool same_order(nb::handle a, nb::handle b) { return same_value(a, b); }

// Same value, same type all the way down through tuples: the returned
// element stands for the one sent.
bool same_value(nb::handle a, nb::handle b, int depth) {
    if (PyTuple_CheckExact(a.ptr()) && PyTuple_CheckExact(b.ptr()) && depth < 8) {
        Py_ssize_t n = PyTuple_GET_SIZE(a.ptr());
        if (n != PyTuple_GET_SIZE(b.ptr())) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_value(PyTuple_GET_ITEM(a.ptr(), i), PyTuple_GET_ITEM(b.ptr(), i), depth + 1))
                return false;
        return true;
    }
    return same_atom(a, b, depth);
}

// Whether the returned container holds what was sent: the call left it as
// it was.
bool returned_as_sent(nb::handle sent, nb::handle remote) {
    PyObject *s = sent.ptr(), *r = remote.ptr();
    if (PyBytes_Check(s)) {
        if (!PyByteArray_Check(r) && !PyBytes_Check(r)) return false;
        int eq = PyObject_RichCompareBool(s, r, Py_EQ);
        if (eq < 0) throw nb::python_error();
        return eq != 0;
    }
    if (PyList_Check(s)) {
        if (!PyList_Check(r) || PyList_GET_SIZE(r) != PyList_GET_SIZE(s)) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i)
            if (!same_value(PyList_GET_ITEM(s, i), PyList_GET_ITEM(r, i))) return false;
        return true;
    }
    if (PyDict_Check(s)) {
        // In order: a key taken out and put back moved to the end.
        if (!PyDict_Check(r) || PyDict_GET_SIZE(r) != PyDict_GET_SIZE(s)) return false;
        nb::object si = dict_items_in_order(s), ri = dict_items_in_order(r);
        if (PyList_GET_SIZE(si.ptr()) != PyList_GET_SIZE(ri.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(si.ptr()); ++i)
            if (!same_value(PyList_GET_ITEM(si.ptr(), i), PyList_GET_ITEM(ri.ptr(), i)))
                return false;
        return true;
    }
    if (PyAnySet_Check(s)) return PyAnySet_Check(r) && same_members(sent, remote, 0);
    return false;
}

// Whether the call gave its argument array another dtype or shape
// (`a.dtype = ...`, `a.shape = ...`) that numpy lets the caller's array take
// in place too, over the same memory: tried on a view of it, whose shape
// after the dtype alone is noted in the step for the way back. One numpy
// would need a copy for is refused here, before any change.
bool retyped_in_place(Step &step) {
    nb::object np = mod_attr("_numpy")();
    nb::handle local = step.local, remote = step.remote;
    if (np.is_none() || !PyObject_TypeCheck(remote.ptr(), (PyTypeObject *)np.attr("ndarray").ptr()))
        return false;
    nb::object shape = remote.attr("shape"), dtype = remote.attr("dtype");
    bool same_dtype = local.attr("dtype").equal(dtype);
    if (same_dtype && local.attr("shape").equal(shape)) {
        step.same_layout = true;
        return false;
    }
    try {
        nb::object probe = local.attr("view")();
        if (!same_dtype) probe.attr("dtype") = dtype;
        nb::object retyped = probe.attr("shape");
        probe.attr("shape") = shape;
        step.dtype_before = local.attr("dtype");
        step.shape_before = local.attr("shape");
        step.shape_retyped = retyped;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        raise_sync_error("ndarray write-back shape/dtype mismatch");
    }
    return true;
}

// A set comes back in the order the call left the worker's copy in, which
// stands for the plain run's when that copy started as the caller's set
// did (same order, same table): refused otherwise, before any change.
// False when the call left it as sent, order and all.
bool set_order_for(Step &step, const SentState &sent) {
    nb::object before, size, after, order, local_size;
    if (!sent.worker_order(step.remote, before, size, after) ||
        !sent.sent_order(step.local, order, local_size))
        raise_sync_error("set write-back without its order");
    if (same_order(before, after) && returned_as_sent(step.sent, step.remote)) return false;
    if (!same_order(before, order) || !same_order(size, local_size))
        raise_sync_error("set order cannot be reproduced");
    step.order = after;
    return true;
}

// A container is guarded against writers that changed it during the remote
// run, left alone when the call returned it as sent, and written back once
// when two arguments (or an argument and an attribute) are the same object.
// One that was not there when the call was sent has been put in its place
// meanwhile: refused.
void push_step(std::vector<Step> &plan, nb::handle local, nb::handle remote, nb::object fn,
               const SentState *sent) {
    Step step{Step::Sync, nb::borrow(local), nb::borrow(remote), fn};
    if (fn.is(globals().sync_ndarray)) {
        step.kind = Step::Array;
        retyped_in_place(step);
    }
    if (sent && is_container(local)) {
        for (const Step &other : plan)
            if (other.local.is(local) && other.remote.is(remote)) return;
        step.sent = sent->find(local);
        if (!step.sent.is_valid()) raise_sync_error("write-back of an object changed meanwhile");
        if (PySet_Check(local.ptr())) {
            if (!set_order_for(step, *sent)) return;
        } else if (returned_as_sent(step.sent, remote)) {
            return;
        }
        step.guarded = true;
    }
    plan.push_back(std::move(step));
}

bool differ(nb::handle a, nb::handle b);

// The names both dicts hold, in `of`'s order.
static nb::object shared_names(nb::handle of, nb::handle other) {
    nb::list names;
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(of.ptr(), &at, &key, &value)) {
        int has = PyDict_Contains(other.ptr(), key);
        if (has < 0) throw nb::python_error();
        if (has) names.append(nb::handle(key));
    }
    return std::move(names);
}

// An object's attributes end in the order the call left them in (one it
// deleted and set again comes last), after the writes to them.
void add_order(std::vector<Step> &plan, nb::handle local_dict, nb::handle remote_dict) {
    if (!differ(shared_names(local_dict, remote_dict), shared_names(remote_dict, local_dict)))
        return;
    nb::object order = nb::steal(PyDict_Keys(remote_dict.ptr()));
    if (!order.is_valid()) throw nb::python_error();
    plan.push_back({Step::Order, nb::borrow(local_dict), order, nb::none()});
}

// The attributes that a called helper rebound to another value. An
// immutable value is set on the caller's object; anything else cannot be
// written in place, and the write-back is refused before it starts. Names
// the remote object lacks are left alone, and so are the private
// attributes of an object that has a write-back function of its own.
void add_rebound(std::vector<Step> &plan, nb::handle local_dict, nb::handle remote_dict,
                 nb::handle in_place, nb::handle baseline, bool own, const SentState *sent) {
    nb::object items = nb::steal(PyDict_Items(remote_dict.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle item = PyList_GET_ITEM(items.ptr(), i);
        nb::handle name = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (contains(in_place, name) || (own && private_name(name))) continue;
        nb::object before = nb::borrow(PyDict_GetItemWithError(baseline.ptr(), name.ptr()));
        if (!before.is_valid() && PyErr_Occurred()) throw nb::python_error();
        if (is_atom(value)) {
            if (before.is_valid() && same_atom(before, value)) continue;
            bool again = false;
            for (const Step &other : plan)
                again = again || (other.kind == Step::SetAttr && other.local.is(local_dict) &&
                                  other.name.equal(name) && other.remote.is(value));
            if (again) continue;  // one object passed twice
            plan.push_back({Step::SetAttr, nb::borrow(local_dict), nb::borrow(value), nb::none(),
                            nb::borrow(name), nb::object(), before, true});
        } else if (!before.is_valid() || is_atom(before)) {
            raise_sync_error("attribute write-back not in place");
        } else if (sent && sent->find(before).is_valid() && is_container(before)) {
            // Sent as a container to write back into, no longer one now:
            // another thread put something else in it meanwhile.
            raise_sync_error("write-back of an object changed meanwhile");
        }
    }
}

// numpy's own array class, when an argument of exactly that class may be
// read the short way (`plain_array`): numpy is loaded, the module's readers
// of an argument's state are its own and its atom types the built-in ones.
// Null when every argument goes the general way.
nb::object plain_array_class(nb::handle np) {
    if (np.is_none()) return nb::object();
    Globals &g = globals();
    if (!mod_attr("_roundtrippable").is(g.roundtrippable) ||
        !mod_attr("_object_attr_syncs").is(g.attr_syncs))
        return nb::object();
    nb::object atoms = mod_attr("_IMMUTABLE_ATOMS");
    if (!PyTuple_CheckExact(atoms.ptr())) return nb::object();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(atoms.ptr()); ++i) {
        PyObject *t = PyTuple_GET_ITEM(atoms.ptr(), i);
        if (t != (PyObject *)&PyLong_Type && t != (PyObject *)&PyFloat_Type &&
            t != (PyObject *)&PyComplex_Type && t != (PyObject *)&PyBool_Type &&
            t != (PyObject *)&PyUnicode_Type && t != (PyObject *)&PyBytes_Type &&
            t != (PyObject *)Py_TYPE(Py_None))
            return nb::object();
    }
    nb::object cls = nb::getattr(np, "ndarray", nb::none());
    return PyType_Check(cls.ptr()) ? cls : nb::object();
}

// An array of numpy's own class, C-contiguous, as the general readers tell
// it: no atom, no attribute dict, never a container; written back element
// by element (`_sync_ndarray`) unless it holds objects (a C-contiguous array
// reaches no element twice). `General`: anything else, read the general way.
enum class PlainArray { General, Copyable, Objects };
PlainArray plain_array(nb::handle obj, nb::handle array_class, bool *writeable = nullptr) {
    if (!array_class.is_valid() || Py_TYPE(obj.ptr()) != (PyTypeObject *)array_class.ptr())
        return PlainArray::General;
    nb::object flags = obj.attr("flags");
    if (!truth(flags.attr("c_contiguous"))) return PlainArray::General;
    if (writeable) *writeable = truth(flags.attr("writeable"));
    return truth(obj.attr("dtype").attr("hasobject")) ? PlainArray::Objects : PlainArray::Copyable;
}

void add_pair(std::vector<Step> &plan, nb::handle local, nb::handle remote, const SentState *sent,
              nb::handle array_class) {
    if (plain_atom(local.ptr())) return;  // nothing to write back into, no attributes
    PlainArray plain = plain_array(local, array_class);
    if (plain != PlainArray::General) {
        // No attributes, no container: only its elements, when they can be.
        if (plain == PlainArray::Copyable)
            push_step(plan, local, remote, globals().sync_ndarray, sent);
        return;
    }
    nb::object fn = mod_attr("_roundtrippable")(local);
    if (!fn.is_none())
        push_step(plan, local, remote, fn, sent);
    else if (sent && is_container(local) && sent->find(local).is_valid())
        raise_sync_error("write-back of an object changed meanwhile");
    nb::object attrs = mod_attr("_object_attr_syncs")(local);
    nb::object local_dict = examined_attributes(local);
    if (!truth(attrs) && !local_dict.is_valid()) return;
    nb::object rd = instance_dict(remote);
    if (!rd.is_valid()) return;
    nb::object sent_dict = sent ? sent->find_attrs(local) : nb::object();
    nb::object items = attrs.attr("items")();
    for (nb::handle item : items) {
        nb::object name = nb::borrow(item)[0];
        nb::object afn = nb::borrow(item)[1];
        int has = PyDict_Contains(rd.ptr(), name.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) continue;
        nb::object lattr = get(local, name);
        nb::object rattr = nb::borrow(PyDict_GetItemWithError(rd.ptr(), name.ptr()));
        if (!rattr.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        if (sent_dict.is_valid() && local_dict.is_valid()) {
            // Another thread put another array or container in its place
            // during the remote run: the returned copy is not of that one.
            PyObject *before = PyDict_GetItemWithError(sent_dict.ptr(), name.ptr());
            if (!before && PyErr_Occurred()) throw nb::python_error();
            PyObject *now = PyDict_GetItemWithError(local_dict.ptr(), name.ptr());
            if (!now && PyErr_Occurred()) throw nb::python_error();
            if (before != now) raise_sync_error("write-back of an object changed meanwhile");
        }
        push_step(plan, lattr, rattr, afn, sent);
    }
    if (!local_dict.is_valid()) return;
    nb::object baseline = sent_dict.is_valid() ? sent_dict : local_dict;
    add_rebound(plan, local_dict, rd, attrs, baseline, !fn.is_none(), sent);
    if (fn.is_none()) add_order(plan, local_dict, rd);
}

// Two steps that copy into memory one of them also covers would write
// one stale copy over the other's update.
void refuse_shared_buffers(const std::vector<Step> &plan) {
    nb::object bytearray_fn = mod_attr("_sync_bytearray"), tensor_fn = mod_attr("_sync_tensor");
    std::vector<const Step *> seen;
    std::vector<nb::object> buffers;
    for (const Step &step : plan) {
        if (step.kind != Step::Array && !step.fn.is(bytearray_fn) && !step.fn.is(tensor_fn))
            continue;
        bool again = false;
        for (const Step *other : seen) {
            if (!other->local.is(step.local)) continue;
            if (!other->remote.is(step.remote))
                raise_sync_error("write-back of arrays sharing memory");
            again = true;
        }
        seen.push_back(&step);
        if (!again) buffers.push_back(step.local);
    }
    if (buffers.size() > 1 && buffers_share_memory(buffers))
        raise_sync_error("write-back of arrays sharing memory");
}

void apply_step(const Step &step, nb::handle snapshot);
bool is_refusal(const nb::python_error &e) {
    if (!e.matches(control_module().state_sync_error)) return false;
    PyObject *cause = PyException_GetCause(e.value().ptr());
    Py_XDECREF(cause);
    return cause == nullptr;
}

}  // namespace

void put_in_order(nb::handle dict, nb::handle order) {
    for (nb::handle name : order) {
        nb::object value = nb::borrow(PyDict_GetItemWithError(dict.ptr(), name.ptr()));
        if (!value.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            continue;
        }
        if (PyDict_DelItem(dict.ptr(), name.ptr()) < 0 ||
            PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    }
}

SentState SentState::record(nb::handle args, nb::handle kwargs) {
    SentState sent;
    nb::object np = mod_attr("_numpy")();
    nb::object sync_ndarray = globals().sync_ndarray;
    auto keep = [&](nb::handle a, nb::handle fn) {
        if (sent.find(a).is_valid()) return;
        if (fn.is(sync_ndarray)) {
            // A large array is not copied: its digest tells the call's
            // changes from another thread's block by block, a copy element
            // by element. Object elements are references, compared without
            // what was sent.
            if (np.is_none() || sent.digest_of(a) != nullptr ||
                truth(a.attr("dtype").attr("hasobject")))
                return;
            if (less(nb::int_(kCopiedArrayBytes), a.attr("nbytes")))
                sent.digests_.emplace_back(nb::borrow(a), ArrayDigest(np, a));
            else if (Py_TYPE(a.ptr()) == (PyTypeObject *)np.attr("ndarray").ptr())
                sent.add(a, nb::steal(PyObject_CallMethod(a.ptr(), "copy", nullptr)));  // C order
            else
                sent.add(a, np.attr("array")(a, nb::arg("copy") = true, nb::arg("order") = "C"));
        } else if (!fn.is_none() && is_container(a)) {
            sent.add(a, shallow_copy(a));
            if (PySet_Check(a.ptr())) {
                nb::object order = nb::steal(PySequence_Tuple(a.ptr()));
                if (!order.is_valid()) throw nb::python_error();
                sent.orders_.emplace_back(nb::borrow(a), nb::make_tuple(order, table_size(a)));
            }
        }
    };
    nb::object array_class = plain_array_class(np);
    auto visit = [&](nb::handle obj) {
        if (plain_atom(obj.ptr())) return true;  // neither fixed nor written back, no attributes
        bool writeable = false;
        PlainArray plain = plain_array(obj, array_class, &writeable);
        if (plain != PlainArray::General) {
            // As `fixed_argument` tells it: fixed unless written back in place.
            if (plain == PlainArray::Objects || !writeable) {
                sent.fixed_.push_back(nb::borrow(obj));
                return false;
            }
            keep(obj, sync_ndarray);
            return true;
        }
        if (fixed_argument(obj)) {
            sent.fixed_.push_back(nb::borrow(obj));
            return false;
        }
        keep(obj, mod_attr("_roundtrippable")(obj));
        nb::object ns = examined_attributes(obj);
        if (!ns.is_valid() || sent.find_attrs(obj).is_valid()) return true;
        nb::object copy = nb::steal(PyDict_Copy(ns.ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        sent.attrs_.emplace_back(nb::borrow(obj), copy);
        for (nb::handle item : mod_attr("_object_attr_syncs")(obj).attr("items")()) {
            nb::object name = nb::borrow(item)[0], fn_of = nb::borrow(item)[1];
            nb::object value = nb::borrow(PyDict_GetItemWithError(ns.ptr(), name.ptr()));
            if (!value.is_valid()) {
                if (PyErr_Occurred()) throw nb::python_error();
                continue;
            }
            keep(value, fn_of);
        }
        return true;
    };
    nb::list positions, keywords;
    Py_ssize_t i = 0;
    for (nb::handle a : args) {
        if (!visit(a)) positions.append(nb::int_(i));
        ++i;
    }
    if (kwargs.is_valid() && !kwargs.is_none())
        for (nb::handle item : kwargs.attr("items")())
            if (!visit(nb::borrow(item)[1])) keywords.append(nb::borrow(item)[0]);
    sent.places_ = sent.fixed_.empty()
                       ? nb::none()
                       : nb::object(nb::make_tuple(nb::tuple(positions), nb::tuple(keywords)));
    return sent;
}

nb::object SentState::find(nb::handle local) const {
    for (const auto &[obj, copy] : items_)
        if (obj.is(local)) return copy;
    return nb::object();
}

const ArrayDigest *SentState::digest_of(nb::handle local) const {
    for (const auto &[obj, digest] : digests_)
        if (obj.is(local)) return &digest;
    return nullptr;
}

nb::object SentState::find_attrs(nb::handle local) const {
    for (const auto &[obj, copy] : attrs_)
        if (obj.is(local)) return copy;
    return nb::object();
}

bool SentState::is_fixed(nb::handle local) const {
    for (const nb::object &obj : fixed_)
        if (obj.is(local)) return true;
    return false;
}

nb::object SentState::take_orders(nb::handle result) {
    if (!Py_IS_TYPE(result.ptr(), (PyTypeObject *)mod_attr("_reply_orders_type").ptr()))
        return nb::borrow(result);
    worker_orders_ = get(result, nb::str("orders"));
    return get(result, nb::str("result"));
}

bool SentState::worker_order(nb::handle remote, nb::object &before, nb::object &size,
                             nb::object &after) const {
    if (!worker_orders_.is_valid()) return false;
    for (nb::handle entry : worker_orders_) {
        nb::object e = nb::borrow(entry);
        if (!e[0].is(remote)) continue;
        before = e[1];
        size = e[2];
        after = e[3];
        return true;
    }
    return false;
}

bool SentState::sent_order(nb::handle local, nb::object &order, nb::object &size) const {
    for (const auto &[obj, kept] : orders_) {
        if (!obj.is(local)) continue;
        order = kept[0];
        size = kept[1];
        return true;
    }
    return false;
}

nb::object SentState::fixed_places() const { return places_.is_valid() ? places_ : nb::none(); }

void SentState::add(nb::handle local, nb::handle copy) {
    if (!copy.is_valid()) throw nb::python_error();
    items_.emplace_back(nb::borrow(local), nb::borrow(copy));
}

// All or nothing: every snapshot is taken before the first change, and a
// step that fails, whatever the error, puts back the steps already applied
// and its own object before the error goes on, so the local re-run that
// follows never applies the call's effects on top of the remote ones.
void apply_writeback(nb::handle args, nb::handle kwargs, nb::handle post_args,
                     nb::handle post_kwargs, const SentState *sent) {
    std::vector<Step> plan;
    nb::object array_class = plain_array_class(mod_attr("_numpy")());
    {
        nb::object a = nb::steal(PyObject_GetIter(args.ptr()));
        if (!a.is_valid()) throw nb::python_error();
        nb::object b = nb::steal(PyObject_GetIter(post_args.ptr()));
        if (!b.is_valid()) throw nb::python_error();
        for (;;) {
            nb::object x = nb::steal(PyIter_Next(a.ptr()));
            if (!x.is_valid()) break;
            nb::object y = nb::steal(PyIter_Next(b.ptr()));
            if (!y.is_valid()) break;
            if (sent && sent->is_fixed(x)) continue;  // checked unchanged in the worker
            add_pair(plan, x, y, sent, array_class);
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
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
            if (sent && sent->is_fixed(local)) continue;
            add_pair(plan, local, remote, sent, array_class);
        }
        if (PyErr_Occurred()) throw nb::python_error();
    }
    if (plan.empty()) return;
    refuse_shared_buffers(plan);

    std::vector<nb::object> snapshots;
    snapshots.reserve(plan.size());
    for (Step &step : plan) {
        try {
            snapshots.push_back(snapshot_of(step, sent));
        } catch (nb::python_error &e) {
            if (!is_exception(e) || is_refusal(e)) throw;
            // Without a way back nothing may be written: the call runs locally.
            raise_sync_error("write-back snapshot failed: ", &e);
        }
    }

    size_t done = 0;
    try {
        for (; done < plan.size(); ++done) apply_step(plan[done], snapshots[done]);
    } catch (nb::python_error &failure) {
        // A refusal (a `_StateSyncError` of its own, without a cause) comes
        // before any change: that object is left as it is, elements and all.
        // Anything else may have stopped half way: put that object back too,
        // as a precaution whose own failure changes nothing further.
        if (!is_refusal(failure)) (void)restore(plan[done], snapshots[done]);
        std::optional<nb::python_error> undo_error;
        for (size_t i = done; i-- > 0;) {
            std::optional<nb::python_error> e = restore(plan[i], snapshots[i]);
            if (e && !undo_error) undo_error.emplace(std::move(*e));
        }
        // An interrupt stays an interrupt: nothing runs again after it.
        if (!undo_error || !is_exception(failure)) throw;
        try {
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

// The tests of an array write-back, all before any change; the numpy module.
nb::object check_ndarray(nb::handle local, nb::handle remote) {
    nb::object np = mod_attr("_numpy")();
    if (np.is_none() || !is_instance_of(remote, np.attr("ndarray")))
        raise_sync_error("ndarray write-back type mismatch");
    if (differ(local.attr("shape"), remote.attr("shape")) ||
        differ(local.attr("dtype"), remote.attr("dtype")))
        raise_sync_error("ndarray write-back shape/dtype mismatch");
    if (!truth(local.attr("flags").attr("writeable"))) raise_sync_error("ndarray not writeable");
    return np;
}

void sync_ndarray(nb::handle local, nb::handle remote) {
    check_ndarray(local, remote).attr("copyto")(local, remote);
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
    if (differ(tuple_type(local.attr("shape")), tuple_type(remote.attr("shape"))) ||
        differ(local.attr("dtype"), remote.attr("dtype")))
        raise_sync_error("tensor write-back shape/dtype mismatch");
    try {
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
        if (!is_exception(e)) throw;
        raise_sync_error("tensor copy_ failed: ", &e);
    }
}

// Members the call took out leave the caller's set, and those it added
// come in, in the order the worker's set holds them: the table the caller's
// set already has takes them as the plain run's would. Tried first on a
// copy laid out as the caller's set (a refusal then leaves it as it was);
// a result in another order refuses the write-back.
bool merge_in_order(nb::handle target, nb::handle remote, nb::handle order) {
    nb::object members = nb::steal(PySequence_List(target.ptr()));
    if (!members.is_valid()) throw nb::python_error();
    nb::object kept = members_by_value(remote);
    for (nb::handle m : members) {
        // One the call replaced by an equal atom of another type or sign
        // (1 by True, 0.0 by -0.0) leaves too, and the new one comes in.
        PyObject *match = PyDict_GetItemWithError(kept.ptr(), m.ptr());
        if (!match && PyErr_Occurred()) throw nb::python_error();
        if (!match || !same_value(match, m)) set_discard(target, m);
    }
    for (nb::handle m : order) {
        int has = PySet_Contains(target.ptr(), m.ptr());
        if (has < 0) throw nb::python_error();
        if (!has) set_add(target, m);
    }
    nb::object now = nb::steal(PySequence_Tuple(target.ptr()));
    if (!now.is_valid()) throw nb::python_error();
    return same_order(now, order);
}

// Whether any element of a mask is set: read from its bytes when it is
// laid out as changed_elements makes it (contiguous, one byte each).
bool mask_any(nb::handle mask) {
    Py_buffer view;
    if (PyObject_GetBuffer(mask.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        return truth(mask.attr("any")());
    }
    bool bytes = view.itemsize == 1;
    const unsigned char *at = static_cast<const unsigned char *>(view.buf);
    unsigned char any = 0;
    for (Py_ssize_t i = 0; bytes && i < view.len; ++i) any |= at[i];
    PyBuffer_Release(&view);
    return bytes ? any != 0 : truth(mask.attr("any")());
}

// The elements a raw step marks, from the returned copy into the caller's
// array through their memory; refused as the general path refuses when the
// caller's array is no longer as it was laid out (read-only, reshaped).
void copy_marked(const Step &step) {
    nb::object packed = packed_elements(step, step.remote);
    try {
        unpack_elements(step, step.local, packed);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        check_ndarray(step.local, step.remote);
        raise_sync_error("ndarray write-back shape/dtype mismatch");
    }
}

void set_in_order(const Step &step) {
    if (!PyAnySet_Check(step.remote.ptr())) raise_sync_error("set write-back type mismatch");
    nb::object trial = nb::steal(PySet_New(step.local.ptr()));
    if (!trial.is_valid()) throw nb::python_error();
    nb::object mine = nb::steal(PySequence_Tuple(step.local.ptr()));
    nb::object copied = nb::steal(PySequence_Tuple(trial.ptr()));
    if (!mine.is_valid() || !copied.is_valid()) throw nb::python_error();
    if (same_order(mine, copied) && same_order(table_size(trial), table_size(step.local)) &&
        !merge_in_order(trial, step.remote, step.order))
        raise_sync_error("set order cannot be reproduced");
    if (merge_in_order(step.local, step.remote, step.order)) return;
    // Changed already: the error carries a cause, so the set is put back.
    PyErr_SetString(PyExc_ValueError, "iteration order differs");
    nb::python_error cause;
    raise_sync_error("set order cannot be reproduced: ", &cause);
}

// Writes the elements an array step marks, unless one no longer holds what
// the step's snapshot took of it (which was what was sent): another thread
// wrote it since, and the step would write over that update. The test and the
// write are one step where the caller's array can be written through its
// memory. Else a raw step's copy refuses as it does for a changed layout,
// and the general step's elements are gathered, compared and copied by numpy.
void write_marked(const Step &step, nb::handle snapshot) {
    nb::object np = step.raw ? nb::object() : check_ndarray(step.local, step.remote);
    std::optional<bool> wrote = write_marked_if_held(step.local, step.mask, snapshot, step.remote);
    if (wrote && !*wrote) raise_sync_error("write-back of an object changed meanwhile");
    if (wrote) return;
    if (step.raw) return copy_marked(step);
    nb::object now = nb::steal(PyObject_GetItem(step.local.ptr(), step.mask.ptr()));
    if (!now.is_valid()) throw nb::python_error();
    if (!call_method(now, NUBERA_KEPT_NAME("tobytes"), {})
             .equal(call_method(snapshot, NUBERA_KEPT_NAME("tobytes"), {})))
        raise_sync_error("write-back of an object changed meanwhile");
    np.attr("copyto")(step.local, step.remote, nb::arg("where") = step.mask);
}

void apply_step(const Step &step, nb::handle snapshot) {
    if (step.guarded) {
        bool kept;
        if (step.kind == Step::SetAttr) {
            PyObject *now = PyDict_GetItemWithError(step.local.ptr(), step.name.ptr());
            if (!now && PyErr_Occurred()) throw nb::python_error();
            kept = now == step.sent.ptr();
        } else {
            kept = still_as_sent(step.local, step.sent);
        }
        if (!kept) raise_sync_error("write-back of an object changed meanwhile");
    }
    switch (step.kind) {
        case Step::SetAttr:
            if (PyDict_SetItem(step.local.ptr(), step.name.ptr(), step.remote.ptr()) < 0)
                throw nb::python_error();
            return;
        case Step::Array:
            if (step.shape_before.is_valid()) {
                // Refused before the new layout, which a refusal leaves in place.
                if (!truth(step.local.attr("flags").attr("writeable")))
                    raise_sync_error("ndarray not writeable");
                step.local.attr("dtype") = step.remote.attr("dtype");
                step.local.attr("shape") = step.remote.attr("shape");
            }
            if (step.mask.is_valid() && !step.shape_before.is_valid() && !mask_any(step.mask)) {
                // Left as it was: nothing to write, a read-only array included.
                if (!truth(step.remote.attr("flags").attr("writeable")))
                    step.local.attr("setflags")(nb::arg("write") = false);
                return;
            }
            if (step.mask.is_valid() && !step.shape_before.is_valid() && snapshot.is_valid())
                write_marked(step, snapshot);
            else if (step.raw)
                copy_marked(step);
            else if (step.mask.is_valid())
                check_ndarray(step.local, step.remote)
                    .attr("copyto")(step.local, step.remote, nb::arg("where") = step.mask);
            else
                call2(step.fn, step.local, step.remote);
            // The call made its argument read-only (`setflags(write=False)`).
            if (!truth(step.remote.attr("flags").attr("writeable")))
                step.local.attr("setflags")(nb::arg("write") = false);
            return;
        case Step::Order: return put_in_order(step.local, step.remote);
        case Step::Sync: break;
    }
    if (step.order.is_valid()) return set_in_order(step);
    call2(step.fn, step.local, step.remote);
}

}  // namespace

void bind_writeback(nb::module_ &m, MonitorClass &cls) {
    using namespace nb::literals;
    m.def("_sync_bytearray", &sync_bytearray, "local"_a, "remote"_a);
    m.def("_sync_ndarray", &sync_ndarray, "local"_a, "remote"_a);
    globals().sync_ndarray = m.attr("_sync_ndarray");
    globals().roundtrippable = m.attr("_roundtrippable");
    globals().attr_syncs = m.attr("_object_attr_syncs");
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
