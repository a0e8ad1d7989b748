// The record parser's byte scanners: they read an element's UTF-8 text as it
// arrives in pieces, each byte once, and call nothing in the interpreter.
// Twins in the model (tests/model_coder.py): _ElementEnd, _OpenString and
// _ValidPrefix.
#pragma once

#include <cstddef>
#include <vector>

#include "coder/outcome.hpp"

namespace coder {

// Finds where one array element ends, without decoding it: the record parser
// uses it to tell whether a value that runs up to the end of the buffered text
// may go on past it.
class ElementEnd {
public:
    // Scans UTF-8 bytes: `complete` once the element's end has been seen,
    // `needs_more` until then. The state carries over between calls, so every
    // byte is looked at once. Only ASCII characters matter, and no byte of a
    // longer character is ASCII.
    Outcome feed(const unsigned char* bytes, size_t n);
    bool found() const { return state_ == State::found; }

private:
    enum class State { start, container, string, scalar, found };
    bool step(unsigned char c);

    State state_ = State::start;
    bool in_string_ = false;
    bool escaped_ = false;
    std::vector<char> open_;  // the brackets still open, innermost last
};

// Follows the inside of a JSON string, from just past its opening quote,
// through text that arrives in pieces: whether the decoder would still read it
// as a string that runs on to the end of the text (no closing quote, no
// control character, no bad escape so far).
class OpenString {
public:
    bool feed(const unsigned char* p, const unsigned char* end);

private:
    int pending_ = 0;  // -1 after a backslash; the hex digits still due after \u
    bool open_ = true;
};

// Reads an element's text as JSON, fed piece by piece, each byte once: whether
// everything so far is valid and the element goes on past the end of the text
// (`needs_more`), in which case the interpreter's decoder fails on it within
// the last few characters or on a string that runs on to the end, a failure
// that more text could change. It declines where that decoder might fail
// otherwise (nesting deeper than 100 levels, an integer longer than the
// shortest digit limit), and answers `complete` or `rejected` once the text is
// complete or invalid.
class ValidPrefix {
public:
    Outcome feed(const unsigned char* p, const unsigned char* end);

private:
    enum class State {
        top,          // the element's first character
        value,        // a value, after whitespace
        first_item,   // a value or "]"
        first_key,    // a key or "}"
        key,          // a key
        colon,        // ":"
        after_value,  // "," or the closing bracket of the innermost container
        string,
        escape,
        hex,
        number_sign,      // after "-": a digit, or "Infinity"
        number_zero,      // after a leading 0
        number_digits,    // in the integer digits
        number_point,     // after ".": a digit
        number_fraction,  // in the fraction digits
        number_e,         // after "e": a sign or a digit
        number_e_sign,    // after the exponent's sign: a digit
        number_exponent,  // in the exponent digits
        literal,
    };

    static bool is_space(unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
    }
    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    void reject() { answer_ = Outcome::rejected; }

    void open(char bracket);
    // The end of a value: what follows it belongs to its container.
    void value_done();
    void start_literal(const char* rest);
    void start_value(unsigned char c);
    // A character after a number: the number has ended before it.
    void after_number(unsigned char c);
    const unsigned char* whole_number(const unsigned char* p, const unsigned char* end);
    const unsigned char* numbers(const unsigned char* p, const unsigned char* end);
    static const unsigned char* whole_string_or_literal(const unsigned char* p,
                                                        const unsigned char* end);
    void step(unsigned char c);

    static constexpr size_t max_nesting = 100;
    static constexpr size_t shortest_digit_limit = 640;
    State state_ = State::top;
    Outcome answer_ = Outcome::needs_more;
    std::vector<char> open_;
    const char* literal_ = "";
    int hex_left_ = 0;
    size_t digits_ = 0;
    bool key_ = false;
};

}  // namespace coder
