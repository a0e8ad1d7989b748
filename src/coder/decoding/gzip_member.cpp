// The default path's gzip reading, natively. The standard library reads a
// stored stream through three layers: io.BufferedReader (its buffer of
// io.DEFAULT_BUFFER_SIZE bytes) over gzip._GzipReader (header, inflate, CRC
// and length checks, members one after another) over gzip._PaddedFile (the
// bytes read ahead from the caller's file and handed back). The reader below
// is those three layers, step by step as the running interpreter's gzip.py,
// _compression.py (compression/_common/_streams.py from 3.14 on) and the
// buffered reader do them: the same reads of the caller's file (sizes and
// order), the same inflate calls with the same input and output sizes (so the
// same zlib, the one the interpreter's zlib module runs, gives the same
// output, consumes the same input and fails with the same message), the same
// text handed out and the same exceptions. What differs between the versions:
//   - up to 3.11 the inflater is zlib.decompressobj, whose unconsumed input
//     goes back into the padded file, and compressed data is read
//     io.DEFAULT_BUFFER_SIZE bytes at a time; from 3.12 on it is
//     zlib._ZlibDecompressor, which keeps unconsumed input itself and asks
//     for more only when it needs it, and reads are READ_BUFFER_SIZE bytes;
//   - the buffered reader's buffer is 8 KiB up to 3.13, 128 KiB from 3.14 on;
//   - from 3.15 on the header's CRC (FHCRC) is checked.
#include "coder/decoding/gzip_member.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coder/compat.hpp"
#include "coder/errors.hpp"
#include "coder/host.hpp"
#include "coder/watch.hpp"

namespace coder::gzip_member {

namespace {

// io.DEFAULT_BUFFER_SIZE, the buffered reader's buffer (checked at load).
#if CODER_PY_314_OR_LATER
constexpr Py_ssize_t buffer_size = 131072;
#else
// Must equal the running interpreter's io.DEFAULT_BUFFER_SIZE: capture() compares the two and
// leaves `ready` false when they differ. The value decides where read() splits a request and how
// large each inflate call's output may be, so it cannot be tuned on its own.
constexpr Py_ssize_t buffer_size = 8192;
#endif
// zlib._ZlibDecompressor (3.12 on) keeps what it has not consumed.
#if CODER_PY_312_OR_LATER
constexpr bool decompressor_keeps_input = true;
#else
// Selects, at compile time, the branch that decompress() and gz_read() take. Both places must
// agree: one branch keeps leftover input in kept_, the other hands it back to the padded file
// through tail_.
constexpr bool decompressor_keeps_input = false;
#endif
#if CODER_PY_315_OR_LATER
constexpr bool header_crc_checked = true;
#else
constexpr bool header_crc_checked = false;
#endif

// Bits of the header's flag byte, so several can be set together: a flag of 12 means an extra
// field (4) followed by a name (8).
constexpr int flag_hcrc = 2, flag_extra = 4, flag_name = 8, flag_comment = 16;

// The standard gzip reading as the module found it at load.
struct Standard {
    // Set as the last step of capture(), so each early return there leaves it false and stand_in()
    // then gives an empty Ref.
    bool ready = false;  // the native reading may stand in
    Ref gzip, gzip_file, bad_gzip_file, zlib_error, eof_error;
    Ref bytes_io, buffered_reader, file_io;
    Ref io_to_record, io_to_utf8;  // the class's own (function, classmethod)
    Ref io_to_utf8_function;       // the classmethod's function
    // Stays 0 until capture() has matched the zlib version and the buffer size.
    // gzip_member_function() takes a value of 0 or less to mean that no reader can be made.
    Py_ssize_t chunk = 0;          // the gzip reader's reads of compressed data
    watch::Stamp stamp;
    std::vector<watch::WatchedClass> classes;
    std::vector<watch::WatchedFunction> functions;
    std::vector<watch::WatchedNames> names;

    // Tells whether the captured names, classes and functions are still as they were. A valid
    // stamp answers at once; otherwise every entry is compared, and found_unchanged() is reached
    // only when none of them differs.
    bool unchanged() {
        if (stamp.valid()) {
            watch::count_check("gzip", false);
            return true;
        }
        watch::count_check("gzip", true);
        watch::Stamp::FullCheck full(stamp);
        if (!full) return false;
        for (const auto& n : names)
            if (!n.unchanged(stamp)) return false;
        for (const auto& c : classes)
            if (!c.unchanged(stamp)) return false;
        for (const auto& f : functions)
            if (!f.unchanged(stamp)) return false;
        full.found_unchanged();
        return true;
    }
};

// Lives as long as the process.
Standard& standard = *new Standard;

// --- zlib, as the interpreter's zlib module reports its failures ------------

[[noreturn]] void raise_zlib_error(const z_stream& zst, int err, const char* msg) {
    const char* zmsg = nullptr;
    if (err == Z_VERSION_ERROR) zmsg = "library version mismatch";
    if (zmsg == nullptr) zmsg = zst.msg;
    if (zmsg == nullptr) {
        switch (err) {
            case Z_BUF_ERROR:
                zmsg = "incomplete or truncated stream";
                break;
            case Z_STREAM_ERROR:
                zmsg = "inconsistent stream state";
                break;
            case Z_DATA_ERROR:
                zmsg = "invalid input data";
                break;
            default:
                break;
        }
    }
    if (zmsg == nullptr) raise_error(standard.zlib_error.get(), "Error %d %s", err, msg);
    raise_error(standard.zlib_error.get(), "Error %d %s: %.200s", err, msg, zmsg);
}

// Sets Python's error first and then throws PyErrorSet, which carries no details itself: whoever
// catches it finds the exception in the interpreter's error indicator.
[[noreturn]] void raise_bad_gzip(PyObject* message) {
    PyErr_SetObject(standard.bad_gzip_file.get(), message);
    throw PyErrorSet{};
}
[[noreturn]] void raise_bad_gzip(const char* message) {
    Ref text = check(PyUnicode_FromString(message));
    raise_bad_gzip(text.get());
}
[[noreturn]] void raise_cut_short() {
    raise_string(standard.eof_error.get(),
                 "Compressed file ended before the end-of-stream marker was reached");
}

// With a null `p` the new object's bytes are uninitialized. Such a caller has to fill them, or
// copy out the part it did fill, before the object is handed on.
Ref bytes_of(const char* p, Py_ssize_t n) {
    return check(PyBytes_FromStringAndSize(p, n));
}
const char* data_of(const Ref& b) {
    return PyBytes_AS_STRING(b.get());
}
Py_ssize_t size_of(const Ref& b) {
    return PyBytes_GET_SIZE(b.get());
}

// bytes[start:stop], with the interpreter's bounds.
Ref slice(const Ref& b, Py_ssize_t start, Py_ssize_t stop) {
    const Py_ssize_t n = size_of(b);
    auto clamp = [n](Py_ssize_t i) {
        if (i < 0) i = i + n < 0 ? 0 : i + n;
        return i > n ? n : i;
    };
    start = clamp(start);
    stop = clamp(stop);
    if (stop < start) stop = start;
    return bytes_of(data_of(b) + start, stop - start);
}

// When one side is empty the other object itself is returned, not a copy. Sharing it is fine
// because bytes objects are immutable once they have been filled.
Ref joined(const Ref& a, const Ref& b) {
    if (size_of(a) == 0) return b;
    if (size_of(b) == 0) return a;
    Ref out = bytes_of(nullptr, size_of(a) + size_of(b));
    std::memcpy(PyBytes_AS_STRING(out.get()), data_of(a), static_cast<size_t>(size_of(a)));
    std::memcpy(PyBytes_AS_STRING(out.get()) + size_of(a), data_of(b),
                static_cast<size_t>(size_of(b)));
    return out;
}

uint32_t crc_of(uint32_t crc, const char* p, Py_ssize_t n) {
    while (n > 0) {
        // zlib's crc32 takes its length as a uInt, which is narrower than Py_ssize_t on 64-bit
        // platforms, so long data goes in pieces of at most 1 GiB. Feeding the result back in as
        // the starting value gives the same CRC as one call over the whole.
        const uInt step = n > 0x40000000 ? 0x40000000u : static_cast<uInt>(n);
        crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(p), step));
        p += step;
        n -= step;
    }
    return crc;
}

uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // The top byte is widened to unsigned before its shift: as an int, a byte of 0x80 or more
    // shifted by 24 would run into the sign bit. The bytes 01 02 00 00 give 513.
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

// The three layers of the standard reading, for one caller's file.
class MemberReader {
public:
    explicit MemberReader(PyObject* file) : file_(Ref::borrow(file)) {
        std::memset(&zst_, 0, sizeof zst_);
    }
    ~MemberReader() {
        // inflateEnd runs only while zst_live_ is set. decompress() and new_decompressor() clear
        // the flag when they end the stream themselves, so its state is never freed twice.
        if (zst_live_) inflateEnd(&zst_);
    }
    MemberReader(const MemberReader&) = delete;
    MemberReader& operator=(const MemberReader&) = delete;

    PyObject* file() const { return file_.get(); }
    // Afterwards file() is null, which Busy reports to Python callers as a closed file.
    void drop_file() { file_ = Ref{}; }

    // GzipFile.read(n), n >= 0: the buffered reader's read.
    Ref read(Py_ssize_t n) {
        // Served from the buffer alone when it holds enough. A read of 0 bytes also ends here and
        // so never touches the file.
        if (n <= readahead()) {
            Ref out = bytes_of(buffer_.get() + pos_, n);
            pos_ += n;
            return out;
        }
        const Py_ssize_t current = readahead();
        // Allocated at full size and written in place. No other code sees the object until it is
        // returned, and a short result is copied by cut() into a new object of the right length.
        Ref result = bytes_of(nullptr, n);
        char* out = PyBytes_AS_STRING(result.get());
        // A result cut short by the end of the input: its first bytes.
        auto cut = [&](Py_ssize_t written) { return bytes_of(out, written); };
        Py_ssize_t remaining = n, written = 0;
        if (current > 0) {
            std::memcpy(out, buffer_.get() + pos_, static_cast<size_t>(current));
            remaining -= current;
            written += current;
            pos_ += current;
        }
        // The buffered bytes have been copied out, so the buffer is marked as holding nothing. If
        // a raw read below throws, the next call does not hand out the same bytes again.
        read_end_ = -1;
        while (remaining > 0) {
            // Whole buffers are read straight into the result; the last part
            // through the buffer.
            Py_ssize_t r = buffer_size * (remaining / buffer_size);
            // Less than one whole buffer is left. For example, with a buffer of 8192, 100 bytes
            // buffered and n = 20000, 19900 bytes remain after the copy; the first direct read
            // asks for 16384, and if it is fully served the last 3516 go through the buffer. A
            // short read only makes the loop work out a new multiple.
            if (r == 0) break;
            r = raw_readinto(out + written, r);
            // Zero bytes means the end of the input, not a failure, so what was gathered so far is
            // returned, possibly an empty object.
            if (r == 0) return cut(written);
            remaining -= r;
            written += r;
        }
        pos_ = 0;
        read_end_ = 0;
        // Fewer than buffer_size bytes remain here, so a full buffer covers them and the loop
        // cannot stop on the size test with bytes still owed. Each fill appends after the previous
        // one, and pos_ has by then caught up with read_end_, so it points at the new bytes.
        while (remaining > 0 && read_end_ < buffer_size) {
            const Py_ssize_t r = fill_buffer();
            if (r == 0) return cut(written);
            const Py_ssize_t take = remaining > r ? r : remaining;
            std::memcpy(out + written, buffer_.get() + pos_, static_cast<size_t>(take));
            written += take;
            pos_ += take;
            remaining -= take;
        }
        return written == n ? result : cut(written);
    }

    // GzipFile.seek(offset) before anything was read through the buffer: the
    // buffered reader's seek, which skips `offset` bytes of text.
    Py_ssize_t seek(Py_ssize_t target) {
        // gz_pos_ counts the text taken from the gzip layer, which is ahead of the caller's
        // position while buffered text is unread. Refusing in that case keeps the offset below
        // correct; going backwards would need a rewind, which this reader does not have.
        if (readahead() > 0 || target < gz_pos_)
            raise_string(PyExc_ValueError,
                         "the native gzip member reader seeks only forward from where its "
                         "reads stand");
        Py_ssize_t offset = target - gz_pos_;
        std::string discarded;
        // Skipped text is still inflated and goes through gz_read(), so it counts towards the CRC
        // and length checks. A seek to 20000 from the start with a buffer of 8192 asks for 8192,
        // 8192 and 3616 bytes if each request is fully served. Seeking past the end stops there,
        // and the position reached is returned.
        while (offset > 0) {
            const Py_ssize_t size = offset < buffer_size ? offset : buffer_size;
            discarded.resize(static_cast<size_t>(size));
            const Py_ssize_t got = gz_read(size, discarded.data());
            if (got == 0) break;
            offset -= got;
        }
        read_end_ = -1;
        pos_ = 0;
        return gz_pos_;
    }

private:
    Py_ssize_t readahead() const { return read_end_ != -1 ? read_end_ - pos_ : 0; }

