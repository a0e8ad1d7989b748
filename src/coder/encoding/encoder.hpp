// The record stream encoder (encode, append_content): its set-up at load.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace coder {

// Captures the standard json encoder the encoder may run directly.
bool init_encoder(PyObject* json);

}  // namespace coder
