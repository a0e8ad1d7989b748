// The UTF-8 block reader's pieces the record parser shares: the reading of
// text pieces, and the registry of the class's own block reader, which the
// record parser runs natively when an instance has not replaced it.
#pragma once

#include <string>
#include <string_view>

#include "coder/ref.hpp"

namespace coder {

// The function inside the class's io_to_utf8 classmethod, once the class is made.
void set_default_block_reader(PyObject* function);
// True when `method` (io_to_utf8 looked up through an instance) is the class's own.
bool is_default_block_reader(PyObject* method);

// The reading loop of a block reader: 4096-byte reads of the file, appended to
// a buffer until the buffer decodes as strict UTF-8 as a whole.
class PieceReader {
public:
    // Reads until the buffer holds a text piece; false when a read returned
    // nothing while the buffer was empty (the end of the input). Invalid UTF-8,
    // or input that ends inside a character, raises the UnicodeDecodeError.
    bool fill(PyObject* file_obj);
    std::string_view bytes() const {
        if (!whole_) return raw_;
        return {PyBytes_AS_STRING(whole_.get()),
                static_cast<size_t>(PyBytes_GET_SIZE(whole_.get()))};
    }
    // The number of characters in bytes(), once fill() has returned true.
    size_t chars() const { return chars_; }
    void clear() {
        raw_.clear();
        whole_ = Ref{};
    }

private:
    std::string raw_;
    // A read that gave a whole piece by itself: its bytes object, kept
    // instead of a copy of it in raw_.
    Ref whole_;
    size_t chars_ = 0;
    bool has_read_ = false;  // the host is attended before every read but the first
};

}  // namespace coder