    Py_ssize_t fill_buffer() {
        if (!buffer_) buffer_.reset(new char[static_cast<size_t>(buffer_size)]);
        // New bytes go after those already in the buffer, and read_end_ moves only after a
        // successful read. The callers keep read_end_ below buffer_size, so the length asked for
        // is above 0; a request for 0 bytes would look like the end of the input.
        const Py_ssize_t start = read_end_ != -1 ? read_end_ : 0;
        const Py_ssize_t n = raw_readinto(buffer_.get() + start, buffer_size - start);
        if (n <= 0) return n;
        read_end_ = start + n;
        return n;
    }

    // raw.readinto(view): the gzip reader's read of len(view) bytes, copied
    // in. A failure that is an OSError with errno EINTR is retried, as the
    // buffered reader does.
    Py_ssize_t raw_readinto(char* into, Py_ssize_t len) {
        for (;;) {
            try {
                return gz_read(len, into);
            } catch (PyErrorSet&) {
                // interrupted() has consumed the Python error when it answers true, so the loop
                // can call again with a clear error indicator. Otherwise it has put the error
                // back, and the rethrow matches it.
                if (!interrupted()) throw;
            }
        }
    }

    static bool interrupted() {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
        // The error is taken out of the interpreter before its errno is looked at, because the
        // conversion below may set an error of its own. That second error is cleared, and
        // restore() brings the first one back if it was not EINTR.
        CaughtError error = CaughtError::fetch();
        PyObject* errno_value = compat::os_error_errno(error.value());
        if (errno_value != nullptr) {
            int overflow = 0;
            const long value = PyLong_AsLongAndOverflow(errno_value, &overflow);
            PyErr_Clear();
            if (value == EINTR) return true;
        }
        error.restore();
        return false;
    }

    // --- _PaddedFile ---------------------------------------------------------

