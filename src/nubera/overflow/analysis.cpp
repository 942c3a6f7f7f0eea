// Analysis (placeholder until the subsystem lands).
#include "monitor.hpp"
namespace nubera::overflow {
void register_analysis(nb::module_ &, MonitorClass &) {}
}
