// The search for a deflate block header, a private function of the module for
// the stream tools (see block_search.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder {

// Adds `_find_block_header` to the module; false with an error set on failure.
bool add_block_search(PyObject* module);

}  // namespace coder
