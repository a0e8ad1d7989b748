#include "coder/decoding/element_decoder.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "coder/compat.hpp"
#include "coder/decoding/default_decoder.hpp"
#include "coder/decoding/number_scan.hpp"
#include "coder/decoding/string_scan.hpp"
#include "coder/decoding/utf8_text.hpp"
#include "coder/recursion_levels.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace coder {

namespace {

constexpr int max_depth = 200;
static_assert(max_depth < ElementDecoder::max_levels, "a decode records every level it enters");
// The lowest digit limit the interpreter can be set to (other than none): no
// integer of at most this many digits can pass it.
constexpr size_t shortest_digit_limit = 640;
// The room for the items of arrays being read that is kept from one element
// to the next (8 bytes a slot).
constexpr size_t kept_items_room = 4096;

inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Powers of ten that doubles hold exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal number whose digits make an integer of at most 2**53 and whose
// exponent is small is one correctly rounded multiplication or division of
// two exact doubles, the same double the interpreter's correctly rounded
// conversion gives. Returns false for anything else.
bool exact_decimal(const unsigned char* p, const unsigned char* end, double& out) {
    bool negative = *p == '-';
    if (negative) ++p;
    uint64_t digits = 0;
    int count = 0;
    int exponent = 0;
    for (; p < end && is_digit(*p); ++p) {
        if (digits != 0 || *p != '0') ++count;
        digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        if (count > 19) return false;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && is_digit(*p); ++p) {
            if (digits != 0 || *p != '0') ++count;
            digits = digits * 10 + static_cast<uint64_t>(*p - '0');
            --exponent;
            if (count > 19) return false;
        }
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative_exponent = false;
        if (*p == '-' || *p == '+') negative_exponent = *p++ == '-';
        int e = 0;
        for (; p < end && is_digit(*p); ++p) {
            e = e * 10 + (*p - '0');
            if (e > 1000) return false;
        }
        exponent += negative_exponent ? -e : e;
    }
    if (exponent < -22 || exponent > 22 || digits > (uint64_t{1} << 53)) return false;
    double value = static_cast<double>(digits);
    value = exponent < 0 ? value / exact_powers_of_ten[-exponent]
                         : value * exact_powers_of_ten[exponent];
    out = negative ? -value : value;
    return true;
}

// The correctly rounded double of a JSON number, as the interpreter's own
// conversion gives it, from the standard library's conversion. Numbers whose
// double is not a normal one (overflow to infinity, underflow to zero or to a
// subnormal) are left to the interpreter: false.
bool correctly_rounded(const unsigned char* p, const unsigned char* end, double& out) {
    const char* first = reinterpret_cast<const char*>(p);
    const char* last = reinterpret_cast<const char*>(end);
    const auto [stop, ec] = std::from_chars(first, last, out, std::chars_format::general);
    return ec == std::errc() && stop == last && std::isfinite(out) && std::fabs(out) >= DBL_MIN;
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p, or -1.
inline long hex4(const unsigned char* p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hex_value(p[i]);
        if (d < 0) return -1;
        v = (v << 4) | d;
    }
    return v;
}

// Appends a code point as UTF-8; surrogates get the three-byte form that the
// "surrogatepass" handler reads back.
void append_code_point(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

PyObject* ascii_text(const unsigned char* p, size_t n) {
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (text != nullptr && n > 0) std::memcpy(PyUnicode_1BYTE_DATA(text), p, n);
    return text;
}

}  // namespace

// Declines: the interpreter's decoder is to decide. No error is left behind.
PyObject* ElementDecoder::give_up() {
    if (PyErr_Occurred()) PyErr_Clear();
    failure_ = Outcome::declined;
    return nullptr;
}

// Rejects the text: it is not JSON the decoder accepts, and the interpreter's
// decoder fails on it.
PyObject* ElementDecoder::reject() {
    failure_ = Outcome::rejected;
    return nullptr;
}

ElementDecoder::~ElementDecoder() {
    if (compat::thread_cut_off_at_exit()) return;  // see Ref
    for (CachedKey& key : keys_) Py_XDECREF(key.text);
}

