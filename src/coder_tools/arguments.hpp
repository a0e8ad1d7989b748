// Argument checks shared by the module's functions (block_search.cpp,
// bad_text.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder_tools {

// The int `arg` of `function` (named `name` in the message) as a Py_ssize_t:
// false with a TypeError or OverflowError set when it is not one.
inline bool ssize_argument(PyObject* arg, const char* function, const char* name, Py_ssize_t& out) {
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "%s: %s must be an int, not %.200s", function, name,
                     Py_TYPE(arg)->tp_name);
        return false;
    }
    out = PyLong_AsSsize_t(arg);
    return !(out == -1 && PyErr_Occurred());
}

}  // namespace coder_tools
