// The walk over a stored stream's array text that finds its separators (separators.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder_tools {

// Adds the function `separators` to `module`: false with an exception set when it fails.
bool add_separators(PyObject* module);

}  // namespace coder_tools
