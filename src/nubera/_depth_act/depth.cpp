// DepthController: a plain Python class whose methods are C++ functions and
// whose state lives in the instance dict, so callers and tests see ordinary
// attributes. Arithmetic goes through the interpreter's number protocol so a
// caller's clock may return any number type.
#include "depth.hpp"

#include "nubera/common/args.hpp"

#include <nanobind/stl/string.h>

namespace nubera::depth_act {
namespace nb = nanobind;
using namespace nb::literals;

namespace {

constexpr long long kMinWaveParts = 4;
constexpr long long kSamplesPerDepth = 2;
constexpr double kEps = 0.05;
constexpr double kGrow = 1.5;
// A wave whose clock stood still still yields a finite goodput.
constexpr double kShortestWave = 1e-6;

// Takes ownership of a new reference from a C API call. A null result means the interpreter
// already holds an exception, which is raised as python_error.
nb::object number(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object to_int(nb::handle value) { return number(PyNumber_Long(value.ptr())); }

// Compares with the interpreter's own >, so a clock that returns an int, a float or another number
// type is compared as Python would compare it. An exception from the comparison propagates.
bool greater(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool greater_equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// On a tie both larger and smaller return `a`.
nb::object larger(nb::object a, nb::object b) { return greater(b, a) ? b : a; }
nb::object smaller(nb::object a, nb::object b) { return greater(a, b) ? b : a; }

// Imports the extension by its dotted name to reach the `time` module that register_depth stored
// on it. The default clock is looked up there at each construction, so replacing that attribute
// changes the clock of controllers made afterwards.
nb::object this_module() {
    PyObject *mod = PyImport_ImportModule("nubera._depth_act");
    if (!mod) throw nb::python_error();
    return nb::steal(mod);
}

// What the bounds and sizes are read as: int() of the value.
constexpr const char *kIntLike = "a number or text that int() reads";

// int(value) held in 64 bits, never below `low`.
nb::object bounded_int(nb::handle value, const char *name, long long low) {
    // int() comes first (a float is truncated, a numeric text is read), then a refusal at 2**63 or
    // more. A value below -2**63 reads as the smallest long long, which std::max lifts to `low`.
    // Example: floor=0.9 gives int 0, which is raised to 1.
    nb::object n = args::int_conversion(value, name, kIntLike);
    return nb::int_(std::max(low, args::below_2_63(n, name)));
}

void init(nb::handle self, nb::handle floor, nb::handle cap, nb::handle clock) {
    // Floor is read before cap because cap's lower bound is the floor already raised. Example:
    // floor=8, cap=3 gives cap 8, and the controller starts frozen.
    nb::object lo = bounded_int(floor, "floor", 1);
    nb::object hi = bounded_int(cap, "cap", nb::cast<long long>(lo));
    // The clock is checked before any attribute is set, so a refused clock leaves the instance
    // without state.
    args::optional_callable(clock, "clock");
    nb::setattr(self, "floor", lo);
    nb::setattr(self, "cap", hi);
    // A clock that is None, or whose truth value is false, gives way to time.monotonic read from
    // the module.
    if (clock.is_valid() && !clock.is_none() && nb::bool_(nb::borrow(clock)))
        nb::setattr(self, "_clock", clock);
    else
        nb::setattr(self, "_clock", this_module().attr("time").attr("monotonic"));
    nb::setattr(self, "_target", lo);
    // With cap not above floor there is nothing to climb, so record() returns at once from the
    // start.
    nb::setattr(self, "_frozen", nb::bool_(!greater(hi, lo)));
    // None marks that no depth has been judged yet, so the first judgment always counts as better.
    nb::setattr(self, "_ref_goodput", nb::none());
    nb::setattr(self, "_best_target", lo);
    nb::setattr(self, "_wave_t0", nb::none());
    nb::setattr(self, "_wave_bytes", nb::int_(0));
    nb::setattr(self, "_wave_parts", nb::int_(0));
    // Set by _grow, so the first wave closed after the target changes is dropped rather than
    // sampled.
    nb::setattr(self, "_discard_next", nb::bool_(false));
    nb::setattr(self, "_samples", nb::list());
    // Starts with the floor and gains one entry per judgment: the target in force after it.
    nb::list trajectory;
    trajectory.append(lo);
    nb::setattr(self, "trajectory", trajectory);
}

bool truth(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// next = min(cap, max(int(target * 1.5), target + 1)). A target of 1 gives max(1, 2) = 2, and 4
// gives 6. A target of 7 with cap 9 gives int(10.5) = 10, cut to 9. A target already at cap
// freezes the controller instead and stays put.
void grow(nb::handle self) {
    nb::object target = self.attr("_target");
    nb::object cap = self.attr("cap");
    if (greater_equal(target, cap)) {
        nb::setattr(self, "_frozen", nb::bool_(true));
        return;
    }
    nb::object scaled = to_int(number(PyNumber_Multiply(target.ptr(), nb::float_(kGrow).ptr())));
    nb::object next = larger(scaled, number(PyNumber_Add(target.ptr(), nb::int_(1).ptr())));
    nb::setattr(self, "_target", smaller(next, cap));
    // Goodputs measured at the old target are dropped so they are not mixed into the new target's
    // minimum.
    nb::setattr(self, "_discard_next", nb::bool_(true));
    nb::setattr(self, "_samples", nb::list());
}

// Judges the goodput of the current target against the reference. At or above ref * 1.05, the
// target becomes the best so far, the goodput becomes the new reference, and the controller grows.
// Below it, the target falls back to the best one and the controller freezes for good. Example:
// with ref 100.0, a goodput of 104.0 ends the climb.
void observe(nb::handle self, nb::handle goodput) {
    nb::object ref = self.attr("_ref_goodput");
    bool better = ref.is_none();
    if (!better) {
        nb::object bar = number(PyNumber_Multiply(ref.ptr(), nb::float_(1.0 + kEps).ptr()));
        better = greater_equal(goodput, bar);
    }
    if (better) {
        nb::setattr(self, "_best_target", self.attr("_target"));
        nb::setattr(self, "_ref_goodput", goodput);
        // Called through the attribute, so a _grow defined on a subclass or set on the instance is
        // the one run.
        self.attr("_grow")();
    } else {
        nb::setattr(self, "_target", self.attr("_best_target"));
        nb::setattr(self, "_frozen", nb::bool_(true));
    }
    // Appended after the change, so an entry repeats when _grow froze the controller at cap.
    nb::list(self.attr("trajectory")).append(self.attr("_target"));
}

// Closes the wave when enough parts have finished; returns its goodput,
// or an invalid object while the wave is still open.
nb::object close_wave_if_full(nb::handle self, nb::handle now) {
    long long parts = nb::cast<long long>(self.attr("_wave_parts"));
    // Wave length in parts: a target of 2 gives 4, a target of 10 gives 10.
    long long wave = std::max(kMinWaveParts, nb::cast<long long>(self.attr("_target")));
    if (parts < wave) return {};
    // Elapsed time runs from the clock reading at the wave's first recorded part to this one.
    nb::object elapsed = number(PyNumber_Subtract(now.ptr(), self.attr("_wave_t0").ptr()));
    nb::object shortest = nb::float_(kShortestWave);
    // Zero or negative elapsed time is clamped. Example: 3000 bytes over 0 s gives 3000 / 1e-6 =
    // 3e9.
    if (!greater(elapsed, shortest)) elapsed = shortest;
    nb::object goodput = number(PyNumber_TrueDivide(self.attr("_wave_bytes").ptr(), elapsed.ptr()));
    // Counters are reset here, before the caller decides whether this wave is sampled or
    // discarded.
    nb::setattr(self, "_wave_t0", nb::none());
    nb::setattr(self, "_wave_bytes", nb::int_(0));
    nb::setattr(self, "_wave_parts", nb::int_(0));
    return goodput;
}

void record(nb::handle self, nb::handle nbytes) {
    // Once frozen, nbytes is not even checked and the clock is not called.
    if (truth(self.attr("_frozen"))) return;
    // Read before the clock, so a size refused leaves the wave as it was.
    nb::object size = bounded_int(nbytes, "nbytes", 0);
    nb::object now = self.attr("_clock")();
    // The first part recorded in a wave starts its clock.
    if (self.attr("_wave_t0").is_none()) nb::setattr(self, "_wave_t0", now);
    nb::setattr(self, "_wave_bytes",
                number(PyNumber_Add(self.attr("_wave_bytes").ptr(), size.ptr())));
    nb::setattr(self, "_wave_parts",
                number(PyNumber_Add(self.attr("_wave_parts").ptr(), nb::int_(1).ptr())));

    nb::object goodput = close_wave_if_full(self, now);
    if (!goodput.is_valid()) return;
    // The wave closed just after a change of target is dropped; its counters were already reset.
    if (truth(self.attr("_discard_next"))) {
        nb::setattr(self, "_discard_next", nb::bool_(false));
        return;
    }
    nb::list samples(self.attr("_samples"));
    samples.append(goodput);
    if ((long long)nb::len(samples) < kSamplesPerDepth) return;
    // The slower of the waves stands for the depth: one lucky wave must not
    // push the climb further.
    nb::object agg = nb::module_::import_("builtins").attr("min")(samples);
    // Cleared before _observe, so the next round starts with no samples even when the controller
    // freezes instead of growing.
    nb::setattr(self, "_samples", nb::list());
    self.attr("_observe")(agg);
}

// scope(cls) gives each function the qualified name DepthController.<name>; is_method passes the
// instance as the first argument.
template <class F, class... Extra>
void add_method(nb::handle cls, nb::dict &ns, const char *name, F &&f, const Extra &...extra) {
    ns[name] = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(), nb::scope(cls),
                                extra...);
}

}  // namespace

void register_depth(nb::module_ &m) {
    nb::object typing = nb::module_::import_("typing");
    // The time module is stored here so that this_module() can read time.monotonic from it at each
    // construction. The constants below are exported for reading; changing them does not change
    // the constexpr values the C++ code uses.
    m.attr("time") = nb::module_::import_("time");
    m.attr("Callable") = typing.attr("Callable");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("_MIN_WAVE_PARTS") = kMinWaveParts;
    m.attr("_SAMPLES_PER_DEPTH") = kSamplesPerDepth;
    m.attr("_EPS") = kEps;
    m.attr("_GROW") = kGrow;

    // A plain class made by type(): methods are attached after creation so
    // each C++ function knows its owner for its qualified name.
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::dict body;
    // Set so the class names the extension module as its home and DepthController as its qualified
    // name.
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "DepthController";
    body["__doc__"] =
        "Chooses the number of upload parts in flight by hill climbing on "
        "measured goodput, from floor towards cap.\n\n"
        "floor: the fewest parts in flight, read with int() (a float truncated); below 1\n"
        "it is 1.\n"
        "cap: the most parts in flight, read with int(); below floor it is floor, and a cap\n"
        "not above floor leaves the depth at floor for good.\n"
        "clock: a callable returning seconds as a float (default None: time.monotonic).\n\n"
        "Raises TypeError or ValueError naming floor or cap when int() refuses it,\n"
        "OverflowError naming it when it is 2**63 or more, TypeError when clock is neither\n"
        "callable nor None.";
    // type(name, (object,), body) gives a plain class whose instances have a __dict__, which is
    // where every setattr in init keeps the state.
    nb::object cls = type("DepthController",
                          nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), body);

    // Methods are made after the class exists because scope(cls) needs it. They are collected in a
    // dict, then set on the class one by one.
    nb::dict methods;
    add_method(
        cls, methods, "__init__",
        [](nb::handle self, nb::handle floor, nb::handle cap, nb::handle clock) {
            init(self, floor, cap, clock);
        },
        "floor"_a.none(), "cap"_a.none(), nb::kw_only(), "clock"_a.none() = nb::none(),
        nb::sig("def __init__(self, floor: int, cap: int, *, "
                "clock: typing.Optional[collections.abc.Callable[[], float]] = None) -> None"));
    add_method(
        cls, methods, "target", [](nb::handle self) { return self.attr("_target"); },
        nb::sig("def target(self) -> int"),
        "The number of parts to keep in flight now.\n\nRaises nothing of its own.");
    add_method(
        cls, methods, "record", [](nb::handle self, nb::handle n) { record(self, n); },
        "nbytes"_a.none(), nb::sig("def record(self, nbytes: int) -> None"),
        "Reports one finished part.\n\n"
        "nbytes: the part's size in bytes, read with int(); a negative size counts as 0.\n"
        "A wave of parts measured this way moves the target up or down. Once the depth\n"
        "is settled the call does nothing.\n\n"
        "Raises TypeError or ValueError naming nbytes when int() refuses it, OverflowError\n"
        "naming it when it is 2**63 or more.");
    add_method(
        cls, methods, "_observe", [](nb::handle self, nb::handle g) { observe(self, g); },
        "goodput"_a.none(), nb::sig("def _observe(self, goodput: float) -> None"));
    add_method(
        cls, methods, "_grow", [](nb::handle self) { grow(self); },
        nb::sig("def _grow(self) -> None"));
    for (auto [name, fn] : methods) nb::setattr(cls, name, fn);
    m.attr("DepthController") = cls;
}

}  // namespace nubera::depth_act
