// What differs between the interpreter versions the module builds for (3.11,
// 3.12, 3.13): every such difference of the C API is settled here, at compile
// time, so that the rest of the module reads the same on each of them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

#if PY_VERSION_HEX < 0x030B0000
#error "coder needs CPython 3.11 or later"
#endif

namespace coder::compat {

// getattr(obj, name) that treats a missing attribute as no error: 1 with a new
// reference in *result, 0 with *result NULL when there is no such attribute,
// -1 with an error set.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// Whether next() accepts `obj`: its type has a working tp_iternext.
inline bool is_iterator(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyIter_Check(obj) != 0;
#else
    iternextfunc next = Py_TYPE(obj)->tp_iternext;
    return next != nullptr && next != &_PyObject_NextNotImplemented;
#endif
}

// How many more nested Py_EnterRecursiveCall levels this thread may enter
// before RecursionError. Up to 3.11 one budget (sys.getrecursionlimit())
// covers Python frames and C recursion alike; from 3.12 on, C recursion has a
// budget of its own, fixed when the interpreter is built.
inline int c_recursion_remaining() {
    PyThreadState* thread = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
    return thread->c_recursion_remaining;
#else
    return thread->recursion_remaining;
#endif
}

// The levels a call of the default decoder's raw_decode from C spends before
// its scanner enters the first array or object: entering the evaluation loop
// for raw_decode and calling the scanner object, which on 3.12 takes one level
// more. The reader tests check it against the interpreter's own decoder at the
// edge of the budget.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
inline constexpr int decoder_call_levels = 3;
#else
inline constexpr int decoder_call_levels = 2;
#endif

// The levels the interpreter's decoder spends on making its JSONDecodeError
// where it fails (calling the class, entering the evaluation loop for its
// __init__, and the base class's __init__), on top of the nesting there; one
// more from 3.12 on. Checked by the reader tests like decoder_call_levels.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int decode_error_levels = 4;
#else
inline constexpr int decode_error_levels = 3;
#endif

// The version tag of a dict: it changes whenever the dict changes. Read for
// cheap "unchanged since" checks of module and instance namespaces; the field
// is deprecated from 3.12 on (for watchers) but kept and maintained up to 3.13.
inline uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}

// The version tag of a class, 0 when it has none that is valid: it changes
// whenever the class, or one of its bases, changes. A valid tag is never 0.
inline unsigned int type_version(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// Whether this thread is being ended by the host at exit: the interpreter is
// finalising and this thread does not hold its lock. On 3.11 to 3.13 a daemon
// thread that asks for the lock during finalisation is ended by the C
// library's thread exit, which unwinds its stack; destructors that run on that
// path must leave Python objects alone (leak them). Public API offers
// Py_IsFinalizing only from 3.13 on and PyThreadState_GetUnchecked only from
// 3.13 on; before that the underscore forms are the same functions.
// PyGILState_Check is not used: it answers "yes" for every thread once a
// sub-interpreter has been made.
inline bool thread_cut_off_at_exit() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() && PyThreadState_GetUnchecked() == nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    // The current thread state is this thread's own: NULL while it waits for
    // the lock.
    return _Py_IsFinalizing() && _PyThreadState_UncheckedGet() == nullptr;
#else
    // The current thread state is the lock holder's, whichever thread that is.
    return _Py_IsFinalizing() && _PyThreadState_UncheckedGet() != PyGILState_GetThisThreadState();
#endif
}

// The error indicator set aside while something runs that must not see it,
// then put back exactly as it was.
class KeptError {
public:
#if PY_VERSION_HEX >= 0x030C0000
    KeptError() noexcept : exc_(PyErr_GetRaisedException()) {}
    void restore() noexcept { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }
    ~KeptError() {
        if (!thread_cut_off_at_exit()) Py_XDECREF(exc_);
    }
#else
    KeptError() noexcept { PyErr_Fetch(&type_, &exc_, &tb_); }
    void restore() noexcept {
        PyErr_Restore(std::exchange(type_, nullptr), std::exchange(exc_, nullptr),
                      std::exchange(tb_, nullptr));
    }
    ~KeptError() {
        if (thread_cut_off_at_exit()) return;
        Py_XDECREF(type_);
        Py_XDECREF(exc_);
        Py_XDECREF(tb_);
    }
#endif
    KeptError(const KeptError&) = delete;
    KeptError& operator=(const KeptError&) = delete;

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject* type_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    PyObject* exc_ = nullptr;
};

// The exception in the error indicator as one exception object, its traceback
// attached; the indicator is cleared. NULL when none is set.
inline PyObject* take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Raises the exception object `exc` (stolen) with its own traceback, as
// take_exception() gave it.
inline void raise_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) return PyErr_Restore(nullptr, nullptr, nullptr);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
#endif
}

// Raises the exception generator.throw() has made of its arguments: `exc` an
// exception instance of class `type`, `tb` a traceback or NULL (all three
// references stolen).
inline void raise_normalized(PyObject* type, PyObject* exc, PyObject* tb) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (tb != nullptr) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(type, exc, tb);
#endif
}

}  // namespace coder::compat
