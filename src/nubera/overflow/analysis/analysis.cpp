// Analysis: module-level plumbing (kept objects, settings lookups, token
// scans), the monitor caches with their GC and pickling support, and the
// registration of every analysis name. Verdicts live in analysis/*.cpp.
#include "nubera/overflow/analysis/internal.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace nubera::overflow {
using namespace analysis;

namespace analysis {

// Heap-held and never destroyed: the exit hook clears it while the
// interpreter is still alive, so no reference is dropped after finalisation.
static Globals *g_globals = new Globals();

// inspect, ast (with its node classes) and textwrap: imported at the first
// analysis, not at import (they cost more than the rest of the module). A
// thread that switches out during the imports leaves the flag unset; another
// one then fills the same objects in again.
static void import_syntax_modules(Globals &g) {
    g.inspect = nb::module_::import_("inspect");
    g.ast = nb::module_::import_("ast");
    g.textwrap = nb::module_::import_("textwrap");
    for (auto [slot, name] : std::initializer_list<std::pair<nb::object *, const char *>>{
             {&g.ast_Call, "Call"},
             {&g.ast_Name, "Name"},
             {&g.ast_Attribute, "Attribute"},
             {&g.ast_Subscript, "Subscript"},
             {&g.ast_FunctionDef, "FunctionDef"},
             {&g.ast_AsyncFunctionDef, "AsyncFunctionDef"},
             {&g.ast_Assign, "Assign"},
             {&g.ast_AugAssign, "AugAssign"},
             {&g.ast_AnnAssign, "AnnAssign"},
             {&g.ast_Delete, "Delete"}})
        *slot = g.ast.attr(name);
    g.syntax_imported = true;
}

Globals &globals() {
    // After the exit hook ran, a late caller gets an ordinary error.
    if (!g_globals->module.is_valid() || g_globals->module.is_none())
        throw std::runtime_error("nubera.overflow analysis is shut down");
    if (!g_globals->syntax_imported) import_syntax_modules(*g_globals);
    return *g_globals;
}

// A thread already inside an analysis keeps using this struct across calls
// into Python, so the hook leaves None behind (an ordinary error for such a
// reader) rather than null references it would dereference.
void Globals::clear() {
    for (nb::object *o : {&module, &inspect, &ast, &textwrap, &os_path, &ast_Call, &ast_Name,
                          &ast_Attribute, &ast_Subscript, &ast_FunctionDef, &ast_AsyncFunctionDef,
                          &ast_Assign, &ast_AugAssign, &ast_AnnAssign, &ast_Delete})
        *o = nb::none();
}

nb::object mod_attr(const char *name) {
    PyObject *v = PyObject_GetAttr(globals().module.ptr(), py::literal_name(name));
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

Py_ssize_t int_setting(const char *name) {
    nb::object v = mod_attr(name);
    Py_ssize_t n = PyNumber_AsSsize_t(v.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

nb::object loaded_module(const char *name) {
    PyObject *mods = PyImport_GetModuleDict();
    PyObject *mod = PyDict_GetItemString(mods, name);  // borrowed
    if (!mod) return nb::none();
    return nb::borrow(mod);
}

static bool utf8_view(nb::handle s, std::string_view &out) {
    if (!PyUnicode_Check(s.ptr())) return false;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) {  // lone surrogates: let the interpreter compare instead
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, size_t(size));
    return true;
}

// Whether one of `tokens` occurs in `text`. With `fast`, a token of valid
// UTF-8 is looked for in the bytes `hay_for(token)` gives (of `text`, whole
// or a part of it); any other token the interpreter compares with `text`.
template <typename HayFor>
static bool any_token_matches(nb::handle tokens, nb::handle text, bool fast, HayFor hay_for) {
    nb::object it = nb::steal(PyObject_GetIter(tokens.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object tok = nb::steal(raw);
        std::string_view needle;
        if (fast && utf8_view(tok, needle)) {
            // Valid UTF-8 is self-synchronising: a byte match is a
            // character match.
            if (hay_for(needle).find(needle) != std::string_view::npos) return true;
            continue;
        }
        int r = PySequence_Contains(text.ptr(), tok.ptr());
        if (r < 0) throw nb::python_error();
        if (r) return true;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

bool any_token_in(nb::handle tokens, nb::handle text) {
    std::string_view hay;
    bool fast = utf8_view(text, hay);
    return any_token_matches(tokens, text, fast, [&](std::string_view) { return hay; });
}

bool any_code_token_in(nb::handle tokens, nb::handle text) {
    std::string_view whole;
    if (!utf8_view(text, whole)) return any_token_in(tokens, text);
    std::string code = code_text(whole);
    // A token opening with the comment mark is looked for in the whole text.
    return any_token_matches(tokens, text, true, [&](std::string_view needle) {
        return !needle.empty() && needle[0] == '#' ? whole : std::string_view(code);
    });
}

nb::object monitor_object(Monitor &m) {
    nb::object self = nb::find(&m);
    if (!self.is_valid()) throw std::runtime_error("monitor has no Python object");
    return self;
}

nb::object &cache_dict(nb::object &slot) {
    if (!slot.is_valid() || slot.is_none()) slot = nb::dict();
    return slot;
}

nb::object &cache_set(nb::object &slot) {
    if (!slot.is_valid() || slot.is_none()) slot = nb::steal(PySet_New(nullptr));
    return slot;
}

nb::object dict_get(nb::handle dict, nb::handle key) {
    if (PyDict_CheckExact(dict.ptr())) {
        PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::object();
        }
        return nb::borrow(v);
    }
    nb::object v = dict.attr("get")(key);
    if (v.is_none()) return nb::object();
    return v;
}

nb::object dict_get(nb::handle dict, nb::handle key, Py_hash_t hash) {
    if (hash == -1 || !PyDict_CheckExact(dict.ptr())) return dict_get(dict, key);
    PyObject *v = _PyDict_GetItem_KnownHash(dict.ptr(), key.ptr(), hash);
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    return nb::borrow(v);
}

nb::object local_decision(const char *reason) {
    nb::object reason_cls = mod_attr("Reason");
    return mod_attr("_local")(reason_cls.attr(reason));
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object args_then_values(nb::handle args, nb::handle kwargs, Py_ssize_t *n_args) {
    // A null handle (never None) is an internal caller's call without
    // positional arguments or without keywords.
    nb::object pool = !args.is_valid() ? nb::object(nb::list())
                                       : nb::steal(PySequence_List(args.ptr()));
    if (!pool.is_valid()) throw nb::python_error();
    if (n_args) *n_args = PyList_GET_SIZE(pool.ptr());
    if (!kwargs.is_valid()) return pool;
    nb::object values = kwargs.attr("values")();
    nb::object it = nb::steal(PyObject_GetIter(values.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *v = PyIter_Next(it.ptr())) {
        int rc = PyList_Append(pool.ptr(), v);
        Py_DECREF(v);
        if (rc < 0) throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return pool;
}

bool error_is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

}  // namespace analysis

int AnalysisState::traverse(visitproc visit, void *arg) {
    for (nb::object *o : {&src_cache, &filename_cache, &exclude_prefixes, &predict_cache,
                          &relaxed_cache, &libref_cache, &learned_heavy, &gpu_cache, &effect_cache,
                          &self_mut_cache, &pickle_cache, &global_names})
        Py_VISIT(o->ptr());
    return 0;
}

void AnalysisState::clear() {
    for (nb::object *o : {&src_cache, &filename_cache, &exclude_prefixes, &predict_cache,
                          &relaxed_cache, &libref_cache, &learned_heavy, &gpu_cache, &effect_cache,
                          &self_mut_cache, &pickle_cache, &global_names})
        o->reset();
}

nb::object analysis::exclude_prefixes(Monitor &m) {
    nb::object &slot = m.analysis.exclude_prefixes;
    if (!slot.is_valid()) {
        slot = globals().module.attr("_compute_exclude_prefixes")();
    }
    return slot;
}

void init_analysis_state(Monitor &m) {
    AnalysisState &s = m.analysis;
    s.predict_cache = nb::dict();
    s.src_cache = nb::dict();
    s.pickle_cache = nb::dict();
    s.global_names = nb::dict();
    s.learned_heavy = nb::steal(PySet_New(nullptr));
    s.relaxed_cache = nb::dict();
    s.libref_cache = nb::dict();
    s.gpu_cache = nb::dict();
    s.effect_cache = nb::dict();
    s.self_mut_cache = nb::dict();
    s.filename_cache = nb::dict();
    s.exclude_prefixes.reset();
    exclude_prefixes(m);
}

// Attribute name and its slot, in the monitor's attribute order.
struct CacheSlot {
    const char *name;
    nb::object AnalysisState::*field;
    bool is_set;
};
static constexpr CacheSlot kSlots[] = {
    {"_predict_cache", &AnalysisState::predict_cache, false},
    {"_src_cache", &AnalysisState::src_cache, false},
    {"_pickle_cache", &AnalysisState::pickle_cache, false},
    {"_learned_heavy", &AnalysisState::learned_heavy, true},
    {"_relaxed_cache", &AnalysisState::relaxed_cache, false},
    {"_libref_cache", &AnalysisState::libref_cache, false},
    {"_gpu_cache", &AnalysisState::gpu_cache, false},
    {"_effect_cache", &AnalysisState::effect_cache, false},
    {"_self_mut_cache", &AnalysisState::self_mut_cache, false},
    {"_filename_cache", &AnalysisState::filename_cache, false},
};

static nb::object &slot_of(Monitor &m, const CacheSlot &s) {
    nb::object &o = m.analysis.*(s.field);
    return s.is_set ? cache_set(o) : cache_dict(o);
}

void analysis_getstate(Monitor &m, nb::dict &state) {
    for (const CacheSlot &s : kSlots) state[s.name] = slot_of(m, s);
    state["_exclude_prefixes"] = exclude_prefixes(m);
}

void analysis_setstate(Monitor &m, nb::handle state) {
    for (const CacheSlot &s : kSlots) {
        nb::object v = dict_get(state, nb::str(s.name));
        if (v.is_valid()) m.analysis.*(s.field) = v;
    }
    nb::object v = dict_get(state, nb::str("_exclude_prefixes"));
    if (v.is_valid()) m.analysis.exclude_prefixes = v;
}

static void bind_cache_attributes(MonitorClass &cls) {
    for (const CacheSlot &s : kSlots) {
        cls.def_prop_rw(
            s.name, [s](Monitor &m) { return slot_of(m, s); },
            [s](Monitor &m, nb::object v) { m.analysis.*(s.field) = std::move(v); });
    }
    cls.def_prop_rw(
        "_exclude_prefixes", [](Monitor &m) { return exclude_prefixes(m); },
        [](Monitor &m, nb::object v) { m.analysis.exclude_prefixes = std::move(v); });
}

void analysis_shutdown() { g_globals->clear(); }

void register_analysis(nb::module_ &m, MonitorClass &cls) {
    Globals &g = *g_globals;
    g.module = nb::borrow(m);
    g.os_path = nb::module_::import_("os").attr("path");

    bind_cache_attributes(cls);
    bind_identity(m, cls);
    bind_heaviness(m, cls);
    bind_state(m, cls);
    bind_cuda(m, cls);
    bind_safety(m, cls);
    bind_pickle(m, cls);
    bind_effects(m, cls);
}

}  // namespace nubera::overflow
