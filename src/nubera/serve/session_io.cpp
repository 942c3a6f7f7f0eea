// Session input records and marker lines: the module constants, the tail
// reader for the input file, the record parser, the handler call and the
// lazy piece iterator. Leans on the interpreter's json, io and sys.
#include "session_io.hpp"

#include <cstring>

namespace nubera::serve {
using namespace nb::literals;

nb::object checked(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

bool truth(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object module_attr(const char *name) {
    PyObject *mod = PyImport_GetModule(nb::str(kModuleName).ptr());
    if (!mod) {
        if (PyErr_Occurred()) throw nb::python_error();
        mod = PyImport_ImportModule(kModuleName);
    }
    return checked(mod).attr(name);
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto byte = [&](size_t i) { return (unsigned)(unsigned char)bytes[i]; };
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest) {
        unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Whether the handler takes the history, decided from its signature before
// it is called: a TypeError raised inside its body must stay its own error,
// not be taken for a call that did not fit (a second call would repeat its
// side effects). A callable without a readable signature gets both.
bool takes_history(nb::handle handler) {
    nb::object inspect = checked(PyImport_ImportModule("inspect"));
    nb::object signature;
    try {
        signature = inspect.attr("signature")(handler);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return true;
    }
    auto binds = [&](auto... values) {
        try {
            signature.attr("bind")(values...);
            return true;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError)) throw;
            return false;
        }
    };
    if (binds(nb::none(), nb::none())) return true;
    if (binds(nb::none())) return false;
    nb::str msg = nb::str("handler must take (prompt, history) or (prompt), got a callable "
                          "with signature {}")
                      .format(signature);
    PyErr_SetObject(PyExc_TypeError, msg.ptr());
    throw nb::python_error();
}

namespace {

void emit(nb::handle line) {
    PyObject *stdout_ = PySys_GetObject("stdout");  // borrowed
    if (!stdout_) throw std::runtime_error("lost sys.stdout");
    nb::object out = nb::borrow(stdout_);
    out.attr("write")(checked(PyUnicode_Concat(line.ptr(), nb::str("\n").ptr())));
    out.attr("flush")();
}

void emit_token(nb::handle turn, nb::handle chunk) {
    if (!truth(chunk)) return;
    nb::object utf8 = checked(PyUnicode_AsUTF8String(chunk.ptr()));
    std::string encoded = base64(
        {PyBytes_AS_STRING(utf8.ptr()), (size_t)PyBytes_GET_SIZE(utf8.ptr())});
    nb::object marker = module_attr("TURN_TOKEN");
    module_attr("_emit")(
        checked(PyUnicode_FromFormat("%S %S %s", marker.ptr(), turn.ptr(), encoded.c_str())));
}

bool is_text_file(nb::handle fh) {
    nb::object io = checked(PyImport_ImportModule("io"));
    int r = PyObject_IsInstance(fh.ptr(), io.attr("TextIOBase").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Length of the line end starting at data[j], or 0 when data[j] ends no line.
// A carriage return last in the data ends its line: a newline that follows
// later only adds an empty line, which no record is made of.
size_t line_end_length(const char *data, size_t size, size_t j) {
    if (data[j] == '\n') return 1;
    if (data[j] != '\r') return 0;
    return j + 1 < size && data[j + 1] == '\n' ? 2 : 1;
}

// Binary tail: whole lines only, decoded one by one, so a multi-byte
// character still being written never reaches the decoder.
nb::list read_new_lines_bytes(nb::handle fh) {
    nb::list lines;
    nb::object pos = fh.attr("tell")();
    nb::object data = fh.attr("read")();
    if (data.is_none()) data = nb::bytes("", 0);
    if (!PyBytes_Check(data.ptr()))
        throw nb::type_error("the session input must be read as bytes or text");
    const char *buf = PyBytes_AS_STRING(data.ptr());
    size_t size = (size_t)PyBytes_GET_SIZE(data.ptr());
    size_t start = 0;
    for (size_t j = 0; j < size; ++j) {
        size_t end = line_end_length(buf, size, j);
        if (!end) continue;
        PyObject *line = PyUnicode_DecodeUTF8(buf + start, (Py_ssize_t)(j - start), nullptr);
        if (!line && nb::len(lines)) {
            // Serve the good lines first; the bad one leads the next batch
            // and raises there.
            PyErr_Clear();
            break;
        }
        lines.append(checked(line));
        j += end - 1;
        start = j + 1;
    }
    fh.attr("seek")(checked(PyNumber_Add(pos.ptr(), nb::int_(start).ptr())));
    return lines;
}

// Text tail for callers that hand over a text file. Its decoder fails at the
// end of the data when a multi-byte character is only half written; that is
// an unfinished line, not bad input.
bool half_written_character(const nb::python_error &e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) return false;
    PyObject *reason = PyUnicodeDecodeError_GetReason(e.value().ptr());
    if (!reason) {
        PyErr_Clear();
        return false;
    }
    nb::object owned = nb::steal(reason);
    return PyUnicode_CompareWithASCIIString(reason, "unexpected end of data") == 0;
}

nb::list read_new_lines_text(nb::handle fh) {
    nb::list lines;
    for (;;) {
        nb::object pos = fh.attr("tell")();
        nb::object line;
        try {
            line = fh.attr("readline")();
        } catch (nb::python_error &e) {
            if (!half_written_character(e)) throw;
            fh.attr("seek")(pos);
            return lines;
        }
        if (!truth(line) || !truth(line.attr("endswith")("\n"))) {
            fh.attr("seek")(pos);
            return lines;
        }
        lines.append(line.attr("rstrip")("\n"));
    }
}

nb::object read_new_lines(nb::handle fh) {
    return is_text_file(fh) ? read_new_lines_text(fh) : read_new_lines_bytes(fh);
}

nb::object text_record(nb::handle text) {
    nb::dict record;
    record["text"] = text;
    return record;
}

// A JSON integer and nothing else: "-" at most, then digits without a
// leading zero. Its text is what str() of the decoded number would be.
bool is_json_integer(nb::handle text) {
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    if (n < 0) throw nb::python_error();
    Py_ssize_t i = n > 0 && PyUnicode_ReadChar(text.ptr(), 0) == '-' ? 1 : 0;
    if (i == n || (n - i > 1 && PyUnicode_ReadChar(text.ptr(), i) == '0')) return false;
    for (; i < n; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(text.ptr(), i);
        if (c < '0' || c > '9') return false;
    }
    return true;
}

nb::object parse_input(nb::handle line) {
    nb::object trimmed = line.attr("strip")();
    if (!truth(trimmed)) return nb::none();
    int stop = PyObject_RichCompareBool(trimmed.ptr(), module_attr("STOP_LINE").ptr(), Py_EQ);
    if (stop < 0) throw nb::python_error();
    if (stop) {
        nb::dict record;
        record["stop"] = true;
        return record;
    }
    nb::object json = module_attr("json");
    nb::object value;
    try {
        value = json.attr("loads")(trimmed);
    } catch (nb::python_error &e) {
        if (e.matches(json.attr("JSONDecodeError"))) return text_record(trimmed);
        // A number past the interpreter's limit on integer digits is valid
        // JSON that cannot become an int: as a prompt it is its own text,
        // the one str() would give it without the limit.
        if (e.matches(PyExc_ValueError) && is_json_integer(trimmed)) return text_record(trimmed);
        throw;
    }
    if (PyDict_Check(value.ptr())) return value;
    return text_record(checked(PyObject_Str(value.ptr())));
}

nb::object call_handler(nb::handle handler, nb::handle prompt, nb::handle history) {
    return takes_history(handler) ? handler(prompt, history) : handler(prompt);
}

// The pieces of one handler result, produced on demand so that a generator
// handler runs interleaved with the printing of its tokens.
struct ResponsePieces {
    enum class State { start, iterating, done };
    nb::object source;
    nb::object inner;
    State state = State::start;
};

bool is_iterable(nb::handle obj) {
    nb::object abc = checked(PyImport_ImportModule("collections.abc"));
    int r = PyObject_IsInstance(obj.ptr(), abc.attr("Iterable").ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Bytes have no text of their own: iterated they give numbers, and their
// str() is their repr. Such an answer fails its turn instead.
bool is_bytes_like(PyObject *obj) {
    return PyBytes_Check(obj) || PyByteArray_Check(obj) || PyMemoryView_Check(obj);
}

PyObject *refuse_bytes(PyObject *obj, const char *what) {
    PyErr_Format(PyExc_TypeError,
                 "the handler's %s is %s, which has no text to stream; answer with a str or an "
                 "iterable of str",
                 what, Py_TYPE(obj)->tp_name);
    return nullptr;
}

PyObject *next_piece(ResponsePieces &p) {
    if (p.state == ResponsePieces::State::start) {
        nb::object source = std::move(p.source);
        p.state = ResponsePieces::State::done;
        if (PyUnicode_Check(source.ptr())) return source.release().ptr();
        if (is_bytes_like(source.ptr())) return refuse_bytes(source.ptr(), "answer");
        if (!is_iterable(source)) return PyObject_Str(source.ptr());
        p.inner = checked(PyObject_GetIter(source.ptr()));
        p.state = ResponsePieces::State::iterating;
    }
    if (p.state != ResponsePieces::State::iterating) return nullptr;
    PyObject *item = PyIter_Next(p.inner.ptr());
    PyObject *piece = item && PyUnicode_Check(item) ? item : nullptr;
    if (item && !piece) {
        piece = is_bytes_like(item) ? refuse_bytes(item, "answer piece") : PyObject_Str(item);
        Py_DECREF(item);
    }
    if (!piece) {  // exhausted or failed: either way the pieces end here
        p.state = ResponsePieces::State::done;
        p.inner = nb::object();
    }
    return piece;
}

PyObject *pieces_iternext(PyObject *self) {
    PyObject *piece = nullptr;
    try {
        piece = next_piece(*nb::inst_ptr<ResponsePieces>(self));
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // Only the result's own iterator may end the pieces. A StopIteration out
    // of str() or iter() would pass for the end of the answer and a cut-short
    // turn would look finished, so it fails as it would in a generator.
    if (!piece && PyErr_ExceptionMatches(PyExc_StopIteration))
        nb::chain_error(PyExc_RuntimeError, "generator raised StopIteration");
    return piece;
}

int pieces_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    ResponsePieces *p = nb::inst_ptr<ResponsePieces>(self);
    Py_VISIT(p->source.ptr());
    Py_VISIT(p->inner.ptr());
    return 0;
}

int pieces_clear(PyObject *self) {
    ResponsePieces *p = nb::inst_ptr<ResponsePieces>(self);
    nb::object source = std::move(p->source), inner = std::move(p->inner);
    p->state = ResponsePieces::State::done;
    return 0;
}

PyType_Slot pieces_slots[] = {
    {Py_tp_traverse, (void *)pieces_traverse},
    {Py_tp_clear, (void *)pieces_clear},
    {Py_tp_iter, (void *)PyObject_SelfIter},
    {Py_tp_iternext, (void *)pieces_iternext},
    {0, nullptr},
};

void register_constants(nb::module_ &m) {
    m.attr("json") = nb::module_::import_("json");
    m.attr("time") = nb::module_::import_("time");
    m.attr("INPUT_PATH") = kInputPath;
    m.attr("TURN_START") = "OSTIARY_TURN_START";
    m.attr("TURN_TOKEN") = "OSTIARY_TOKEN";
    m.attr("TURN_END") = "OSTIARY_TURN_END";
    m.attr("TURN_ERROR") = "OSTIARY_TURN_ERROR";
    m.attr("SESSION_READY") = "OSTIARY_SESSION_READY";
    m.attr("HEARTBEAT") = "OSTIARY_HEARTBEAT";
    m.attr("HEARTBEAT_INTERVAL") = 15.0;
    m.attr("STOP_LINE") = "__STOP__";

    nb::object typing = nb::module_::import_("typing");
    nb::handle str_type((PyObject *)&PyUnicode_Type);
    nb::object answer = typing.attr(
        "Union")[nb::make_tuple(str_type, typing.attr("Iterable")[str_type])];
    m.attr("Handler") = typing.attr("Callable")[nb::make_tuple(nb::ellipsis(), answer)];
    m.attr("HistoryEntry") = typing.attr("Dict")[nb::make_tuple(str_type, typing.attr("Any"))];
}

}  // namespace

void register_session_io(nb::module_ &m) {
    register_constants(m);
    nb::class_<ResponsePieces>(m, "_ResponsePieces", nb::type_slots(pieces_slots),
                               "Pieces of one handler result, produced on demand.");

    m.def("_emit", &emit, "line"_a, nb::sig("def _emit(line: str) -> None"),
          "Writes one marker line to standard output and flushes it.");
    m.def("_emit_token", &emit_token, "turn"_a.none(), "chunk"_a.none(),
          nb::sig("def _emit_token(turn: int, chunk: str) -> None"),
          "Prints one token line for a non-empty piece of an answer.");
    m.def("_read_new_lines", &read_new_lines, "fh"_a.none(),
          nb::sig("def _read_new_lines(fh: typing.IO) -> list[str]"),
          "The complete lines appended since the last call, without line ends; "
          "a line whose newline has not arrived stays in the file.");
    m.def("_parse_input", &parse_input, "line"_a.none(),
          nb::sig("def _parse_input(line: str) -> dict | None"),
          "Turns one input line into a record dict, or None for a blank line.");
    m.def("_call_handler", &call_handler, "handler"_a.none(), "prompt"_a.none(), "history"_a.none(),
          nb::sig("def _call_handler(handler: Handler, prompt: object, "
                  "history: list) -> object"),
          "Calls handler(prompt, history), or handler(prompt) when its signature takes only\n"
          "the prompt; the handler is called once, whatever it raises.");
    m.def(
        "_iter_response",
        [](nb::handle response) {
            return nb::cast(ResponsePieces{nb::borrow(response), nb::object()},
                            nb::rv_policy::move);
        },
        "response"_a.none(),
        nb::sig("def _iter_response(response: object) -> typing.Iterator[str]"),
        "Lazily yields the str pieces of a handler result.");
}

}  // namespace nubera::serve
