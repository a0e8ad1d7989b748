// The walk over text that is not UTF-8 every few bytes, a private function of
// the module for the stream tools (see bad_text.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder {

// Adds `_skip_bad_text` to the module; false with an error set on failure.
bool add_bad_text(PyObject* module);

}  // namespace coder
