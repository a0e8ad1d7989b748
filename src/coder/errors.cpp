/*
 * Raises Python errors as C++ exceptions and turns C++ exceptions back into Python errors at the
 * interpreter boundary. The raise functions set the error indicator before throwing PyErrorSet,
 * which carries no data itself. The rest matches exception classes against handlers and swaps the
 * exception being handled.
 */
#include "coder/errors.hpp"

#include <cstdarg>
#include <new>

#include "coder/compat.hpp"

namespace coder {

void raise_error(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw PyErrorSet{};
}

void raise_string(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrorSet{};
}

void raise_object(PyObject* type, PyObject* value) {
    PyErr_SetObject(type, value);
    throw PyErrorSet{};
}

void set_error_from_current_exception() noexcept {
    try {
        // Rethrows the exception in flight to sort it by type, so this works only when called from
        // inside a catch block.
        throw;
    } catch (const PyErrorSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "coder: an error was reported but none was set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "coder: unexpected internal error");
    }
}

bool exception_class_caught_by(PyObject* exc_class, PyObject* cls) {
    bool valid = PyTuple_Check(cls) ||
                 (PyType_Check(cls) &&
                  PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                   reinterpret_cast<PyTypeObject*>(PyExc_BaseException)));
    // A tuple is checked item by item, so a nested tuple is refused; an empty one is valid and
    // matches nothing.
    if (PyTuple_Check(cls)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(cls); ++i) {
            PyObject* item = PyTuple_GET_ITEM(cls, i);
            if (!PyExceptionClass_Check(item)) valid = false;
        }
    }
    if (!valid)
        raise_string(PyExc_TypeError,
                     "catching classes that do not inherit from BaseException is not allowed");
    return PyErr_GivenExceptionMatches(exc_class, cls) != 0;
}

HandledException::HandledException(PyObject* exception)
    : previous_(Ref::steal(PyErr_GetHandledException())) {
    // The initializer has already saved the previous exception, which the destructor puts back, so
    // these objects must end in reverse order of creation.
    PyErr_SetHandledException(exception);
}

HandledException::~HandledException() {
    if (compat::thread_cut_off_at_exit()) return;  // see Ref
    PyErr_SetHandledException(previous_.get());
}

}  // namespace coder
