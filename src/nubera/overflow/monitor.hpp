// The overflow engine's one class, _OverflowMonitor: each subsystem keeps its
// own part of the state; the methods are bound by each subsystem's file.
#pragma once
#include "nubera/overflow/analysis/analysis.hpp"
#include "nubera/overflow/control/control.hpp"
#include "nubera/overflow/execution/execution.hpp"
#include "nubera/overflow/interception/interception.hpp"

namespace nubera::overflow {

struct Monitor {
    ControlState control;
    AnalysisState analysis;
    InterceptionState interception;
    ExecutionState execution;
};

inline bool is_running(Monitor &m) { return m.control.running; }

using MonitorClass = nb::class_<Monitor>;

// Each subsystem registers its module-level names and the monitor methods it
// owns. The control subsystem creates the class itself.
MonitorClass register_control(nb::module_ &m);
void register_analysis(nb::module_ &m, MonitorClass &cls);
void register_interception(nb::module_ &m, MonitorClass &cls);
void register_execution(nb::module_ &m, MonitorClass &cls);
// Defines the names that come last in the module (the gate, the entry point).
void finish_control(nb::module_ &m);

// Each subsystem's module state, left holding None by the module's one exit
// hook so a thread still at work gets an ordinary error, not a crash.
void analysis_shutdown();
void interception_shutdown();
void execution_shutdown();
// Registers that exit hook; called last at import so it runs after the exit
// hooks of anything started later (a running monitor's `stop`, the gates).
void register_shutdown(nb::module_ &m);

}  // namespace nubera::overflow
