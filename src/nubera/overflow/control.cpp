// Overflow control (placeholder until the subsystem lands).
#include "monitor.hpp"
namespace nubera::overflow {
MonitorClass register_control(nb::module_ &m) { return MonitorClass(m, "_OverflowMonitor"); }
}