// Rejects text that ends before the value does: everything up to the end was
// valid, so more text could complete it.
PyObject* ElementDecoder::ran_out() {
    failure_ = Outcome::needs_more;
    return nullptr;
}
PyObject* ElementDecoder::ran_out_in_string(const unsigned char* quote) {
    cut_string_ = quote;
    return ran_out();
}

// Rejects a literal: one cut off by the end of the text if what there is of
// it matches.
PyObject* ElementDecoder::partial_literal(const unsigned char* p, const char* literal) {
    const size_t left = static_cast<size_t>(end_ - p);
    return left < std::strlen(literal) && std::memcmp(p, literal, left) == 0 ? ran_out() : reject();
}

// Goes on with a decode that was cut off: from just past the last comma of
// the innermost array or object open at its end that has one, to the end of
// that container and then of each one around it. What was read after that
// comma is dropped, what came before it is kept.
PyObject* ElementDecoder::resume(const unsigned char*& p) {
    int depth = resume_depth_;
    while (depth > 0 && levels_[depth].after_comma == 0) --depth;
    drop_levels_below(depth);
    items_.resize(depth == 0 ? 0 : levels_[depth].items_at_comma);
    if (depth == 0) {
        deepest_ = 0;
        long_number_ = false;
        return value(p, 0);
    }
    p = begin_ + levels_[depth].after_comma;
    // The containers around the innermost one go on one after another, each
    // entering its own level: the levels of those around it are entered here,
    // as the interpreter's decoder would hold them.
    RecursionLevels around;
    if (!around.enter(depth - 1)) return give_up();
    Ref done;
    for (Entry entry = Entry::after_comma; depth > 0; --depth, entry = Entry::after_value) {
        // The value just finished is the item, or the member's value, that the
        // container around it was reading.
        if (entry == Entry::after_value && !take_inner(depth, std::move(done))) return give_up();
        done =
            Ref::steal(levels_[depth].is_object ? object(p, depth, entry) : array(p, depth, entry));
        if (!done) return nullptr;
    }
    return done.release();
}

size_t ElementDecoder::resume_offset() const {
    if (!resumable_) return 0;
    int depth = resume_depth_;
    while (depth > 0 && levels_[depth].after_comma == 0) --depth;
    return depth == 0 ? 0 : levels_[depth].after_comma;
}

bool ElementDecoder::take_inner(int depth, Ref inner) {
    OpenLevel& level = levels_[depth];
    if (!level.is_object) return keep_item(std::move(inner));
    if (!level.partial || !level.key) return false;
    return PyDict_SetItem(level.partial.get(), level.key.get(), inner.get()) == 0;
}

void ElementDecoder::drop_levels_below(int depth) {
    if (held_depth_ == 0) return;
    for (int d = depth + 1; d <= held_depth_; ++d) {
        levels_[d].partial = Ref{};
        levels_[d].key = Ref{};
    }
    if (depth == 0) items_.clear();
    if (depth < held_depth_) held_depth_ = depth;
}

// A long array's room for its items is not kept for the elements after it.
void ElementDecoder::release_room() {
    if (items_.empty() && items_.capacity() > kept_items_room) std::vector<Ref>().swap(items_);
}

void ElementDecoder::entered(int depth, bool is_object, Entry entry) {
    open_depth_ = depth;
    if (entry == Entry::open) {
        levels_[depth].is_object = is_object;
        levels_[depth].after_comma = 0;
        levels_[depth].items_first = items_.size();
        levels_[depth].items_at_comma = items_.size();
    }
}

