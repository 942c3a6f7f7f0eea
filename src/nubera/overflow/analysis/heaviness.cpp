// Heaviness and GPU need of a function: source-token tests, the scan of the
// objects its globals and closure reach, and the live model-argument test.
// Leans on the memoised source text and signature keys of analysis_identity.
#include "nubera/overflow/analysis/internal.hpp"

namespace nubera::overflow {
using namespace analysis;

// Writes Py_True or Py_False through PyObject_SetItem, so any mapping held in a cache slot can
// take it; a failed store raises instead of being dropped.
static void store(nb::handle dict, nb::handle key, bool value) {
    if (PyObject_SetItem(dict.ptr(), key.ptr(), value ? Py_True : Py_False) < 0)
        throw nb::python_error();
}

// A usable module name is a non-empty str; a null handle, a non-str or an empty string each count
// as no name.
static bool named(const nb::object &name) {
    return name.is_valid() && PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0;
}

// The module (or defining module) of `obj` is one of the heavy roots. An
// object that names no module of its own (an array: its type is built in C,
// so instances do not see the type's `__module__`) is judged by the module
// that defines its type.
static bool module_root_heavy(nb::handle obj) {
    nb::object name;
    if (PyModule_Check(obj.ptr())) {
        name = getattr_or_null(obj, "__name__");
    } else {
        name = getattr_or_null(obj, "__module__");
        // An instance whose `__module__` is missing, not a str or empty falls back to its type's
        // `__module__`.
        if (!named(name))
            name = getattr_or_null(nb::handle((PyObject *)Py_TYPE(obj.ptr())), "__module__");
    }
    if (!named(name)) return false;
    nb::object root = name;
    // Only the top package is compared: for "torch.nn.modules.linear" the first dot is at 5, so
    // the root is "torch". FindChar returns -2 on error and -1 when there is no dot, in which case
    // the whole name is the root.
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, PY_SSIZE_T_MAX, 1);
    if (dot == -2) throw nb::python_error();
    if (dot >= 0) root = nb::steal(PyUnicode_Substring(name.ptr(), 0, dot));
    int r = PySequence_Contains(mod_attr("_HEAVY_ROOTS").ptr(), root.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// One item of the reference scan; an Exception from the root test skips it.
static bool item_heavy(nb::handle obj) {
    // Only errors that error_is_exception accepts make the item count as not heavy; any other
    // error is rethrown.
    try {
        return module_root_heavy(obj);
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        return false;
    }
}

// Looks up each name in `co_names` among the function's globals, then each closure cell. One
// `seen` counter covers both passes. Once it reaches `_GLOBAL_SCAN_CAP` the scan returns false, so
// unscanned references never count as heavy. With a cap of 3 and five names, only three globals
// are looked at and the closure is skipped.
static bool refs_heavy_lib(nb::handle func) {
    nb::object code = getattr_or_null(func, "__code__");
    if (!code.is_valid() || code.is_none()) return false;
    nb::object globs = getattr_or_null(func, "__globals__");
    // Globals that are missing or not a dict are replaced by an empty dict, so no global lookup
    // can hit.
    if (!globs.is_valid() || !PyDict_Check(globs.ptr())) globs = nb::dict();
    Py_ssize_t seen = 0;
    auto over_cap = [&]() { return seen >= int_setting("_GLOBAL_SCAN_CAP"); };
    for (nb::handle name : code.attr("co_names")) {
        if (over_cap()) return false;
        ++seen;
        nb::object obj = dict_get(globs, name);
        if (!obj.is_valid() || obj.is_none()) continue;
        if (item_heavy(obj)) return true;
    }
    nb::object closure = getattr_or_null(func, "__closure__");
    if (!closure.is_valid() || closure.is_none() || !truth(closure)) return false;
    nb::object freevars = code.attr("co_freevars");
    // Free-variable names and cells are walked in step, and the loop stops at the shorter of the
    // two.
    nb::object fv_it = nb::iter(freevars), cell_it = nb::iter(closure);
    for (;;) {
        nb::object var = nb::steal(PyIter_Next(fv_it.ptr()));
        if (!var.is_valid()) break;
        nb::object cell = nb::steal(PyIter_Next(cell_it.ptr()));
        if (!cell.is_valid()) break;
        if (over_cap()) return false;
        ++seen;
        nb::object contents;
        try {
            contents = cell.attr("cell_contents");
        } catch (nb::python_error &e) {
            // An empty cell raises ValueError on `cell_contents`; it still counts toward the cap
            // and is skipped.
            if (e.matches(PyExc_ValueError)) continue;
            throw;
        }
        if (item_heavy(contents)) return true;
    }
    // PyIter_Next returns null both at the end and on error, so a pending error is raised here.
    if (PyErr_Occurred()) throw nb::python_error();
    return false;
}

// The source-token test is not cached. Only the reference scan is cached, by signature key. A
// cached None is treated as absent, and a scan that fails with an Exception is stored as false.
static bool lib_hit(Monitor &m, nb::handle func, nb::handle src) {
    if (any_token_in(mod_attr("_HEAVY_LIBS"), src)) return true;
    nb::object key = sig_key(func);
    nb::object &cache = cache_dict(m.analysis.libref_cache);
    nb::object cached = dict_get(cache, key);
    if (cached.is_valid() && !cached.is_none()) return truth(cached);
    bool hit = false;
    try {
        hit = refs_heavy_lib(func);
    } catch (nb::python_error &e) {
        if (!error_is_exception(e)) throw;
        hit = false;
    }
    store(cache, key, hit);
    return hit;
}

struct Components {
    bool lib = false, compute = false, name = false, loop = false;
};

// Computes the four signals that predict_heavy and relaxed_heavy combine in different ways.
static Components components(Monitor &m, nb::handle decorated) {
    Components c;
    // A pass-through decorator's callable is as heavy as what it wraps.
    nb::object target = pass_through_target(decorated);
    nb::handle func = target.is_valid() ? nb::handle(target) : decorated;
    nb::object src = get_src(m, func);
    c.lib = lib_hit(m, func, src);
    c.compute = any_token_in(mod_attr("_COMPUTE_TOKENS"), src);
    nb::object name = getattr_or_null(func, "__name__");
    // A function without `__name__` is tested as an empty name so that `lower()` still applies.
    if (!name.is_valid()) name = nb::str("");
    nb::object lowered = name.attr("lower")();
    c.name = any_token_in(mod_attr("_NAME_TOKENS"), lowered);
    // Loop fragments are fixed: keep them out of the configurable lists.
    auto has = [&](const char *frag) {
        int r = PySequence_Contains(src.ptr(), nb::str(frag).ptr());
        if (r < 0) throw nb::python_error();
        return r != 0;
    };
    // The fragments are searched anywhere in the source and need not share a statement. A
    // comprehension with "for x in range(" sets `loop`, and "for " on its own does not.
    c.loop = has("while ") || (has("for ") && (has("range(") || has("enumerate(")));
    return c;
}

// A key found in `learned_heavy` wins over any cached prediction. A caller-given hash is used only
// with the caller-given key. When the key is computed here, the hash is reset to -1.
bool predict_heavy(Monitor &m, nb::handle func, nb::handle given_key, Py_hash_t hash,
                   bool *settled) {
    if (settled) *settled = false;
    nb::object key = given_key.is_valid() ? nb::borrow(given_key) : sig_key(func);
    if (!given_key.is_valid()) hash = -1;
    if (key_in(cache_set(m.analysis.learned_heavy), key, hash)) return true;
    nb::object &cache = cache_dict(m.analysis.predict_cache);
    // Held for the lookup: a key's __eq__ may rebind `_predict_cache`.
    nb::object looked_in = cache;
    nb::object cached = dict_get(looked_in, key, hash);
    if (cached.is_valid() && !cached.is_none()) {
        // A cached value that is not a bool is answered by its truth and is never reported as
        // settled.
        if (!PyBool_Check(cached.ptr())) return truth(cached);
        // The answer is settled only when `learned_heavy` is an exact empty set and the cache slot
        // still holds the same exact dict that was read, so neither a learned key nor a rebound
        // cache can change it.
        if (settled) {
            PyObject *learned = m.analysis.learned_heavy.ptr();
            *settled = learned && PyAnySet_CheckExact(learned) && PySet_GET_SIZE(learned) == 0 &&
                       m.analysis.predict_cache.is(looked_in) && PyDict_CheckExact(looked_in.ptr());
        }
        return cached.ptr() == Py_True;
    }
    Components c = components(m, func);
    // A heavy-library hit alone is not enough; one of compute tokens, name tokens or a loop must
    // also hold.
    bool heavy = c.lib && (c.compute || c.name || c.loop);
    store(cache, key, heavy);
    return heavy;
}

bool relaxed_heavy(Monitor &m, nb::handle func, nb::handle given_key, Py_hash_t hash,
                   bool *settled) {
    if (settled) *settled = false;
    nb::object key = given_key.is_valid() ? nb::borrow(given_key) : sig_key(func);
    if (!given_key.is_valid()) hash = -1;
    nb::object &cache = cache_dict(m.analysis.relaxed_cache);
    nb::object looked_in = cache;  // held for the lookup, as above
    nb::object cached = dict_get(looked_in, key, hash);
    if (cached.is_valid() && !cached.is_none()) {
        if (!PyBool_Check(cached.ptr())) return truth(cached);
        if (settled)
            *settled = m.analysis.relaxed_cache.is(looked_in) && PyDict_CheckExact(looked_in.ptr());
        return cached.ptr() == Py_True;
    }
    Components c = components(m, func);
    // This test is looser than predict_heavy: a library hit alone is enough. Without one, a loop
    // plus compute or name tokens also counts. For lib=false, loop=true, compute=true, relaxed is
    // true while heavy is false.
    bool relaxed = c.lib || (c.loop && (c.compute || c.name));
    store(cache, key, relaxed);
    return relaxed;
}

// Decided from source tokens alone and cached per signature key; a cached None is recomputed.
bool needs_gpu(Monitor &m, nb::handle func) {
    nb::object key = sig_key(func);
    nb::object &cache = cache_dict(m.analysis.gpu_cache);
    nb::object cached = dict_get(cache, key);
    if (cached.is_valid() && !cached.is_none()) return truth(cached);
    nb::object src = get_src(m, func);
    bool hit = any_token_in(mod_attr("_GPU_SRC_TOKENS"), src);
    store(cache, key, hit);
    return hit;
}

// True if any positional or keyword value is a `torch.nn.Module`. Without torch the answer is
// false. An Exception while checking one value skips only that value.
bool args_need_gpu(Monitor &, nb::handle args, nb::handle kwargs) {
    nb::object torch = torch_mod();
    if (torch.is_none()) return false;
    nb::object pool = args_then_values(args, kwargs);
    for (nb::handle value : pool) {
        try {
            if (is_instance(value, torch.attr("nn").attr("Module"))) return true;
        } catch (nb::python_error &e) {
            if (!error_is_exception(e)) throw;
        }
    }
    return false;
}

namespace analysis {
// Exposes the tests to Python: the two pure tests become module functions, and the cached ones
// become Monitor methods. Each argument accepts None. `_predict_heavy` and `_relaxed_heavy` pass
// only `func`, so key, hash and `settled` take the declaration's defaults.
void bind_heaviness(nb::module_ &m, MonitorClass &cls) {
    m.def(
        "_module_root_heavy", [](nb::handle o) { return module_root_heavy(o); },
        nb::arg("obj").none());
    m.def(
        "_refs_heavy_lib", [](nb::handle f) { return refs_heavy_lib(f); }, nb::arg("func").none());
    cls.def(
        "_lib_hit",
        [](Monitor &self, nb::handle f, nb::handle src) { return lib_hit(self, f, src); },
        nb::arg("func").none(), nb::arg("src").none());
    cls.def(
        "_predict_heavy", [](Monitor &self, nb::handle f) { return predict_heavy(self, f); },
        nb::arg("func").none());
    cls.def(
        "_relaxed_heavy", [](Monitor &self, nb::handle f) { return relaxed_heavy(self, f); },
        nb::arg("func").none());
    cls.def(
        "_needs_gpu", [](Monitor &self, nb::handle f) { return needs_gpu(self, f); },
        nb::arg("func").none());
    cls.def(
        "_args_need_gpu",
        [](Monitor &self, nb::handle a, nb::handle k) { return args_need_gpu(self, a, k); },
        nb::arg("args").none(), nb::arg("kwargs").none());
}
}  // namespace analysis

}  // namespace nubera::overflow
