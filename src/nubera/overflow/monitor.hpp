// The overflow engine's one class, _OverflowMonitor: each subsystem keeps its
// own part of the state; the methods are bound by each subsystem's file.
#pragma once
#include "analysis.hpp"
#include "control.hpp"
#include "execution.hpp"
#include "interception.hpp"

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

}  // namespace nubera::overflow
