// A raw deflate decompressor that can begin inside a stream and stop at the
// end of each deflate block.
//
// The interpreter's zlib module starts a decompressor only at the start of a
// deflate stream (or of a block that a full flush left on a byte boundary). A
// stored stream written without checkpoints has neither in its middle, so a
// reader that wants to enter it there needs two calls that module does not
// offer: inflatePrime (the bits of the byte the entry point lies in) and
// inflateSetDictionary (the 32 KiB of text before it, which later blocks may
// copy from). The index builder also needs to know where each block ends:
// inflate's Z_BLOCK flush stops there, and `data_type` tells the unused bits
// of the last byte read.
//
// `Inflater` behaves like zlib's decompression objects where it overlaps them
// (`decompress`, `unconsumed_tail`, `unused_data`, `eof`, the same zlib.error
// messages), so the reading code can take either.
#include "coder_tools/inflater.hpp"

#include <zlib.h>

#include <cstring>
#include <mutex>
#include <string>

namespace coder_tools {
namespace {

struct Inflater {
    PyObject_HEAD
    z_stream zst;
    bool live;      // zst holds an inflate state
    bool eof;       // the deflate stream ended
    int data_type;  // zst.data_type after the last inflate call
    PyObject* unconsumed_tail;
    PyObject* unused_data;
    std::mutex* lock;  // one call at a time (the lock of the interpreter is let go while inflating)
};

// zlib.error with the message the zlib module gives for the same failure.
void set_zlib_error(const z_stream& zst, int err, const char* while_doing) {
    const char* zmsg = zst.msg;
    if (err == Z_VERSION_ERROR) zmsg = "library version mismatch";
    if (zmsg == nullptr) {
        if (err == Z_BUF_ERROR) zmsg = "incomplete or truncated stream";
        if (err == Z_STREAM_ERROR) zmsg = "inconsistent stream state";
        if (err == Z_DATA_ERROR) zmsg = "invalid input data";
    }
    PyObject* zlib = PyImport_ImportModule("zlib");
    if (zlib == nullptr) return;
    PyObject* error = PyObject_GetAttrString(zlib, "error");
    Py_DECREF(zlib);
    if (error == nullptr) return;
    if (zmsg == nullptr)
        PyErr_Format(error, "Error %d %s", err, while_doing);
    else
        PyErr_Format(error, "Error %d %s: %.200s", err, while_doing, zmsg);
    Py_DECREF(error);
}

// Holds the object's lock; taken without the interpreter's lock when another
// thread has it, so that thread can finish.
class Held {
public:
    explicit Held(std::mutex& m) : m_(m) {
        if (!m_.try_lock()) {
            Py_BEGIN_ALLOW_THREADS;
            m_.lock();
            Py_END_ALLOW_THREADS;
        }
    }
    ~Held() { m_.unlock(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    std::mutex& m_;
};

PyObject* empty_bytes() {
    return PyBytes_FromStringAndSize(nullptr, 0);
}

int inflater_init(PyObject* op, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<Inflater*>(op);
    static const char* keywords[] = {"window", "prime_bits", "prime_value", nullptr};
    Py_buffer window{};
    int bits = 0;
    int value = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|y*ii:Inflater", const_cast<char**>(keywords),
                                     &window, &bits, &value))
        return -1;
    if (bits < 0 || bits > 16 || value < 0 || value >= (1 << bits)) {
        PyBuffer_Release(&window);
        PyErr_SetString(PyExc_ValueError,
                        "Inflater: prime_bits must be 0 to 16 and prime_value fit in them");
        return -1;
    }
    if (window.len > 32768) {
        PyBuffer_Release(&window);
        PyErr_SetString(PyExc_ValueError, "Inflater: the window is at most 32 KiB");
        return -1;
    }
    if (self->live) {
        inflateEnd(&self->zst);
        self->live = false;
    }
    std::memset(&self->zst, 0, sizeof self->zst);
    int err = inflateInit2(&self->zst, -MAX_WBITS);
    if (err == Z_MEM_ERROR) {
        PyBuffer_Release(&window);
        PyErr_SetString(PyExc_MemoryError, "Can't allocate memory for decompression object");
        return -1;
    }
    if (err != Z_OK) {
        PyBuffer_Release(&window);
        set_zlib_error(self->zst, err, "while creating decompression object");
        return -1;
    }
    self->live = true;
    self->eof = false;
    self->data_type = 0;
    if (bits > 0) err = inflatePrime(&self->zst, bits, value);
    if (err == Z_OK && window.len > 0)
        err = inflateSetDictionary(&self->zst, static_cast<const Bytef*>(window.buf),
                                   static_cast<uInt>(window.len));
    PyBuffer_Release(&window);
    if (err != Z_OK) {
        set_zlib_error(self->zst, err, "while setting the starting state");
        return -1;
    }
    PyObject* empty = empty_bytes();
    if (empty == nullptr) return -1;
    Py_INCREF(empty);
    Py_XSETREF(self->unconsumed_tail, empty);
    Py_XSETREF(self->unused_data, empty);
    return 0;
}

PyObject* inflater_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<Inflater*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->live = false;
    self->eof = false;
    self->data_type = 0;
    self->unconsumed_tail = nullptr;
    self->unused_data = nullptr;
    self->lock = new (std::nothrow) std::mutex;
    if (self->lock == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

void inflater_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<Inflater*>(op);
    PyTypeObject* type = Py_TYPE(op);
    if (self->live) inflateEnd(&self->zst);
    delete self->lock;
    Py_XDECREF(self->unconsumed_tail);
    Py_XDECREF(self->unused_data);
    type->tp_free(op);
    Py_DECREF(type);
}

// decompress(data, max_length=0, /, *, to_block_end=False)
PyObject* inflater_decompress(PyObject* op, PyObject* args, PyObject* kwargs) {
    auto* self = reinterpret_cast<Inflater*>(op);
    static const char* keywords[] = {"", "", "to_block_end", nullptr};
    Py_buffer data{};
    Py_ssize_t max_length = 0;
    int to_block_end = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n$p:decompress",
                                     const_cast<char**>(keywords), &data, &max_length,
                                     &to_block_end))
        return nullptr;
    if (max_length < 0) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_ValueError, "max_length must be non-negative");
        return nullptr;
    }
    Held held(*self->lock);
    if (self->eof) {
        // As zlib's decompressors do: input after the end adds to unused_data.
        PyObject* more = PyBytes_FromStringAndSize(static_cast<const char*>(data.buf), data.len);
        PyBuffer_Release(&data);
        if (more == nullptr) return nullptr;
        PyObject* unused = self->unused_data;
        PyBytes_Concat(&unused, more);
        Py_DECREF(more);
        self->unused_data = unused;
        if (unused == nullptr) return nullptr;
        return empty_bytes();
    }
    if (!self->live) {
        PyBuffer_Release(&data);
        PyErr_SetString(PyExc_ValueError, "Inflater: not initialized");
        return nullptr;
    }
    std::string out;
    const Bytef* in = static_cast<const Bytef*>(data.buf);
    size_t in_left = static_cast<size_t>(data.len);
    int err = Z_OK;
    bool failed = false;
    try {
        for (;;) {
            size_t room = 64 * 1024;
            if (!out.empty()) room = out.size();
            if (max_length > 0) {
                const size_t cap = static_cast<size_t>(max_length) - out.size();
                if (cap < room) room = cap;
            }
            if (room > (1u << 30)) room = 1u << 30;
            const size_t had = out.size();
            out.resize(had + room);
            const uInt chunk_in = in_left > (1u << 30) ? (1u << 30) : static_cast<uInt>(in_left);
            self->zst.next_in = const_cast<Bytef*>(in);
            self->zst.avail_in = chunk_in;
            self->zst.next_out = reinterpret_cast<Bytef*>(out.data() + had);
            self->zst.avail_out = static_cast<uInt>(room);
            Py_BEGIN_ALLOW_THREADS;
            err = inflate(&self->zst, to_block_end ? Z_BLOCK : Z_SYNC_FLUSH);
            Py_END_ALLOW_THREADS;
            const size_t used = chunk_in - self->zst.avail_in;
            in += used;
            in_left -= used;
            out.resize(had + (room - self->zst.avail_out));
            self->data_type = self->zst.data_type;
            if (err == Z_STREAM_END) break;
            if (err == Z_NEED_DICT || (err != Z_OK && err != Z_BUF_ERROR)) {
                failed = true;
                break;
            }
            if (to_block_end && (self->data_type & 128) != 0 && (used > 0 || had < out.size()))
                break;
            if (max_length > 0 && out.size() >= static_cast<size_t>(max_length)) break;
            // No room was left unused: more output may be waiting.
            if (self->zst.avail_out == 0) continue;
            if (in_left == 0) break;
            if (used == 0 && err == Z_BUF_ERROR) break;
        }
    } catch (const std::bad_alloc&) {
        PyBuffer_Release(&data);
        return PyErr_NoMemory();
    }
    if (failed) {
        set_zlib_error(self->zst, err, "while decompressing data");
        PyBuffer_Release(&data);
        return nullptr;
    }
    PyObject* rest = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(in),
                                               static_cast<Py_ssize_t>(in_left));
    PyBuffer_Release(&data);
    if (rest == nullptr) return nullptr;
    if (err == Z_STREAM_END) {
        self->eof = true;
        self->live = false;
        inflateEnd(&self->zst);
        PyObject* empty = empty_bytes();
        if (empty == nullptr) {
            Py_DECREF(rest);
            return nullptr;
        }
        Py_XSETREF(self->unused_data, rest);
        Py_XSETREF(self->unconsumed_tail, empty);
    } else {
        Py_XSETREF(self->unconsumed_tail, rest);
    }
    return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// The getters take the object's lock: on the free-threaded builds another
