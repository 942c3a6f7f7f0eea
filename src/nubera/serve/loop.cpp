// serve_loop: tails the session input file, runs one turn per prompt record
// and streams it as marker lines; keeps the activity and heartbeat clocks and
// the conversation history. Every helper and constant is looked up on the
// module at its use (session_io.hpp).
#include "session_io.hpp"

#include "nubera/common/args.hpp"

namespace nubera::serve {
using namespace nb::literals;

namespace {

double monotonic() { return nb::cast<double>(module_attr("time").attr("monotonic")()); }

bool exceeds(double elapsed, nb::handle limit, int op) {
    int r = PyObject_RichCompareBool(nb::float_(elapsed).ptr(), limit.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object marker_line(const char *marker, nb::handle turn) {
    return checked(PyUnicode_FromFormat("%S %S", module_attr(marker).ptr(), turn.ptr()));
}

nb::object record_get(nb::handle record, const char *key, nb::handle fallback) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *value = PyDict_GetItemWithError(record.ptr(), nb::str(key).ptr());
        if (value) return nb::borrow(value);
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::borrow(fallback);
    }
    return record.attr("get")(key, fallback);
}

nb::object history_entry(const char *role, nb::handle content) {
    nb::dict entry;
    entry["role"] = role;
    entry["content"] = content;
    return entry;
}

// The error's own message, always as base64 text: a message that cannot be
// produced or encoded must still end the turn with an error line.
std::string error_text_base64(nb::handle exc) {
    nb::object text = nb::steal(PyObject_Str(exc.ptr()));
    if (!text.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        text = nb::steal(PyObject_GetAttrString((PyObject *)Py_TYPE(exc.ptr()), "__name__"));
        if (!text.is_valid() || !PyUnicode_Check(text.ptr())) {
            PyErr_Clear();
            text = nb::str(Py_TYPE(exc.ptr())->tp_name);
        }
    }
    nb::object utf8 = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace"));
    return base64({PyBytes_AS_STRING(utf8.ptr()), (size_t)PyBytes_GET_SIZE(utf8.ptr())});
}

struct Session {
    nb::object handler;
    nb::object history;
    double last_activity = 0;
    double last_heartbeat = 0;

    // Streams one prompt's answer; a failing handler costs the turn only.
    void run_turn(nb::handle record, nb::handle prompt) {
        last_activity = monotonic();
        nb::object turn = checked(PyNumber_Long(record_get(record, "turn", nb::int_(0)).ptr()));
        module_attr("_emit")(marker_line("TURN_START", turn));
        nb::list pieces;
        try {
            nb::object result = module_attr("_call_handler")(handler, prompt, history);
            nb::object it = checked(PyObject_GetIter(module_attr("_iter_response")(result).ptr()));
            while (PyObject *raw = PyIter_Next(it.ptr())) {
                nb::object piece = nb::steal(raw);
                pieces.append(piece);
                module_attr("_emit_token")(turn, piece);
            }
            if (PyErr_Occurred()) throw nb::python_error();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) {
                last_activity = monotonic();
                throw;
            }
            std::string encoded = error_text_base64(e.value());
            nb::object line = checked(PyUnicode_FromFormat(
                "%S %S %s", module_attr("TURN_ERROR").ptr(), turn.ptr(), encoded.c_str()));
            module_attr("_emit")(line);
            // The failed turn ends with its error line.
            last_activity = monotonic();
            return;
        }
        last_activity = monotonic();
        nb::object answer = checked(PyUnicode_Join(nb::str("").ptr(), pieces.ptr()));
        nb::object append = history.attr("append");
        append(history_entry("user", prompt));
        append(history_entry("assistant", answer));
        module_attr("_emit")(marker_line("TURN_END", turn));
    }

    // Handles one batch of lines; false once a stop record arrived.
    bool dispatch(nb::handle lines) {
        for (nb::handle line : lines) {
            nb::object record = module_attr("_parse_input")(line);
            if (record.is_none()) continue;
            if (truth(record_get(record, "stop", nb::none()))) return false;
            nb::object prompt = record_get(record, "text", nb::none());
            if (!truth(prompt)) continue;
            run_turn(record, prompt);
        }
        return true;
    }

    // One poll that found nothing; false once the idle timeout has passed.
    bool idle(nb::handle idle_timeout, nb::handle poll_interval) {
        double now = monotonic();
        if (!idle_timeout.is_none() && exceeds(now - last_activity, idle_timeout, Py_GT))
            return false;
        if (exceeds(now - last_heartbeat, module_attr("HEARTBEAT_INTERVAL"), Py_GE)) {
            module_attr("_emit")(checked(
                PyUnicode_FromFormat("%S %lld", module_attr("HEARTBEAT").ptr(), (long long)now)));
            last_heartbeat = now;
        }
        module_attr("time").attr("sleep")(poll_interval);
        return true;
    }

