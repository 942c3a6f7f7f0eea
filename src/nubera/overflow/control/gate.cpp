// The load gate `_LoadGate`: CPU share of the process tree, the memory
// signal, hysteresis, and the daemon sampler thread that also drives the
// monitor's periodic rescan. Leans on psutil (imported when sampling starts).
#include "nubera/overflow/control/gate.hpp"
#include "nubera/overflow/objects.hpp"
#include "nubera/common/py.hpp"

namespace nubera::overflow {
using namespace nb::literals;
namespace py = nubera::py;

void register_gpu_reduce(nb::module_ &m);

nb::dict gate_dict(nb::handle gate) {
    PyObject *d = PyObject_GenericGetDict(gate.ptr(), nullptr);
    if (!d) throw nb::python_error();
    return nb::steal<nb::dict>(d);
}

// PyDict_GetItem without its saving and restoring of the error state on
// every call: a failed lookup is cleared, as it would drop it.
static PyObject *dict_lookup_quiet(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v;
}

#if PY_VERSION_HEX < 0x030C0000
// The remembered sustained verdict of a plain gate, or null when the dict or
// the class may have changed since it was read.
static PyObject *remembered_verdict(PyObject *gate, PyObject *d) {
    const LoadGate &g = *nb::inst_ptr<LoadGate>(gate);
    PyTypeObject *type = Py_TYPE(gate);
    if (!g.seen_verdict || g.seen_dict != d || !PyDict_CheckExact(d) ||
        !dict_unchanged(d, g.seen_dict_version) ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ||
        type->tp_version_tag != g.seen_type_version)
        return nullptr;
    return g.seen_verdict;
}

static void remember_verdict(PyObject *gate, PyObject *d, PyObject *overloaded) {
    PyTypeObject *type = Py_TYPE(gate);
    LoadGate &g = *nb::inst_ptr<LoadGate>(gate);
    g.seen_verdict = nullptr;
    if ((overloaded != Py_True && overloaded != Py_False) || !PyDict_CheckExact(d) ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
        return;
    g.seen_dict = d;
    g.seen_dict_version = dict_version(d);
    g.seen_type_version = type->tp_version_tag;
    g.seen_verdict = overloaded;
}
#endif

nb::object gate_verdict(nb::handle gate, bool gpu) {
    ControlModule &cm = control_module();
    nb::handle method = gpu ? cm.key_gpu_pressure : cm.key_sustained;
    nb::handle own = gpu ? cm.gate_gpu_pressure_fn : cm.gate_sustained_fn;
    // Every decided call asks: skip the method call for a plain gate whose
    // class and instance still hold the gate's own query.
    if (Py_TYPE(gate.ptr()) == (PyTypeObject *)cm.gate_type.ptr()) {
#if PY_VERSION_HEX < 0x030C0000
        PyObject **seen_ptr = gpu ? nullptr : _PyObject_GetDictPtr(gate.ptr());
        if (seen_ptr && *seen_ptr)
            if (PyObject *known = remembered_verdict(gate.ptr(), *seen_ptr))
                return nb::borrow(known);
#endif
    }
    if (Py_TYPE(gate.ptr()) == (PyTypeObject *)cm.gate_type.ptr() &&
        _PyType_Lookup(Py_TYPE(gate.ptr()), method.ptr()) == own.ptr()) {
        PyObject **dictptr = _PyObject_GetDictPtr(gate.ptr());
        PyObject *d = dictptr ? *dictptr : nullptr;
        if (d && !dict_lookup_quiet(d, method.ptr())) {
            PyObject *overloaded = dict_lookup_quiet(d, cm.key_overloaded.ptr());
#if PY_VERSION_HEX < 0x030C0000
            if (overloaded && !gpu) remember_verdict(gate.ptr(), d, overloaded);
#endif
            if (overloaded && !gpu) return nb::borrow(overloaded);
            if (overloaded && gpu) {
                int on = PyObject_IsTrue(overloaded);
                if (on < 0) throw nb::python_error();
                if (on == 0) return nb::borrow(overloaded);
                PyObject *last = dict_lookup_quiet(d, cm.key_last_gpu_bad.ptr());
                if (on == 1 && last) return nb::borrow(last);
            }
        }
    }
    return gate.attr(method)();
}

static void construct_gate(LoadGate *self, nb::object clock, nb::object sample_source,
                           nb::object sample_interval, nb::object n_on, nb::object n_off,
                           nb::object cpu_on, nb::object cpu_off, nb::object mem_on,
                           nb::object mem_off, nb::object on_sample) {
    new (self) LoadGate();
    nb::dict d = gate_dict(nb::find(self));
    d["_clock"] = clock;
    d["_sample_source"] = sample_source;
    d["_sample_interval"] = sample_interval;
    d["_n_on"] = n_on;
    d["_n_off"] = n_off;
    d["_cpu_on"] = cpu_on;
    d["_cpu_off"] = cpu_off;
    d["_mem_on"] = mem_on;
    d["_mem_off"] = mem_off;
    d["_on_sample"] = on_sample;
    d["_overloaded"] = false;
    d["_on_streak"] = 0;
    d["_off_streak"] = 0;
    d["_running"] = false;
    d["_thread"] = nb::none();
    d["_proc"] = nb::none();
    d["_ncpu"] = 1;
    d["_children"] = nb::dict();
    d["_gpu_ready"] = false;
    d["_gpu_handles"] = nb::list();
    d["_nvml_inited"] = false;
    d["_last_gpu_bad"] = false;
    d["_cycle_lock"] = setting("threading").attr("RLock")();
}

// ---- hysteresis -----------------------------------------------------------------

static void step(nb::handle gate, nb::handle cpu, nb::handle mem, nb::handle gpu_bad) {
    nb::dict d = gate_dict(gate);
    d["_last_gpu_bad"] = gpu_bad;
    bool hot = cpu > d["_cpu_on"] || mem > d["_mem_on"] || py::truth(gpu_bad);
    bool cool = cpu < d["_cpu_off"] && mem < d["_mem_off"] && !py::truth(gpu_bad);
    nb::object one = nb::int_(1);
    if (!py::truth(d["_overloaded"])) {
        if (hot) {
            nb::object streak = d["_on_streak"] + one;
            d["_on_streak"] = streak;
            if (streak >= d["_n_on"]) {
                d["_overloaded"] = true;
                d["_off_streak"] = 0;
            }
        } else {
            d["_on_streak"] = 0;
        }
    } else if (cool) {
        nb::object streak = d["_off_streak"] + one;
        d["_off_streak"] = streak;
        if (streak >= d["_n_off"]) {
            d["_overloaded"] = false;
            d["_on_streak"] = 0;
        }
    } else {
        d["_off_streak"] = 0;
    }
}

// ---- own sampling ------------------------------------------------------------------

static nb::object refresh_children(nb::handle gate) {
    nb::dict d = gate_dict(gate);
    nb::object proc = d["_proc"];
    if (proc.is_none()) return nb::float_(0.0);
    nb::dict live;
    try {
        for (nb::handle child : proc.attr("children")("recursive"_a = true))
            live[child.attr("pid")] = child;
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        return nb::float_(0.0);
    }
    nb::object children = d["_children"];
    for (auto [pid, child] : live) {
        int known = PySequence_Contains(children.ptr(), pid.ptr());
        if (known < 0) throw nb::python_error();
        if (known) continue;
        try {
            child.attr("cpu_percent")(nb::none());
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
        children[pid] = child;
    }
    for (nb::handle pid : nb::list(children))
        if (!live.contains(pid)) nb::del(children[pid]);
    nb::object total = nb::float_(0.0);
    for (nb::handle item : nb::list(children.attr("items")())) {
        nb::object pid = item[0], child = item[1];
        try {
            total = total + child.attr("cpu_percent")(nb::none());
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            children.attr("pop")(pid, nb::none());
        }
    }
    return total;
}

static double rss_of(nb::handle proc) {
    nb::object rss = nb::steal(PyNumber_Float(proc.attr("memory_info")().attr("rss").ptr()));
    if (!rss.is_valid()) throw nb::python_error();
    return PyFloat_AS_DOUBLE(rss.ptr());
}

static nb::object memory_signal(nb::handle gate, nb::handle psutil) {
    nb::dict d = gate_dict(gate);
    try {
        nb::object vm = psutil.attr("virtual_memory")();
        double total = nb::cast<double>(nb::float_(vm.attr("total")));
        if (total == 0.0) total = 1.0;
        double sys_used = (total - nb::cast<double>(nb::float_(vm.attr("available")))) / total *
                          100.0;
        double rss = 0.0;
        nb::object proc = d["_proc"];
        if (!proc.is_none()) {
            try {
                rss += rss_of(proc);
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
            }
        }
        for (nb::handle child : nb::list(nb::object(d["_children"]).attr("values")())) {
            try {
                rss += rss_of(child);
            } catch (nb::python_error &e) {
                if (!is_exception(e)) throw;
            }
        }
        nb::object mem_on = d["_mem_on"];
        if (nb::float_(sys_used) > mem_on) {
            double proc_frac = rss / total * 100.0;
            if (nb::float_(proc_frac) > setting("_PROC_RSS_MIN")) return mem_on + nb::float_(1.0);
        }
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
    }
    return nb::float_(0.0);
}

static nb::object sample(nb::handle gate) {
    nb::dict d = gate_dict(gate);
    nb::object source = d["_sample_source"];
    if (!source.is_none()) return source();
    nb::object psutil = nb::module_::import_("psutil");
    nb::object cpu = nb::float_(0.0);
    nb::object proc = d["_proc"];
    if (!proc.is_none()) {
        try {
            cpu = cpu + proc.attr("cpu_percent")(nb::none());
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
    }
    cpu = cpu + refresh_children(gate);
    cpu = nb::steal(PyNumber_TrueDivide(cpu.ptr(), nb::object(d["_ncpu"]).ptr()));
    if (!cpu.is_valid()) throw nb::python_error();
    nb::object mem = memory_signal(gate, psutil);
    nb::object gpu_bad = nb::bool_(reduce_gpu_pressure(gpu_devices(gate)));
    return nb::make_tuple(cpu, mem, gpu_bad);
}

// ---- the sampler loop -------------------------------------------------------------------

// One sampling cycle; an `Exception` anywhere ends the cycle with a DEBUG
// record and changes nothing further. The gate's own parts are called
// directly: a daemon thread ended during interpreter exit unwinds this stack,
// and no catch-all handler of a binding layer may lie on it.
static void cycle(nb::handle gate) {
    try {
        nb::object s = sample(gate);
        nb::object cpu, mem, gpu_bad;
        if (nb::len(s) == 2) {
            cpu = s[0];
            mem = s[1];
            gpu_bad = nb::bool_(false);
        } else {
            nb::object items = nb::steal(PySequence_Fast(s.ptr(), "sample must be a sequence"));
            if (!items.is_valid()) throw nb::python_error();
            Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
            if (n != 3) {
                PyErr_Format(PyExc_ValueError,
                             n > 3 ? "too many values to unpack (expected 3)"
                                   : "not enough values to unpack (expected 3, got %zd)",
                             n);
                throw nb::python_error();
            }
            cpu = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 0));
            mem = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 1));
            nb::object third = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), 2));
            if (PyBool_Check(third.ptr()))
                gpu_bad = third;
            else if (PyList_Check(third.ptr()))
                gpu_bad = nb::bool_(reduce_gpu_pressure(third));
            else
                gpu_bad = nb::bool_(py::truth(third));
        }
        step(gate, cpu, mem, gpu_bad);
        nb::dict d = gate_dict(gate);
        nb::object on_sample = d["_on_sample"];
        // A cycle that `stop` overlaps still completes with its callback:
        // `stop` waits for it, so the monitor's unwrap comes after it.
        if (!on_sample.is_none()) on_sample();
    } catch (nb::python_error &e) {
        if (!is_exception(e)) throw;
        nb::object exc = nb::borrow(e.value());
        module_logger().attr("debug")("load-gate sampling failed: %s", exc);
    }
}

