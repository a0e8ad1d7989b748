/*
 * Three scanners read JSON text that arrives in pieces, building no values: one finds where an
 * element ends, one tells whether a string is still open, and one checks that the text so far is a
 * valid beginning of a value. What each has learned stays in its members between calls, so a piece
 * may be cut inside an escape, a number or a literal, and pieces must be fed in order, without
 * gaps. The loops jump over runs of bytes that cannot change the state, then judge the byte that
 * can. In the prefix check the fast paths must leave the same state as the byte-by-byte step,
 * which takes over wherever they decline.
 */
#include "coder/decoding/element_scanners.hpp"

#include <cstring>

#include "coder/decoding/number_scan.hpp"
#include "coder/decoding/string_scan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace coder {

namespace {

// Outside strings only quotes and brackets matter inside an array or object.
const unsigned char* next_structural(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    // SSE2 compares 16 bytes at a time with each wanted character; the plain loop below handles
    // the last bytes, and the whole text where SSE2 is not available.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i open_curly = _mm_set1_epi8('{');
    const __m128i close_curly = _mm_set1_epi8('}');
    const __m128i open_square = _mm_set1_epi8('[');
    const __m128i close_square = _mm_set1_epi8(']');
    // A load reads 16 bytes whatever they hold, so it is done only while that many remain before
    // `end`. The load itself needs no alignment.
    while (end - p >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, open_curly));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, close_curly));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, open_square));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(chunk, close_square));
        int hits = _mm_movemask_epi8(hit);
        // Bit i of the mask stands for byte i, so the lowest set bit is the first hit: a mask of
        // 40 (binary 101000) has three trailing zeros and gives p + 3. The count is undefined for
        // 0, hence the test before it.
        if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '{' && *p != '}' && *p != '[' && *p != ']') ++p;
    // Equals `end` when nothing was found, so callers must compare before reading the byte.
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

// Covers the characters of numbers, true, false, null, NaN and Infinity without checking their
// order: "1-x" counts as one scalar, since only its end is sought.
bool is_scalar_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
           c == '-' || c == '.';
}
}  // namespace

// Takes one byte through the element's outer form, which the first byte fixes. Strings and
// containers end with their own closing byte, but a scalar ends only when a byte that cannot
// belong to it arrives, so "12" at the end of a piece is not yet found.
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
                // No value starts with this byte, such as a comma or a closing bracket, so there
                // is nothing to scan and the end is reported at once.
                state_ = State::found;
            }
            break;
        case State::string:
            // The byte after a backslash is passed over whatever it is, so an escaped quote does
            // not close the string and the second backslash of a pair does not escape what
            // follows.
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                state_ = State::found;
            break;
        case State::scalar:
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
                // The stack cannot be empty here: the container state begins with one bracket
                // pushed, and the scan is over as soon as the last one is popped.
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

Outcome ElementEnd::feed(const unsigned char* bytes, size_t n) {
    const unsigned char* p = bytes;
    const unsigned char* const end = bytes + n;
    while (p < end && state_ != State::found) {
        // Inside a string only a quote or a backslash matters: jump to it.
        bool in_text = state_ == State::string || (state_ == State::container && in_string_);
        // With an escape pending, the next byte has to reach step() by itself. If a piece ends in
        // a backslash and the next begins with a quote, jumping to that quote and then reading it
        // as escaped is right only because the flag is still set; jumping past another escaped
        // character would leave the flag for the wrong byte.
        if (in_text && !escaped_) {
            p = next_quote_or_backslash(p, end);
            if (p == end) break;
        } else if (state_ == State::container && !in_string_) {
            p = next_structural(p, end);
            if (p == end) break;
        }
        step(*p++);
    }
    return found() ? Outcome::complete : Outcome::needs_more;
}

bool OpenString::feed(const unsigned char* p, const unsigned char* end) {
    for (; p < end && open_; ++p) {
        if (pending_ == 0 && (p = string_scan::plain_end(p, end)) == end) break;
        const unsigned char c = *p;
        if (pending_ == 0) {
            if (c == '"' || c < 0x20) open_ = false;
            if (c == '\\') pending_ = -1;
        } else if (pending_ < 0) {
            if (c == 'u')
                pending_ = 4;
            else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                     c == 'r' || c == 't')
                pending_ = 0;
            else
                open_ = false;
        } else if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
            --pending_;
        } else {
            open_ = false;
        }
    }
    return open_;
}

