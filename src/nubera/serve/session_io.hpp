// What the serve loop shares with the session input and marker-line
// functions: module lookups at each use, base64 text and the registrations.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace nubera::serve {
namespace nb = nanobind;

inline constexpr const char *kModuleName = "nubera.serve";
inline constexpr const char *kInputPath = "/tmp/ostiary_session_input.jsonl";

// The module's current binding of `name`: constants and helper functions
// rebound on the module take effect at their next use.
nb::object module_attr(const char *name);

// Standard base64 (RFC 4648 basic alphabet, padded, no line breaks).
std::string base64(std::string_view bytes);

// Result of a C API call that returns a new reference or NULL with an error.
nb::object checked(PyObject *result);

bool truth(nb::handle value);

// Whether handler(prompt, history) fits the handler's signature (else it
// takes the prompt alone); TypeError for a handler that takes neither.
bool takes_history(nb::handle handler);

void register_session_io(nb::module_ &m);
void register_loop(nb::module_ &m);

}  // namespace nubera::serve
