// Analysis subsystem of the overflow engine: state it keeps on the monitor and
// the services it offers to the other subsystems.
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::overflow {
namespace nb = nanobind;
struct Monitor;

// Per-monitor state owned by this subsystem.
struct AnalysisState {
    // Visits/clears the Python references held here (GC support of the monitor).
    int traverse(visitproc, void *) { return 0; }
    void clear() {}
};

}  // namespace nubera::overflow
