"""State the whole process shares, changed through the interpreter's own
functions (the collector, the umask, the C environment, signal handlers, the
locale, the codec, copy and abstract-class registries, the interpreter's
hooks, threads left running, the scheduling priority and CPU affinity,
resource limits, the time zone, logging's factories, fork handlers, the
standard streams' settings): the effect walk keeps such calls local, and the
worker's check refuses one the walk does not see. The caller's scipy.special
error settings go with a call."""

from __future__ import annotations

import atexit
import codecs
import copyreg
import faulthandler
import gc
import importlib
import json
import locale
import logging
import os
import resource
import signal
import sys
import textwrap
import threading
import time
from collections.abc import Sequence

import pytest
from overflow.test_caller_context import run_both
from overflow.test_end_to_end import state_plain_and_offloaded
from overflow.test_execution import make_module as make_module  # a fixture
from worker_files import load_state_check

from nubera import overflow as ov

# ------------------------------------------------------- the static table

SETTERS_SOURCE = """
import abc, codecs, copyreg, faulthandler, gc, locale, logging, os, resource, signal, sys
import threading, time
from collections.abc import Sequence
from gc import disable as stop_collecting

import numpy

class Ring:
    pass

def find_codec(name):
    return None

REGISTER = Sequence.register
RECONFIGURE = sys.stdout.reconfigure

def compute_gc(x):
    gc.disable()
    return x

def compute_gc_alias(x):
    stop_collecting()
    return x

def compute_umask(x):
    os.umask(0o077)
    return x

def compute_putenv(x):
    os.putenv("NUBERA_T", "1")
    return x

def compute_unsetenv(x):
    os.unsetenv("NUBERA_T")
    return x

def compute_signal(x):
    signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    return x

def compute_switch(x):
    sys.setswitchinterval(0.001)
    return x

def compute_locale(x):
    locale.setlocale(locale.LC_ALL, "C")
    return x

def compute_faulthandler(x):
    faulthandler.enable()
    return x

def compute_stack(x):
    threading.stack_size(1 << 20)
    return x

def compute_codec(x):
    codecs.register(find_codec)
    return x

def compute_copyreg(x):
    copyreg.pickle(Ring, lambda r: (Ring, ()))
    return x

def compute_abc(x):
    Sequence.register(Ring)
    return x

def compute_abc_meta(x):
    abc.ABCMeta.register(Sequence, Ring)
    return x

def compute_abc_held(x):
    REGISTER(Ring)
    return x

def compute_abc_decorator(x):
    @Sequence.register
    class Local:
        pass
    return x

def compute_trace(x):
    threading.settrace(None)
    return x

def compute_nice(x):
    os.nice(1)
    return x

def compute_affinity(x):
    os.sched_setaffinity(0, {0})
    return x

def compute_rlimit(x):
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return x

def compute_tzset(x):
    time.tzset()
    return x

def compute_record_factory(x):
    logging.setLogRecordFactory(logging.LogRecord)
    return x

def compute_logger_class(x):
    logging.setLoggerClass(logging.Logger)
    return x

def compute_at_fork(x):
    os.register_at_fork(before=gc.collect)
    return x

def compute_reconfigure(x):
    sys.stdout.reconfigure(line_buffering=True)
    return x

def compute_reconfigure_held(x):
    RECONFIGURE(line_buffering=True)
    return x

def compute_limit_reads(x):
    return (resource.getrlimit(resource.RLIMIT_CORE), resource.prlimit(0, resource.RLIMIT_CORE),
            os.sched_getaffinity(0), time.tzname, logging.getLoggerClass(), sys.stdout.encoding, x)

def compute_reads(x):
    return (
        locale.setlocale(locale.LC_ALL), gc.isenabled(), sys.getswitchinterval(),
        signal.getsignal(signal.SIGINT), faulthandler.is_enabled(), codecs.lookup("utf-8"),
        issubclass(Ring, Sequence), copyreg.dispatch_table.get(Ring), x,
    )

def compute_numeric(x):
    return float(numpy.linalg.norm(numpy.ones(4) * x))
"""