    // self.file.read(size): bytes of at most `size` (anything else is refused:
    // the decoding entry takes this reader only for files whose reads give that).
    Ref file_read(Py_ssize_t size) {
        Ref n = check(PyLong_FromSsize_t(size));
        PyObject* args[2] = {file_.get(), n.get()};
        Ref data = check(PyObject_VectorcallMethod(names.read, args,
                                                   2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        // The size limit matters as much as the type: padded_read(), read_exact() and the inflate
        // input all count on getting no more than they asked for. A shorter answer is accepted,
        // and an empty one means the end of the file.
        if (!PyBytes_CheckExact(data.get()) || PyBytes_GET_SIZE(data.get()) > size)
            raise_error(PyExc_TypeError,
                        "the native gzip member reader takes bytes of at most the size asked "
                        "from read(), not %.200s",
                        Py_TYPE(data.get())->tp_name);
        return data;
    }

    // Reads the pushed-back bytes first, then the file. With 10 bytes in the pad, 8 of them read,
    // a request for 8 takes the last 2 and asks the file for 6. From then on pad_read_ is `none`
    // and reads go straight to the file until prepend() fills the pad again.
    Ref padded_read(Py_ssize_t size) {
        if (pad_read_ == none) return file_read(size);
        if (pad_read_ + size <= pad_length_) {
            const Py_ssize_t from = pad_read_;
            pad_read_ += size;
            return slice(pad_, from, pad_read_);
        }
        const Py_ssize_t from = pad_read_;
        pad_read_ = none;
        Ref head = slice(pad_, from, PY_SSIZE_T_MAX);
        Ref rest = file_read(size - pad_length_ + from);
        return joined(head, rest);
    }

    void prepend(const Ref& data) {
        // While the pad is still being read, the bytes handed back are not stored: the position
        // just moves back over them. This holds only if they are the very bytes read last, so
        // callers must give back the tail of their latest read and nothing else.
        if (pad_read_ != none) {
            pad_read_ -= size_of(data);
            return;
        }
        pad_ = data;
        pad_length_ = size_of(pad_);
        pad_read_ = 0;
    }

    // --- gzip's header and trailer --------------------------------------------

    Ref read_exact(Py_ssize_t n) {
        Ref data = padded_read(n);
        while (size_of(data) < n) {
            Ref more = padded_read(n - size_of(data));
            if (size_of(more) == 0) raise_cut_short();
            data = joined(data, more);
        }
        return data;
    }

    // A zero-terminated field; its bytes (and the terminator) added to *crc
    // when the header's CRC is checked.
    void read_until_null(uint32_t* crc) {
        for (;;) {
            // Read one byte at a time so that nothing after the terminator is consumed.
            Ref s = padded_read(1);
            if (crc != nullptr) *crc = crc_of(*crc, data_of(s), size_of(s));
            // The end of the input ends the field too, without an error here. The cut then shows
            // up in a later step, as the EOFError of read_exact() or of gz_read().
            if (size_of(s) == 0 || data_of(s)[0] == '\0') break;
        }
    }

    // False when no member begins (the end of the input).
    bool read_header() {
        Ref magic = padded_read(2);
        // No bytes at all is a normal end, both for an empty file and after the last member. A
        // single byte is already an error, reported by the check below.
        if (size_of(magic) == 0) return false;
        if (size_of(magic) != 2 || data_of(magic)[0] != '\037' || data_of(magic)[1] != '\213') {
            Ref message = check(PyUnicode_FromFormat("Not a gzipped file (%R)", magic.get()));
            raise_bad_gzip(message.get());
        }
        // The method, the flags, and six more bytes (time, extra flags, system) that are read past
        // but enter the header's CRC when it is computed.
        Ref base = read_exact(8);
        const unsigned char method = static_cast<unsigned char>(data_of(base)[0]);
        const unsigned char flag = static_cast<unsigned char>(data_of(base)[1]);
        if (method != 8) raise_bad_gzip("Unknown compression method");
        uint32_t crc = 0;
        uint32_t* header_crc = nullptr;
        if constexpr (header_crc_checked) {
            if (!flag) return true;
            // A name is the only optional field in this case, so there is no CRC to keep and
            // nothing after the name to skip.
            if (flag == flag_name) {
                read_until_null(nullptr);
                return true;
            }
            if (flag & flag_hcrc) {
                // The header's CRC covers every header byte before it, so it starts with the 10
                // bytes already read. The fields below are added in the order in which they stand
                // in the stream.
                crc = crc_of(crc_of(0, data_of(magic), 2), data_of(base), 8);
                header_crc = &crc;
            }
        }
        // The order of the optional fields is fixed by the gzip format: extra, name, comment, CRC.
        // Reading them in another order would take one field's bytes for another's.
        if (flag & flag_extra) {
            Ref length_bytes = read_exact(2);
            const auto* u = reinterpret_cast<const unsigned char*>(data_of(length_bytes));
            // The length is stored low byte first: the bytes 05 01 mean 5 + 256 = 261 bytes of
            // extra data.
            Ref extra = read_exact(u[0] | (u[1] << 8));
            if (header_crc != nullptr) {
                crc = crc_of(crc, data_of(length_bytes), 2);
                crc = crc_of(crc, data_of(extra), size_of(extra));
            }
        }
        if (flag & flag_name) read_until_null(header_crc);
        if (flag & flag_comment) read_until_null(header_crc);
        if constexpr (header_crc_checked) {
            if (header_crc != nullptr) {
                Ref stored = read_exact(2);
                const auto* u = reinterpret_cast<const unsigned char*>(data_of(stored));
                const unsigned stored_crc = u[0] | (u[1] << 8);
                // Just the low 16 bits of the CRC-32 are stored in the header.
                const unsigned computed = crc & 0xFFFF;
                if (stored_crc != computed) {
                    Ref message = check(PyUnicode_FromFormat(
                        "Corrupted gzip header. Checksums do not match: %04x != %04x", computed,
                        stored_crc));
                    raise_bad_gzip(message.get());
                }
            }
        } else {
            // The two bytes are skipped without a comparison. Left unread, they would be taken for
            // the start of the deflate data.
            if (flag & flag_hcrc) read_exact(2);
        }
        return true;
    }

    // Checks the 8 bytes after the deflate data against what gz_read() has counted for this
    // member, then finds where the next member may begin. It relies on prepend() having returned
    // the inflater's unused input, since the trailer often lies in it.
    void read_eof() {
        Ref trailer = read_exact(8);
        const uint32_t stored_crc = le32(data_of(trailer));
        const uint32_t stored_size = le32(data_of(trailer) + 4);
        if (stored_crc != crc_) {
            Ref message = check(PyUnicode_FromFormat("CRC check failed 0x%x != 0x%x",
                                                     static_cast<unsigned>(stored_crc),
                                                     static_cast<unsigned>(crc_)));
            raise_bad_gzip(message.get());
        }
        // The trailer holds the length modulo 2^32, so a member of 2^32 + 5 bytes stores 5; the
        // 64-bit count is cut down to match.
        if (stored_size != static_cast<uint32_t>(stream_size_ & 0xffffffffu))
            raise_bad_gzip("Incorrect length of data produced");
        // Zero bytes after a member are padding.
        for (;;) {
            Ref c = padded_read(1);
            if (size_of(c) == 1 && data_of(c)[0] == '\0') continue;
            // The first byte that is not zero belongs to the next header, so it goes back for
            // read_header() to see as the start of its magic number. An empty read means the end
            // of the input and leaves nothing to return.
            if (size_of(c) > 0) prepend(c);
            break;
        }
    }

    // --- the inflater ------------------------------------------------------------

    void new_decompressor() {
        if (zst_live_) inflateEnd(&zst_);
        zst_live_ = false;
        // zlib needs the allocator fields set before inflateInit2; zero selects its default
        // allocators, and a zero next_in says that no input is waiting yet.
        std::memset(&zst_, 0, sizeof zst_);
        // Negative window bits select raw deflate data: zlib then expects no header or trailer,
        // both of which read_header() and read_eof() handle.
        const int err = inflateInit2(&zst_, -MAX_WBITS);
        if (err == Z_MEM_ERROR)
            raise_string(PyExc_MemoryError, "Can't allocate memory for decompression object");
        if (err != Z_OK) raise_zlib_error(zst_, err, "while creating decompression object");
        zst_live_ = true;
        eof_ = false;
        needs_input_ = true;
        // Leftovers of the previous member must go here. gz_read() has already handed unused_ back
        // to the padded file, and keeping it would push the same bytes back a second time.
        kept_.clear();
        unused_ = Ref{};
        tail_ = Ref{};
    }

    int inflate_step() {
        int err;
        // Other Python threads may run during the inflate call. The input and output stay valid
        // because the callers hold them, and Busy keeps other calls out of this reader meanwhile.
        Py_BEGIN_ALLOW_THREADS;
        err = inflate(&zst_, Z_SYNC_FLUSH);
        Py_END_ALLOW_THREADS;
        return err;
    }

    // decompressor.decompress(buf, max_length), max_length > 0, into `out`
    // (room for max_length bytes): the number of bytes it gives.
    Py_ssize_t decompress(const Ref& buf, Py_ssize_t max_length, char* out) {
        if constexpr (decompressor_keeps_input) {
            // zlib._ZlibDecompressor: the kept input, then buf.
            const char* in = data_of(buf);
            size_t in_size = static_cast<size_t>(size_of(buf));
            if (!kept_.empty()) {
                // Appending may move the string's storage, so `in` is taken from kept_ again
                // afterwards. The joined text must stay unchanged until inflate is done with it.
                kept_.append(in, in_size);
                in = kept_.data();
                in_size = kept_.size();
            }
            zst_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            zst_.avail_in = static_cast<uInt>(in_size);
            // The output: max_length at once (at most 16 MiB), then doubled.
            constexpr Py_ssize_t initial_cap = 16 * 1024 * 1024;
            // The text goes straight into `out`, so growing `length` moves no data and changes
            // only how much room each inflate call sees. With max_length at 40 MiB the limits are
            // 16, 32 and then 40 MiB.
            Py_ssize_t length = max_length > initial_cap ? initial_cap : max_length;
            zst_.next_out = reinterpret_cast<Bytef*>(out);
            zst_.avail_out = static_cast<uInt>(length);
            int err = Z_OK;
            for (bool first = true;; first = false) {
                if (!first) {
                    const Py_ssize_t occupied = reinterpret_cast<char*>(zst_.next_out) - out;
                    if (length == occupied) {
                        if (length == max_length) break;
                        length = length <= (max_length >> 1) ? length << 1 : max_length;
                    }
                    zst_.next_out = reinterpret_cast<Bytef*>(out) + occupied;
                    zst_.avail_out = static_cast<uInt>(length - occupied);
                }
                err = inflate_step();
                if (err == Z_NEED_DICT) {
                    kept_.clear();
                    raise_zlib_error(zst_, err, "while decompressing data");
                }
                // Room left in the output means inflate stopped for lack of input or at the end of
                // the stream, so another call would give nothing more. A full output means there
                // may be more text, and the loop goes on until max_length is reached.
                if (zst_.avail_out != 0) break;
            }
            const Py_ssize_t produced = reinterpret_cast<char*>(zst_.next_out) - out;
            if (err == Z_STREAM_END) {
                eof_ = true;
                // Cleared before inflateEnd, so that an error thrown just below does not make the
                // destructor end the stream again. next_in and avail_in are still readable
                // afterwards and give the unused input.
                zst_live_ = false;
                const int end = inflateEnd(&zst_);
                if (end != Z_OK) raise_zlib_error(zst_, end, "while finishing decompression");
            } else if (err != Z_OK && err != Z_BUF_ERROR) {
                kept_.clear();
                raise_zlib_error(zst_, err, "while decompressing data");
            }
            const size_t left = zst_.avail_in;
            const char* rest = reinterpret_cast<const char*>(zst_.next_in);
            if (eof_) {
                needs_input_ = false;
                if (left > 0) unused_ = bytes_of(rest, static_cast<Py_ssize_t>(left));
            } else if (left == 0) {
                kept_.clear();
                needs_input_ = true;
            } else {
                needs_input_ = false;
                // `rest` may point into kept_ itself, so the leftover is copied out before kept_
                // is replaced; the old storage goes away with `remaining`.
                std::string remaining(rest, left);
                kept_.swap(remaining);
            }
            return produced;
        } else {
            // zlib.decompressobj: output in blocks of 32 KiB, 64 KiB, ...,
            // up to max_length; what is not consumed is its unconsumed_tail.
            static constexpr Py_ssize_t blocks[] = {
                32 << 10, 64 << 10, 256 << 10, 1 << 20,   4 << 20,   8 << 20,
                16 << 20, 16 << 20, 32 << 20,  32 << 20,  32 << 20,  32 << 20,
                64 << 20, 64 << 20, 128 << 20, 128 << 20, 256 << 20,
            };
            constexpr size_t n_blocks = sizeof blocks / sizeof blocks[0];
            zst_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data_of(buf)));
            zst_.avail_in = static_cast<uInt>(size_of(buf));
            Py_ssize_t allocated = max_length < blocks[0] ? max_length : blocks[0];
            size_t block_count = 1;
            zst_.next_out = reinterpret_cast<Bytef*>(out);
            zst_.avail_out = static_cast<uInt>(allocated);
            int err = Z_OK;
            for (;;) {
                // Each block is offered to inflate only once the previous one is full. For
                // max_length = 100000 the rooms are 32768, 65536 and 1696 bytes, the last one cut
                // to what is left.
                if (zst_.avail_out == 0) {
                    if (allocated == max_length) break;
                    Py_ssize_t block = blocks[block_count < n_blocks ? block_count : n_blocks - 1];
                    if (block > max_length - allocated) block = max_length - allocated;
                    zst_.next_out = reinterpret_cast<Bytef*>(out) + allocated;
                    zst_.avail_out = static_cast<uInt>(block);
                    allocated += block;
                    ++block_count;
                }
                err = inflate_step();
                if (err != Z_OK && err != Z_BUF_ERROR && err != Z_STREAM_END) break;
                if (zst_.avail_out != 0) break;
            }
            // `allocated` counts all room offered so far and avail_out the unused part of the last
            // block, so the difference is the text written.
            const Py_ssize_t produced = allocated - static_cast<Py_ssize_t>(zst_.avail_out);
            const char* rest = reinterpret_cast<const char*>(zst_.next_in);
            // Input after the end of the stream belongs to the trailer or the next member. Setting
            // avail_in to 0 keeps it out of tail_, so gz_read() hands it back once, from unused_.
            if (err == Z_STREAM_END && zst_.avail_in > 0) {
                Ref more = bytes_of(rest, static_cast<Py_ssize_t>(zst_.avail_in));
                unused_ = unused_ ? joined(unused_, more) : more;
                zst_.avail_in = 0;
            }
            // A tail from an earlier call is replaced even when nothing is left over now.
            // Otherwise gz_read() would find the old bytes and push them back again, and they
            // would be inflated twice.
            if (zst_.avail_in > 0 || (tail_ && size_of(tail_) > 0))
                tail_ = bytes_of(rest, static_cast<Py_ssize_t>(zst_.avail_in));
            if (err == Z_STREAM_END) {
                eof_ = true;
            } else if (err != Z_OK && err != Z_BUF_ERROR) {
                raise_zlib_error(zst_, err, "while decompressing data");
            }
            return produced;
        }
    }

