// Execution: one offloaded call. The call shape (raw, shim or capture), the
// GPU pin, the partition of reserved keywords, the counted by-value
// pickling registration of the user's module around a shim run, and the
// checked shims a worker keeps to be named by later calls. Leans on
// control for the client session, on analysis for the verdicts, and on
// execution/results for the reply as the caller sees it.
#include "nubera/overflow/execution/internal.hpp"

#include <algorithm>
#include <cstring>

namespace nubera::overflow {
using namespace exec;

namespace exec {

// Holds a Python lock (threading.Lock) for one block; the wait releases the
// GIL inside acquire() itself.
class PyLockGuard {
public:
    explicit PyLockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    ~PyLockGuard() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(t, v, tb);
    }
    PyLockGuard(const PyLockGuard &) = delete;
    PyLockGuard &operator=(const PyLockGuard &) = delete;

private:
    nb::object lock_;
};

static bool any_reserved(nb::handle keys_of, nb::handle reserved) {
    if (!keys_of.is_valid() || keys_of.is_none()) return false;
    nb::object it = nb::steal(PyObject_GetIter(keys_of.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object key = nb::steal(raw);
        if (contains(reserved, key)) return true;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

static nb::object shim_result(nb::handle args, nb::handle kwargs, nb::handle mode) {
    return nb::make_tuple(mode, args, kwargs);
}

nb::object partition_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::object reserved = mod_attr("_RESERVED");
    if (!any_reserved(kwargs, reserved)) return shim_result(args, kwargs, NUBERA_KEPT_NAME("raw"));

    nb::object signature, bound;
    try {
        signature = inspect_module().attr("signature")(func);
        nb::object bind = signature.attr("bind");
        nb::object pos = nb::steal(PySequence_Tuple(args.ptr()));
        if (!pos.is_valid()) throw nb::python_error();
        PyObject *b = PyObject_Call(bind.ptr(), pos.ptr(), kwargs.ptr());
        if (!b) throw nb::python_error();
        bound = nb::steal(b);
        bound.attr("apply_defaults")();
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))
            return shim_result(args, kwargs, NUBERA_KEPT_NAME("shim"));
        throw;
    }

    nb::object arguments = bound.attr("arguments");
    nb::list positional;
    nb::dict residual;
    nb::object params = signature.attr("parameters").attr("items")();
    for (nb::handle item : params) {
        nb::object pname = nb::borrow(item)[0];
        nb::object param = nb::borrow(item)[1];
        if (!contains(arguments, pname)) continue;
        nb::object value = arguments[pname];
        long kind = PyLong_AsLong(nb::int_(param.attr("kind")).ptr());
        if (kind == -1 && PyErr_Occurred()) throw nb::python_error();
        switch (kind) {
            case 0:  // POSITIONAL_ONLY
            case 1:  // POSITIONAL_OR_KEYWORD
                positional.append(value);
                break;
            case 2:  // VAR_POSITIONAL
                positional.attr("extend")(value);
                break;
            case 3:  // KEYWORD_ONLY
                residual[pname] = value;
                break;
            default:  // VAR_KEYWORD
                residual.update(value);
                break;
        }
    }
    if (any_reserved(residual, reserved))
        return shim_result(args, kwargs, NUBERA_KEPT_NAME("shim"));
    return nb::make_tuple(NUBERA_KEPT_NAME("raw"), nb::tuple(positional), residual);
}

nb::object gpu_pin(Monitor &m, nb::handle func, bool gpu_pressure, nb::handle args,
                   nb::handle kwargs) {
    Globals &g = globals();
    bool qualifies = gpu_pressure || needs_gpu(m, func);
    if (!qualifies) {
        nb::object kw = (kwargs.is_valid() && truth(kwargs)) ? nb::borrow(kwargs)
                                                             : nb::object(nb::dict());
        qualifies = args_need_gpu(m, args, kw);
    }
    if (!qualifies) return nb::dict();
    nb::object raw = g.environ.attr("get")("NUBERA_OVERFLOW_GPU", "A100");
    nb::object gpu = raw.attr("strip")();
    nb::object lowered = gpu.attr("lower")();
    if (!truth(gpu) || contains(nb::make_tuple("none", "cpu", "0"), lowered)) return nb::dict();
    nb::object count_f = mod_attr("_env_float")("NUBERA_OVERFLOW_GPU_COUNT", 1.0);
    nb::object count = nb::steal(PyNumber_Long(count_f.ptr()));
    if (!count.is_valid()) throw nb::python_error();
    // A count below one asks for no GPU at all (or a negative number of
    // them); such a value counts as not given, as one that does not parse.
    int below_one = PyObject_RichCompareBool(count.ptr(), nb::int_(1).ptr(), Py_LT);
    if (below_one < 0) throw nb::python_error();
    if (below_one) count = nb::int_(1);
    nb::dict pin;
    pin["gpu"] = gpu;
    pin["gpu_count"] = count;
    return pin;
}

// cloudpickle as loaded (imported when it is not yet).
static nb::object cloudpickle_module() {
    nb::handle name = NUBERA_KEPT_NAME("cloudpickle");
    PyObject *loaded = PyImport_GetModule(name.ptr());
    if (loaded) return nb::steal(loaded);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::module_::import_("cloudpickle");
}

// sys.modules.get(name).
static nb::object loaded_module(nb::handle name) {
    PyObject *loaded = PySys_GetObject("modules");
    if (!loaded || !PyDict_CheckExact(loaded))
        return nb::module_::import_("sys").attr("modules").attr("get")(name);
    PyObject *mod = PyDict_GetItemWithError(loaded, name.ptr());
    if (!mod && PyErr_Occurred()) throw nb::python_error();
    return mod ? nb::borrow(mod) : nb::none();
}

// The file a function's code was compiled from, as inspect.getfile gives it.
static nb::object source_file_of(nb::handle func) {
    if (PyFunction_Check(func.ptr()))
        return nb::borrow(((PyCodeObject *)PyFunction_GET_CODE(func.ptr()))->co_filename);
    return inspect_module().attr("getfile")(func);
}

nb::object register_by_value(Monitor &m, nb::handle func) {
    Globals &g = globals();
    PyObject *raw = PyObject_GetAttr(func.ptr(), g.s_module.ptr());
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::none();
    }
    nb::object modname = nb::steal(raw);
    if (!truth(modname)) return nb::none();
    int eq = PyObject_RichCompareBool(modname.ptr(), NUBERA_KEPT_NAME("__main__").ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    if (eq) return nb::none();
    nb::object mod = loaded_module(modname);
    if (mod.is_none()) return nb::none();
    nb::object source_file;
    try {
        source_file = source_file_of(func);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_OSError) || e.matches(PyExc_TypeError)) return nb::none();
        throw;
    }
    if (!is_user_code(m, source_file)) return nb::none();

    nb::object &lock = m.execution.by_value_lock;
    if (!lock.is_valid()) execution_init(m);
    PyLockGuard guard(lock);
    try {
        nb::object cloudpickle = cloudpickle_module();
        nb::object key = nb::steal(PyLong_FromVoidPtr(mod.ptr()));
        nb::object refs = m.execution.by_value_refs;
        nb::object count = refs.attr("get")(key, 0);
        if (!truth(count)) {
            // A registration the user made themselves is theirs: we neither
            // repeat it nor, later, remove it.
            nb::object listing = nb::getattr(cloudpickle, "list_registry_pickle_by_value",
                                             nb::none());
            if (!listing.is_none() && contains(listing(), get(mod, g.s_name))) return nb::none();
            cloudpickle.attr("register_pickle_by_value")(mod);
        }
        refs[key] = nb::steal(PyNumber_Add(count.ptr(), nb::int_(1).ptr()));
        return mod;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return nb::none();
    }
}

