// nubera.overflow: wraps a program's heavy functions and runs safe calls on a
// remote worker, falling back to a local run on any failure.
#include "nubera/overflow/monitor.hpp"

#include "nubera/common/exit_report.hpp"
#include "nubera/common/publish.hpp"

using namespace nubera::overflow;

// Builds the module at import in a fixed order: each step below relies on the names and class
// members that the steps before it defined.
NB_MODULE(overflow, m) {
    // The adjacent literals join into one docstring. It tells users when each environment variable
    // is read, so it must follow any change to where a subsystem reads its settings.
    m.doc() =
        "Wraps a program's heavy functions and runs the calls that are safe to move on a "
        "remote worker, writing changed arguments back and running the call locally on any "
        "failure. Start it with overflow().\n\n"
        "overflow() returns the monitor it made active. Its stop() switches offloading\n"
        "off: every wrapped function and method is put back, the load sampler stops and\n"
        "the remote session is closed. Its start() switches it on again and wraps the\n"
        "namespace of the earlier start once more (or that of the frame it is given).\n"
        "A later overflow() call stops the monitor of the earlier one; so does the\n"
        "interpreter's exit.\n\n"
        "A wrapped function is not a function object (inspect.isfunction is False);\n"
        "it compares equal to and hashes as the function, reads and sets its\n"
        "attributes, and has its signature. References taken before overflow() keep\n"
        "calling the plain function.\n\n"
        "Each call is decided with a Decision: its action (Action.OFFLOAD or\n"
        "Action.LOCAL) and its reason (a Reason member, listed on Reason).\n\n"
        "Settings (environment variables; defaults and meanings in the README):\n"
        "read at each overflow() call: NUBERA_OVERFLOW_POLICY, NUBERA_OVERFLOW_THRESHOLD,\n"
        "NUBERA_OVERFLOW_MIN_SECONDS, NUBERA_OVERFLOW_MAX_PAYLOAD_MB, NUBERA_OVERFLOW_PREWARM,\n"
        "NUBERA_OVERFLOW_COOLDOWN, NUBERA_OVERFLOW_WRAP_METHODS (whenever a monitor is made), and\n"
        "the service's NUBERA_API_KEY (else OSTIARY_API_KEY) and NUBERA_API_URL;\n"
        "read at each offload or load sample: NUBERA_OVERFLOW_GPU, NUBERA_OVERFLOW_GPU_COUNT,\n"
        "NUBERA_OVERFLOW_GPU_FREE_MIN, NUBERA_OVERFLOW_GPU_OTHERS_MIN;\n"
        "read at import: the token lists\n"
        "NUBERA_OVERFLOW_HEAVY_LIBS, NUBERA_OVERFLOW_COMPUTE_TOKENS, NUBERA_OVERFLOW_NAME_TOKENS,\n"
        "NUBERA_OVERFLOW_LOCAL_READ_TOKENS, NUBERA_OVERFLOW_SIDE_EFFECT_TOKENS,\n"
        "NUBERA_OVERFLOW_GPU_TOKENS, and the numbers NUBERA_OVERFLOW_SCAN_CAP,\n"
        "NUBERA_OVERFLOW_GLOBAL_SCAN_CAP, NUBERA_OVERFLOW_SIZE_DEPTH, "
        "NUBERA_OVERFLOW_COOLDOWN_CAP,\n"
        "NUBERA_OVERFLOW_LOOP_WINDOW, NUBERA_OVERFLOW_LOOP_MAX, NUBERA_OVERFLOW_HOOK_DEADLINE,\n"
        "NUBERA_OVERFLOW_HOOK_CALL_CAP, NUBERA_OVERFLOW_OFFLOAD_FAIL_MAX,\n"
        "NUBERA_OVERFLOW_PROC_RSS_MIN, NUBERA_OVERFLOW_MEM_ON, NUBERA_OVERFLOW_MEM_OFF,\n"
        "NUBERA_OVERFLOW_EFFECT_CAP, NUBERA_OVERFLOW_SAMPLE_INTERVAL,\n"
        "NUBERA_OVERFLOW_HYSTERESIS_ON, NUBERA_OVERFLOW_HYSTERESIS_OFF,\n"
        "NUBERA_OVERFLOW_CPU_ON_MARGIN, NUBERA_OVERFLOW_CPU_OFF_MARGIN.\n"
        "A number that does not parse as a finite value leaves the default.";
    // Comes first because it creates the _OverflowMonitor class, and the next three registrations
    // bind their methods to that same class through `cls`.
    MonitorClass cls = register_control(m);
    register_analysis(m, cls);
    register_interception(m, cls);
    register_execution(m, cls);
    // Runs only after every subsystem has bound its methods, because the gate and the entry point
    // it defines are the names that come last in the module.
    finish_control(m);
    // Registered at import, before anything a program starts, so its exit hook runs after the
    // hooks added later, such as a running monitor's stop. It then leaves each subsystem's state
    // holding None.
    register_shutdown(m);
    nubera::exit_report::register_rules();
    // The listed names (the entry point `overflow` and the decision types) must already be on the
    // module, so this follows every registration.
    nubera::publish::module(m, {"overflow", "Action", "Reason", "Decision"});
    // Reads the class back by its attribute name, so it depends on register_control having set
    // `_OverflowMonitor` on the module.
    nubera::publish::given_class(m.attr("_OverflowMonitor"));
}
