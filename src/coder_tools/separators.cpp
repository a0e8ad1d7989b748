// The separators of a stored stream's array: the commas between its records.
//
// An index of a stream without checkpoints places its ranges at separators,
// found by following the array's text piece by piece: strings (with their
// escapes) and the nesting of arrays and objects. Only what the JSON grammar
// makes structural counts; the record parser still counts the records of
// every range, so a stream whose damage misleads this walk is indexed by the
// parser's count alone (see the index builder).
#include "coder_tools/separators.hpp"

#include <cstdint>
#include <cstring>

#include "coder_tools/arguments.hpp"

namespace coder_tools {
namespace {

// The walk's state between pieces: the nesting depth (1 inside the array),
// whether it is inside a string, and whether the last byte was a backslash
// there.
struct State {
    unsigned long long depth = 0;
    bool in_string = false;
    bool escaped = false;
};

}  // namespace

// separators(data, depth, in_string, escaped, at_or_after, /)
//   -> (count, first, depth, in_string, escaped)
// count: the separators in data (commas at depth 1 outside strings); first:
// the offset in data of the first of them at or after at_or_after, or -1.
PyObject* separators(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_Format(PyExc_TypeError, "separators expected 5 arguments, got %zd", nargs);
        return nullptr;
    }
    // Each argument is checked before the next is converted: no call is made
    // with an exception already set.
    State state;
    state.depth = PyLong_AsUnsignedLongLong(args[1]);
    if (state.depth == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
    const int in_string = PyObject_IsTrue(args[2]);
    if (in_string < 0) return nullptr;
    const int escaped = PyObject_IsTrue(args[3]);
    if (escaped < 0) return nullptr;
    Py_ssize_t at_or_after = 0;
    if (!ssize_argument(args[4], "separators", "at_or_after", at_or_after)) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) != 0) return nullptr;
    state.in_string = in_string != 0;
    state.escaped = escaped != 0;
    const auto* p = static_cast<const unsigned char*>(view.buf);
    const Py_ssize_t n = view.len;
    Py_ssize_t count = 0;
    Py_ssize_t first = -1;
    Py_ssize_t i = 0;
    Py_BEGIN_ALLOW_THREADS;
    while (i < n) {
        if (state.in_string) {
            if (state.escaped) {
                state.escaped = false;
                ++i;
                continue;
            }
            // To the next quote or backslash.
            const unsigned char* q = p + i;
            const unsigned char* end = p + n;
            while (q < end && *q != '"' && *q != '\\') ++q;
            i = q - p;
            if (i >= n) break;
            if (*q == '\\')
                state.escaped = true;
            else
                state.in_string = false;
            ++i;
            continue;
        }
        const unsigned char c = p[i];
        switch (c) {
            case '"':
                state.in_string = true;
                break;
            case '[':
            case '{':
                ++state.depth;
                break;
            case ']':
            case '}':
                if (state.depth > 0) --state.depth;
                break;
            case ',':
                if (state.depth == 1) {
                    ++count;
                    if (first < 0 && i >= at_or_after) first = i;
                }
                break;
            default:
                break;
        }
        ++i;
    }
    Py_END_ALLOW_THREADS;
    PyBuffer_Release(&view);
    return Py_BuildValue("(nnKOO)", count, first, state.depth, state.in_string ? Py_True : Py_False,
                         state.escaped ? Py_True : Py_False);
}

const char* const separators_doc =
    "separators(data, depth, in_string, escaped, at_or_after, /)\n--\n\n"
    "The commas between the array's records in data, walked from the given state:\n"
    "(count, offset of the first at or after at_or_after or -1, depth, in_string,\n"
    "escaped).";

}  // namespace coder_tools
