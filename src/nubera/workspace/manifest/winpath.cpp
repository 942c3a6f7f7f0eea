// Advice about Windows drive-letter paths that cannot resolve in the Linux
// VM: detection in a function's source, a call's arguments and upload
// targets, and the warning block (printed, then logged once).
#include "nubera/workspace/manifest/winpath.hpp"

#include "nubera/workspace/workspace_settings.hpp"

#include "nubera/common/args.hpp"

#include <string>

namespace nubera::workspace {
using namespace nb::literals;

namespace {

// Takes any object with a length, and a failing length raises. It needs at least three characters:
// a Unicode letter (so not only A–Z), then ':', then '\\' or '/'. So "C:\\data" and "d:/x" match,
// "C:" is too short, and "C:data" fails on its third character.
bool is_windows_absolute(nb::handle s) {
    Py_ssize_t n = PyObject_Length(s.ptr());
    if (n < 0) throw nb::python_error();
    if (n < 3) return false;
    Py_UCS4 c0 = PyUnicode_ReadChar(s.ptr(), 0);
    if (c0 == (Py_UCS4)-1 && PyErr_Occurred()) throw nb::python_error();
    if (!Py_UNICODE_ISALPHA(c0)) return false;
    if (PyUnicode_ReadChar(s.ptr(), 1) != ':') return false;
    Py_UCS4 c2 = PyUnicode_ReadChar(s.ptr(), 2);
    return c2 == '\\' || c2 == '/';
}

// A falsy text (None or "") returns an empty list without running the regex. Otherwise group 1 of
// each _WIN_ABS_PATH_RE match is collected. The set drops repeats, and the list keeps first-seen
// order.
nb::list scan_string(nb::handle text) {
    nb::list out;
    int t = PyObject_IsTrue(text.ptr());
    if (t < 0) throw nb::python_error();
    if (!t) return out;
    nb::set seen;
    for (nb::handle match : module_attr("_WIN_ABS_PATH_RE").attr("finditer")(text)) {
        nb::object p = match.attr("group")(1);
        if (seen.contains(p)) continue;
        seen.add(p);
        out.append(p);
    }
    return out;
}

// Gives the label name for a function: __qualname__, else __name__, else the literal "<func>" for
// callables with neither.
nb::object qualified_name(nb::handle func) {
    if (nb::hasattr(func, "__qualname__")) return func.attr("__qualname__");
    if (nb::hasattr(func, "__name__")) return func.attr("__name__");
    return nb::str("<func>");
}

// format(v, ""), the same text str() gives for most objects. It builds both labels and the dedupe
// keys in detect.
nb::object fmt(nb::handle v) { return nb::module_::import_("builtins").attr("format")(v, ""); }

// kwargs as a call's keyword arguments: None or a mapping read through items().
void check_kwargs(nb::handle kwargs) {
    // A dict passes at once. Another mapping must also have items(), because detect iterates
    // kwargs.items(). Anything else raises TypeError naming the type.
    if (kwargs.is_none() || PyDict_Check(kwargs.ptr())) return;
    if (PyMapping_Check(kwargs.ptr()) && PyObject_HasAttrString(kwargs.ptr(), "items")) return;
    PyErr_Format(PyExc_TypeError, "kwargs must be a mapping or None, got %s",
                 Py_TYPE(kwargs.ptr())->tp_name);
    throw nb::python_error();
}

// Every argument is checked before any scanning, so a bad one raises before any work is done.
// Findings come in a fixed order: function source, then positional args, then kwargs, then upload
// targets.
nb::list detect(nb::handle func, nb::handle args_in, nb::handle kwargs, nb::handle uploads_in) {
    args::optional_callable(func, "func");
    nb::list args = args::items_of(args_in, "args", "values");
    check_kwargs(kwargs);
    nb::object uploads = uploads_in.is_none()
                             ? nb::none()
                             : nb::object(args::items_of(uploads_in, "uploads", "Upload"));
    nb::list findings;
    nb::set seen;
    // Dedupe is by "label::path". For example, label args[0] with path C:\x gives key
    // "args[0]::C:\x". The same path under two labels is kept twice, while a repeat under one
    // label is dropped.
    auto record = [&](nb::handle label, nb::handle path) {
        nb::object key = fmt(label) + nb::str("::") + fmt(path);
        if (seen.contains(key)) return;
        seen.add(key);
        findings.append(nb::make_tuple(label, path));
    };
    if (!func.is_none()) {
        nb::object source;
        try {
            source = nb::module_::import_("inspect").attr("getsource")(func);
        } catch (nb::python_error &e) {
            // getsource raises OSError when no source file can be found and TypeError for objects
            // it cannot inspect. Both turn into an empty source, which scan_string reports as no
            // findings. Other errors propagate.
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_TypeError)) throw;
            source = nb::str("");
        }
        for (nb::handle p : scan_string(source)) {
            nb::object label = nb::str("function source (") + fmt(qualified_name(func)) +
                               nb::str(")");
            record(label, p);
        }
    }
    // i counts every positional argument, strings or not, so the label index is the argument's
    // real position.
    long i = 0;
    for (nb::handle a : args) {
        // Only str values are tested, so Path objects and other non-str values are never reported.
        if (PyUnicode_Check(a.ptr()) && is_windows_absolute(a))
            record(nb::str(("args[" + std::to_string(i) + "]").c_str()), a);
        ++i;
    }
    // With kwargs None the count is 0. An empty mapping is falsy, so items() is never called on
    // it.
    int kt = kwargs.is_none() ? 0 : PyObject_IsTrue(kwargs.ptr());
    if (kt < 0) throw nb::python_error();
    if (kt) {
        for (nb::handle item : kwargs.attr("items")()) {
            // The key is shown through repr, so key data appears as kwargs['data'].
            nb::object k = item[0], v = item[1];
            if (PyUnicode_Check(v.ptr()) && is_windows_absolute(v))
                record(nb::str("kwargs[") + nb::repr(k) + nb::str("]"), v);
        }
    }
    if (!uploads.is_none()) {
        for (nb::handle up : uploads) {
            nb::object to = up.attr("to");
            // An upload whose to is falsy (None or "") is skipped. A missing to attribute raises
            // AttributeError.
            int t = PyObject_IsTrue(to.ptr());
            if (t < 0) throw nb::python_error();
            if (t && is_windows_absolute(to))
                record(nb::str("Upload(to=") + nb::repr(to) + nb::str(")"), to);
        }
    }
    return findings;
}