// The end of a whole number at p (a "-" or a digit) that ends before `end`:
// the byte after its last digit, where the byte-by-byte reading would end the
// number too. NULL where that reading is to decide: a number cut off by `end`,
// one that is not well formed, or one whose integer digits pass the shortest
// digit limit.
const unsigned char* ValidPrefix::whole_number(const unsigned char* p, const unsigned char* end) {
    using number_scan::digits_end;
    // For "-Infinity" the next byte is no digit, so this returns NULL and step() reads it from the
    // sign on.
    if (*p == '-') ++p;
    if (p >= end) return nullptr;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        const unsigned char* digits = p;
        p = digits_end(p + 1, end);
        // Leaves the long number to the byte-by-byte reading, whose digit count then makes the
        // answer `declined`.
        if (static_cast<size_t>(p - digits) > shortest_digit_limit) return nullptr;
    } else {
        return nullptr;
    }
    if (p < end && *p == '.') {
        if (end - p < 2 || !is_digit(p[1])) return nullptr;
        p = digits_end(p + 2, end);
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !is_digit(*p)) return nullptr;
        p = digits_end(p + 1, end);
    }
    // A number that touches `end` may go on in the next piece ("12" may become "123" or "12.5"),
    // so it is not taken as whole.
    return p < end ? p : nullptr;
}

// The end of a string without escapes, or of true, false or null, that starts
// at p and ends before `end`; NULL where the byte-by-byte reading is to decide.
const unsigned char* ValidPrefix::whole_string_or_literal(const unsigned char* p,
                                                          const unsigned char* end) {
    const char* literal;
    switch (*p) {
        case '"': {
            const unsigned char* close = string_scan::plain_end(p + 1, end);
            // `plain_end` may stop at an escape or a control character as well as at the quote, or
            // reach `end`; only a quote inside the text makes the string whole.
            return close < end && *close == '"' ? close + 1 : nullptr;
        }
        case 't':
            literal = "true";
            break;
        case 'f':
            literal = "false";
            break;
        case 'n':
            literal = "null";
            break;
        default:
            return nullptr;
    }
    const size_t n = std::strlen(literal);
    // The length is compared first so that memcmp does not read past `end`. Unlike a number, a
    // literal may end exactly at `end`, as its last letter completes it.
    return static_cast<size_t>(end - p) >= n && std::memcmp(p, literal, n) == 0 ? p + n : nullptr;
}

// Whole numbers from p, a value's first character: one, and while it is an
// item of an array followed by a comma and another number, the next. Leaves
// the state as the byte-by-byte reading would leave it after the text taken.
const unsigned char* ValidPrefix::numbers(const unsigned char* p, const unsigned char* end) {
    for (;;) {
        const unsigned char* stop = whole_number(p, end);
        if (stop == nullptr) return p;
        value_done();
        p = stop;
        // The answer is tested first because a finished top-level value leaves no open bracket to
        // look at. In an object a comma must lead to a key, so the run of numbers goes on only in
        // arrays.
        if (answer_ != Outcome::needs_more || open_.back() != '[') return p;
        // The comma and whitespace that the byte-by-byte reading would step
        // over, up to the next number.
        const unsigned char* next = p;
        while (next < end && is_space(*next)) ++next;
        // Returns `p`, not `next`: the state is after_value, and the whitespace looked over here
        // has not been taken. In "[1, 2]" the run takes 1, the comma and 2, then returns at the
        // bracket for step() to close the array.
        if (next == end || *next != ',') return p;
        ++next;
        while (next < end && is_space(*next)) ++next;
        if (next == end || (*next != '-' && !is_digit(*next))) return p;
        state_ = State::value;
        p = next;
    }
}

