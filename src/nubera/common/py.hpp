// Python-side helpers shared by the modules: logging through the stdlib
// logger, exception classes owned by a module, dataclass records built at
// import, daemon threads, and int()/float() parsing of setting texts.
// Include only from module sources (it pulls in nanobind).
#pragma once
#include <nanobind/nanobind.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>

namespace nubera::py {
namespace nb = nanobind;

// A module's logger ("nubera.<module>"). Messages are formatted in C++;
// records are emitted only when the level is enabled.
class Logger {
public:
    Logger() = default;
    explicit Logger(const char *name);
    bool enabled(int level) const;
    void log(int level, std::string_view message) const;
    void debug(std::string_view m) const { log(10, m); }
    void info(std::string_view m) const { log(20, m); }
    void warning(std::string_view m) const { log(30, m); }
    void error(std::string_view m) const { log(40, m); }
    nb::object object() const { return logger_; }

private:
    nb::object logger_;
};

// A new exception class "<module>.<name>" deriving from `base`, set as an
// attribute of the module.
nb::object new_exception(nb::module_ &m, const char *name, nb::handle base,
                         const char *doc = nullptr);

// Python's int()/float() applied to a setting's text; nullopt when it does
// not parse (or, for int, does not fit in 64 bits).
std::optional<long long> parse_int(std::string_view text);
std::optional<double> parse_float(std::string_view text);

// An integer setting: the interpreter's int() of the variable's text (decoded
// as os.environ does), or `fallback` when it is not set. A text that int()
// rejects raises ValueError "VAR='text': <int()'s message>", that error as
// its cause, so a bad value fails the module's import naming what to fix.
nb::object int_setting(const char *var, nb::handle fallback);

// The same for a setting that only works within [low, high]: a value read
// outside it raises ValueError "VAR='text': must be at least <low>" (or "at
// most <high>") where the module reads it, rather than failing far from it.
// The default `high` sets no upper bound.
nb::object int_setting(const char *var, nb::handle fallback, long long low,
                       long long high = LLONG_MAX);

// Starts a daemon threading.Thread named `name` that calls `target()`.
nb::object start_daemon_thread(const char *name, nb::handle target);

// bool(obj); the truth test's own exception propagates (never left set).
bool truth(nb::handle obj);

// The attribute, or an invalid object when looking it up raised
// AttributeError; any other error propagates.
nb::object getattr_or_null(nb::handle obj, const char *name);

// str(obj), never raising: falls back to the type name.
std::string safe_str(nb::handle obj);

// The interned string of a name given by a C string literal (or any text
// that outlives the process's use of it): made once and kept, found by the
// text's address and checked by its content. A borrowed reference; throws
// nb::python_error when it cannot be made. Under the GIL.
PyObject *literal_name(const char *text);

}  // namespace nubera::py