STATIC_SETTERS = [
    pytest.param("compute_gc", id="gc.disable"),
    pytest.param("compute_gc_alias", id="gc.disable imported under another name"),
    pytest.param("compute_umask", id="os.umask"),
    pytest.param("compute_putenv", id="os.putenv"),
    pytest.param("compute_unsetenv", id="os.unsetenv"),
    pytest.param("compute_signal", id="signal.signal"),
    pytest.param("compute_switch", id="sys.setswitchinterval"),
    pytest.param("compute_locale", id="locale.setlocale with a locale"),
    pytest.param("compute_faulthandler", id="faulthandler.enable"),
    pytest.param("compute_stack", id="threading.stack_size"),
    pytest.param("compute_codec", id="codecs.register"),
    pytest.param("compute_copyreg", id="copyreg.pickle"),
    pytest.param("compute_abc", id="Sequence.register"),
    pytest.param("compute_abc_meta", id="abc.ABCMeta.register"),
    pytest.param("compute_abc_held", id="a global bound to Sequence.register"),
    pytest.param("compute_abc_decorator", id="@Sequence.register on a class it defines"),
    pytest.param("compute_trace", id="threading.settrace"),
    pytest.param("compute_nice", id="os.nice"),
    pytest.param("compute_affinity", id="os.sched_setaffinity"),
    pytest.param("compute_rlimit", id="resource.setrlimit"),
    pytest.param("compute_tzset", id="time.tzset"),
    pytest.param("compute_record_factory", id="logging.setLogRecordFactory"),
    pytest.param("compute_logger_class", id="logging.setLoggerClass"),
    pytest.param("compute_at_fork", id="os.register_at_fork"),
    pytest.param("compute_reconfigure", id="sys.stdout.reconfigure"),
    pytest.param("compute_reconfigure_held", id="a global bound to sys.stdout.reconfigure"),
]


@pytest.mark.parametrize("name", STATIC_SETTERS)
def test_a_process_wide_setter_keeps_the_call_local(make_module, name):
    mod = make_module(SETTERS_SOURCE)
    monitor = ov._OverflowMonitor(policy="off")
    assert monitor._offload_safety(getattr(mod, name), (1,), {}).reason is ov.Reason.SIDE_EFFECT


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("compute_reads", id="reads of the same state"),
        pytest.param("compute_limit_reads", id="reads of limits, affinity, zone, streams"),
        pytest.param("compute_numeric", id="a numeric call"),
    ],
)
def test_reads_of_process_wide_state_still_offload(make_module, name):
    mod = make_module(SETTERS_SOURCE)
    monitor = ov._OverflowMonitor(policy="off")
    assert monitor._offload_safety(getattr(mod, name), (1,), {}) is ov._OFFLOAD


def test_every_setter_the_table_lists_is_found():
    # A name that names nothing would silently never match.
    for name in ov._process_setters():
        module, path = name.split(".", 1)
        held = importlib.import_module(module)
        for part in path.split("."):
            held = getattr(held, part)
        assert callable(held), name


# ----------------------------------------------------- the worker's check


def refusal(reply):
    return reply[1] if type(reply) is tuple and len(reply) == 2 and reply[0] == "mark" else None


def checked(fn):
    return ov._state_checked_run(None, fn, (), {}, "mark", False)


class _Ring:
    pass


def _toggle_faulthandler():
    (faulthandler.disable if faulthandler.is_enabled() else faulthandler.enable)()


def _restore_faulthandler(was):
    (faulthandler.enable if was else faulthandler.disable)()


def _other_locale():
    # A category set away from what it is now (the C library's own names).
    now = locale.setlocale(locale.LC_COLLATE)
    for name in ("C.UTF-8", "C.utf8", "POSIX", "C"):
        if name != now:
            try:
                locale.setlocale(locale.LC_COLLATE, name)
            except locale.Error:
                continue
            if locale.setlocale(locale.LC_COLLATE) != now:
                return
    pytest.skip("no second locale to switch to")


def _umask():
    held = os.umask(0o077)
    os.umask(held)
    return held


def _search_none(name):
    return None


def _quiet_hook(args):
    return None


def _lower_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft - 1, hard))


def _other_cpus():
    held = sorted(os.sched_getaffinity(0))
    if len(held) < 2:
        pytest.skip("one CPU only")
    os.sched_setaffinity(0, held[:1])


