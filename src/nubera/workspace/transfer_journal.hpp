// The resume journal's writers, used by the multipart attempt: they read the
// attempt's fields (journal, upload_id, part_size, checksum_parts, completed,
// checksums) and swallow their own errors of class Exception.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace nubera::workspace {
namespace nb = nanobind;

void write_journal_header(nb::handle attempt);
void append_part(nb::handle attempt, nb::handle pn, nb::handle etag, nb::handle ck);
// One part line, ended by a line feed, appended to `out`.
void append_part_line(std::string &out, nb::handle pn, nb::handle etag, nb::handle ck);

}  // namespace nubera::workspace
