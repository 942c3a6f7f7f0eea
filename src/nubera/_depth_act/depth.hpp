// The depth controller's registration entry point.
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::depth_act {
void register_depth(nanobind::module_ &m);
}