Ref ElementDecoder::decode(const unsigned char* begin, const unsigned char* end,
                           const unsigned char*& stop, bool go_on) {
    end_ = end;
    begin_ = begin;
    failure_ = Outcome::rejected;
    cut_string_ = nullptr;
    // The interpreter's decoder enters one level of its recursion check per
    // nested array or object, after the levels its call takes: the native
    // decoder enters them too, and where one does not fit, the interpreter's
    // decoder is the one to decide. Where the check measures the stack, the
    // native decoder runs only with room to spare for the interpreter's.
    RecursionLevels call_levels;
    if (compat::recursion_checked_on_stack ? !compat::stack_room(compat::decoder_stack_bytes)
                                           : !call_levels.enter(compat::decoder_call_levels)) {
        failure_ = Outcome::declined;
        resumable_ = false;
        drop_levels_below(0);
        return Ref{};
    }
    const unsigned char* p = begin;
    open_depth_ = 0;
    const bool resuming =
        go_on && resumable_ && static_cast<size_t>(end - begin) >= decoded_length_;
    resumable_ = false;
    // Going on with a decode, the deepest nesting and the longest number of
    // the text already read still count.
    if (!resuming) {
        deepest_ = 0;
        long_number_ = false;
        drop_levels_below(0);
    }
    PyObject* result = resuming ? resume(p) : value(p, 0);
    if (result == nullptr) {
        // The interpreter's decoder makes its error where it fails, a few levels
        // further down: too deep for that, it fails otherwise.
        RecursionLevels error_levels;
        if (failure_ != Outcome::declined && !compat::recursion_checked_on_stack &&
            !error_levels.enter(deepest_ + compat::decode_error_levels))
            failure_ = Outcome::declined;
        if (failure_ == Outcome::needs_more) {
            resumable_ = true;
            decoded_length_ = static_cast<size_t>(end - begin);
            resume_depth_ = open_depth_;
        } else {
            drop_levels_below(0);
        }
        release_room();
        return Ref{};
    }
    drop_levels_below(0);
    release_room();
    stop = p;
    return Ref::steal(result);
}

