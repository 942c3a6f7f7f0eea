// nubera._depth_act: chooses how many parts of one multipart upload to keep
// in flight, by hill climbing on measured goodput.
#include "depth.hpp"

#include "nubera/common/publish.hpp"

NB_MODULE(_depth_act, m) {
    m.doc() = "Chooses how many parts of one multipart upload to keep in flight, by hill climbing "
              "on measured goodput.";
    nubera::depth_act::register_depth(m);
    nubera::publish::module(m, {"DepthController"});
}
