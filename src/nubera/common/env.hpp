// Environment readers shared by the modules: raw lookups and the two boolean
// dialects the package uses. Numbers are parsed by the caller with Python's
// own int()/float() (see py.hpp) so that accepted spellings match exactly.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace nubera::env {

// The variable's value, or nullopt when it is not set at all.
std::optional<std::string> get(const char *name);

// Leading and trailing ASCII white space removed.
std::string_view trim(std::string_view s);

// Overflow dialect: true for "1", "true", "yes", "on" (trimmed, any case).
bool truthy(std::string_view value);

// Workspace dialect: false only for exactly "0", "false", "False" or "".
bool not_falsy(std::string_view value);

}  // namespace nubera::env