void ElementDecoder::skip_whitespace(const unsigned char*& p) const {
    while (p < end_ && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
}

PyObject* ElementDecoder::constant(const char* name) {
    PyObject* text = PyUnicode_FromString(name);
    if (text == nullptr) return give_up();
    PyObject* result = PyObject_CallOneArg(default_decoder.parse_constant, text);
    Py_DECREF(text);
    return result != nullptr ? result : give_up();
}

PyObject* ElementDecoder::value(const unsigned char*& p, int depth) {
    if (p >= end_) return ran_out();
    const size_t left = static_cast<size_t>(end_ - p);
    switch (*p) {
        case '"':
            ++p;
            return string(p, false);
        case '{':
            return object(p, depth + 1);
        case '[':
            return array(p, depth + 1);
        case 'n':
            if (left > 3 && std::memcmp(p, "null", 4) == 0) {
                p += 4;
                Py_RETURN_NONE;
            }
            return partial_literal(p, "null");
        case 't':
            if (left > 3 && std::memcmp(p, "true", 4) == 0) {
                p += 4;
                Py_RETURN_TRUE;
            }
            return partial_literal(p, "true");
        case 'f':
            if (left > 4 && std::memcmp(p, "false", 5) == 0) {
                p += 5;
                Py_RETURN_FALSE;
            }
            return partial_literal(p, "false");
        case 'N':
            if (left > 2 && std::memcmp(p, "NaN", 3) == 0) {
                p += 3;
                return constant("NaN");
            }
            return partial_literal(p, "NaN");
        case 'I':
            if (left > 7 && std::memcmp(p, "Infinity", 8) == 0) {
                p += 8;
                return constant("Infinity");
            }
            return partial_literal(p, "Infinity");
        case '-':
            if (left > 8 && std::memcmp(p, "-Infinity", 9) == 0) {
                p += 9;
                return constant("-Infinity");
            }
            if (left > 1 && p[1] == 'I') return partial_literal(p, "-Infinity");
            return number(p);
        default:
            if (is_digit(*p)) return number(p);
            return reject();
    }
}

// Members are inserted as they are read, as the interpreter's decoder does: the
// same key order and the same last-value-wins for repeated keys. (A dict made
// at its final size up front would not keep the compact table for str keys.)
PyObject* ElementDecoder::object(const unsigned char*& p, int depth, Entry entry) {
    RecursionLevels level;
    if ((entry == Entry::open && depth > max_depth) || !level.enter(1)) return give_up();
    entered(depth, true, entry);
    Ref dict = Ref::borrow(Py_None);
    Ref key;
    // Cut off by the end of the text, a decode leaves the dict and the key of
    // the member being read with the level.
    auto cut = [&]() -> PyObject* {
        if (failure_ == Outcome::needs_more) {
            levels_[depth].partial = std::move(dict);
            levels_[depth].key = std::move(key);
            if (depth > held_depth_) held_depth_ = depth;
        }
        return nullptr;
    };
    if (entry == Entry::open) {
        if (depth > deepest_) deepest_ = depth;
        ++p;
        skip_whitespace(p);
        dict = Ref::steal(PyDict_New());
        if (!dict) return give_up();
        if (p < end_ && *p == '}') {
            ++p;
            closed(depth);
            return dict.release();
        }
    } else {
        // Going on with a decode: the dict kept at the cut.
        dict = std::move(levels_[depth].partial);
        if (!dict) return give_up();
        if (entry == Entry::after_comma) skip_whitespace(p);
    }
    for (bool first = true;; first = false) {
        if (!first || entry != Entry::after_value) {
            if (p >= end_) return ran_out(), cut();
            if (*p != '"') return reject();
            ++p;
            key = Ref::steal(string(p, true));
            if (!key) return cut();
            skip_whitespace(p);
            if (p >= end_) return ran_out(), cut();
            if (*p != ':') return reject();
            ++p;
            skip_whitespace(p);
            Ref item = Ref::steal(value(p, depth));
            if (!item) return cut();
            if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return give_up();
        }
        skip_whitespace(p);
        if (p < end_ && *p == '}') {
            ++p;
            closed(depth);
            return dict.release();
        }
        if (p >= end_) return ran_out(), cut();
        if (*p != ',') return reject();
        ++p;
        levels_[depth].after_comma = static_cast<size_t>(p - begin_);
        levels_[depth].items_at_comma = items_.size();
        skip_whitespace(p);
    }
}

namespace {

// Releases the items an array being read has kept, from `first` on, unless
// they were taken into its list.
class KeptItems {
public:
    KeptItems(std::vector<Ref>& items, size_t first) : items_(items), first_(first) {}
    KeptItems(const KeptItems&) = delete;
    ~KeptItems() {
        if (!held_) items_.resize(first_);
    }
    size_t first() const { return first_; }
    // The items stay: a decode cut off by the end of the text goes on with them.
    void hold() { held_ = true; }

private:
    std::vector<Ref>& items_;
    const size_t first_;
    bool held_ = false;
};

}  // namespace

// An array's items are kept (after those of the arrays around it) until it
// ends, and then moved into a list made at its length: no list grows item by
// item, and on the free-threaded builds no append takes the list's lock.
PyObject* ElementDecoder::array(const unsigned char*& p, int depth, Entry entry) {
    RecursionLevels level;
    if ((entry == Entry::open && depth > max_depth) || !level.enter(1)) return give_up();
    entered(depth, false, entry);
    KeptItems kept(items_, entry != Entry::open ? levels_[depth].items_first : items_.size());
    auto cut = [&]() -> PyObject* {
        if (failure_ == Outcome::needs_more) {
            kept.hold();
            if (depth > held_depth_) held_depth_ = depth;
        }
        return nullptr;
    };
    if (entry == Entry::open) {
        if (depth > deepest_) deepest_ = depth;
        ++p;
        skip_whitespace(p);
        if (p < end_ && *p == ']') {
            ++p;
            closed(depth);
            return list_of_items(kept.first());
        }
    } else if (entry == Entry::after_comma) {
        skip_whitespace(p);
    }
    for (bool first = true;; first = false) {
        if (!first || entry != Entry::after_value) {
            Ref item = Ref::steal(value(p, depth));
            if (!item) return cut();
            if (!keep_item(std::move(item))) return give_up();
        }
        skip_whitespace(p);
        if (p < end_ && *p == ']') {
            ++p;
            closed(depth);
            return list_of_items(kept.first());
        }
        if (p >= end_) return ran_out(), cut();
        if (*p != ',') return reject();
        ++p;
        levels_[depth].after_comma = static_cast<size_t>(p - begin_);
        levels_[depth].items_at_comma = items_.size();
        skip_whitespace(p);
    }
}

bool ElementDecoder::keep_item(Ref item) noexcept {
    try {
        items_.push_back(std::move(item));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A list of the items kept from `first` on, which leave the kept ones.
PyObject* ElementDecoder::list_of_items(size_t first) {
    const size_t n = items_.size() - first;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == nullptr) return give_up();
    for (size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items_[first + i].release());
    items_.resize(first);
    return list;
}

// p is just past the opening quote; on success it is left just past the
// closing one.
PyObject* ElementDecoder::string(const unsigned char*& p, bool is_key) {
    const unsigned char* quote = p - 1;
    unsigned char high = 0;
    const unsigned char* s = string_scan::plain_end(p, end_, high);
    if (s >= end_) return ran_out_in_string(quote);
    if (*s < 0x20) return reject();  // a control character
    if (*s == '"') {
        const size_t n = static_cast<size_t>(s - p);
        PyObject* text;
        if (high < 0x80) {
            if (is_key && n <= 64) {
                // Keys repeat from record to record: keep one str per key text.
                size_t h = 1469598103934665603ULL;
                for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
                CachedKey& slot = keys_[h & (key_slots - 1)];
                if (slot.text != nullptr && slot.hash == h &&
                    static_cast<size_t>(PyUnicode_GET_LENGTH(slot.text)) == n &&
                    std::memcmp(PyUnicode_1BYTE_DATA(slot.text), p, n) == 0) {
                    p = s + 1;
                    return Py_NewRef(slot.text);
                }
                text = ascii_text(p, n);
                if (text == nullptr) return give_up();
                Py_XSETREF(slot.text, Py_NewRef(text));
                slot.hash = h;
            } else {
                text = ascii_text(p, n);
            }
        } else {
            text = utf8_text::decode(p, n);
        }
        if (text == nullptr) return give_up();
        p = s + 1;
        return text;
    }
    // Escapes: the text is rebuilt as UTF-8 in the scratch buffer.
    scratch_.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(s - p));
    while (s < end_) {
        const unsigned char c = *s;
        if (c == '"') break;
        if (c < 0x20) return reject();
        if (c != '\\') {
            scratch_.push_back(static_cast<char>(c));
            ++s;
            continue;
        }
        if (s + 1 >= end_) return ran_out_in_string(quote);
        const unsigned char e = s[1];
        char plain = 0;
        switch (e) {
            case '"':
                plain = '"';
                break;
            case '\\':
                plain = '\\';
                break;
            case '/':
                plain = '/';
                break;
            case 'b':
                plain = '\b';
                break;
            case 'f':
                plain = '\f';
                break;
            case 'n':
                plain = '\n';
                break;
            case 'r':
                plain = '\r';
                break;
            case 't':
                plain = '\t';
                break;
            case 'u':
                break;
            default:
                return reject();
        }
        if (e != 'u') {
            scratch_.push_back(plain);
            s += 2;
            continue;
        }
        if (end_ - s < 6) {
            // Cut off: only hex digits so far can be completed.
            for (const unsigned char* h = s + 2; h < end_; ++h)
                if (hex_value(*h) < 0) return reject();
            return ran_out_in_string(quote);
        }
        long cp = hex4(s + 2);
        if (cp < 0) return reject();
        s += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - s > 6 && s[0] == '\\' && s[1] == 'u') {
            long low = hex4(s + 2);
            if (low < 0) return reject();  // the decoder rejects a bad escape here
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + (((cp - 0xD800) << 10) | (low - 0xDC00));
                s += 6;
            }
        }
        append_code_point(scratch_, static_cast<unsigned long>(cp));
    }
    if (s >= end_) return ran_out_in_string(quote);
    PyObject* text = PyUnicode_DecodeUTF8(scratch_.data(), static_cast<Py_ssize_t>(scratch_.size()),
                                          "surrogatepass");
    if (text == nullptr) return give_up();
    p = s + 1;
    return text;
}

