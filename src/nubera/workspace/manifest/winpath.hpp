// Registration of the Windows-path advice (see manifest/winpath.cpp).
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::workspace {
void register_winpath(nanobind::module_ &m);
}
