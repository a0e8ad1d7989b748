// The segmented record parser: skips the opening bracket by position, keeps
// more than 64 KiB of text ahead of its scan position, decodes one array
// element at a time with the instance's decoder and steps over the comma that
// follows it. A member value that is missing or not valid JSON is replaced by
// null (a segment repair) and logged in the instance's error log.
#include <vector>

#include "coder/decoding/block_reader.hpp"
#include "coder/decoding/default_decoder.hpp"
#include "coder/decoding/element_decoder.hpp"
#include "coder/decoding/element_end.hpp"
#include "coder/decoding/string_scan.hpp"
#include "coder/decoding/text_window.hpp"
#include "coder/decoding/utf8.hpp"
#include "coder/generator.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

constexpr Py_ssize_t refill_threshold = 65536;
constexpr Py_ssize_t context_length = 64;

Py_ssize_t length(PyObject* text) {
    return PyUnicode_GET_LENGTH(text);
}
Py_UCS4 at(PyObject* text, Py_ssize_t i) {
    return PyUnicode_READ_CHAR(text, i);
}
bool is_skipped(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r';
}

// A slice bound as the interpreter clamps it.
Py_ssize_t clamp(Py_ssize_t i, Py_ssize_t n) {
    if (i < 0) i = i + n < 0 ? 0 : i + n;
    return i > n ? n : i;
}
Ref head(PyObject* text, Py_ssize_t end) {
    return check(PyUnicode_Substring(text, 0, clamp(end, length(text))));
}
Ref tail(PyObject* text, Py_ssize_t start) {
    Py_ssize_t n = length(text);
    return check(PyUnicode_Substring(text, clamp(start, n), n));
}

