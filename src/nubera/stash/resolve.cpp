// File-argument resolution: arguments (and the members of a top-level list,
// tuple or dict) that name an existing local file or directory become
// `_RemoteFile` or `_RemoteDir` proxies. Cheap string tests come before any
// file-system access.
#include "stash.hpp"

namespace nubera::stash {
using namespace nb::literals;

namespace {

constexpr Py_ssize_t kLongestPath = 4095;
constexpr const char *kRefusedPrefixes[] = {"http://", "https://", "s3://", "gs://"};

bool is_path_object(nb::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), state().path_type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool string_written_as_path(nb::handle obj) {
    if (py::truth(obj.attr("__contains__")("/"))) return true;
    return py::truth(obj.attr("__contains__")(setting("os").attr("sep")));
}

// A str that may name a local path: short enough, not a URL, and holding a
// separator (a bare name is never taken for a file in the working
// directory).
bool may_name_path(nb::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) return false;
    if (PyUnicode_GET_LENGTH(obj.ptr()) > kLongestPath) return false;
    for (const char *prefix : kRefusedPrefixes) {
        nb::object p = nb::str(prefix);
        Py_ssize_t hit = PyUnicode_Tailmatch(obj.ptr(), p.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (hit < 0) throw nb::python_error();
        if (hit) return false;
    }
    return string_written_as_path(obj);
}

bool os_test(const char *test, nb::handle obj) {
    return py::truth(state().os_path.attr(test)(obj));
}

bool is_local_file(nb::handle obj) {
    if (is_path_object(obj)) return py::truth(obj.attr("is_file")());
    return may_name_path(obj) && os_test("isfile", obj);
}

bool is_local_dir(nb::handle obj) {
    if (is_path_object(obj)) return py::truth(obj.attr("is_dir")());
    return may_name_path(obj) && os_test("isdir", obj);
}

// A directory proxy is named as the argument names the directory: the last
// component of what was given (a str without its trailing separators), so a
// link travels under its own name, not its target's. A path ending in "."
// or ".." ("./", Path(".")) names no directory by itself and takes the
// name of the directory it resolves to.
nb::object dir_name(nb::handle given) {
    nb::object name = is_path_object(given)
                          ? nb::object(given.attr("name"))
                          : state().os_path.attr("basename")(given.attr("rstrip")(nb::str("/\\")));
    if (py::truth(name) && !name.equal(nb::str(".")) && !name.equal(nb::str(".."))) return name;
    return state().path_type(given).attr("resolve")().attr("name");
}

nb::object dir_proxy(nb::handle path, nb::handle given) {
    nb::object zipped = setting("_zip_directory")(path);
    nb::object items = nb::steal(PySequence_Tuple(zipped.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    if (PyTuple_GET_SIZE(items.ptr()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)",
                     PyTuple_GET_SIZE(items.ptr()));
        throw nb::python_error();
    }
    nb::handle data = PyTuple_GET_ITEM(items.ptr(), 0), count = PyTuple_GET_ITEM(items.ptr(), 1);
    return setting("_RemoteDir")(data, dir_name(given), count);
}

nb::object resolve_one(nb::handle obj) {
    bool path_obj = is_path_object(obj);
    bool text = PyUnicode_Check(obj.ptr());
    if (path_obj && py::truth(obj.attr("is_file")()))
        return setting("_RemoteFile")(obj.attr("read_bytes")(), obj.attr("name"));
    if (text && os_test("isfile", obj)) {
        nb::object data = state().path_type(obj).attr("read_bytes")();
        return setting("_RemoteFile")(data, state().os_path.attr("basename")(obj));
    }
    if (path_obj && py::truth(obj.attr("is_dir")())) return dir_proxy(obj, obj);
    if (text && os_test("isdir", obj)) return dir_proxy(state().path_type(obj), obj);
    return nb::borrow(obj);
}

nb::object walk(nb::handle obj, int depth, long long &found) {
    if (is_local_file(obj) || is_local_dir(obj)) {
        ++found;
        return resolve_one(obj);
    }
    if (depth > 0) return nb::borrow(obj);
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        nb::list items;
        for (nb::handle member : obj) items.append(walk(member, depth + 1, found));
        return nb::borrow(nb::handle((PyObject *)Py_TYPE(obj.ptr())))(items);
    }
    if (PyDict_Check(obj.ptr())) {
        nb::dict out;
        for (nb::handle pair : obj.attr("items")()) out[pair[0]] = walk(pair[1], depth + 1, found);
        return out;
    }
    return nb::borrow(obj);
}

// Both containers are checked before any path is looked at: a text taken
// for the tuple of arguments would make each "/" name the root directory.
void check_call_arguments(nb::handle args, nb::handle kwargs) {
    if (!PyTuple_Check(args.ptr()) && !PyList_Check(args.ptr())) {
        PyErr_Format(PyExc_TypeError, "args must be a tuple or list, got %s",
                     Py_TYPE(args.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!PyDict_Check(kwargs.ptr())) {
        PyErr_Format(PyExc_TypeError, "kwargs must be a dict, got %s",
                     Py_TYPE(kwargs.ptr())->tp_name);
        throw nb::python_error();
    }
}

nb::tuple resolve_file_args(nb::handle args, nb::handle kwargs) {
    check_call_arguments(args, kwargs);
    long long found = 0;
    nb::list new_args;
    nb::object it = nb::steal(PyObject_GetIter(args.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    for (nb::handle value : it) new_args.append(walk(value, 0, found));
    nb::dict new_kwargs;
    for (nb::handle pair : kwargs.attr("items")()) {
        nb::object items = nb::steal(PySequence_Tuple(pair.ptr()));
        if (!items.is_valid()) throw nb::python_error();
        new_kwargs[items[0]] = walk(items[1], 0, found);
    }
    return nb::make_tuple(nb::tuple(new_args), new_kwargs, found);
}

}  // namespace

void register_resolve(nb::module_ &m) {
    m.def("_string_written_as_path", &string_written_as_path, "obj"_a.none(),
          nb::sig("def _string_written_as_path(obj: str) -> bool"),
          "True when the string holds \"/\" or the platform's separator.");
    m.def("_is_local_file", &is_local_file, "obj"_a.none(),
          nb::sig("def _is_local_file(obj: Any) -> bool"),
          "True when obj is a Path naming a file, or a str written as a path (not a URL, at "
          "most 4095 characters) that names an existing regular file.");
    m.def("_is_local_dir", &is_local_dir, "obj"_a.none(),
          nb::sig("def _is_local_dir(obj: Any) -> bool"),
          "True when obj is a Path naming a directory, or a str written as a path (not a URL, "
          "at most 4095 characters) that names an existing directory.");
    m.def("_resolve_one", &resolve_one, "obj"_a.none(),
          nb::sig("def _resolve_one(obj: Any) -> Any"),
          "A _RemoteFile for a file, a _RemoteDir for a directory (named by the last "
          "component given, a link by its own name; \".\" and \"..\" by the directory they "
          "resolve to), else obj itself.");
    m.def("resolve_file_args", &resolve_file_args, "args"_a.none(), "kwargs"_a.none(),
          nb::sig("def resolve_file_args(args: Union[tuple[Any, ...], list[Any]], kwargs: "
                  "dict[str, Any]) "
                  "-> tuple[tuple[Any, ...], dict[str, Any], int]"),
          "Replaces every argument that names an existing local file or directory (a str "
          "holding a separator, or a Path), also inside a top-level list, tuple or dict, by a "
          "path-like proxy carrying its content (a directory as a zip). Returns (new args, new "
          "kwargs, number of proxies made). URLs, bare names, other types and deeper levels "
          "are left alone.\n\n"
          "Raises TypeError, before anything is read, when args is not a tuple or list or\n"
          "kwargs not a dict; OSError when a named file cannot be read or a directory zipped.");
}

}  // namespace nubera::stash