    // --- _GzipReader.read --------------------------------------------------------

    // _GzipReader.read(size) into `into` (room for `size` bytes): the number
    // of bytes it gives (0 at the end of the input).
    Py_ssize_t gz_read(Py_ssize_t size, char* into) {
        if (size == 0) return 0;
        // The inflater is made at the first read of more than 0 bytes, so a zlib setup failure is
        // raised from that read and not while the Python object is being made.
        if (!started_) {
            new_decompressor();
            started_ = true;
        }
        Py_ssize_t produced = 0;
        for (;;) {
            // The end of a member is handled at the call after the one that gave its last text. A
            // caller who reads exactly the text's length therefore has not had the trailer checked
            // yet; the next read does that.
            if (eof_) {
                read_eof();
                new_member_ = true;
                new_decompressor();
            }
            if (new_member_) {
                crc_ = 0;
                stream_size_ = 0;
                // new_member_ stays true here, so another call looks for a header again and also
                // gives 0 if the input is still at its end.
                if (!read_header()) return 0;
                new_member_ = false;
            }
            Ref buf;
            if constexpr (decompressor_keeps_input) {
                buf =
                    needs_input_ ? padded_read(standard.chunk) : Ref::borrow(constants.empty_bytes);
                produced = decompress(buf, size, into);
                if (unused_ && size_of(unused_) > 0) prepend(unused_);
            } else {
                // The leftover goes back at once and is read again in the next round. If 5000 of
                // 8192 bytes were not consumed, the next read takes those 5000 from the pad and
                // asks the file for 3192.
                buf = padded_read(standard.chunk);
                produced = decompress(buf, size, into);
                if (tail_ && size_of(tail_) > 0)
                    prepend(tail_);
                else if (unused_ && size_of(unused_) > 0)
                    prepend(unused_);
            }
            // Some input can give no text, for example a part that holds just block headers or the
            // end of the stream. Returning 0 for it would look like the end of the file, so the
            // loop goes on.
            if (produced > 0) break;
            if (size_of(buf) == 0) raise_cut_short();
        }
        // The CRC and the size start again at each header and are what read_eof() compares, while
        // gz_pos_ runs on across members and is the position that seek() works with.
        crc_ = crc_of(crc_, into, produced);
        stream_size_ += static_cast<uint64_t>(produced);
        gz_pos_ += produced;
        return produced;
    }

    // A value that no real pad position takes. It stands for "the pad is used up", while 0 with an
    // empty pad is the starting state and leads to the file as well.
    static constexpr Py_ssize_t none = PY_SSIZE_T_MIN;

    Ref file_;
    // the buffered reader
    std::unique_ptr<char[]> buffer_;  // made at the first fill, not cleared
    Py_ssize_t pos_ = 0;
    // -1 means the buffer holds nothing valid, and readahead() then answers 0 whatever pos_ is.
    Py_ssize_t read_end_ = -1;
    // the padded file
    Ref pad_ = Ref::borrow(constants.empty_bytes);
    Py_ssize_t pad_length_ = 0;
    Py_ssize_t pad_read_ = 0;  // `none` once reads go to the file
    // the gzip reader
    bool started_ = false;
    bool new_member_ = true;
    uint32_t crc_ = 0;
    uint64_t stream_size_ = 0;
    Py_ssize_t gz_pos_ = 0;
    // the inflater
    z_stream zst_;
    bool zst_live_ = false;
    bool eof_ = false;
    bool needs_input_ = true;
    std::string kept_;  // input kept by the inflater (3.12 on)
    Ref unused_;        // its unused_data
    Ref tail_;          // its unconsumed_tail (up to 3.11)
};