def _zone_elsewhere():
    # TZ set and put back around `tzset`: only the zone read differs.
    was = os.environ.get("TZ")
    os.environ["TZ"] = "NBR+7" if time.tzname[0] != "NBR" else "RBN+2"
    try:
        time.tzset()
    finally:
        if was is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = was


class _QuietLogger(logging.Logger):
    pass


def _stdout_buffering():
    return sys.stdout.line_buffering


def _toggle_stdout_buffering():
    sys.stdout.reconfigure(line_buffering=not sys.stdout.line_buffering)


def _nothing():
    return None


# (change made by the call, what reads the state to put back, put back,
# what the refusal names)
PROCESS_CHANGES = [
    pytest.param(gc.disable, gc.isenabled, lambda was: gc.enable(), "garbage collector settings",
                 id="gc.disable"),
    pytest.param(lambda: gc.set_threshold(123), gc.get_threshold,
                 lambda was: gc.set_threshold(*was), "garbage collector settings",
                 id="gc.set_threshold"),
    pytest.param(lambda: os.umask(_umask() ^ 0o070), _umask, os.umask, "umask", id="os.umask"),
    pytest.param(lambda: os.putenv("NUBERA_TEST_PUT", "1"), lambda: None,
                 lambda was: os.unsetenv("NUBERA_TEST_PUT"), "os.environ",
                 id="os.putenv"),
    pytest.param(lambda: os.unsetenv("NUBERA_TEST_HELD"), lambda: None,
                 lambda was: os.putenv("NUBERA_TEST_HELD", "1"), "os.environ",
                 id="os.unsetenv"),
    pytest.param(lambda: signal.signal(signal.SIGUSR2, signal.SIG_IGN),
                 lambda: signal.getsignal(signal.SIGUSR2),
                 lambda was: signal.signal(signal.SIGUSR2, was), "signal handlers",
                 id="signal.signal"),
    pytest.param(lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2}),
                 lambda: signal.pthread_sigmask(signal.SIG_BLOCK, ()),
                 lambda was: signal.pthread_sigmask(signal.SIG_SETMASK, was), "signal handlers",
                 id="signal.pthread_sigmask"),
    pytest.param(lambda: sys.setswitchinterval(0.0123), sys.getswitchinterval,
                 sys.setswitchinterval, "thread switch interval", id="sys.setswitchinterval"),
    pytest.param(_other_locale, lambda: locale.setlocale(locale.LC_COLLATE),
                 lambda was: locale.setlocale(locale.LC_COLLATE, was), "locale",
                 id="locale.setlocale"),
    pytest.param(_toggle_faulthandler, faulthandler.is_enabled, _restore_faulthandler,
                 "faulthandler", id="faulthandler.enable or disable"),
    pytest.param(lambda: threading.stack_size(1 << 20), lambda: None,
                 lambda was: threading.stack_size(0), "thread stack size",
                 id="threading.stack_size"),
    pytest.param(lambda: codecs.register(_search_none), lambda: None,
                 lambda was: codecs.unregister(_search_none), "codec registries",
                 id="codecs.register"),
    pytest.param(lambda: codecs.register_error("nubera_test_errors", codecs.strict_errors),
                 lambda: None, lambda was: None, "codec registries", id="codecs.register_error"),
    pytest.param(lambda: copyreg.pickle(_Ring, lambda r: (_Ring, ())), lambda: None,
                 lambda was: copyreg.dispatch_table.pop(_Ring, None), "copy registry",
                 id="copyreg.pickle"),
    pytest.param(lambda: Sequence.register(type("Ring", (), {})), lambda: None,
                 lambda was: None, "abstract class registrations", id="Sequence.register"),
    pytest.param(lambda: setattr(threading, "excepthook", _quiet_hook),
                 lambda: threading.excepthook, lambda was: setattr(threading, "excepthook", was),
                 "interpreter hooks", id="threading.excepthook"),
    pytest.param(lambda: setattr(sys, "unraisablehook", _quiet_hook),
                 lambda: sys.unraisablehook, lambda was: setattr(sys, "unraisablehook", was),
                 "interpreter hooks", id="sys.unraisablehook"),
    pytest.param(lambda: threading.setprofile(_quiet_hook), lambda: None,
                 lambda was: threading.setprofile(None), "interpreter hooks",
                 id="threading.setprofile"),
    # (niceness only rises without privilege: this thread's stays one up)
    pytest.param(lambda: os.nice(1), lambda: None, lambda was: None,
                 "scheduling priority and CPU affinity", id="os.nice"),
    pytest.param(_other_cpus, lambda: os.sched_getaffinity(0),
                 lambda was: os.sched_setaffinity(0, was),
                 "scheduling priority and CPU affinity", id="os.sched_setaffinity"),
    pytest.param(_lower_file_limit, lambda: resource.getrlimit(resource.RLIMIT_NOFILE),
                 lambda was: resource.setrlimit(resource.RLIMIT_NOFILE, was), "resource limits",
                 id="resource.setrlimit"),
    pytest.param(_zone_elsewhere, lambda: None, lambda was: time.tzset(), "time zone",
                 id="time.tzset"),
    pytest.param(lambda: logging.setLogRecordFactory(logging.makeLogRecord),
                 logging.getLogRecordFactory, logging.setLogRecordFactory,
                 "logging record factory and logger class", id="logging.setLogRecordFactory"),
    pytest.param(lambda: logging.setLoggerClass(_QuietLogger), logging.getLoggerClass,
                 logging.setLoggerClass, "logging record factory and logger class",
                 id="logging.setLoggerClass"),
    pytest.param(lambda: os.register_at_fork(before=_nothing), lambda: None, lambda was: None,
                 "fork handlers", id="os.register_at_fork"),
    pytest.param(_toggle_stdout_buffering, _stdout_buffering,
                 lambda was: sys.stdout.reconfigure(line_buffering=was), "standard streams",
                 id="sys.stdout.reconfigure"),
]  # fmt: skip


