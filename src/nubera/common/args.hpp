// Checks of caller-given arguments that several modules share: ids and keys
// that must be non-empty text, one such id carried as a URL path segment, and
// lists of texts that a single text must not stand in for. Each raises the
// interpreter's TypeError or ValueError naming the argument, before the
// caller has sent or read anything.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace nubera::args {
namespace nb = nanobind;

// Refuses anything but a str (an empty one included): TypeError
// "<name> must be a str, got ...".
void require_str(nb::handle value, const char *name);

// Refuses anything but a non-empty str: TypeError or ValueError
// "<name> must be a non-empty str, got ...".
void require_text(nb::handle value, const char *name);

// The checked text's UTF-8 form; a lone surrogate (no UTF-8 form, so no URL
// or header can carry it) is a ValueError naming `name`.
std::string text_utf8(nb::handle value, const char *name);

// The checked text as exactly one percent-encoded path segment.
std::string text_segment(nb::handle value, const char *name);

// An id that may also be an int (bool is not one), as the service's ids are
// given back: TypeError or ValueError "<name> must be a non-empty str or an
// int, got ..."; else its text as exactly one percent-encoded path segment.
std::string id_segment(nb::handle value, const char *name);

// A new list of the items of `value`, each a non-empty str. A str, bytes or
// bytearray is refused (TypeError) rather than taken item by item; so is
// anything that is not iterable.
nb::list text_list(nb::handle value, const char *name);

}  // namespace nubera::args
