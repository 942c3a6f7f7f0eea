// Job ids of the job workspace calls: the shared id check and path-segment
// encoding of nubera/common, under the name "job_id".
#include "nubera/workspace/job_id.hpp"

#include "nubera/common/args.hpp"

#include <string>

namespace nubera::workspace {

void check_job_id(nb::handle job_id) { (void)args::id_segment(job_id, "job_id"); }

nb::str job_id_segment(nb::handle job_id) {
    std::string segment = args::id_segment(job_id, "job_id");
    return nb::str(segment.data(), segment.size());
}

}  // namespace nubera::workspace
