#include "coder/generator.hpp"

#include <atomic>
#include <cstddef>
#include <new>

#include "coder/compat.hpp"
#include "coder/host.hpp"

namespace coder {

int Frame::traverse(visitproc visit, void* arg) const {
    for (const Local* local = head_; local != nullptr; local = local->next_) Py_VISIT(local->get());
    return 0;
}

namespace {

struct Generator {
    PyObject_HEAD
    PyObject* name;
    PyObject* qualname;
    PyObject* args;  // tuple: the arguments the body borrows
    PyObject* weakreflist;
    Frame frame;
    Body::Handle handle;  // empty once the body has finished
    bool started;
    bool running;
};

PyTypeObject GeneratorType;

Generator* as_generator(PyObject* self) {
    return reinterpret_cast<Generator*>(self);
}

// Ends the body: its frame, and every reference it holds, goes at once. The
// pending error (if any) survives whatever the released objects run.
void destroy_body(Body::Handle h) {
    CaughtError pending = CaughtError::fetch();
    h.destroy();
    pending.restore();
}

void finish(Generator* g) {
    if (!g->handle) return;
    destroy_body(std::exchange(g->handle, nullptr));
}

// A StopIteration leaving a generator body becomes a RuntimeError, so that it
// cannot pass for the end of the iteration.
void replace_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    Ref stop = Ref::steal(compat::take_exception());
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    Ref replacement = Ref::steal(compat::take_exception());
    PyException_SetCause(replacement.get(), Py_NewRef(stop.get()));  // both steal a reference
    PyException_SetContext(replacement.get(), stop.release());
    compat::raise_exception(replacement.release());
}

// The generator's turn to run: held by one caller at a time, on any thread.
// Another caller meanwhile (the body itself, or another thread) is told that
// the generator is already executing: the body is never resumed twice.
class Turn {
public:
    explicit Turn(Generator* g) : g_(g) {
        bool idle = false;
        taken_ = std::atomic_ref<bool>(g->running)
                     .compare_exchange_strong(idle, true, std::memory_order_acq_rel);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { end(); }
    explicit operator bool() const { return taken_; }
    // Gives the turn back (once): the body's step is over.
    void end() {
        if (taken_) std::atomic_ref<bool>(g_->running).store(false, std::memory_order_release);
        taken_ = false;
    }

private:
    Generator* g_;
    bool taken_ = false;
};

// Ends the body in the caller's turn: no other caller can resume it once the
// turn ends, and the frame goes after (releasing it may run code that calls
// the generator again: it then finds it finished).
void finish(Generator* g, Turn& turn) {
    Body::Handle h = std::exchange(g->handle, nullptr);
    turn.end();
    if (h) destroy_body(h);
}

PyObject* already_executing() {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
}

// Runs the body to its next wait, in the caller's turn, which ends with the
// step. When it yields, *value is the value it hands out (a new reference);
// otherwise *value is left alone, and the error is set when it raised.
Resumed resume(Generator* g, Turn& turn, bool throw_in, PyObject** value) {
    compat::note_thread_state();
    Body::promise_type& promise = g->handle.promise();
    promise.throw_in = throw_in;
    g->started = true;
    Py_INCREF(g);
    g->handle.resume();
    // What the step left is taken while the turn is held: without the
    // interpreter lock another thread may resume the body the moment it ends.
    const Resumed outcome = promise.outcome;
    if (outcome == Resumed::yielded) {
        *value = promise.yielded.release();
        turn.end();
    } else {
        finish(g, turn);
        if (outcome == Resumed::raised) replace_stop_iteration();
    }
    Py_DECREF(g);
    return outcome;
}

// A step's outcome as send() and throw() give it: the value yielded, or NULL
// with StopIteration set when the body has ended, or with its error.
PyObject* send_result(Resumed outcome, PyObject* value) {
    if (outcome == Resumed::yielded) return value;
    if (outcome == Resumed::returned) PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
}

PyObject* gen_iternext(PyObject* self) {
    Generator* g = as_generator(self);
    Turn turn(g);
    if (!turn) return already_executing();
    PyObject* value = nullptr;
    // The end needs no StopIteration: NULL without an error says it.
    if (!g->handle || resume(g, turn, false, &value) != Resumed::yielded) return nullptr;
    return value;
}

PyObject* gen_send(PyObject* self, PyObject* arg) {
    Generator* g = as_generator(self);
    Turn turn(g);
    if (!turn) return already_executing();
    if (!g->started && arg != Py_None && g->handle) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* value = nullptr;
    const Resumed outcome = g->handle ? resume(g, turn, false, &value) : Resumed::returned;
    return send_result(outcome, value);
}

// Raises the error indicator's exception at the generator's wait.
Resumed throw_pending(Generator* g, Turn& turn, PyObject** value) {
    if (!g->handle) return Resumed::raised;
    if (!g->started) {
        // Nothing has run yet: the exception ends the generator where it starts.
        // Up to 3.11 it is raised in the body's frame, where a StopIteration
        // becomes a RuntimeError; from 3.12 on it passes the frame unchanged.
        finish(g, turn);
#if !CODER_PY_312_OR_LATER
        replace_stop_iteration();
#endif
        return Resumed::raised;
    }
    return resume(g, turn, true, value);
}

PyObject* gen_throw(PyObject* self, PyObject* args) {
    Generator* g = as_generator(self);
    PyObject* type_arg = nullptr;
    PyObject* value_arg = nullptr;
    PyObject* tb_arg = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type_arg, &value_arg, &tb_arg)) return nullptr;
#if CODER_PY_312_OR_LATER
    if (value_arg != nullptr &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg "
                     "signature instead.",
                     1) < 0)
        return nullptr;