@pytest.mark.parametrize("change, read, put_back, what", PROCESS_CHANGES)
def test_a_call_that_changes_process_wide_state_is_refused(monkeypatch, change, read, put_back,
                                                            what):  # fmt: skip
    monkeypatch.setenv("NUBERA_TEST_HELD", "1")

    def leaves():
        return 1

    def changes():
        change()
        return 1

    was = read()
    try:
        assert checked(leaves) == 1 and checked(leaves) == 1
        assert refusal(checked(changes)) == "changed " + what
    finally:
        put_back(was)
    assert checked(leaves) == 1


@pytest.fixture
def blocked_thread():
    # A thread the call starts that waits on a pipe until the test lets it go.
    read_end, write_end = os.pipe()
    yield read_end
    os.write(write_end, b"x")
    for t in threading.enumerate():
        if t.name == "nubera-test-left":
            t.join(timeout=30)
    os.close(read_end)
    os.close(write_end)


def test_a_thread_the_call_leaves_running_is_refused(blocked_thread):
    fd = blocked_thread

    def leaves_running():
        threading.Thread(target=os.read, args=(fd, 1), name="nubera-test-left").start()
        return 1

    def joins():
        t = threading.Thread(target=sum, args=((1, 2),))
        t.start()
        t.join()
        return 1

    assert checked(joins) == 1
    assert refusal(checked(leaves_running)) == "changed live threads"


def test_a_thread_started_before_that_ends_during_the_call_is_no_change():
    # What let it end is read where it lies; its ending is not the call's.
    read_end, write_end = os.pipe()
    waiting = threading.Thread(target=os.read, args=(read_end, 1), name="nubera-test-ending")
    waiting.start()

    def lets_it_end():
        os.write(write_end, b"x")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and any(
            t.name == "nubera-test-ending" for t in threading.enumerate()
        ):
            time.sleep(0.001)
        return 1

    try:
        assert checked(lets_it_end) == 1
    finally:
        os.write(write_end, b"x")
        waiting.join(timeout=60)
        os.close(read_end)
        os.close(write_end)


@pytest.mark.parametrize(
    "read",
    [
        pytest.param(lambda: locale.setlocale(locale.LC_ALL), id="the locale queried"),
        pytest.param(gc.collect, id="a collection"),
        pytest.param(lambda: codecs.lookup("latin-1").name, id="a codec looked up"),
        pytest.param(lambda: issubclass(_Ring, Sequence), id="an abstract class asked"),
        pytest.param(lambda: os.environ.get("PATH"), id="the environment read"),
    ],
)
def test_reads_of_process_wide_state_are_no_change(read):
    def reads():
        read()
        return 1

    assert checked(reads) == 1
    assert checked(reads) == 1


