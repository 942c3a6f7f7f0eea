// Function objects in front of nanobind's (see publish.hpp): a call is passed
// on unchanged; the signature is parsed from nanobind's signature text when
// a tool first asks for it.
#include "nubera/common/publish.hpp"

#include <structmember.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nubera::publish {

namespace {

// Function stays itself when read from a class; Method binds to an instance and names its qualname
// in argument errors; ClassSignature hands out its Signature when read and drops the first
// parameter; Marker is only a default's printed name.
enum class Mode { Function, Method, ClassSignature, Marker };

// Each PyObject field holds a strong reference that native_dealloc releases, except signature,
// which stays null until signature_of first builds it and caches it.
struct Native {
    PyObject_HEAD PyObject *target;  // the nanobind callable; None for a text-only signature
    PyObject *name;
    PyObject *qualname;
    PyObject *module;  // the module's name
    PyObject *text;  // a signature text given instead of the target's, or None
    PyObject *signature;  // inspect.Signature once made, else nullptr
    Mode mode;
};

// ---- signature text ---------------------------------------------------------------

struct Param {
    std::string name, annotation, value;
    bool has_value = false;
    // An index into kKindNames, from 0 (POSITIONAL_ONLY) to 4 (VAR_KEYWORD); 1 is the kind of a
    // plain parameter before any "*" or "/".
    int kind = 1;  // inspect.Parameter kinds, in their order
};

const char *const kKindNames[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                  "KEYWORD_ONLY", "VAR_KEYWORD"};

// Only the space character is stripped, unlike env::trim, which strips every kind of white space.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Positions of `sep` outside brackets and quotes, up to the bracket that
// closes the run (returned last as `end`).
std::vector<size_t> cuts_outside(std::string_view s, char sep, size_t &end) {
    std::vector<size_t> cuts;
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            // A backslash inside quotes skips the next character, so an escaped quote does not end
            // the string.
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            // A closer at depth 0 belongs to the enclosing bracket: for "a, b) -> int" the result
            // is cuts {1} and end 4.
            if (depth-- == 0) {
                end = i;
                return cuts;
            }
        } else if (c == sep && depth == 0) {
            cuts.push_back(i);
        }
    }
    // With no unmatched closer the run reaches the end of the text.
    end = s.size();
    return cuts;
}

// The text before and after the first `sep` outside brackets and quotes.
bool split_first(std::string_view s, char sep, std::string_view &head, std::string_view &tail) {
    size_t end = 0;
    std::vector<size_t> cuts = cuts_outside(s, sep, end);
    if (cuts.empty()) return false;
    head = trim(s.substr(0, cuts[0]));
    tail = trim(s.substr(cuts[0] + 1));
    return true;
}

// '=' is split before ':', so a colon inside a default never reaches the annotation; stars are
// dropped from the name since `kind` already records them: "**kw: int" with kind 4 gives name "kw"
// and annotation "int".
Param parse_param(std::string_view text, int kind) {
    Param p;
    p.kind = kind;
    std::string_view head = text, value;
    if (split_first(text, '=', head, value)) {
        p.value = std::string(value);
        p.has_value = true;
    }
    std::string_view name = head, annotation;
    if (split_first(head, ':', name, annotation)) p.annotation = std::string(annotation);
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    p.name = std::string(name);
    return p;
}

