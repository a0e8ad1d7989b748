// The record stream encoder: each document's display data becomes one record
// text, written behind "[" or "," through the instance's gzip writer; encode()
// closes the array and the writer.
// Twin in the model (tests/model_coder.py): Coder.encode and
// Coder.append_content, with _Checkpoints.
#include "coder/encoding/encoder.hpp"

#include <atomic>
#include <climits>
#include <cstring>

#include "coder/compat.hpp"
#include "coder/encoding/json_writer.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"
#include "coder/recursion_levels.hpp"
#include "coder/watch.hpp"

namespace coder {

namespace {

PyObject* kw_show_hidden = nullptr;   // ("show_hidden",)
PyObject* kw_ensure_ascii = nullptr;  // ("ensure_ascii",)
PyObject* kw_writer = nullptr;        // ("mode", "fileobj")

// Built when the module loads, before any thread can call in.
void init_keywords() {
    kw_show_hidden = kwnames_tuple({names.show_hidden});
    kw_ensure_ascii = kwnames_tuple({names.ensure_ascii});
    kw_writer = kwnames_tuple({names.mode, names.fileobj});
    if (!kw_show_hidden || !kw_ensure_ascii || !kw_writer) throw PyErrorSet{};
}

// json.dumps, JSONEncoder.encode and JSONEncoder.iterencode are three frames
// between the caller and the C encoder; each counts against the recursion
// limit. Up to 3.13 they are entered here too, as levels of the C recursion
// check, so that nesting too deep fails at the same depth, with the same
// message; from 3.14 on that check measures the stack, which Python frames do
// not take, and only the Python frames' own budget is asked for.
constexpr int frames_standing_in = 3;
// Below this much room the path to the C encoder may itself run out of it (at
// places that give other messages): the real json.dumps is called instead.
constexpr int room_needed = 16;

// Enters the levels of the Python frames the encoder stands in for into
// `frames`, held for as long as it lives; the interpreter's RecursionError when
// they do not fit.
void stand_in_for_frames(RecursionLevels& frames) {
    if constexpr (!compat::recursion_checked_on_stack) frames.enter_or_raise(frames_standing_in);
}

// json.dumps(data, ensure_ascii=False) of the standard library builds a
// JSONEncoder and runs its C encoder once. While everything that call reads is
// as it was at load (watched as watch.hpp describes: the json module's dumps and JSONEncoder; the
// functions dumps, JSONEncoder.__init__, encode and iterencode, with their defaults; the class's
// attributes and bases; the encoder module's names and the built-ins these functions use), the
// encoder does the same directly: the native writer (json_writer.hpp) writes the records it can
// write exactly, and the C encoder the others, one C encoder kept from record to record (it is
// left empty by every encoding that succeeds; after a failure a new one is made): the same text,
// the same errors. Anything else calls json.dumps.
//
// The json module's _default_encoder is not read: dumps only uses it when
// ensure_ascii is true.
class StandardDumps {
public:
    void capture(PyObject* json);
    bool applies(PyObject* json, PyObject* dumps);
    // The UTF-8 text with a placeholder byte in front, from the native writer,
    // or an empty result: then dumps() makes the text.
    json_writer::Written native(PyObject* data);
    Ref dumps(PyObject* data);

private:
    bool unchanged();