@pytest.fixture
def registering_module(tmp_path, monkeypatch):
    # A module that, as libraries do, registers a virtual subclass, a
    # reducer and an exit function as it loads.
    name = f"nubera_registering_{len(sys.modules)}"
    (tmp_path / f"{name}.py").write_text(
        textwrap.dedent("""
        import atexit
        import copyreg
        from collections.abc import Sized

        class Bag:
            def __len__(self):
                return 0

        class Crate:
            pass

        Sized.register(Crate)
        copyreg.pickle(Crate, lambda c: (Crate, ()))
        atexit.register(int)
    """),
        encoding="utf-8",
    )
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    mod = sys.modules.pop(name, None)
    if mod is not None:
        copyreg.dispatch_table.pop(mod.Crate, None)
        atexit.unregister(int)


def test_what_a_module_registers_as_it_first_loads_is_not_the_calls_change(
    registering_module, make_module
):
    mod = make_module(f"""
        def imports():
            import {registering_module} as loaded
            return len(loaded.Bag())
    """)
    assert checked(mod.imports) == 0


def test_a_second_check_in_the_process_leaves_the_noting_as_it_was(registering_module, make_module):
    # Another copy of the check (its file loaded as a module of its own)
    # puts its noting wrappers over this one's; this one then notes each
    # registration once, not twice.
    other = load_state_check()

    def plain():
        return 1

    assert checked(plain) == 1
    assert other.run_checked(None, plain, (), {}, "mark", False) == 1
    mod = make_module(f"""
        def imports():
            import {registering_module} as loaded
            return len(loaded.Bag())
    """)
    assert checked(mod.imports) == 0


@pytest.mark.parametrize(
    "register, what",
    [
        pytest.param(
            lambda mod: Sequence.register(mod.Bag), "abstract class registrations", id="abc"
        ),
        pytest.param(
            lambda mod: copyreg.pickle(mod.Bag, lambda b: (mod.Bag, ())),
            "copy registry",
            id="copyreg",
        ),
    ],
)
def test_the_same_registration_made_by_the_call_itself_counts(registering_module, register, what):
    mod = importlib.import_module(registering_module)

    def registers():
        register(mod)
        return 1

    try:
        assert refusal(checked(registers)) == "changed " + what
    finally:
        copyreg.dispatch_table.pop(mod.Bag, None)


# ------------------------------------------------ child programs, both ways

# Each program calls the same change twice: from a function that names the
# setter through a module global (the effect walk keeps it local; it never
# reaches the worker) and from one that imports the module inside itself
# (the walk cannot follow the local name; the worker's check refuses it).
# The state the program prints after each must be as plainly.
PROGRAM = """
import ctypes, os
{imports}

def current_umask():
    held = os.umask(0o022)
    os.umask(held)
    return held

def c_getenv(name):
    getenv = ctypes.CDLL(None).getenv
    getenv.restype = ctypes.c_char_p
    value = getenv(name.encode())
    return None if value is None else value.decode()

def stack():
    size = threading.stack_size()
    threading.stack_size(size)
    return size

class Ring1:
    pass

class Ring2:
    pass

RINGS = {{1: Ring1, 2: Ring2}}

def find_codec(name):
    return codecs.lookup("rot13") if name == "nubera_test_codec" else None

def reduce_ring(r):
    return (type(r), ())

ALL_CPUS = sorted(os.sched_getaffinity(0))
FORKS = []

def note_fork():
    FORKS.append(1)

def forks():
    # How many handlers run before a fork (a child that leaves at once).
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return len(FORKS)

def quiet_hook(args):
    return None

def compute_static(k):
    {change}
    return float(numpy.ones(2).sum()) + k

def compute_worker(k):
    {imports}
    {change}
    return float(numpy.ones(2).sum()) + k

STATE = []
for k, step in ((1, compute_static), (2, compute_worker)):
    STATE.append([step(k), {read}])
    {restore}
"""

