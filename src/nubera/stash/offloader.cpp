// DataOffloader's state: construction, the pickled state (everything but the
// lock), the holders of each data key, and the deletion of stored data keys
// (`flush_keys`, `flush_all`), which also forgets the upload-cache entries of
// the keys it deletes.
#include "stash.hpp"

#include "nubera/common/url.hpp"
#include "nubera/common/args.hpp"

namespace nubera::stash {
using namespace nb::literals;

namespace {

nb::object new_lock() { return state().lock_type(); }

// None, or a number of bytes that is not negative (a bool is no size).
void check_size_threshold(nb::handle value) {
    if (value.is_none()) return;
    // A count of bytes: 1.5 (or 5e7 meant as a count) is refused.
    bool number = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
    if (!number) {
        PyErr_Format(PyExc_TypeError, "size_threshold must be an int or None, got %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::object zero = nb::int_(0);
    int at_least_zero = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GE);
    if (at_least_zero < 0) throw nb::python_error();
    if (!at_least_zero) {
        PyErr_Format(PyExc_ValueError, "size_threshold must be at least 0, got %R", value.ptr());
        throw nb::python_error();
    }
}

nb::str offloader_repr(nb::handle self) {
    std::string base = url::shown(nb::cast<std::string>(nb::str(self.attr("api_url"))));
    return nb::str("DataOffloader(api_url={!r}, size_threshold={!r})")
        .format(nb::str(base.c_str()), self.attr("_size_threshold"));
}

void init(nb::handle self, nb::handle api_url, nb::handle api_key, nb::handle size_threshold,
          nb::handle progress_factory) {
    args::require_str(api_url, "api_url");
    args::http_url(api_url, "api_url");  // "" would fail only at the first upload
    args::api_key(api_key, "api_key");
    check_size_threshold(size_threshold);
    args::optional_callable(progress_factory, "progress_factory");
    // Request paths begin with "/": a base URL ending in one would double it.
    nb::setattr(self, "api_url", api_url.attr("rstrip")("/"));
    nb::setattr(self, "api_key", api_key);
    nb::setattr(self, "_size_threshold",
                size_threshold.is_none() ? setting("_DEFAULT_SIZE_THRESHOLD")
                                         : nb::borrow(size_threshold));
    nb::setattr(self, "_pending_keys", nb::list());
    nb::setattr(self, "_key_holders", nb::dict());
    nb::setattr(self, "_keys_lock", new_lock());
    nb::setattr(self, "_upload_cache", nb::dict());
    nb::setattr(self, "_progress_factory", progress_factory);
}

nb::dict get_state(nb::handle self) { return attrs_without(self, "_keys_lock"); }

void set_state(nb::handle self, nb::handle st) {
    self.attr("__dict__").attr("update")(st);
    nb::setattr(self, "_keys_lock", new_lock());
}

// The holder counts under `_keys_lock`; an offloader unpickled from a state
// that predates them starts with none.
nb::object key_holders(nb::handle self) {
    nb::object holders = py::getattr_or_null(self, "_key_holders");
    if (holders.is_valid()) return holders;
    holders = nb::dict();
    nb::setattr(self, "_key_holders", holders);
    return holders;
}

// How many pending calls hold `key`; 0 for a key that none received.
long long held_by(nb::handle holders, nb::handle key) {
    nb::object count = holders.attr("get")(key, 0);
    long long value = PyLong_AsLongLong(count.ptr());
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

nb::object distinct(nb::handle keys) {
    nb::object set = nb::steal(PySet_New(keys.ptr()));
    if (!set.is_valid()) throw nb::python_error();
    return set;
}

// Deletes one key at the service, best effort: every failure is skipped.
void delete_key(nb::handle self, nb::handle httpx, nb::handle key) {
    try {
        std::string path = "/v1/data/" + key_segment(key);
        with_service_retries([&] {
            return httpx.attr("delete")(service_url(self, path.c_str()),
                                        "headers"_a = bearer_header(self), "timeout"_a = 10.0);
        });
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
}

// A later equal argument must be uploaded again, not answered with a key
// that no longer fetches anything.
void forget_cached(nb::handle self, nb::handle gone) {
    nb::object cache = self.attr("_upload_cache");
    nb::list stale;
    for (nb::handle pair : cache.attr("items")()) {
        int hit = PySequence_Contains(gone.ptr(), pair[1].ptr());
        if (hit < 0) throw nb::python_error();
        if (hit) stale.append(pair[0]);
    }
    for (nb::handle digest : stale) cache.attr("pop")(digest, nb::none());
}

// One flush releases one hold of each distinct key it names; the keys that
// no other pending call holds any more are the ones to delete.
nb::object release(nb::handle self, nb::handle keys) {
    nb::object gone = nb::steal(PySet_New(nullptr));
    if (!gone.is_valid()) throw nb::python_error();
    LockGuard guard(self.attr("_keys_lock"));
    nb::object holders = key_holders(self);
    for (nb::handle key : distinct(keys)) {
        long long held = held_by(holders, key);
        if (held > 1) {
            holders[key] = held - 1;
            continue;
        }
        holders.attr("pop")(key, nb::none());
        if (PySet_Add(gone.ptr(), key.ptr()) != 0) throw nb::python_error();
    }
    // Forgotten in the same critical section, before the deletes: an upload
    // looking up its cache meanwhile either held the key first (and it stays)
    // or misses it and uploads its argument again.
    forget_cached(self, gone);
    return gone;
}

void flush_keys(nb::handle self, nb::handle keys) {
    if (keys.is_none()) return;
    // Checked whole before any delete: a text is not a list of its characters.
    nb::list list = args::text_list(keys, "keys");
    if (list.size() == 0) return;
    nb::object httpx;
    try {
        httpx = nb::module_::import_("httpx");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    nb::object gone = release(self, list);
    for (nb::handle key : list) {
        int doomed = PySet_Contains(gone.ptr(), key.ptr());
        if (doomed < 0) throw nb::python_error();
        if (doomed) delete_key(self, httpx, key);
    }
    {
        LockGuard guard(self.attr("_keys_lock"));
        nb::object pending = nb::steal(PySet_New(self.attr("_pending_keys").ptr()));
        if (!pending.is_valid()) throw nb::python_error();
        nb::object left = nb::steal(PyNumber_Subtract(pending.ptr(), gone.ptr()));
        if (!left.is_valid()) throw nb::python_error();
        nb::setattr(self, "_pending_keys", nb::steal(PySequence_List(left.ptr())));
    }
    log_at("debug", "Flushed %d data key(s)", nb::len(list));
}

void flush_all(nb::handle self) {
    nb::object copy;
    {
        LockGuard guard(self.attr("_keys_lock"));
        copy = nb::steal(PySequence_List(self.attr("_pending_keys").ptr()));
        if (!copy.is_valid()) throw nb::python_error();
        // Everything goes, whoever still holds it.
        key_holders(self).attr("clear")();
    }
    if (nb::len(copy) == 0) return;
    log_at("info", "Flushing %d remaining data key(s)\xe2\x80\xa6", nb::len(copy));
    self.attr("flush_keys")(copy);
    self.attr("_upload_cache").attr("clear")();
}

}  // namespace

void hold_key_locked(nb::handle self, nb::handle key) {
    nb::object holders = key_holders(self);
    holders[key] = held_by(holders, key) + 1;
}

void hold_key(nb::handle self, nb::handle key) {
    LockGuard guard(self.attr("_keys_lock"));
    hold_key_locked(self, key);
}

void drop_holds(nb::handle self, nb::handle keys) {
    LockGuard guard(self.attr("_keys_lock"));
    nb::object holders = key_holders(self);
    for (nb::handle key : distinct(keys)) {
        long long held = held_by(holders, key);
        if (held > 1)
            holders[key] = held - 1;
        else
            holders.attr("pop")(key, nb::none());
    }
}

nb::object register_offloader(nb::module_ &m) {
    // A plain class made by type(): its state lives in the instance
    // dictionary, so added attributes travel with it and subclasses and
    // instance attributes can replace any member.
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "DataOffloader";
    body["__doc__"] =
        "Moves large call arguments to the service's data store and keeps track of the data "
        "keys it stored.\n\n"
        "DataOffloader(api_url, api_key, size_threshold=None, progress_factory=None)\n\n"
        "api_url: the service API base URL (a str, http or https without a query, a fragment or a "
        "user name and password; trailing \"/\" dropped); "
        "api_key: a non-empty str, sent as a bearer "
        "token to the data-store API, never to presigned URLs or the worker's fetch; "
        "size_threshold: arguments whose size estimate is not below it are offloaded (None: "
        "50 MiB; an int of at least 0); progress_factory: called as progress_factory(label, size) "
        "for each payload of "
        "at least UPLOAD_PROGRESS_THRESHOLD bytes, returning an object with update(sent) and "
        "close(), or None. Constructing makes no request.\n\n"
        "Raises TypeError or ValueError, naming the argument, for an api_url that is not an "
        "http or https URL, an api_key that is not a non-empty str of printable ASCII without "
        "white space, a size_threshold that is "
        "not an int of at least 0 or a progress_factory that cannot be called.";
    body["UPLOAD_PROGRESS_THRESHOLD"] = nb::int_(5242880);
    nb::object cls = type("DataOffloader",
                          nb::make_tuple(nb::handle((PyObject *)&PyBaseObject_Type)), body);

    add_method(cls, "__init__", &init, "api_url"_a.none(), "api_key"_a.none(),
               "size_threshold"_a.none() = nb::none(), "progress_factory"_a.none() = nb::none(),
               nb::sig("def __init__(self, api_url: str, api_key: str, "
                       "size_threshold: Optional[int] = None, "
                       "progress_factory: Optional[Callable[[str, int], Any]] = None) -> None"));
    add_method(cls, "__getstate__", &get_state, nb::sig("def __getstate__(self) -> dict[str, Any]"),
               "The instance's attributes without its lock.");
    add_method(cls, "__setstate__", &set_state, "state"_a.none(),
               nb::sig("def __setstate__(self, state: dict[str, Any]) -> None"),
               "Restores the attributes and makes a new lock.");
    m.attr("DataOffloader") = cls;
    return cls;
}

void register_flush(nb::handle cls) {
    add_method(cls, "flush_keys", &flush_keys, "keys"_a.none(),
               nb::sig("def flush_keys(self, keys: Optional[list[str]]) -> None"),
               "Releases a finished call's data keys: a key that another pending call also "
               "received (an equal argument answered from the upload cache) stays stored "
               "and pending until the last of them is flushed. Every other key is deleted "
               "from the data store (best effort: failures are skipped), removed from the "
               "pending list, and its upload-cache entries are forgotten, so an equal "
               "argument is uploaded again. An empty list or None does nothing.\n\n"
               "Raises TypeError or ValueError, before any delete, when keys is one text (or "
               "bytes) or holds anything but non-empty str; nothing for a failed delete.");
    add_method(cls, "__repr__", &offloader_repr, nb::sig("def __repr__(self) -> str"),
               "The offloader's base URL and size threshold; never its key.");
    add_method(cls, "flush_all", &flush_all, nb::sig("def flush_all(self) -> None"),
               "Flushes every pending data key with flush_keys, whether or not calls still "
               "hold it, then clears the upload cache. Does nothing when no key is pending.\n\n"
               "Raises nothing for a failed delete.");
}

}  // namespace nubera::stash
