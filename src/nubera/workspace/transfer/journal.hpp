// The resume journal's writers, used by the multipart attempt: they read the
// attempt's fields (journal, upload_id, part_size, checksum_parts, completed,
// checksums) and swallow their own errors of class Exception.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace nubera::workspace {
namespace nb = nanobind;

// An advisory lock (flock) on "<journal>.lock" for the length of one blob's
// upload, so that two uploads of one blob sharing the journal directory
// (processes or threads) never adopt each other's journal and open upload:
// the later one waits (GIL released, Ctrl-C looked for every 50 ms), then
// finds the journal gone or left for it to resume. Best effort: where the
// lock file cannot be made, the upload goes on without it. The lock file is
// removed by its holder; a waiter that then gets the removed file tries again.
// The holder writes its process id into it; a waiter still waiting after
// _UPLOAD_LOCK_WARN_SECONDS logs a WARNING naming the lock and that process.
class JournalLock {
public:
    explicit JournalLock(nb::handle journal);
    ~JournalLock();
    JournalLock(const JournalLock &) = delete;
    JournalLock &operator=(const JournalLock &) = delete;

private:
    std::string path_;
    int fd_ = -1;
};

// Replaces the journal in one step (a failed write leaves the one before);
// returns whether it was written.
bool write_journal_header(nb::handle attempt);
void append_part(nb::handle attempt, nb::handle pn, nb::handle etag, nb::handle ck);
// One part line, ended by a line feed, appended to `out`.
void append_part_line(std::string &out, nb::handle pn, nb::handle etag, nb::handle ck);

}  // namespace nubera::workspace