// Every finding is validated while the lines are built, and printing comes after the loop. So a
// malformed finding raises before anything is printed, and empty findings return silently.
void warn(nb::handle findings_in, nb::handle stream) {
    nb::list findings = args::items_of(findings_in, "findings", "(label, path) tuples");
    int t = PyObject_IsTrue(findings.ptr());
    if (t < 0) throw nb::python_error();
    if (!t) return;
    // With no stream, sys.stderr is looked up at call time, so a replaced sys.stderr is honoured.
    nb::object out = stream.is_none() ? nb::module_::import_("sys").attr("stderr")
                                      : nb::borrow(stream);
    nb::list lines;
    lines.append(nb::str(
        "WARNING: Detected absolute Windows path(s) that will NOT resolve inside the Linux VM:"));
    size_t index = 0;
    for (nb::handle f : findings) {
        std::string name = "findings[" + std::to_string(index++) + "]";
        if (!PyTuple_Check(f.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s must be a (label, path) tuple, got %s", name.c_str(),
                         Py_TYPE(f.ptr())->tp_name);
            throw nb::python_error();
        }
        if (PyTuple_GET_SIZE(f.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "%s must be a (label, path) tuple, got %zd items",
                         name.c_str(), PyTuple_GET_SIZE(f.ptr()));
            throw nb::python_error();
        }
        nb::object label = f[0], path = f[1];
        // None is shown as the text "None". Any other non-str label or path raises TypeError
        // naming findings[i].
        auto text = [&](nb::handle v) -> nb::object {
            if (v.is_none()) return nb::str("None");
            if (!PyUnicode_Check(v.ptr())) {
                PyErr_Format(PyExc_TypeError, "%s must hold a str or None, got %s", name.c_str(),
                             Py_TYPE(v.ptr())->tp_name);
                throw nb::python_error();
            }
            return nb::borrow(v);
        };
        // Each finding gives a line such as "   - C:\data   (from args[0])".
        lines.append(nb::str("   - ") + text(path) + nb::str("   (from ") + text(label) +
                     nb::str(")"));
    }
    lines.append(nb::str("   The VM is Linux and has no 'C:' drive. Use a path relative to the "
                         "workspace (the job chdirs "
                         "into it), or map the directory explicitly with Upload(local=..., "
                         "to='/data/...') and reference "
                         "the POSIX target inside your function."));
    nb::object msg = nb::str("\n").attr("join")(lines);
    try {
        // A print failure that is an Exception, such as a closed stream, is swallowed so the block
        // is still logged. BaseExceptions like KeyboardInterrupt still propagate.
        nb::module_::import_("builtins").attr("print")(msg, "file"_a = out);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    // The block is logged once at WARNING, whether or not the print succeeded.
    module_logger().attr("warning")(msg);
}

}  // namespace

