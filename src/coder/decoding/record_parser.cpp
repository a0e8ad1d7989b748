// The segmented record parser: skips the opening bracket by position, keeps
// more than 64 KiB of text ahead of its scan position, decodes one array
// element at a time with the instance's decoder and steps over the comma that
// follows it. A member value that is missing or not valid JSON is replaced by
// null (a segment repair) and logged in the instance's error log.
#include "coder/decoding/decoding.hpp"
#include "coder/decoding/element_decoder.hpp"
#include "coder/decoding/element_end.hpp"
#include "coder/decoding/text_window.hpp"
#include "coder/decoding/utf8.hpp"
#include "coder/generator.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

constexpr Py_ssize_t refill_threshold = 65536;
constexpr Py_ssize_t context_length = 64;
// The interpreter converts no longer decimal integer when its digit limit is
// at its lowest setting (other than off).
constexpr size_t shortest_digit_limit = 640;

Py_ssize_t length(PyObject* text) {
    return PyUnicode_GET_LENGTH(text);
}
Py_UCS4 at(PyObject* text, Py_ssize_t i) {
    return PyUnicode_READ_CHAR(text, i);
}
bool is_bare_value(unsigned char first) {
    return first != '{' && first != '[' && first != '"';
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

// The parser's positions. `idx_bytes` follows `idx` (the scan position, in
// characters) as a byte offset into the window whenever 0 <= idx <= length.
struct Scan {
    TextWindow window;
    bool eof = false;
    Py_ssize_t idx = 0;
    size_t idx_bytes = 0;
    Py_ssize_t err_pos = 0;
    Py_ssize_t limit = 0;
    Py_ssize_t cnt = 0;
    bool long_elements = false;  // an element has needed more than the window

    // The character at the scan position, as the interpreter indexes a str
    // (negative positions count from the end); only ASCII characters are ever
    // compared, so any other character reads as 0x80.
    unsigned char char_at_scan() const {
        Py_ssize_t n = window.chars();
        if (idx >= 0 && idx < n) return window.data()[idx_bytes];
        Py_ssize_t i = idx < 0 ? idx + n : idx;
        if (i < 0 || i >= n) {
            PyErr_SetString(PyExc_IndexError, "string index out of range");
            throw PyErrorSet{};
        }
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
        err_pos = 0;
        limit = window.chars();
    }
};

// The next text piece, appended to the window after the text before the scan
// position has been dropped; false (and nothing dropped) at the end of the
// input. The piece comes from a fresh block reader looked up through the
// instance, first value only; the class's own block reader is run natively.
bool take_piece(PyObject* self, PyObject* file_obj, Scan& s) {
    Ref io_to_utf8 = getattr(self, names.io_to_utf8);
    if (is_default_block_reader(io_to_utf8.get())) {
        PieceReader reader;
        if (!reader.fill(file_obj)) return false;
        const std::string& piece = reader.bytes();
        s.drop_before_scan();
        s.window.append(piece.data(), piece.size(),
                        static_cast<Py_ssize_t>(utf8::count_chars(
                            reinterpret_cast<const unsigned char*>(piece.data()), piece.size())));
        return true;
    }
    Ref line;
    {
        Ref reader = call(io_to_utf8.get(), {file_obj});
        line = next_value(reader.get());
        if (!line) {
            PyErr_SetNone(PyExc_StopIteration);
            throw PyErrorSet{};
        }
    }
    if (!truth(line.get())) return false;
    if (PyUnicode_CheckExact(line.get())) {
        s.drop_before_scan();
        s.window.append_text(line.get());
        return true;
    }
    // Anything else is joined the way the interpreter's + joins it to a str.
    Ref rest = s.idx >= 0 && s.idx <= s.window.chars() ? s.window.text_from(s.idx_bytes)
                                                       : tail(s.window.text().get(), s.idx);
    Ref joined = check(PyNumber_Add(rest.get(), line.get()));
    if (!PyUnicode_Check(joined.get())) {
        PyErr_Format(PyExc_TypeError, "the buffered text must stay a str, not become %.200s",
                     Py_TYPE(joined.get())->tp_name);
        throw PyErrorSet{};
    }
    s.window.assign(joined.get());
    return true;
}

enum class Decoded { element, broken_and_unfinished };

void real_decode(PyObject* decoder, Scan& s, Local& record);

// Decodes the element at the scan position with the instance's decoder and
// moves the scan position past it. The class's own default decoder is run
// natively on the window's bytes; whatever the native decoder does not vouch
// for goes to the real decoder. One answer short-cuts the real decoder: text
// that is not valid JSON, whose element does not end in the buffered text while
// input remains, is an element longer than the window (the real decoder would
// only fail on it with json.JSONDecodeError).
Decoded decode_element(PyObject* self, Scan& s, ElementDecoder& native, Local& record, Ref& decoder,
                       ElementEnd& scan) {
    decoder = getattr(self, names.decoder);
    if (s.idx >= 0 && s.idx <= s.window.chars() && default_decoder.is_default(decoder.get())) {
        const unsigned char* begin = s.window.data() + s.idx_bytes;
        const size_t available = static_cast<size_t>(s.window.end() - begin);
        if (s.long_elements && !s.eof && available > 0 &&
            (*begin == '{' || *begin == '[' || *begin == '"') &&
            default_decoder.decode_error != nullptr) {
            // In a stream of long elements, look for the end first: an array,
            // object or string without its end in the buffered text, nesting
            // no deeper and holding no longer number than the decoder takes
            // in its stride, can only fail to decode.
            const int depth = ElementDecoder::failure_depth_limit();
            if (!scan.feed(begin, available) && depth > 0 &&
                scan.plain(static_cast<size_t>(depth), shortest_digit_limit))
                return Decoded::broken_and_unfinished;
            scan = ElementEnd{};
        }
        const unsigned char* stop = nullptr;
        Ref value = native.decode(begin, s.window.end(), stop);
        if (value) {
            const size_t used = static_cast<size_t>(stop - begin);
            record = std::move(value);
            s.idx += static_cast<Py_ssize_t>(utf8::count_chars(begin, used));
            s.idx_bytes += used;
            return Decoded::element;
        }
        if (native.text_rejected() && !s.eof && default_decoder.decode_error != nullptr) {
            if (!scan.feed(begin, static_cast<size_t>(s.window.end() - begin)))
                return Decoded::broken_and_unfinished;
        }
    }
    real_decode(decoder.get(), s, record);
    return Decoded::element;
}

// raw_decode(remain[idx:], 0) of the decoder, and the scan position moved past
// the element.
void real_decode(PyObject* decoder, Scan& s, Local& record) {
    Ref raw_decode = getattr(decoder, names.raw_decode);
    Ref text = s.idx >= 0 ? s.window.text_from(s.idx_bytes) : tail(s.window.text().get(), s.idx);
    Ref result = call(raw_decode.get(), {text.get(), constants.zero});
    Ref value, end;
    unpack2(result.get(), value, end);
    record = std::move(value);
    s.move_scan_to(add_clipped(s.idx, as_index(end.get())));
}

// Whether a failure caught in the guarded region is a decode failure: an
// instance of json.JSONDecodeError, looked up now.
bool is_decode_failure(const CaughtError& error) {
    Ref json = module_global(names.json);
    Ref decode_error = getattr(json.get(), names.JSONDecodeError);
    return error.is_instance_of(decode_error.get());
}

// The same test for a failure of class `failure_class` that has not been raised.
bool catches_decode_error(PyObject* failure_class) {
    Ref json = module_global(names.json);
    Ref decode_error = getattr(json.get(), names.JSONDecodeError);
    return exception_class_caught_by(failure_class, decode_error.get());
}

// An element that does not end inside the buffered text while input remains
// is longer than the window, not broken: take text pieces until its end has
// arrived (or the input ends), then go on as after a refill. The scan for the
// end carries its state from piece to piece, so each byte is scanned once.
bool take_rest_of_element(PyObject* self, PyObject* file_obj, Scan& s,
                          ElementEnd scan = ElementEnd{}, bool scanned = false) {
    const unsigned char* from = s.window.data() + (s.idx >= 0 ? s.idx_bytes : 0);
    if (!scanned && scan.feed(from, static_cast<size_t>(s.window.end() - from))) return false;
    s.long_elements = true;
    s.drop_before_scan();
    s.restart_window();
    for (;;) {
        size_t before = s.window.byte_size();
        bool more = take_piece(self, file_obj, s);
        attend_host();
        if (!more) {
            s.eof = true;
            break;
        }
        if (scan.feed(s.window.data() + before, s.window.byte_size() - before)) break;
    }
    s.restart_window();
    return true;
}

// An element that ends exactly at the end of the buffered text while input
// remains: take the next piece, so that the step over "," or "]" sees the text
// that follows. Failures here are read failures, not decode failures.
void take_text_after_element(PyObject* self, PyObject* file_obj, Scan& s) {
    try {
        bool more = take_piece(self, file_obj, s);
        attend_host();
        if (!more)
            s.eof = true;
        else
            s.restart_window();
    } catch (PyErrorSet&) {
        throw PyErrorUnguarded{};
    }
}

// The segment repair at the failure position: the bad value becomes null and
// an error-log entry is appended. A failure not right after a colon is raised
// again instead.
void repair_segment(PyObject* self, Scan& s, CaughtError& error) {
    Ref remain = s.window.text();
    Ref before = head(remain.get(), s.err_pos);
    Ref stripped = check(PyObject_CallMethodNoArgs(before.get(), names.strip));
    Py_ssize_t n = length(stripped.get());
    if (n == 0 || at(stripped.get(), n - 1) != ':') {
        error.restore();
        throw PyErrorSet{};
    }
    Ref scanstring = module_global(names.scanstring);
    Ref rest = tail(remain.get(), s.err_pos);
    Ref scanned = call(scanstring.get(), {rest.get(), constants.zero, Py_True});
    Ref err_seg, end;
    unpack2(scanned.get(), err_seg, end);
    Py_ssize_t err_offset = as_index(end.get());
    Ref err_seg_o =
        check(PyObject_CallMethodOneArg(err_seg.get(), names.rstrip, constants.trimmed));
    Ref prefix = head(remain.get(), s.err_pos);
    Py_ssize_t trimmed =
        check_size(PyObject_Size(err_seg.get())) - check_size(PyObject_Size(err_seg_o.get()));
    Ref suffix = tail(remain.get(), add_clipped(add_clipped(s.err_pos, err_offset), -trimmed - 1));
    Ref patched = check(PyUnicode_Concat(prefix.get(), constants.null_text));
    Ref repaired = check(PyUnicode_Concat(patched.get(), suffix.get()));
    s.window.assign(repaired.get());
    s.move_scan_to(s.idx);

    Ref error_log = getattr(self, names.error_log);
    Ref append = getattr(error_log.get(), names.append);
    Ref entry = check(PyDict_New());
    Ref no = check(PyLong_FromSsize_t(s.cnt + 1));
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
}

// The decode step: true with the element in `record`, or false when the
// element turned out longer than the window and more text has been taken
// instead (the real decoder would have failed on it with json.JSONDecodeError,
// and the failure handling takes more text in that case).
bool decode_at_scan(PyObject* self, PyObject* file_obj, Scan& s, ElementDecoder& native,
                    Local& record) {
    Ref decoder;
    ElementEnd scan;
    if (decode_element(self, s, native, record, decoder, scan) == Decoded::element) return true;
    bool caught;
    try {
        caught = catches_decode_error(default_decoder.decode_error);
    } catch (PyErrorSet&) {
        throw PyErrorUnguarded{};
    }
    if (!caught) {
        real_decode(decoder.get(), s, record);  // let the decoder raise it
        return true;
    }
    try {
        take_rest_of_element(self, file_obj, s, std::move(scan), true);
    } catch (PyErrorSet&) {
        throw PyErrorUnguarded{};
    }
    return false;
}

Body record_parser(Frame& frame, PyObject* self, PyObject* file_obj) {
    call(getattr(file_obj, names.seek).get(), {constants.one});
    Scan s;
    ElementDecoder native;
    Local record{frame};
    for (;;) {
        // The refill: more than 64 KiB of text ahead of the scan position.
        while (!s.eof && s.idx >= s.limit - refill_threshold) {
            if (take_piece(self, file_obj, s))
                s.restart_window();
            else
                s.eof = true;
            attend_host();
        }
        bool decoding = false;
        try {
            const Py_ssize_t n = s.window.chars();
            if (n == 0 || (s.idx < n && s.char_at_scan() == ']')) co_return;
            if (s.idx < n && is_skipped(s.char_at_scan())) {
                s.step_over_char();
                continue;
            }
            decoding = true;
            const Py_ssize_t start = s.idx;
            const size_t start_bytes = s.idx_bytes;
            if (!decode_at_scan(self, file_obj, s, native, record)) continue;
            if (s.idx >= s.window.chars() && !s.eof && start >= 0 && start < s.window.chars() &&
                is_bare_value(s.window.data()[start_bytes])) {
                // A number or literal that runs up to the end of the buffered
                // text may go on in the next piece: read it again with more
                // text, like an element longer than the window.
                ElementEnd scan;
                const unsigned char* from = s.window.data() + start_bytes;
                if (!scan.feed(from, static_cast<size_t>(s.window.end() - from))) {
                    s.idx = start;
                    s.idx_bytes = start_bytes;
                    try {
                        take_rest_of_element(self, file_obj, s, std::move(scan), true);
                    } catch (PyErrorSet&) {
                        throw PyErrorUnguarded{};
                    }
                    continue;
                }
            }
            decoding = false;
            if (s.idx >= s.window.chars() && !s.eof) take_text_after_element(self, file_obj, s);
            if (s.idx >= s.window.chars()) {
                s.window.clear();
                s.idx = 1;
                s.idx_bytes = 0;
            } else if (s.char_at_scan() == ',') {
                s.step_over_char();
            } else if (s.char_at_scan() == ']') {
                co_yield record.get();
                ++s.cnt;
                co_return;
            }
            co_yield record.get();
            ++s.cnt;
            s.err_pos = s.idx;
        } catch (PyErrorUnguarded&) {
            throw;
        } catch (PyErrorSet&) {
            CaughtError error = CaughtError::fetch();
            if (!is_decode_failure(error)) {
                error.restore();
                throw PyErrorSet{};
            }
            if (decoding && !s.eof && take_rest_of_element(self, file_obj, s)) continue;
            Ref pos = getattr(error.value(), names.pos);
            Py_ssize_t failure = add_clipped(s.idx, as_index(pos.get()));
            if (s.err_pos != failure) {
                s.err_pos = failure;
                continue;
            }
            repair_segment(self, s, error);
            attend_host();
        }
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
