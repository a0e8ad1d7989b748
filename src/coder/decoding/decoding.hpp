// Shared pieces of the read side: the generators' qualified names and the
// block reader that the record parser makes for every refill.
#pragma once

#include "coder/ref.hpp"

namespace coder {

struct Qualnames {
    PyObject* io_to_utf8 = nullptr;    // "Coder.io_to_utf8"
    PyObject* io_to_record = nullptr;  // "Coder.io_to_record"
    PyObject* parse_content = nullptr;  // "Coder.parse_content"
};
extern Qualnames qualnames;

bool init_decoding();

// A new block reader on `file_obj`, as io_to_utf8 makes it.
Ref new_block_reader(PyObject* file_obj);

}  // namespace coder
