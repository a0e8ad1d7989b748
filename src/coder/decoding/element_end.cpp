/*
 * Scans array element text byte by byte to find where the element ends, tracking strings and open
 * brackets but never checking that the text is valid JSON. The outer loop in feed jumps over bytes
 * that can't change the state and hands the rest to step, which holds the state machine. State,
 * escape flag and bracket stack live in the object, so an element may be split at any byte between
 * calls. Once the end is found the object stays in that state, and a new element needs a new
 * object.
 */
#include "coder/decoding/element_end.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace coder {

namespace {

// Outside strings only quotes and brackets matter inside an array or object.
const unsigned char* next_structural(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i open_curly = _mm_set1_epi8('{');
    const __m128i close_curly = _mm_set1_epi8('}');
    const __m128i open_square = _mm_set1_epi8('[');
    const __m128i close_square = _mm_set1_epi8(']');
    // Sixteen bytes must remain for the unaligned load to stay inside the buffer; the byte loop
    // below handles a shorter tail.
    while (end - p >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, open_curly));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, close_curly));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, open_square));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, close_square));
        int hits = _mm_movemask_epi8(hit);
        // Bit 0 of the mask is the lowest address, so the trailing zero count is the offset of the
        // first hit. The zero test matters because __builtin_ctz is undefined for 0.
        if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '{' && *p != '}' && *p != '[' && *p != ']') ++p;
    return p;
}

const unsigned char* next_quote_or_backslash(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int hits = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
        if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// Deliberately wider than a number: letters cover literals such as true and Infinity, so malformed
// text like 1x2 also passes as one run.
bool is_scalar_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
           c == '-' || c == '.';
}
}  // namespace

bool ElementEnd::step(unsigned char c) {
    switch (state_) {
        case State::start:
            if (c == '{' || c == '[') {
                open_.push_back(static_cast<char>(c));
                state_ = State::container;
            } else if (c == '"') {
                state_ = State::string;
            } else if (is_scalar_char(c)) {
                state_ = State::scalar;
            } else {
                // A byte that can begin no value, such as a comma or a space, ends the scan at
                // once, so callers start at the element's first character.
                state_ = State::found;
            }
            break;
        case State::string:
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                state_ = State::found;
            break;
        case State::scalar:
            // A scalar has no closing mark, so its end shows only in the byte after it: 12 stays
            // unfinished until, say, a comma arrives.
            if (!is_scalar_char(c)) state_ = State::found;
            break;
        case State::container:
            if (in_string_) {
                if (escaped_)
                    escaped_ = false;
                else if (c == '\\')
                    escaped_ = true;
                else if (c == '"')
                    in_string_ = false;
            } else if (c == '"') {
                in_string_ = true;
            } else if (c == '{' || c == '[') {
                open_.push_back(static_cast<char>(c));
            } else if (c == '}' || c == ']') {
                // A bracket that closes something else ends the scan: the element
                // is broken here, whatever follows.
                char expected = c == '}' ? '{' : '[';
                // The stack can't be empty here, because popping the last bracket leaves this
                // state.
                if (open_.back() != expected) {
                    state_ = State::found;
                } else {
                    open_.pop_back();
                    if (open_.empty()) state_ = State::found;
                }
            }
            break;
        case State::found:
            break;
    }
    return state_ == State::found;
}

bool ElementEnd::feed(const unsigned char* bytes, size_t n) {
    const unsigned char* p = bytes;
    const unsigned char* const end = bytes + n;
    while (p < end && state_ != State::found) {
        // Inside a string only a quote or a backslash matters: jump to it.
        bool in_text = state_ == State::string || (state_ == State::container && in_string_);
        // An escaped byte must go through step. If a piece ends in a backslash and the next begins
        // with a quote, jumping would take that quote for the closing one.
        if (in_text && !escaped_) {
            p = next_quote_or_backslash(p, end);
            if (p == end) break;
        } else if (state_ == State::container && !in_string_) {
            p = next_structural(p, end);
            if (p == end) break;
        }
        step(*p++);
    }
    return found();
}

}  // namespace coder