// "def f(a: int, *, b: str = 'x') -> None": its parameters and return text.
std::vector<Param> parse_signature(std::string_view sig, std::string &returns) {
    std::vector<Param> params;
    // Text with no "(" gives no parameters and leaves `returns` unchanged.
    size_t open = sig.find('(');
    if (open == std::string_view::npos) return params;
    std::string_view rest = sig.substr(open + 1);
    size_t end = 0;
    std::vector<size_t> cuts = cuts_outside(rest, ',', end);
    // The closing bracket's position is added as the last cut, so the parameter before ")" is
    // taken too.
    cuts.push_back(end);
    int kind = 1;
    size_t start = 0;
    for (size_t cut : cuts) {
        std::string_view part = trim(rest.substr(start, cut - start));
        start = cut + 1;
        // Empty pieces, as in "f()" or after a trailing comma, add nothing.
        if (part.empty()) continue;
        if (part == "/") {
            // "/" follows the parameters it governs, so it marks every parameter parsed so far as
            // positional-only.
            for (Param &p : params) p.kind = 0;
        } else if (part == "*") {
            kind = 3;
        } else if (part.rfind("**", 0) == 0) {
            params.push_back(parse_param(part, 4));
        } else if (part.front() == '*') {
            params.push_back(parse_param(part, 2));
            // Every named parameter after "*args" is keyword-only, as after a bare "*".
            kind = 3;
        } else {
            params.push_back(parse_param(part, kind));
        }
    }
    // The text after the closing ")" is read for "->"; min() keeps substr in range when no ")" was
    // found. For "def f(a: int, *, b: str = 'x') -> None" this gives a (kind 1), b (kind 3,
    // default "'x'") and returns "None".
    std::string_view after = trim(rest.substr(std::min(end + 1, rest.size())));
    if (after.rfind("->", 0) == 0) returns = std::string(trim(after.substr(2)));
    return params;
}

// Declared ahead because a marker is a Native, whose type and maker are defined further down.
nb::object marker(const std::string &text);

// A default as the value it names: a literal, else a name of the module,
// else Ellipsis (what the text stands for is then told by the docstring).
nb::object default_value(const std::string &text, nb::handle module_name) {
    // literal_eval turns "3", "'x'", "None" or "(1, 2)" into the values themselves; a failure
    // leaves the stolen object invalid and an error pending.
    nb::object value = nb::steal(PyObject_CallOneArg(
        nb::module_::import_("ast").attr("literal_eval").ptr(), nb::str(text.c_str()).ptr()));
    if (value.is_valid()) return value;
    PyErr_Clear();
    // A private sentinel ("_UNSET") means "not given": shown by its name,
    // the docstring tells what then holds.
    if (text.rfind("_", 0) == 0) return marker(text);
    // Only a module already in sys.modules is searched; nothing is imported, and a module not
    // loaded yet gives Ellipsis.
    nb::object module = nb::steal(PyImport_GetModule(module_name.ptr()));
    if (module.is_valid() && module.ptr() != Py_None) {
        value = nb::steal(PyObject_GetAttrString(module.ptr(), text.c_str()));
        if (value.is_valid()) return value;
    }
    // Clears the error of a failed attribute lookup, or any left by the module lookup.
    PyErr_Clear();
    return nb::ellipsis();
}

// A default nanobind wrote as "\\N" (its N-th default value) or "\\=N"
// (the N-th default's text); else the text itself.
nb::object nanobind_default(Native *n, const std::string &text) {
    // "\\2" gives the third default value as it is; "\\=2" gives that value's str() read again
    // through default_value.
    bool as_text = text.size() > 1 && text[1] == '=';
    std::string digits = text.substr(as_text ? 2 : 1);
    // As read here, the first overload's entry of __nb_signature__ holds the signature text at 0,
    // the docstring at 1 and the defaults at 2.
    nb::object defaults = nb::borrow(n->target).attr("__nb_signature__")[0][2];
    nb::object value = defaults[nb::int_(std::stoi(digits))];
    if (!as_text) return value;
    return default_value(nb::cast<std::string>(nb::str(value)), n->module);
}

nb::object signature_text(Native *n) {
    // A text given by class_signature takes the place of the target's, whose target is then None.
    if (n->text != Py_None) return nb::borrow(n->text);
    return nb::borrow(n->target).attr("__nb_signature__")[0][0];
}

nb::object make_signature(Native *n) {
    nb::object inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object empty = parameter.attr("empty");
    std::string returns;
    std::string text = nb::cast<std::string>(nb::str(signature_text(n)));
    std::vector<Param> params = parse_signature(text, returns);
    // Drops the self parameter of __init__, so the class's signature starts at the first argument
    // its caller passes.
    if (n->mode == Mode::ClassSignature && !params.empty()) params.erase(params.begin());
    nb::list made;
    for (const Param &p : params) {
        nb::object annotation = p.annotation.empty() ? empty : nb::str(p.annotation.c_str());
        // Only a value starting with a backslash and longer than one character refers to
        // nanobind's defaults; others are read as literals or names.
        nb::object value = !p.has_value ? empty
                           : p.value.size() > 1 && p.value[0] == '\\'
                               ? nanobind_default(n, p.value)
                               : default_value(p.value, n->module);
        made.append(parameter(p.name.c_str(), parameter.attr(kKindNames[p.kind]),
                              nb::arg("default") = value, nb::arg("annotation") = annotation));
    }
    // Annotations and the return annotation stay strings and are never evaluated; with no "->" the
    // return annotation is empty.
    nb::object shown = returns.empty() ? nb::object(inspect.attr("Signature").attr("empty"))
                                       : nb::object(nb::str(returns.c_str()));
    return inspect.attr("Signature")(made, nb::arg("return_annotation") = shown);
}

