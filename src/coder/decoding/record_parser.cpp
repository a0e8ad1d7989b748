// The segmented record parser: skips the opening bracket by position, keeps
// more than 64 KiB of text ahead of its scan position, decodes one array
// element at a time with the instance's decoder and steps over the comma that
// follows it. A member value that is missing or not valid JSON is replaced by
// null (a segment repair, segment_repair.cpp) and logged in the instance's
// error log.
// Twin in the model (tests/model_coder.py): Coder.io_to_record, with
// _take_piece and Coder._take_more_text.
#include "coder/decoding/record_parser.hpp"

#include "coder/decoding/block_reader.hpp"
#include "coder/decoding/default_decoder.hpp"
#include "coder/decoding/element_decoder.hpp"
#include "coder/decoding/kept_lookups.hpp"
#include "coder/decoding/utf8.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder::record_parsing {

namespace {

constexpr Py_ssize_t refill_threshold = 65536;
// How much of a long element the native decoder reads again when it goes on
// with each new piece, at most, before the element's end is left to the
// checks that read each piece once.
constexpr size_t long_tail = 65536;

// The input failure the parser holds while it reads the text already buffered:
// kept in the generator body's frame, where the garbage collector sees it.
using HeldFailure = BasicCaughtError<Local>;

bool is_skipped(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r';
}

// The next text piece, appended to the window after the text before the scan
// position has been dropped; false (and nothing dropped) at the end of the
// input. The piece comes from a fresh block reader looked up through the
// instance, first value only; the class's own block reader is run natively.
bool read_piece(PyObject* self, PyObject* file_obj, ParserState& state) {
    Ref io_to_utf8 = getattr(self, names.io_to_utf8);
    if (is_default_block_reader(io_to_utf8.get())) {
        PieceReader reader;
        if (!reader.fill(file_obj)) return false;
        const std::string_view piece = reader.bytes();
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
Taken take_piece(PyObject* self, PyObject* file_obj, ParserState& state, HeldFailure& held) {
    try {
        return read_piece(self, file_obj, state) ? Taken::piece : Taken::end;
    } catch (PyErrorSet&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
            throw;
        held.hold(CaughtError::fetch());
        return Taken::failure;
    }
}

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
// text: it needs more. Remembers where the interpreter's decoder fails on it (a
// string running on to the end fails at its opening quote).
Outcome needs_more(ParserState& state, const ElementDecoder& native) {
    const unsigned char* quote = native.cut_string();
    state.open_string = quote != nullptr ? quote - state.window.data() : -1;
    return Outcome::needs_more;
}

// Decodes the element at the scan position with the instance's decoder and
// moves the scan position past it. The class's own default decoder is run
// natively on the window's bytes; whatever the native decoder does not vouch
// for goes to the real decoder. One answer short-cuts the real decoder: valid
// text cut off by the end of the buffered text while input remains is an
// element that more text may complete (the real decoder would only fail on it,
// within the last few characters or on a string running to the end). What the
// native decoder built of such an element is kept, and the next attempt on it
// goes on from there, so that a long element is read once, however many
// pieces it spans.
// Gives `complete` (the element in `record`) or `needs_more`. The decoder is
// looked up through the instance at every element (`decoder_lookup`).
Outcome decode_element(PyObject* self, ParserState& state, ElementDecoder& native, Local& record,
                       KeptAttribute& decoder_lookup) {
    PyObject* decoder = decoder_lookup.get(self, names.decoder);
    const bool go_on = state.partial_kept && state.idx_bytes == state.partial_at;
    const bool finished = state.finished && state.idx_bytes == state.partial_at;
    state.partial_kept = false;
    state.finished = false;
    if (state.idx >= 0 && state.idx <= state.window.chars() &&
        default_decoder.is_default(decoder)) {
        const unsigned char* begin = state.window.data() + state.idx_bytes;
        const unsigned char* stop = nullptr;
        Ref value;
        if (finished) {
            // Finished while more text was taken for it.
            value = Ref::steal(record.release());
            stop = begin + state.finished_bytes;
        } else {
            value = native.decode(begin, state.window.end(), stop, go_on);
        }
        if (value) {
            const size_t used = static_cast<size_t>(stop - begin);
            record = std::move(value);
            state.idx += static_cast<Py_ssize_t>(utf8::count_chars(begin, used));
            state.idx_bytes += used;
            return Outcome::complete;
        }
        if (native.failure() == Outcome::needs_more && !state.eof &&
            default_decoder.decode_error != nullptr &&
            would_catch_as_decode_failure(default_decoder.decode_error)) {
            state.partial_kept = true;
            state.partial_at = state.idx_bytes;
            return needs_more(state, native);
        }
    }
    real_decode(decoder, state, record);
    return Outcome::complete;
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
    return scan.feed(state.window.data() + from, state.window.byte_size() - from) ==
           Outcome::complete;
}

// More text for the element at the scan position, after a decode attempt that
// failed in a way more text could change: one text piece, appended after the
// text before the scan position has been dropped; nothing is dropped when no
// piece comes. Where the next attempt would fail in such a way again, the next
// piece is taken at once instead, so that a long element costs a few decode
// attempts, not one per piece: while a string that the failed attempt found
// running on to the end of the buffered text still runs on, and, for an array
// or object, while its text is valid JSON cut off by the end of the buffered
// text. For an array or object that the native decoder is building, the
// decoder itself, going on with each piece, tells that (within the limits of
// within_prefix_check, past which the prefix check reads the text so far), and
// the element is finished as its last piece arrives.
void take_more_text(PyObject* self, PyObject* file_obj, ParserState& state, HeldFailure& held,
                    ElementDecoder& native, Local& record) {
    const bool container = state.idx >= 0 && state.idx < state.window.chars() &&
                           (state.char_at_scan() == '{' || state.char_at_scan() == '[');
    // The string's opening quote, counted from the element's start.
    Py_ssize_t quote_at = -1;
    if (state.open_string >= 0) {
        const unsigned char* quote = state.window.data() + state.open_string;
        if (quote >= state.window.data() + state.idx_bytes && quote < state.window.end())
            quote_at = quote - (state.window.data() + state.idx_bytes);
    }
    state.open_string = -1;
    OpenString string;
    bool runs_on = false;
    ValidPrefix valid;
    bool valid_so_far = false;
    // The two checks, over the element's text so far.
    auto check_from_start = [&] {
        const unsigned char* element = state.window.data() + state.idx_bytes;
        runs_on = quote_at >= 0 && string.feed(element + quote_at + 1, state.window.end());
        valid_so_far = container && valid.feed(element, state.window.end()) == Outcome::needs_more;
    };
    bool building = container && state.partial_kept && native.within_prefix_check();
    if (!building) check_from_start();
    for (;;) {
        const size_t before = state.window.byte_size() - state.idx_bytes;
        const Taken got = take_piece(self, file_obj, state, held);
        if (got == Taken::failure) return;
        attend_host_within_record();
        if (got == Taken::end) {
            state.eof = true;
            return;
        }
        state.restart_window();
        state.partial_at = 0;
        const unsigned char* fresh = state.window.data() + before;
        if (building) {
            const unsigned char* stop = nullptr;
            Ref value = native.decode(state.window.data(), state.window.end(), stop, true);
            if (value) {
                record = std::move(value);
                state.partial_kept = false;
                state.finished = true;
                state.finished_bytes = static_cast<size_t>(stop - state.window.data());
                return;
            }
            if (native.failure() == Outcome::needs_more && native.within_prefix_check() &&
                state.window.byte_size() - state.idx_bytes - native.resume_offset() <= long_tail)
                continue;
            // Past what the decoder can tell, or a long stretch without a comma
            // to go on from (a long string, say), which each new piece would
            // have it read again: the checks read the text so far, then each
            // new piece once, and the decode goes on when the element is whole.
            state.partial_kept = native.failure() == Outcome::needs_more;
            building = false;
            quote_at = native.cut_string() != nullptr && state.partial_kept
                           ? native.cut_string() - (state.window.data() + state.idx_bytes)
                           : -1;
            check_from_start();
        } else {
            runs_on = runs_on && string.feed(fresh, state.window.end());
            if (valid_so_far)
                valid_so_far = valid.feed(fresh, state.window.end()) == Outcome::needs_more;
        }
        if (!runs_on && !valid_so_far) return;
    }
}

Body record_parser(Frame& frame, PyObject* self, PyObject* file_obj) {
    call(getattr(file_obj, names.seek).get(), {constants.one});
    ParserState state{frame};
    ElementDecoder native;
    Local record{frame};
    // An input failure met while taking a text piece is held: the text already
    // buffered is read first, and the failure is raised when more is needed.
    HeldFailure held{frame};
    KeptAttribute decoder_lookup{frame};
    bool took_more = false;
    for (;;) {
        // What the native decoder keeps of an element lasts from taking more
        // text for it to the next decode attempt.
        if (!took_more) {
            state.partial_kept = false;
            state.finished = false;
        }
        took_more = false;
        // The refill: more than 64 KiB of text ahead of the scan position.
        while (!state.eof && !held && state.idx >= state.limit - refill_threshold) {
            const Taken got = take_piece(self, file_obj, state, held);
            if (got == Taken::failure) break;
            if (got == Taken::piece)
                state.restart_window();
            else
                state.eof = true;
            attend_host_within_record();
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
                take_more = decode_element(self, state, native, record, decoder_lookup) ==
                            Outcome::needs_more;
            }
        } catch (PyErrorSet&) {
            take_more = decode_failure(self, state, !state.eof) == Outcome::needs_more;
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
                const Taken got = take_piece(self, file_obj, state, held);
                if (got != Taken::failure) attend_host_within_record();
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
                    ++state.cnt;
                    used_up = true;
                }
                if (!used_up) {
                    co_yield record.get();
                    ++state.cnt;
                    state.set_err_pos(state.idx);
                }
            } catch (PyErrorSet&) {
                // Thrown in while the consumer held the record.
                take_more = decode_failure(self, state, false) == Outcome::needs_more;
            }
            if (!used_up && !take_more) continue;
            if (used_up && !held) co_return;
        }
        // The held input failure: the same object, with its traceback.
        if (held) held.reraise();
        take_more_text(self, file_obj, state, held, native, record);
        took_more = true;
    }
}

}  // namespace

}  // namespace coder::record_parsing

namespace coder {

PyObject* coder_io_to_record(PyObject* const* args) {
    return new_generator(names.io_to_record, qualnames.io_to_record,
                         [](Frame& frame, PyObject* const* a) {
                             return record_parsing::record_parser(frame, a[0], a[1]);
                         },
                         {args[0], args[1]});
}

}  // namespace coder
