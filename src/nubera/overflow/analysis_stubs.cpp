// Temporary: verdicts not built yet.
#include "analysis_internal.hpp"
namespace nubera::overflow {
using namespace analysis;
// Whatever the call, the verdict is the `_OFFLOAD` setting.
nb::object offload_safety(Monitor &, nb::handle, nb::handle, nb::handle, bool) { return setting("_OFFLOAD"); }
// Neutral answers: no write-back, nothing roundtrippable and no attribute syncs.
bool needs_writeback(Monitor &, nb::handle, nb::handle) { return false; }
nb::object roundtrippable(nb::handle) { return nb::none(); }
nb::object object_attr_syncs(nb::handle) { return nb::dict(); }
namespace analysis {
// These register nothing, so none of their Python names exist on the module or class.
void bind_cuda(nb::module_ &, MonitorClass &) {}
void bind_effects(nb::module_ &, MonitorClass &) {}
void bind_state(nb::module_ &, MonitorClass &) {}
void bind_pickle(nb::module_ &, MonitorClass &) {}
void bind_safety(nb::module_ &, MonitorClass &) {}
}
}
