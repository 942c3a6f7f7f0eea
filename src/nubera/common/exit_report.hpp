// The binding library's report, once the interpreter has ended, of this
// package's objects still alive then. It names them as reference leaks; an
// exit function drops it where what keeps them lies outside this package.
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::exit_report {

// Registers that exit function; each module whose objects a program is
// handed calls it at import (all of them share the one report).
void register_rules();

}  // namespace nubera::exit_report
