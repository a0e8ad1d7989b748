// The tools' deflate decompressor that enters a stream at any block (inflater.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder_tools {

// Adds the type `Inflater` to `module`: false with an exception set when it fails.
bool add_inflater(PyObject* module);

}  // namespace coder_tools
