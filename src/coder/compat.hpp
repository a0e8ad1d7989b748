// What differs between the interpreter versions the module builds for (3.11 to
// 3.15): every such difference of the C API is settled here, at compile time,
// so that the rest of the module reads the same on each of them. Everything
// here that is not documented C API says why nothing documented serves. The
// versions are asked by the names versions.h gives them (CODER_PY_312_OR_LATER
// and on), never by comparing version numbers.
#pragma once

#include "coder/versions.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

// Free-threaded builds are supported from 3.14 on (3.13's is refused).
#if defined(Py_GIL_DISABLED) && !CODER_PY_314_OR_LATER
#error "coder supports free-threaded CPython from 3.14 on; this is a free-threaded 3.13"
#endif

// Critical sections (3.13 on) guard an object's fields without the
// interpreter lock; before 3.13 the lock alone does.
#if !CODER_PY_313_OR_LATER
#define Py_BEGIN_CRITICAL_SECTION(op) {
#define Py_END_CRITICAL_SECTION() }
#endif

namespace coder::compat {

// getattr(obj, name) that treats a missing attribute as no error: 1 with a new
// reference in *result, 0 with *result NULL when there is no such attribute,
// -1 with an error set.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if CODER_PY_313_OR_LATER
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// d[key] as a new reference: 1 with it in *result, 0 with *result NULL when
// the key is missing, -1 with an error set.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** result) {
#if CODER_PY_313_OR_LATER
    return PyDict_GetItemRef(dict, key, result);
#else
    *result = Py_XNewRef(PyDict_GetItemWithError(dict, key));
    if (*result != nullptr) return 1;
    return PyErr_Occurred() ? -1 : 0;
#endif
}

// Whether next() accepts `obj`: its type has a working tp_iternext.
inline bool is_iterator(PyObject* obj) {
#if CODER_PY_313_OR_LATER
    return PyIter_Check(obj) != 0;
#else
    iternextfunc next = Py_TYPE(obj)->tp_iternext;
    return next != nullptr && next != &_PyObject_NextNotImplemented;
#endif
}

// C recursion. The interpreter's JSON decoder and encoder enter one level of
// its C recursion check (Py_EnterRecursiveCall) per nested array or object.
// Up to 3.13 that check counts levels against a budget (up to 3.11 the
// recursion limit, shared with Python frames; from 3.12 on a budget of C levels
// fixed when the interpreter is built); from 3.14 on it compares the machine
// stack pointer with a limit near the end of the thread's stack, so there is no
// count to spend or read.
inline constexpr bool recursion_checked_on_stack = CODER_PY_314_OR_LATER;

// Up to 3.13: how many more levels this thread may enter before
// RecursionError. The budget is a thread-state field that no function reports
// (Py_EnterRecursiveCall only answers yes or no, and finding the number by
// entering levels would cost two calls per level at every record); reading it
// is what lets the encoder leave the last few levels to json.dumps itself.
#if !CODER_PY_314_OR_LATER
inline int recursion_levels_left() {
    PyThreadState* thread = PyThreadState_Get();
#if CODER_PY_312_OR_LATER
    return thread->c_recursion_remaining;
#else
    return thread->recursion_remaining;
#endif
}
#endif

// From 3.14 on: whether the machine stack has at least `bytes` left above the
// interpreter's recursion limit at this point. The limit is not reported; the
// interpreter places it a short margin above the low end of the thread's
// stack as the C library reports it, and so is the room reckoned here, from
// the same bounds, without touching the stack below this point (whose pages
// may not be mapped yet: under a limit of the address space, touching them
// ends the process where the interpreter would raise MemoryError or go on).
// Off the thread's own stack the answer is no.
// (Up to 3.13 it is never asked and answers yes.)
bool stack_room(size_t bytes);

