// Team dataset resolution: a dataset's name or id becomes the list of pool
// entries ({"relpath", "sha256", "size"}) that a workspace upload merges into
// its manifest. Leans on the module's own list_datasets and get_dataset.
#include "pool.hpp"

#include "nubera/common/answers.hpp"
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

// The two answers are read only as the shapes below; anything else is the
// service's fault, named with the endpoint and the member, rather than an
// AttributeError or KeyError from deep inside. Values are never quoted.
struct Answer {
    nb::str endpoint;

    [[noreturn]] void bad(nb::handle how) const { answers::malformed(endpoint, how); }
    void object(nb::handle value) const {
        if (!answers::is_object(value)) bad(answers::answer_is_not(value, "an object"));
    }
    // The list member `field`, missing for none; each item an object.
    nb::list objects(nb::handle answer, const char *field, const char *item) const {
        nb::object missing = nb::module_::import_("builtins").attr("object")();
        nb::object value = answer.attr("get")(field, missing);
        if (value.is(missing)) return nb::list();
        if (!answers::is_list(value)) bad(answers::field_is_not(field, value, "a list"));
        nb::list items = list_of(value);
        for (size_t i = 0; i < nb::len(items); ++i)
            if (!answers::is_object(items[i]))
                bad(nb::str("{} #{} of \"{}\" is {}, not an object")
                        .format(nb::str(item), i, nb::str(field), answers::json_kind(items[i])));
        return items;
    }
    // A member that is a text when given (missing or null: none).
    void text(nb::handle entry, const char *field, const char *item, size_t i) const {
        nb::object value = entry.attr("get")(field);
        if (!value.is_none() && !PyUnicode_Check(value.ptr()))
            bad(nb::str("{} #{} \"{}\" is {}, not a string")
                    .format(nb::str(item), i, nb::str(field), answers::json_kind(value)));
    }
};

// Each summary's name is a text when given; the summary picked has an id
// (a text or an integer, as ids are handed out; null reads as none).
void check_names(const Answer &answer, nb::handle datasets) {
    size_t i = 0;
    for (nb::handle summary : datasets) answer.text(summary, "name", "dataset", i++);
}

void check_id(const Answer &answer, nb::handle summary, nb::handle datasets) {
    size_t i = 0;
    for (nb::handle s : datasets) {
        if (s.is(summary)) break;
        ++i;
    }
    if (!nb::bool_(summary.attr("__contains__")("id")))
        answer.bad(nb::str("dataset #{} has no \"id\"").format(i));
    nb::object id = summary["id"];
    if (!id.is_none() && !PyUnicode_Check(id.ptr()) && !answers::is_integer(id))
        answer.bad(nb::str("dataset #{} \"id\" is {}, not a dataset id")
                       .format(i, answers::json_kind(id)));
}

// Each blob's digest and relpath are texts when given, and its size a
// number of bytes int() reads (missing or null: 0), not below 0.
nb::list blob_sizes(const Answer &answer, nb::handle blobs) {
    nb::list sizes;
    size_t i = 0;
    for (nb::handle blob : blobs) {
        answer.text(blob, "sha256", "blob", i);
        answer.text(blob, "relpath", "blob", i);
        nb::object raw = blob.attr("get")("size_bytes");
        nb::object size = nb::int_(0);
        bool number = PyUnicode_Check(raw.ptr()) ||
                      (!PyBool_Check(raw.ptr()) &&
                       (PyLong_Check(raw.ptr()) || PyFloat_Check(raw.ptr())));
        if (!raw.is_none() && number) {
            size = nb::steal(PyNumber_Long(raw.ptr()));
            if (!size.is_valid()) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError) &&
                    !PyErr_ExceptionMatches(PyExc_OverflowError))
                    throw nb::python_error();
                PyErr_Clear();
                number = false;
            }
        }
        if (!raw.is_none() && !number)
            answer.bad(nb::str("blob #{} \"size_bytes\" is {}, not a size in bytes")
                           .format(i, answers::json_kind(raw)));
        if (size < nb::int_(0))
            answer.bad(
                nb::str("blob #{} \"size_bytes\" is negative, not a size in bytes").format(i));
        sizes.append(size);
        ++i;
    }
    return sizes;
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
    // A team may have many datasets: the list is shown cut to a readable length.
    raise_runtime_error(nb::str("Team pool dataset {} not found. Available: {}")
                            .format(nb::repr(name_or_id), answers::shortened(joined, 2000)));
}

nb::dict pool_entry(nb::handle blob, nb::handle size) {
    nb::object relpath = member_or(blob, "relpath", nb::none());
    if (relpath.is_none()) relpath = blob["sha256"];
    nb::dict entry;
    entry["relpath"] = relpath;
    entry["sha256"] = blob["sha256"];
    entry["size"] = size;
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
    Answer list_answer{nb::str(kDatasetsPath)};
    list_answer.object(listing);
    nb::list datasets = list_answer.objects(listing, "datasets", "dataset");
    check_names(list_answer, datasets);

    nb::object summary = find_summary(datasets, name_or_id);
    nb::object dataset_id = nb::none();
    if (summary.is_valid()) {
        check_id(list_answer, summary, datasets);
        dataset_id = summary["id"];
    }
    if (dataset_id.is_none()) raise_not_found(datasets, name_or_id);

    nb::object dataset = module.attr("get_dataset")(dataset_id, "org_id"_a = org_id,
                                                    "api_key"_a = api_key, "api_url"_a = api_url,
                                                    "timeout"_a = timeout);
    Answer dataset_answer{nb::str(dataset_path(dataset_id).c_str())};
    dataset_answer.object(dataset);
    nb::list blobs = dataset_answer.objects(dataset, "blobs", "blob");
    nb::list sizes = blob_sizes(dataset_answer, blobs);
    nb::list entries;
    for (size_t i = 0; i < nb::len(blobs); ++i) {
        nb::object blob = blobs[i];
        if (!truthy(blob.attr("get")("sha256"))) continue;
        entries.append(pool_entry(blob, sizes[i]));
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
