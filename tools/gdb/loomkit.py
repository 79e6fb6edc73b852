# gdb commands for programs on loomkit threads.
#
#   source tools/gdb/loomkit.py
#   loomkit threads     every loomkit thread: number, state, what it waits for
#   loomkit bt N        the backtrace of loomkit thread N (number as listed)
#
# All loomkit threads share the process's one kernel thread, so gdb's own
# `info threads` shows just that one. These commands read loomkit's registry
# instead (libloomkit.so carries its debug information): slot 0 is
# loomkit::initial_thread, the other slots live in the chunk table of
# registry.cpp, and loomkit::current is the thread on the processor.
#
# A thread off the processor left its callee-saved registers, and the address
# it resumes at, on its own stack when it switched (x86-64): Thread::context
# points at that record. Where each register lies in it depends on the switch
# the library was built with (its own, or Boost.Context's of some version);
# the library says, in loomkit_switch_record, measured when it was built.
# `loomkit bt` loads the record into the registers of the stopped kernel
# thread, prints the backtrace, and puts the registers back.
#
# Handy with loomkit's tick signal (SIGRTMIN+6, real-time signal 40 here):
#   handle SIG40 nostop noprint pass

import gdb

# The registers a switch saves in its record, and rsp, which is the record's
# address plus its size.
_SAVED = ("r12", "r13", "r14", "r15", "rbx", "rbp", "rip")
_REGS = ("rsp",) + _SAVED

_CHUNK_SHIFT = 10  # registry.cpp: chunk_slots = 1 << 10


def _eval(expr):
    return gdb.parse_and_eval(expr)


def _enum_name(value):
    text = str(value)
    return text.rsplit("::", 1)[-1]


def _static(name):
    """A variable of registry.cpp's anonymous namespace (other files have
    statics of the same name, which an expression would find first when the
    program stopped in one of them)."""
    full = "loomkit::(anonymous namespace)::" + name
    for sym in getattr(gdb, "lookup_static_symbols", lambda _: [])(full):
        if sym.symtab is not None and sym.symtab.filename.endswith("core/registry.cpp"):
            return sym.value()
    for expr in ("loomkit::(anonymous namespace)::" + name,
                 "'loomkit::(anonymous namespace)::%s'" % name):
        try:
            return _eval(expr)
        except gdb.error:
            pass
    sym = gdb.lookup_static_symbol("loomkit::(anonymous namespace)::" + name)
    if sym is None:
        raise gdb.GdbError("loomkit: cannot find %s; is libloomkit.so loaded, with its "
                           "debug information?" % name)
    return sym.value()


def _record_layout():
    """((register, byte offset) for each saved register, record size), as
    libloomkit.so describes its switch's record (arch/switch_record.h)."""
    try:
        layout = _eval("loomkit_switch_record")
    except gdb.error:
        raise gdb.GdbError("loomkit: cannot find loomkit_switch_record, the layout of "
                           "the switch's record; is libloomkit.so loaded, with its symbols?")
    return tuple((r, int(layout[r])) for r in _SAVED), int(layout["size"])


def _threads():
    """(number, Thread value) for every slot that is not free."""
    initial = _eval("loomkit::initial_thread")
    chunks = _static("chunks")
    slots = int(_static("slots"))
    out = []
    for index in range(slots):
        if index == 0:
            t = initial
        else:
            chunk = chunks[index >> _CHUNK_SHIFT]
            if int(chunk) == 0:
                continue
            t = chunk[index & ((1 << _CHUNK_SHIFT) - 1)]
        if _enum_name(t["state"]) == "free":
            continue
        out.append((index + 1, t))
    return out


def _number_of(thread_ptr):
    return int(thread_ptr.dereference()["index"]) + 1


def _is_current(t):
    return int(t.address) == int(_eval("loomkit::current"))


def _waits_for(t):
    kind = _enum_name(t["wait_kind"])
    obj = t["wait_object"]
    if kind == "mutex":
        m = obj.cast(gdb.lookup_type("loomkit::Mutex").pointer()).dereference()
        # The owner is the holder's id (generation << 32 | slot + 1, which
        # is its number); values below 2^32 are states of a free mutex.
        owner = int(m["owner"])
        held = ", held by thread %d" % (owner & 0xffffffff) if owner >= 1 << 32 else ""
        return "mutex %s%s" % (hex(int(obj)), held)
    if kind == "join":
        return "join of thread %d" % _number_of(obj.cast(gdb.lookup_type("loomkit::Thread").pointer()))
    if kind == "sleep":
        return "sleep"
    if kind == "write":
        return "write to descriptor %d" % int(t["wait_fd"])
    if kind in ("read", "connect"):
        return "%s descriptor %d" % ("read from" if kind == "read" else "connect on", int(t["wait_fd"]))
    if kind == "poll":
        return "poll, select or epoll_wait (first descriptor %d)" % int(t["wait_fd"])
    if kind == "child":
        return "a child process (waitpid)"
    if kind == "file_io":
        return "a file operation on the I/O ring"
    if kind == "aio":
        return "asynchronous I/O (aio_suspend)"
    if kind == "none":
        return ""
    names = {"cond": "condition variable", "read_lock": "read lock of rwlock",
             "write_lock": "write lock of rwlock", "barrier": "barrier",
             "semaphore": "semaphore", "stream": "stream (flockfile)", "other": "object"}
    return "%s %s" % (names.get(kind, kind), hex(int(obj)))


