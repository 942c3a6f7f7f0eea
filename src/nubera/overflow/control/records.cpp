// Module settings of the overflow engine (environment readers, token lists,
// caps and defaults) and the shared decision records, built at import.
// Leans on the interpreter's float()/enum/type() so spellings match Python's.
#include "nubera/overflow/monitor.hpp"

#include <nanobind/stl/string.h>
#include "nubera/common/args.hpp"
#include "nubera/common/lazy.hpp"
#include "nubera/common/publish.hpp"
#include "nubera/common/py.hpp"

#include <structmember.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace nubera::overflow {
using namespace nb::literals;
namespace py = nubera::py;

// Set once by register_settings_and_records and never freed; every accessor below dereferences it,
// so none may run before that registration.
static ControlModule *g_module = nullptr;

ControlModule &control_module() { return *g_module; }

// The module is held through a weak reference; once it has been freed, this raises instead of
// returning a dead object.
nb::object overflow_module() {
    PyObject *m = PyWeakref_GetObject(g_module->module_ref.ptr());
    if (!m || m == Py_None) throw std::runtime_error("nubera.overflow is no longer loaded");
    return nb::borrow(m);
}

// Each read looks the attribute up on the live module, so reassigning a setting such as `_MEM_ON`
// from Python changes what every later read sees.
nb::object setting(const char *name) { return overflow_module().attr(name); }

// Prefers the module's own `logger` attribute; when the module is gone or the lookup fails, the
// lookup error is cleared and the same named logger is fetched directly from logging.
nb::object module_logger() {
    PyObject *m = PyWeakref_GetObject(g_module->module_ref.ptr());
    if (m && m != Py_None) {
        PyObject *logger = PyObject_GetAttrString(m, "logger");
        if (logger) return nb::steal(logger);
    }
    PyErr_Clear();
    return nb::module_::import_("logging").attr("getLogger")("nubera.overflow");
}

// ---- environment readers --------------------------------------------------

static nb::object env_raw(nb::handle name) { return g_module->os_environ.attr("get")(name); }

// `v == v` fails only for NaN, and the two comparisons exclude both infinities.
static bool is_finite(double v) { return v == v && v != HUGE_VAL && v != -HUGE_VAL; }

// float(raw) as the interpreter converts it; nullopt-like false on failure.
static bool parse_finite(nb::handle raw, double &out) {
    // Parses with float()'s own rules (surrounding whitespace and underscores are accepted). "inf"
    // and "nan" parse here but are refused by the finiteness test; errors other than ValueError
    // and TypeError propagate.
    PyObject *f = PyFloat_FromString(raw.ptr());
    if (!f) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return false;
        }
        throw nb::python_error();
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return is_finite(out);
}

// The range a setting's value must fall in to be used; outside it the
// default is used and one WARNING says so. Variables not listed (and the
// names callers pass to _env_float for their own settings) have no range.
struct SettingRange {
    const char *name;
    double low, high;
    bool low_open;  // the low end itself is out of range
    const char *text;
};

// Used as an upper bound, it lets any finite value pass, since infinities never reach the range
// test.
constexpr double kNoLimit = HUGE_VAL;
// The longest pause the interpreter's sleep takes (its clock counts signed
// 64-bit nanoseconds); the load sampler sleeps the sample interval.
constexpr double kSleepMax = 9223372036.0;
// Integer settings hold what the engine reads them as, a Py_ssize_t.
constexpr const char *kCount = "a count from 0 to 9223372036854775807";
constexpr const char *kCountFromOne = "a count from 1 to 9223372036854775807";
// The largest MiB count whose byte count is still a finite number.
constexpr double kPayloadMaxMb = DBL_MAX / 1048576.0;
// Searched linearly by exact name. The sample interval has no lower bound here because values
// below 0.01 are raised to 0.01 when the setting is stored.
static const SettingRange kSettingRanges[] = {
    {"NUBERA_OVERFLOW_THRESHOLD", 0, 100, true, "a number in (0, 100]"},
    {"NUBERA_OVERFLOW_SCAN_CAP", 0, kNoLimit, false, kCount},
    {"NUBERA_OVERFLOW_GLOBAL_SCAN_CAP", 0, kNoLimit, false, kCount},
    {"NUBERA_OVERFLOW_SIZE_DEPTH", 0, kNoLimit, false, kCount},
    {"NUBERA_OVERFLOW_MAX_PAYLOAD_MB", 0, kPayloadMaxMb, true,
     "a number of MiB above 0, at most about 1.7e302"},
    {"NUBERA_OVERFLOW_MIN_SECONDS", 0, kNoLimit, false, "a number of seconds >= 0"},
    {"NUBERA_OVERFLOW_COOLDOWN", 0, kNoLimit, false, "a number of seconds >= 0"},
    {"NUBERA_OVERFLOW_COOLDOWN_CAP", 0, kNoLimit, false, "a number of seconds >= 0"},
    {"NUBERA_OVERFLOW_LOOP_WINDOW", 0, kNoLimit, false, "a number of seconds >= 0"},
    {"NUBERA_OVERFLOW_LOOP_MAX", 0, kNoLimit, false, kCount},
    {"NUBERA_OVERFLOW_HOOK_DEADLINE", 0, kNoLimit, false, "a number of seconds >= 0"},
    {"NUBERA_OVERFLOW_HOOK_CALL_CAP", 0, kNoLimit, false, kCount},
    {"NUBERA_OVERFLOW_OFFLOAD_FAIL_MAX", 0, kNoLimit, false, kCount},
    {"NUBERA_OVERFLOW_PROC_RSS_MIN", 0, 100, false, "a percentage from 0 to 100"},
    {"NUBERA_OVERFLOW_MEM_ON", 0, 100, false, "a percentage from 0 to 100"},
    {"NUBERA_OVERFLOW_MEM_OFF", 0, 100, false, "a percentage from 0 to 100"},
    {"NUBERA_OVERFLOW_EFFECT_CAP", 0, kNoLimit, false, kCount},
    {"NUBERA_OVERFLOW_SAMPLE_INTERVAL", -kNoLimit, kSleepMax, false,
     "a number of seconds up to 9223372036"},
    {"NUBERA_OVERFLOW_HYSTERESIS_ON", 1, kNoLimit, false, kCountFromOne},
    {"NUBERA_OVERFLOW_HYSTERESIS_OFF", 1, kNoLimit, false, kCountFromOne},
    {"NUBERA_OVERFLOW_CPU_ON_MARGIN", 0, 100, false, "a number of points from 0 to 100"},
    {"NUBERA_OVERFLOW_CPU_OFF_MARGIN", 0, 100, false, "a number of points from 0 to 100"},
    {"NUBERA_OVERFLOW_GPU_FREE_MIN", 0, 100, false, "a percentage from 0 to 100"},
    {"NUBERA_OVERFLOW_GPU_OTHERS_MIN", 0, 100, false, "a percentage from 0 to 100"},
    {"NUBERA_OVERFLOW_GPU_COUNT", 0, kNoLimit, true, "a number > 0"},
};