// Built once and cached; on failure the Python error is set, null is returned and the cache stays
// empty, so the next call tries again. A new reference is returned either way.
PyObject *signature_of(Native *n) {
    if (!n->signature) {
        try {
            n->signature = make_signature(n).release().ptr();
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(n->signature);
}

// ---- the object ---------------------------------------------------------------------

void native_dealloc(PyObject *self) {
    Native *n = (Native *)self;
    // The type is read before tp_free and released after it: each instance of a type made by
    // PyType_FromSpec holds a reference to that type.
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(n->target);
    Py_XDECREF(n->name);
    Py_XDECREF(n->qualname);
    Py_XDECREF(n->module);
    Py_XDECREF(n->text);
    Py_XDECREF(n->signature);
    type->tp_free(self);
    Py_DECREF(type);
}

// Recognised by a substring of nanobind's message; a value whose str() fails counts as no
// mismatch.
bool is_signature_mismatch(PyObject *value) {
    PyObject *text = PyObject_Str(value);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    const char *utf8 = PyUnicode_AsUTF8(text);
    bool mismatch = utf8 && std::strstr(utf8, "incompatible function arguments");
    if (!utf8) PyErr_Clear();
    Py_DECREF(text);
    return mismatch;
}

// nanobind's refusal of arguments that fit no signature lists its overloads;
// Python's own words say what is wrong. The arguments are bound to the
// signature to find them; anything else raised is passed on as it is.
PyObject *native_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    Native *n = (Native *)self;
    PyObject *result = PyObject_Call(n->target, args, kwargs);
    // Success, any other exception, and a TypeError nanobind did not raise for a mismatch are all
    // passed on untouched.
    if (result || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (!is_signature_mismatch(value)) {
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    // Binding tries the arguments against the one parsed signature, the first overload's.
    PyObject *sig = signature_of(n);
    PyObject *bind = sig ? PyObject_GetAttrString(sig, "bind") : nullptr;
    PyObject *bound = bind ? PyObject_Call(bind, args, kwargs) : nullptr;
    Py_XDECREF(sig);
    Py_XDECREF(bind);
    // When the arguments bind anyway, or binding fails some other way, the error of signature_of
    // or bind is dropped and nanobind's error stands.
    if (bound || !PyErr_ExceptionMatches(PyExc_TypeError)) {
        Py_XDECREF(bound);
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    PyObject *owner = n->mode == Mode::Method ? n->qualname : n->name;
    // Names the function before Python's own words, e.g. "scale() missing a required argument:
    // 'x'", or "Grid.scale() ..." for a method.
    PyErr_Format(PyExc_TypeError, "%U() %S", owner, v2);
    Py_XDECREF(t2);
    Py_XDECREF(v2);
    Py_XDECREF(tb2);
    // The replaced nanobind error is released here, after its message has been built.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return nullptr;
}

// A function stays itself when read from a class or an instance; a method
// binds; a class's signature is given as itself.
PyObject *native_get(PyObject *self, PyObject *obj, PyObject *) {
    Native *n = (Native *)self;
    // Reading the attribute from the class or an instance yields the inspect.Signature itself, so
    // inspect.signature(cls) finds it.
    if (n->mode == Mode::ClassSignature) return signature_of(n);
    // A read from an instance binds it as self; a read from the class (no instance or None) gives
    // the wrapper unbound.
    if (n->mode == Mode::Method && obj && obj != Py_None) return PyMethod_New(self, obj);
    return Py_NewRef(self);
}

PyObject *native_repr(PyObject *self) {
    Native *n = (Native *)self;
    // inspect prints defaults by repr, so a marker for "_UNSET" shows as _UNSET in a signature.
    if (n->mode == Mode::Marker) return Py_NewRef(n->name);
    return PyUnicode_FromFormat("<function %U.%U>", n->module, n->qualname);
}

// A string from __reduce__ makes pickle store the object by name, found again through __module__
// and this qualname.
PyObject *native_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(((Native *)self)->qualname);
}

PyObject *get_signature(PyObject *self, void *) { return signature_of((Native *)self); }

PyObject *get_doc(PyObject *self, void *) {
    Native *n = (Native *)self;
    // A text-only signature, or a marker, has no target and so no docstring.
    if (n->target == Py_None) Py_RETURN_NONE;
    try {
        nb::object doc = nb::borrow(n->target).attr("__nb_signature__")[0][1];
        return doc.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// Always None, so the only signature offered is __signature__.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef native_methods[] = {
    {"__reduce__", (PyCFunction)native_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __wrapped__ exposes the nanobind callable, or None for a text-only signature or a marker.
PyMemberDef native_members[] = {
    {"__name__", T_OBJECT, offsetof(Native, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(Native, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(Native, module), READONLY, nullptr},
    {"__wrapped__", T_OBJECT, offsetof(Native, target), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef native_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot native_slots[] = {
    {Py_tp_dealloc, (void *)native_dealloc}, {Py_tp_call, (void *)native_call},
    {Py_tp_descr_get, (void *)native_get},   {Py_tp_repr, (void *)native_repr},
    {Py_tp_methods, native_methods},         {Py_tp_members, native_members},
    {Py_tp_getset, native_getset},           {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed.
PyType_Spec native_spec = {"nubera.function", sizeof(Native), 0, Py_TPFLAGS_DEFAULT, native_slots};

// One type per extension module, made with its first published name.
PyTypeObject *native_type() {
    // The static is initialised on the first call only, so the type is created once per extension
    // module.
    static PyObject *type = PyType_FromSpec(&native_spec);
    if (!type) throw nb::python_error();
    return (PyTypeObject *)type;
}

nb::object make_native(nb::handle target, nb::handle name, nb::handle qualname,
                       nb::handle module_name, nb::handle text, Mode mode) {
    PyTypeObject *type = native_type();
    // PyObject_New leaves the fields unset; every one is filled before the object is handed out,
    // since dealloc releases them all.
    Native *n = PyObject_New(Native, type);
    if (!n) throw nb::python_error();
    n->target = Py_NewRef(target.ptr());
    n->name = Py_NewRef(name.ptr());
    n->qualname = Py_NewRef(qualname.ptr());
    n->module = Py_NewRef(module_name.ptr());
    n->text = Py_NewRef(text.ptr());
    n->signature = nullptr;
    n->mode = mode;
    return nb::steal((PyObject *)n);
}

// A default shown as its name in a signature.
nb::object marker(const std::string &text) {
    nb::str name(text.c_str());
    // A marker has no target and no text; its name serves as its qualname, and its module name is
    // empty.
    return make_native(nb::none(), name, name, nb::str(""), nb::none(), Mode::Marker);
}

bool made_by_nanobind(nb::handle value, const char *kind) {
    // nanobind's objects are recognised by the name of their type.
    const char *name = Py_TYPE(value.ptr())->tp_name;
    return std::strcmp(name, kind) == 0;
}

// nanobind's stub generator (which sets NB_STUBGEN before it imports the
// module) reads the signatures of nanobind's own objects.
bool stub_generator_running() { return std::getenv("NB_STUBGEN") != nullptr; }

// The special methods a caller reaches by name (a with statement, pickle,
// a data class's check): tools read their signatures too.
bool shown_special(const std::string &name) {
    for (const char *special :
         {"__init__", "__enter__", "__exit__", "__getstate__", "__setstate__", "__post_init__"})
        if (name == special) return true;
    return false;
}

void publish_class(nb::handle cls, nb::handle module_name) {
    nb::object qualname = cls.attr("__qualname__");
    // The class __dict__ is copied into a plain dict so that setattr on the class inside the loop
    // does not change what is iterated.
    nb::dict members = nb::borrow<nb::dict>(
        nb::module_::import_("builtins").attr("dict")(cls.attr("__dict__")));
    nb::object init = members.contains("__init__") ? members["__init__"] : nb::none();
    // An __init__ stored as an instancemethod is unwrapped to the function inside.
    if (PyInstanceMethod_Check(init.ptr()))
        init = nb::borrow(PyInstanceMethod_GET_FUNCTION(init.ptr()));
    if (made_by_nanobind(init, "nanobind.nb_func") ||
        made_by_nanobind(init, "nanobind.nb_method") || Py_TYPE(init.ptr()) == native_type()) {
        // An __init__ already published gives its own target, so a wrapper never wraps another
        // wrapper.
        nb::object target = Py_TYPE(init.ptr()) == native_type()
                                ? nb::borrow(((Native *)init.ptr())->target)
                                : init;
        // A __signature__ the class already has, such as one set by class_signature, is kept.
        if (!members.contains("__signature__"))
            nb::setattr(cls, "__signature__",
                        make_native(target, nb::str("__init__"), qualname, module_name, nb::none(),
                                    Mode::ClassSignature));
    }
    for (auto [key, value] : members) {
        std::string name = nb::cast<std::string>(nb::str(key));
        // Only public methods and the listed special ones are replaced, and only when nanobind
        // made them as methods; other members stay as they are.
        if (name.empty() || (name[0] == '_' && !shown_special(name)) ||
            !made_by_nanobind(value, "nanobind.nb_method"))
            continue;
        // E.g. qualname "Grid" and key "scale" give "Grid.scale".
        nb::object full = nb::str("{}.{}").format(qualname, key);
        nb::setattr(cls, key, make_native(value, key, full, module_name, nb::none(), Mode::Method));
    }
}

}  // namespace

void module(nb::module_ &m) {
    // Under the stub generator nothing is replaced, so it reads nanobind's own objects.
    if (stub_generator_running()) return;
    nb::object module_name = m.attr("__name__");
    nb::dict names = nb::borrow<nb::dict>(m.attr("__dict__"));
    // The keys are copied first because assigning m.attr writes into the dict being walked.
    for (nb::handle key : nb::list(names.keys())) {
        nb::str name = nb::borrow<nb::str>(key);
        if (nb::cast<std::string>(name).rfind("_", 0) == 0) continue;
        nb::object value = names[key];
        if (made_by_nanobind(value, "nanobind.nb_func"))
            m.attr(name) = make_native(value, name, name, module_name, nb::none(), Mode::Function);
        else if (PyType_Check(value.ptr()) && value.attr("__module__").equal(module_name))
            publish_class(value, module_name);
    }
}

void module(nb::module_ &m, std::initializer_list<const char *> names) {
    nb::list all;
    for (const char *name : names) all.append(name);
    // __all__ is set before publishing and keeps the names in the given order.
    m.attr("__all__") = all;
    module(m);
}

void given_class(nb::handle cls) {
    if (stub_generator_running()) return;
    // Uses the class's own __module__, for classes published from a module other than the one that
    // defined them.
    publish_class(cls, cls.attr("__module__"));
}

void class_signature(nb::handle cls, const char *text) {
    if (stub_generator_running()) return;
    // The text is parsed only when the signature is first read, and its first parameter is dropped
    // then.
    nb::setattr(cls, "__signature__",
                make_native(nb::none(), nb::str("__init__"), cls.attr("__qualname__"),
                            cls.attr("__module__"), nb::str(text), Mode::ClassSignature));
}

nb::object method(nb::handle target, nb::handle module_name, const char *qualname) {
    // Under the stub generator a plain instancemethod is returned, so it still binds to instances
    // as a method does.
    if (stub_generator_running()) return nb::steal(PyInstanceMethod_New(target.ptr()));
    nb::object full = nb::str(qualname);
    // The name is the last dotted part: "Grid.scale" gives "scale", and a name with no dot is kept
    // whole.
    nb::object name = full.attr("rpartition")(".")[2];
    return make_native(target, name, full, module_name, nb::none(), Mode::Method);
}

}  // namespace nubera::publish