#endif
    Turn turn(g);
    if (!turn) return already_executing();
    if (tb_arg == Py_None) {
        tb_arg = nullptr;
    } else if (tb_arg != nullptr && !PyTraceBack_Check(tb_arg)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Ref exc, tb = Ref::borrow(tb_arg);
    if (PyExceptionClass_Check(type_arg)) {
        exc = Ref::steal(compat::exception_instance(type_arg, value_arg));
    } else if (PyExceptionInstance_Check(type_arg)) {
        if (value_arg != nullptr && value_arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Ref::borrow(type_arg);
        if (!tb) tb = Ref::steal(PyException_GetTraceback(exc.get()));
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type_arg)->tp_name);
        return nullptr;
    }
    compat::raise_thrown(exc.release(), tb.release());
    PyObject* value = nullptr;
    const Resumed outcome = throw_pending(g, turn, &value);
    return send_result(outcome, value);
}

PyObject* gen_close(PyObject* self, PyObject*) {
    Generator* g = as_generator(self);
    Turn turn(g);
    if (!turn) return already_executing();
    if (!g->handle) Py_RETURN_NONE;
    if (!g->started) {
        finish(g, turn);
        Py_RETURN_NONE;
    }
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* value = nullptr;
    switch (resume(g, turn, true, &value)) {
        case Resumed::yielded:
            Py_DECREF(value);
            PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
            return nullptr;
        case Resumed::raised:
            if (!PyErr_ExceptionMatches(PyExc_GeneratorExit) &&
                !PyErr_ExceptionMatches(PyExc_StopIteration))
                return nullptr;
            PyErr_Clear();
            break;
        case Resumed::returned:
            break;
    }
    Py_RETURN_NONE;
}

void gen_finalize(PyObject* self) {
    Generator* g = as_generator(self);
    if (!g->handle || !g->started) return;
    CaughtError pending = CaughtError::fetch();
    PyObject* result = gen_close(self, nullptr);
    if (result == nullptr)
        PyErr_WriteUnraisable(self);
    else
        Py_DECREF(result);
    pending.restore();
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    Generator* g = as_generator(self);
    Py_VISIT(g->args);
    if (g->handle) {
        Py_VISIT(g->handle.promise().yielded.get());
        int rc = g->frame.traverse(visit, arg);
        if (rc != 0) return rc;
    }
    return 0;
}

void gen_dealloc(PyObject* self) {
    compat::note_thread_state();
    Generator* g = as_generator(self);
    PyObject_GC_UnTrack(self);
    if (g->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) != 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    finish(g);
    g->frame.~Frame();
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->args);
    PyObject_GC_Del(self);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_generator(self)->qualname, self);
}