// Names that are not str have no range; a failed UTF-8 conversion propagates as an error.
static const SettingRange *range_of(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    const char *text = PyUnicode_AsUTF8(name.ptr());
    if (!text) throw nb::python_error();
    for (const SettingRange &r : kSettingRanges)
        if (std::string_view(r.name) == text) return &r;
    return nullptr;
}

// Example: the threshold's open low end refuses 0 and takes 0.5 and 100, while PROC_RSS_MIN takes
// 0.
static bool in_range(const SettingRange &r, double v) {
    return (r.low_open ? v > r.low : v >= r.low) && v <= r.high;
}

// One WARNING per variable and text: settings read at every sample would
// otherwise repeat it on every sample.
static void warn_setting(nb::handle name, nb::handle raw, const char *why, nb::handle used) {
    // The key pairs the name with the raw text, so a new bad value warns again but the same one
    // warns only once for the life of the process.
    nb::object key = nb::make_tuple(name, raw);
    if (g_module->warned_settings.contains(key)) return;
    g_module->warned_settings.add(key);
    module_logger().attr("warning")("%s=%r %s: using %r instead", name, raw, why, used);
}

// Only names with this prefix warn when they have no listed range; other names passed to
// `_env_float` fall back to the default silently.
static bool own_setting(nb::handle name) {
    return nb::cast<std::string>(nb::str(name)).rfind("NUBERA_", 0) == 0;
}

// Whether a value read is used: one outside the setting's range, or beyond
// what its reader holds (`held` false), is warned about and the default used.
static bool keep_value(nb::handle name, nb::handle raw, nb::handle dflt, double v, bool held) {
    // Example: NUBERA_OVERFLOW_HYSTERESIS_ON=0 is outside [1, no limit), so it is warned about
    // with "a count from 1 to …" and the default is used. The "at most 64 bits" text is reached
    // only for an unlisted setting whose value its reader cannot hold.
    const SettingRange *range = range_of(name);
    if (held && (!range || in_range(*range, v))) return true;
    if (range || own_setting(name)) {
        std::string why = std::string("is out of range (") +
                          (range ? range->text : "a whole number of at most 64 bits") + ")";
        warn_setting(name, raw, why.c_str(), dflt);
    }
    return false;
}

// The setting as read, or nullopt-like false when it must fall back to the
// default; a text that is set but unusable is warned about. A blank value is
// taken as not set, without a warning.
static bool read_setting(nb::handle name, nb::handle raw, nb::handle dflt, double &out) {
    // The range test sees the untruncated value, so "0.5" for a count from 1 falls back to the
    // default. A blank text is silent, while "abc" or "inf" warns "is not a finite number".
    if (parse_finite(raw, out)) return keep_value(name, raw, dflt, out, true);
    bool blank = !py::truth(raw.attr("strip")());
    if (!blank && (range_of(name) || own_setting(name)))
        warn_setting(name, raw, "is not a finite number", dflt);
    return false;
}

// Falls back by returning the default object itself, of whatever type it has; a value that is read
// is always returned as a float.
static nb::object env_float_obj(nb::handle name, nb::handle dflt) {
    nb::object raw = env_raw(name);
    double v;
    if (raw.is_none() || !read_setting(name, raw, dflt, v)) return nb::borrow(dflt);
    return nb::float_(v);
}