// A position or offset handed back by a decoder or scanstring. Integers past
// the machine's range are clipped to it: every position that far is past the
// end of the text, whichever it is.
Py_ssize_t as_index(PyObject* value) {
    Py_ssize_t i = PyNumber_AsSsize_t(value, nullptr);
    if (i == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return i;
}

// a + b, clipped to the machine's range in the same way.
Py_ssize_t add_clipped(Py_ssize_t a, Py_ssize_t b) {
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
    Py_ssize_t acknowledged = 0;  // records handed out and asked past
    bool long_elements = false;   // an element has needed more text than the window
    // The scan for the end of the element at the start of the window, kept
    // while more text is taken for that element, so that no byte is scanned
    // twice; only text appended to the window keeps it valid.
    ElementEnd element_scan;
    size_t element_scanned = 0;  // bytes of the window it has seen
    bool element_scan_kept = false;
    // The byte offset in the window of the opening quote of a string that the
    // last decode attempt found running on to the end of the buffered text;
    // -1 when it failed otherwise.
    Py_ssize_t open_string = -1;

    // Whether the end of the element at the start of the window has arrived.
    bool element_end_arrived() {
        if (!element_scan_kept) {
            element_scan = ElementEnd{};
            element_scanned = 0;
            element_scan_kept = true;
        }
        const bool found = element_scan.feed(window.data() + element_scanned,
                                             window.byte_size() - element_scanned);
        element_scanned = window.byte_size();
        return found;
    }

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

// The next text piece, appended to the window after the text before the scan
// position has been dropped; false (and nothing dropped) at the end of the
// input. The piece comes from a fresh block reader looked up through the
// instance, first value only; the class's own block reader is run natively.
bool take_piece(PyObject* self, PyObject* file_obj, ParserState& state) {
    Ref io_to_utf8 = getattr(self, names.io_to_utf8);
    if (is_default_block_reader(io_to_utf8.get())) {
        PieceReader reader;
        if (!reader.fill(file_obj)) return false;
        const std::string& piece = reader.bytes();
        state.drop_before_scan();
        state.window.append(piece.data(), piece.size(), static_cast<Py_ssize_t>(reader.chars()));
        return true;
    }
    Ref line;
    {
        Ref reader = call(io_to_utf8.get(), {file_obj});
        line = next_value(reader.get());
        if (!line) raise_object(PyExc_StopIteration);
    }
    if (!truth(line.get())) return false;
    if (PyUnicode_CheckExact(line.get())) {
        state.drop_before_scan();
        state.window.append_text(line.get());
        return true;
    }
    // Anything else is joined the way the interpreter's + joins it to a str.
    Ref rest = state.idx >= 0 && state.idx <= state.window.chars()
                   ? state.window.text_from(state.idx_bytes)
                   : tail(state.window.text().get(), state.idx);
    Ref joined = check(PyNumber_Add(rest.get(), line.get()));
    if (!PyUnicode_Check(joined.get()))
        raise_error(PyExc_TypeError, "the buffered text must stay a str, not become %.200s",
                    Py_TYPE(joined.get())->tp_name);
    state.window.assign(joined.get());
    return true;
}

// What taking a text piece gave.
enum class Taken { piece, end, failure };

// The next text piece, appended to the window; or the end of the input; or an
// input failure, which is held in `held` for the parser to raise once it needs
// more text. Every Exception raised while taking a piece is an input failure
// (a stream cut short, a bad checksum, damaged compressed data, bytes that are
// not UTF-8, a failing read, a reader's own error), except MemoryError: that,
// and what is no Exception (an interrupt, an exit), propagates at once.
Taken take_piece_or_hold(PyObject* self, PyObject* file_obj, ParserState& state, Local& held) {
    try {
        return take_piece(self, file_obj, state) ? Taken::piece : Taken::end;
    } catch (PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
            throw;
        held = CaughtError::fetch().take_value();
        return Taken::failure;
    }
}

// Raises the held input failure: the same object, with its traceback.
[[noreturn]] void raise_held(Local& held) {
    CaughtError::from_value(held.release()).reraise();
}

// json.JSONDecodeError, looked up now on the module-level json.
Ref json_decode_error() {
    Ref json = module_global(names.json);
    return getattr(json.get(), names.JSONDecodeError);
}

enum class Decoded { element, cut_off };

void real_decode(PyObject* decoder, ParserState& state, Local& record);

// The same test for a failure of class `failure_class` that has not been
// raised; false (and no error) when the test itself fails, which the real
// failure then meets again where it is handled.
bool would_catch_as_decode_failure(PyObject* failure_class) {
    try {
        return exception_class_caught_by(failure_class, json_decode_error().get());
    } catch (PyErrorSet&) {
        PyErr_Clear();
        return false;
    }
}

// A native decode attempt found valid text cut off by the end of the buffered
// text: where the interpreter's decoder fails on it (a string running on to the
// end fails at its opening quote).
Decoded cut_off(ParserState& state, const ElementDecoder& native) {
    const unsigned char* quote = native.cut_string();
    state.open_string = quote != nullptr ? quote - state.window.data() : -1;
    return Decoded::cut_off;
}

// Decodes the element at the scan position with the instance's decoder and
// moves the scan position past it. The class's own default decoder is run
// natively on the window's bytes; whatever the native decoder does not vouch
// for goes to the real decoder. One answer short-cuts the real decoder: valid
// text cut off by the end of the buffered text while input remains is an
// element that more text may complete (the real decoder would only fail on it,
// within the last few characters or on a string running to the end).
Decoded decode_element(PyObject* self, ParserState& state, ElementDecoder& native, Local& record) {
    Ref decoder = getattr(self, names.decoder);
    if (state.idx >= 0 && state.idx <= state.window.chars() &&
        default_decoder.is_default(decoder.get())) {
        const unsigned char* begin = state.window.data() + state.idx_bytes;
        if (state.long_elements && !state.eof && default_decoder.decode_error != nullptr) {
            // In a stream of long elements, an element whose end has not
            // arrived is checked before anything is built: valid text cut off
            // by the end of the buffered text needs more.
            ElementEnd scan;
            // Text only appended since the last check of this element: the
            // check goes on where that one stopped.
            const bool more_of_the_same = state.idx == 0 && state.element_scan_kept;
            const bool arrived =
                state.idx == 0 ? state.element_end_arrived()
                               : scan.feed(begin, static_cast<size_t>(state.window.end() - begin));
            if (!arrived &&
                native.check_text(begin, state.window.end(), more_of_the_same) ==
                    ElementDecoder::Check::cut_off &&
                would_catch_as_decode_failure(default_decoder.decode_error))
                return cut_off(state, native);
        }
        const unsigned char* stop = nullptr;
        Ref value = native.decode(begin, state.window.end(), stop);
        if (value) {
            const size_t used = static_cast<size_t>(stop - begin);
            record = std::move(value);
            state.idx += static_cast<Py_ssize_t>(utf8::count_chars(begin, used));
            state.idx_bytes += used;
            return Decoded::element;
        }
        if (native.text_rejected() && native.cut_off() && !state.eof &&
            default_decoder.decode_error != nullptr &&
            would_catch_as_decode_failure(default_decoder.decode_error))
            return cut_off(state, native);
    }
    real_decode(decoder.get(), state, record);
    return Decoded::element;
}

// raw_decode(remain[idx:], 0) of the decoder, and the scan position moved past
// the element.
void real_decode(PyObject* decoder, ParserState& state, Local& record) {
    Ref raw_decode = getattr(decoder, names.raw_decode);
    Ref text = state.idx >= 0 ? state.window.text_from(state.idx_bytes)
                              : tail(state.window.text().get(), state.idx);
    Ref result = call(raw_decode.get(), {text.get(), constants.zero});
    Ref value, end;
    unpack2(result.get(), value, end);
    record = std::move(value);
    state.move_scan_to(add_clipped(state.idx, as_index(end.get())));
}

// Whether a failure caught in the guarded region is a decode failure: an
// instance of json.JSONDecodeError, looked up now.
bool is_decode_failure(const CaughtError& error) {
    return error.is_instance_of(json_decode_error().get());
}

// The remembered failure position as a slice bound, as the interpreter takes
// it: an index (clamped to the machine's range), or TypeError.
Py_ssize_t err_pos_index(const ParserState& state) {
    PyObject* position = state.err_pos_object.get();
    if (position == nullptr) return state.err_pos;
    if (!PyIndex_Check(position)) {
        // The interpreter's own complaint about such a bound (its words
        // differ between versions).
        Ref slice = check(PySlice_New(nullptr, position, nullptr));
        Py_ssize_t start, stop, step;
        check_status(PySlice_Unpack(slice.get(), &start, &stop, &step));
        raise_string(PyExc_TypeError, "slice indices must be integers or have an __index__ method");
    }
    return check_size(PyNumber_AsSsize_t(position, nullptr));
}

// Whether `failure` is scanstring's complaint that no double quote follows:
// a json.JSONDecodeError (looked up now) whose message says so.
bool is_unterminated_string(const CaughtError& failure) {
    if (!is_decode_failure(failure)) return false;
    Ref msg = getattr(failure.value(), names.msg);
    Ref same = check(PyObject_RichCompare(msg.get(), constants.unterminated_string, Py_EQ));
    return truth(same.get());
}

// The segment repair at the failure position: the bad value becomes null and
// an error-log entry is appended. A failure not right after a colon is raised
// again instead. The bad segment runs to the next double quote; when none
// follows in the buffered text, to its end if the input is exhausted, and
// otherwise more text is needed first: false, and nothing is changed.
bool repair_segment(PyObject* self, ParserState& state, CaughtError& error) {
    const Py_ssize_t err_pos = err_pos_index(state);
    Ref remain = state.window.text();
    Ref before = head(remain.get(), err_pos);
    Ref stripped = check(PyObject_CallMethodNoArgs(before.get(), names.strip));
    Py_ssize_t n = length(stripped.get());
    if (n == 0 || at(stripped.get(), n - 1) != ':') error.reraise();
    Ref scanstring = module_global(names.scanstring);
    Ref rest = tail(remain.get(), err_pos);
    Ref err_seg;
    Py_ssize_t err_offset;
    try {
        Ref scanned = call(scanstring.get(), {rest.get(), constants.zero, Py_True});
        Ref end;
        unpack2(scanned.get(), err_seg, end);
        err_offset = as_index(end.get());
    } catch (PyErrorSet&) {
        CaughtError failure = CaughtError::fetch();
        {
            HandledException handling{failure.value()};
            if (!is_unterminated_string(failure)) failure.reraise();
        }
        if (!state.eof) return false;
        // The bad value is the last one: the segment is the rest of the text,
        // ended by a double quote just past it.
        err_seg = std::move(rest);
        err_offset = add_clipped(length(err_seg.get()), 1);
    }
    Ref err_seg_o =
        check(PyObject_CallMethodOneArg(err_seg.get(), names.rstrip, constants.trimmed));
    Ref prefix = head(remain.get(), err_pos);
    Py_ssize_t trimmed =
        check_size(PyObject_Size(err_seg.get())) - check_size(PyObject_Size(err_seg_o.get()));
    Ref suffix = tail(remain.get(), add_clipped(add_clipped(err_pos, err_offset), -trimmed - 1));

    Ref error_log = getattr(self, names.error_log);
    Ref append = getattr(error_log.get(), names.append);
    Ref entry = check(PyDict_New());
    Ref no = check(PyLong_FromSsize_t(state.acknowledged + 1));
    check_status(PyDict_SetItemString(entry.get(), "no", no.get()));
    Ref info_1 = check(PyObject_Str(error.value()));
    check_status(PyDict_SetItemString(entry.get(), "info_1", info_1.get()));
    check_status(PyDict_SetItemString(entry.get(), "info_2", err_seg.get()));
    check_status(PyDict_SetItemString(entry.get(), "info_3", constants.null_text));
    Ref context = check(PyNumber_Add(prefix.get(), err_seg.get()));
    Ref suffix_start = head(suffix.get(), context_length);
    Ref info_4 = check(PyNumber_Add(context.get(), suffix_start.get()));
    check_status(PyDict_SetItemString(entry.get(), "info_4", info_4.get()));
    call(append.get(), {entry.get()});

    Ref patched = check(PyUnicode_Concat(prefix.get(), constants.null_text));
    Ref repaired = check(PyUnicode_Concat(patched.get(), suffix.get()));
    state.window.assign(repaired.get());
    state.move_scan_to(state.idx);
    return true;
}

// A failure position idx + e.pos, as the interpreter adds them: an index when
// that is an int within the machine's range, otherwise the object the
// addition gives (a float, a huge int, ...).
struct Position {
    Py_ssize_t index = 0;
    Ref object;
};

Position failure_position(const ParserState& state, PyObject* pos) {
    Position p;
    if (PyLong_CheckExact(pos)) {
        int overflow = 0;
        const long long offset = PyLong_AsLongLongAndOverflow(pos, &overflow);
        if (offset == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow == 0 && offset >= PY_SSIZE_T_MIN && offset <= PY_SSIZE_T_MAX &&
            !__builtin_add_overflow(state.idx, static_cast<Py_ssize_t>(offset), &p.index))
            return p;
    }
    Ref idx = check(PyLong_FromSsize_t(state.idx));
    p.object = check(PyNumber_Add(idx.get(), pos));
    if (PyLong_CheckExact(p.object.get())) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(p.object.get(), &overflow);
        if (value == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow == 0 && value >= PY_SSIZE_T_MIN && value <= PY_SSIZE_T_MAX) {
            p.index = static_cast<Py_ssize_t>(value);
            p.object = Ref{};
        }
    }
    return p;
}

// `value` (the index, or the object) as an object.
Ref position_object(Py_ssize_t index, PyObject* object) {
    return object != nullptr ? Ref::borrow(object) : check(PyLong_FromSsize_t(index));
}

// The handler of the guarded regions, for the failure in the error indicator.
// A decode failure that more text could change (`more_may_come`: a decode
// attempt while input remains) asks for more text: true. Otherwise the first
// sighting of a failure position is remembered, and the same failure seen
// again is repaired; a repair that needs more text asks for it too. Anything
// that is not a decode failure propagates, and so does whatever fails while the
// failure is handled, with the failure as its context.
bool handle_failure(PyObject* self, ParserState& state, bool more_may_come) {
    CaughtError error = CaughtError::fetch();
    {
        HandledException handling{error.value()};
        if (!is_decode_failure(error)) error.reraise();
        Ref pos = getattr(error.value(), names.pos);
        const Position failure = failure_position(state, pos.get());
        state.open_string = -1;
        if (more_may_come) {
            // More text changes a failed decode only when the failure lies
            // within the last 9 characters (the longest literal) of the
            // buffered text, or is a string that runs on to its end.
            if (failure.object) {
                Ref chars = check(PyLong_FromSsize_t(state.window.chars()));
                Ref ahead = check(PyNumber_Subtract(chars.get(), failure.object.get()));
                Ref nine = check(PyLong_FromLong(9));
                Ref near_end = check(PyObject_RichCompare(ahead.get(), nine.get(), Py_LE));
                if (truth(near_end.get())) return true;
            } else if (failure.index >= state.window.chars() - 9) {
                return true;
            }
            Ref msg = getattr(error.value(), names.msg);
            Ref same = check(PyObject_RichCompare(msg.get(), constants.unterminated_string, Py_EQ));
            if (truth(same.get())) {
                if (!failure.object && failure.index >= 0 && failure.index < state.window.chars())
                    state.open_string =
                        static_cast<Py_ssize_t>(state.window.byte_offset(failure.index));
                return true;
            }
        }
        bool differs;
        if (!failure.object && !state.err_pos_object) {
            differs = state.err_pos != failure.index;
        } else {
            Ref remembered = position_object(state.err_pos, state.err_pos_object.get());
            Ref seen = position_object(failure.index, failure.object.get());
            Ref ne = check(PyObject_RichCompare(remembered.get(), seen.get(), Py_NE));
            differs = truth(ne.get());
        }
        if (differs) {
            state.set_err_pos(failure.index);
            state.err_pos_object = failure.object;
            return false;
        }
        if (!repair_segment(self, state, error)) return true;
    }
    attend_host();
    return false;
}

// `remain[start:start + 1]` is "{", "[" or '"': the element at `start` is an
// array, object or string, whose end its own text shows.
bool starts_with_closed_kind(const ParserState& state, Py_ssize_t start) {
    const Py_ssize_t n = state.window.chars();
    Py_ssize_t i = start;
    if (i < 0) {
        if (i == -1 || i + n < 0) return false;  // an empty slice
        i += n;
    }
    if (i >= n) return false;
    const unsigned char c = state.window.data()[state.window.byte_offset(i)];
    return c == '{' || c == '[' || c == '"';
}

// Whether the element scan finds the end of the value at `start` in the
// buffered text.
bool end_is_buffered(const ParserState& state, Py_ssize_t start) {
    const size_t from = state.window.byte_offset(clamp(start, state.window.chars()));
    ElementEnd scan;
    return scan.feed(state.window.data() + from, state.window.byte_size() - from);
}

// Follows the inside of a JSON string, from just past its opening quote,
// through text that arrives in pieces: whether the decoder would still read it
// as a string that runs on to the end of the text (no closing quote, no
// control character, no bad escape so far).
class OpenString {
public:
    bool feed(const unsigned char* p, const unsigned char* end) {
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

private:
    int pending_ = 0;  // -1 after a backslash; the hex digits still due after \u
    bool open_ = true;
};

// Reads an element's text as JSON, fed piece by piece, each byte once: whether
// everything so far is valid and the element goes on past the end of the text
// (`cut_off`), in which case the interpreter's decoder fails on it within the
// last few characters or on a string that runs on to the end, a failure that
// more text could change. It answers `unsure` where that decoder might fail
// otherwise (nesting deeper than 100 levels, an integer longer than the
// shortest digit limit) and `settled` once the text is complete or invalid.
class ValidPrefix {
public:
    enum class Answer { cut_off, settled, unsure };

    Answer feed(const unsigned char* p, const unsigned char* end) {
        while (p < end && answer_ == Answer::cut_off) {
            // The plain characters of a string and the digits inside a number
            // change nothing but the count of integer digits: taken in runs.
            switch (state_) {
                case State::string:
                    p = string_scan::plain_end(p, end);
                    break;
                case State::number_digits: {
                    const unsigned char* run = p;
                    while (p < end && is_digit(*p)) ++p;
                    digits_ += static_cast<size_t>(p - run);
                    if (digits_ > shortest_digit_limit) answer_ = Answer::unsure;
                    break;
                }
                case State::number_fraction:
                case State::number_exponent:
                    while (p < end && is_digit(*p)) ++p;
                    break;
                default:
                    break;
            }
            if (p == end || answer_ != Answer::cut_off) break;
            step(*p++);
        }
        return answer_;
    }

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

    void settle() { answer_ = Answer::settled; }

    void open(char bracket) {
        if (open_.size() >= max_nesting) {
            answer_ = Answer::unsure;
            return;
        }
        open_.push_back(bracket);
        state_ = bracket == '{' ? State::first_key : State::first_item;
    }

    // The end of a value: what follows it belongs to its container.
    void value_done() {
        state_ = State::after_value;
        if (open_.empty()) settle();  // the element is complete
    }

    void start_literal(const char* rest) {
        literal_ = rest;
        state_ = State::literal;
    }

    void start_value(unsigned char c) {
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
                settle();
        }
    }

    // A character after a number: the number has ended before it.
    void after_number(unsigned char c) {
        value_done();
        if (answer_ == Answer::cut_off) step(c);
    }

    void step(unsigned char c) {
        switch (state_) {
            case State::top:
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
                if (c != '"') return settle();
                key_ = true;
                state_ = State::string;
                return;
            case State::colon:
                if (is_space(c)) return;
                if (c != ':') return settle();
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
                return settle();
            case State::string:
                if (c == '"') {
                    if (key_) {
                        state_ = State::colon;
                        return;
                    }
                    return value_done();
                }
                if (c == '\\') state_ = State::escape;
                if (c < 0x20) settle();
                return;
            case State::escape:
                if (c == 'u') {
                    hex_left_ = 4;
                    state_ = State::hex;
                    return;
                }
                if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                    c == 'r' || c == 't') {
                    state_ = State::string;
                    return;
                }
                return settle();
            case State::hex:
                if (!is_digit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f')) return settle();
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
                return settle();
            case State::number_digits:
                if (is_digit(c)) {
                    if (++digits_ > shortest_digit_limit) answer_ = Answer::unsure;
                    return;
                }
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
                if (!is_digit(c)) return settle();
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
                [[fallthrough]];
            case State::number_e_sign:
                if (!is_digit(c)) return settle();
                state_ = State::number_exponent;
                return;
            case State::number_exponent:
                if (is_digit(c)) return;
                return after_number(c);
            case State::literal:
                if (c != static_cast<unsigned char>(*literal_)) return settle();
                if (*++literal_ == '\0') value_done();
                return;
        }
    }

    static constexpr size_t max_nesting = 100;
    static constexpr size_t shortest_digit_limit = 640;
    State state_ = State::top;
    Answer answer_ = Answer::cut_off;
    std::vector<char> open_;
    const char* literal_ = "";
    int hex_left_ = 0;
    size_t digits_ = 0;
    bool key_ = false;
};

// More text for the element at the scan position, after a decode attempt that
// failed in a way more text could change: one text piece, appended after the
// text before the scan position has been dropped; nothing is dropped when no
// piece comes. Where the next attempt would fail in such a way again, the next
// piece is taken at once instead, so that a long element costs a few decode
// attempts, not one per piece: while a string that the failed attempt found
// running on to the end of the buffered text still runs on, and, for an array
// or object, while its text is valid JSON cut off by the end of the buffered
// text.
void take_more_text(PyObject* self, PyObject* file_obj, ParserState& state, Local& held) {
    state.long_elements = true;
    if (state.idx != 0) state.element_scan_kept = false;
    OpenString string;
    bool runs_on = state.open_string >= 0;
    if (runs_on) {
        const unsigned char* quote = state.window.data() + state.open_string;
        runs_on = quote >= state.window.data() + state.idx_bytes && quote < state.window.end() &&
                  string.feed(quote + 1, state.window.end());
    }
    state.open_string = -1;
    ValidPrefix valid;
    bool cut_off = state.idx >= 0 && state.idx < state.window.chars() &&
                   (state.char_at_scan() == '{' || state.char_at_scan() == '[') &&
                   valid.feed(state.window.data() + state.idx_bytes, state.window.end()) ==
                       ValidPrefix::Answer::cut_off;
    for (;;) {
        const size_t before = state.window.byte_size() - state.idx_bytes;
        const Taken got = take_piece_or_hold(self, file_obj, state, held);
        if (got == Taken::failure) return;
        attend_host();
        if (got == Taken::end) {
            state.eof = true;
            return;
        }
        state.restart_window();
        const unsigned char* fresh = state.window.data() + before;
        runs_on = runs_on && string.feed(fresh, state.window.end());
        cut_off = cut_off && valid.feed(fresh, state.window.end()) == ValidPrefix::Answer::cut_off;
        if (!runs_on && !cut_off) return;
    }
}

Body record_parser(Frame& frame, PyObject* self, PyObject* file_obj) {
    call(getattr(file_obj, names.seek).get(), {constants.one});
    ParserState state{frame};
    ElementDecoder native;
    Local record{frame};
    // An input failure met while taking a text piece is held: the text already
    // buffered is read first, and the failure is raised when more is needed.
    Local held{frame};
    bool took_more = false;
    for (;;) {
        // The kept scan for an element's end lasts from taking more text for
        // it to the next decode attempt.
        if (!took_more) state.element_scan_kept = false;
        took_more = false;
        // The refill: more than 64 KiB of text ahead of the scan position.
        while (!state.eof && !held && state.idx >= state.limit - refill_threshold) {
            const Taken got = take_piece_or_hold(self, file_obj, state, held);
            if (got == Taken::failure) break;
            if (got == Taken::piece)
                state.restart_window();
            else
                state.eof = true;
            attend_host();
        }

        // Guarded: the end test, one whitespace step or one decode attempt.
        bool used_up = false;
        bool take_more = false;
        Py_ssize_t start = 0;
        try {
            const Py_ssize_t n = state.window.chars();
            if (n == 0 || (state.idx < n && state.char_at_scan() == ']')) {
                if (!held) co_return;
                used_up = true;
            } else if (state.idx < n && is_skipped(state.char_at_scan())) {
                state.step_over_char();
                continue;
            } else if (state.idx >= n && held) {
                used_up = true;
            } else {
                start = state.idx;
                take_more = decode_element(self, state, native, record) == Decoded::cut_off;
            }
        } catch (PyErrorSet&) {
            take_more = handle_failure(self, state, !state.eof);
            if (!take_more) continue;
        }

        if (!used_up && !take_more && state.idx >= state.window.chars() && !state.eof) {
            if (!starts_with_closed_kind(state, start) && !end_is_buffered(state, start)) {
                // A number or literal that runs up to the end of the buffered
                // text may go on in the next piece: read it again with more.
                state.move_scan_to(start);
                take_more = true;
            } else if (!held) {
                // The element ends where the buffered text ends: one more
                // piece shows what follows it.
                const Taken got = take_piece_or_hold(self, file_obj, state, held);
                if (got != Taken::failure) attend_host();
                if (got == Taken::piece)
                    state.restart_window();
                else if (got == Taken::end)
                    state.eof = true;
            }
        }

        if (!used_up && !take_more) {
            // Guarded: the step past the element and the wait after it.
            try {
                if (state.idx >= state.window.chars()) {
                    state.window.clear();
                    state.idx = 1;
                    state.idx_bytes = 0;
                } else if (state.char_at_scan() == ',') {
                    state.step_over_char();
                } else if (state.char_at_scan() == ']') {
                    co_yield record.get();
                    ++state.acknowledged;
                    used_up = true;
                }
                if (!used_up) {
                    co_yield record.get();
                    ++state.acknowledged;
                    state.set_err_pos(state.idx);
                }
            } catch (PyErrorSet&) {
                // Thrown in while the consumer held the record.
                take_more = handle_failure(self, state, false);
            }
            if (!used_up && !take_more) continue;
            if (used_up && !held) co_return;
        }
        if (held) raise_held(held);
        take_more_text(self, file_obj, state, held);
        took_more = true;
    }
}

}  // namespace

PyObject* coder_io_to_record(PyObject* const* args) {
    return new_generator(
        names.io_to_record, qualnames.io_to_record,
        [](Frame& frame, PyObject* const* a) { return record_parser(frame, a[0], a[1]); },
        {args[0], args[1]});
}

}  // namespace coder