// thread may be replacing the fields.
PyObject* get_eof(PyObject* op, void*) {
    auto* self = reinterpret_cast<Inflater*>(op);
    Held held(*self->lock);
    return PyBool_FromLong(self->eof);
}
int data_type_of(PyObject* op) {
    auto* self = reinterpret_cast<Inflater*>(op);
    Held held(*self->lock);
    return self->data_type;
}
PyObject* get_block_end(PyObject* op, void*) {
    return PyBool_FromLong((data_type_of(op) & 128) != 0);
}
PyObject* get_last_block(PyObject* op, void*) {
    return PyBool_FromLong((data_type_of(op) & 64) != 0);
}
PyObject* get_pending_bits(PyObject* op, void*) {
    return PyLong_FromLong(data_type_of(op) & 7);
}
PyObject* get_bytes(PyObject* op, PyObject* Inflater::* field) {
    auto* self = reinterpret_cast<Inflater*>(op);
    Held held(*self->lock);
    PyObject* value = self->*field;
    if (value == nullptr) return empty_bytes();
    Py_INCREF(value);
    return value;
}
PyObject* get_unconsumed_tail(PyObject* op, void*) {
    return get_bytes(op, &Inflater::unconsumed_tail);
}
PyObject* get_unused_data(PyObject* op, void*) {
    return get_bytes(op, &Inflater::unused_data);
}

