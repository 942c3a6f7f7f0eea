// Execution subsystem: the monitor's dispatch of wrapped calls (decision,
// local or remote run, bookkeeping). Leans on monitor.hpp for the state of
// the other subsystems.
#include "monitor.hpp"

namespace nubera::overflow {

void ExecutionState::init() {
    nb::module_ threading = nb::module_::import_("threading");
    recent_calls = nb::dict();
    by_value_lock = threading.attr("Lock")();
    by_value_refs = nb::dict();
    tls = threading.attr("local")();
}

void ExecutionState::renew_unpicklable() {
    nb::module_ threading = nb::module_::import_("threading");
    by_value_lock = threading.attr("Lock")();
    tls = threading.attr("local")();
}

nb::object dispatch(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
                    nb::handle, nb::handle thunk, bool) {
    return thunk();
}

void register_execution(nb::module_ &, MonitorClass &) {}

}  // namespace nubera::overflow
