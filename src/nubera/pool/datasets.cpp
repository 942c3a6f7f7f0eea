// Team dataset resolution: a dataset's name or id becomes the list of pool
// entries ({"relpath", "sha256", "size"}) that a workspace upload merges into
// its manifest. Leans on the module's own list_datasets and get_dataset.
#include "pool.hpp"

#include "nubera/common/args.hpp"

namespace nubera::pool {
using namespace nb::literals;

namespace {

bool equal(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result != 0;
}

// The member when truthy, else `fallback`.
nb::object member_or(nb::handle mapping, const char *key, nb::handle fallback) {
    nb::object value = mapping.attr("get")(key);
    return truthy(value) ? value : nb::borrow(fallback);
}

// The first summary whose id equals the text, or whose name equals it
// ignoring case; an invalid object when none does.
nb::object find_summary(nb::handle datasets, nb::handle name_or_id) {
    nb::object wanted;
    for (nb::handle summary : datasets) {
        if (equal(summary.attr("get")("id"), name_or_id)) return nb::borrow(summary);
        if (!wanted.is_valid()) wanted = name_or_id.attr("lower")();
        nb::object name = member_or(summary, "name", nb::str(""));
        if (equal(name.attr("lower")(), wanted)) return nb::borrow(summary);
    }
    return nb::object();
}

[[noreturn]] void raise_not_found(nb::handle datasets, nb::handle name_or_id) {
    nb::list names;
    for (nb::handle summary : datasets) names.append(member_or(summary, "name", nb::str("?")));
    names.sort();
    nb::object joined = nb::str(", ").attr("join")(names);
    if (!truthy(joined)) joined = nb::str("(none)");
    raise_runtime_error(nb::str("Team pool dataset {} not found. Available: {}")
                            .format(nb::repr(name_or_id), joined));
}

nb::dict pool_entry(nb::handle blob) {
    nb::object relpath = member_or(blob, "relpath", nb::none());
    if (relpath.is_none()) relpath = blob["sha256"];
    nb::object sha256 = blob["sha256"];
    nb::object size = blob.attr("get")("size_bytes");
    nb::object size_int = nb::int_(0);
    if (truthy(size)) {
        size_int = nb::steal(PyNumber_Long(size.ptr()));
        if (!size_int.is_valid()) throw nb::python_error();
    }
    nb::dict entry;
    entry["relpath"] = relpath;
    entry["sha256"] = sha256;
    entry["size"] = size_int;
    return entry;
}

nb::list fetch_dataset_entries(nb::object name_or_id, nb::object org_id, nb::object api_key,
                               nb::object api_url, nb::object timeout) {
    check_frame_options(org_id, api_key, api_url, timeout);
    // A name is matched as text; an empty one names no dataset, as in get_dataset.
    args::require_text(name_or_id, "name_or_id");
    nb::module_ module = pool_module();
    nb::object listing = module.attr("list_datasets")("org_id"_a = org_id, "api_key"_a = api_key,
                                                      "api_url"_a = api_url, "timeout"_a = timeout);
    nb::list datasets = list_of(listing.attr("get")("datasets", nb::list()));

    nb::object summary = find_summary(datasets, name_or_id);
    nb::object dataset_id = nb::none();
    if (summary.is_valid()) dataset_id = summary["id"];
    if (dataset_id.is_none()) raise_not_found(datasets, name_or_id);

    nb::object dataset = module.attr("get_dataset")(dataset_id, "org_id"_a = org_id,
                                                    "api_key"_a = api_key, "api_url"_a = api_url,
                                                    "timeout"_a = timeout);
    nb::list entries;
    for (nb::handle blob : dataset.attr("get")("blobs", nb::list())) {
        if (!truthy(blob.attr("get")("sha256"))) continue;
        entries.append(pool_entry(blob));
    }
    if (entries.size() == 0)
        raise_runtime_error(
            nb::str("Team pool dataset {} contains no files; contribute data to it first.")
                .format(nb::repr(name_or_id)));
    return entries;
}

}  // namespace

void register_datasets(nb::module_ &m) {
    m.def("fetch_dataset_entries", &fetch_dataset_entries, "name_or_id"_a.none(), nb::kw_only(),
          "org_id"_a.none() = nb::none(), "api_key"_a.none() = nb::none(),
          "api_url"_a.none() = nb::none(), "timeout"_a.none() = 30.0,
          nb::sig("def fetch_dataset_entries(name_or_id: str, *, org_id: Optional[str] = None, "
                  "api_key: Optional[str] = None, api_url: Optional[str] = None, "
                  "timeout: float = 30.0) -> list[dict[str, Any]]"),
          "The files of a team dataset, as {\"relpath\", \"sha256\", \"size\"} mappings.\n\n"
          "name_or_id: the dataset's id, or its name in any letter case.\n"
          "A dataset that is not found raises RuntimeError naming the available "
          "ones.\n" NUBERA_POOL_REQUEST_DOC);
}

}  // namespace nubera::pool
