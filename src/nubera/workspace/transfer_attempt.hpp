// The native part of a MultipartAttempt record: the ordered content digest
// that its part tasks feed. The record's other fields live in its instance
// dict, where callers and tests see them as plain attributes.
#pragma once
#include "transfer_io.hpp"

namespace nubera::workspace {

struct AttemptNative {
    OrderedDigest digest;
};

}  // namespace nubera::workspace