// Returns 1 while the loop should go on, 0 to end it, -1 with an error set.
static int keep_sampling(PyObject *gate, bool own_thread_only) {
    if (_Py_IsFinalizing()) return 0;
    try {
        nb::dict d = gate_dict(gate);
        if (!py::truth(d["_running"])) return 0;
        if (own_thread_only) {
            // A gate restarted before this thread woke has a newer thread.
            nb::object current = setting("threading").attr("current_thread")();
            if (!nb::object(d["_thread"]).is(current)) return 0;
        }
        // Held for the cycle, so that `stop` can wait for the one in flight.
        nb::object lock = d["_cycle_lock"];
        lock.attr("acquire")();
        try {
            if (py::truth(d["_running"])) cycle(gate);
        } catch (nb::python_error &) {
            lock.attr("release")();
            throw;
        } catch (std::exception &) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
        return 1;
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return -1;
    }
}

// The sleep runs from a frame that holds only plain references: a daemon
// thread that wakes while the interpreter finalises is ended from inside the
// sleep, and no C++ destructor or catch-all handler may sit on that path.
// The sampler thread holds its gate only weakly, so a gate dropped by its
// monitor is freed at once and its thread ends at the next wake-up.
static PyObject *sampler_loop(PyObject *gate_or_ref, bool own_thread_only) {
    PyObject *time_mod = PyImport_ImportModule("time");
    if (!time_mod) return nullptr;
    PyObject *sleep = PyObject_GetAttrString(time_mod, "sleep");
    Py_DECREF(time_mod);
    if (!sleep) return nullptr;
    for (;;) {
        PyObject *gate = gate_or_ref;
        if (PyWeakref_CheckRef(gate_or_ref)) {
            gate = PyWeakref_GetObject(gate_or_ref);
            if (gate == Py_None) break;
        }
        Py_INCREF(gate);
        int go = keep_sampling(gate, own_thread_only);
        PyObject *interval = go > 0 ? PyObject_GetAttrString(gate, "_sample_interval") : nullptr;
        Py_DECREF(gate);
        if (go == 0) break;
        if (go < 0 || !interval) {
            Py_DECREF(sleep);
            return nullptr;
        }
        PyObject *r = PyObject_CallOneArg(sleep, interval);
        Py_DECREF(interval);
        if (!r) {
            Py_DECREF(sleep);
            return nullptr;
        }
        Py_DECREF(r);
    }
    Py_DECREF(sleep);
    Py_RETURN_NONE;
}

