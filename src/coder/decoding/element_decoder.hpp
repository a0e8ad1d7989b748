// A native decoder for one array element, used in place of the default
// JSONDecoder's raw_decode when the instance's decoder is the class's own,
// untouched default decoder. It reads UTF-8 bytes straight from the text window
// and builds exactly what the interpreter's decoder builds: the same values and
// types, key order, duplicate keys (the last value wins), floats rounded as the
// interpreter rounds them, NaN and Infinity from the decoder's constants.
// Whenever it meets anything it does not accept (malformed text, deep nesting,
// integers past the interpreter's digit limit, ...), it gives up without an
// error and the caller asks the real decoder, which then produces the exact
// result or failure.
#pragma once

#include <array>
#include <string>

#include "coder/ref.hpp"

namespace coder {

class ElementDecoder {
public:
    ElementDecoder() = default;
    ElementDecoder(const ElementDecoder&) = delete;
    ~ElementDecoder();

    // Decodes the value that starts at `begin`. On success returns it and sets
    // `stop` just past it; otherwise returns an empty Ref with no error set.
    Ref decode(const unsigned char* begin, const unsigned char* end, const unsigned char*& stop);
    // After a failed decode: true when the text itself is not JSON the decoder
    // accepts (so the interpreter's decoder fails on it with JSONDecodeError),
    // false when the native decoder only declined (depth, digit limits, ...).
    bool text_rejected() const { return text_rejected_; }
    // After a rejected text: true when the text ended before the value did,
    // everything before being valid (the interpreter's decoder then fails
    // within the last few characters, or on a string that runs to the end).
    bool cut_off() const { return cut_off_; }
    // After a cut-off text: the opening quote of the string that runs on to
    // the end of the text, or NULL when the cut lies elsewhere.
    const unsigned char* cut_string() const { return cut_string_; }
    // Reads the value that starts at `begin` as decode() does, building
    // nothing: whether it is complete, cut off by the end of the text (valid
    // up to there), rejected, or declined.
    enum class Check { complete, cut_off, rejected, declined };
    Check check_text(const unsigned char* begin, const unsigned char* end);
    // The deepest nesting it decodes itself on this thread just now.
    static int depth_limit();

private:
    PyObject* value(const unsigned char*& p, int depth);
    PyObject* object(const unsigned char*& p, int depth);
    PyObject* array(const unsigned char*& p, int depth);
    PyObject* string(const unsigned char*& p, bool is_key);
    PyObject* number(const unsigned char*& p);
    PyObject* constant(const char* name);
    PyObject* give_up();
    PyObject* ran_out();
    PyObject* ran_out_in_string(const unsigned char* quote);
    PyObject* partial_literal(const unsigned char* p, const char* literal);
    void skip_whitespace(const unsigned char*& p) const;

    struct CachedKey {
        PyObject* text = nullptr;  // an ASCII str
        size_t hash = 0;
    };
    static constexpr size_t key_slots = 1024;
    std::array<CachedKey, key_slots> keys_{};
    std::string scratch_;
    const unsigned char* end_ = nullptr;
    int max_depth_ = 0;
    int deepest_ = 0;  // the deepest array or object entered by the last decode
    bool text_rejected_ = true;
    bool cut_off_ = false;
    const unsigned char* cut_string_ = nullptr;
    bool building_ = true;  // false while only checking the text
};

}  // namespace coder