void unregister_by_value(Monitor &m, nb::handle mod) {
    if (!mod.is_valid() || mod.is_none()) return;
    nb::object &lock = m.execution.by_value_lock;
    if (!lock.is_valid()) execution_init(m);
    PyLockGuard guard(lock);
    nb::object key = nb::steal(PyLong_FromVoidPtr(mod.ptr()));
    nb::object refs = m.execution.by_value_refs;
    nb::object count = refs.attr("get")(key, 0);
    int last = PyObject_RichCompareBool(count.ptr(), nb::int_(1).ptr(), Py_LE);
    if (last < 0) throw nb::python_error();
    if (last) {
        refs.attr("pop")(key, nb::none());
        try {
            cloudpickle_module().attr("unregister_pickle_by_value")(mod);
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
    } else {
        refs[key] = nb::steal(PyNumber_Subtract(count.ptr(), nb::int_(1).ptr()));
    }
}

// Options of a shim or capture run: the pin, then the inferred packages.
static nb::dict run_options(nb::handle pin, nb::handle pip) {
    nb::dict options = nb::borrow<nb::dict>(nb::steal(PyDict_Copy(pin.ptr())));
    if (!pip.is_none() && truth(pip)) options["pip_packages"] = pip;
    return options;
}

// run(shim, func, args, kwargs, **options) with the user's module registered
// by value for exactly the length of the run (unless `by_value` is false).
static nb::object run_once(Monitor &m, nb::handle ostiary, nb::handle shim, nb::handle func,
                           nb::handle args, nb::handle kwargs, nb::handle pin, nb::handle pip,
                           bool by_value) {
    nb::object mod = by_value ? register_by_value(m, func) : nb::none();
    nb::object result;
    try {
        nb::dict options = run_options(pin, pip);
        nb::object run = get(ostiary, globals().s_run);
        nb::object call_args = nb::make_tuple(shim, func, args, kwargs);
        SendingCaches caches;
        PyObject *r = PyObject_Call(run.ptr(), call_args.ptr(), options.ptr());
        if (!r) throw nb::python_error();
        result = nb::steal(r);
    } catch (...) {
        unregister_by_value(m, mod);
        throw;
    }
    unregister_by_value(m, mod);
    return result;
}

// run_once with a worker shim that travels by reference to a worker known
// to have the shims, and again with their text to one that lacks them.
static nb::object run_shim(Monitor &m, nb::handle ostiary, nb::handle shim, nb::handle func,
                           nb::handle args, nb::handle kwargs, nb::handle pin, nb::handle pip,
                           bool by_value = true) {
    shims_by_reference(m, ostiary, shim, worker_of(ostiary));
    nb::object result;
    try {
        result = run_once(m, ostiary, shim, func, args, kwargs, pin, pip, by_value);
    } catch (nb::python_error &e) {
        if (!shims_missing(e, shim)) throw;
        result = run_once(m, ostiary, shim, func, args, kwargs, pin, pip, by_value);
    }
    note_worker_has_shims(m, ostiary, shim, worker_of(ostiary));
    return result;
}

// The kept checked shim as it travels one way: a copy of its attributes.
static nb::object travelling(nb::handle kept, bool named, bool by_reference) {
    PyTypeObject *type = Py_TYPE(kept.ptr());
    nb::object none = nb::steal(PyTuple_New(0));
    if (!none.is_valid()) throw nb::python_error();
    nb::object copy = nb::steal(type->tp_new(type, none.ptr(), nullptr));
    if (!copy.is_valid()) throw nb::python_error();
    nb::object ns = get(copy, globals().s_dict), from = get(kept, globals().s_dict);
    if (PyDict_Update(ns.ptr(), from.ptr()) < 0) throw nb::python_error();
    if (PyDict_SetItemString(ns.ptr(), "_named", named ? Py_True : Py_False) < 0 ||
        PyDict_SetItemString(ns.ptr(), "_by_reference", by_reference ? Py_True : Py_False) < 0)
        throw nb::python_error();
    return copy;
}

// A shim made by the factory of that module attribute name.
static nb::object call_factory(const char *factory, nb::handle made) {
    nb::object make = mod_attr(factory);
    nb::object shim = nb::steal(PyObject_CallObject(make.ptr(), made.ptr()));
    if (!shim.is_valid()) throw nb::python_error();
    return shim;
}

// The kept checked shim for `factory(*made)` (see KeptShim), made when none
// is kept for them, and moved to the front. A copy: the table may change
// while the call runs.
static KeptShim kept_shim(Monitor &m, const char *factory, nb::handle made, bool whole_args) {
    std::vector<KeptShim> &kept = m.execution.kept_shims;
    for (size_t i = 0; i < kept.size(); ++i) {
        KeptShim &k = kept[i];
        if (std::strcmp(k.factory, factory) != 0 || k.whole_args != whole_args) continue;
        int same = PyObject_RichCompareBool(k.made.ptr(), made.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (!same) continue;
        std::rotate(kept.begin(), kept.begin() + (std::ptrdiff_t)i,
                    kept.begin() + (std::ptrdiff_t)i + 1);
        return kept.front();
    }
    KeptShim k;
    k.factory = factory;
    k.made = nb::borrow(made);
    k.whole_args = whole_args;
    nb::object inner = call_factory(factory, made);
    k.inner = inner;
    nb::object checked = checked_shim(inner, whole_args, k.nonce, true);
    nb::object tag = nb::module_::import_("os").attr("urandom")(8).attr("hex")();
    k.name = nb::steal(PyUnicode_FromFormat("_nubera_kept_%U", tag.ptr()));
    if (!k.name.is_valid()) throw nb::python_error();
    set(checked, nb::str("_kept"), k.name);
    k.by_name = travelling(checked, true, true);
    k.whole = travelling(checked, false, true);
    k.with_code = travelling(checked, false, false);
    // Another thread may have kept one for the same shim meanwhile: the
    // copy only takes a slot.
    if (kept.size() >= ExecutionState::kKeptShims) kept.pop_back();
    kept.insert(kept.begin(), k);
    return k;
}

static void note_worker_keeps(Monitor &m, nb::handle ostiary, nb::handle name, nb::handle pid) {
    for (KeptShim &k : m.execution.kept_shims)
        if (k.name.is(name)) return k.known.note(ostiary, pid);
}

// run_once with the worker's state check around `factory(*made)`, refused
// when the check says the call changed anything but its arguments. The
// check's code (and the shims') travels only to a worker not known to have
// it, and the checked shim, kept for the same factory, arguments and mode,
// as its name to the worker known to keep it; a worker that lacks either
// after all (another worker took over) failed to load the call, which
// therefore did not run, and is sent it again whole, with the code.
static nb::object run_checked(Monitor &m, nb::handle ostiary, const char *factory, nb::handle made,
                              bool whole_args, nb::handle func, nb::handle args, nb::handle kwargs,
                              nb::handle pin, nb::handle pip, bool by_value = true) {
    KeptShim kept = kept_shim(m, factory, made, whole_args);
    nb::handle inner = kept.inner;
    // The client's worker, read once before the call and once after it.
    nb::object pid = worker_of(ostiary);
    bool known = worker_has_check(m, ostiary, pid);
    bool named = known && kept.known.has(ostiary, pid);
    shims_by_reference(m, ostiary, inner, pid);
    nb::object reply;
    try {
        reply = run_once(m, ostiary,
                         named   ? kept.by_name
                         : known ? kept.whole
                                 : kept.with_code,
                         func, args, kwargs, pin, pip, by_value);
    } catch (nb::python_error &e) {
        bool lacks_shims = shims_missing(e, inner);
        bool lacks_kept = named && lacks_module(e, kept.name);
        if (!lacks_shims && !lacks_kept && !(known && missing_check(e))) throw;
        shims_with_code(inner);  // a worker without the check lacks the shims too
        reply = run_once(m, ostiary, kept.with_code, func, args, kwargs, pin, pip, by_value);
    }
    nb::object ran = worker_of(ostiary);
    note_worker_has_check(m, ostiary, ran);
    note_worker_has_shims(m, ostiary, inner, ran);
    note_worker_keeps(m, ostiary, kept.name, ran);
    refuse_changed_state(reply, kept.nonce);
    return reply;
}

// Unpacks exactly three items, with the interpreter's own errors.
static void unpack3(nb::handle packed, nb::object out[3]) {
    nb::object it = nb::steal(PyObject_GetIter(packed.ptr()));
    if (!it.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(packed.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    for (int i = 0; i < 3; ++i) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", i);
            throw nb::python_error();
        }
        out[i] = nb::steal(item);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 3)");
        throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

void HeldOutput::hold(nb::handle ostiary) {
    drop();
    nb::object make = nb::getattr(ostiary, "_held_output", nb::none());
    if (make.is_none()) return;
    nb::object holder = call0(make);
    holder.attr("__enter__")();
    holder_ = std::move(holder);
}

nb::object HeldOutput::ask(const char *method) {
    try {
        return holder_.attr(method)();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) {
            drop();
            throw;
        }
        try {
            logger().attr("debug")("overflow output release failed: %s", e.value());
        } catch (nb::python_error &) {}
    }
    return nb::object();
}

void HeldOutput::release() {
    if (!holder_.is_valid()) return;
    ask("release");
    drop();
}

nb::object HeldOutput::release_to_mark() {
    if (!holder_.is_valid()) return nb::none();
    nb::object upto = ask("release_to_mark");
    if (upto.is_valid()) return upto;
    drop();
    return nb::none();
}

void HeldOutput::drop() noexcept {
    if (!holder_.is_valid()) return;
    nb::object holder = std::move(holder_);
    // Keeps an error in flight intact; a failure to close is not the call's.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *r = PyObject_CallMethod(holder.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
    if (!r) PyErr_Clear();
    Py_XDECREF(r);
    PyErr_Restore(t, v, tb);
}

// The call's keywords with the caller's set orders (worker/orders.py) for
// the worker to put its copies of the sets in: a new dict, the caller's own
// untouched, or `kwargs` itself when the call reaches no set. Refused when
// the call reaches more than can be looked at.
static nb::object with_set_orders(nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::object orders = mod_attr("_set_orders")(func, args, kwargs);
    if (orders.is_none()) raise_sync_error("the call reaches more than its set orders can tell");
    if (!truth(orders)) return nb::borrow(kwargs);
    nb::dict sent;
    if (kwargs.is_valid() && !kwargs.is_none() && PyDict_Update(sent.ptr(), kwargs.ptr()) < 0)
        throw nb::python_error();
    sent[mod_attr("_set_orders_key")] = orders;
    return sent;
}

nb::object cloud_execute(Monitor &m, nb::handle self, nb::handle func, nb::handle args,
                         nb::handle kwargs, bool gpu_pressure, HeldOutput *held) {
    Globals &g = globals();
    nb::object ostiary = get_ostiary(m);
    if (ostiary.is_none()) {
        PyErr_SetObject(control_module().submit_error.ptr(),
                        nb::str("ostiary unavailable (cooldown)").ptr());
        throw nb::python_error();
    }
    if (held) held->hold(ostiary);
    apply_warm_session(m, ostiary);
    nb::object pin = gpu_pin(m, func, gpu_pressure, args, kwargs);
    bool pinned = truth(pin);

    CallEvents events;
    if (needs_writeback(m, args, kwargs)) {
        nb::object context = caller_context(func, args, kwargs);
        nb::object pip = infer_pip(m, ostiary, func);
        SentState sent = SentState::record(args, kwargs);
        const char *factory = pinned ? "_sanitize_capture_shim" : "_capture_shim";
        nb::object made = nb::make_tuple(sent.fixed_places(), context);
        nb::object sent_kwargs = with_set_orders(func, args, kwargs);
        nb::object packed = events.take(
            state_check_on()
                ? run_checked(m, ostiary, factory, made, false, func, args, sent_kwargs, pin, pip)
                : run_shim(m, ostiary, call_factory(factory, made), func, args, sent_kwargs, pin,
                           pip));
        events.refuse_raised();
        packed = own_objects(packed, func, args, kwargs);
        nb::object parts[3];
        unpack3(packed, parts);
        parts[0] = sent.take_orders(parts[0]);
        refuse_refused_reply(parts[0]);
        nb::object plain = unmarked(parts[0]);
        refuse_detached_functions(m, module_object(func, parts[0]), parts[1], parts[2]);
        nb::object view = caller_view(plain, args, kwargs);
        apply_writeback(args, kwargs, parts[1], parts[2], &sent);
        events.replay(func, held);
        if (view.is_valid()) return view;
        // The arguments are written back: a failure from here on must not
        // make the dispatcher run the call again, so it keeps the copy.
        try {
            return own_result(func, parts[0], plain, args, kwargs, parts[1], parts[2]);
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            return plain;
        }
    }

    nb::object partition = partition_call(func, args, kwargs);
    nb::object mode = partition[0], call_args = partition[1], call_kwargs = partition[2];
    bool raw = !pinned && PyUnicode_Check(mode.ptr()) &&
               PyUnicode_CompareWithASCIIString(mode.ptr(), "raw") == 0;
    bool check = state_check_on();
    // A function that reaches a class with copy hooks goes through a shim,
    // whose reply the worker refuses when it holds such an object.
    bool go_raw = raw && !names_module_object(func) && !reaches_copy_hooks(m, func);
    // A call that reaches a set goes with the orders of its sets, which only
    // a shim takes out.
    nb::object sent_kwargs = with_set_orders(func, call_args, call_kwargs);
    if (!sent_kwargs.is(call_kwargs)) go_raw = go_raw && check;
    // The caller's settings go with every call but the raw one outside the
    // check, which sends the call as the bare client does.
    nb::object context = go_raw && !check ? nb::object()
                                          : caller_context(func, call_args, call_kwargs);
    if (go_raw && check) {
        // The call itself inside the check, its function sent as the raw
        // call sends it, without options.
        nb::object kw = call_kwargs.is_none() ? nb::object(nb::dict()) : call_kwargs;
        nb::object sent_kw = sent_kwargs.is_none() ? nb::object(nb::dict()) : sent_kwargs;
        nb::object result = events.take(run_checked(m, ostiary, "_outcome_shim",
                                                    nb::make_tuple(context), true, func, call_args,
                                                    sent_kw, nb::dict(), nb::none(), false));
        events.refuse_raised();
        result = own_objects(result, func, call_args, kw);
        refuse_refused_reply(result);
        refuse_detached_functions(m, result);
        events.replay(func, held);
        return result;
    }
    if (go_raw) {
        nb::object run = get(ostiary, g.s_run);
        nb::object rest = nb::steal(PySequence_Tuple(call_args.ptr()));
        if (!rest.is_valid()) throw nb::python_error();
        nb::object head = nb::make_tuple(func);
        nb::object all = nb::steal(PySequence_Concat(head.ptr(), rest.ptr()));
        if (!all.is_valid()) throw nb::python_error();
        PyObject *kw = (call_kwargs.is_none() || !truth(call_kwargs)) ? nullptr : call_kwargs.ptr();
        SendingCaches caches;
        PyObject *r = PyObject_Call(run.ptr(), all.ptr(), kw);
        if (!r) throw nb::python_error();
        nb::object result = nb::steal(r);
        refuse_detached_functions(m, result);
        return result;
    }
    nb::object pip = infer_pip(m, ostiary, func);
    const char *factory = pinned ? "_sanitize_call_shim" : "_call_shim";
    nb::object made = nb::make_tuple(context);
    // A call that would go raw but for its result keeps the raw call's way
    // of sending the function: its module is not registered by value.
    nb::object reply = events.take(check ? run_checked(m, ostiary, factory, made, true, func,
                                                       call_args, sent_kwargs, pin, pip, !raw)
                                         : run_shim(m, ostiary, call_factory(factory, made), func,
                                                    call_args, sent_kwargs, pin, pip, !raw));
    events.refuse_raised();
    reply = own_objects(reply, func, call_args, call_kwargs);
    refuse_refused_reply(reply);
    nb::object result = module_object(func, reply);
    refuse_detached_functions(m, result);
    events.replay(func, held);
    return result;
}

void bind_remote(nb::module_ &, MonitorClass &cls) {
    using namespace nb::literals;
    cls.def(
        "_cloud_execute",
        [](nb::pointer_and_handle<Monitor> self, nb::handle func, nb::handle args,
           nb::handle kwargs, nb::handle gpu_pressure) {
            RemoteTurn turn;
            return cloud_execute(*self.p, self.h, func, args, kwargs, truth(gpu_pressure));
        },
        "func"_a, "args"_a, "kwargs"_a, "gpu_pressure"_a = false);
    cls.def(
        "_gpu_pin",
        [](Monitor &self, nb::handle func, nb::handle gpu_pressure, nb::handle args,
           nb::handle kwargs) { return gpu_pin(self, func, truth(gpu_pressure), args, kwargs); },
        "func"_a, "gpu_pressure"_a = false, "args"_a = nb::tuple(), "kwargs"_a = nb::none());
    cls.def(
        "_partition_call",
        [](Monitor &, nb::handle func, nb::handle args, nb::handle kwargs) {
            return partition_call(func, args, kwargs);
        },
        "func"_a, "args"_a, "kwargs"_a);
    cls.def(
        "_register_by_value",
        [](Monitor &self, nb::handle func) { return register_by_value(self, func); }, "func"_a);
    cls.def(
        "_unregister_by_value",
        [](Monitor &self, nb::handle mod) { unregister_by_value(self, mod); }, "mod"_a.none());
}

}  // namespace exec
}  // namespace nubera::overflow
