// The record parser's handling of decode failures and its segment repair.
// Twin in the model (tests/model_coder.py): Coder._decode_failure and
// Coder._repair_segment.
//
// A decode failure that more text could change asks for more text; otherwise
// the first sighting of a failure position is remembered, and the same
// failure seen again is repaired: a member value that is missing or not valid
// JSON is replaced by null and an error-log entry is appended.
#include "coder/decoding/record_parser.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder::record_parsing {

namespace {

constexpr Py_ssize_t context_length = 64;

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
// otherwise more text is needed first: `needs_more`, and nothing is changed.
// `complete` once the segment is repaired.
Outcome repair_segment(PyObject* self, ParserState& state, CaughtError& error) {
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
        if (!state.eof) return Outcome::needs_more;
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
    Ref no = check(PyLong_FromSsize_t(state.cnt + 1));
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
    return Outcome::complete;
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

}  // namespace

// The handler of the guarded regions, for the failure in the error indicator.
// A decode failure that more text could change (`more_may_come`: a decode
// attempt while input remains) asks for more text: `needs_more`. Otherwise the
// first sighting of a failure position is remembered, and the same failure
// seen again is repaired (`complete`: the element is read again); a repair
// that needs more text asks for it too. Anything
// that is not a decode failure propagates, and so does whatever fails while the
// failure is handled, with the failure as its context.
Outcome decode_failure(PyObject* self, ParserState& state, bool more_may_come) {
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
                if (truth(near_end.get())) return Outcome::needs_more;
            } else if (failure.index >= state.window.chars() - 9) {
                return Outcome::needs_more;
            }
            Ref msg = getattr(error.value(), names.msg);
            Ref same = check(PyObject_RichCompare(msg.get(), constants.unterminated_string, Py_EQ));
            if (truth(same.get())) {
                if (!failure.object && failure.index >= 0 && failure.index < state.window.chars())
                    state.open_string =
                        static_cast<Py_ssize_t>(state.window.byte_offset(failure.index));
                return Outcome::needs_more;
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
            return Outcome::complete;
        }
        if (repair_segment(self, state, error) == Outcome::needs_more) return Outcome::needs_more;
    }
    attend_host();
    return Outcome::complete;
}

// json.JSONDecodeError, looked up now on the module-level json.
Ref json_decode_error() {
    Ref json = module_global(names.json);
    return getattr(json.get(), names.JSONDecodeError);
}

}  // namespace coder::record_parsing
