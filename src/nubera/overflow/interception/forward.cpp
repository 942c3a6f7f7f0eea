// Forward definition scan: lists the public top-level functions that the
// caller's source file defines, so rescans know what is still to come. Leans
// on the interpreter's `ast` module; the file is read with the GIL released.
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

void collect_top_defs(Monitor &m, nb::handle body) {
    nb::module_ ast = nb::module_::import_("ast");
    nb::object function_def = ast.attr("FunctionDef"), async_def = ast.attr("AsyncFunctionDef");
    nb::object if_node = ast.attr("If"), try_node = ast.attr("Try");
    nb::object with_node = ast.attr("With"), async_with = ast.attr("AsyncWith");
    // Python 3.11's try/except* is a try statement as well.
    nb::object try_star = nb::getattr(ast, "TryStar", nb::none());
    for (nb::handle node : body) {
        if (is_instance(node, function_def) || is_instance(node, async_def)) {
            nb::object name = node.attr("name");
            std::string text = nb::cast<std::string>(name);
            if (!text.empty() && text[0] == '_') continue;
            m.interception.forward_names.attr("add")(name);
        } else if (is_instance(node, if_node)) {
            collect_top_defs(m, node.attr("body"));
            collect_top_defs(m, node.attr("orelse"));
        } else if (is_instance(node, try_node) ||
                   (!try_star.is_none() && is_instance(node, try_star))) {
            collect_top_defs(m, node.attr("body"));
            collect_top_defs(m, node.attr("orelse"));
            collect_top_defs(m, node.attr("finalbody"));
            for (nb::handle handler : node.attr("handlers"))
                collect_top_defs(m, handler.attr("body"));
        } else if (is_instance(node, with_node) || is_instance(node, async_with)) {
            collect_top_defs(m, node.attr("body"));
        }
    }
}

}  // namespace

void forward_scan(Monitor &m, nb::handle caller_frame) {
    nb::object filename = caller_frame.attr("f_code").attr("co_filename");
    if (!truthy(filename) || truthy(filename.attr("startswith")("<"))) return;
    nb::object tree = parse_source(filename);
    if (tree.is_none()) return;
    collect_top_defs(m, tree.attr("body"));
}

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
