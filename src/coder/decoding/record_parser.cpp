// The segmented record parser: skips the opening bracket by position, keeps
// more than 64 KiB of text ahead of its scan position, decodes one array
// element at a time with the instance's decoder and steps over the comma that
// follows it. A member value that is missing or not valid JSON is replaced by
// null (a segment repair) and logged in the instance's error log.
#include "coder/decoding/decoding.hpp"
#include "coder/decoding/element_end.hpp"
#include "coder/generator.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

constexpr Py_ssize_t refill_threshold = 65536;
constexpr Py_ssize_t context_length = 64;

Py_ssize_t length(PyObject* text) { return PyUnicode_GET_LENGTH(text); }
Py_UCS4 at(PyObject* text, Py_ssize_t i) { return PyUnicode_READ_CHAR(text, i); }
bool is_skipped(Py_UCS4 c) { return c == ' ' || c == '\n' || c == '\r'; }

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

Py_ssize_t as_index(PyObject* value) {
    Py_ssize_t i = PyNumber_AsSsize_t(value, PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return i;
}

// The text a block reader handed out, checked to be text.
void require_text(PyObject* line, PyObject* remain) {
    if (PyUnicode_Check(line)) return;
    Ref joined = check(PyNumber_Add(remain, line));  // the interpreter's own complaint
    PyErr_Format(PyExc_TypeError, "a text piece must be str, not %.200s", Py_TYPE(line)->tp_name);
    throw PyErrorSet{};
}

// The next text piece: the first value of a fresh block reader, looked up
// through the instance; the block reader is dropped at once.
Ref take_piece(PyObject* self, PyObject* file_obj) {
    Ref io_to_utf8 = getattr(self, names.io_to_utf8);
    Ref reader = call(io_to_utf8.get(), {file_obj});
    Ref line = next_value(reader.get());
    if (!line) {
        PyErr_SetNone(PyExc_StopIteration);
        throw PyErrorSet{};
    }
    return line;
}

// The buffered text after a refill: the text from the scan position on,
// followed by the new text.
Ref refilled(PyObject* remain, Py_ssize_t idx, PyObject* more) {
    Ref rest = tail(remain, idx);
    require_text(more, rest.get());
    return check(PyUnicode_Concat(rest.get(), more));
}

// Decodes the element at the scan position with the instance's decoder.
void decode_element(PyObject* self, PyObject* remain, Py_ssize_t idx, Local& record,
                    Py_ssize_t& offset) {
    Ref decoder = getattr(self, names.decoder);
    Ref raw_decode = getattr(decoder.get(), names.raw_decode);
    Ref text = tail(remain, idx);
    Ref result = call(raw_decode.get(), {text.get(), constants.zero});
    Ref value, end;
    unpack2(result.get(), value, end);
    record = std::move(value);
    offset = as_index(end.get());
}

// Whether a failure caught in the guarded region is a decode failure: an
// instance of json.JSONDecodeError, looked up now.
bool is_decode_failure(const CaughtError& error) {
    Ref json = module_global(names.json);
    Ref decode_error = getattr(json.get(), names.JSONDecodeError);
    return error.is_instance_of(decode_error.get());
}

struct ParserState {
    Local& remain;
    bool& eof;
    Py_ssize_t& idx;
    Py_ssize_t& err_pos;
    Py_ssize_t& limit;
};

// An element that does not end inside the buffered text while input remains
// is longer than the window, not broken: take text pieces until its end has
// arrived (or the input ends), then go on as after a refill. The scan for the
// end carries its state from piece to piece, so each character is scanned once.
bool take_rest_of_element(PyObject* self, PyObject* file_obj, ParserState s) {
    ElementEnd scan;
    if (scan.feed(s.remain.get(), s.idx, length(s.remain.get()))) return false;
    Ref pieces = check(PyList_New(0));
    for (;;) {
        Ref line = take_piece(self, file_obj);
        attend_host();
        if (!truth(line.get())) {
            s.eof = true;
            break;
        }
        require_text(line.get(), constants.empty_str);
        check_status(PyList_Append(pieces.get(), line.get()));
        if (scan.feed(line.get(), 0, length(line.get()))) break;
    }
    Ref more = check(PyUnicode_Join(constants.empty_str, pieces.get()));
    s.remain = refilled(s.remain.get(), s.idx, more.get());
    s.idx = 0;
    s.err_pos = 0;
    s.limit = length(s.remain.get());
    return true;
}

// An element that ends exactly at the end of the buffered text while input
// remains: take the next piece, so that the step over "," or "]" sees the
// text that follows.
void take_text_after_element(PyObject* self, PyObject* file_obj, ParserState s) {
    try {
        Ref line = take_piece(self, file_obj);
        attend_host();
        if (!truth(line.get())) {
            s.eof = true;
            return;
        }
        s.remain = refilled(s.remain.get(), s.idx, line.get());
        s.idx = 0;
        s.err_pos = 0;
        s.limit = length(s.remain.get());
    } catch (PyErrorSet&) {
        throw PyErrorUnguarded{};
    }
}

// The segment repair at the failure position: the bad value becomes null and
// an error-log entry is appended. A failure not right after a colon is raised
// again instead.
void repair_segment(PyObject* self, Local& remain, Py_ssize_t err_pos, Py_ssize_t cnt,
                    CaughtError& error) {
    Ref before = head(remain.get(), err_pos);
    Ref stripped = check(PyObject_CallMethodNoArgs(before.get(), names.strip));
    Py_ssize_t n = length(stripped.get());
    if (n == 0 || at(stripped.get(), n - 1) != ':') {
        error.restore();
        throw PyErrorSet{};
    }
    Ref scanstring = module_global(names.scanstring);
    Ref rest = tail(remain.get(), err_pos);
    Ref scanned = call(scanstring.get(), {rest.get(), constants.zero, Py_True});
    Ref err_seg, end;
    unpack2(scanned.get(), err_seg, end);
    Py_ssize_t err_offset = as_index(end.get());
    Ref err_seg_o = check(PyObject_CallMethodOneArg(err_seg.get(), names.rstrip, constants.trimmed));
    Ref prefix = head(remain.get(), err_pos);
    Py_ssize_t trimmed = check_size(PyObject_Size(err_seg.get())) -
                         check_size(PyObject_Size(err_seg_o.get()));
    Ref suffix = tail(remain.get(), err_pos + err_offset - trimmed - 1);
    Ref patched = check(PyUnicode_Concat(prefix.get(), constants.null_text));
    remain = check(PyUnicode_Concat(patched.get(), suffix.get()));

    Ref error_log = getattr(self, names.error_log);
    Ref append = getattr(error_log.get(), names.append);
    Ref entry = check(PyDict_New());
    Ref no = check(PyLong_FromSsize_t(cnt + 1));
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

Body record_parser(Frame& frame, PyObject* self, PyObject* file_obj) {
    call(getattr(file_obj, names.seek).get(), {constants.one});
    Local remain{frame, Ref::borrow(constants.empty_str)};
    Local record{frame};
    bool eof = false;
    Py_ssize_t idx = 0, offset = 0, err_pos = 0, limit = 0, cnt = 0;
    ParserState state{remain, eof, idx, err_pos, limit};
    for (;;) {
        while (!eof && limit - idx <= refill_threshold) {
            Ref line = take_piece(self, file_obj);
            if (!truth(line.get())) {
                eof = true;
            } else {
                remain = refilled(remain.get(), idx, line.get());
                idx = 0;
                err_pos = 0;
                limit = length(remain.get());
            }
            attend_host();
        }
        bool decoding = false;
        try {
            const Py_ssize_t n = length(remain.get());
            if (n == 0 || (idx < n && at(remain.get(), idx) == ']')) co_return;
            if (idx < n && is_skipped(at(remain.get(), idx))) {
                ++idx;
                continue;
            }
            decoding = true;
            decode_element(self, remain.get(), idx, record, offset);
            decoding = false;
            idx += offset;
            if (idx >= length(remain.get()) && !eof) take_text_after_element(self, file_obj, state);
            if (idx >= length(remain.get())) {
                remain = Ref::borrow(constants.empty_str);
                idx = 1;
            } else if (at(remain.get(), idx) == ',') {
                ++idx;
            } else if (at(remain.get(), idx) == ']') {
                co_yield record.get();
                ++cnt;
                co_return;
            }
            co_yield record.get();
            ++cnt;
            err_pos = idx;
        } catch (PyErrorUnguarded&) {
            throw;
        } catch (PyErrorSet&) {
            CaughtError error = CaughtError::fetch();
            if (!is_decode_failure(error)) {
                error.restore();
                throw PyErrorSet{};
            }
            if (decoding && !eof && take_rest_of_element(self, file_obj, state)) continue;
            Ref pos = getattr(error.value(), names.pos);
            Py_ssize_t failure = idx + as_index(pos.get());
            if (err_pos != failure) {
                err_pos = failure;
                continue;
            }
            repair_segment(self, remain, err_pos, cnt, error);
            attend_host();
        }
    }
}

}  // namespace

PyObject* coder_io_to_record(PyObject* const* args) {
    return guard(
        [&] {
            return check(new_generator(names.io_to_record, qualnames.io_to_record,
                                       [](Frame& frame, PyObject* const* a) {
                                           return record_parser(frame, a[0], a[1]);
                                       },
                                       {args[0], args[1]}))
                .release();
        },
        static_cast<PyObject*>(nullptr));
}

}  // namespace coder
