// The shape checks of the service's JSON answers, shared by the modules that
// read them: what counts as an object, a list or a text, the JSON name of
// what came instead, and the one error of an answer of the wrong shape.
// Include only from module sources (it pulls in nanobind).
#pragma once
#include <nanobind/nanobind.h>

namespace nubera::answers {
namespace nb = nanobind;

// A JSON object as the decoder gives it (a dict, or any mapping).
bool is_object(nb::handle value);

// A JSON array as the decoder gives it (a list; a tuple is taken too).
bool is_list(nb::handle value);

// The JSON name of a value for an error text: "null", "a boolean", "a
// string", "a number", "a list", "an object", else "a <type name>".
nb::str json_kind(nb::handle value);

// "The service's answer from <endpoint> is malformed: <how><tail>", the
// endpoint written as text and any presigned URL's query left out of it,
// `how` cut to a readable length.
nb::str malformed_text(nb::handle endpoint, nb::handle how, const char *tail = "");

// Raises RuntimeError with malformed_text(endpoint, how, tail).
[[noreturn]] void malformed(nb::handle endpoint, nb::handle how, const char *tail = "");

// `how` for a member of the wrong kind: "\"<field>\" is <kind>, not <want>".
nb::str field_is_not(const char *field, nb::handle value, const char *want);

// A JSON integer: an int, never a boolean or a float however whole.
bool is_integer(nb::handle value);

// A text from the service as an error may show it: str(text), cut to
// `limit` characters with the full length said, so that a huge answer
// cannot become a huge error.
nb::str shortened(nb::handle text, size_t limit);

// `how` for an answer of the wrong kind: "it is <kind>, not <want>".
nb::str answer_is_not(nb::handle value, const char *want);

}  // namespace nubera::answers