// Whether `levels` more levels of C recursion fit at this point (from 3.14
// on: the stack they take in the interpreter's JSON encoder or decoder, with
// room to spare).
inline constexpr size_t stack_bytes_per_level = 1024;
inline bool recursion_room(int levels) {
#if CODER_PY_314_OR_LATER
    return stack_room(static_cast<size_t>(levels) * stack_bytes_per_level);
#else
    return recursion_levels_left() >= levels;
#endif
}

// Whether `frames` more Python frames fit under the recursion limit at this
// point. From 3.12 on Python frames have a budget of their own, a thread-state
// field no function reports (entering a frame is the only public way to spend
// it); up to 3.11 it is the one budget recursion_levels_left() reads.
inline bool python_frames_fit(int frames) {
#if CODER_PY_312_OR_LATER
    return PyThreadState_Get()->py_recursion_remaining >= frames;
#else
    return recursion_levels_left() >= frames;
#endif
}

inline bool thread_cut_off_at_exit() noexcept;

// The levels a call of the default decoder's raw_decode from C spends before
// its scanner enters the first array or object (entering the evaluation loop
// for raw_decode and calling the scanner object), as levels entered here one by
// one count them: 2 on 3.11; 3 on 3.12, whose call takes one level more, and
// on 3.13, whose check lets one level more in than it counts. The reader tests
// check it against the interpreter's own decoder at the edge of the budget.
inline constexpr int decoder_call_levels = CODER_PY_312_OR_LATER ? 3 : 2;

// The levels the interpreter's decoder spends on making its JSONDecodeError
// where it fails (calling the class, entering the evaluation loop for its
// __init__, and the base class's __init__), on top of the nesting there; one
// more from 3.12 on. Checked by the reader tests like decoder_call_levels.
inline constexpr int decode_error_levels = CODER_PY_312_OR_LATER ? 4 : 3;

// The stack the interpreter's decoder may use for an element the native
// decoder would decode itself (at most its 200 levels of nesting, the call of
// raw_decode, and a JSONDecodeError made at the deepest level), with room to
// spare: where less than this is left, the interpreter's decoder decides.
inline constexpr size_t decoder_stack_bytes = 384 * 1024;

// Change detection for the shortcuts that stand in for pieces of the standard
// library. From 3.12 on the interpreter's watchers serve (dict, type and
// function watchers, see watch.hpp). CPython 3.11 has none: there a dict's
// version tag (PEP 509) and a class's version tag are the only way to see "not
// changed since" without comparing everything again, and both are struct
// fields the interpreter maintains for exactly this purpose.
#if !CODER_PY_312_OR_LATER
inline uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
// 0 when the class has no valid tag; a valid tag is never 0.
inline unsigned int type_version(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}
#endif

// Whether this thread is being ended by the host at exit: the interpreter is
// finalising and this thread does not hold its lock. On 3.11 to 3.13 a daemon
// thread that asks for the lock during finalisation is ended by the C
// library's thread exit, which unwinds its stack; destructors that run on that
// path must leave Python objects alone (leak them). The unwinding runs beside
// the main thread's finalisation, so the answer must stay right however far
// that has gone, until the process ends. Public API offers Py_IsFinalizing
// only from 3.13 on and PyThreadState_GetUnchecked only from 3.13 on; before
// that the underscore forms are the same functions. PyGILState_Check is not
// used: it answers "yes" for every thread once a sub-interpreter has been made.
//
// Up to 3.11 the current thread state is the lock holder's, whichever thread
// that is: it is compared with this thread's own, which note_thread_state()
// records where the module is entered (the calls of its functions, every
// step of a generator, a generator's release). The thread state the
// interpreter keeps for each thread (PyGILState_GetThisThreadState) cannot be
// asked instead: finalisation deletes that record while the daemon thread may
// still be unwinding, and it then answers NULL, as does the current thread
// state once the interpreter is gone. It is asked only on a thread that never
// entered the module.
#if !CODER_PY_312_OR_LATER
inline thread_local PyThreadState* own_thread_state = nullptr;
inline void note_thread_state() noexcept {
    own_thread_state = _PyThreadState_UncheckedGet();
}
#else
inline void note_thread_state() noexcept {}
#endif

