// Execution: the per-call path of a wrapped call. `_dispatch` (first-sight
// rescan, same-thread re-entry), `_dispatch_inner` (decision, local run and
// timing, remote run with its fallbacks) and `_should_offload`. Leans on
// control for load, cooldown and bookkeeping, and on analysis for verdicts.
#include "nubera/overflow/execution/internal.hpp"
#include "nubera/overflow/objects.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace nubera::overflow {
using namespace exec;

namespace exec {

#if PY_VERSION_HEX < 0x030C0000
// The dict that holds `tls`'s attributes for the calling thread, when its
// attributes can come from nowhere else: a plain thread-local object, whose
// type cannot change. Null (no error) otherwise.
static nb::object thread_attr_dict(nb::handle tls) {
    Globals &g = globals();
    PyTypeObject *type = Py_TYPE(tls.ptr());
    if ((PyObject *)type != g.local_type.ptr() ||
        !PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE))
        return nb::object();
    PyObject *d = PyObject_GetAttr(tls.ptr(), g.s_dict.ptr());
    if (!d) throw nb::python_error();
    if (PyDict_CheckExact(d)) return nb::steal(d);
    Py_DECREF(d);
    return nb::object();
}
#endif

// Remembers the calling thread's set, as `tls.stack` gave it. The thread
// state's id is never reused, and the dict's version changes with every
// assignment to it, so a remembered set is the attribute's value exactly
// while both still match.
static void remember_stack(Monitor &m, nb::handle tls, nb::handle stack) {
#if PY_VERSION_HEX < 0x030C0000
    ExecutionState::StackSeen &seen = m.execution.stack_seen;
    nb::object d = thread_attr_dict(tls);
    if (!d.is_valid() || PyDict_GetItemWithError(d.ptr(), globals().s_stack.ptr()) != stack.ptr()) {
        if (PyErr_Occurred()) throw nb::python_error();
        seen = ExecutionState::StackSeen();
        return;
    }
    seen.thread_id = PyThreadState_GetID(PyThreadState_Get());
    seen.dict_version = dict_version(d.ptr());
    seen.tls = nb::borrow(tls);
    seen.stack = nb::borrow(stack);
    seen.dict = std::move(d);
#else
    (void)m, (void)tls, (void)stack;
#endif
}

nb::object executing(Monitor &m) {
    Globals &g = globals();
    nb::object &tls = m.execution.tls;
    if (!tls.is_valid()) execution_init(m);
#if PY_VERSION_HEX < 0x030C0000
    const ExecutionState::StackSeen &seen = m.execution.stack_seen;
    if (seen.stack.is_valid() && seen.tls.is(tls) &&
        seen.thread_id == PyThreadState_GetID(PyThreadState_Get()) &&
        dict_unchanged(seen.dict.ptr(), seen.dict_version))
        return seen.stack;
#endif
    nb::object owner = tls;  // held while the attribute is read and set
    PyObject *stack = PyObject_GetAttr(owner.ptr(), g.s_stack.ptr());
    if (stack && stack != Py_None) {
        nb::object found = nb::steal(stack);
        remember_stack(m, owner, found);
        return found;
    }
    if (!stack) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    } else {
        Py_DECREF(stack);
    }
    nb::object fresh = nb::steal(PySet_New(nullptr));
    if (!fresh.is_valid()) throw nb::python_error();
    set(owner, g.s_stack, fresh);
    remember_stack(m, owner, fresh);
    return fresh;
}

