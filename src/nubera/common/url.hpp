// URL pieces shared by the modules that put caller-given values into the
// path of a service request.
#pragma once
#include <string>
#include <string_view>

namespace nubera::url {

// UTF-8 text as one path segment: everything but RFC 3986's unreserved
// characters percent-encoded, and a lone "." or ".." spelled out so URL
// normalisation cannot move the request to another resource.
std::string path_segment(std::string_view utf8);

}  // namespace nubera::url