# (imports, the change (k: 1 or 2), what the program reads after it, put back)
BOTH_WAYS = [
    pytest.param("import gc", "gc.disable()", "gc.isenabled()", "gc.enable()", id="gc.disable"),
    pytest.param("import os", "os.umask(0o070 if k == 1 else 0o007)",
                 "current_umask()", "os.umask(0o022)", id="os.umask"),
    pytest.param("import os", 'os.putenv("NUBERA_T_PUT", str(k))',
                 '[c_getenv("NUBERA_T_PUT"), os.environ.get("NUBERA_T_PUT")]',
                 'os.unsetenv("NUBERA_T_PUT")', id="os.putenv"),
    pytest.param("import signal", "signal.signal(signal.SIGUSR1, signal.SIG_IGN)",
                 "str(signal.getsignal(signal.SIGUSR1))",
                 "signal.signal(signal.SIGUSR1, signal.SIG_DFL)", id="signal.signal"),
    pytest.param("import sys", "sys.setswitchinterval(0.001 * k)", "sys.getswitchinterval()",
                 "sys.setswitchinterval(0.005)", id="sys.setswitchinterval"),
    pytest.param("import locale", 'locale.setlocale(locale.LC_COLLATE, "C.UTF-8")',
                 "locale.setlocale(locale.LC_COLLATE)",
                 'locale.setlocale(locale.LC_COLLATE, "C")', id="locale.setlocale"),
    pytest.param("import faulthandler", "faulthandler.enable()", "faulthandler.is_enabled()",
                 "faulthandler.disable()", id="faulthandler.enable"),
    pytest.param("import threading", "threading.stack_size(1 << 20)", "stack()",
                 "threading.stack_size(0)", id="threading.stack_size"),
    pytest.param("import codecs", "codecs.register(find_codec)",
                 'codecs.lookup("nubera_test_codec").name', "codecs.unregister(find_codec)",
                 id="codecs.register"),
    pytest.param("import copyreg", "copyreg.pickle(RINGS[k], reduce_ring)",
                 "[c in copyreg.dispatch_table for c in (Ring1, Ring2)]", "",
                 id="copyreg.pickle"),
    pytest.param("from collections.abc import Sequence", "Sequence.register(RINGS[k])",
                 "[issubclass(c, Sequence) for c in (Ring1, Ring2)]", "",
                 id="Sequence.register(Ring)"),
    pytest.param("import threading", "threading.excepthook = quiet_hook",
                 "threading.excepthook is quiet_hook",
                 "threading.excepthook = threading.__excepthook__", id="threading.excepthook"),
    pytest.param("import os", "os.nice(k)", "os.nice(0)", "", id="os.nice"),
    pytest.param("import os", "os.sched_setaffinity(0, ALL_CPUS[:k])",
                 "sorted(os.sched_getaffinity(0)) == ALL_CPUS[:k]",
                 "os.sched_setaffinity(0, ALL_CPUS)", id="os.sched_setaffinity"),
    pytest.param("import resource",
                 "resource.setrlimit(resource.RLIMIT_NOFILE, (1000 + k, resource.RLIM_INFINITY "
                 "if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 0 else "
                 "resource.getrlimit(resource.RLIMIT_NOFILE)[1]))",
                 "resource.getrlimit(resource.RLIMIT_NOFILE)[0]", "", id="resource.setrlimit"),
    pytest.param("import os, time", "time.tzset()", "list(time.tzname)",
                 'os.environ["TZ"] = "NBR+5"', id="time.tzset after setting TZ"),
    pytest.param("import logging", "logging.setLogRecordFactory(RINGS[k])",
                 "logging.getLogRecordFactory().__name__",
                 "logging.setLogRecordFactory(logging.LogRecord)",
                 id="logging.setLogRecordFactory"),
    pytest.param("import logging",
                 'logging.setLoggerClass(type("Quiet%d" % k, (logging.Logger,), {}))',
                 "logging.getLoggerClass().__name__", "logging.setLoggerClass(logging.Logger)",
                 id="logging.setLoggerClass"),
    pytest.param("import os", "os.register_at_fork(before=note_fork)", "forks()", "",
                 id="os.register_at_fork"),
    pytest.param("import sys", 'sys.stdout.reconfigure(errors=("replace", "ignore")[k - 1])',
                 "sys.stdout.errors", "", id="sys.stdout.reconfigure"),
]  # fmt: skip