    void serve(nb::handle fh, nb::handle idle_timeout, nb::handle poll_interval) {
        fh.attr("seek")(0, 2);
        module_attr("_emit")(module_attr("SESSION_READY"));
        for (;;) {
            nb::object lines = module_attr("_read_new_lines")(fh);
            if (truth(lines)) {
                if (!dispatch(lines)) return;
            } else if (!idle(idle_timeout, poll_interval)) {
                return;
            }
        }
    }
};

nb::object open_file(nb::handle path, const char *mode) {
    return nb::module_::import_("io").attr("open")(path, mode);
}

void create_if_missing(nb::handle path) {
    try {
        open_file(path, "ab").attr("close")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Checked before the file is touched or anything is printed: a history the
// loop cannot append to would fail only after a turn had started streaming.
void check_history(nb::handle history) {
    if (history.is_none()) return;
    if (!PyList_Check(history.ptr())) {
        PyErr_Format(PyExc_TypeError,
                     "history must be a list of {'role', 'content'} dicts or None, got %s",
                     Py_TYPE(history.ptr())->tp_name);
        throw nb::python_error();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(history.ptr()); ++i) {
        PyObject *entry = PyList_GET_ITEM(history.ptr(), i);
        if (PyDict_Check(entry)) continue;
        PyErr_Format(PyExc_TypeError,
                     "history must be a list of {'role', 'content'} dicts, got %s at index %zd",
                     Py_TYPE(entry)->tp_name, i);
        throw nb::python_error();
    }
}

// The loop's own settings: a NaN timeout would never end the loop and a
// text would fail only after READY was printed.
void check_loop_args(nb::handle handler, nb::handle idle_timeout, nb::handle poll_interval) {
    args::require_callable(handler, "handler");
    (void)takes_history(handler);  // a handler that fits neither call
    if (!idle_timeout.is_none()) args::non_negative_number(idle_timeout, "idle_timeout");
    args::positive_number(poll_interval, "poll_interval");
}

nb::object serve_loop(nb::handle handler, nb::handle history, nb::handle idle_timeout,
                      nb::handle poll_interval, nb::handle input_path) {
    check_loop_args(handler, idle_timeout, poll_interval);
    check_history(history);
    // A path, never a file descriptor: open() would take an int as one and
    // close the caller's file with the session.
    nb::object path = args::path_text(input_path, "input_path");
    Session session{nb::borrow(handler), history.is_none() ? nb::list() : nb::borrow(history)};
    session.last_activity = monotonic();
    session.last_heartbeat = monotonic();
    create_if_missing(path);
    // Read as bytes: only whole lines are decoded, so a character whose
    // bytes are still arriving is never mistaken for bad input.
    nb::object fh = open_file(path, "rb");
    try {
        session.serve(fh, idle_timeout, poll_interval);
    } catch (...) {
        try {
            fh.attr("close")();
        } catch (nb::python_error &) {
            // the error that ended the session is the one to report
        }
        throw;
    }
    fh.attr("close")();
    return session.history;
}

}  // namespace

void register_loop(nb::module_ &m) {
    m.def("serve_loop", &serve_loop, "handler"_a.none(), nb::kw_only(),
          "history"_a.none() = nb::none(), "idle_timeout"_a.none() = nb::none(),
          "poll_interval"_a.none() = 0.2, "input_path"_a.none() = kInputPath,
          nb::sig("def serve_loop(handler: Handler, *, "
                  "history: list[HistoryEntry] | None = None, "
                  "idle_timeout: float | None = None, poll_interval: float = 0.2, "
                  "input_path: Union[str, os.PathLike[str]] = INPUT_PATH) "
                  "-> list[HistoryEntry]"),
          "Serves the session input file until a stop record or the idle timeout: "
          "one handler call per prompt, streamed as marker lines on standard "
          "output. Returns the conversation history.\n\n"
          "Only lines appended after the loop starts are served: lines already in the input\n"
          "file when it starts are skipped.\n\n"
          "handler: called once per prompt as handler(prompt, history), or handler(prompt)\n"
          "when its signature takes only the prompt (decided from the signature, so a\n"
          "TypeError raised inside it ends its turn like any other error); returns the\n"
          "answer as one text or an iterable of text pieces, each streamed as soon as it comes.\n"
          "history: earlier {\"role\", \"content\"} entries, extended in place and returned\n"
          "(default None: a new list).\n"
          "idle_timeout: seconds without activity after which the loop returns, a number\n"
          ">= 0 (default None: never).\n"
          "poll_interval: seconds to sleep after a poll that found no new line, a positive\n"
          "number (default 0.2).\n"
          "input_path: the session input file, a non-empty str or os.PathLike (default\n"
          "INPUT_PATH; an int is not taken for a file descriptor); created when missing.\n\n"
          "An exception of the handler ends only its turn, as a TURN_ERROR line; so does an\n"
          "answer (or piece) of bytes, which has no text to stream. Raises TypeError or\n"
          "ValueError, before anything is read or printed, for a handler that is not callable\n"
          "or takes neither form of the call, a history that is not a list of dicts, or an\n"
          "idle_timeout or poll_interval out of range, or an input_path that is not a path\n"
          "(naming the argument); OSError when the\n"
          "input file cannot be opened, ValueError or TypeError for a turn number that int()\n"
          "rejects, and lets interrupts through.");
}

}  // namespace nubera::serve
