// Job ids as the workspace calls take them: checked once, then carried in a
// request path as one percent-encoded segment.
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::workspace {
namespace nb = nanobind;

// Refuses anything but a non-empty str or an int (bool is not a job id), or
// a text with no UTF-8 form:
// TypeError or ValueError naming `job_id`. Call before any request.
void check_job_id(nb::handle job_id);

// The checked job id as one path segment, so no id (None, "a/../b", "..")
// can make the request address another path.
nb::str job_id_segment(nb::handle job_id);

}  // namespace nubera::workspace
