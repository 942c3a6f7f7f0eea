// Execution (placeholder until the subsystem lands).
#include "monitor.hpp"
namespace nubera::overflow {
void register_execution(nb::module_ &, MonitorClass &) {}
}
