// nubera.overflow: wraps a program's heavy functions and runs safe calls on a
// remote worker, falling back to a local run on any failure.
#include "monitor.hpp"

using namespace nubera::overflow;

NB_MODULE(overflow, m) {
    m.doc() = "Wraps a program's heavy functions and runs the calls that are safe to move on a remote worker, writing changed arguments back and running the call locally on any failure. Start it with overflow().";
    MonitorClass cls = register_control(m);
    register_analysis(m, cls);
    register_interception(m, cls);
    register_execution(m, cls);
    finish_control(m);
    register_shutdown(m);
}