    watch::Stamp stamp_;
    Ref json_;
    watch::WatchedFunction dumps_, init_, encode_, iterencode_;
    watch::WatchedClass encoder_class_;
    watch::WatchedNames json_names_, encoder_names_, builtin_names_;
    Ref make_encoder_, encode_basestring_, default_, key_separator_, item_separator_;
    // The C encoder kept between records (a reference of its own, or NULL);
    // taken out while it runs, atomically, so that an encoding started
    // meanwhile, on this thread or another, makes its own.
    std::atomic<PyObject*> encoder_{nullptr};
    bool ready_ = false;
};

// The built-ins a Python function runs with (a new reference).
Ref function_builtins(PyObject* func) {
    return getattr(func, names.__builtins__);
}

bool is_function_of(PyObject* func, PyObject* globals, PyObject* builtins) {
    if (func == nullptr || !PyFunction_Check(func)) return false;
    return PyFunction_GetGlobals(func) == globals && function_builtins(func).get() == builtins;
}

void StandardDumps::capture(PyObject* json) {
    ready_ = false;
    Py_XDECREF(encoder_.exchange(nullptr));
    json_ = Ref::borrow(json);
    Ref dumps = getattr(json, names.dumps);
    Ref encoder_class = check(PyObject_GetAttrString(json, "JSONEncoder"));
    if (!PyFunction_Check(dumps.get()) || !PyType_Check(encoder_class.get())) return;
    PyObject* json_dict = PyFunction_GetGlobals(dumps.get());
    Ref builtins_dict = function_builtins(dumps.get());
    PyObject* builtins = builtins_dict.get();
    if (json_dict != PyModule_GetDict(json) || !PyDict_Check(builtins)) return;
    encoder_class_.capture(encoder_class.get());
    PyObject* encode = encoder_class_.attribute("encode");
    PyObject* encoder_dict =
        encode != nullptr && PyFunction_Check(encode) ? PyFunction_GetGlobals(encode) : nullptr;
    PyObject* init = encoder_class_.attribute("__init__");
    PyObject* iterencode = encoder_class_.attribute("iterencode");
    if (!is_function_of(encode, encoder_dict, builtins) ||
        !is_function_of(iterencode, encoder_dict, builtins) || init == nullptr ||
        !PyFunction_Check(init))
        return;
    dumps_.capture(dumps.get());
    init_.capture(init);
    encode_.capture(encode);
    iterencode_.capture(iterencode);
    json_names_.capture(json_dict, {"dumps", "JSONEncoder"});
    // encode and iterencode read these through their module, the first ones
    // from the built-ins as long as the module does not have them.
    encoder_names_.capture(encoder_dict, {"isinstance", "str", "list", "tuple", "float",
                                          "encode_basestring", "c_make_encoder", "INFINITY"});
    builtin_names_.capture(builtins, {"isinstance", "str", "list", "tuple", "float"});
    make_encoder_ = Ref::borrow(PyDict_GetItemString(encoder_dict, "c_make_encoder"));
    encode_basestring_ = Ref::borrow(PyDict_GetItemString(encoder_dict, "encode_basestring"));
    // (The encoder module's namespace is alive as long as its functions: the
    // borrowed values are taken over at once.)
    if (!make_encoder_ || make_encoder_.get() == Py_None || !encode_basestring_) return;
    Ref kwnames = check(kwnames_tuple({names.ensure_ascii}));
    Ref encoder = call_kw(encoder_class.get(), {Py_False}, kwnames.get());
    default_ = check(PyObject_GetAttrString(encoder.get(), "default"));
    key_separator_ = check(PyObject_GetAttrString(encoder.get(), "key_separator"));
    item_separator_ = check(PyObject_GetAttrString(encoder.get(), "item_separator"));
    ready_ = true;
}

bool StandardDumps::unchanged() {
    if (stamp_.valid()) {
        watch::count_check("json.dumps", false);
        return true;
    }
    watch::count_check("json.dumps", true);
    watch::Stamp::FullCheck full(stamp_);
    if (!full) return false;  // another thread checks: json.dumps meanwhile
    const bool same = json_names_.unchanged(stamp_) && encoder_names_.unchanged(stamp_) &&
                      builtin_names_.unchanged(stamp_) && encoder_class_.unchanged(stamp_) &&
                      dumps_.unchanged(stamp_) && init_.unchanged(stamp_) &&
                      encode_.unchanged(stamp_) && iterencode_.unchanged(stamp_);
    if (same) full.found_unchanged();
    return same;
}

bool StandardDumps::applies(PyObject* json, PyObject* dumps) {
    return ready_ && json == json_.get() && dumps == dumps_.get() &&
           compat::recursion_room(room_needed) && compat::python_frames_fit(frames_standing_in) &&
           unchanged();
}

json_writer::Written StandardDumps::native(PyObject* data) {
    RecursionLevels frames;
    stand_in_for_frames(frames);
    return json_writer::write(data);
}

Ref StandardDumps::dumps(PyObject* data) {
    RecursionLevels frames;
    stand_in_for_frames(frames);
    // JSONEncoder.encode: isinstance(o, str), which also believes __class__.
    bool is_str =
        PyUnicode_Check(data) ||
        (!PyDict_CheckExact(data) && !PyList_CheckExact(data) &&
         check_status(PyObject_IsInstance(data, reinterpret_cast<PyObject*>(&PyUnicode_Type))));
    if (is_str) return call(encode_basestring_.get(), {data});
    Ref encoder = Ref::steal(encoder_.exchange(nullptr, std::memory_order_acq_rel));
    if (!encoder) {
        Ref markers = check(PyDict_New());
        encoder = check(PyObject_CallFunctionObjArgs(
            make_encoder_.get(), markers.get(), default_.get(), encode_basestring_.get(), Py_None,
            key_separator_.get(), item_separator_.get(), Py_False, Py_False, Py_True, nullptr));
    }
    Ref chunks = call(encoder.get(), {data, constants.zero});
    Ref text;
    if (PyList_Check(chunks.get()) || PyTuple_Check(chunks.get())) {
        text = check(PyUnicode_Join(constants.empty_str, chunks.get()));
    } else {
        Ref listed = check(PySequence_List(chunks.get()));
        text = check(PyUnicode_Join(constants.empty_str, listed.get()));
    }
    Py_XDECREF(encoder_.exchange(encoder.release(), std::memory_order_acq_rel));
    return text;
}

// Lives as long as the process: it must not release references after the
// interpreter has finalised.
StandardDumps& standard_dumps = *new StandardDumps;

// The record text of one document: a str (or whatever a replaced json.dumps
// returns), or, from the native writer, its UTF-8 bytes behind a placeholder
// byte for the separator, with the text's length in characters.
struct RecordText {
    Ref text;
    Ref utf8;
    Py_ssize_t chars = 0;
};

// The record text, after the document's runtime state has been replaced.
RecordText record_text(PyObject* doc) {
    Ref runtime = check(PyDict_New());
    setattr(doc, names._runtime, runtime.get());
    Ref json = module_global(names.json);
    Ref dumps = getattr(json.get(), names.dumps);
    Ref get_display_data = getattr(doc, names.get_display_data);
    Ref display = call_kw(get_display_data.get(), {Py_True}, kw_show_hidden);
    RecordText record;
    if (standard_dumps.applies(json.get(), dumps.get())) {
        json_writer::Written written = standard_dumps.native(display.get());
        if (written.bytes) {
            record.utf8 = std::move(written.bytes);
            record.chars = written.chars;
        } else {
            record.text = standard_dumps.dumps(display.get());
        }
        return record;
    }
    record.text = call_kw(dumps.get(), {display.get(), Py_False}, kw_ensure_ascii);
    return record;
}

// obj.name(arg), without a bound method (the slot before the arguments is
// there for the callee to use, as PY_VECTORCALL_ARGUMENTS_OFFSET allows).
Ref call_method(PyObject* obj, PyObject* name, PyObject* arg) {
    PyObject* stack[3] = {nullptr, obj, arg};
    return check(
        PyObject_VectorcallMethod(name, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The separator and an exact str's UTF-8 text in one bytes object; empty (no
// error set) when the text has no UTF-8 form.
Ref prefixed_utf8(char separator, PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    Ref data = Ref::steal(PyBytes_FromStringAndSize(nullptr, size + 1));
    if (!data) {
        PyErr_Clear();
        return {};
    }
    char* out = PyBytes_AS_STRING(data.get());
    out[0] = separator;
    std::memcpy(out + 1, utf8, static_cast<size_t>(size));
    return data;
}

// write_io.write((separator + content).encode()), `write` looked up first.
// Building and encoding an exact str runs no Python code and, when it
// succeeds, cannot be told from doing it after the lookup: then the bytes are
// made first and `write` is looked up and called without a bound method. A
// text that cannot be encoded goes the long way, which raises the encoding
// error after the lookup.
void write_piece(PyObject* self, PyObject* separator, RecordText& record) {
    Ref writer = getattr(self, names.write_io);
    const char sep = separator == constants.open_bracket ? '[' : ',';
    Ref data;
    if (record.utf8) {
        // A new bytes object no one else has seen yet.
        PyBytes_AS_STRING(record.utf8.get())[0] = sep;
        data = std::move(record.utf8);
    } else if (PyUnicode_CheckExact(record.text.get())) {
        data = prefixed_utf8(sep, record.text.get());
    }
    if (data) {
        call_method(writer.get(), names.write, data.get());
        return;
    }
    Ref write = getattr(writer.get(), names.write);
    Ref text = check(PyNumber_Add(separator, record.text.get()));
    data = PyUnicode_CheckExact(text.get())
               ? check(PyUnicode_AsUTF8String(text.get()))
               : check(PyObject_CallMethodNoArgs(text.get(), names.encode));
    call(write.get(), {data.get()});
}

Ref append_content(PyObject* self, PyObject* doc, PyObject* file_obj) {
    RecordText record = record_text(doc);
    const bool native = static_cast<bool>(record.utf8);
    Ref writer = getattr(self, names.write_io);
    if (writer.get() == Py_None) {
        Ref gzip = module_global(names.gzip);
        Ref gzip_file = getattr(gzip.get(), names.GzipFile);
        Ref created = call_kw(gzip_file.get(), {constants.wb, file_obj}, kw_writer);
        setattr(self, names.write_io, created.get());
        write_piece(self, constants.open_bracket, record);
    } else {
        write_piece(self, constants.comma, record);
    }
    Py_ssize_t size = native ? record.chars
                      : PyUnicode_CheckExact(record.text.get())
                          ? PyUnicode_GET_LENGTH(record.text.get())
                          : check_size(PyObject_Size(record.text.get()));
    return check(PyLong_FromSsize_t(size + 1));
}

// encode's running total: a C integer while every size is an int that keeps
// it in range, the host's in-place addition from the first one that is not.
class SizeCounter {
public:
    void add(PyObject* size) {
        if (!counter_ && PyLong_CheckExact(size)) {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(size, &overflow);
            long long sum = 0;
            if (overflow == 0 && !__builtin_add_overflow(total_, n, &sum)) {
                total_ = sum;
                return;
            }
        }
        if (!counter_) counter_ = check(PyLong_FromLongLong(total_));
        counter_ = check(PyNumber_InPlaceAdd(counter_.get(), size));
    }
    void add_one() {
        if (!counter_ && total_ < LLONG_MAX) {
            ++total_;
            return;
        }
        add(constants.one);
    }
    Ref result() { return counter_ ? counter_ : check(PyLong_FromLongLong(total_)); }

private:
    long long total_ = 0;
    Ref counter_;
};

// Checkpoints, while the instance's checkpoint_every is a positive int N (None:
// none). Before the separator of the first record past every N characters of
// text since the last checkpoint, encode flushes the gzip writer with zlib's
// Z_FULL_FLUSH: the compressed data then ends on a byte boundary with an empty
// stored block (00 00 FF FF), and nothing after it refers back across it, so
// inflating can begin there with a fresh window. The text stays exactly what
// it is without checkpoints; each checkpoint's record number (the records
// before it) and text offset (in bytes: the writer's tell(), the position of
// the separator) go to the instance's list `checkpoints`, which encode makes
// anew when it begins the stream. A stream begun by append_content calls
// before encode gets no checkpoints (encode does not know how many records it
// already holds).
class Checkpoints {
public:
    // The setting, read before anything is written; TypeError or ValueError
    // for anything but None or a positive int.
    // A `self` without the attribute (the methods run on any object) writes
    // no checkpoints, as None.
    explicit Checkpoints(PyObject* self) : self_(self) {
        PyObject* found = nullptr;
        if (compat::get_optional_attr(self, names.checkpoint_every, &found) < 0) throw PyErrorSet{};
        Ref every = Ref::steal(found);
        if (!every || every.get() == Py_None) return;
        if (!PyLong_Check(every.get()) || PyBool_Check(every.get()))
            raise_error(PyExc_TypeError, "checkpoint_every must be None or an int, not %s",
                        Py_TYPE(every.get())->tp_name);
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(every.get(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow < 0 || (overflow == 0 && n <= 0))
            raise_error(PyExc_ValueError, "checkpoint_every must be positive, not %S", every.get());
        Ref writer = getattr(self, names.write_io);
        if (writer.get() != Py_None) return;
        every_ = overflow > 0 ? LLONG_MAX : n;
        Ref list = check(PyList_New(0));
        setattr(self, names.checkpoints, list.get());
    }

    // Before the record numbered `record` (counted from the stream's first).
    void before(long long record) {
        if (every_ == 0 || record == 0 || since_ < every_) return;
        Ref writer = getattr(self_, names.write_io);
        Ref full_flush = check(PyLong_FromLong(z_full_flush));
        call_method(writer.get(), names.flush, full_flush.get());
        writer = getattr(self_, names.write_io);
        Ref offset = check(PyObject_CallMethodNoArgs(writer.get(), names.tell));
        Ref number = check(PyLong_FromLongLong(record));
        Ref checkpoint = check(PyTuple_Pack(2, number.get(), offset.get()));
        Ref list = getattr(self_, names.checkpoints);
        call_method(list.get(), names.append, checkpoint.get());
        since_ = 0;
    }

    // After a record: its size as append_content returned it (characters).
    void after(PyObject* size) {
        if (every_ == 0 || !PyLong_Check(size)) return;
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(size, &overflow);
        if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
        if (overflow > 0 || __builtin_add_overflow(since_, n, &since_)) since_ = LLONG_MAX;
    }

private:
    static constexpr long z_full_flush = 3;  // zlib's Z_FULL_FLUSH, as the gzip modules take it

    PyObject* self_;
    long long every_ = 0;  // 0: no checkpoints
    long long since_ = 0;  // characters since the last checkpoint
};

Ref encode(PyObject* self, PyObject* doc_list, PyObject* file_obj) {
    SizeCounter size_counter;
    // Every element is tested before the first document is written.
    Ref docs = check(PyList_New(0));
    Ref iterator = check(PyObject_GetIter(doc_list));
    for (;;) {
        Ref doc = Ref::steal(PyIter_Next(iterator.get()));
        if (!doc) {
            if (PyErr_Occurred()) throw PyErrorSet{};
            break;
        }
        attend_host();
        if (truth(doc.get())) check_status(PyList_Append(docs.get(), doc.get()));
    }
    iterator = Ref{};
    Checkpoints checkpoints(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs.get()); ++i) {
        attend_host();
        checkpoints.before(i);
        Ref doc = Ref::borrow(PyList_GET_ITEM(docs.get(), i));
        // self.append_content(doc, file_obj), without a bound method.
        PyObject* stack[4] = {nullptr, self, doc.get(), file_obj};
        Ref size = check(PyObject_VectorcallMethod(names.append_content, stack + 1,
                                                   3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        size_counter.add(size.get());
        checkpoints.after(size.get());
    }
    Ref writer = getattr(self, names.write_io);
    if (truth(writer.get())) {
        writer = getattr(self, names.write_io);
        Ref write = getattr(writer.get(), names.write);
        call(write.get(), {constants.close_bracket_bytes});
        writer = getattr(self, names.write_io);
        Ref close = getattr(writer.get(), names.close);
        call(close.get());
        size_counter.add_one();
    }
    return size_counter.result();
}

}  // namespace

bool init_encoder(PyObject* json) {
    return guard(
        [&] {
            init_keywords();
            standard_dumps.capture(json);
            return true;
        },
        false);
}

PyObject* coder_append_content(PyObject* const* args) {
    return guard([&] { return append_content(args[0], args[1], args[2]).release(); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* coder_encode(PyObject* const* args) {
    return guard([&] { return encode(args[0], args[1], args[2]).release(); },
                 static_cast<PyObject*>(nullptr));
}

}  // namespace coder
