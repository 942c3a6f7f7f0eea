// Output download of nubera.workspace: the safe unpacking of directory
// artifacts, shared by the download step and its registration.
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::workspace {
namespace nb = nanobind;

// Unpacks the zip archive at `zip_path` into the directory `target`.
void extract_output_zip(nb::handle zip_path, nb::handle target);

void register_outputs_extract(nb::module_ &m);
void register_outputs_download(nb::module_ &m);
}  // namespace nubera::workspace