def _describe(number, t):
    state = _enum_name(t["state"])
    parts = ["%-4d" % number]
    label = state + (" (current)" if _is_current(t) else "")
    parts.append("%-18s" % label)
    if state == "blocked":
        what = _waits_for(t)
        parts.append("waits for " + what if what else "blocked")
        if int(t["deadline"]) != 0x7fffffffffffffff:
            parts.append("(with a deadline)")
    try:
        name = t["name"].string()
    except gdb.error:
        name = ""
    if name:
        parts.append('"%s"' % name)
    if number == 1:
        parts.append("[initial]")
    start = _start_routine(t)
    if int(start):
        parts.append("start=%s" % str(start).split(" ", 1)[-1])
    return " ".join(p for p in parts if p)


def _start_routine(t):
    """The thread's start routine; under AddressSanitizer, which hands every
    pthread_create its own wrapper, the routine the wrapper will call."""
    start = t["start"]
    if "asan_thread_start" in str(start):
        try:
            record = gdb.lookup_type("__asan::AsanThread").pointer()
            return t["arg"].cast(record).dereference()["start_routine_"]
        except gdb.error:
            pass  # no debug information for the sanitizer runtime
    return start


def _backtrace(rest):
    """`backtrace rest`, ending at the thread's entry unless rest says how
    many frames: below a thread's first frame lies nothing but its stack's
    unused bytes, which gdb would unwind as frames."""
    if not any(a.lstrip("-").isdigit() for a in gdb.string_to_argv(rest)):
        count, frame = 0, gdb.newest_frame()
        while frame is not None:
            count += 1
            if frame.name() in ("make_fcontext", "loomkit_make_context"):
                rest = ("%s %d" % (rest, count)).strip()
                break
            try:
                frame = frame.older()
            except gdb.error:
                break
    gdb.execute("backtrace " + rest)


class LoomkitPrefix(gdb.Command):
    """Commands for loomkit threads: loomkit threads, loomkit bt N."""

    def __init__(self):
        super().__init__("loomkit", gdb.COMMAND_STACK, gdb.COMPLETE_NONE, True)


class LoomkitThreads(gdb.Command):
    """List loomkit threads: number, state, what each blocked one waits for."""

    def __init__(self):
        super().__init__("loomkit threads", gdb.COMMAND_STACK)

    def invoke(self, arg, from_tty):
        threads = _threads()
        gdb.write("%d loomkit thread(s)\n" % len(threads))
        for number, t in threads:
            gdb.write(_describe(number, t) + "\n")


class LoomkitBacktrace(gdb.Command):
    """Backtrace of loomkit thread N: loomkit bt N [bt options]."""

    def __init__(self):
        super().__init__("loomkit bt", gdb.COMMAND_STACK)

    def invoke(self, arg, from_tty):
        args = gdb.string_to_argv(arg)
        if not args:
            raise gdb.GdbError("usage: loomkit bt N")
        try:
            number = int(args[0])
        except ValueError:
            raise gdb.GdbError("loomkit bt: thread number expected, got %r" % args[0])
        rest = " ".join(args[1:])
        found = [t for n, t in _threads() if n == number]
        if not found:
            raise gdb.GdbError("loomkit bt: no loomkit thread %d" % number)
        t = found[0]
        state = _enum_name(t["state"])
        gdb.write("loomkit thread %d (%s)\n" % (number, state))
        if _is_current(t):
            _backtrace(rest)
            return
        context = int(t["context"])
        if state == "ended" or context == 0:
            gdb.write("  no frames: %s\n" % ("it has ended" if state == "ended"
                                              else "it has not run yet"))
            return
        self._backtrace_from(context, rest)

    @staticmethod
    def _backtrace_from(context, rest):
        inferior = gdb.selected_inferior()
        offsets, size = _record_layout()
        saved_frame = gdb.selected_frame()
        gdb.execute("select-frame 0")
        saved = {r: int(_eval("$" + r)) for r in _REGS}
        try:
            for reg, offset in offsets:
                raw = inferior.read_memory(context + offset, 8)
                gdb.execute("set $%s = %d" % (reg, int.from_bytes(bytes(raw), "little")),
                            to_string=True)
            gdb.execute("set $rsp = %d" % (context + size), to_string=True)
            _backtrace(rest)
        finally:
            gdb.execute("select-frame 0")
            for reg in _REGS:
                gdb.execute("set $%s = %d" % (reg, saved[reg]), to_string=True)
            try:
                saved_frame.select()
            except gdb.error:
                pass


LoomkitPrefix()
LoomkitThreads()
LoomkitBacktrace()
