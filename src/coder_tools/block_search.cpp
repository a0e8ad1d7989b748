// The search for a deflate block header in damaged compressed data, for the
// stream tools (coder_stream.reenter, whose next_header is its Python twin).
// A module function, `find_block_header`, written with the plain C API only:
// nothing here throws, and the loop over the bytes runs without the
// interpreter's lock on a buffer held for the call.
#include "coder_tools/block_search.hpp"

#include <cstdint>

#include "coder_tools/arguments.hpp"

namespace coder_tools {

namespace {

// Bit `at` on of `data` (deflate's bit order: from the low bit of each byte
// on), `count` bits (at most 57), bytes past `size` read as zero.
std::uint64_t bits_at(const unsigned char* data, Py_ssize_t size, Py_ssize_t at, int count) {
    std::uint64_t value = 0;
    Py_ssize_t byte = at >> 3;
    int shift = static_cast<int>(at & 7);
    int got = -shift;
    while (got < count) {
        std::uint64_t b = byte < size ? data[byte] : 0;
        value |= got < 0 ? b >> -got : b << got;
        got += 8;
        ++byte;
    }
    return count < 64 ? value & ((std::uint64_t{1} << count) - 1) : value;
}

// Whether a block header that a search may start at stands at bit `at`: a
// dynamic Huffman block whose literal and distance counts are in range and
// whose code-length code is complete, or a stored block whose length and its
// complement agree (a length of 0 is not taken).
bool header_at(const unsigned char* data, Py_ssize_t size, Py_ssize_t at) {
    std::uint64_t head = bits_at(data, size, at, 17);
    std::uint64_t type = (head >> 1) & 3;
    if (type == 2) {
        if (((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) return false;
        int lengths = static_cast<int>((head >> 13) & 15) + 4;
        std::uint64_t code = bits_at(data, size, at + 17, 3 * lengths);
        unsigned kraft = 0;
        for (int i = 0; i < lengths; ++i) {
            unsigned n = static_cast<unsigned>((code >> (3 * i)) & 7);
            if (n != 0) kraft += 128u >> n;
        }
        return kraft == 128;
    }
    if (type == 0) {
        Py_ssize_t start = (at + 3 + 7) >> 3;
        if (start > size - 4) return false;
        unsigned length = data[start] | data[start + 1] << 8;
        unsigned complement = data[start + 2] | data[start + 3] << 8;
        return (length ^ complement) == 0xFFFF && length > 0;
    }
    return false;
}

// The first bit from `from` on, in a byte before the last four, where a
// header stands; -1 when none does.
Py_ssize_t first_header(const unsigned char* data, Py_ssize_t size, Py_ssize_t from) {
    Py_ssize_t stop = size - 4;
    for (Py_ssize_t at = from; (at >> 3) < stop; ++at) {
        if (header_at(data, size, at)) return at;
    }
    return -1;
}

}  // namespace

const char* const find_block_header_doc =
    "find_block_header(data, bit, /)\n--\n\n"
    "The first bit of data from bit on (in deflate's bit order), in a byte before the\n"
    "last four, where a dynamic block header with a complete code-length code or a\n"
    "stored block header whose lengths agree stands; None when there is none.\n"
    "(For coder-stream's search after damaged compressed data.)";

PyObject* find_block_header(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "find_block_header expected 2 arguments, got %zd", nargs);
        return nullptr;
    }
    Py_ssize_t from = 0;
    if (!ssize_argument(args[1], "find_block_header", "bit", from)) return nullptr;
    if (from < 0) {
        PyErr_SetString(PyExc_ValueError, "find_block_header: bit must not be negative");
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(args[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
    const auto* data = static_cast<const unsigned char*>(view.buf);
    Py_ssize_t size = view.len;
    Py_ssize_t found = -1;
    // (bit offsets of the buffer's bytes fit in a Py_ssize_t: no buffer is
    // that large; `from` past them finds nothing)
    if (size <= PY_SSIZE_T_MAX / 8 && (from >> 3) < size) {
        Py_BEGIN_ALLOW_THREADS;
        found = first_header(data, size, from);
        Py_END_ALLOW_THREADS;
    }
    PyBuffer_Release(&view);
    if (found < 0) Py_RETURN_NONE;
    return PyLong_FromSsize_t(found);
}

}  // namespace coder_tools
