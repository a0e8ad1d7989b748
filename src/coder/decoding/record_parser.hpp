// What the two halves of the record parser share: the parser's state (its
// window and positions) and the few helpers both use. The record loop and the
// taking of text are in record_parser.cpp, the handling of decode failures and
// the segment repair in segment_repair.cpp.
#pragma once

#include "coder/decoding/element_scanners.hpp"
#include "coder/decoding/text_window.hpp"
#include "coder/errors.hpp"
#include "coder/generator.hpp"
#include "coder/outcome.hpp"

namespace coder::record_parsing {

inline Py_ssize_t length(PyObject* text) {
    return PyUnicode_GET_LENGTH(text);
}
inline Py_UCS4 at(PyObject* text, Py_ssize_t i) {
    return PyUnicode_READ_CHAR(text, i);
}

// A slice bound as the interpreter clamps it.
inline Py_ssize_t clamp(Py_ssize_t i, Py_ssize_t n) {
    if (i < 0) i = i + n < 0 ? 0 : i + n;
    return i > n ? n : i;
}
inline Ref head(PyObject* text, Py_ssize_t end) {
    return check(PyUnicode_Substring(text, 0, clamp(end, length(text))));
}
inline Ref tail(PyObject* text, Py_ssize_t start) {
    Py_ssize_t n = length(text);
    return check(PyUnicode_Substring(text, clamp(start, n), n));
}

// A position or offset handed back by a decoder or scanstring. Integers past
// the machine's range are clipped to it: every position that far is past the
// end of the text, whichever it is.
inline Py_ssize_t as_index(PyObject* value) {
    Py_ssize_t i = PyNumber_AsSsize_t(value, nullptr);
    if (i == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return i;
}

// a + b, clipped to the machine's range in the same way.
inline Py_ssize_t add_clipped(Py_ssize_t a, Py_ssize_t b) {
    Py_ssize_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? PY_SSIZE_T_MAX : PY_SSIZE_T_MIN;
}

// The parser's state: its window and positions. `idx_bytes` follows `idx` (the
// scan position, in characters) as a byte offset into the window whenever
// 0 <= idx <= length.
struct ParserState {
    explicit ParserState(Frame& frame) : err_pos_object(frame) {}

    TextWindow window;
    bool eof = false;
    Py_ssize_t idx = 0;
    size_t idx_bytes = 0;
    Py_ssize_t err_pos = 0;
    // The remembered failure position when it is no int within the machine's
    // range (a json.JSONDecodeError thrown in with a float or huge `pos`): the
    // object that idx + pos gave; `err_pos` is then unused.
    Local err_pos_object;
    Py_ssize_t limit = 0;
    Py_ssize_t cnt = 0;  // records handed out and asked past
    // The native decoder holds what it built of the element at byte offset
    // `partial_at` of the window, which ran on past the buffered text; kept
    // while more text is taken for that element, so that its next decode goes
    // on from there. Only text appended to the window keeps it valid.
    bool partial_kept = false;
    size_t partial_at = 0;
    // That decode, gone on with while more text was taken, has finished: the
    // element, in the parser's record, ends `finished_bytes` into the window.
    bool finished = false;
    size_t finished_bytes = 0;
    // The byte offset in the window of the opening quote of a string that the
    // last decode attempt found running on to the end of the buffered text;
    // -1 when it failed otherwise.
    Py_ssize_t open_string = -1;

    // The character at the scan position, as the interpreter indexes a str
    // (negative positions count from the end); only ASCII characters are ever
    // compared, so any other character reads as 0x80.
    unsigned char char_at_scan() const {
        Py_ssize_t n = window.chars();
        if (idx >= 0 && idx < n) return window.data()[idx_bytes];
        Py_ssize_t i = idx < 0 ? idx + n : idx;
        if (i < 0 || i >= n) raise_string(PyExc_IndexError, "string index out of range");
        unsigned char c = window.data()[window.byte_offset(i)];
        return c < 0x80 ? c : 0x80;
    }
    // Steps over the (ASCII) character at the scan position.
    void step_over_char() {
        if (idx >= 0 && idx < window.chars()) {
            ++idx;
            ++idx_bytes;
        } else {
            move_scan_to(add_clipped(idx, 1));
        }
    }
    // remain = remain[idx:], the way a refill starts.
    void drop_before_scan() {
        Py_ssize_t n = window.chars();
        if (idx >= 0 && idx <= n) {
            window.drop_before(idx, idx_bytes);
        } else {
            Py_ssize_t from = clamp(idx, n);
            window.drop_before(from, window.byte_offset(from));
        }
    }
    void move_scan_to(Py_ssize_t position) {
        idx = position;
        idx_bytes = window.byte_offset(position);
    }
    // After a refill: the text before the scan position is gone.
    void restart_window() {
        idx = 0;
        idx_bytes = 0;
        set_err_pos(0);
        limit = window.chars();
    }
    void set_err_pos(Py_ssize_t position) {
        err_pos = position;
        err_pos_object = Ref{};
    }
};

// json.JSONDecodeError, looked up now on the module-level json.
Ref json_decode_error();

// The handler of the guarded regions, for the failure in the error indicator
// (segment_repair.cpp): `needs_more` when more text is to be taken before the
// element is read again, `complete` when the failure is dealt with.
Outcome decode_failure(PyObject* self, ParserState& state, bool more_may_come);

}  // namespace coder::record_parsing
