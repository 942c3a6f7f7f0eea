// Saved environment endpoints: save, list, fetch and delete a team's saved
// environments. Each runs the request frame of request.cpp.
#include "pool.hpp"

#include "nubera/common/args.hpp"

namespace nubera::pool {
using namespace nb::literals;

namespace {

// Builds the path of one saved environment; id_path_segment checks the id under the argument name
// "name_or_id", so its errors name that argument.
std::string environment_path(nb::handle name_or_id) {
    return "/v1/corporate/environments/" + id_path_segment(name_or_id, "name_or_id");
}

// A single text names one package, as merge_environment takes it; None, an
// empty text or an empty list, none.
nb::list packages_to_save(nb::handle pip_packages) {
    // None, an empty text and an empty list all save no packages. The body then carries [] rather
    // than null.
    if (pip_packages.is_none()) return nb::list();
    // A str is tested before the list conversion so that "numpy" gives ["numpy"], not one item per
    // character.
    if (PyUnicode_Check(pip_packages.ptr())) {
        nb::list one;
        if (PyUnicode_GET_LENGTH(pip_packages.ptr()) == 0) return one;
        one.append(pip_packages);
        return one;
    }
    // Any other value must be a list of texts; args::text_list reports a bad one as
    // "pip_packages".
    return args::text_list(pip_packages, "pip_packages");
}

nb::object save_environment(nb::object name, nb::object pip_packages, nb::object python_version,
                            nb::object base_image, nb::object description, nb::object org_id,
                            nb::object api_key, nb::object api_url, nb::object timeout) {
    // Every argument is validated before open_frame, so a wrong type or value raises before httpx
    // is imported or a key is looked up.
    check_frame_options(org_id, api_key, api_url, timeout);
    args::require_text(name, "name");
    // A version as a number loses its digits on the way (3.10 is sent as 3.1).
    args::optional_str(python_version, "python_version");
    args::optional_str(base_image, "base_image");
    args::optional_str(description, "description");
    // The packages are normalised here, before the frame opens, for the same reason.
    nb::list packages = packages_to_save(pip_packages);
    // open_frame raises RuntimeError when neither the argument nor the environment yields a key.
    Frame frame = open_frame(api_key, api_url);
    // Every field is sent, even when None. An unset python_version, base_image or description
    // therefore goes out as JSON null, leaving the default to the service.
    nb::dict body;
    body["name"] = name;
    body["pip_packages"] = packages;
    body["python_version"] = python_version;
    body["base_image"] = base_image;
    body["description"] = description;
    // frame_params calls the module's _params at call time, so a falsy org_id sends no query
    // parameters. send decodes the reply, and a 2xx without a body gives None.
    return send(frame, Method::Post, "/v1/corporate/environments", frame_params(frame, org_id),
                body, timeout);
}

nb::object list_environments(nb::object org_id, nb::object api_key, nb::object api_url,
                             nb::object timeout) {
    check_frame_options(org_id, api_key, api_url, timeout);
    Frame frame = open_frame(api_key, api_url);
    // json is nb::none() because send passes a body only for POST.
    return send(frame, Method::Get, "/v1/corporate/environments", frame_params(frame, org_id),
                nb::none(), timeout);
}

nb::object get_environment(nb::object name_or_id, nb::object org_id, nb::object api_key,
                           nb::object api_url, nb::object timeout) {
    check_frame_options(org_id, api_key, api_url, timeout);
    // The path is built before the frame opens, so an empty or ill-typed id raises before any key
    // lookup or request.
    std::string path = environment_path(name_or_id);
    Frame frame = open_frame(api_key, api_url);
    return send(frame, Method::Get, path, frame_params(frame, org_id), nb::none(), timeout);
}

nb::object delete_environment(nb::object name_or_id, nb::object org_id, nb::object api_key,
                              nb::object api_url, nb::object timeout) {
    check_frame_options(org_id, api_key, api_url, timeout);
    std::string path = environment_path(name_or_id);
    Frame frame = open_frame(api_key, api_url);
    // A successful delete that answers with no body, such as a 204, returns None.
    return send(frame, Method::Delete, path, frame_params(frame, org_id), nb::none(), timeout);
}

}  // namespace

void register_environment_endpoints(nb::module_ &m) {
    // Each argument is marked .none() so that None reaches the C++ checks, which raise the errors
    // the docstrings describe, rather than being refused by nanobind's own type check. nb::sig
    // supplies the Python signature shown to callers. NUBERA_POOL_REQUEST_DOC is joined by literal
    // concatenation, so every endpoint documents the shared parameters the same way.
    m.def(
        "save_environment", &save_environment, "name"_a.none(), nb::kw_only(),
        "pip_packages"_a.none() = nb::none(), "python_version"_a.none() = nb::none(),
        "base_image"_a.none() = nb::none(), "description"_a.none() = nb::none(),
        "org_id"_a.none() = nb::none(), "api_key"_a.none() = nb::none(),
        "api_url"_a.none() = nb::none(), "timeout"_a.none() = 30.0,
        nb::sig(
            "def save_environment(name: str, *, pip_packages: 'Optional[list[str] | str]' = None, "
            "python_version: Optional[str] = None, base_image: Optional[str] = None, "
            "description: Optional[str] = None, org_id: Optional[str] = None, "
            "api_key: Optional[str] = None, api_url: Optional[str] = None, "
            "timeout: float = 30.0) -> dict[str, Any]"),
        "Saves a named environment for the team and returns the service's reply.\n\n"
        "name: the environment's name.\n"
        "pip_packages: the packages to install, as a list or as a single text that is one\n"
        "package (default None: none).\n"
        "python_version: the interpreter version as a str, such as \"3.11\" (default None);\n"
        "a number is refused, since 3.10 would be sent as 3.1.\n"
        "base_image: the image to start from (default None: the service's).\n"
        "description: free text shown with it (default None).\n" NUBERA_POOL_REQUEST_DOC);
    // list_environments takes keyword arguments only.
    m.def("list_environments", &list_environments, nb::kw_only(), "org_id"_a.none() = nb::none(),
          "api_key"_a.none() = nb::none(), "api_url"_a.none() = nb::none(),
          "timeout"_a.none() = 30.0,
          nb::sig("def list_environments(*, org_id: Optional[str] = None, "
                  "api_key: Optional[str] = None, api_url: Optional[str] = None, "
                  "timeout: float = 30.0) -> dict[str, Any]"),
          "Lists the team's saved environments and returns the service's "
          "reply.\n\n" NUBERA_POOL_REQUEST_DOC);
    // name_or_id stays positional while the rest are keyword-only. The signature admits an int id
    // as well as a name.
    m.def(
        "get_environment", &get_environment, "name_or_id"_a.none(), nb::kw_only(),
        "org_id"_a.none() = nb::none(), "api_key"_a.none() = nb::none(),
        "api_url"_a.none() = nb::none(), "timeout"_a.none() = 30.0,
        nb::sig("def get_environment(name_or_id: Union[str, int], *, org_id: Optional[str] = None, "
                "api_key: Optional[str] = None, api_url: Optional[str] = None, "
                "timeout: float = 30.0) -> dict[str, Any]"),
        "Fetches one saved environment and returns it.\n\n"
        "name_or_id: the environment's name or id.\n" NUBERA_POOL_REQUEST_DOC);
    m.def(
        "delete_environment", &delete_environment, "name_or_id"_a.none(), nb::kw_only(),
        "org_id"_a.none() = nb::none(), "api_key"_a.none() = nb::none(),
        "api_url"_a.none() = nb::none(), "timeout"_a.none() = 30.0,
        nb::sig(
            "def delete_environment(name_or_id: Union[str, int], *, org_id: Optional[str] = None, "
            "api_key: Optional[str] = None, api_url: Optional[str] = None, "
            "timeout: float = 30.0) -> dict[str, Any]"),
        "Deletes one saved environment and returns the service's reply.\n\n"
        "name_or_id: the environment's name or id.\n" NUBERA_POOL_REQUEST_DOC);
}

}  // namespace nubera::pool
