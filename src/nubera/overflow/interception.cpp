// Interception (placeholder until the subsystem lands).
#include "monitor.hpp"
namespace nubera::overflow {
void register_interception(nb::module_ &, MonitorClass &) {}
}
