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
// It has no twin in the model (tests/model_coder.py): there the decoder's own
// raw_decode reads every element.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "coder/outcome.hpp"
#include "coder/ref.hpp"

namespace coder {

class ElementDecoder {
public:
    ElementDecoder() = default;
    ElementDecoder(const ElementDecoder&) = delete;
    ~ElementDecoder();

    // Decodes the value that starts at `begin`. On success returns it and sets
    // `stop` just past it; otherwise returns an empty Ref with no error set,
    // and failure() tells why. A value cut off by the end of the text
    // (`needs_more`) leaves what was built of it behind: with `go_on`, the
    // caller vouches that the text from `begin` is the text of that decode
    // with more after it, and the decode goes on from the last comma it
    // passed, inside the arrays and objects open there, keeping what they hold.
    Ref decode(const unsigned char* begin, const unsigned char* end, const unsigned char*& stop,
               bool go_on = false);
    // After a decode that needed more: whether the text read so far has neither
    // nesting deeper than 100 levels nor a number with more than 640 integer
    // digits, the two things the prefix check (ValidPrefix) declines. Within
    // them, a decode that needs more text is one the prefix check finds valid
    // and cut off, and a complete one is one it finds complete.
    bool within_prefix_check() const { return deepest_ <= 100 && !long_number_; }
    // After a failed decode: `rejected` when the text itself is not JSON the
    // decoder accepts (so the interpreter's decoder fails on it with
    // JSONDecodeError); `needs_more` when the text ended before the value did,
    // everything before being valid (the interpreter's decoder then fails
    // within the last few characters, or on a string that runs to the end);
    // `declined` when the native decoder only gave up (depth, digit limits,
    // ...).
    Outcome failure() const { return failure_; }
    // After a text that needs more: the opening quote of the string that runs
    // on to the end of the text, or NULL when the cut lies elsewhere.
    const unsigned char* cut_string() const { return cut_string_; }
    // After a text that needs more: where, counted from the element's start,
    // a decode that goes on with it begins again (just past the last comma it
    // can go on from; 0: the element's start).
    size_t resume_offset() const;
    // Deeper than this, no decode records where it is.
    static constexpr int max_levels = 202;

private:
    // Where object() and array() begin: at the opening bracket, or (going on
    // with a decode) just past a comma or a member's value.
    enum class Entry { open, after_comma, after_value };
    PyObject* value(const unsigned char*& p, int depth);
    PyObject* object(const unsigned char*& p, int depth, Entry entry = Entry::open);
    PyObject* array(const unsigned char*& p, int depth, Entry entry = Entry::open);
    PyObject* resume(const unsigned char*& p);
    bool take_inner(int depth, Ref inner);
    void release_room();
    void entered(int depth, bool is_object, Entry entry);
    void closed(int depth) { open_depth_ = depth - 1; }
    // Lets go of what the levels deeper than `depth` keep.
    void drop_levels_below(int depth);
    bool keep_item(Ref item) noexcept;
    PyObject* list_of_items(size_t first);
    PyObject* string(const unsigned char*& p, bool is_key);
    PyObject* number(const unsigned char*& p);
    PyObject* constant(const char* name);
    PyObject* give_up();
    PyObject* reject();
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
    // The items of the arrays being read, innermost last (see array()).
    std::vector<Ref> items_;
    const unsigned char* end_ = nullptr;
    int deepest_ = 0;                      // the deepest array or object entered by the last decode
    Outcome failure_ = Outcome::rejected;  // why the last decode failed
    const unsigned char* cut_string_ = nullptr;
    bool long_number_ = false;  // a number with more than 640 integer digits was read
    int held_depth_ = 0;        // the deepest level holding what a cut-off decode read

    // The arrays and objects open at each depth (1 is the element's own), the
    // offset from the element's start just past the last comma read in each
    // (0: none yet) and what a decode cut off at the end of the text goes on
    // with: its dict and the key of the member being read (an object), the
    // index in items_ of its first item (an array) and the number of items
    // kept at its last comma; how deep the decode is now.
    struct OpenLevel {
        bool is_object = false;
        size_t after_comma = 0;
        Ref partial;
        Ref key;
        size_t items_first = 0;
        size_t items_at_comma = 0;
    };
    std::array<OpenLevel, max_levels> levels_{};
    const unsigned char* begin_ = nullptr;
    int open_depth_ = 0;
    // A decode that needed more and can go on: its text length, the depth of
    // the innermost array or object open at its end.
    bool resumable_ = false;
    size_t decoded_length_ = 0;
    int resume_depth_ = 0;
};

}  // namespace coder
