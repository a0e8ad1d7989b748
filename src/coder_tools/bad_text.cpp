// The walk over text that is not UTF-8 every few bytes (what inflating
// damaged compressed data can run on into), for the stream tools
// (coder_stream.bad_text, whose skip_bad_text_python is its Python twin). A
// module function, `skip_bad_text`, written with the plain C API only:
// nothing here throws, and the loop over the bytes runs without the
// interpreter's lock on a buffer held for the call.
#include "coder_tools/bad_text.hpp"

#include "coder_tools/arguments.hpp"

namespace coder_tools {

namespace {

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// How the strict UTF-8 decoder of the interpreter sees the character that
// starts at `at` (not ASCII): its length when it is valid, or the bad bytes,
// as the decoder reports them: `bad_end` (the end of the longest start of a
// valid character, at least one byte) and `reason` (1: an invalid start
// byte, 2: an invalid continuation byte). 0 when the character is not wholly
// before `limit`, so that bytes after it could decide.
struct Char {
    Py_ssize_t length;
    Py_ssize_t bad_end;
    int reason;
};

Char char_at(const unsigned char* data, Py_ssize_t limit, Py_ssize_t at) {
    unsigned char c = data[at];
    if (c < 0xC2 || c > 0xF4) return {0, at + 1, 1};
    Py_ssize_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (limit - at < 4) return {0, 0, 0};  // (decided once more text is there)
    unsigned char c2 = data[at + 1];
    bool second = continuation(c2);
    if (c == 0xE0) second = second && c2 >= 0xA0;
    if (c == 0xED) second = second && c2 < 0xA0;
    if (c == 0xF0) second = second && c2 >= 0x90;
    if (c == 0xF4) second = second && c2 < 0x90;
    if (!second) return {0, at + 1, 2};
    for (Py_ssize_t i = 2; i < need; ++i) {
        if (!continuation(data[at + i])) return {0, at + i, 2};
    }
    return {need, 0, 0};
}

bool space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

struct Walk {
    Py_ssize_t count = 0;  // dull stretches passed, each ended by bad bytes
    Py_ssize_t chars = 0;  // characters in them
    Py_ssize_t at = 0;     // the start of the first stretch not passed
    Py_ssize_t bad = -1;   // the bad bytes before `at` (when count > 0)
    int reason = 0;
    Py_ssize_t last = -1;  // the last two bytes that are not whitespace, in the stretches passed
    Py_ssize_t prev = -1;
    Py_ssize_t stop_end = -1;  // where the stretch at `at` ends, when it may hold a record
};

// One stretch from `from`: its end (where bad bytes start, the bad bytes'
// end and reason set), or -1 when it does not end with bad bytes before
// `limit` or holds "\u". `candidate` is set when it must be looked at as a
// whole: a '{' stands before a '}' that is followed by the end of the
// stretch, by ']', or by ',' and then '{' or the end of the stretch (a record
// that starts in a stretch ends at such a '}').
Py_ssize_t stretch(const unsigned char* data, Py_ssize_t limit, Py_ssize_t from,
                   Py_ssize_t* bad_end, int* reason, Py_ssize_t* chars, Py_ssize_t* last,
                   Py_ssize_t* prev, bool* candidate) {
    Py_ssize_t i = from;
    Py_ssize_t n = 0;
    bool brace = false;
    // 1: right after a '}' that follows a '{'; 2: after such a '}' and a ','
    int after = 0;
    *candidate = false;
    while (i < limit) {
        unsigned char c = data[i];
        if (c < 0x80) {
            if ((after == 1 && c == ']') || (after == 2 && c == '{')) *candidate = true;
            int next = after == 1 && c == ',' ? 2 : 0;
            if (c == '{') {
                brace = true;
            } else if (c == '}' && brace) {
                next = 1;
            } else if (c == '\\' && i + 1 < limit && data[i + 1] == 'u') {
                return -1;
            }
            after = next;
            if (!space(c)) {
                *prev = *last;
                *last = i;
            }
            ++n;
            ++i;
            continue;
        }
        Char ch = char_at(data, limit, i);
        if (ch.length == 0) {
            if (ch.reason == 0) return -1;
            if (after != 0) *candidate = true;
            *bad_end = ch.bad_end;
            *reason = ch.reason;
            *chars += n;
            return i;
        }
        after = 0;
        *prev = *last;
        *last = i;
        ++n;
        i += ch.length;
    }
    return -1;
}

// Whether a '}' that is followed by the end, ']', or ',' and then '{' or the
// end closes an object that a '{' of the stretch data[from, end) opens: the
// object a decoder reads from that '{' ends at the '}' where the braces
// outside strings come back to none, or the decoder fails (no record starts
// there). An object not closed within 4096 bytes, before the end, is taken
// to be one.
bool closed_candidate(const unsigned char* data, Py_ssize_t from, Py_ssize_t end) {
    for (Py_ssize_t p = from; p < end; ++p) {
        if (data[p] != '{') continue;
        Py_ssize_t stop = end - p > 4097 ? p + 4097 : end;
        int depth = 1;
        bool quoted = false;
        Py_ssize_t i = p + 1;
        for (; i < stop; ++i) {
            unsigned char c = data[i];
            if (quoted) {
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    quoted = false;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == '{') {
                ++depth;
            } else if (c == '}' && --depth == 0) {
                break;
            }
        }
        if (i >= stop) {
            if (stop < end) return true;
            continue;
        }
        Py_ssize_t q = i + 1;
        if (q == end || data[q] == ']' ||
            (data[q] == ',' && (q + 1 == end || data[q + 1] == '{'))) {
            return true;
        }
    }
    return false;
}

Walk walk(const unsigned char* data, Py_ssize_t size, Py_ssize_t from, bool first_dull) {
    Walk w;
    w.at = from;
    while (true) {
        Py_ssize_t bad_end = 0, chars = 0, last = w.last, prev = w.prev;
        int reason = 0;
        bool candidate = false;
        Py_ssize_t end =
            stretch(data, size, w.at, &bad_end, &reason, &chars, &last, &prev, &candidate);
        if (end < 0) return w;
        if (candidate && !(first_dull && w.count == 0) && closed_candidate(data, w.at, end)) {
            w.stop_end = end;
            return w;
        }
        w.count += 1;
        w.chars += chars;
        w.last = last;
        w.prev = prev;
        w.bad = end;
        w.reason = reason;
        w.at = bad_end;
    }
}

// The type of the walk's result, coder_stream.bad_text.Walk (a named tuple),
// looked up at each call: the module keeps no state, and the tools that call
// the walk have that module imported already (it is imported otherwise).
PyObject* walk_type() {
    PyObject* name = PyUnicode_FromString("coder_stream.bad_text");
    if (name == nullptr) return nullptr;
    PyObject* tools = PyImport_GetModule(name);
    if (tools == Py_None) Py_CLEAR(tools);  // (its import blocked: the import says so)
    if (tools == nullptr && !PyErr_Occurred()) tools = PyImport_Import(name);
    Py_DECREF(name);
    if (tools == nullptr) return nullptr;
    PyObject* type = PyObject_GetAttrString(tools, "Walk");
    Py_DECREF(tools);
    return type;
}

}  // namespace

const char* const skip_bad_text_doc =
    "skip_bad_text(data, at, first_dull, /)\n--\n\n"
    "Walks the stretches of text between bad bytes (what the strict UTF-8 decoder\n"
    "rejects) in data from at on, the start of one, and passes those in which no\n"
    "record can start. Returns a coder_stream.bad_text.Walk, (passed, chars, at, bad,\n"
    "reason, last, prev, stop_end): the stretches passed and their characters; where\n"
    "the first stretch not passed starts; the bad bytes before it (their start and\n"
    "the decoder's reason, 1: an invalid start byte, 2: an invalid continuation\n"
    "byte; -1 and 0 when none was passed); the last two bytes that are not\n"
    "whitespace in the stretches passed (-1: none); and where that stretch ends when\n"
    "it may hold a record start (-1 when it does not end with bad bytes in data or\n"
    "holds \"\\u\"). With first_dull the stretch at at is passed in any case.\n"
    "(For coder-stream's reading past damaged compressed data.)";

PyObject* skip_bad_text(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "skip_bad_text expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    Py_ssize_t from = 0;
    if (!ssize_argument(args[1], "skip_bad_text", "at", from)) return nullptr;
    int first_dull = PyObject_IsTrue(args[2]);
    if (first_dull < 0) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    if (from < 0 || from > view.len) {
        PyBuffer_Release(&view);
        PyErr_SetString(PyExc_ValueError, "skip_bad_text: at must lie in data");
        return nullptr;
    }
    const auto* data = static_cast<const unsigned char*>(view.buf);
    Py_ssize_t size = view.len;
    Walk w;
    Py_BEGIN_ALLOW_THREADS;
    w = walk(data, size, from, first_dull != 0);
    Py_END_ALLOW_THREADS;
    PyBuffer_Release(&view);
    PyObject* fields = Py_BuildValue("(nnnninnn)", w.count, w.chars, w.at, w.bad, w.reason, w.last,
                                     w.prev, w.stop_end);
    if (fields == nullptr) return nullptr;
    PyObject* type = walk_type();
    if (type == nullptr) {
        Py_DECREF(fields);
        return nullptr;
    }
    PyObject* result = PyObject_Call(type, fields, nullptr);
    Py_DECREF(type);
    Py_DECREF(fields);
    return result;
}

}  // namespace coder_tools