PyObject* gen_get_name(PyObject* self, void*) {
    return load_field(self, as_generator(self)->name).release();
}
int gen_set_name(PyObject* self, PyObject* value, void*) {
    return set_name_attribute(self, as_generator(self)->name, value, "__name__");
}
PyObject* gen_get_qualname(PyObject* self, void*) {
    return load_field(self, as_generator(self)->qualname).release();
}
int gen_set_qualname(PyObject* self, PyObject* value, void*) {
    return set_name_attribute(self, as_generator(self)->qualname, value, "__qualname__");
}
PyObject* gen_get_running(PyObject* self, void*) {
    return PyBool_FromLong(std::atomic_ref<bool>(as_generator(self)->running).load());
}
PyObject* gen_get_suspended(PyObject* self, void*) {
    Generator* g = as_generator(self);
    return PyBool_FromLong(g->handle && g->started && !std::atomic_ref<bool>(g->running).load());
}
// A native body has no interpreter frame to show. What the host reads from
// gi_frame is whether it is None, the sign of a finished generator (see
// inspect.getgeneratorstate): until then it is the generator itself, which
// holds the body's state; nothing new is made and no reference kept.
PyObject* gen_get_frame(PyObject* self, void*) {
    return Py_NewRef(as_generator(self)->handle ? self : Py_None);
}

#if CODER_PY_315_OR_LATER
// From 3.15 on a generator reports its state itself (inspect.getgeneratorstate
// asks for gi_state), in the names of inspect's constants.
enum State { created, running, suspended, closed };
PyObject* state_names[4];

PyObject* gen_get_state(PyObject* self, void*) {
    Generator* g = as_generator(self);
    State state = suspended;
    if (!g->handle)
        state = closed;
    else if (std::atomic_ref<bool>(g->running).load())
        state = running;
    else if (!g->started)
        state = created;
    return Py_NewRef(state_names[state]);
}
#endif

PyGetSetDef gen_getset[] = {
    {"__name__", gen_get_name, gen_set_name, nullptr, nullptr},
    {"__qualname__", gen_get_qualname, gen_set_qualname, nullptr, nullptr},
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", gen_get_suspended, nullptr, nullptr, nullptr},
    {"gi_frame", gen_get_frame, nullptr, nullptr, nullptr},
#if CODER_PY_315_OR_LATER
    {"gi_state", gen_get_state, nullptr, "state of the generator", nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", gen_throw, METH_VARARGS,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded "
     "value or raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool init_generator_type() {
#if CODER_PY_315_OR_LATER
    const char* states[] = {"GEN_CREATED", "GEN_RUNNING", "GEN_SUSPENDED", "GEN_CLOSED"};
    for (int i = 0; i < 4; ++i)
        if (state_names[i] == nullptr &&
            (state_names[i] = PyUnicode_InternFromString(states[i])) == nullptr)
            return false;
#endif
    PyTypeObject& t = GeneratorType;
    t.tp_name = "coder.generator";
    t.tp_basicsize = sizeof(Generator);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "A generator of the data coder's reading methods, implemented natively.";
    t.tp_dealloc = gen_dealloc;
    t.tp_finalize = gen_finalize;
    t.tp_traverse = gen_traverse;
    t.tp_repr = gen_repr;
    t.tp_iter = PyObject_SelfIter;
    t.tp_iternext = gen_iternext;
    t.tp_methods = gen_methods;
    t.tp_getset = gen_getset;
    t.tp_weaklistoffset = offsetof(Generator, weakreflist);
    return PyType_Ready(&t) == 0;
}

PyTypeObject* generator_type() {
    return &GeneratorType;
}

PyObject* new_generator(PyObject* name, PyObject* qualname, BodyFactory factory,
                        std::initializer_list<PyObject*> args) {
    Ref arg_tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    if (!arg_tuple) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* a : args) PyTuple_SET_ITEM(arg_tuple.get(), i++, Py_NewRef(a));
    Generator* g = PyObject_GC_New(Generator, &GeneratorType);
    if (g == nullptr) return nullptr;
    g->name = Py_NewRef(name);
    g->qualname = Py_NewRef(qualname);
    g->args = arg_tuple.release();
    g->weakreflist = nullptr;
    new (&g->frame) Frame();
    new (&g->handle) Body::Handle();
    g->started = false;
    g->running = false;
    PyObject* self = reinterpret_cast<PyObject*>(g);
    try {
        Body body = factory(g->frame, &PyTuple_GET_ITEM(g->args, 0));
        g->handle = std::exchange(body.handle, nullptr);
    } catch (...) {
        rethrow_forced_unwind();
        set_error_from_current_exception();
        Py_DECREF(self);  // not tracked yet: dealloc only releases the fields
        return nullptr;
    }
    PyObject_GC_Track(self);
    return self;
}

}  // namespace coder
