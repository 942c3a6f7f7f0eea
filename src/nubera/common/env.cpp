// Environment readers: plain getenv with the two boolean dialects.
#include "nubera/common/env.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace nubera::env {

// Set-but-empty and unset differ here: an empty variable yields an engaged optional holding "",
// and nullopt comes only when getenv returns null.
std::optional<std::string> get(const char *name) {
    const char *value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::string_view trim(std::string_view s) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching isspace as negative values,
    // which would be undefined behaviour.
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool truthy(std::string_view value) {
    std::string lowered(trim(value));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Trimming and lowering come first, so " Yes " matches "yes"; anything else, including "", "2"
    // or "enabled", is false.
    return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

bool not_falsy(std::string_view value) {
    // The value is compared as given, with no trimming or case folding, so " 0" and "FALSE" count
    // as true.
    return !(value == "0" || value == "false" || value == "False" || value.empty());
}

}  // namespace nubera::env