PROGRAM_HEAD = "import codecs, threading\n"


@pytest.mark.parametrize("imports, change, read, restore", BOTH_WAYS)
def test_a_program_changing_process_wide_state_ends_as_plainly(
    tmp_path, imports, change, read, restore
):
    body = PROGRAM.format(imports=imports, change=change, read=read, restore=restore or "pass")
    plain, offloaded = state_plain_and_offloaded(tmp_path, PROGRAM_HEAD + body)
    assert offloaded["state"] == plain["state"]
    assert offloaded["sent"] == ["compute_worker"]
    assert offloaded["refused"] == ["compute_worker"]


def test_a_thread_the_call_leaves_running_keeps_its_later_append(tmp_path):
    # Plainly the thread's append lands in the caller's list once the program
    # lets it go; from the worker it would land in a copy.
    plain, offloaded = state_plain_and_offloaded(
        tmp_path,
        """
        import threading, time

        GO = False

        def compute_background(out):
            def late():
                while not GO:
                    time.sleep(0.01)
                out.append("late")

            threading.Thread(target=late, name="late-append", daemon=True).start()
            return float(numpy.ones(2).sum())

        out = []
        first = compute_background(out)
        GO = True
        for t in threading.enumerate():
            if t.name == "late-append":
                t.join(timeout=60)
        STATE = [first, out]
    """,
    )
    assert offloaded["state"] == plain["state"] == [2.0, ["late"]]
    assert offloaded["sent"] == ["compute_background"]
    assert offloaded["refused"] == ["compute_background"]


def test_pure_calls_beside_them_still_offload(tmp_path):
    plain, offloaded = state_plain_and_offloaded(
        tmp_path,
        """
        import gc, locale, signal, threading

        def compute_norm(n):
            return float(numpy.linalg.norm(numpy.ones(n)))

        def compute_joined(n):
            parts = [0.0] * n

            def part(i):
                parts[i] = float(numpy.ones(i + 1).sum())

            threads = [threading.Thread(target=part, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return sum(parts)

        def compute_asks(n):
            asked = [gc.isenabled(), locale.setlocale(locale.LC_ALL) != ""]
            return asked + [float(numpy.ones(n).sum())]

        STATE = [compute_norm(4), compute_joined(3), compute_asks(2), compute_norm(9)]
    """,
    )
    assert offloaded["state"] == plain["state"]
    assert offloaded["sent"] == ["compute_asks", "compute_joined", "compute_norm"]
    assert offloaded["refused"] == []


# -------------------------------------------------- scipy.special settings


def test_scipy_special_error_settings_travel(tmp_path):
    pytest.importorskip("scipy.special")
    body = """
        def compute_lgamma(x):
            return float(special.gammaln(numpy.float64(x)))

        out = []
        for action in ("ignore", "raise", "ignore"):
            special.seterr(singular=action)
            try:
                out.append(compute_lgamma(0.0))
            except special.SpecialFunctionError as exc:
                out.append(type(exc).__name__)
        print(json.dumps({"out": out, "sent": SENT}))
    """
    head = "import scipy.special as special\n"
    (plain_out, _, _), (out, _, raw_err) = run_both(tmp_path, body, head=head)
    plain = json.loads(plain_out.splitlines()[-1])
    offloaded = json.loads(out.splitlines()[-1])
    assert plain["out"] == [float("inf"), "SpecialFunctionError", float("inf")]
    assert offloaded["out"] == plain["out"]
    assert offloaded["sent"].count("compute_lgamma") == 3, raw_err


def test_a_call_that_changes_scipy_special_settings_is_refused(tmp_path):
    pytest.importorskip("scipy.special")
    plain, offloaded = state_plain_and_offloaded(
        tmp_path,
        """
        def compute_strict(x):
            special.seterr(singular="raise")
            return float(numpy.float64(x))

        first = compute_strict(1.0)
        STATE = [first, special.geterr()["singular"]]
    """,
        prelude="import scipy.special as special\n",
    )
    assert offloaded["state"] == plain["state"] == [1.0, "raise"]
    assert offloaded["refused"] == ["compute_strict"]
