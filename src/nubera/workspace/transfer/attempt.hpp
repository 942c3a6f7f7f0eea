// The native part of a MultipartAttempt record: the ordered content digest
// that its part tasks feed. The record's other fields live in its instance
// dict, where callers and tests see them as plain attributes.
#pragma once
#include "nubera/workspace/transfer/io.hpp"
#include "nubera/workspace/transfer/transfer.hpp"

#include <atomic>

namespace nubera::workspace {

struct AttemptNative {
    OrderedDigest digest;
    // Set when an interrupt ends the attempt: its part tasks, left running so
    // the interrupt reaches the caller at once, then send nothing more.
    std::atomic<bool> stop{false};
    // Stopped with it: the sockets its part tasks and batch preparations
    // read and write are shut down, so none of them waits on a request.
    RunStop halt;
};

}  // namespace nubera::workspace
