// Local helpers for saved environments: splitting a requirements text into
// requirement lines and option lines, and merging extra packages into
// a saved environment. No request, no setting; the interpreter's own text
// methods give the line breaks and white space exactly as Python sees them.
#include "pool.hpp"

#include "nubera/common/args.hpp"

namespace nubera::pool {
using namespace nb::literals;

namespace {

bool starts_with(nb::handle line, const char *prefix) {
    return truthy(line.attr("startswith")(prefix));
}

// Cuts `line` at the first `marker` and drops the white space before it.
nb::object cut_comment(nb::object line, const char *marker) {
    Py_ssize_t at = nb::cast<Py_ssize_t>(line.attr("find")(marker));
    if (at < 0) return line;
    nb::object head = nb::steal(PySequence_GetSlice(line.ptr(), 0, at));
    if (!head.is_valid()) throw nb::python_error();
    return head.attr("rstrip")();
}

nb::tuple parse_requirements_text(nb::object text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "text must be a str, got %s", Py_TYPE(text.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::list specs, ignored;
    nb::object lines = text.attr("splitlines")();
    for (nb::handle raw : lines) {
        nb::object line = raw.attr("strip")();
        if (!truthy(line) || starts_with(line, "#")) continue;
        line = cut_comment(line, " #");
        line = cut_comment(line, "\t#");
        (starts_with(line, "-") ? ignored : specs).append(line);
    }
    return nb::make_tuple(specs, ignored);
}

bool is_text(nb::handle value) { return PyUnicode_Check(value.ptr()); }

nb::list environment_packages(nb::handle env) {
    nb::object raw = env.attr("get")("pip_packages");
    if (!truthy(raw)) return nb::list();
    // A saved environment's packages as one text stand for a requirements
    // text, never for its characters.
    if (is_text(raw)) return nb::borrow<nb::list>(parse_requirements_text(nb::borrow(raw))[0]);
    nb::list packages;
    for (nb::handle item : raw) packages.append(is_text(item) ? nb::borrow(item) : nb::str(item));
    return packages;
}

// The caller's single text names one package (or pip option), passed on as given:
// reading it as a requirements text would drop an option such as "-e .".
nb::list extra_packages(nb::handle pip_packages) {
    if (is_text(pip_packages)) {
        nb::list one;
        one.append(pip_packages);
        return one;
    }
    return list_of(pip_packages);
}

bool holds(nb::handle list, nb::handle item) {
    int found = PySequence_Contains(list.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

nb::tuple merge_environment(nb::object env, nb::object pip_packages, nb::object python_version) {
    // As in save_environment: 3.10 as a number would read 3.1.
    args::optional_str(python_version, "python_version");
    if (!PyObject_HasAttrString(env.ptr(), "get")) {
        PyErr_Format(PyExc_TypeError, "env must be a dict, got %s", Py_TYPE(env.ptr())->tp_name);
        throw nb::python_error();
    }
    if (!pip_packages.is_none() && !is_text(pip_packages)) {
        nb::object items = nb::steal(PySequence_List(pip_packages.ptr()));
        if (!items.is_valid() || PyBytes_Check(pip_packages.ptr())) {
            if (items.is_valid() || PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError,
                             "pip_packages must be a str or an iterable of str, got %s",
                             Py_TYPE(pip_packages.ptr())->tp_name);
            }
            throw nb::python_error();
        }
        pip_packages = items;
    }
    nb::list env_pips = environment_packages(env);
    nb::list merged;
    for (nb::handle item : env_pips) merged.append(item);
    if (truthy(pip_packages)) {
        // Only the environment's own packages count as present: an extra
        // named twice is the caller's choice and is kept twice.
        for (nb::handle item : extra_packages(pip_packages))
            if (!holds(env_pips, item)) merged.append(item);
    }
    nb::object py = python_version;
    if (!truthy(py)) py = env.attr("get")("python_version");
    if (!truthy(py)) py = nb::none();
    return nb::make_tuple(merged, py);
}

}  // namespace

void register_requirements(nb::module_ &m) {
    m.def("parse_requirements_text", &parse_requirements_text, "text"_a.none(),
          nb::sig("def parse_requirements_text(text: str) -> tuple[list[str], list[str]]"),
          "Splits a requirements text into (requirement lines, ignored option lines).\n\n"
          "text: the contents of a requirements file; blank lines and comments are dropped,\n"
          "lines starting with \"-\" (pip options) are returned apart.\n\n"
          "Raises TypeError when `text` is not text.");
    m.def("merge_environment", &merge_environment, "env"_a.none(),
          "pip_packages"_a.none() = nb::none(), "python_version"_a.none() = nb::none(),
          nb::sig("def merge_environment(env: dict, pip_packages: 'Optional[list[str] | str]' "
                  "= None, python_version: Optional[str] = None) "
                  "-> tuple[list[str], Optional[str]]"),
          "A saved environment's packages followed by the extra ones it lacks, and the "
          "interpreter version to use.\n\n"
          "env: a saved environment as the service returns it (its \"pip_packages\" and\n"
          "\"python_version\").\n"
          "pip_packages: extra packages, as a list or as a single text that is one package\n"
          "(never split into lines or characters); default None: none.\n"
          "python_version: the version to use instead of the environment's, a str or None\n"
          "(default None).\n\n"
          "Raises AttributeError when `env` is not a mapping, TypeError when `pip_packages`\n"
          "is not iterable or `python_version` is not a str or None.");
}

}  // namespace nubera::pool
