// Control subsystem of the overflow engine: the module-wide records and
// settings, the monitor's life-cycle state, and the services the other
// subsystems call (load pressure, client session and cooldown, bookkeeping).
#pragma once
#include <nanobind/nanobind.h>

#include <limits>

namespace nubera::overflow {
namespace nb = nanobind;
struct Monitor;

// ---- module-wide objects -------------------------------------------------

enum class ReasonId : int {
    POLICY_OFF,
    NOT_HEAVY,
    DEMOTED,
    NOT_OVERLOADED,
    LOOP_HOT,
    COOLDOWN,
    UNPICKLABLE,
    TOO_LARGE,
    LOCAL_IO,
    SIDE_EFFECT,
    GENERATOR,
    LIVE_CUDA,
    UNSYNCABLE_MUTATION,
    INCOMPATIBLE,
    UNPROVEN,
    SELF_MUTATION,
    OFFLOAD_OK,
    COUNT
};

// Filled once when the module loads (before any other register_* runs) and
// kept for the life of the process. Settings are NOT here: they are module
// attributes, looked up by name at each use (`setting(...)`).
struct ControlModule {
    nb::object module_ref;  // weak reference to nubera.overflow
    nb::object os_environ;  // os.environ
    nb::object action_offload;  // Action.OFFLOAD
    nb::object action_local;  // Action.LOCAL
    nb::object reasons[(int)ReasonId::COUNT];  // Reason members, in order
    nb::object decision_type;  // Decision
    Py_ssize_t decision_action_offset = 0, decision_reason_offset = 0;
    nb::object offload;  // _OFFLOAD
    nb::object unset;  // _UNSET
    nb::object state_sync_error;  // _StateSyncError
    nb::object submit_error;  // _SubmitError
    nb::object sys_modules;  // sys.modules
    bool pynvml_tried = false;  // the GPU library's import was attempted
    nb::object running_gates;  // weakref.WeakSet of started load gates
    nb::object holding_monitors;  // weakref.WeakSet of monitors started on a namespace
    nb::object monotonic;  // time.monotonic, the monitors' default clock
    nb::object gate_type;  // _LoadGate
    nb::object key_overloaded, key_last_gpu_bad, key_sustained, key_gpu_pressure;  // interned
    nb::object gate_sustained_fn, gate_gpu_pressure_fn;  // _LoadGate's own two queries
    nb::set warned_settings;  // set of (variable, text) already warned about
};
ControlModule &control_module();

// nubera.overflow itself (held weakly so the module can be torn down).
nb::object overflow_module();

inline nb::handle reason(ReasonId r) { return control_module().reasons[(int)r]; }

// A module attribute (settings, `_identity`, `_sync_*`, ...), read at each use.
nb::object setting(const char *name);

// The module's `logger` (logging.getLogger("nubera.overflow") once the module
// is gone), read at each use. Nothing of the engine holds a logger: it holds
// its handlers and, through its parents, the root logger's, whose classes
// may hold a program's namespace, which must not outlive the interpreter's
// clean-up at exit.
nb::object module_logger();

// `_local(reason)`: a new local Decision.
nb::object make_local(nb::handle reason);

// The environment readers of the module (Python semantics, never raise for
// a bad value).
double env_float(const char *name, double dflt);
bool env_bool(const char *name, bool dflt);

// sys.modules["numpy"] / ["torch"] or None; never imports.
nb::object loaded_numpy();
nb::object loaded_torch();

// ---- per-monitor state -----------------------------------------------------

enum class Policy : int { Auto, Loaded, Always, Off, Other };

// Published on the monitor as the attributes named in the comments
// (read/write properties).
struct ControlState {
    nb::object policy;  // policy (str)
    Policy policy_code = Policy::Auto;  // kept in step with `policy`
    nb::object fast;  // fast
    nb::object threshold;  // threshold
    nb::object gpu_threshold;  // gpu_threshold
    nb::object check_interval;  // check_interval
    nb::object verbose;  // verbose
    nb::object min_seconds;  // min_seconds
    nb::object max_payload_bytes;  // max_payload_bytes
    nb::object prewarm;  // prewarm
    nb::object cooldown_base;  // cooldown_base
    nb::object cooldown_cap;  // cooldown_cap
    nb::object api_key;  // api_key
    nb::object api_url;  // api_url
    nb::object clock;  // _clock
    nb::object ostiary_factory;  // _ostiary_factory
    nb::object sample_source;  // _sample_source
    bool running = false;  // _running
    nb::object overloaded;  // _overloaded
    nb::object demoted;  // _demoted: set of sig keys
    nb::object offload_incompatible;  // _offload_incompatible: set
    nb::object offload_failures;  // _offload_failures: sig -> int
    nb::object benefit_ok;  // _benefit_ok: set
    nb::object observed_seconds;  // _observed_seconds: sig -> float
    nb::object load_gate;  // _load_gate
    nb::object ostiary;  // _ostiary
    nb::object ostiary_lock;  // _ostiary_lock
    nb::object ostiary_retry_at;  // _ostiary_retry_at
    nb::object ostiary_backoff;  // _ostiary_backoff
    nb::object prewarm_lock;  // _prewarm_lock
    nb::object prewarmed;  // _prewarmed
    nb::object warm_result;  // _warm_result
    bool atexit_registered = false;  // _atexit_registered
    nb::object stop_hook;  // the bound `stop` handed to atexit (not published)
    nb::object pip_memo;  // code -> the packages inferred and what they were read from
    bool warm_while_running = false;  // the warm-up began on a running monitor
    // A retry time the default clock has been read past: a monotonic clock
    // stays past it, so the cooldown test need not read the clock again.
    double retry_passed = std::numeric_limits<double>::quiet_NaN();

