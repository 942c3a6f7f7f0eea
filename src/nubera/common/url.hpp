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

// A base URL as a repr may show it: a user and password written before its
// host ("https://user:secret@host") replaced by "***", and any query or
// fragment (which may carry a token) dropped.
std::string shown(std::string_view url);

}  // namespace nubera::url
