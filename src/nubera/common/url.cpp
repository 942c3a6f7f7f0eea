// The base URL rule, percent-encoding of one URL path segment, and a base
// URL as a repr may show it.
#include "nubera/common/url.hpp"

#include <cctype>

namespace nubera::url {

std::string path_segment(std::string_view utf8) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size());
    for (unsigned char c : utf8) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    return out;
}

std::string shown(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    size_t scheme = url.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t end = url.find('/', start);
    std::string_view authority = url.substr(start,
                                            end == std::string_view::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

bool names_http_host(std::string_view url) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += (char)std::tolower((unsigned char)c);
    size_t rest = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
    // A host must follow: "http://" alone or "http:///x" names no server.
    return !(rest == 0 || rest >= url.size() || url[rest] == '/' || url[rest] == '?' ||
             url[rest] == '#');
}

BaseUrlFault base_url_fault(std::string_view url) {
    if (!names_http_host(url)) return BaseUrlFault::not_http;
    if (url.find_first_of("?#") != std::string_view::npos) return BaseUrlFault::query_or_fragment;
    std::string_view rest = url.substr(url.find("://") + 3);
    // The authority ends at the first "/" (no "?" or "#" is left by now):
    // the HTTP library reads a backslash there as part of it.
    if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos)
        return BaseUrlFault::user_info;
    return BaseUrlFault::none;
}

}  // namespace nubera::url
