// The search for a deflate block header, a function of the module (see
// block_search.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder_tools {

// `find_block_header(data, bit, /)`, METH_FASTCALL.
PyObject* find_block_header(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
extern const char* const find_block_header_doc;

}  // namespace coder_tools
