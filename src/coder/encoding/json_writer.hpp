// The native record writer: the text json.dumps(data, ensure_ascii=False)
// gives for a record made only of dict, list, str, int, float, bool and None
// (of exactly those types), written straight to UTF-8.
#pragma once

#include "coder/ref.hpp"

namespace coder::json_writer {

// A bytes object holding one placeholder byte followed by the UTF-8 text of
// `data`, and the length of that text in characters (without the
// placeholder). An empty result (no error set) when `data` holds anything the
// writer does not write exactly as the standard encoder does: another type
// (a subclass too), a key that is not a str, a str with a surrogate, an int
// beyond the interpreter's digit limit, nesting deeper than the writer goes or
// than the recursion budget allows (a cycle ends there too). The caller then
// takes the standard encoder, which gives the exact text or error.
struct Written {
    Ref bytes;
    Py_ssize_t chars = 0;
};
Written write(PyObject* data);

}  // namespace coder::json_writer
