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
    // Set when a part failed for a reason that may pass (no ETag, a 5xx, a
    // timeout): the upload and its journal are then kept for the next run.
    std::atomic<bool> part_kept{false};
    // Set once a journal naming this attempt's upload stands on disk (its
    // header write succeeded, or the upload was resumed from it): only then
    // can a later run resume the upload, so only then is it kept.
    std::atomic<bool> journal_kept{false};
    // Set for an attempt that must leave the journal under its name alone
    // (it names another upload, which the service refused to this one):
    // nothing is written to it, and it is not removed.
    std::atomic<bool> journal_off{false};
};

// A part failure that will not change on another try: a 4xx other than 408
// and 429 (an expired or refused URL, a vanished upload, a bad digest).
bool refused_for_good(nb::handle exc);

// Records in the journal each part task of the attempt that finished
// successfully but was not reaped, once the part pool has ended.
void record_finished_parts(nb::handle att);

}  // namespace nubera::workspace