// --- the Python object -----------------------------------------------------------

struct ReaderObject {
    PyObject_HEAD
    MemberReader* reader;
    std::atomic<bool> busy;
};

PyTypeObject reader_type;

// One call at a time: the reader belongs to the generator that made it.
class Busy {
public:
    explicit Busy(ReaderObject* self) : self_(self) {
        bool idle = false;
        // Exchanging the flag in one atomic step lets a single caller in. A second one, from
        // another thread or from a file's read() that calls back into this object, gets an error
        // instead of half-updated state.
        if (!self->busy.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
            raise_string(PyExc_RuntimeError, "reentrant call inside the native gzip member reader");
        if (self->reader == nullptr || self->reader->file() == nullptr) {
            // The destructor does not run when the constructor throws, so the flag has to be
            // released by hand; otherwise every later call would report reentry.
            self->busy.store(false, std::memory_order_release);
            raise_string(PyExc_ValueError, "I/O operation on closed file.");
        }
    }
    ~Busy() { self_->busy.store(false, std::memory_order_release); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

private:
    ReaderObject* self_;
};

Py_ssize_t size_argument(PyObject* arg, const char* what) {
    // -1 is both a possible value and the error mark, so the error indicator decides which it is.
    // Integers that do not fit raise OverflowError, and read(-1), which means "everything" for
    // GzipFile, ends in the ValueError below.
    Py_ssize_t n = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (n < 0) raise_error(PyExc_ValueError, "the native gzip member reader %s", what);
    return n;
}

PyObject* reader_read(PyObject* op, PyObject* arg) {
    auto* self = reinterpret_cast<ReaderObject*>(op);
    return guard(
        [&]() -> PyObject* {
            // Converted before Busy is taken, since an argument's __index__ may run Python code
            // that uses this same reader.
            const Py_ssize_t n = size_argument(arg, "reads only sizes of 0 and more");
            Busy busy(self);
            return self->reader->read(n).release();
        },
        static_cast<PyObject*>(nullptr));
}

PyObject* reader_seek(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<ReaderObject*>(op);
    return guard(
        [&]() -> PyObject* {
            if (nargs < 1 || nargs > 2)
                raise_error(PyExc_TypeError, "seek expected 1 or 2 arguments, got %zd", nargs);
            if (nargs == 2) {
                const long whence = PyLong_AsLong(args[1]);
                if (whence == -1 && PyErr_Occurred()) throw PyErrorSet{};
                if (whence != 0)
                    raise_string(PyExc_ValueError,
                                 "the native gzip member reader seeks only from the start");
            }
            const Py_ssize_t target = size_argument(args[0], "seeks only to positions of 0 and on");
            Busy busy(self);
            return PyLong_FromSsize_t(self->reader->seek(target));
        },
        static_cast<PyObject*>(nullptr));
}

int reader_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<ReaderObject*>(op);
    // The file is the one reference that can be part of a cycle. The other Python objects held are
    // bytes, which refer to nothing.
    if (self->reader != nullptr) Py_VISIT(self->reader->file());
    return 0;
}

int reader_clear(PyObject* op) {
    auto* self = reinterpret_cast<ReaderObject*>(op);
    // A running call still uses the file, so it is not dropped while `busy` is set; the reference
    // then goes when the object is deallocated.
    if (self->reader != nullptr && !self->busy.load(std::memory_order_acquire))
        self->reader->drop_file();
    return 0;
}

void reader_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<ReaderObject*>(op);
    PyObject_GC_UnTrack(op);
    delete self->reader;
    self->reader = nullptr;
    PyObject_GC_Del(op);
}

PyMethodDef reader_methods[] = {
    {"read", reader_read, METH_O, "read(size): GzipFile.read(size), natively."},
    {"seek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_seek)),
     METH_FASTCALL, "seek(offset): GzipFile.seek(offset), natively (forward only)."},
    {nullptr, nullptr, 0, nullptr},
};

Ref new_reader(PyObject* file_obj) {
    auto* self = PyObject_GC_New(ReaderObject, &reader_type);
    if (self == nullptr) throw PyErrorSet{};
    self->reader = nullptr;
    new (&self->busy) std::atomic<bool>(false);
    // Ownership is taken before the MemberReader is made, so a failure below frees the object
    // through reader_dealloc, which copes with a null reader. Tracking comes last, when the
    // collector can visit a finished object.
    Ref owned = Ref::steal(reinterpret_cast<PyObject*>(self));
    try {
        self->reader = new MemberReader(file_obj);
    } catch (const std::bad_alloc&) {
        raise_object(PyExc_MemoryError);
    }
    PyObject_GC_Track(owned.get());
    return owned;
}

// --- which file objects -------------------------------------------------------------

// No instance attributes (or only those given): nothing of the class is shadowed.
bool plain_instance(PyObject* obj, PyObject* allowed) {
    PyObject* dict = compat::instance_dict(obj);
    if (dict == nullptr) return true;
    if (!PyDict_CheckExact(dict)) return false;
    Py_ssize_t n = PyDict_GET_SIZE(dict);
    if (n == 0) return true;
    if (allowed == nullptr || n != 1) return false;
    const int has = PyDict_Contains(dict, allowed);
    if (has < 0) PyErr_Clear();
    return has == 1;
}

// Whether every read of `file_obj` gives bytes without running Python code,
// and GzipFile would open it for reading without calling it: an exact
// io.BytesIO, or an exact io.BufferedReader over an exact io.FileIO of a
// regular file.
bool known_file(PyObject* file_obj) {
    PyTypeObject* type = Py_TYPE(file_obj);
    if (reinterpret_cast<PyObject*>(type) == standard.bytes_io.get())
        return plain_instance(file_obj, nullptr);
    if (reinterpret_cast<PyObject*>(type) != standard.buffered_reader.get()) return false;
    if (!plain_instance(file_obj, nullptr)) return false;
    Ref raw = Ref::steal(PyObject_GetAttr(file_obj, names.raw));
    // A FileIO keeps its `name` in the instance's attributes, so that one entry is allowed. No
    // other is, as it might replace something the reading uses.
    if (!raw || reinterpret_cast<PyObject*>(Py_TYPE(raw.get())) != standard.file_io.get() ||
        !plain_instance(raw.get(), names.name)) {
        PyErr_Clear();
        return false;
    }
    Ref mode = Ref::steal(PyObject_GetAttr(raw.get(), names.mode));
    if (!mode || !PyUnicode_CheckExact(mode.get()) || PyUnicode_GET_LENGTH(mode.get()) == 0 ||
        PyUnicode_READ_CHAR(mode.get(), 0) != 'r') {
        PyErr_Clear();
        return false;
    }
    // A closed file raises here; the error is cleared and the answer is no, which leaves the
    // caller without a pending exception.
    Ref fd = Ref::steal(PyObject_CallMethodNoArgs(raw.get(), names.fileno));
    if (!fd) {
        PyErr_Clear();
        return false;
    }
    const long n = PyLong_AsLong(fd.get());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    struct stat st;
    // Pipes, sockets and terminals are refused, even when they come through the exact io classes.
    return fstat(static_cast<int>(n), &st) == 0 && S_ISREG(st.st_mode);
}

