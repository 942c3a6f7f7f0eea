// Checks of caller-given arguments that several modules share: ids and keys
// that must be non-empty text, one such id carried as a URL path segment, and
// lists of texts that a single text must not stand in for. Each raises the
// interpreter's TypeError or ValueError naming the argument, before the
// caller has sent or read anything. Numbers, flags, callables and URLs are
// checked here too, so every entry point words a refusal the same way.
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

// An API key as a bearer header carries it: a non-empty str of printable
// ASCII without white space (a key read from a file keeps its line break).
// `name` is the argument or the environment variable it came from. The
// refusal tells what is wrong and where, never the key itself:
// "<name> must be printable ASCII without white space; character 19 of 19 is U+000A".
std::string api_key(nb::handle value, const char *name);

// A SHA-256 digest as the service names blobs: a str of 64 hexadecimal
// digits: "<name> must be a SHA-256 digest (64 hexadecimal digits), got ...".
void sha256_digest(nb::handle value, const char *name);

// Refuses anything that is not an instance of `cls`: TypeError
// "<name> must be <what>, got ...".
void instance_of(nb::handle value, nb::handle cls, const char *name, const char *what);

// A new list of the items of `value`, each a str (an empty one included):
// for arguments that also take a single str, which the caller checks first.
// bytes, bytearray and what is not iterable are refused:
// "<name> must be a str or an iterable of str, got ...".
nb::list str_items(nb::handle value, const char *name);

// A str or an os.PathLike (an empty path allowed): TypeError
// "<name> must be a str or an os.PathLike, got ...".
void path_like(nb::handle value, const char *name);

// Refuses anything but a str or None: TypeError "<name> must be a str or None, got ...".
void optional_str(nb::handle value, const char *name);

// Refuses anything but True or False (an int or a text is not taken for a
// flag): TypeError "<name> must be a bool, got ...".
bool require_bool(nb::handle value, const char *name);

// Refuses what cannot be called: TypeError "<name> must be callable, got ...".
void require_callable(nb::handle value, const char *name);

// Likewise, None allowed: "<name> must be callable or None, got ...".
void optional_callable(nb::handle value, const char *name);

// A real number: an int (bool is not one), a float or an integer-like
// object; a text is refused rather than parsed. The range checks below give
// a ValueError showing the value for NaN, an infinity or a value outside.
// "<name> must be a positive number, got ...".
double positive_number(nb::handle value, const char *name);

// "<name> must be a non-negative number, got ...".
double non_negative_number(nb::handle value, const char *name);

// A percentage that can be reached: "<name> must be a number in (0, 100], got ...".
double percent(nb::handle value, const char *name);

// An int (bool is not one), no float however whole, held in 64 bits:
// "<name> must be an int >= 0, got ..." / "<name> must be an int >= 1, got
// ..."; one of 2**63 or more: "<name> must be below 2**63, got ...".
long long non_negative_int(nb::handle value, const char *name);
long long positive_int(nb::handle value, const char *name);

// An int (bool is not one) of at least `low`, compared as Python compares
// ints so no size is too large to be told: "<name> must be an int >= <low>,
// got ...". For counts whose upper bound is checked where they are used.
void int_at_least(nb::handle value, const char *name, long long low);

// int(value), as the interpreter converts it (a float truncated, a numeric
// text read), its refusal worded for the argument and the original error
// kept as the cause: TypeError "<name> must be <what>, got <type>",
// ValueError or OverflowError "<name> must be <what>, got <value>".
nb::object int_conversion(nb::handle value, const char *name, const char *what);

// An int held in 64 bits: OverflowError "<name> is too large: <value> is
// 2**63 or more" above that, the value itself otherwise (one below -2**63
// reads as -2**63: callers that use this raise a low value to a floor).
long long below_2_63(nb::handle integer, const char *name);

// A new list of the items of any iterable but a single text (str, bytes,
// bytearray), which is refused rather than read as its characters:
// TypeError "<name> must be a list of <what>, got ...".
nb::list items_of(nb::handle value, const char *name, const char *what);

// A list of ints >= 1 (part numbers): a str is refused rather than read as
// its characters; "<name>[<i>] must be an int >= 1, got ..." names the item.
nb::list positive_int_list(nb::handle value, const char *name);

// A non-empty str naming an http or https URL with a host and without a
// query, a fragment (request paths are appended to it) or a user name or
// password, by url::base_url_fault: "<name> must be an http or https URL ...".
// A text that is no http URL is shown only when it holds "://" (as the key
// never does), without its password; otherwise nothing of it is shown.
std::string http_url(nb::handle value, const char *name);

// Likewise for a presigned URL, whose query is a credential: the refusal
// shows only the value's type, never its text.
std::string presigned_url(nb::handle value, const char *name);

// A file system path given as a non-empty str or an os.PathLike that gives
// one; the path's text. An empty path would name the working directory,
// which a caller never means by leaving a variable empty:
// "<name> must be a non-empty path, got an empty str".
nb::object path_text(nb::handle value, const char *name);

}  // namespace nubera::args