static bool str_equals(nb::handle value, const char *text) {
    if (PyUnicode_CheckExact(value.ptr()))
        return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
    int r = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// `action` or `reason` of a decision, straight from the slot when it is a
// Decision record.
static nb::object decision_field(nb::handle decision, bool action) {
    ControlModule &cm = control_module();
    if (Py_TYPE(decision.ptr()) == (PyTypeObject *)cm.decision_type.ptr()) {
        Py_ssize_t off = action ? cm.decision_action_offset : cm.decision_reason_offset;
        PyObject *v = *(PyObject **)((char *)decision.ptr() + off);
        if (v) return nb::borrow(v);
    }
    Globals &g = globals();
    return get(decision, action ? g.s_action : g.s_reason);
}

bool Choice::is_local() const {
    return !record.is_valid() || decision_field(record, true).is(control_module().action_local);
}

nb::object Choice::reason() const {
    return record.is_valid() ? decision_field(record, false) : nb::borrow(overflow::reason(local));
}

nb::object Choice::as_decision() const {
    return record.is_valid() ? record : make_local(overflow::reason(local));
}

static Choice local(ReasonId reason) { return Choice{reason, nb::object()}; }

static Py_ssize_t as_bound(nb::handle v) {
    nb::object as_int = nb::steal(PyNumber_Long(v.ptr()));
    if (!as_int.is_valid()) throw nb::python_error();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    // A bound beyond any list's length decides like the largest one (never
    // loop-hot) or like -1 (always loop-hot); it must not fail the decision.
    if (overflow > 0 || n > PY_SSIZE_T_MAX - 1) return PY_SSIZE_T_MAX - 1;
    if (overflow < 0 || n < -1) return -1;
    return (Py_ssize_t)n;
}

struct LoopSettings {
    nb::object window;
    Py_ssize_t max = 0;
};

// `_LOOP_HOT_WINDOW` and `_LOOP_HOT_MAX` as the module holds them now. Every
// assignment to a module attribute gives the module dict a new version, so
// values read at an unchanged version are the values a lookup would find.
// Only values whose conversion runs no user code are kept.
static LoopSettings loop_settings() {
    Globals &g = globals();
#if PY_VERSION_HEX < 0x030C0000
    PyObject *d = Py_TYPE(g.module.ptr()) == &PyModule_Type ? PyModule_GetDict(g.module.ptr())
                                                            : nullptr;
    uint64_t version = dict_version(d);
    if (dict_unchanged(d, g.loop_version)) return {g.loop_window, g.loop_max};
    LoopSettings now{mod_attr(g.s_loop_window), 0};
    nb::object max = mod_attr(g.s_loop_max);
    now.max = as_bound(max);
    auto pure = [](PyObject *o) { return PyFloat_CheckExact(o) || PyLong_CheckExact(o); };
    // Reading may have run code that changed the module: keep only what was
    // read at the version checked, and only values the dict itself holds (a
    // module __getattr__ answers afresh for a name it lacks).
    auto held = [d](nb::handle name, nb::handle value) {
        PyObject *v = PyDict_GetItemWithError(d, name.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v == value.ptr();
    };
    if (d && pure(now.window.ptr()) && pure(max.ptr()) && dict_unchanged(d, version) &&
        held(g.s_loop_window, now.window) && held(g.s_loop_max, max)) {
        g.loop_window = now.window;
        g.loop_max = now.max;
        g.loop_version = version;
    }
    return now;
#else
    nb::object window = mod_attr(g.s_loop_window);
    return {window, as_bound(mod_attr(g.s_loop_max))};
#endif
}

using KeyMemo = ExecutionState::KeyMemo;

// A hot function's decision reads the same two dict entries call after call.
// Every change to a dict's entries gives it a new version, so an entry read
// at a version the dict still has is what a lookup would find now. Only keys
// of strings and integers are kept (their lookups run no code).
static KeyMemo *memo_of(Monitor &m, nb::handle sig, Py_hash_t hash) {
#if PY_VERSION_HEX < 0x030C0000
    if (hash == -1) return nullptr;
    KeyMemo &memo = m.execution.key_memo[(size_t)hash % ExecutionState::kKeyMemos];
    if (!memo.sig.is(sig)) {
        KeyMemo old = std::move(memo);
        memo = KeyMemo();
        memo.sig = nb::borrow(sig);
        // Releasing the old key's window list may run code (its times'
        // finalisers) that takes this slot for another key.
        old = KeyMemo();
        if (!memo.sig.is(sig)) return nullptr;
    }
    return &memo;
#else
    (void)m, (void)sig, (void)hash;
    return nullptr;
#endif
}

// `memo` when it is still the key's entry, else the key's entry now: code
// run since it was found may have taken its slot for another key.
static KeyMemo *memo_still(Monitor &m, KeyMemo *memo, nb::handle sig, Py_hash_t hash) {
    if (memo && memo->sig.is(sig)) return memo;
    return memo_of(m, sig, hash);
}

// `_predict_heavy(func)` with the key already worked out.
static bool strict_heavy(Monitor &m, nb::handle func, nb::handle sig, Py_hash_t hash,
                         KeyMemo *memo) {
    memo = memo_still(m, memo, sig, hash);
    if (!memo) return predict_heavy(m, func, sig, hash);
#if PY_VERSION_HEX < 0x030C0000
    PyObject *learned = m.analysis.learned_heavy.ptr();
    PyObject *cache = m.analysis.predict_cache.ptr();
    // Versions are unique among all dicts, so a new dict at the remembered
    // address never matches; anything else there is not read as a dict.
    if (memo->heavy_dict && memo->heavy_dict == cache && PyDict_CheckExact(cache) && learned &&
        PyAnySet_CheckExact(learned) && PySet_GET_SIZE(learned) == 0 &&
        dict_unchanged(cache, memo->heavy_version))
        return memo->heavy;
    bool settled = false;
    bool heavy = predict_heavy(m, func, sig, hash, &settled);
    // The analysis may have run code that took this slot for another key.
    if (settled && memo->sig.is(sig)) {
        memo->heavy_dict = m.analysis.predict_cache.ptr();
        memo->heavy_version = dict_version(memo->heavy_dict);
        memo->heavy = heavy;
    }
    return heavy;
#else
    return predict_heavy(m, func, sig, hash);
#endif
}

// `_recent_calls.setdefault(sig, [])`.
static nb::object window_of(Monitor &m, nb::handle sig, Py_hash_t hash, KeyMemo *memo) {
    if (!m.execution.recent_calls.is_valid()) execution_init(m);
    // Held for the lookup: a key's __eq__ may rebind `_recent_calls`, and
    // the list found is then the entry of this dict, not of the new one.
    nb::object recent = m.execution.recent_calls;
    if (!PyDict_CheckExact(recent.ptr())) return recent.attr("setdefault")(sig, nb::list());
    memo = memo_still(m, memo, sig, hash);
#if PY_VERSION_HEX < 0x030C0000
    if (memo && memo->recent_dict == recent.ptr() &&
        dict_unchanged(recent.ptr(), memo->recent_version))
        return memo->recents;
#endif
    PyObject *v = hash != -1 ? _PyDict_GetItem_KnownHash(recent.ptr(), sig.ptr(), hash)
                             : PyDict_GetItemWithError(recent.ptr(), sig.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object empty = nb::steal(PyList_New(0));
        if (!empty.is_valid()) throw nb::python_error();
        v = PyDict_SetDefault(recent.ptr(), sig.ptr(), empty.ptr());
        if (!v) throw nb::python_error();
    }
    nb::object recents = nb::borrow(v);
#if PY_VERSION_HEX < 0x030C0000
    if (memo && memo->sig.is(sig)) {
        memo->recent_dict = recent.ptr();
        memo->recent_version = dict_version(recent.ptr());
        memo->recents = recents;
    }
#endif
    return recents;
}

// `del lst[:k]` for a list: a hot function drops one time per call, and the
// general slice assignment costs more than the call's whole decision. The
// list is whole again before a dropped item is released (whose release may
// run code that looks at it).
static void drop_front(PyObject *list, Py_ssize_t k) {
    PyListObject *l = (PyListObject *)list;
    Py_ssize_t n = Py_SIZE(l);
    if (k > n) k = n;
    PyObject *small[8];
    PyObject **gone = k <= 8 ? small : (PyObject **)PyMem_Malloc(k * sizeof(PyObject *));
    if (!gone) {
        if (PyList_SetSlice(list, 0, k, nullptr) < 0) throw nb::python_error();
        return;
    }
    memcpy(gone, l->ob_item, k * sizeof(PyObject *));
    memmove(l->ob_item, l->ob_item + k, (n - k) * sizeof(PyObject *));
    Py_SET_SIZE(l, n - k);
    for (Py_ssize_t i = 0; i < k; ++i) Py_DECREF(gone[i]);
    if (gone != small) PyMem_Free(gone);
}

// A reading of the default clock in seconds, rounded as the clock itself
// rounds it (whole seconds exactly, else nanoseconds divided).
static double seconds_of(int64_t ns) {
    constexpr int64_t kSecond = 1000000000;
    if (ns % kSecond == 0) return (double)(ns / kSecond);
    return (double)ns / 1e9;
}

// The loop-hot window of one function. Only the newest `_LOOP_HOT_MAX + 1`
// times can decide "more than _LOOP_HOT_MAX within the window" (the clock is
// monotonic, so the newest ones are the last to leave it); older ones are
// dropped at once, which keeps a hot function's list, and the cost of each
// call, constant.
// A hot function's window is full: the reading that this call's append
// would push out of it is the oldest, which only the list holds. It takes
// the new reading and moves to the end, which leaves the list as appending
// the reading and dropping the oldest would, without making or freeing a
// float per call. False (nothing done) when that does not hold.
static bool carry_reading(PyObject *recents, double now, Py_ssize_t keep) {
    if (!PyList_CheckExact(recents)) return false;
    PyListObject *l = (PyListObject *)recents;
    Py_ssize_t n = Py_SIZE(l);
    if (n == 0 || n + 1 <= keep) return false;
    PyObject *oldest = l->ob_item[0];
    if (!PyFloat_CheckExact(oldest) || Py_REFCNT(oldest) != 1) return false;
    memmove(l->ob_item, l->ob_item + 1, (n - 1) * sizeof(PyObject *));
    l->ob_item[n - 1] = oldest;
    ((PyFloatObject *)oldest)->ob_fval = now;
    return true;
}

// The loop settings when known without reading the module (no code runs).
static bool settled_loop_settings(LoopSettings &out) {
#if PY_VERSION_HEX < 0x030C0000
    Globals &g = globals();
    PyObject *mod = g.module.ptr();
    if (Py_TYPE(mod) != &PyModule_Type || !dict_unchanged(PyModule_GetDict(mod), g.loop_version))
        return false;
    out = LoopSettings{g.loop_window, g.loop_max};
    return true;
#else
    (void)out;
    return false;
#endif
}

// The verdict below for a window list of floats only, whose newest reading
// is `now`: the same trimming, without objects. -1 (nothing done) when the
// list holds something else where the trimming looks.
static int hot_by_floats(PyObject *recents, double now, double span, Py_ssize_t keep,
                         Py_ssize_t max) {
    Py_ssize_t n = PyList_GET_SIZE(recents);
    Py_ssize_t drop = n > keep ? n - keep : 0;
    double cutoff = now - span;
    for (; drop < n; ++drop) {
        PyObject *first = PyList_GET_ITEM(recents, drop);
        if (!PyFloat_CheckExact(first)) return -1;
        if (!(PyFloat_AS_DOUBLE(first) < cutoff)) break;
    }
    if (drop) drop_front(recents, drop);
    return n - drop > max ? 1 : 0;
}

static bool loop_hot(Monitor &m, nb::handle sig, Py_hash_t hash, const int64_t *now_ns,
                     KeyMemo *memo) {
    nb::object now, recents;
    LoopSettings settings;
    bool carried = false;
    if (now_ns && settled_loop_settings(settings)) {
        recents = window_of(m, sig, hash, memo);
        Py_ssize_t keep = settings.max < 0 ? 1 : settings.max + 1;
        double reading = seconds_of(*now_ns);
        carried = carry_reading(recents.ptr(), reading, keep);
        if (carried && PyFloat_CheckExact(settings.window.ptr())) {
            int hot = hot_by_floats(recents.ptr(), reading,
                                    PyFloat_AS_DOUBLE(settings.window.ptr()), keep, settings.max);
            if (hot >= 0) return hot == 1;
        }
        if (carried) now = nb::borrow(PyList_GET_ITEM(recents.ptr(), Py_SIZE(recents.ptr()) - 1));
    }
    if (!carried) {
        if (!now_ns)
            now = clock_reading(m);
        else
            now = nb::float_(seconds_of(*now_ns));
        if (!recents.is_valid()) recents = window_of(m, sig, hash, memo);
        if (PyList_CheckExact(recents.ptr())) {
            if (PyList_Append(recents.ptr(), now.ptr()) < 0) throw nb::python_error();
        } else {
            recents.attr("append")(now);
        }
        settings = loop_settings();
    }
    nb::object &window = settings.window;
    Py_ssize_t max = settings.max;
    Py_ssize_t keep = max < 0 ? 1 : max + 1;
    Py_ssize_t n = PyList_CheckExact(recents.ptr()) ? PyList_GET_SIZE(recents.ptr())
                                                    : PySequence_Size(recents.ptr());
    if (n < 0) throw nb::python_error();
    Py_ssize_t drop = n > keep ? n - keep : 0;
    // Clock readings and the window are floats in practice: compare them
    // without making objects; anything else goes through Python's operators.
    bool plain = PyList_CheckExact(recents.ptr()) && PyFloat_CheckExact(now.ptr()) &&
                 (PyFloat_CheckExact(window.ptr()) || PyLong_CheckExact(window.ptr()));
    if (plain) {
        double span = PyFloat_CheckExact(window.ptr()) ? PyFloat_AS_DOUBLE(window.ptr())
                                                       : PyFloat_AsDouble(window.ptr());
        double cutoff = PyFloat_AS_DOUBLE(now.ptr()) - span;
        if (cutoff == -1.0 && PyErr_Occurred()) throw nb::python_error();
        for (; drop < n; ++drop) {
            PyObject *first = PyList_GET_ITEM(recents.ptr(), drop);
            if (!PyFloat_CheckExact(first)) break;
            if (!(PyFloat_AS_DOUBLE(first) < cutoff)) goto trimmed;
        }
    }
    {
        nb::object cutoff = nb::steal(PyNumber_Subtract(now.ptr(), window.ptr()));
        if (!cutoff.is_valid()) throw nb::python_error();
        for (; drop < n; ++drop) {
            nb::object first = nb::steal(PySequence_GetItem(recents.ptr(), drop));
            if (!first.is_valid()) throw nb::python_error();
            if (!less(first, cutoff)) break;
        }
    }
trimmed:
    if (drop) {
        if (PyList_CheckExact(recents.ptr()))
            drop_front(recents.ptr(), drop);
        else if (PySequence_DelSlice(recents.ptr(), 0, drop) < 0)
            throw nb::python_error();
    }
    return n - drop > max;
}

// The function's key: the wrapper's own while the function's code is one
// that key names. A code object seen to be so is remembered in the key's
// memo (`*memo`, null when there is none for the wrapper's key).
static nb::object key_of_call(Monitor &m, WrappedCall &call, KeyMemo **memo) {
    nb::handle func = call.func;
    *memo = nullptr;
    PyObject *code = nullptr;
    if (call.sig.is_valid() && call.sig_hash != -1 && PyFunction_Check(func.ptr())) {
        *memo = memo_of(m, call.sig, call.sig_hash);
        code = PyFunction_GET_CODE(func.ptr());
        if (*memo && code && (*memo)->code.ptr() == code) return nb::borrow(call.sig);
    }
    nb::object sig = sig_key(func, call.sig);
    if (!sig.is(call.sig)) {
        *memo = nullptr;
        return sig;
    }
    // The checks run no code: the memo is still the key's.
    if (*memo && code && PyCode_Check(code) && (*memo)->sig.is(sig) &&
        key_names_code(sig.ptr(), (PyCodeObject *)code))
        (*memo)->code = nb::borrow(code);
    return sig;
}

// `key_in(set, sig, hash)`, answered at once for an empty set (the verdict
// sets mostly are) and a plain key, whose test could run no code.
static bool in_verdict_set(const nb::object &set, nb::handle sig, Py_hash_t hash) {
    PyObject *s = set.ptr();
    if (hash != -1 && s && PyAnySet_CheckExact(s) && PySet_GET_SIZE(s) == 0) return false;
    return key_in(set, sig, hash);
}

Choice should_offload(Monitor &m, WrappedCall &call, const int64_t *now_ns, KeyMemo **used) {
    ControlState &c = m.control;
    Policy policy = c.policy_code;
    if (used) *used = nullptr;
    if (policy == Policy::Off) return local(ReasonId::POLICY_OFF);
    nb::handle func = call.func;
    KeyMemo *memo;
    nb::object sig = key_of_call(m, call, &memo);
    if (used) *used = memo;
    Py_hash_t hash = sig.is(call.sig) && call.sig_hash != -1 ? call.sig_hash : plain_hash(sig);
    bool relaxed_only = false;
    if (policy == Policy::Always) {
        // no load test and no heaviness test
    } else if (policy == Policy::Loaded) {
        if (!under_pressure(m)) return local(ReasonId::NOT_OVERLOADED);
        bool strict = strict_heavy(m, func, sig, hash, memo);
        if (!strict && !relaxed_heavy(m, func, sig, hash)) return local(ReasonId::NOT_HEAVY);
        relaxed_only = !strict;
    } else if (!strict_heavy(m, func, sig, hash, memo)) {
        if (under_pressure(m) && relaxed_heavy(m, func, sig, hash))
            relaxed_only = true;
        else
            return local(ReasonId::NOT_HEAVY);
    }
    if (in_verdict_set(c.demoted, sig, hash)) return local(ReasonId::DEMOTED);
    if (relaxed_only && !in_verdict_set(c.benefit_ok, sig, hash)) return local(ReasonId::UNPROVEN);
    if (in_verdict_set(c.offload_incompatible, sig, hash)) return local(ReasonId::INCOMPATIBLE);
    // With a session open there is no cooldown (the test's own first step).
    bool session = c.ostiary.is_valid() && !c.ostiary.is_none();
    if (!session && in_cooldown(m)) return local(ReasonId::COOLDOWN);
    if (loop_hot(m, sig, hash, now_ns, memo)) return local(ReasonId::LOOP_HOT);
    return Choice{ReasonId::COUNT,
                  offload_safety(m, func, call.args(), call.kwargs(), call.is_method)};
}

// Announcement, warm-up and timing are our bookkeeping: their failure must
// not fail the user's call, so it is noted at DEBUG and the call goes on.
template <class F>
static void best_effort(const char *what, F &&step) {
    try {
        step();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        try {
            logger().attr("debug")("%s failed: %s", what, e.value());
        } catch (nb::python_error &) {}
    }
}

// The code objects of the signal handlers set in Python.
static std::vector<PyObject *> handler_codes(nb::handle signal, std::vector<nb::object> &held) {
    std::vector<PyObject *> codes;
    nb::object numbers = signal.attr("valid_signals")();
    nb::object get = signal.attr("getsignal");
    for (nb::handle number : numbers) {
        nb::object handler = get(number);
        if (PyMethod_Check(handler.ptr()))
            handler = nb::borrow(PyMethod_GET_FUNCTION(handler.ptr()));
        if (!PyFunction_Check(handler.ptr())) continue;
        nb::object code = nb::borrow(PyFunction_GET_CODE(handler.ptr()));
        codes.push_back(code.ptr());
        held.push_back(std::move(code));
    }
    return codes;
}

static bool passes_through(PyObject *exc, const std::vector<PyObject *> &codes) {
    nb::object tb = nb::steal(PyException_GetTraceback(exc));
    for (int depth = 0; tb.is_valid() && PyTraceBack_Check(tb.ptr()) && depth < 4096; ++depth) {
        PyFrameObject *frame = ((PyTracebackObject *)tb.ptr())->tb_frame;
        nb::object code = nb::steal((PyObject *)PyFrame_GetCode(frame));
        if (std::find(codes.begin(), codes.end(), code.ptr()) != codes.end()) return true;
        tb = nb::borrow((PyObject *)((PyTracebackObject *)tb.ptr())->tb_next);
    }
    return false;
}

// An exception a signal handler raised in the caller while it waited for
// the worker (a deadline's alarm), the failure itself or one it came from:
// the caller's own, which ends the wait as an interrupt does. Null if none.
static nb::object raised_by_signal_handler(const nb::python_error &e) {
    nb::object signal = nb::steal(PyImport_GetModule(nb::str("signal").ptr()));
    if (!signal.is_valid()) {
        PyErr_Clear();
        return nb::object();
    }
    std::vector<nb::object> held;
    std::vector<PyObject *> codes;
    try {
        codes = handler_codes(signal, held);
    } catch (nb::python_error &err) {
        if (!is_exception(err)) throw;
        return nb::object();
    }
    if (codes.empty()) return nb::object();
    nb::object exc = nb::borrow(e.value());
    for (int depth = 0; exc.is_valid() && !exc.is_none() && depth < 64; ++depth) {
        if (!PyExceptionInstance_Check(exc.ptr())) break;
        if (passes_through(exc.ptr(), codes)) return exc;
        PyObject *next = PyException_GetCause(exc.ptr());
        if (!next) next = PyException_GetContext(exc.ptr());
        exc = nb::steal(next);
    }
    return nb::object();
}

static nb::object as_python_error(const std::exception &e) {
    return nb::steal(PyObject_CallOneArg(PyExc_RuntimeError, nb::str(e.what()).ptr()));
}

// Times a local run on the monitor's clock, from before the decision to
// after the run. Neither end reaches Python, so the default clock is read
// without making float objects.
class Stopwatch {
public:
    explicit Stopwatch(Monitor &m)
        : clock_(m.control.clock), native_(clock_.is(control_module().monotonic)) {
        if (native_)
            start_ns_ = monotonic_ns();
        else
            start_ = call0(clock_);
    }

    double seconds() {
        if (native_) return (double)(monotonic_ns() - start_ns_) / 1e9;
        nb::object end = call0(clock_);
        if (PyFloat_CheckExact(end.ptr()) && PyFloat_CheckExact(start_.ptr()))
            return PyFloat_AS_DOUBLE(end.ptr()) - PyFloat_AS_DOUBLE(start_.ptr());
        nb::object dt = nb::steal(PyNumber_Subtract(end.ptr(), start_.ptr()));
        if (!dt.is_valid()) throw nb::python_error();
        double seconds = PyFloat_AsDouble(dt.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return seconds;
    }

    // The start's reading of the default clock, or null for another clock.
    const int64_t *started_ns() const { return native_ ? &start_ns_ : nullptr; }

private:
    nb::object clock_;  // the clock the run started on
    bool native_;  // it is the default clock
    int64_t start_ns_ = 0;
    nb::object start_;
};

// Runs the call here once `failure` sent it back. Nothing is being handled
// while it runs, so what the function raises and catches itself reads as
// plainly; what leaves it carries `failure` as its context, as it would had
// the run been inside an `except` block for it.
static nb::object run_local_after(WrappedCall &call, const nb::python_error &failure) {
    try {
        return call.run_local();
    } catch (nb::python_error &e) {
        chain_after(e.value(), failure.value());
        throw;
    }
}

nb::object dispatch_inner(Monitor &m, nb::handle self, WrappedCall &call) {
    nb::handle func = call.func, sig = call.sig, name = call.name;
    Stopwatch watch(m);
    Choice decision;
    KeyMemo *memo = nullptr;
    try {
        decision = should_offload(m, call, watch.started_ns(), &memo);
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return run_local_after(call, e);
    } catch (const std::exception &) {
        return call.run_local();
    }

    if (decision.is_local()) {
        nb::object result = call.run_local();
        // The call has run: a failure to time it must not cost its result.
        best_effort("local run timing", [&] {
            // The run may have taken the key's memo for another key.
            SecondsSeen *seen = memo && memo->sig.is(sig) ? &memo->seconds : nullptr;
            record_local_time(m, func, sig, watch.seconds(), decision.reason(), call.sig_hash,
                              seen);
        });
        return result;
    }

    Globals &g = globals();
    std::optional<RemoteTurn> turn(std::in_place);
    best_effort("offload announcement", [&] { announce_offload(m, func); });
    best_effort("ostiary warm-up start", [&] { maybe_prewarm(m); });

    nb::object failure;  // the exception that sends the call back home
    std::optional<nb::python_error> caught;
    bool raised_there = false;
    // What the call prints in the worker reaches the caller only when its
    // result stands, or when nothing runs it again here (an undo that
    // failed, an interrupt): a local re-run prints it itself.
    HeldOutput held;
    try {
        bool gpu_pressure = under_gpu_pressure(m);
        nb::object result = cloud_execute(m, self, func, call.args(), call.kwargs(), gpu_pressure,
                                          &held);
        held.release();
        // The call has run and its arguments are written back: a local
        // re-run now would apply its effects a second time, so a failure of
        // this bookkeeping is only noted.
        best_effort("offload failure reset",
                    [&] { call_method(m.control.offload_failures, g.s_pop, {sig, nb::none()}); });
        return result;
    } catch (RaisedInWorker &e) {
        raised_there = true;
        try {
            logger().attr("debug")(
                "overflow: %s() raised in the worker (%s) \u2014 running it here", name, e.value());
        } catch (nb::python_error &) {}
    } catch (CallRaised &) {
        // The function's own exception, as the plain run raises it: the
        // remote path worked.
        held.release();
        best_effort("offload failure reset",
                    [&] { call_method(m.control.offload_failures, g.s_pop, {sig, nb::none()}); });
        throw;
    } catch (UndoFailed &e) {
        // Part of the remote run's effects stayed in the caller's objects: a
        // local run would apply them a second time, so the error is the
        // caller's answer.
        held.release();
        m.control.offload_incompatible.attr("add")(sig);
        logger().attr("warning")(
            "overflow write-back for %s() could not be undone (%s) \u2014 not running it again",
            name, e.value());
        throw;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) {
            held.release();
            throw;
        }
        nb::object own = raised_by_signal_handler(e);
        if (own.is_valid()) {
            held.release();
            if (own.is(e.value())) throw;
            PyErr_SetObject((PyObject *)Py_TYPE(own.ptr()), own.ptr());
            throw nb::python_error();
        }
        caught.emplace(std::move(e));
    } catch (const RunsLocallyOnce &e) {
        held.drop();
        turn.reset();
        logger().attr("debug")("overflow ran %s() locally (%s)", name, e.what());
        return call.run_local();
    } catch (const std::exception &e) {
        failure = as_python_error(e);
    }
    held.drop();
    turn.reset();  // the local run below is the thread's own again
    if (raised_there) {
        // Everything the worker's run did is dropped; the call's outcome is
        // that of running it here, raised as plainly, with no context of
        // ours. Repeated, it keeps the function local as other failures do.
        note_offload_failure(m, sig);
        return call.run_local();
    }
    if (!caught) {
        PyErr_SetObject(PyExc_RuntimeError, failure.ptr());
        caught.emplace();
    }
    nb::handle exc = caught->value();
    if (matches(*caught, control_module().state_sync_error)) {
        m.control.offload_incompatible.attr("add")(sig);
        logger().attr("warning")("overflow write-back for %s() unsafe (%s) \u2014 running locally",
                                 name, exc);
    } else if (!matches(*caught, control_module().submit_error)) {
        nb::object cls = nb::borrow((PyObject *)Py_TYPE(exc.ptr()));
        PyObject *cname = PyObject_GetAttr(cls.ptr(), g.s_name.ptr());
        nb::object clsname = cname ? nb::steal(cname) : nb::object(nb::str("Error"));
        if (!cname) PyErr_Clear();
        if (str_equals(clsname, "SerializationError"))
            m.control.offload_incompatible.attr("add")(sig);
        else
            note_offload_failure(m, sig);
        logger().attr("warning")("cloud offload of %s() failed (%s) \u2014 running locally", name,
                                 exc);
    }
    return run_local_after(call, *caught);
}

}  // namespace exec

// A call handed over from Python with its tuple, dict and thunk already made.
class GivenCall final : public WrappedCall {
public:
    GivenCall(nb::handle func_, nb::handle args, nb::handle kwargs, nb::handle sig_,
              nb::handle name_, nb::handle thunk, bool is_method_)
        : thunk_(thunk) {
        func = func_;
        sig = sig_;
        name = name_;
        is_method = is_method_;
        args_ = nb::borrow(args);
        kwargs_ = nb::borrow(kwargs);
    }
    nb::object run_local() override { return call0(thunk_); }

protected:
    void make_args() override {}

private:
    nb::handle thunk_;
};

// Every dispatched call adds its key to the thread's set and removes it
// again, and the set is empty in between. With the key's hash known, both
// are done here when the key's home slot is free or a dummy (no resize due,
// no live key anywhere), without hashing the key twice. The set's own
// insertion may take the last dummy before a free slot along the probe
// instead; a key in its home slot is where every lookup and removal looks
// first, and fill, used and the dummies count as that insertion and removal
// leave them. Anything else is left to those operations.
static bool add_to_empty_set(PyObject *set, PyObject *key, Py_hash_t hash) {
#if PY_VERSION_HEX < 0x030C0000
    PySetObject *so = (PySetObject *)set;
    if (hash == -1 || !PySet_CheckExact(set) || so->used != 0) return false;
    setentry *entry = &so->table[(size_t)hash & (size_t)so->mask];
    if (!entry->key) {
        if ((size_t)(so->fill + 1) * 5 >= (size_t)so->mask * 3) return false;
        so->fill++;
    } else if (entry->key != _PySet_Dummy) {
        return false;
    }
    Py_INCREF(key);
    entry->key = key;
    entry->hash = hash;
    so->used++;
    return true;
#else
    (void)set, (void)key, (void)hash;
    return false;
#endif
}

static void discard_from_set(PyObject *set, PyObject *key, Py_hash_t hash) {
#if PY_VERSION_HEX < 0x030C0000
    if (hash != -1 && PySet_CheckExact(set)) {
        PySetObject *so = (PySetObject *)set;
        setentry *entry = &so->table[(size_t)hash & (size_t)so->mask];
        if (entry->key == key && entry->hash == hash) {
            entry->key = _PySet_Dummy;
            entry->hash = -1;
            so->used--;
            Py_DECREF(key);
            return;
        }
    }
#endif
    if (!PyErr_Occurred()) {
        if (PySet_Discard(set, key) < 0) PyErr_Clear();
        return;
    }
    // Keep an error in flight intact while removing the key.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (PySet_Discard(set, key) < 0) PyErr_Clear();
    PyErr_Restore(t, v, tb);
}

thread_local int exec::RemoteTurn::depth_ = 0;

nb::object dispatch(nb::handle monitor, WrappedCall &call) {
    // Made while this thread is on a call's remote path: never offloaded.
    if (RemoteTurn::active()) return call.run_local();
    Monitor &m = *nb::inst_ptr<Monitor>(monitor);
    if (call.sig_hash == -1) call.sig_hash = plain_hash(call.sig);
    if (m.interception.forward_open) dispatch_rescan(m);  // nothing to do otherwise
    nb::object stack = executing(m);
    // One insertion tells whether the key was there: a re-entrant call of a
    // function already in dispatch on this thread leaves the set as it was.
    if (add_to_empty_set(stack.ptr(), call.sig.ptr(), call.sig_hash)) {
        // added
    } else if (PySet_CheckExact(stack.ptr())) {
        Py_ssize_t before = PySet_GET_SIZE(stack.ptr());
        if (PySet_Add(stack.ptr(), call.sig.ptr()) < 0) throw nb::python_error();
        if (PySet_GET_SIZE(stack.ptr()) == before) return call.run_local();
    } else {
        if (contains(stack, call.sig)) return call.run_local();
        if (PySet_Add(stack.ptr(), call.sig.ptr()) < 0) throw nb::python_error();
    }
    struct Discard {
        PyObject *set, *key;
        Py_hash_t hash;
        ~Discard() { discard_from_set(set, key, hash); }
    } discard{stack.ptr(), call.sig.ptr(), call.sig_hash};
    return dispatch_inner(m, monitor, call);
}

namespace exec {

void bind_dispatch(nb::module_ &, MonitorClass &cls) {
    using namespace nb::literals;
    cls.def(
        "_dispatch",
        [](nb::pointer_and_handle<Monitor> self, nb::handle func, nb::handle args,
           nb::handle kwargs, nb::handle sig, nb::handle name, nb::handle thunk,
           nb::handle is_method) {
            nb::object kw = kwargs.is_none() ? nb::object(nb::dict()) : nb::borrow(kwargs);
            GivenCall call(func, args, kw, sig, name, thunk, truth(is_method));
            return dispatch(self.h, call);
        },
        "func"_a, "args"_a, "kwargs"_a, "sig"_a, "name"_a, "thunk"_a, "is_method"_a = false);
    cls.def("_executing", [](Monitor &self) { return executing(self); });
    cls.def(
        "_dispatch_inner",
        [](nb::pointer_and_handle<Monitor> self, nb::handle func, nb::handle args,
           nb::handle kwargs, nb::handle sig, nb::handle name, nb::handle thunk,
           nb::handle is_method) {
            GivenCall call(func, args, kwargs, sig, name, thunk, truth(is_method));
            return dispatch_inner(*self.p, self.h, call);
        },
        "func"_a, "args"_a, "kwargs"_a, "sig"_a, "name"_a, "thunk"_a, "is_method"_a);
    cls.def(
        "_should_offload",
        [](Monitor &self, nb::handle func, nb::handle args, nb::handle kwargs,
           nb::handle is_method) {
            GivenCall call(func, args, kwargs, nb::handle(), nb::handle(), nb::handle(),
                           truth(is_method));
            return should_offload(self, call).as_decision();
        },
        "func"_a, "args"_a, "kwargs"_a, "is_method"_a = false);
}

}  // namespace exec
}  // namespace nubera::overflow
