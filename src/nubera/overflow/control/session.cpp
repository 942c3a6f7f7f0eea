// The monitor's client session (lazy creation under a lock, cooldown with
// exponential backoff, one-off warm-up thread) and the per-function offload
// bookkeeping (failure counts, local-time proof, offload announcement).
#include "nubera/overflow/monitor.hpp"
#include "nubera/overflow/objects.hpp"
#include "nubera/common/py.hpp"

namespace nubera::overflow {
using namespace nb::literals;
namespace py = nubera::py;

static bool is_exception(nb::python_error &e) { return e.matches(PyExc_Exception); }

// Logs at DEBUG, never raising: used where our own bookkeeping failed and
// the user's call must go on regardless.
static void debug_quietly(const char *fmt, nb::handle exc) {
    try {
        module_logger().attr("debug")(fmt, exc);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// Holds a Python threading.Lock for one scope.
class LockGuard {
public:
    explicit LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) { lock_.attr("acquire")(); }
    ~LockGuard() {
        // Release even while an exception unwinds; keep that exception intact.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_WriteUnraisable(lock_.ptr());
        Py_XDECREF(r);
        PyErr_Restore(type, value, tb);
    }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    nb::object lock_;
};

// ---- session -----------------------------------------------------------------

static nb::object make_ostiary(Monitor &m) {
    ControlState &c = m.control;
    if (c.ostiary_factory.is_valid() && !c.ostiary_factory.is_none()) return c.ostiary_factory();
    nb::object cls = nb::module_::import_("nubera.client").attr("Ostiary");
    return cls("_internal"_a = true, "api_key"_a = c.api_key, "fast"_a = c.fast,
               "api_url"_a = c.api_url, "progress"_a = false);
}

static bool is_set(const nb::object &o) { return o.is_valid() && !o.is_none(); }

nb::object get_ostiary(Monitor &m) {
    ControlState &c = m.control;
    // Once made, read without the lock, which only keeps two threads from
    // making one each: the interpreter's lock makes the read whole.
    if (is_set(c.ostiary)) return c.ostiary;
    LockGuard guard(c.ostiary_lock);
    if (is_set(c.ostiary)) return c.ostiary;
    if (c.clock() < c.ostiary_retry_at) return nb::none();
    try {
        nb::object client = make_ostiary(m);
        client.attr("__enter__")();
        c.ostiary = client;
        c.ostiary_backoff = c.cooldown_base;
        return client;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = nb::borrow(e.value());
        c.ostiary_retry_at = c.clock() + c.ostiary_backoff;
        nb::object doubled = c.ostiary_backoff * nb::int_(2);
        c.ostiary_backoff = (c.cooldown_cap < doubled) ? c.cooldown_cap : doubled;
        module_logger().attr("warning")(
            "overflow ostiary unavailable (%s) \xe2\x80\x94 retrying after cooldown", exc);
        return nb::none();
    }
}

bool in_cooldown(Monitor &m) {
    ControlState &c = m.control;
    if (is_set(c.ostiary)) return false;
    // Asked at every decision: a float retry time is compared with a native
    // reading of the default clock, once the clock is past it not at all.
    if (clock_is_default(m) && PyFloat_CheckExact(c.ostiary_retry_at.ptr())) {
        double retry_at = PyFloat_AS_DOUBLE(c.ostiary_retry_at.ptr());
        if (retry_at == c.retry_passed) return false;
        if (monotonic_seconds() < retry_at) return true;
        c.retry_passed = retry_at;
        return false;
    }
    return c.clock() < c.ostiary_retry_at;
}

// Ends a session: progress off, then exit with no exception; errors ignored.
void close_session(nb::handle ostiary) {
    try {
        nb::setattr(ostiary, "progress", nb::bool_(false));
        ostiary.attr("__exit__")(nb::none(), nb::none(), nb::none());
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

static void warm_ostiary(Monitor &m) {
    try {
        nb::object session = get_ostiary(m);
        // A stop that ran while the session was being opened found nothing to
        // close; the session would outlive the monitor, so close it here.
        if (m.control.warm_while_running && !m.control.running && is_set(session) &&
            m.control.ostiary.is(session)) {
            m.control.ostiary = nb::none();
            close_session(session);
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// Thread body of the warm-up thread (a plain C function: see the gate's loop
// for why no C++ frame of nanobind's dispatcher sits under it).
static PyObject *warm_thread_main(PyObject *self, PyObject *) {
    try {
        warm_ostiary(*nb::inst_ptr<Monitor>(self));
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
    Py_RETURN_NONE;
}
static PyMethodDef warm_thread_def = {"_warm_ostiary", warm_thread_main, METH_NOARGS, nullptr};

static void start_warm_thread(Monitor &m) {
    nb::handle self = monitor_self(m);
    nb::object target = nb::steal(PyCFunction_New(&warm_thread_def, self.ptr()));
    if (!target.is_valid()) throw nb::python_error();
    nb::object thread = setting("threading")
                            .attr("Thread")("target"_a = target, "daemon"_a = true,
                                            "name"_a = "nubera-ostiary-warm");
    thread.attr("start")();
}

void maybe_prewarm(Monitor &m) {
    ControlState &c = m.control;
    if (!py::truth(c.prewarm) || !is_set(c.api_key) || !py::truth(c.api_key)) return;
    {
        LockGuard guard(c.prewarm_lock);
        if (py::truth(c.prewarmed)) return;
        c.prewarmed = nb::bool_(true);
    }
    c.warm_while_running = c.running;
    try {
        start_warm_thread(m);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = nb::borrow(e.value());
        debug_quietly("overflow warm-up thread failed to start: %s", exc);
    }
}

void apply_warm_session(Monitor &m, nb::handle ostiary) {
    nb::object warm = m.control.warm_result;
    if (!is_set(warm)) return;
    nb::object warm_id = warm.attr("get")("warm_session_id");
    if (!py::truth(warm_id)) return;
    nb::object status = warm.attr("get")("status");
    if (!status.equal(nb::str("warming")) && !status.equal(nb::str("ready"))) return;
    try {
        nb::setattr(ostiary, "_warm_session_id", warm_id);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// ---- inferred packages -------------------------------------------------------
//
// The client infers a function's packages from its source, from the module
// globals its code names, and, for a top-level package no distribution
// records, from the file of the module loaded under that name. An answer is
// kept per code object with all it was read from, and given again only while
// every one of those reads the same objects.

namespace {

// The attribute of `obj`, or None when it has none (as getattr(obj, name,
// None) gives it).
nb::object attr_or_none(nb::handle obj, PyObject *name) {
    if (!name) throw nb::python_error();
    PyObject *raw = PyObject_GetAttr(obj.ptr(), name);
    if (raw) return nb::steal(raw);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

nb::object attr_or_none(nb::handle obj, const char *name) {
    return attr_or_none(obj, nb::str(name).ptr());
}

// An interned name, made once.
#define INTERNED(text)                                                                             \
    ([] {                                                                                          \
        static PyObject *const name = PyUnicode_InternFromString(text);                            \
        return name;                                                                               \
    }())

const char *const kInferenceNames[] = {"_detect_local_packages", "_distributions"};

// The client's own inference methods `ostiary` runs, as a tuple (its type,
// then the two functions); null when it infers otherwise, and is then asked
// every time.
nb::object client_inference(nb::handle ostiary) {
    nb::object cls = nb::module_::import_("nubera.client").attr("Ostiary");
    nb::list found;
    found.append(nb::handle((PyObject *)Py_TYPE(ostiary.ptr())));
    for (const char *name : kInferenceNames) {
        nb::object bound = attr_or_none(ostiary, name);
        nb::object own = attr_or_none(cls, name);
        if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_FUNCTION(bound.ptr()) != own.ptr())
            return nb::object();
        found.append(own);
    }
    return nb::tuple(found);
}

// Whether `ostiary` still runs the methods `inference` names: its type's,
// none set on the instance over them.
bool still_infers(nb::handle ostiary, nb::handle inference) {
    PyTypeObject *type = Py_TYPE(ostiary.ptr());
    if ((PyObject *)type != PyTuple_GET_ITEM(inference.ptr(), 0)) return false;
    nb::object own = nb::steal(PyObject_GenericGetDict(ostiary.ptr(), nullptr));
    if (!own.is_valid()) throw nb::python_error();
    PyObject *names[] = {INTERNED("_detect_local_packages"), INTERNED("_distributions")};
    for (int i = 0; i < 2; ++i) {
        if (!names[i]) throw nb::python_error();
        if (_PyType_Lookup(type, names[i]) != PyTuple_GET_ITEM(inference.ptr(), i + 1))
            return false;
        int shadowed = PyDict_Check(own.ptr()) ? PyDict_Contains(own.ptr(), names[i]) : 1;
        if (shadowed) {
            if (shadowed < 0) throw nb::python_error();
            return false;
        }
    }
    return true;
}

// Walks what the inference reads, in order, handing each object to `take`
// (which returns false to stop): for each name the code gives, the module
// the globals hold under it and that module's name (None for a value that
// is not a module); for each of `roots`, the module loaded under it and its
// file. False when stopped, or when the reading cannot be kept: a module
// global of a module subclass, whose name may come from anywhere.
template <class Take>
bool walk_pip_reading(nb::handle code, nb::handle globals, nb::handle roots, Take take) {
    if (!PyDict_CheckExact(globals.ptr()) || !PyCode_Check(code.ptr())) return false;
    PyObject *names = ((PyCodeObject *)code.ptr())->co_names;
    if (!PyTuple_Check(names)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *value = PyDict_GetItemWithError(globals.ptr(), PyTuple_GET_ITEM(names, i));
        if (!value && PyErr_Occurred()) throw nb::python_error();
        if (!value || !PyModule_Check(value)) {
            if (!take(Py_None)) return false;
            continue;
        }
        if (!PyModule_CheckExact(value) || !take(value)) return false;
        if (!take(attr_or_none(value, INTERNED("__name__")).ptr())) return false;
    }
    if (!roots.is_valid()) return true;
    PyObject *loaded = PyImport_GetModuleDict();
    if (PySys_GetObject("modules") != loaded || !PyDict_CheckExact(loaded)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(roots.ptr()); ++i) {
        PyObject *mod = PyDict_GetItemWithError(loaded, PyTuple_GET_ITEM(roots.ptr(), i));
        if (!mod && PyErr_Occurred()) throw nb::python_error();
        if (!take(mod ? mod : Py_None)) return false;
        if (mod && !take(attr_or_none(mod, INTERNED("__file__")).ptr())) return false;
    }
    return true;
}

// The reading as a list; null when it cannot be kept.
nb::object pip_reading(nb::handle code, nb::handle globals, nb::handle roots) {
    nb::list reading;
    auto keep = [&](PyObject *obj) {
        reading.append(nb::handle(obj));
        return true;
    };
    if (!walk_pip_reading(code, globals, roots, keep)) return nb::object();
    return std::move(reading);
}

// Whether the reading now is the one kept, object for object.
bool reads_the_same(nb::handle code, nb::handle globals, nb::handle roots, nb::handle kept) {
    Py_ssize_t at = 0, n = PyList_GET_SIZE(kept.ptr());
    auto same = [&](PyObject *obj) { return at < n && PyList_GET_ITEM(kept.ptr(), at++) == obj; };
    return walk_pip_reading(code, globals, roots, same) && at == n;
}

// The top-level packages the source imports and those of the module globals
// the reading holds; null when a module's name is not a string.
nb::object pip_roots(nb::handle source, nb::handle reading) {
    nb::object imported = nb::module_::import_("nubera.client")
                              .attr("_imported_roots")(py::truth(source) ? nb::borrow(source)
                                                                         : nb::object(nb::str("")));
    nb::object roots = nb::steal(PySet_New(imported.ptr()));
    if (!roots.is_valid()) throw nb::python_error();
    Py_ssize_t n = PyList_GET_SIZE(reading.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyModule_Check(PyList_GET_ITEM(reading.ptr(), i))) continue;
        PyObject *name = PyList_GET_ITEM(reading.ptr(), ++i);
        if (!PyUnicode_Check(name)) return nb::object();
        Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1);
        if (dot == -2) throw nb::python_error();
        nb::object root = dot < 0 ? nb::borrow(name) : nb::steal(PyUnicode_Substring(name, 0, dot));
        if (!root.is_valid() || PySet_Add(roots.ptr(), root.ptr()) < 0) throw nb::python_error();
    }
    return nb::steal(PySequence_Tuple(roots.ptr()));
}

// The kept answer: (the client's inference methods, source, its map of
// distributions, roots, reading, packages). Neither the client nor the
// function's globals are held: the map is the client's own (it holds the map
// alone, made at its first inference), and the reading is taken from the
// globals of the function at hand.
enum { kInference, kSource, kDists, kRoots, kReading, kPackages };

nb::object remembered_pip(Monitor &m, nb::handle ostiary, nb::handle func, nb::handle source) {
    nb::object &memo = m.control.pip_memo;
    if (!memo.is_valid() || !PyFunction_Check(func.ptr())) return nb::object();
    PyObject *code = PyFunction_GET_CODE(func.ptr());
    PyObject *kept = PyDict_GetItemWithError(memo.ptr(), code);
    if (!kept) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    nb::object held = nb::borrow(kept);
    auto item = [&](int i) { return PyTuple_GET_ITEM(held.ptr(), i); };
    if (item(kSource) != source.ptr()) return nb::object();
    if (!still_infers(ostiary, item(kInference)) ||
        attr_or_none(ostiary, INTERNED("_dist_map")).ptr() != item(kDists))
        return nb::object();
    nb::handle globals = PyFunction_GET_GLOBALS(func.ptr());
    if (!reads_the_same(code, globals, item(kRoots), item(kReading))) return nb::object();
    return nb::borrow(item(kPackages));
}

// What the inference is about to read, taken before it reads it: a change
// made meanwhile then fails the comparison next time. Null when the answer
// is not to be kept.
nb::object pip_reading_before(nb::handle ostiary, nb::handle func, nb::handle source) {
    if (!PyFunction_Check(func.ptr())) return nb::object();
    nb::object inference = client_inference(ostiary);
    if (!inference.is_valid()) return nb::object();
    nb::handle code = PyFunction_GET_CODE(func.ptr());
    nb::handle globals = PyFunction_GET_GLOBALS(func.ptr());
    nb::object named = pip_reading(code, globals, nb::handle());
    if (!named.is_valid()) return nb::object();
    nb::object roots = pip_roots(source, named);
    if (!roots.is_valid()) return nb::object();
    nb::object reading = pip_reading(code, globals, roots);
    if (!reading.is_valid()) return nb::object();
    return nb::make_tuple(inference, roots, reading);
}

void remember_pip(Monitor &m, nb::handle ostiary, nb::handle func, nb::handle source,
                  nb::handle before, nb::handle packages) {
    nb::object &memo = m.control.pip_memo;
    if (!memo.is_valid() || PyDict_GET_SIZE(memo.ptr()) >= 4096) memo = nb::dict();
    nb::object dists = attr_or_none(ostiary, "_dist_map");
    if (dists.is_none()) return;
    auto taken = [&](int i) { return nb::handle(PyTuple_GET_ITEM(before.ptr(), i)); };
    nb::object entry = nb::make_tuple(taken(0), source, dists, taken(1), taken(2), packages);
    if (PyDict_SetItem(memo.ptr(), PyFunction_GET_CODE(func.ptr()), entry.ptr()) < 0)
        throw nb::python_error();
}

// Runs a step of the memo's own; its failure only leaves the answer unkept.
template <class F>
nb::object quietly(F step) {
    try {
        return step();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return nb::object();
    }
}

}  // namespace

nb::object infer_pip(Monitor &m, nb::handle ostiary, nb::handle func) {
    try {
        nb::object source = get_src(m, func);
        nb::object packages = quietly([&] { return remembered_pip(m, ostiary, func, source); });
        if (!packages.is_valid()) {
            nb::object before = quietly([&] { return pip_reading_before(ostiary, func, source); });
            nb::object found = ostiary.attr("_detect_local_packages")(func, source);
            packages = py::truth(found) ? nb::object(nb::tuple(found)) : nb::none();
            if (before.is_valid())
                quietly([&] {
                    remember_pip(m, ostiary, func, source, before, packages);
                    return nb::object();
                });
        }
        if (packages.is_none()) return nb::none();
        return nb::list(packages);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return nb::none();
    }
}

// ---- bookkeeping -------------------------------------------------------------

void note_offload_failure(Monitor &m, nb::handle sig) {
    ControlState &c = m.control;
    nb::object count = c.offload_failures.attr("get")(sig, 0) + nb::int_(1);
    c.offload_failures[sig] = count;
    if (count >= setting("_OFFLOAD_FAIL_MAX")) c.offload_incompatible.attr("add")(sig);
}

// `observed[sig] = dt` for a key whose lookup runs no code, when the float
// already there is held by the dict alone: it takes the new value in place,
// which nothing can tell from a new float stored over it, and a function
// timed at every call makes and frees none. False when that does not hold.
// With `seen` remembering that float at the dict's present version, the
// lookup itself is skipped.
static bool store_seconds_in_place(PyObject *observed, PyObject *sig, Py_hash_t hash, double dt,
                                   SecondsSeen *seen) {
    if (hash == -1 || !PyDict_CheckExact(observed)) return false;
#if PY_VERSION_HEX < 0x030C0000
    uint64_t version = dict_version(observed);
    if (seen && seen->dict == observed && dict_unchanged(observed, seen->version) &&
        Py_REFCNT(seen->value) == 1) {
        ((PyFloatObject *)seen->value)->ob_fval = dt;
        return true;
    }
#endif
    PyObject *old = _PyDict_GetItem_KnownHash(observed, sig, hash);
    if (!old) {
        if (PyErr_Occurred()) PyErr_Clear();  // the plain store below looks again
        return false;
    }
    if (!PyFloat_CheckExact(old) || Py_REFCNT(old) != 1) return false;
    ((PyFloatObject *)old)->ob_fval = dt;
#if PY_VERSION_HEX < 0x030C0000
    // The key is a tuple of strings and integers: its lookup ran no code.
    if (seen) *seen = SecondsSeen{observed, version, old};
#endif
    return true;
}

void record_local_time(Monitor &m, nb::handle, nb::handle sig, double dt, nb::handle reason,
                       Py_hash_t sig_hash, SecondsSeen *seen) {
    ControlState &c = m.control;
    if (!store_seconds_in_place(c.observed_seconds.ptr(), sig.ptr(), sig_hash, dt, seen)) {
        nb::object seconds = nb::float_(dt);
        PyObject *observed = c.observed_seconds.ptr();
        int stored = sig_hash != -1 && PyDict_CheckExact(observed)
                         ? _PyDict_SetItem_KnownHash(observed, sig.ptr(), seconds.ptr(), sig_hash)
                         : PyObject_SetItem(observed, sig.ptr(), seconds.ptr());
        if (stored < 0) throw nb::python_error();
    }
    bool long_enough = PyFloat_CheckExact(c.min_seconds.ptr())
                           ? dt >= PyFloat_AS_DOUBLE(c.min_seconds.ptr())
                           : nb::float_(dt) >= c.min_seconds;
    if (long_enough) {
        c.benefit_ok.attr("add")(sig);
        c.demoted.attr("discard")(sig);
        return;
    }
    if (!reason.is(control_module().reasons[(int)ReasonId::UNPROVEN])) return;
    int proven = PySequence_Contains(c.benefit_ok.ptr(), sig.ptr());
    if (proven < 0) throw nb::python_error();
    if (proven) return;
    nb::object relaxed = m.analysis.relaxed_cache.is_valid()
                             ? m.analysis.relaxed_cache.attr("get")(sig)
                             : nb::none();
    int heavy = PyObject_IsTrue(relaxed.ptr());
    if (heavy < 0) throw nb::python_error();
    if (heavy) c.demoted.attr("add")(sig);
}

static void announce(Monitor &m, nb::handle func) {
    nb::object name = nb::getattr(func, "__name__", nb::str("func"));
    module_logger().attr("info")("Offloading %s() to cloud", name);
    if (!py::truth(m.control.verbose)) return;
    nb::module_ builtins = nb::module_::import_("builtins");
    nb::object text = PyUnicode_Check(name.ptr()) ? name : builtins.attr("format")(name);
    nb::object print = builtins.attr("print");
    print();
    print(nb::str("  \xe2\x86\x91 Overflow \xe2\x86\x92 Cloud: ") + text + nb::str("()"));
    print();
}

void announce_offload(Monitor &m, nb::handle func) {
    // A broken stdout or log handler must not cost the user their call.
    try {
        announce(m, func);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = nb::borrow(e.value());
        debug_quietly("overflow offload announcement failed: %s", exc);
    }
}

// ---- bindings ------------------------------------------------------------------

void register_session_methods(MonitorClass &cls) {
    cls.def("_in_cooldown", &in_cooldown,
            "True while no session exists and the retry time lies ahead.");
    cls.def(
        "_note_offload_failure", [](Monitor &m, nb::handle sig) { note_offload_failure(m, sig); },
        "sig"_a.none());
    cls.def(
        "_record_local_time",
        [](Monitor &m, nb::handle func, nb::handle sig, double dt, nb::handle reason) {
            record_local_time(m, func, sig, dt, reason);
        },
        "func"_a.none(), "sig"_a.none(), "dt"_a, "reason"_a.none());
    cls.def(
        "_announce_offload", [](Monitor &m, nb::handle func) { announce_offload(m, func); },
        "func"_a.none());
    cls.def("_maybe_prewarm", &maybe_prewarm,
            "Starts the one warm-up thread of this monitor when prewarm is on and a key is known.");
    cls.def("_warm_ostiary", &warm_ostiary);
    cls.def("_make_ostiary", &make_ostiary);
    cls.def("_get_ostiary", &get_ostiary,
            "The entered client session, created on demand; None during a cooldown.");
    cls.def(
        "_infer_pip",
        [](Monitor &m, nb::handle ostiary, nb::handle func) { return infer_pip(m, ostiary, func); },
        "ostiary"_a.none(), "func"_a.none());
    cls.def(
        "_apply_warm_session",
        [](Monitor &m, nb::handle ostiary) { apply_warm_session(m, ostiary); }, "ostiary"_a.none());
}

}  // namespace nubera::overflow