PyObject* ElementDecoder::number(const unsigned char*& p) {
    const unsigned char* s = p;
    if (*s == '-') {
        ++s;
        if (s >= end_) return ran_out();
    }
    if (*s >= '1' && *s <= '9') {
        s = number_scan::digits_end(s + 1, end_);
    } else if (*s == '0') {
        ++s;
    } else {
        return reject();
    }
    const unsigned char* const first_digit = *p == '-' ? p + 1 : p;
    const unsigned char* const integer_end = s;
    if (static_cast<size_t>(integer_end - first_digit) > shortest_digit_limit) long_number_ = true;
    // The digits before the exponent (leading zeros too).
    size_t digits = static_cast<size_t>(s - first_digit);
    bool is_float = false;
    const unsigned char* fraction_end = nullptr;
    // A point, an exponent's "e" or its sign at the end of the text: more text
    // may make them part of the number.
    if (end_ - s == 1 && *s == '.') return ran_out();
    if (end_ - s > 1 && *s == '.' && is_digit(s[1])) {
        is_float = true;
        const unsigned char* fraction = s + 1;
        s = number_scan::digits_end(s + 2, end_);
        digits += static_cast<size_t>(s - fraction);
        fraction_end = s;
    }
    if (s < end_ && (*s == 'e' || *s == 'E')) {
        const unsigned char* exponent = s + 1;
        if (exponent < end_ && (*exponent == '-' || *exponent == '+')) ++exponent;
        if (exponent >= end_) return ran_out();
        const unsigned char* exponent_end = number_scan::digits_end(exponent, end_);
        if (exponent_end > exponent) {
            is_float = true;
            s = exponent_end;
        }
    }
    const size_t n = static_cast<size_t>(s - p);
    if (fraction_end == s && digits <= 19) {
        // A fraction without an exponent: what exact_decimal gives for it,
        // from the digits already found.
        uint64_t mantissa = 0;
        for (const unsigned char* d = first_digit; d < integer_end; ++d)
            mantissa = mantissa * 10 + static_cast<uint64_t>(*d - '0');
        for (const unsigned char* d = integer_end + 1; d < s; ++d)
            mantissa = mantissa * 10 + static_cast<uint64_t>(*d - '0');
        const size_t places = static_cast<size_t>(s - integer_end - 1);
        if (mantissa <= (uint64_t{1} << 53) && places <= 22) {
            const double value = static_cast<double>(mantissa) / exact_powers_of_ten[places];
            PyObject* result = PyFloat_FromDouble(*p == '-' ? -value : value);
            if (result == nullptr) return give_up();
            p = s;
            return result;
        }
    }
    if (!is_float && n <= 18) {
        const unsigned char* d = p;
        bool negative = *d == '-';
        if (negative) ++d;
        long long v = 0;
        for (; d < s; ++d) v = v * 10 + (*d - '0');
        PyObject* result = PyLong_FromLongLong(negative ? -v : v);
        if (result == nullptr) return give_up();
        p = s;
        return result;
    }
    PyObject* result;
    double converted;
    if (is_float &&
        // More than 16 digits, none of them a leading zero, are never exact.
        (((digits <= 16 || *first_digit == '0') && exact_decimal(p, s, converted)) ||
         correctly_rounded(p, s, converted))) {
        result = PyFloat_FromDouble(converted);
    } else {
        // The interpreter's own conversions take a NUL-terminated copy.
        const std::string text(reinterpret_cast<const char*>(p), n);
        if (is_float) {
            double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) return give_up();
            result = PyFloat_FromDouble(d);
        } else {
            result = PyLong_FromString(text.c_str(), nullptr, 10);  // applies the digit limit
        }
    }
    if (result == nullptr) return give_up();
    p = s;
    return result;
}

}  // namespace coder
