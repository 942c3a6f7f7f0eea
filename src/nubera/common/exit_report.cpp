// Drops the binding library's leak report at exit when torch's native code
// holds the objects it would name. Leans on nanobind's switch for the report
// and on the interpreter's table of loaded modules.
#include "nubera/common/exit_report.hpp"

namespace nubera::exit_report {
namespace nb = nanobind;
namespace {

// torch's native operator registry keeps every Python function registered
// with it (its own meta kernels and decompositions, a program's custom ops)
// until the process ends, and with each the namespace of its module. The
// interpreter clears a module's namespace at exit only while the module
// object itself is alive, so those namespaces outlive it uncleared, and so
// does all they reach: through torch.fx's copy of the typing module's names,
// the registry of every @typing.overload function of the process and the
// namespaces of their modules (the program's; under pytest, the plugins'
// and through them the session with every test's frames). A monitor a
// program keeps there is alive at the report because torch keeps it, not
// through a reference count of ours.
void no_leak_report_past_torch() {
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    if (modules && PyDict_Check(modules) && PyDict_GetItemString(modules, "torch._C"))
        nb::set_leak_warnings(false);
}

}  // namespace

void register_rules() {
    nb::module_::import_("atexit").attr("register")(
        nb::cpp_function(&no_leak_report_past_torch, nb::name("_leak_report_rules")));
}

}  // namespace nubera::exit_report
