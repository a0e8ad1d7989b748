// The walk over text that is not UTF-8 every few bytes, a function of the
// module (see bad_text.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder_tools {

// `skip_bad_text(data, at, first_dull, /)`, METH_FASTCALL.
PyObject* skip_bad_text(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
extern const char* const skip_bad_text_doc;

}  // namespace coder_tools