    int traverse(visitproc visit, void *arg);
    void clear();
};

// ---- services for the other subsystems (all need the GIL) ----------------

// The monitor's Python object.
nb::handle monitor_self(Monitor &m);

inline bool is_running(Monitor &m);

// One reading of the monitor's clock, as a float.
double clock_now(Monitor &m);
// The monitor's clock is the default one, time.monotonic: where a reading
// never reaches Python it is made natively, in nanoseconds or in seconds as
// time.monotonic gives them.
bool clock_is_default(Monitor &m);
int64_t monotonic_ns();
double monotonic_seconds();

// The load gate's verdicts (False without a gate).
bool under_pressure(Monitor &m);
bool under_gpu_pressure(Monitor &m);

// Client session: cooldown test, the (created on demand) entered client or
// None, warm session hand-over, pip requirements of a function (or None).
bool in_cooldown(Monitor &m);
nb::object get_ostiary(Monitor &m);
void maybe_prewarm(Monitor &m);
void apply_warm_session(Monitor &m, nb::handle ostiary);
nb::object infer_pip(Monitor &m, nb::handle ostiary, nb::handle func);

// Per-function bookkeeping keyed by signature key.
void note_offload_failure(Monitor &m, nb::handle sig);
// Where a key's time last went in `_observed_seconds`: the float the dict
// held for it at a version of the dict. While the dict keeps that version
// the float is still its entry for the key (every store gives a new one).
// The dict is compared, never read; the float is read only then.
struct SecondsSeen {
    const PyObject *dict = nullptr;
    uint64_t version = 0;
    PyObject *value = nullptr;  // borrowed from the dict
};
// `sig_hash` is the key's hash when the caller knows it as plain (else -1);
// `seen`, when given, is the caller's record of where the key's time went.
void record_local_time(Monitor &m, nb::handle func, nb::handle sig, double dt, nb::handle reason,
                       Py_hash_t sig_hash = -1, SecondsSeen *seen = nullptr);
void announce_offload(Monitor &m, nb::handle func);

}  // namespace nubera::overflow