// Each round first tries a fast path for the current state, then hands one byte to step(). Once
// the answer is something other than `needs_more` it stays, and further text is not looked at.
Outcome ValidPrefix::feed(const unsigned char* p, const unsigned char* end) {
    using number_scan::digits_end;
    while (p < end && answer_ == Outcome::needs_more) {
        // The plain characters of a string and the digits inside a number
        // change nothing but the count of integer digits: taken in runs. A
        // number that ends in the text is taken whole.
        switch (state_) {
            case State::string:
                p = string_scan::plain_end(p, end);
                break;
            case State::top:
            case State::value:
            case State::first_item:
                if (*p == '-' || is_digit(*p)) {
                    p = numbers(p, end);
                } else if (const unsigned char* stop = whole_string_or_literal(p, end)) {
                    p = stop;
                    // Goes back to the loop's test rather than on to step(), since the value may
                    // have ended the text or completed the element.
                    value_done();
                    continue;
                }
                break;
            case State::first_key:
            case State::key:
                if (*p == '"') {
                    if (const unsigned char* stop = whole_string_or_literal(p, end)) {
                        p = stop;
                        state_ = State::colon;
                        continue;
                    }
                }
                break;
            case State::after_value:
                // A comma and the whitespace after it: the next key or value.
                if (*p == ',') {
                    // The state is `key` or `value`, not first_key or first_item, which accept a
                    // closing bracket; this is how "[1,]" and a trailing comma in an object are
                    // refused.
                    state_ = open_.back() == '{' ? State::key : State::value;
                    for (++p; p < end && is_space(*p); ++p) {
                    }
                    continue;
                }
                break;
            case State::number_digits: {
                const unsigned char* run = p;
                p = digits_end(p, end);
                // Adds to the count from earlier pieces: "12" then "34" gives 1 for the first
                // digit, 2 after the run, and 4 after the second piece.
                digits_ += static_cast<size_t>(p - run);
                if (digits_ > shortest_digit_limit) answer_ = Outcome::declined;
                break;
            }
            case State::number_fraction:
            case State::number_exponent:
                p = digits_end(p, end);
                break;
            default:
                break;
        }
        // The fast path may have used up the text or settled the answer, and in either case no
        // byte is left for step() to judge.
        if (p == end || answer_ != Outcome::needs_more) break;
        step(*p++);
    }
    return answer_;
}

// Exactly `max_nesting` brackets may be open at once; one more makes the answer `declined` and is
// not pushed.
void ValidPrefix::open(char bracket) {
    if (open_.size() >= max_nesting) {
        answer_ = Outcome::declined;
        return;
    }
    open_.push_back(bracket);
    state_ = bracket == '{' ? State::first_key : State::first_item;
}

// Called after a value's last byte; for an array or object the bracket must already be popped, as
// an empty stack is what marks the whole element as complete. So in after_value, while more is
// needed, some bracket is open and open_.back() may be read.
void ValidPrefix::value_done() {
    state_ = State::after_value;
    if (open_.empty()) answer_ = Outcome::complete;
}

// `rest` holds the letters still expected after the first. It must outlive the call, since
// `literal_` points into it across pieces; the callers pass string constants.
void ValidPrefix::start_literal(const char* rest) {
    literal_ = rest;
    state_ = State::literal;
}

void ValidPrefix::start_value(unsigned char c) {
    switch (c) {
        case '"':
            key_ = false;
            state_ = State::string;
            return;
        case '{':
        case '[':
            open(static_cast<char>(c));
            return;
        case '-':
            digits_ = 0;
            state_ = State::number_sign;
            return;
        // A leading zero takes no further integer digits, so no digit count is started.
        case '0':
            state_ = State::number_zero;
            return;
        case 'n':
            return start_literal("ull");
        case 't':
            return start_literal("rue");
        case 'f':
            return start_literal("alse");
        case 'N':
            return start_literal("aN");
        case 'I':
            return start_literal("nfinity");
        default:
            if (c >= '1' && c <= '9') {
                digits_ = 1;
                state_ = State::number_digits;
                return;
            }
            reject();
    }
}

