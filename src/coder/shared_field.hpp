// Reference fields of the module's objects that a setter may replace while
// another thread reads them: without the interpreter lock (free-threaded
// builds) a read takes its own reference under the object's critical section,
// and a replacement swaps in one step and releases the old value after, where
// releasing may run arbitrary code. With the lock, the critical sections cost
// nothing.
#pragma once

#include "coder/compat.hpp"
#include "coder/ref.hpp"

namespace coder {

inline Ref load_field(PyObject* owner, PyObject* const& field) {
    (void)owner;  // with the interpreter lock, the sections are empty
    PyObject* value;
    Py_BEGIN_CRITICAL_SECTION(owner);
    value = Py_XNewRef(field);
    Py_END_CRITICAL_SECTION();
    return Ref::steal(value);
}

// Puts `value` (a reference taken over, or NULL) into the field.
inline void store_field(PyObject* owner, PyObject*& field, PyObject* value) {
    (void)owner;
    PyObject* old;
    Py_BEGIN_CRITICAL_SECTION(owner);
    old = field;
    field = value;
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old);
}

// Puts `value` into the field only while it still holds `expected`; true when
// it did (the reference to `value` taken over), false when not (left to the
// caller).
inline bool store_field_if(PyObject* owner, PyObject*& field, PyObject* expected, PyObject* value) {
    (void)owner;
    bool stored = false;
    PyObject* old = nullptr;
    Py_BEGIN_CRITICAL_SECTION(owner);
    if (field == expected) {
        old = field;
        field = value;
        stored = true;
    }
    Py_END_CRITICAL_SECTION();
    Py_XDECREF(old);
    return stored;
}

}  // namespace coder