PyMethodDef inflater_methods[] = {
    {"decompress",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(inflater_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=0, /, *, to_block_end=False)\n--\n\n"
     "Inflate data and return the text, at most max_length bytes (0: no limit), the input\n"
     "left over in unconsumed_tail. With to_block_end, stop at the end of the next deflate\n"
     "block (block_end, pending_bits then tell where the next block starts)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef inflater_getset[] = {
    {"eof", get_eof, nullptr, "True once the end of the deflate stream was read.", nullptr},
    {"block_end", get_block_end, nullptr,
     "True when the last call stopped right after the end of a deflate block.", nullptr},
    {"last_block", get_last_block, nullptr, "True while the last block of the stream is read.",
     nullptr},
    {"pending_bits", get_pending_bits, nullptr,
     "The bits of the last byte read that the next block starts with (0 to 7).", nullptr},
    {"unconsumed_tail", get_unconsumed_tail, nullptr,
     "Input the last call did not reach (give it again).", nullptr},
    {"unused_data", get_unused_data, nullptr, "The input after the end of the deflate stream.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot inflater_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(inflater_new)},
    {Py_tp_init, reinterpret_cast<void*>(inflater_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(inflater_dealloc)},
    {Py_tp_methods, inflater_methods},
    {Py_tp_getset, inflater_getset},
    {Py_tp_doc,
     const_cast<char*>(
         "Inflater(window=b'', prime_bits=0, prime_value=0)\n--\n\n"
         "A raw deflate decompressor that starts inside a stream: prime_bits bits\n"
         "(prime_value) of the byte the start lies in, and the window of text before it.")},
    {0, nullptr},
};

PyType_Spec inflater_spec = {
    "_coder_tools.Inflater", sizeof(Inflater), 0, Py_TPFLAGS_DEFAULT, inflater_slots,
};

}  // namespace

bool add_inflater(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &inflater_spec, nullptr);
    if (type == nullptr) return false;
    const int added = PyModule_AddObjectRef(module, "Inflater", type);
    Py_DECREF(type);
    return added == 0;
}

}  // namespace coder_tools
