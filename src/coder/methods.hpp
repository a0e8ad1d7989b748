// The bodies of the class's methods. Each receives its bound arguments (self or
// cls first) and returns a new reference, or NULL with an error set.
#pragma once

#include "coder/ref.hpp"

namespace coder {

PyObject* coder_init(PyObject* const* args);            // self, doc_class, data_encode, data_format
PyObject* coder_encode(PyObject* const* args);          // self, doc_list, file_obj
PyObject* coder_append_content(PyObject* const* args);  // self, doc, file_obj
PyObject* coder_parse_content(PyObject* const* args);   // self, file_obj
PyObject* coder_parse_range(PyObject* const* args);     // self, file_obj, part
PyObject* coder_io_to_utf8(PyObject* const* args);      // cls, file_obj
PyObject* coder_io_to_record(PyObject* const* args);    // self, file_obj

}  // namespace coder
