// The sockets of the transfer client's HTTP connections, watched: every read
// and write that a thread working for a run (or a multipart attempt) makes
// lists its socket with that run for the length of the call, so that a stop
// shuts the socket down and the call returns at once, whether the answer has
// started or not. The watch sits between httpx's connection pool and its
// network backend; a client of another make is left as it is.
#include "nubera/workspace/transfer/transfer.hpp"

#include "nubera/workspace/workspace_settings.hpp"

namespace nubera::workspace {
using namespace nb::literals;

namespace {

nb::object g_backend_cls, g_stream_cls;  // made at import, kept for the process

// The descriptor of a stream's socket, or -1.
int socket_fd(nb::handle stream) {
    try {
        nb::object sock = stream.attr("get_extra_info")("socket");
        if (sock.is_none()) return -1;
        return nb::cast<int>(sock.attr("fileno")());
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return -1;
    } catch (const nb::cast_error &) {
        return -1;
    }
}

nb::object watched_stream(nb::handle inner, int fd) {
    nb::object stream = g_stream_cls();
    nb::setattr(stream, "_inner", inner);
    nb::setattr(stream, "_fd", nb::int_(fd));
    return stream;
}

nb::object watched(nb::handle inner) { return watched_stream(inner, socket_fd(inner)); }

int fd_of(nb::handle self) { return nb::cast<int>(self.attr("_fd")); }

nb::object stream_call(nb::handle self, const char *name, nb::args args, nb::kwargs kwargs) {
    RunStop::Reading listed(fd_of(self));
    return self.attr("_inner").attr(name)(*args, **kwargs);
}

void make_classes() {
    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::handle base((PyObject *)&PyBaseObject_Type);
    auto make = [&](const char *name, const char *doc) {
        nb::dict body;
        body["__module__"] = "nubera.workspace";
        body["__qualname__"] = name;
        body["__doc__"] = doc;
        body["__slots__"] = nb::make_tuple("_inner", "_fd");
        return type(name, nb::make_tuple(base), body);
    };
    g_stream_cls = make("_WatchedStream",
                        "A network stream whose reads and writes list its socket with the run of "
                        "the calling thread.");
    g_backend_cls = make("_WatchedBackend",
                         "A network backend whose streams are watched (see _WatchedStream).");
    for (const char *name : {"read", "write"})
        def_method(g_stream_cls, name, [name](nb::handle self, nb::args args, nb::kwargs kwargs) {
            return stream_call(self, name, args, kwargs);
        });
    def_method(g_stream_cls, "start_tls", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        return watched_stream(stream_call(self, "start_tls", args, kwargs), fd_of(self));
    });
    def_method(g_stream_cls, "close",
               [](nb::handle self) { return self.attr("_inner").attr("close")(); });
    def_method(g_stream_cls, "get_extra_info", [](nb::handle self, nb::handle info) {
        return self.attr("_inner").attr("get_extra_info")(info);
    });
    for (const char *name : {"connect_tcp", "connect_unix_socket"})
        def_method(g_backend_cls, name, [name](nb::handle self, nb::args args, nb::kwargs kwargs) {
            return watched(self.attr("_inner").attr(name)(*args, **kwargs));
        });
    def_method(g_backend_cls, "sleep", [](nb::handle self, nb::handle seconds) {
        return self.attr("_inner").attr("sleep")(seconds);
    });
}

void watch_transport(nb::handle transport) {
    nb::object pool = attr_or_none(transport, "_pool");
    nb::object backend = attr_or_none(pool, "_network_backend");
    if (backend.is_none() || nb::isinstance(backend, g_backend_cls)) return;
    nb::object wrapper = g_backend_cls();
    nb::setattr(wrapper, "_inner", backend);
    nb::setattr(wrapper, "_fd", nb::int_(-1));
    nb::setattr(pool, "_network_backend", wrapper);
}

}  // namespace

void watch_client_sockets(nb::handle client) {
    try {
        watch_transport(attr_or_none(client, "_transport"));
        nb::object mounts = attr_or_none(client, "_mounts");
        if (PyDict_Check(mounts.ptr()))
            for (nb::handle transport : mounts.attr("values")())
                if (!transport.is_none()) watch_transport(transport);
    } catch (nb::python_error &e) {
        // Another make of pool: its requests are simply not cut short.
        if (!is_exception(e)) throw;
    }
}

void register_socket_watch() {
    make_classes();
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() {
        g_backend_cls = nb::object();
        g_stream_cls = nb::object();
    }));
}

}  // namespace nubera::workspace
