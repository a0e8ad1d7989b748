// The record parser's buffered text. It is kept as UTF-8 bytes, with its
// length in characters alongside: positions and sizes of the parser are
// characters, while the native element decoder reads the bytes in place. Text
// before the scan position is dropped by moving a start offset, so a refill
// costs the size of the new piece, not the size of the window.
#pragma once

#include <string>

#include "coder/decoding/utf8.hpp"
#include "coder/errors.hpp"

namespace coder {

class TextWindow {
public:
    // The buffered text, as bytes.
    const unsigned char* data() const {
        return reinterpret_cast<const unsigned char*>(buf_.data()) + start_;
    }
    const unsigned char* end() const {
        return reinterpret_cast<const unsigned char*>(buf_.data()) + buf_.size();
    }
    size_t byte_size() const { return buf_.size() - start_; }
    // Its length in characters.
    Py_ssize_t chars() const { return chars_; }

    // Drops the text before a position (given in characters and in bytes).
    void drop_before(Py_ssize_t chars, size_t bytes) {
        if (bytes >= byte_size()) {
            clear();
            return;
        }
        start_ += bytes;
        chars_ -= chars;
        if (start_ > compact_at && start_ * 2 > buf_.size()) {
            buf_.erase(0, start_);
            start_ = 0;
        }
    }
    // Appends well-formed UTF-8 holding `piece_chars` characters.
    void append(const char* bytes, size_t n, Py_ssize_t piece_chars) {
        buf_.append(bytes, n);
        chars_ += piece_chars;
    }
    // Appends a str (surrogates kept, so that the text comes back unchanged).
    void append_text(PyObject* text) {
        Ref encoded = check(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
        append(PyBytes_AS_STRING(encoded.get()),
               static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())), PyUnicode_GET_LENGTH(text));
    }
    void clear() {
        buf_.clear();
        start_ = 0;
        chars_ = 0;
    }
    // Replaces the whole text.
    void assign(PyObject* text) {
        clear();
        append_text(text);
    }

    // The text from a byte offset to the end, as a str.
    Ref text_from(size_t bytes) const {
        size_t n = byte_size();
        if (bytes > n) bytes = n;
        return check(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data()) + bytes,
                                          static_cast<Py_ssize_t>(n - bytes), "surrogatepass"));
    }
    Ref text() const { return text_from(0); }

    // The byte offset of a character position (clamped to the text).
    size_t byte_offset(Py_ssize_t chars) const {
        if (chars <= 0) return 0;
        return utf8::bytes_for_chars(data(), byte_size(), static_cast<size_t>(chars));
    }

private:
    static constexpr size_t compact_at = 1 << 18;
    std::string buf_;
    size_t start_ = 0;
    Py_ssize_t chars_ = 0;
};

}  // namespace coder