// --- capture ---------------------------------------------------------------------------

PyObject* dict_item(PyObject* dict, const char* key) {
    PyObject* v = PyDict_GetItemString(dict, key);  // borrowed
    return v;
}

// Watches a class and every Python function in its namespace (properties'
// accessors too).
void watch_class(PyObject* cls) {
    standard.classes.emplace_back();
    standard.classes.back().capture(cls);
    Ref dict = check(compat::type_dict(reinterpret_cast<PyTypeObject*>(cls)));
    PyObject *key, *value;
    Py_ssize_t i = 0;
    // The functions are gathered first and captured after the walk, so the namespace is not being
    // iterated while capture() runs. The pointers are borrowed, kept alive by the class or by the
    // property that holds them.
    std::vector<PyObject*> funcs;
    while (PyDict_Next(dict.get(), &i, &key, &value)) {
        if (PyFunction_Check(value)) {
            funcs.push_back(value);
        } else if (PyObject_TypeCheck(value, &PyProperty_Type)) {
            for (const char* accessor : {"fget", "fset", "fdel"}) {
                Ref f = Ref::steal(PyObject_GetAttrString(value, accessor));
                if (!f) {
                    PyErr_Clear();
                    continue;
                }
                if (PyFunction_Check(f.get())) funcs.push_back(f.get());  // held by the property
            }
        }
    }
    for (PyObject* f : funcs) {
        standard.functions.emplace_back();
        standard.functions.back().capture(f);
    }
}

void watch_function(PyObject* dict, const char* name) {
    PyObject* f = dict_item(dict, name);
    if (f == nullptr || !PyFunction_Check(f)) return;
    standard.functions.emplace_back();
    standard.functions.back().capture(f);
}

// Fills `standard` step by step and returns quietly when something is not as expected, leaving
// `ready` false; it throws only on a Python error. Fields set before such a return stay set.
void capture(PyObject* gzip) {
    standard.gzip = Ref::borrow(gzip);
    PyObject* gdict = PyModule_GetDict(gzip);
    if (gdict == nullptr) throw PyErrorSet{};
    PyObject* gzip_file = dict_item(gdict, "GzipFile");
    PyObject* gzip_reader = dict_item(gdict, "_GzipReader");
    PyObject* padded = dict_item(gdict, "_PaddedFile");
    PyObject* bad = dict_item(gdict, "BadGzipFile");
    PyObject* zlib = dict_item(gdict, "zlib");
    PyObject* io = dict_item(gdict, "io");
    PyObject* strct = dict_item(gdict, "struct");
    if (gzip_file == nullptr || gzip_reader == nullptr || padded == nullptr || bad == nullptr ||
        zlib == nullptr || io == nullptr || strct == nullptr || !PyType_Check(gzip_file) ||
        !PyType_Check(gzip_reader) || !PyType_Check(padded) || !PyType_Check(bad) ||
        !PyModule_Check(zlib) || !PyModule_Check(io) || !PyModule_Check(strct))
        return;
    standard.gzip_file = Ref::borrow(gzip_file);
    standard.bad_gzip_file = Ref::borrow(bad);
    standard.eof_error = Ref::borrow(PyExc_EOFError);
    PyObject* zdict = PyModule_GetDict(zlib);
    PyObject* iodict = PyModule_GetDict(io);
    PyObject* zerror = dict_item(zdict, "error");
    if (zerror == nullptr) return;
    standard.zlib_error = Ref::borrow(zerror);
    // The interpreter's zlib must be the one this module inflates with.
    PyObject* runtime = dict_item(zdict, "ZLIB_RUNTIME_VERSION");
    if (runtime == nullptr || !PyUnicode_Check(runtime)) return;
    const char* runtime_text = PyUnicode_AsUTF8(runtime);
    if (runtime_text == nullptr) throw PyErrorSet{};
    // Returning at this point leaves `chunk` at 0, so the test function _gzip_member is
    // unavailable too. A return after `chunk` has been set rules out only stand_in().
    if (std::strcmp(runtime_text, zlibVersion()) != 0) return;
    // The buffered reader's buffer size, and the size of the gzip reader's reads.
    PyObject* default_size = dict_item(iodict, "DEFAULT_BUFFER_SIZE");
    if (default_size == nullptr || !PyLong_CheckExact(default_size) ||
        PyLong_AsSsize_t(default_size) != buffer_size) {
        PyErr_Clear();
        return;
    }
    // From 3.12 on the size comes from the gzip module itself and is taken as found, unlike the
    // buffer size above, which has to match a constant.
    PyObject* chunk =
        decompressor_keeps_input ? dict_item(gdict, "READ_BUFFER_SIZE") : default_size;
    if (chunk == nullptr || !PyLong_CheckExact(chunk)) return;
    standard.chunk = PyLong_AsSsize_t(chunk);
    // A value too large for Py_ssize_t comes back as -1 with an error set, hence the clearing.
    if (standard.chunk <= 0) {
        PyErr_Clear();
        return;
    }
    standard.bytes_io = Ref::borrow(dict_item(iodict, "BytesIO"));
    standard.buffered_reader = Ref::borrow(dict_item(iodict, "BufferedReader"));
    standard.file_io = Ref::borrow(dict_item(iodict, "FileIO"));
    if (!standard.bytes_io || !standard.buffered_reader || !standard.file_io) return;
    // The reading classes along the gzip reader's and GzipFile's bases (up
    // to the io module's own classes, which cannot change).
    for (PyObject* cls : {gzip_file, gzip_reader}) {
        PyObject* mro = reinterpret_cast<PyTypeObject*>(cls)->tp_mro;
        // A class found in the base lists of both starting classes is captured twice, which
        // repeats a comparison but does not change the result.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject* base = PyTuple_GET_ITEM(mro, i);
            if (PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base), Py_TPFLAGS_HEAPTYPE))
                watch_class(base);
        }
    }
    watch_class(padded);
    watch_class(bad);
    for (const char* f : {"_read_exact", "_read_gzip_header", "_read_until_null"})
        watch_function(gdict, f);
    // The names the reading code reads through its modules and the built-ins.
    std::initializer_list<const char*> gzip_names = {"GzipFile",
                                                     "_GzipReader",
                                                     "_PaddedFile",
                                                     "_read_exact",
                                                     "_read_gzip_header",
                                                     "_read_until_null",
                                                     "BadGzipFile",
                                                     "struct",
                                                     "zlib",
                                                     "io",
                                                     "os",
                                                     "builtins",
                                                     "READ_BUFFER_SIZE",
                                                     "FTEXT",
                                                     "FHCRC",
                                                     "FEXTRA",
                                                     "FNAME",
                                                     "FCOMMENT",
                                                     "READ",
                                                     "WRITE",
                                                     "_compression",
                                                     "_streams",
                                                     "EOFError",
                                                     "hex",
                                                     "len",
                                                     "memoryview",
                                                     "min",
                                                     "isinstance",
                                                     "getattr",
                                                     "str",
                                                     "bytes",
                                                     "super",
                                                     "ValueError",
                                                     "OSError",
                                                     "weakref",
                                                     "errno"};
    std::initializer_list<const char*> builtin_names = {
        "EOFError", "hex", "len",   "memoryview", "min",        "isinstance",
        "getattr",  "str", "bytes", "super",      "ValueError", "OSError"};
    standard.names.emplace_back();
    standard.names.back().capture(gdict, gzip_names);
    PyObject* builtins = dict_item(gdict, "__builtins__");
    // `__builtins__` in a module's globals may be either the builtins module or its dictionary, so
    // both forms are brought down to the dictionary.
    if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (builtins == nullptr || !PyDict_Check(builtins)) return;
    standard.names.emplace_back();
    standard.names.back().capture(builtins, builtin_names);
    // The module of the decompressing reader's base class.
    for (const char* base_module : {"_compression", "_streams"}) {
        PyObject* m = dict_item(gdict, base_module);
        if (m == nullptr || !PyModule_Check(m)) continue;
        standard.names.emplace_back();
        standard.names.back().capture(PyModule_GetDict(m),
                                      {"io", "BUFFER_SIZE", "BaseStream", "DecompressReader",
                                       "memoryview", "len", "min", "super", "ValueError"});
    }
    standard.names.emplace_back();
    standard.names.back().capture(zdict, {"decompressobj", "_ZlibDecompressor", "crc32",
                                          "MAX_WBITS", "error", "ZLIB_RUNTIME_VERSION"});
    standard.names.emplace_back();
    standard.names.back().capture(iodict, {"BufferedReader", "DEFAULT_BUFFER_SIZE", "SEEK_SET",
                                           "SEEK_CUR", "SEEK_END", "BytesIO", "FileIO"});
    standard.names.emplace_back();
    standard.names.back().capture(PyModule_GetDict(strct), {"unpack"});
    standard.ready = true;
}