static PyObject *sampler_thread_main(PyObject *ref, PyObject *) { return sampler_loop(ref, true); }
static PyMethodDef sampler_thread_def = {"_loop", sampler_thread_main, METH_NOARGS, nullptr};

static void stop_gate(nb::handle gate);

// Gates still running when the interpreter exits are stopped by one exit
// hook (registered when the first gate starts), which also waits for their
// cycles in flight: a daemon thread ended inside psutil or the GPU library
// would unwind through this module's frames without the interpreter lock.
static void stop_running_gates() {
    nb::object gates = control_module().running_gates;
    if (!gates.is_valid()) return;
    for (nb::handle gate : nb::list(gates)) {
        try {
            stop_gate(gate);
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
    }
}

static void track_running_gate(nb::handle gate) {
    ControlModule &cm = control_module();
    if (!cm.running_gates.is_valid()) {
        cm.running_gates = nb::module_::import_("weakref").attr("WeakSet")();
        nb::module_::import_("atexit").attr("register")(
            nb::cpp_function(&stop_running_gates, nb::name("_stop_running_gates")));
    }
    cm.running_gates.attr("add")(gate);
}

static void start_gate(nb::handle gate) {
    nb::dict d = gate_dict(gate);
    if (py::truth(d["_running"])) return;
    if (nb::object(d["_sample_source"]).is_none()) {
        try {
            nb::object psutil = nb::module_::import_("psutil");
            nb::object proc = psutil.attr("Process")();
            d["_proc"] = proc;
            nb::object n = psutil.attr("cpu_count")("logical"_a = true);
            if (n.is_none() || !py::truth(n) || n < nb::int_(1)) n = nb::int_(1);
            d["_ncpu"] = n;
            proc.attr("cpu_percent")(nb::none());
            gate.attr("_refresh_children")();
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
            d["_proc"] = nb::none();
        }
        gate.attr("_init_gpu")();
    }
    d["_running"] = true;
    track_running_gate(gate);
    nb::object ref = nb::steal(PyWeakref_NewRef(gate.ptr(), nullptr));
    if (!ref.is_valid()) throw nb::python_error();
    nb::object target = nb::steal(PyCFunction_New(&sampler_thread_def, ref.ptr()));
    if (!target.is_valid()) throw nb::python_error();
    nb::object thread = setting("threading")
                            .attr("Thread")("target"_a = target, "daemon"_a = true,
                                            "name"_a = "nubera-overflow-load");
    d["_thread"] = thread;
    thread.attr("start")();
}

// Upper bound on the wait for a sampling cycle in flight when the gate stops.
constexpr double kCycleWaitSeconds = 5.0;

static void stop_gate(nb::handle gate) {
    nb::dict d = gate_dict(gate);
    d["_running"] = false;
    nb::object gates = control_module().running_gates;
    if (gates.is_valid()) gates.attr("discard")(gate);
    nb::object thread = d["_thread"];
    d["_thread"] = nb::none();
    // Wait (bounded) for a cycle in flight: at interpreter exit a sampler
    // thread still inside psutil or the GPU library would be ended there,
    // and the rescan it would start next must not run after the unwrap.
    if (!thread.is_none() && d.contains("_cycle_lock")) {
        nb::object lock = d["_cycle_lock"];
        if (py::truth(lock.attr("acquire")("timeout"_a = kCycleWaitSeconds)))
            lock.attr("release")();
    }
    if (!py::truth(d["_nvml_inited"])) return;
    nb::object nvml = setting("_pynvml")();
    if (!nvml.is_none()) {
        try {
            nvml.attr("nvmlShutdown")();
        } catch (nb::python_error &e) {
            if (!is_exception(e)) throw;
        }
    }
    d["_nvml_inited"] = false;
    d["_gpu_ready"] = false;
    d["_gpu_handles"] = nb::list();
}

void register_gate(nb::module_ &m) {
    register_gpu_reduce(m);
    nb::class_<LoadGate> cls(m, "_LoadGate", nb::dynamic_attr(), nb::is_weak_referenceable(),
                             "Samples the process tree's load on a daemon thread and "
                             "tells whether the machine stays overloaded.");
    cls.def("__init__", &construct_gate, "clock"_a, "sample_source"_a = nb::none(),
            "sample_interval"_a = setting("_SAMPLE_INTERVAL"), "n_on"_a = setting("_HYST_ON"),
            "n_off"_a = setting("_HYST_OFF"), "cpu_on"_a = 90.0, "cpu_off"_a = 70.0,
            "mem_on"_a = setting("_MEM_ON"), "mem_off"_a = setting("_MEM_OFF"),
            "on_sample"_a = nb::none());
    ControlModule &cm = control_module();
    cm.gate_type = cls;
    auto intern = [](const char *text) { return nb::steal(PyUnicode_InternFromString(text)); };
    cm.key_overloaded = intern("_overloaded");
    cm.key_last_gpu_bad = intern("_last_gpu_bad");
    cm.key_sustained = intern("sustained_overloaded");
    cm.key_gpu_pressure = intern("gpu_pressure");
    cls.def(
        "gpu_pressure", [](nb::handle self) { return gpu_pressure(self); },
        "True while overloaded and the last sample saw GPU pressure.");
    cls.def(
        "step",
        [](nb::handle self, nb::handle cpu, nb::handle mem, nb::handle gpu_bad) {
            step(self, cpu, mem, gpu_bad);
        },
        "cpu"_a.none(), "mem"_a.none(), "gpu_bad"_a.none() = false);
    cls.def("sustained_overloaded",
            [](nb::handle self) -> nb::object { return gate_dict(self)["_overloaded"]; });
    cls.def("start", [](nb::handle self) { start_gate(self); });
    cls.def("stop", [](nb::handle self) { stop_gate(self); });
    cls.def("_init_gpu", [](nb::handle self) { init_gpu(self); });
    cls.def("_refresh_children", [](nb::handle self) { return refresh_children(self); });
    cls.def("_gpu_devices", [](nb::handle self) { return gpu_devices(self); });
    cls.def("_sample", [](nb::handle self) { return sample(self); });
    cls.def("_loop", [](nb::handle self) {
        PyObject *r = sampler_loop(self.ptr(), false);
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    });
    nb::handle type_dict = ((PyTypeObject *)cls.ptr())->tp_dict;
    cm.gate_sustained_fn = type_dict["sustained_overloaded"];
    cm.gate_gpu_pressure_fn = type_dict["gpu_pressure"];
}

}  // namespace nubera::overflow