inline bool thread_cut_off_at_exit() noexcept {
#if CODER_PY_313_OR_LATER
    return Py_IsFinalizing() && PyThreadState_GetUnchecked() == nullptr;
#elif CODER_PY_312_OR_LATER
    // The current thread state is this thread's own: NULL while it waits for
    // the lock.
    return _Py_IsFinalizing() && _PyThreadState_UncheckedGet() == nullptr;
#else
    if (!_Py_IsFinalizing()) return false;
    PyThreadState* own =
        own_thread_state != nullptr ? own_thread_state : PyGILState_GetThisThreadState();
    return own == nullptr || _PyThreadState_UncheckedGet() != own;
#endif
}

// The namespace of a class (a new reference). From 3.12 on, PyType_GetDict is
// the accessor; up to 3.11 the documented tp_dict field is read.
inline PyObject* type_dict(PyTypeObject* type) {
#if CODER_PY_312_OR_LATER
    return PyType_GetDict(type);
#else
    return Py_NewRef(type->tp_dict);
#endif
}

// What an attribute lookup on instances of `type` finds on the class: the
// first entry for `name` along its method resolution order, before descriptors
// are applied (a new reference, or NULL without an error when none has it).
// The interpreter's own lookup of that kind is private; this walks the
// documented tp_mro with the classes' namespaces.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// The errno an OSError was made with (borrowed; NULL for none), as the
// interpreter's buffered reader reads it to retry a read interrupted by a
// signal: its field, not the `errno` attribute (which a subclass may shadow).
// The field is in the public but undocumented PyOSErrorObject.
inline PyObject* os_error_errno(PyObject* error) {
    return reinterpret_cast<PyOSErrorObject*>(error)->myerrno;
}

// The dict of an instance (borrowed), read without taking a reference to it;
// NULL (no error set) when the object has none or making it failed. Where
// every thread compares one shared object's dict with the one it last
// checked, PyObject_GenericGetDict would take a reference at every element,
// whose count all threads change; the dict's address in the object is what
// the exported _PyObject_GetDictPtr gives (making a managed dict as
// PyObject_GenericGetDict does), and the field is read as one word. The
// answer is only compared, never used, unless the caller holds the dict.
inline PyObject* instance_dict(PyObject* obj) {
    PyObject** field = _PyObject_GetDictPtr(obj);
    if (field == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

// The function a classmethod object wraps (borrowed, to compare only), read
// through the classmethod type's own member table (its "__func__" member): a
// classmethod's __init__ may replace it, and reading it through getattr takes
// a reference to a function every thread calls. NULL when the member is not
// found as an object field.
PyObject* classmethod_function(PyObject* method);

// The exception in the error indicator as one exception object, its traceback
// attached; the indicator is cleared. NULL when none is set.
inline PyObject* take_exception() noexcept {
#if CODER_PY_312_OR_LATER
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
#if CODER_PY_312_OR_LATER
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) return PyErr_Restore(nullptr, nullptr, nullptr);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
#endif
}

// The exception instance generator.throw(type, value) raises: `value` itself
// when it is an instance of `type`, else type(), type(*value) for a tuple, or
// type(value); when making it fails, the exception of that failure. A new
// reference.
PyObject* exception_instance(PyObject* type, PyObject* value);

// Raises the exception generator.throw() has made of its arguments: `exc` an
// exception instance, `tb` a traceback or NULL (both references stolen).
inline void raise_thrown(PyObject* exc, PyObject* tb) noexcept {
    if (tb != nullptr) {
        PyException_SetTraceback(exc, tb);
        Py_DECREF(tb);
    }
    raise_exception(exc);
}

}  // namespace coder::compat
