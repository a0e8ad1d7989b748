// The UTF-8 block reader: reads a binary file in 4096-byte blocks and hands out
// the strict UTF-8 text of everything read since its last piece, as soon as
// those bytes decode as a whole; then None once at the end of the input.
// Twin in the model (tests/model_coder.py): Coder.io_to_utf8.
#include "coder/decoding/block_reader.hpp"

#include "coder/compat.hpp"
#include "coder/decoding/utf8.hpp"
#include "coder/generator.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

PyObject* default_block_reader = nullptr;

// True for a decode failure that only says the buffer ends inside a character.
bool ends_inside_character(const CaughtError& error) {
    PyObject* reason = nullptr;
    if (compat::get_optional_attr(error.value(), names.reason, &reason) < 0) throw PyErrorSet{};
    Ref owned = Ref::steal(reason);
    if (!owned || !PyUnicode_Check(reason)) return false;
    return PyUnicode_Compare(reason, constants.incomplete_reason) == 0;
}

// `raw_line += data`: the buffer takes any bytes-like result of a read.
void append_read(std::string& raw, PyObject* data) {
    if (PyBytes_CheckExact(data)) {
        raw.append(PyBytes_AS_STRING(data), static_cast<size_t>(PyBytes_GET_SIZE(data)));
        return;
    }
    Ref joined = check(PyNumber_Add(constants.empty_bytes, data));
    if (!PyBytes_Check(joined.get()))
        raise_error(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(data)->tp_name);
    raw.append(PyBytes_AS_STRING(joined.get()),
               static_cast<size_t>(PyBytes_GET_SIZE(joined.get())));
}

Ref decode_strict(std::string_view raw) {
    return Ref::steal(
        PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
}

}  // namespace

bool PieceReader::fill(PyObject* file_obj) {
    if (whole_) {
        // The piece handed out last stays in the buffer.
        raw_.assign(bytes());
        whole_ = Ref{};
    }
    for (;;) {
        if (has_read_) attend_host_within_record();
        has_read_ = true;
        Ref read = getattr(file_obj, names.read);
        Ref data = call(read.get(), {constants.block_size});
        if (raw_.empty() && PyBytes_CheckExact(data.get()) && PyBytes_GET_SIZE(data.get()) > 0) {
            // Bytes that are a piece by themselves are kept as they are.
            size_t chars = 0;
            if (utf8::scan(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data.get())),
                           static_cast<size_t>(PyBytes_GET_SIZE(data.get())), chars)) {
                whole_ = std::move(data);
                chars_ = chars;
                return true;
            }
        }
        append_read(raw_, data.get());
        if (raw_.empty()) return false;
        const auto* buffer = reinterpret_cast<const unsigned char*>(raw_.data());
        size_t chars = 0;
        if (utf8::scan(buffer, raw_.size(), chars)) {
            chars_ = chars;
            return true;
        }
        // Valid text that ends inside a character, after a read that gave
        // bytes: the decoder would only say that the data ends too soon, and
        // the buffer waits for the next block.
        if (PyBytes_CheckExact(data.get()) && PyBytes_GET_SIZE(data.get()) > 0) {
            const size_t tail = utf8::unfinished_tail(buffer, raw_.size());
            if (tail > 0 && utf8::valid(buffer, raw_.size() - tail)) continue;
        }
        if (Ref text = decode_strict(raw_)) {  // the decoder has the last word
            chars_ = static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()));
            return true;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw PyErrorSet{};
        // A buffer that ends inside a character waits for the next block; any
        // other failure, or input that ends there, is invalid input.
        CaughtError error = CaughtError::fetch();
        if (!truth(data.get()) || !ends_inside_character(error)) error.reraise();
    }
}

void set_default_block_reader(PyObject* function) {
    Py_XINCREF(function);
    Py_XSETREF(default_block_reader, function);
}

bool is_default_block_reader(PyObject* method) {
    return default_block_reader != nullptr && PyMethod_Check(method) &&
           PyMethod_GET_FUNCTION(method) == default_block_reader;
}

namespace {

Body block_reader(Frame& frame, PyObject* file_obj) {
    PieceReader reader;
    Local decode_line{frame};
    while (reader.fill(file_obj)) {
        try {
            decode_line = check(PyUnicode_DecodeUTF8(
                reader.bytes().data(), static_cast<Py_ssize_t>(reader.bytes().size()), "strict"));
            co_yield decode_line.get();
            reader.clear();
        } catch (PyErrorSet&) {
            // A decode failure thrown in while the reader waits after a piece is
            // dropped: the buffer keeps that piece's bytes and reading goes on.
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw;
            PyErr_Clear();
        }
    }
    co_yield Py_None;
}

}  // namespace

PyObject* coder_io_to_utf8(PyObject* const* args) {
    return new_generator(names.io_to_utf8, qualnames.io_to_utf8,
                         [](Frame& frame, PyObject* const* a) { return block_reader(frame, a[0]); },
                         {args[1]});
}

}  // namespace coder
