// The walk over a stored stream's array text that finds the separators between
// its records, a function of the module (see separators.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder_tools {

// `separators(data, depth, in_string, escaped, at_or_after, /)`, METH_FASTCALL.
PyObject* separators(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
extern const char* const separators_doc;

}  // namespace coder_tools