// The byte that ends a number belongs to what follows it, so it is judged again as the byte after
// a value: in "[1]" the bracket ends the 1 and then closes the array. After a top-level number the
// answer is complete and the byte is not judged.
void ValidPrefix::after_number(unsigned char c) {
    value_done();
    if (answer_ == Outcome::needs_more) step(c);
}

// The full grammar, one byte at a time; the fast paths in feed() are shortcuts through it.
void ValidPrefix::step(unsigned char c) {
    switch (state_) {
        case State::top:
            // No whitespace is skipped here, unlike in the `value` state: the text must begin with
            // the value itself.
            return start_value(c);
        case State::value:
            if (!is_space(c)) start_value(c);
            return;
        case State::first_item:
            if (is_space(c)) return;
            if (c == ']') {
                open_.pop_back();
                return value_done();
            }
            return start_value(c);
        case State::first_key:
            if (is_space(c)) return;
            if (c == '}') {
                open_.pop_back();
                return value_done();
            }
            [[fallthrough]];
        case State::key:
            if (is_space(c)) return;
            if (c != '"') return reject();
            key_ = true;
            state_ = State::string;
            return;
        case State::colon:
            if (is_space(c)) return;
            if (c != ':') return reject();
            state_ = State::value;
            return;
        case State::after_value:
            if (is_space(c)) return;
            if (c == ',') {
                state_ = open_.back() == '{' ? State::key : State::value;
                return;
            }
            if ((c == '}' && open_.back() == '{') || (c == ']' && open_.back() == '[')) {
                open_.pop_back();
                return value_done();
            }
            return reject();
        case State::string:
            if (c == '"') {
                if (key_) {
                    state_ = State::colon;
                    return;
                }
                return value_done();
            }
            if (c == '\\') state_ = State::escape;
            // An unescaped control character is not allowed inside a string, be it a key or a
            // value.
            if (c < 0x20) reject();
            return;
        case State::escape:
            if (c == 'u') {
                hex_left_ = 4;
                state_ = State::hex;
                return;
            }
            if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
                c == 't') {
                state_ = State::string;
                return;
            }
            return reject();
        case State::hex:
            if (!is_digit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) return reject();
            if (--hex_left_ == 0) state_ = State::string;
            return;
        case State::number_sign:
            if (c == 'I') return start_literal("nfinity");
            if (c == '0') {
                state_ = State::number_zero;
                return;
            }
            if (c >= '1' && c <= '9') {
                digits_ = 1;
                state_ = State::number_digits;
                return;
            }
            return reject();
        case State::number_digits:
            if (is_digit(c)) {
                if (++digits_ > shortest_digit_limit) answer_ = Outcome::declined;
                return;
            }
            // From here a number after its integer digits and a lone zero go on alike. In an
            // array, "01" ends the number at 0, and the 1 is then refused as neither comma nor
            // bracket.
            [[fallthrough]];
        case State::number_zero:
            if (c == '.') {
                state_ = State::number_point;
                return;
            }
            if (c == 'e' || c == 'E') {
                state_ = State::number_e;
                return;
            }
            return after_number(c);
        case State::number_point:
            // "1." goes on only as a fraction; anything else ends the
            // number before the point, which then fails.
            if (!is_digit(c)) return reject();
            state_ = State::number_fraction;
            return;
        case State::number_fraction:
            if (is_digit(c)) return;
            if (c == 'e' || c == 'E') {
                state_ = State::number_e;
                return;
            }
            return after_number(c);
        case State::number_e:
            if (c == '+' || c == '-') {
                state_ = State::number_e_sign;
                return;
            }
            // Without a sign, a digit must come next, just as after one, so "1e" is only a
            // beginning and "1e]" is rejected.
            [[fallthrough]];
        case State::number_e_sign:
            if (!is_digit(c)) return reject();
            state_ = State::number_exponent;
            return;
        case State::number_exponent:
            if (is_digit(c)) return;
            return after_number(c);
        case State::literal:
            if (c != static_cast<unsigned char>(*literal_)) return reject();
            // The literal is done with its last letter, before the following byte is seen; in
            // "[nullx]" the x is refused in the after_value state.
            if (*++literal_ == '\0') value_done();
            return;
    }
}

}  // namespace coder