PyObject* gzip_member_function(PyObject*, PyObject* file_obj) {
    return guard(
        [&]() -> PyObject* {
            // Does not ask for `ready`, known_file() or unchanged(), so it accepts any object as
            // the file; file_read() then checks each answer as it comes.
            if (!standard.zlib_error || !standard.bad_gzip_file || standard.chunk <= 0)
                raise_string(PyExc_RuntimeError, "the native gzip member reader is not available");
            return new_reader(file_obj).release();
        },
        static_cast<PyObject*>(nullptr));
}

PyMethodDef functions[] = {
    {"_gzip_member", gzip_member_function, METH_O,
     "_gzip_member(file_obj, /)\n--\n\n"
     "The native reader that stands in for gzip.GzipFile(fileobj=file_obj) (read and\n"
     "seek); its file's reads must give bytes. (For the differential tests.)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool init(PyObject* gzip) {
    // No tp_new is set, and a static type directly under object does not inherit one, so Python
    // code cannot make an instance by calling the type. new_reader() is the way to get one.
    PyTypeObject& t = reader_type;
    t.tp_name = "coder._GzipMemberReader";
    t.tp_basicsize = sizeof(ReaderObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "The native stand-in for a gzip.GzipFile that reads.";
    t.tp_traverse = reader_traverse;
    t.tp_clear = reader_clear;
    t.tp_dealloc = reader_dealloc;
    t.tp_methods = reader_methods;
    if (PyType_Ready(&t) < 0) return false;
    return guard(
        [&] {
            capture(gzip);
            return true;
        },
        false);
}

void set_default_methods(PyObject* io_to_record, PyObject* io_to_utf8) {
    standard.io_to_record = Ref::borrow(io_to_record);
    standard.io_to_utf8 = Ref::borrow(io_to_utf8);
    // Kept besides the classmethod object, so that default_reading_methods() can compare the
    // function inside it as well as the object's identity.
    standard.io_to_utf8_function = Ref::borrow(compat::classmethod_function(io_to_utf8));
}

// Whether `self` would find the captured io_to_record and io_to_utf8 by ordinary lookup. A
// subclass that overrides either, or a class with its own __getattribute__, gets false.
bool default_reading_methods(PyObject* self) {
    if (!standard.io_to_record || !standard.io_to_utf8) return false;
    PyTypeObject* type = Py_TYPE(self);
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* dict = compat::instance_dict(self);
    if (dict != nullptr) {
        if (!PyDict_CheckExact(dict)) return false;
        // Plain functions and classmethods give way to an instance attribute of the same name, so
        // an entry in the instance's dictionary would be called in their place.
        for (PyObject* name : {names.io_to_record, names.io_to_utf8}) {
            const int has = PyDict_Contains(dict, name);
            if (has != 0) {
                if (has < 0) PyErr_Clear();
                return false;
            }
        }
    }
    Ref record = Ref::steal(compat::type_lookup(type, names.io_to_record));
    Ref utf8 = Ref::steal(compat::type_lookup(type, names.io_to_utf8));
    return record.get() == standard.io_to_record.get() && utf8.get() == standard.io_to_utf8.get() &&
           compat::classmethod_function(utf8.get()) == standard.io_to_utf8_function.get();
}

Ref stand_in(PyObject* gzip, PyObject* gzip_file, PyObject* file_obj) {
    if (!standard.ready || gzip != standard.gzip.get() || gzip_file != standard.gzip_file.get())
        return {};
    // Runs after the cheap identity tests above, and the file is judged before the captured state
    // is compared. An empty Ref means that the native reader does not apply; it is not an error.
    if (!known_file(file_obj) || !standard.unchanged()) return {};
    return new_reader(file_obj);
}

bool add_functions(PyObject* module) {
    return PyModule_AddFunctions(module, functions) == 0;
}

}  // namespace coder::gzip_member
