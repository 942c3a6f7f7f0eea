// Shared declarations of the team pool client: the request frame that every
// endpoint runs (key and base URL, query mapping, one httpx call, reply
// check) and the register functions that module.cpp calls in source order.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace nubera::pool {
namespace nb = nanobind;

// The part of every request function's docstring on the parameters and
// errors they share.
#define NUBERA_POOL_REQUEST_DOC                                                                    \
    "org_id: the organisation whose pool is meant (default None: the key's own).\n"                \
    "api_key: the API key (default None: NUBERA_API_KEY, else OSTIARY_API_KEY).\n"                 \
    "api_url: the service's base URL (default None: NUBERA_API_URL, else DEFAULT_API_URL;\n"       \
    "an empty api_url is refused, an empty NUBERA_API_URL counts as unset).\n"                     \
    "timeout: seconds the request may take, a positive number.\n\n"                                \
    "Raises TypeError or ValueError, before any request, for an argument of the wrong\n"           \
    "type or value (an empty id, a count below 0), naming it; RuntimeError when no API key is "    \
    "found or the service answers\n"                                                               \
    "with a status\n"                                                                              \
    "other than 2xx, a redirect included (the message holds the status and the service's\n"        \
    "detail), and httpx's HTTPError when the request fails on its way."

// The interpreter's truth test; propagates an error raised by __bool__.
bool truthy(nb::handle value);

// list(iterable), with the interpreter's TypeError for a non-iterable.
nb::list list_of(nb::handle iterable);

// Raises RuntimeError with a message built as Python text.
[[noreturn]] void raise_runtime_error(nb::handle message);

// The module itself, so that names a caller may rebind (the private frame
// helpers, DEFAULT_API_URL, list_datasets, get_dataset) are read at each call.
nb::module_ pool_module();

// What steps 1 and 2 of every request produce: httpx, the module namespace,
// the key and the base URL.
struct Frame {
    nb::object httpx;
    nb::object module;
    nb::object key;
    nb::object base_url;
};

Frame open_frame(nb::handle api_key, nb::handle api_url);

// The module's `_params(org_id)`, looked up at call time.
nb::object frame_params(const Frame &frame, nb::handle org_id);

// The caller's id `value` (argument `name`), which must be a non-empty str,
// percent-encoded as exactly one path segment: "/" and "?" cannot add
// segments or a query, and "." or ".." cannot climb.
std::string path_segment(nb::handle value, const char *name);
// The same for an id the service hands out, which may also be an int.
std::string id_path_segment(nb::handle value, const char *name);

// The paths of the team's dataset list and of one dataset, as requested and
// as an error about their answers names them.
inline constexpr const char *kDatasetsPath = "/v1/corporate/data-pool/datasets";
std::string dataset_path(nb::handle dataset_id);

// Checks every call makes first, before its own: `api_key` and `api_url` are
// None or a str (an empty one means "look in the environment").
void check_frame_options(nb::handle org_id, nb::handle api_key, nb::handle api_url,
                         nb::handle timeout);

enum class Method { Get, Post, Delete };

// Sends one request to base URL + path and returns the module's
// `_raise_for_status` applied to the response. `json` is used by POST only.
nb::object send(const Frame &frame, Method method, std::string_view path, nb::handle params,
                nb::handle json, nb::handle timeout);

void register_frame(nb::module_ &m);
void register_pool_endpoints(nb::module_ &m);
void register_environment_endpoints(nb::module_ &m);
void register_requirements(nb::module_ &m);
void register_datasets(nb::module_ &m);

}  // namespace nubera::pool
