// The UTF-8 block reader: reads a binary file in 4096-byte blocks and hands out
// the strict UTF-8 text of everything read since its last piece, as soon as
// those bytes decode as a whole; then None once at the end of the input.
#include "coder/decoding/decoding.hpp"
#include "coder/generator.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

// True for a decode failure that only says the buffer ends inside a character.
bool ends_inside_character(const CaughtError& error) {
    PyObject* reason = nullptr;
    if (_PyObject_LookupAttr(error.value(), names.reason, &reason) < 0) throw PyErrorSet{};
    Ref owned = Ref::steal(reason);
    if (!owned || !PyUnicode_Check(reason)) return false;
    return PyUnicode_Compare(reason, constants.incomplete_reason) == 0;
}

Body block_reader(Frame& frame, PyObject* file_obj) {
    Local raw_line{frame, Ref::borrow(constants.empty_bytes)};
    Local decode_line{frame};
    for (bool first_turn = true;; first_turn = false) {
        if (!first_turn) attend_host();
        Local data{frame, call(getattr(file_obj, names.read).get(), {constants.block_size})};
        raw_line = check(PyNumber_InPlaceAdd(raw_line.get(), data.get()));
        if (!truth(raw_line.get())) break;
        bool decoded = false;
        try {
            if (PyBytes_CheckExact(raw_line.get()))
                decode_line = check(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw_line.get()),
                                                         PyBytes_GET_SIZE(raw_line.get()),
                                                         "strict"));
            else
                decode_line = call(getattr(raw_line.get(), names.decode).get());
            decoded = true;
            co_yield decode_line.get();
            raw_line = Ref::borrow(constants.empty_bytes);
        } catch (PyErrorSet&) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw;
            // A failure thrown in while the reader waits after a piece is dropped.
            // A failure of the decode itself only means "read on" when the buffer
            // ends inside a character and the input has not ended; anything else
            // is invalid input and is reported at once.
            if (!decoded) {
                CaughtError error = CaughtError::fetch();
                if (!truth(data.get()) || !ends_inside_character(error)) {
                    error.restore();
                    throw PyErrorSet{};
                }
            }
            PyErr_Clear();
        }
    }
    co_yield Py_None;
}

}  // namespace

Ref new_block_reader(PyObject* file_obj) {
    return check(new_generator(
        names.io_to_utf8, qualnames.io_to_utf8,
        [](Frame& frame, PyObject* const* args) { return block_reader(frame, args[0]); },
        {file_obj}));
}

PyObject* coder_io_to_utf8(PyObject* const* args) {
    return guard([&] { return new_block_reader(args[1]).release(); },
                 static_cast<PyObject*>(nullptr));
}

}  // namespace coder