// int()'s reading of the text, or an invalid object when int() refuses it:
// a whole number is taken digit for digit, so the largest count survives.
static nb::object exact_int(nb::handle raw) {
    // Parses as int(text, 10) does (surrounding whitespace and underscores allowed). Anything that
    // is not a str, or is refused with ValueError, gives an invalid object so the caller tries
    // float(); other errors propagate.
    if (!PyUnicode_Check(raw.ptr())) return nb::object();
    PyObject *n = PyLong_FromUnicodeObject(raw.ptr(), 10);
    if (n) return nb::steal(n);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// An integer setting holds a signed 64-bit count (the engine reads counts as
// Py_ssize_t); other spellings (4.9, 1e3) go through float() and are
// truncated toward zero.
static nb::object env_int_obj(nb::handle name, nb::handle dflt) {
    nb::object raw = env_raw(name);
    if (raw.is_none()) return nb::borrow(dflt);
    if (nb::object exact = exact_int(raw); exact.is_valid()) {
        int overflow = 0;
        // An overflow flag marks a value outside the long long range, for example
        // "9223372036854775808", which then falls back to the default with a warning.
        long long n = PyLong_AsLongLongAndOverflow(exact.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        bool held = overflow == 0;
        // The Python int itself is returned, not n, so the value is kept exactly as written.
        return keep_value(name, raw, dflt, (double)n, held) ? exact : nb::borrow(dflt);
    }
    double v;
    if (!read_setting(name, raw, dflt, v)) return nb::borrow(dflt);
    // Example: "4.9" becomes 4 and "1e3" becomes 1000, while "1e19" truncates beyond 2**63 and
    // falls back with a warning.
    double whole = std::trunc(v);
    if (!(whole >= -0x1p63 && whole < 0x1p63)) {
        keep_value(name, raw, dflt, v, false);
        return nb::borrow(dflt);
    }
    return nb::steal(PyLong_FromDouble(whole));
}

// Case-insensitive after stripping: "1", "true", "yes" and "on" are true, and every other text,
// including "", is false.
static bool truthy_text(nb::handle raw) {
    std::string s = nb::cast<std::string>(raw.attr("strip")().attr("lower")());
    return s == "1" || s == "true" || s == "yes" || s == "on";
}

// A variable that is set but not recognised gives False rather than the default; for example "Y"
// is False.
static nb::object env_bool_obj(nb::handle name, nb::handle dflt) {
    nb::object raw = env_raw(name);
    if (raw.is_none()) return nb::borrow(dflt);
    return nb::bool_(truthy_text(raw));
}

// Newlines count as commas and blank pieces are dropped; an empty variable, or one holding only
// separators, leaves the base tuple as it is. Otherwise base then extras are kept in order, the
// first occurrence winning. Example: base ("torch", "numpy") with "numpy, jax\n" gives ("torch",
// "numpy", "jax").
static nb::object env_tokens_obj(nb::handle name, nb::handle base) {
    nb::object raw = env_raw(name);
    if (raw.is_none() || !py::truth(raw)) return nb::borrow(base);
    nb::list extras;
    nb::object pieces = raw.attr("replace")("\n", ",").attr("split")(",");
    for (nb::handle piece : pieces) {
        nb::object token = piece.attr("strip")();
        if (py::truth(token)) extras.append(token);
    }
    if (nb::len(extras) == 0) return nb::borrow(base);
    nb::list kept;
    nb::set seen;
    auto keep = [&](nb::handle t) {
        if (!seen.contains(t)) {
            seen.add(t);
            kept.append(t);
        }
    };
    for (nb::handle t : base) keep(t);
    for (nb::handle t : extras) keep(t);
    return nb::tuple(kept);
}

// The default is passed as a float, so the cast always sees a float.
double env_float(const char *name, double dflt) {
    nb::object v = env_float_obj(nb::str(name), nb::float_(dflt));
    return nb::cast<double>(v);
}

bool env_bool(const char *name, bool dflt) {
    nb::object raw = env_raw(nb::str(name));
    if (raw.is_none()) return dflt;
    return truthy_text(raw);
}

// Looks only in sys.modules and never imports, so it returns None until the program itself has
// imported numpy.
nb::object loaded_numpy() {
    PyObject *mod = PyDict_GetItemString(g_module->sys_modules.ptr(), "numpy");
    return mod ? nb::borrow(mod) : nb::none();
}

nb::object loaded_torch() {
    PyObject *mod = PyDict_GetItemString(g_module->sys_modules.ptr(), "torch");
    return mod ? nb::borrow(mod) : nb::none();
}

// ---- decision records -----------------------------------------------------

static const char *const kReasonNames[] = {
    "POLICY_OFF",          "NOT_HEAVY",    "DEMOTED",  "NOT_OVERLOADED", "LOOP_HOT",  "COOLDOWN",
    "UNPICKLABLE",         "TOO_LARGE",    "LOCAL_IO", "SIDE_EFFECT",    "GENERATOR", "LIVE_CUDA",
    "UNSYNCABLE_MUTATION", "INCOMPATIBLE", "UNPROVEN", "SELF_MUTATION",  "OFFLOAD_OK"};

// Each store takes its own reference before the old slot value, if any, is released. Slots are
// zeroed by tp_alloc, so a first store releases nothing.
static void decision_store(PyObject *obj, PyObject *action, PyObject *reason) {
    // Slots of a fresh instance: written straight through their offsets.
    PyObject **a = (PyObject **)((char *)obj + g_module->decision_action_offset);
    PyObject **r = (PyObject **)((char *)obj + g_module->decision_reason_offset);
    Py_INCREF(action);
    Py_XSETREF(*a, action);
    Py_INCREF(reason);
    Py_XSETREF(*r, reason);
}

// Allocated without calling __init__, so the Action and Reason type checks are skipped; callers
// must pass members of both enums.
static nb::object new_decision(nb::handle action, nb::handle reason) {
    PyTypeObject *tp = (PyTypeObject *)g_module->decision_type.ptr();
    PyObject *obj = tp->tp_alloc(tp, 0);
    if (!obj) throw nb::python_error();
    decision_store(obj, action.ptr(), reason.ptr());
    return nb::steal(obj);
}

nb::object make_local(nb::handle reason) { return new_decision(g_module->action_local, reason); }

// Reads the offset from the member descriptor that __slots__ creates; decision_store writes
// through this offset. Anything else found under that name stops registration.
static Py_ssize_t slot_offset(nb::handle cls, const char *name) {
    nb::object descr = cls.attr(name);
    if (Py_TYPE(descr.ptr()) != &PyMemberDescr_Type)
        throw std::runtime_error("Decision slots are not member descriptors");
    return ((PyMemberDescrObject *)descr.ptr())->d_member->offset;
}

// Each member's own meaning, so help() and the stubs show one line for a
// member instead of repeating its class's whole docstring.
struct MemberDoc {
    const char *name, *doc;
};
static const MemberDoc kActionDocs[] = {
    {"OFFLOAD", "The call runs on a remote worker; its changed arguments are written back."},
    {"LOCAL", "The call runs in this process, as without the engine."},
};
static const MemberDoc kReasonDocs[] = {
    {"POLICY_OFF", "The monitor's policy is \"off\"."},
    {"NOT_HEAVY", "The function does not pass the heaviness test the policy asks for."},
    {"DEMOTED", "A local run of the function was shorter than the minimum time."},
    {"NOT_OVERLOADED", "Policy \"loaded\" and the machine is not under sustained load."},
    {"LOOP_HOT", "The function was an offload candidate too often in a short window."},
    {"COOLDOWN", "The remote session is unavailable until its retry time."},
    {"UNPICKLABLE", "The function's closure or an argument cannot be serialised."},
    {"TOO_LARGE", "The estimated size of the arguments is above the payload cap."},
    {"LOCAL_IO", "The function's source reads local files."},
    {"SIDE_EFFECT", "The function, or user code it calls, has side effects."},
    {"GENERATOR", "A generator, coroutine or asynchronous generator function."},
    {"LIVE_CUDA", "The arguments or the closure hold a live GPU tensor."},
    {"UNSYNCABLE_MUTATION", "A changed argument's state could not be written back."},
    {"INCOMPATIBLE", "The function has no source text, or failed remotely before."},
    {"UNPROVEN", "Only the relaxed heaviness test passed and no local run was long enough yet."},
    {"SELF_MUTATION", "The function changes attributes of its first parameter."},
    {"OFFLOAD_OK", "Every test passed: the call may run on a remote worker."},
};

// Gives each named member its own __doc__.
template <size_t N>
static void describe_members(nb::handle cls, const MemberDoc (&docs)[N]) {
    for (const MemberDoc &d : docs) nb::setattr(cls.attr(d.name), "__doc__", nb::str(d.doc));
}

static void build_records(nb::module_ &m) {
    nb::object enum_cls = nb::module_::import_("enum").attr("Enum");
    nb::object modname = m.attr("__name__");

    nb::list actions;
    actions.append(nb::make_tuple("OFFLOAD", "offload"));
    actions.append(nb::make_tuple("LOCAL", "local"));
    // The functional Enum API with a module and qualname, so the class reports and pickles under
    // this module's name.
    nb::object action = enum_cls("Action", actions, "module"_a = modname, "qualname"_a = "Action");
    action.attr(
        "__doc__") = "Where a call runs, the action of a Decision.\n\n"
                     "OFFLOAD: on a remote worker; the call's changed arguments are written back.\n"
                     "LOCAL: in this process, as without the engine.\n\n"
                     "Raises ValueError when looked up by a value that is neither.";
    m.attr("Action") = action;

    nb::list reasons;
    // Each value is the lowercase name, for example LOOP_HOT becomes "loop_hot". The order of
    // kReasonNames must follow ReasonId, because cm.reasons is filled by position further down.
    for (const char *name : kReasonNames) {
        std::string value(name);
        for (char &c : value) c = (char)std::tolower((unsigned char)c);
        reasons.append(nb::make_tuple(name, nb::str(value.c_str())));
    }
    nb::object reason_cls = enum_cls("Reason", reasons, "module"_a = modname,
                                     "qualname"_a = "Reason");
    reason_cls.attr("__doc__") =
        "Why a call runs where it does, the reason of a Decision: the first test that\n"
        "kept the call local, or OFFLOAD_OK when every test passed.\n\n"
        "POLICY_OFF: the monitor's policy is \"off\".\n"
        "NOT_HEAVY: the function does not pass the heaviness test the policy asks for.\n"
        "DEMOTED: a local run of the function was shorter than the minimum time.\n"
        "NOT_OVERLOADED: policy \"loaded\" and the machine is not under sustained load.\n"
        "LOOP_HOT: the function was an offload candidate too often in a short window\n"
        "(NUBERA_OVERFLOW_LOOP_MAX times within NUBERA_OVERFLOW_LOOP_WINDOW seconds).\n"
        "COOLDOWN: the remote session is unavailable until its retry time.\n"
        "UNPICKLABLE: the function's closure or an argument cannot be serialised.\n"
        "TOO_LARGE: the estimated size of the arguments is above the payload cap.\n"
        "LOCAL_IO: the function's source reads local files.\n"
        "SIDE_EFFECT: the function, or user code it calls, has side effects.\n"
        "GENERATOR: a generator, coroutine or asynchronous generator function.\n"
        "LIVE_CUDA: the arguments or the closure hold a live GPU tensor.\n"
        "UNSYNCABLE_MUTATION: an argument (or a method's object) whose changed state\n"
        "could not be written back.\n"
        "INCOMPATIBLE: the function has no source text, or failed remotely before.\n"
        "UNPROVEN: only the relaxed heaviness test passed and no local run has yet\n"
        "lasted the minimum time.\n"
        "SELF_MUTATION: the function changes attributes of its first parameter.\n"
        "OFFLOAD_OK: the call may run on a remote worker.\n\n"
        "Raises ValueError when looked up by an unknown value.";
    m.attr("Reason") = reason_cls;
    describe_members(action, kActionDocs);
    describe_members(reason_cls, kReasonDocs);

    // Decision: a plain slotted class; its __init__ is a C++ function bound
    // as an instance method so that `Decision(a, r)` stores both slots.
    // A text or None for either field would make a decision unequal to every
    // one the monitor makes: refused naming the field.
    nb::object init = nb::cpp_function(
        [action, reason_cls](nb::handle self, nb::handle given_action, nb::handle given_reason) {
            args::instance_of(given_action, action, "action", "an Action");
            args::instance_of(given_reason, reason_cls, "reason", "a Reason");
            nb::setattr(self, "action", given_action);
            nb::setattr(self, "reason", given_reason);
        },
        nb::name("__init__"), "self"_a, "action"_a.none(), "reason"_a.none(),
        nb::sig("def __init__(self, action: Action, reason: Reason) -> None"));
    // Two decisions are equal when both fields are, as with a data class;
    // the hash follows so that equal decisions meet in a set or as keys.
    auto fields_of = [](nb::handle d) {
        // A missing slot reads as None, so an instance made without __init__ still compares and
        // hashes without an AttributeError.
        return nb::make_tuple(nb::getattr(d, "action", nb::none()),
                              nb::getattr(d, "reason", nb::none()));
    };
    nb::object eq = nb::cpp_function(
        [fields_of](nb::handle self, nb::handle other) -> nb::object {
            // Only an instance of exactly the same class compares by fields; anything else gets
            // NotImplemented, so Python tries the other operand and then falls back to identity.
            if (!Py_IS_TYPE(other.ptr(), Py_TYPE(self.ptr()))) return nb::borrow(Py_NotImplemented);
            return nb::bool_(fields_of(self).equal(fields_of(other)));
        },
        nb::name("__eq__"), "self"_a, "other"_a.none());
    // Hashes the same tuple that equality compares, so equal decisions hash alike.
    nb::object hash = nb::cpp_function(
        [fields_of](nb::handle self) { return nb::hash(fields_of(self)); }, nb::name("__hash__"),
        "self"_a);
    nb::object repr = nb::cpp_function(
        [](nb::handle self) {
            nb::object action = nb::getattr(self, "action", nb::none());
            nb::object reason = nb::getattr(self, "reason", nb::none());
            // Example: Action.LOCAL is shown through str() as "Action.LOCAL", while None is shown
            // through repr() as "None".
            auto shown = [](nb::handle v) {
                // A member reads as it is written: Action.LOCAL.
                return nb::isinstance(v, nb::module_::import_("enum").attr("Enum")) ? nb::str(v)
                                                                                    : nb::repr(v);
            };
            return nb::str("Decision(action={}, reason={})").format(shown(action), shown(reason));
        },
        nb::name("__repr__"), "self"_a);
    nb::dict ns;
    // Slots only, so instances have no __dict__ and the two member descriptors read by slot_offset
    // exist.
    ns["__slots__"] = nb::make_tuple("action", "reason");
    ns["__init__"] = publish::method(init, modname, "Decision.__init__");
    // A builtin function does not bind to an instance on its own; the instance-method wrapper
    // makes it receive self.
    ns["__eq__"] = nb::steal(PyInstanceMethod_New(eq.ptr()));
    ns["__hash__"] = nb::steal(PyInstanceMethod_New(hash.ptr()));
    ns["__repr__"] = nb::steal(PyInstanceMethod_New(repr.ptr()));
    ns["__module__"] = modname;
    ns["__qualname__"] = "Decision";
    ns["__doc__"] =
        "Where one call runs (action) and why (reason): what the monitor decided for it.\n\n"
        "action: an Action, OFFLOAD or LOCAL.\n"
        "reason: a Reason, the first test that decided.\n\n"
        "Two decisions are equal when their actions and reasons are.\n"
        "Raises TypeError for missing arguments.";
    nb::object builtins_type = nb::borrow((PyObject *)&PyType_Type);
    // Made by calling type(name, bases, namespace), so Decision is an ordinary class created at
    // runtime.
    nb::object decision = builtins_type(
        "Decision", nb::make_tuple(nb::borrow((PyObject *)&PyBaseObject_Type)), ns);
    m.attr("Decision") = decision;

    ControlModule &cm = *g_module;
    cm.action_offload = action.attr("OFFLOAD");
    cm.action_local = action.attr("LOCAL");
    // One member per ReasonId, indexed by position in kReasonNames.
    for (int i = 0; i < (int)ReasonId::COUNT; ++i) cm.reasons[i] = reason_cls.attr(kReasonNames[i]);
    cm.decision_type = decision;
    cm.decision_action_offset = slot_offset(decision, "action");
    cm.decision_reason_offset = slot_offset(decision, "reason");

    m.def(
        "_local", [](nb::handle reason) { return make_local(reason); }, "reason"_a.none(),
        "A new local decision with the given reason.");
    // One shared OFFLOAD_OK decision, published as `_OFFLOAD`, rather than a new record for each
    // offload.
    cm.offload = new_decision(cm.action_offload, cm.reasons[(int)ReasonId::OFFLOAD_OK]);
    m.attr("_OFFLOAD") = cm.offload;

    // Both derive from Exception, so handlers that catch only `Exception` also catch them.
    cm.state_sync_error = py::new_exception(
        m, "_StateSyncError", PyExc_Exception,
        "The changed state of a returned argument cannot be written back.");
    cm.submit_error = py::new_exception(
        m, "_SubmitError", PyExc_Exception,
        "A call could not be submitted: no client session is available.");
}

// ---- settings -------------------------------------------------------------

static const char *const kHeavyLibs[] = {"torch",
                                         "tensorflow",
                                         "jax",
                                         "numpy",
                                         "pandas",
                                         "sklearn",
                                         "scipy",
                                         "transformers",
                                         "cv2",
                                         "xgboost",
                                         "lightgbm",
                                         "PIL",
                                         "diffusers",
                                         "keras",
                                         "cupy",
                                         "numba",
                                         "polars",
                                         "onnxruntime",
                                         "vllm",
                                         "accelerate",
                                         "sentence_transformers",
                                         "timm",
                                         "catboost",
                                         "statsmodels",
                                         "librosa",
                                         "faiss",
                                         "lightning",
                                         "pytorch_lightning",
                                         "torchvision",
                                         "torchaudio",
                                         "ultralytics",
                                         "kornia",
                                         "skimage",
                                         "spacy",
                                         "gensim",
                                         "open3d",
                                         "trimesh"};
static const char *const kComputeTokens[] = {
    "@",           ".dot(",      ".matmul(",        ".einsum(",      ".solve(",
    ".svd(",       ".inv(",      ".cuda(",          ".to(",          "device=",
    ".fit(",       ".train(",    ".backward(",      ".forward(",     ".predict(",
    ".transform(", ".generate(", ".encode(",        ".lstsq(",       ".eig(",
    ".eigh(",      ".qr(",       ".cholesky(",      ".fft(",         ".ifft(",
    ".conv(",      ".conv2d(",   ".fit_transform(", ".partial_fit(", ".cluster(",
    ".simulate(",  ".minimize("};
static const char *const kNameTokens[] = {
    "train",     "fit",      "embed",    "inference",   "forward",   "encode",
    "generate",  "simulate", "render",   "compute",     "optimize",  "backprop",
    "matmul",    "solve",    "predict",  "evaluate",    "transform", "cluster",
    "detect",    "segment",  "classify", "reconstruct", "denoise",   "convolve",
    "featurize", "tokenize", "finetune", "pretrain",    "distill",   "benchmark"};
static const char *const kLocalReadTokens[] = {
    "open(", ".read_csv(", ".read_parquet(", "np.load(", ".read_text(", ".read_bytes(",
    "glob.glob(", "os.listdir(", ".imread(", "loadtxt(", ".read_json(", ".read_excel(",
    ".read_feather(", ".read_hdf(", ".read_pickle(", "Image.open(", "torchaudio.load(",
    "librosa.load(", "sf.read(", ".from_file(", "read_image(", ".scandir(",
    // numpy and standard-library readers (and archive or table modules that
    // open files), also when spelled through `numpy.` or imported by name.
    "numpy.load(", "genfromtxt(", "fromfile(", "memmap(", "pickle.load(", "zipfile.", "ZipFile(",
    "tarfile.", "csv."};
static const char *const kSideEffectTokens[] = {
    "torch.save(", "np.save(", "np.savez(", "np.savetxt(", ".savetxt(", ".to_csv(", ".to_parquet(",
    ".to_pickle(", ".to_feather(", ".to_hdf(", ".to_sql(", ".to_json(", ".to_excel(",
    ".write_text(", ".write_bytes(", ".tofile(", ".dump(", "pickle.dump(", "json.dump(",
    "yaml.dump(", ".imwrite(", ".savefig(", ".save(", "os.makedirs(", "os.mkdir(", "os.remove(",
    "os.rmdir(", "os.unlink(", "os.rename(", "os.replace(", "shutil.", "requests.", "httpx.",
    "urllib.request", "subprocess.", ".execute(", ".executemany(", ".commit(", "global ",
    "nonlocal ", "wandb.log", "mlflow.log", ".add_scalar(", ".add_image(", "SummaryWriter",
    ".put_object(", ".upload_file(", ".download_file(", ".log_metric(", ".log_artifact(", "boto3.",
    ".sendall(", ".publish(",
    // numpy and standard-library writers not caught by the forms above.
    ".savez(", "savez_compressed(", ".writerow(", ".writerows(",
    // Effects outside the process in their common spellings: files written,
    // made or changed, programs run, sockets, shared memory and databases
    // (the worker stops the rest before they happen).
    "FileIO(", "FileHandler(", "mkstemp(", "mkdtemp(", "TemporaryFile(", "TemporaryDirectory(",
    "os.symlink(", "os.link(", "os.truncate(", "os.chmod(", "os.system(", "os.spawn", "os.exec",
    "os.posix_spawn", "check_output(", "check_call(", "socket.", "create_connection(",
    "SharedMemory(", "sqlite3.connect("};
static const char *const kGpuTokens[] = {
    ".cuda(",       ".to('cuda",    ".to(\"cuda",   "device=\"cuda",
    "device='cuda", "torch.cuda",   "DataParallel", "DistributedDataParallel",
    "load_in_8bit", "load_in_4bit", "bitsandbytes", "flash_attn",
    "xformers",     "cupy.",        "jax.device"};
// Not read from the environment, unlike the token tables; it is published unchanged as a
// frozenset.
static const char *const kReserved[] = {
    "gpu",     "gpu_count",      "cpu",       "memory", "provider",
    "timeout", "python_version", "workspace", "spot",   "pip_packages"};

template <size_t N>
static nb::tuple str_tuple(const char *const (&items)[N]) {
    nb::list out;
    for (const char *s : items) out.append(nb::str(s));
    return nb::tuple(out);
}

// The payload cap in bytes from a MiB count; a count too large to give a
// finite byte count falls back to the 256 MiB default.
nb::object payload_bytes_from_mb(double mb) {
    // Example: 256 MiB gives 268435456 bytes and 1.5 MiB gives 1572864. The product is truncated
    // toward zero before it becomes an int.
    double bytes = mb * 1024.0 * 1024.0;
    if (!is_finite(bytes)) bytes = 256.0 * 1024.0 * 1024.0;
    return nb::steal(PyLong_FromDouble(std::trunc(bytes)));
}

// The module attribute holds the base table, extended by the variable's tokens when the variable
// is set.
static void read_tokens(nb::module_ &m, const char *attr, const char *env, nb::handle base) {
    m.attr(attr) = env_tokens_obj(nb::str(env), base);
}

// The memory gate switches off below where it switched on: a release level
// above the trigger would leave it flapping. The default, or the trigger
// when even the default is above it, is used instead.
static void keep_memory_band(nb::module_ &m) {
    // Example: MEM_ON=70 with MEM_OFF unset gives 80 > 70, so 70 is used with a warning; MEM_ON=85
    // with MEM_OFF=90 gives 80. An equal pair is left alone.
    double on = nb::cast<double>(m.attr("_MEM_ON"));
    double off = nb::cast<double>(m.attr("_MEM_OFF"));
    if (off <= on) return;
    nb::object used = nb::float_(80.0 <= on ? 80.0 : on);
    nb::object raw = env_raw(nb::str("NUBERA_OVERFLOW_MEM_OFF"));
    if (raw.is_none()) raw = nb::str("80.0");  // the default itself is above the trigger
    std::string why = "is above NUBERA_OVERFLOW_MEM_ON (" +
                      nb::cast<std::string>(nb::repr(m.attr("_MEM_ON"))) + ")";
    warn_setting(nb::str("NUBERA_OVERFLOW_MEM_OFF"), raw, why.c_str(), used);
    m.attr("_MEM_OFF") = used;
}

void register_settings_and_records(nb::module_ &m) {
    // Never deleted, so the pointer behind control_module() stays valid for the whole process.
    g_module = new ControlModule();  // lives as long as the process
    ControlModule &cm = *g_module;
    // A weak reference, so this state does not keep the module alive; overflow_module checks it
    // before each use.
    cm.module_ref = nb::steal(PyWeakref_NewRef(m.ptr(), nullptr));
    if (!cm.module_ref.is_valid()) throw nb::python_error();
    nb::module_ os = nb::module_::import_("os");
    cm.os_environ = os.attr("environ");
    cm.sys_modules = nb::module_::import_("sys").attr("modules");
    // Starts empty at registration, so each variable and text pair can warn once from here on.
    cm.warned_settings = nb::set();

    // Standard modules and typing names the module re-exports: those the
    // rest of the import does not load anyway are imported at their first
    // lookup (ast, inspect and logging cost more than the whole module).
    for (const char *name : {"ast", "atexit", "enum", "inspect", "logging", "os", "sys", "textwrap",
                             "threading", "time", "types", "warnings"}) {
        std::string_view n(name);
        bool deferred = n == "ast" || n == "inspect" || n == "logging" || n == "textwrap" ||
                        n == "warnings";
        if (!deferred) {
            m.attr(name) = nb::module_::import_(name);
            continue;
        }
        lazy::add(m, {name},
                  [name](nb::handle) { return lazy::Made{{name, nb::module_::import_(name)}}; });
    }
    lazy::add(m, {"Any", "Callable", "Dict", "List", "Optional", "Set", "Tuple"}, [](nb::handle) {
        nb::module_ typing = nb::module_::import_("typing");
        lazy::Made names;
        for (const char *name : {"Any", "Callable", "Dict", "List", "Optional", "Set", "Tuple"})
            names.emplace_back(name, typing.attr(name));
        return names;
    });

    lazy::add(m, {"logger"}, [](nb::handle) {
        return lazy::Made{
            {"logger", nb::module_::import_("logging").attr("getLogger")("nubera.overflow")}};
    });
    m.attr("_DEFAULT_API_URL") = "https://api.nubera.dev";
    // A fresh object() sentinel, meaningful only by identity.
    cm.unset = nb::steal(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
    m.attr("_UNSET") = cm.unset;

    m.def(
        "_is_finite", [](double v) { return is_finite(v); }, "val"_a,
        "True when the value is neither NaN nor an infinity.");
    m.def("_env_float", &env_float_obj, "name"_a, "default"_a,
          "The variable as a finite float, else the default unchanged.");
    m.def("_env_int", &env_int_obj, "name"_a, "default"_a,
          "The variable as an integer (truncated toward zero), else the default unchanged.");
    m.def("_env_bool", &env_bool_obj, "name"_a, "default"_a,
          "The variable as a truth value, else the default unchanged.");
    m.def("_env_tokens", &env_tokens_obj, "name"_a, "base"_a,
          "The base tokens extended by the variable's comma or newline separated tokens.");

    read_tokens(m, "_HEAVY_LIBS", "NUBERA_OVERFLOW_HEAVY_LIBS", str_tuple(kHeavyLibs));
    read_tokens(m, "_COMPUTE_TOKENS", "NUBERA_OVERFLOW_COMPUTE_TOKENS", str_tuple(kComputeTokens));
    read_tokens(m, "_NAME_TOKENS", "NUBERA_OVERFLOW_NAME_TOKENS", str_tuple(kNameTokens));
    read_tokens(m, "_LOCAL_READ_TOKENS", "NUBERA_OVERFLOW_LOCAL_READ_TOKENS",
                str_tuple(kLocalReadTokens));
    read_tokens(m, "_SIDE_EFFECT_TOKENS", "NUBERA_OVERFLOW_SIDE_EFFECT_TOKENS",
                str_tuple(kSideEffectTokens));
    m.attr("_RESERVED") = nb::frozenset(str_tuple(kReserved));
    read_tokens(m, "_GPU_SRC_TOKENS", "NUBERA_OVERFLOW_GPU_TOKENS", str_tuple(kGpuTokens));
    nb::set roots;
    // Only the first dotted part counts, so an extra entry "torch.nn" adds the root "torch".
    for (nb::handle lib : m.attr("_HEAVY_LIBS")) roots.add(lib.attr("split")(".", 1)[0]);
    m.attr("_HEAVY_ROOTS") = nb::frozenset(roots);
    // Types, not instances: a tuple in the form isinstance() accepts, with NoneType taken from
    // None.
    m.attr("_IMMUTABLE_ATOMS") = nb::make_tuple(
        nb::borrow((PyObject *)&PyLong_Type), nb::borrow((PyObject *)&PyFloat_Type),
        nb::borrow((PyObject *)&PyComplex_Type), nb::borrow((PyObject *)&PyBool_Type),
        nb::borrow((PyObject *)&PyUnicode_Type), nb::borrow((PyObject *)&PyBytes_Type),
        nb::borrow((PyObject *)Py_TYPE(Py_None)));

    auto int_setting = [&](const char *attr, const char *env, long long dflt) {
        m.attr(attr) = env_int_obj(nb::str(env), nb::int_(dflt));
    };
    auto float_setting = [&](const char *attr, const char *env, double dflt) {
        m.attr(attr) = env_float_obj(nb::str(env), nb::float_(dflt));
    };
    int_setting("_CONTAINER_SCAN_CAP", "NUBERA_OVERFLOW_SCAN_CAP", 4096);
    int_setting("_GLOBAL_SCAN_CAP", "NUBERA_OVERFLOW_GLOBAL_SCAN_CAP", 512);
    int_setting("_SIZE_DEPTH", "NUBERA_OVERFLOW_SIZE_DEPTH", 4);
    // The range check happens in env_float_obj; the MiB count is then turned into bytes.
    m.attr("_MAX_PAYLOAD_BYTES_DEFAULT") = payload_bytes_from_mb(nb::cast<double>(
        env_float_obj(nb::str("NUBERA_OVERFLOW_MAX_PAYLOAD_MB"), nb::float_(256.0))));
    float_setting("_MIN_SECONDS_DEFAULT", "NUBERA_OVERFLOW_MIN_SECONDS", 2.0);
    float_setting("_COOLDOWN_BASE_DEFAULT", "NUBERA_OVERFLOW_COOLDOWN", 30.0);
    float_setting("_COOLDOWN_CAP_DEFAULT", "NUBERA_OVERFLOW_COOLDOWN_CAP", 600.0);
    float_setting("_LOOP_HOT_WINDOW", "NUBERA_OVERFLOW_LOOP_WINDOW", 20.0);
    int_setting("_LOOP_HOT_MAX", "NUBERA_OVERFLOW_LOOP_MAX", 3);
    float_setting("_HOOK_DEADLINE", "NUBERA_OVERFLOW_HOOK_DEADLINE", 8.0);
    int_setting("_HOOK_CALL_CAP", "NUBERA_OVERFLOW_HOOK_CALL_CAP", 20000);
    int_setting("_OFFLOAD_FAIL_MAX", "NUBERA_OVERFLOW_OFFLOAD_FAIL_MAX", 3);
    // Fixed defaults only: reduce_gpu_pressure reads the matching environment variables on every
    // call, with these as their defaults.
    m.attr("_GPU_FREE_MIN") = nb::float_(8.0);
    m.attr("_GPU_OTHERS_MIN") = nb::float_(60.0);
    float_setting("_PROC_RSS_MIN", "NUBERA_OVERFLOW_PROC_RSS_MIN", 25.0);
    float_setting("_MEM_ON", "NUBERA_OVERFLOW_MEM_ON", 90.0);
    float_setting("_MEM_OFF", "NUBERA_OVERFLOW_MEM_OFF", 80.0);
    // Must run after both memory settings are stored, since it reads and may replace `_MEM_OFF`.
    keep_memory_band(m);
    int_setting("_EFFECT_VISIT_CAP", "NUBERA_OVERFLOW_EFFECT_CAP", 500);
    double interval = nb::cast<double>(
        env_float_obj(nb::str("NUBERA_OVERFLOW_SAMPLE_INTERVAL"), nb::float_(0.25)));
    // Example: "0" or "-3" (the range allows both) becomes 0.01, and "0.5" stays 0.5.
    m.attr("_SAMPLE_INTERVAL") = nb::float_(interval > 0.01 ? interval : 0.01);
    // With the default 0.25 s interval, four hot samples in a row, about one second, switch the
    // gate on in its hysteresis step.
    int_setting("_HYST_ON", "NUBERA_OVERFLOW_HYSTERESIS_ON", 4);
    int_setting("_HYST_OFF", "NUBERA_OVERFLOW_HYSTERESIS_OFF", 4);
    float_setting("_CPU_ON_MARGIN", "NUBERA_OVERFLOW_CPU_ON_MARGIN", 5.0);
    float_setting("_CPU_OFF_MARGIN", "NUBERA_OVERFLOW_CPU_OFF_MARGIN", 15.0);

    // Runs last, after every setting is stored on the module.
    build_records(m);
}

void register_submodule_search(nb::module_ &m);

void register_library_lookups(nb::module_ &m) {
    register_submodule_search(m);
    // Both lookups only report what the program has already imported; neither triggers an import.
    m.def("_torch", &loaded_torch, "The torch module when the program has imported it, else None.");
    m.def("_numpy", &loaded_numpy, "The numpy module when the program has imported it, else None.");
}

}  // namespace nubera::overflow
