// Checks that the client's transfer methods and download_outputs make of
// their caller's arguments before any request or file change: a URL that is
// one, a file to send that is not a directory, a download target whose
// directory exists, a multipart plan with a digest and its endpoints. Each
// refusal is a TypeError or ValueError naming the argument.
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::workspace::entry_args {
namespace nb = nanobind;

// A presigned URL: http or https with a host; its text is never shown.
void presigned_url(nb::handle url, const char *name);

// A file to send: a non-empty path that is not a directory, as a pathlib.Path.
nb::object file_to_send(nb::handle path, const char *name);

// Where a download is written: a non-empty path that is not a directory,
// in a directory that exists; as a pathlib.Path.
nb::object download_target(nb::handle dest, const char *name);

// A directory to write under: None, or a path that is not an existing
// file (a missing one is made).
void output_directory(nb::handle dir, const char *name);

// A multipart plan: `sha` a SHA-256 digest; `endpoints` a mapping whose
// create, presign and complete endpoints are non-empty str (the abort
// endpoint may be left out).
void multipart_plan(nb::handle sha, nb::handle endpoints);

// The part numbers to presign and their checksums: a list of ints >= 1;
// None or a dict of str (a part number's text) to str.
void presign_parts(nb::handle part_numbers, nb::handle checksums);

// The parts of a completion: a list of dicts, each with an int "PartNumber"
// >= 1 ("ETag" and "ChecksumSHA256", when there, a str); the refusal names
// the entry and its field: "parts[2]['PartNumber'] must be ...".
void completion_parts(nb::handle parts);

}  // namespace nubera::workspace::entry_args