void register_winpath(nb::module_ &m) {
    // Each .none() lets None reach the C++ function, which does its own checking and raises its
    // own errors.
    m.def("_is_windows_absolute", &is_windows_absolute, "s"_a.none());
    m.def("_scan_string_for_win_paths", &scan_string, "text"_a.none());
    m.def(
        "detect_windows_absolute_paths",
        [](nb::handle func, nb::handle args, nb::handle kwargs, nb::handle uploads) {
            return detect(func, args, kwargs, uploads);
        },
        nb::kw_only(), "func"_a.none() = nb::none(), "args"_a.none() = nb::tuple(),
        "kwargs"_a.none() = nb::none(), "uploads"_a.none() = nb::none(),
        nb::sig("def detect_windows_absolute_paths(*, func: Optional[Callable[..., Any]] = None, "
                "args: tuple[Any, ...] = (), kwargs: Optional[dict[str, Any]] = None, "
                "uploads: Optional[Iterable[Upload]] = None) -> list[tuple[str, str]]"),
        "Finds Windows absolute paths (such as C:\\data) where a Linux worker could not use "
        "them.\n\n"
        "func: a function whose source is searched (default None: none).\n"
        "args, kwargs: a call's positional and keyword arguments whose text values are\n"
        "searched (defaults: none).\n"
        "uploads: Upload records whose targets are searched (default None: none).\n\n"
        "Returns (label, path) pairs, each path once. A source that cannot be read is\n"
        "skipped. Raises TypeError naming the argument when func is neither callable nor\n"
        "None, args or uploads is a text or not iterable, or kwargs is neither a mapping\n"
        "nor None; AttributeError when an upload has no `to`.");
    m.def(
        "warn_windows_absolute_paths",
        [](nb::handle findings, nb::handle stream) { warn(findings, stream); }, "findings"_a.none(),
        nb::kw_only(), "stream"_a.none() = nb::none(),
        nb::sig("def warn_windows_absolute_paths(findings: list[tuple[str, str]], *, stream: Any = "
                "None) -> None"),
        "Prints findings as one warning block and logs it once at WARNING.\n\n"
        "findings: (label, path) pairs as detect_windows_absolute_paths returns them;\n"
        "nothing happens when there are none.\n"
        "stream: where the block is printed (default None: sys.stderr).\n\n"
        "Raises TypeError or ValueError naming the finding (findings[i]) when it is not a\n"
        "(label, path) pair of texts or None, TypeError when findings is a text or not\n"
        "iterable; before anything is printed.");
}

}  // namespace nubera::workspace
