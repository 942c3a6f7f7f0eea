// Forward definition scan: lists the public top-level functions and classes
// that the caller's source file defines and the names its imports bind, so
// rescans know what is still to come. Leans on the interpreter's `ast`
// module; the file is read with the GIL released.
#include "nubera/overflow/interception/internal.hpp"

#include <nanobind/stl/string.h>

#include <cstdio>
#include <string>

namespace nubera::overflow {
using namespace icpt;
using namespace nb::literals;

namespace {

// Reads a whole file as bytes; false when it cannot be opened or read.
bool read_file(const std::string &path, std::string &out) {
    nb::gil_scoped_release nogil;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The parsed module of the caller's file, or None when the file cannot be
// read, decoded or parsed.
nb::object parse_source(nb::handle filename) {
    try {
        nb::bytes path(nb::module_::import_("os").attr("fsencode")(filename));
        std::string name(path.c_str(), path.size());
        // The C library would stop at a NUL and read some other file.
        if (name.find('\0') != std::string::npos) return nb::none();
        std::string text;
        if (!read_file(name, text)) return nb::none();
        // "utf-8-sig" drops a leading byte-order mark as the interpreter's own
        // reader does; otherwise the file is always taken as UTF-8.
        nb::object source = nb::bytes(text.data(), text.size()).attr("decode")("utf-8-sig");
        // Text mode turns every line ending into "\n" before parsing.
        source = source.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
        return nb::module_::import_("ast").attr("parse")(source);
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return nb::none();
    }
}

bool is_instance(nb::handle obj, nb::handle type) {
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// The source as the interpreter's own line cache gets it from the module's
// loader, parsed; None when there is none or it does not parse.
nb::object parse_from_loader(nb::handle filename, nb::handle module_globals) {
    try {
        nb::object lines =
            nb::module_::import_("linecache").attr("getlines")(filename, module_globals);
        if (!truthy(lines)) return nb::none();
        return nb::module_::import_("ast").attr("parse")(nb::str("").attr("join")(lines));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return nb::none();
    }
}

bool source_file_exists(nb::handle filename) {
    try {
        return truthy(nb::module_::import_("os").attr("path").attr("isfile")(filename));
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return false;
    }
}

bool is_private(nb::handle name) {
    std::string text = nb::cast<std::string>(name);
    return !text.empty() && text[0] == '_';
}

// The names a top-level import statement binds: `import a.b` binds `a`,
// `import a.b as c` and `from a import b as c` bind `c`; a star import binds
// names nobody can list, and a `__future__` import is a compiler directive.
// `ends` keeps, per name, the last line of the last import statement that
// binds it: once the caller's frame has run past it, an import that did not
// bind the name (an optional one, in a `try`) is no longer waited for.
void collect_import_names(nb::handle imports, nb::handle ends, nb::handle node, bool from_import) {
    if (from_import) {
        nb::object module = node.attr("module");
        if (!module.is_none() && nb::cast<std::string>(module) == "__future__") return;
    }
    for (nb::handle alias : node.attr("names")) {
        nb::object asname = alias.attr("asname");
        nb::object name = asname.is_none() ? alias.attr("name") : asname;
        std::string text = nb::cast<std::string>(name);
        if (text == "*") continue;
        if (asname.is_none() && !from_import) text = text.substr(0, text.find('.'));
        if (text.empty() || text[0] == '_') continue;
        nb::str bound(text.c_str());
        imports.attr("add")(bound);
        nb::object end = nb::getattr(node, "end_lineno", nb::none());
        if (!end.is_none()) {
            nb::object known = ends.attr("get")(bound, 0);
            ends[bound] = py_greater(end, known) ? end : known;
        }
    }
}

struct AstKinds {
    nb::object function_def, async_def, class_def, import_node, import_from;
    nb::object if_node, try_node, try_star, with_node, async_with;

    AstKinds() {
        nb::module_ ast = nb::module_::import_("ast");
        function_def = ast.attr("FunctionDef");
        async_def = ast.attr("AsyncFunctionDef");
        class_def = ast.attr("ClassDef");
        import_node = ast.attr("Import");
        import_from = ast.attr("ImportFrom");
        if_node = ast.attr("If");
        try_node = ast.attr("Try");
        // Python 3.11's try/except* is a try statement as well.
        try_star = nb::getattr(ast, "TryStar", nb::none());
        with_node = ast.attr("With");
        async_with = ast.attr("AsyncWith");
    }
};

// Functions and classes go to _forward_names, the names that imports bind
// to _forward_imports: each is wrapped (a user module scanned) when a rescan
// first finds it bound.
void collect_top_defs(const AstKinds &k, nb::handle body, nb::handle names, nb::handle imports,
                      nb::handle ends) {
    for (nb::handle node : body) {
        if (is_instance(node, k.function_def) || is_instance(node, k.async_def) ||
            is_instance(node, k.class_def)) {
            nb::object name = node.attr("name");
            if (is_private(name)) continue;
            names.attr("add")(name);
        } else if (is_instance(node, k.import_node) || is_instance(node, k.import_from)) {
            collect_import_names(imports, ends, node, is_instance(node, k.import_from));
        } else if (is_instance(node, k.if_node)) {
            collect_top_defs(k, node.attr("body"), names, imports, ends);
            collect_top_defs(k, node.attr("orelse"), names, imports, ends);
        } else if (is_instance(node, k.try_node) ||
                   (!k.try_star.is_none() && is_instance(node, k.try_star))) {
            collect_top_defs(k, node.attr("body"), names, imports, ends);
            collect_top_defs(k, node.attr("orelse"), names, imports, ends);
            collect_top_defs(k, node.attr("finalbody"), names, imports, ends);
            for (nb::handle handler : node.attr("handlers"))
                collect_top_defs(k, handler.attr("body"), names, imports, ends);
        } else if (is_instance(node, k.with_node) || is_instance(node, k.async_with)) {
            collect_top_defs(k, node.attr("body"), names, imports, ends);
        }
    }
}

void collect_top_defs(Monitor &m, nb::handle body) {
    InterceptionState &s = m.interception;
    if (!s.forward_import_ends.is_valid() || !PyDict_Check(s.forward_import_ends.ptr()))
        s.forward_import_ends = nb::dict();
    collect_top_defs(AstKinds(), body, s.forward_names, s.forward_imports, s.forward_import_ends);
}

// Functions whose code has no readable source file are never wrapped (the
// tests read the source): say so once, rather than start and do nothing.
void warn_unreadable(nb::handle filename, const char *why) {
    module_logger().attr("warning")(
        "overflow: the calling code comes from %r, %s: nothing defined there can be wrapped "
        "or offloaded (functions are judged from their source file); put the code in a .py "
        "file and run that file",
        filename, why);
}

}  // namespace

nb::object icpt::forward_names_of(nb::handle frame) {
    nb::object names = nb::steal(PySet_New(nullptr));
    nb::object filename = frame.attr("f_code").attr("co_filename");
    if (!truthy(filename) || truthy(filename.attr("startswith")("<"))) return names;
    nb::object tree = parse_source(filename);
    if (!tree.is_none()) collect_top_defs(AstKinds(), tree.attr("body"), names, names, nb::dict());
    return names;
}

void forward_scan(Monitor &m, nb::handle caller_frame) {
    nb::object filename = caller_frame.attr("f_code").attr("co_filename");
    if (!truthy(filename) || truthy(filename.attr("startswith")("<"))) {
        warn_unreadable(filename, "not a source file");
        return;
    }
    nb::object tree = parse_source(filename);
    if (tree.is_none() && !source_file_exists(filename)) {
        // Not on disk: a module's loader may still have its source (a zip
        // archive); what it cannot give, nothing can be judged from.
        tree = parse_from_loader(filename, nb::getattr(caller_frame, "f_globals", nb::none()));
        if (tree.is_none()) warn_unreadable(filename, "a file that cannot be read");
    }
    if (tree.is_none()) return;
    collect_top_defs(m, tree.attr("body"));
}

namespace {

// An import name is waited for until the caller's frame has been seen past
// the last statement that may bind it.
bool import_missing(InterceptionState &s, nb::handle ns) {
    nb::object names = s.forward_imports;
    if (!names.is_valid() || names.is_none()) return false;
    nb::object ends = s.forward_import_ends;
    bool lines = ends.is_valid() && PyDict_Check(ends.ptr());
    for (nb::handle name : names) {
        int r = PySequence_Contains(ns.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        if (r) continue;
        PyObject *end = lines ? PyDict_GetItemWithError(ends.ptr(), name.ptr()) : nullptr;
        if (!end && PyErr_Occurred()) throw nb::python_error();
        if (!end || !PyLong_Check(end) || s.furthest_line <= PyLong_AsLongLong(end)) return true;
    }
    return false;
}

bool names_missing(nb::handle ns, nb::handle names) {
    if (!names.is_valid() || names.is_none()) return false;
    for (nb::handle name : names) {
        int r = PySequence_Contains(ns.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        if (!r) return true;
    }
    return false;
}

}  // namespace

bool forward_pending(Monitor &m) {
    InterceptionState &s = m.interception;
    if (!s.caller_globals.is_valid() || s.caller_globals.is_none()) return false;
    nb::object names = s.forward_names;
    for (nb::handle name : names) {
        // The attribute is read afresh for each name: another thread may
        // replace the caller's globals between two names.
        nb::object globals_now = s.caller_globals;
        if (!globals_now.is_valid() || globals_now.is_none()) return false;
        int r = PySequence_Contains(globals_now.ptr(), name.ptr());
        if (r < 0) throw nb::python_error();
        if (!r) return true;
    }
    nb::object globals_now = s.caller_globals;
    if (!globals_now.is_valid() || globals_now.is_none()) return false;
    if (import_missing(s, globals_now)) return true;
    if (s.extra_scopes.is_valid() && !s.extra_scopes.is_none()) {
        nb::list extras = nb::list(s.extra_scopes);
        for (nb::handle entry : extras)
            if (names_missing(entry[0], entry[1])) return true;
    }
    return false;
}

namespace icpt {

void register_forward_methods(MonitorClass &cls) {
    cls.def(
        "_forward_scan", [](Monitor &m, nb::handle frame) { forward_scan(m, frame); },
        "caller_frame"_a);
    cls.def(
        "_collect_top_defs", [](Monitor &m, nb::handle body) { collect_top_defs(m, body); },
        "body"_a);
    cls.def("_forward_pending", [](Monitor &m) { return forward_pending(m); });
}

}  // namespace icpt
}  // namespace nubera::overflow
