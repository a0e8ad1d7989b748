/*
 * Three entry points that read no arguments: each sets NotImplementedError and returns null, the C
 * API's signal for a raised exception.
 */
#include "coder/methods.hpp"
namespace coder {
PyObject* coder_parse_content(PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
PyObject* coder_io_to_utf8(PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
PyObject* coder_io_to_record(PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "x"); return nullptr; }
}
