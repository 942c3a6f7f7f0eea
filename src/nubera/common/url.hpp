// URL pieces shared by the modules that talk to the service: the one rule
// for a base URL, and caller-given values put into a request path.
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

// Whether `url` begins with "http://" or "https://" (any letter case)
// followed by a host.
bool names_http_host(std::string_view url);

// What keeps a text from being a service base URL, every request path being
// appended to it: not http or https with a host; a query or a fragment (the
// path would land inside it); a user name or password before the host (the
// HTTP library would send them as Basic credentials in place of the key).
enum class BaseUrlFault { none, not_http, query_or_fragment, user_info };
BaseUrlFault base_url_fault(std::string_view url);

}  // namespace nubera::url
