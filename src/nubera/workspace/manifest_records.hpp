// Registration of the workspace records (see manifest_records.cpp).
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::workspace {
void register_input_records(nanobind::module_ &m);     // Upload, Output, Workspace
void register_manifest_records(nanobind::module_ &m);  // ManifestFile, BuiltManifest
}  // namespace nubera::workspace
