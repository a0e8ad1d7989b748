// The record stream encoder: each document's display data becomes one record
// text, written behind "[" or "," through the instance's gzip writer; encode()
// closes the array and the writer.
#include "coder/encoding/encoder.hpp"

#include "coder/compat.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"
#include "coder/watch.hpp"

namespace coder {

namespace {

PyObject* kw_show_hidden = nullptr;   // ("show_hidden",)
PyObject* kw_ensure_ascii = nullptr;  // ("ensure_ascii",)
PyObject* kw_writer = nullptr;        // ("mode", "fileobj")

void init_keywords() {
    if (kw_show_hidden != nullptr) return;
    kw_show_hidden = kwnames_tuple({names.show_hidden});
    kw_ensure_ascii = kwnames_tuple({names.ensure_ascii});
    kw_writer = kwnames_tuple({names.mode, names.fileobj});
    if (!kw_show_hidden || !kw_ensure_ascii || !kw_writer) throw PyErrorSet{};
}

// json.dumps, JSONEncoder.encode and JSONEncoder.iterencode are three frames
// between the caller and the C encoder; each counts against the recursion
// limit. They are entered here too, so that nesting too deep fails at the same
// depth, with the same message.
constexpr int frames_standing_in = 3;
// Below this much room the path to the C encoder may itself run out of it (at
// places that give other messages): the real json.dumps is called instead.
constexpr int room_needed = 16;

class StandingInFrames {
public:
    StandingInFrames() {
        for (; entered_ < frames_standing_in; ++entered_)
            if (Py_EnterRecursiveCall("") != 0) {
                leave();
                throw PyErrorSet{};
            }
    }
    StandingInFrames(const StandingInFrames&) = delete;
    ~StandingInFrames() { leave(); }

private:
    void leave() {
        if (compat::thread_cut_off_at_exit()) return;  // see Ref
        for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
    }
    int entered_ = 0;
};

// json.dumps(data, ensure_ascii=False) of the standard library builds a
// JSONEncoder and runs its C encoder once. While everything that call reads is
// as it was at load (watched as watch.hpp describes: the json module's dumps and JSONEncoder; the
// functions dumps, JSONEncoder.__init__, encode and iterencode, with their defaults; the class's
// attributes and bases; the encoder module's names and the built-ins these functions use), the
// encoder does the same directly, with a new C encoder (and a new set of markers) per record: the
// same text, the same errors. Anything else calls json.dumps.
//
// The json module's _default_encoder is not read: dumps only uses it when
// ensure_ascii is true.
class StandardDumps {
public:
    void capture(PyObject* json);
    bool applies(PyObject* json, PyObject* dumps);
    Ref dumps(PyObject* data);

private:
    bool unchanged();

    Ref json_;
    watch::WatchedFunction dumps_, init_, encode_, iterencode_;
    watch::WatchedClass encoder_class_;
    watch::WatchedNames json_names_, encoder_names_, builtin_names_;
    Ref make_encoder_, encode_basestring_, default_, key_separator_, item_separator_;
    bool ready_ = false;
};

bool is_function_of(PyObject* func, PyObject* globals, PyObject* builtins) {
    if (func == nullptr || !PyFunction_Check(func)) return false;
    auto* f = reinterpret_cast<PyFunctionObject*>(func);
    return f->func_globals == globals && f->func_builtins == builtins;
}

void StandardDumps::capture(PyObject* json) {
    ready_ = false;
    json_ = Ref::borrow(json);
    Ref dumps = getattr(json, names.dumps);
    Ref encoder_class = check(PyObject_GetAttrString(json, "JSONEncoder"));
    if (!PyFunction_Check(dumps.get()) || !PyType_Check(encoder_class.get())) return;
    PyObject* json_dict = PyFunction_GET_GLOBALS(dumps.get());
    PyObject* builtins = reinterpret_cast<PyFunctionObject*>(dumps.get())->func_builtins;
    if (json_dict != PyModule_GetDict(json)) return;
    encoder_class_.capture(encoder_class.get());
    PyObject* encode = encoder_class_.attribute("encode");
    PyObject* encoder_dict =
        encode != nullptr && PyFunction_Check(encode) ? PyFunction_GET_GLOBALS(encode) : nullptr;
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
    if (!make_encoder_ || make_encoder_.get() == Py_None || !encode_basestring_) return;
    Ref kwnames = check(kwnames_tuple({names.ensure_ascii}));
    Ref encoder = call_kw(encoder_class.get(), {Py_False}, kwnames.get());
    default_ = check(PyObject_GetAttrString(encoder.get(), "default"));
    key_separator_ = check(PyObject_GetAttrString(encoder.get(), "key_separator"));
    item_separator_ = check(PyObject_GetAttrString(encoder.get(), "item_separator"));
    ready_ = true;
}

bool StandardDumps::unchanged() {
    return json_names_.unchanged() && encoder_names_.unchanged() && builtin_names_.unchanged() &&
           encoder_class_.unchanged() && dumps_.unchanged() && init_.unchanged() &&
           encode_.unchanged() && iterencode_.unchanged();
}

bool StandardDumps::applies(PyObject* json, PyObject* dumps) {
    return ready_ && json == json_.get() && dumps == dumps_.get() &&
           compat::c_recursion_remaining() >= room_needed && unchanged();
}

Ref StandardDumps::dumps(PyObject* data) {
    StandingInFrames frames;
    // JSONEncoder.encode: isinstance(o, str), which also believes __class__.
    bool is_str =
        PyUnicode_Check(data) ||
        (!PyDict_CheckExact(data) && !PyList_CheckExact(data) &&
         check_status(PyObject_IsInstance(data, reinterpret_cast<PyObject*>(&PyUnicode_Type))));
    if (is_str) return call(encode_basestring_.get(), {data});
    Ref markers = check(PyDict_New());
    Ref encoder = check(PyObject_CallFunctionObjArgs(
        make_encoder_.get(), markers.get(), default_.get(), encode_basestring_.get(), Py_None,
        key_separator_.get(), item_separator_.get(), Py_False, Py_False, Py_True, nullptr));
    Ref chunks = call(encoder.get(), {data, constants.zero});
    if (PyList_Check(chunks.get()) || PyTuple_Check(chunks.get()))
        return check(PyUnicode_Join(constants.empty_str, chunks.get()));
    Ref listed = check(PySequence_List(chunks.get()));
    return check(PyUnicode_Join(constants.empty_str, listed.get()));
}

// Lives as long as the process: it must not release references after the
// interpreter has finalised.
StandardDumps& standard_dumps = *new StandardDumps;

// The record text of one document, after its runtime state has been replaced.
Ref record_text(PyObject* doc) {
    Ref runtime = check(PyDict_New());
    setattr(doc, names._runtime, runtime.get());
    Ref json = module_global(names.json);
    Ref dumps = getattr(json.get(), names.dumps);
    Ref get_display_data = getattr(doc, names.get_display_data);
    Ref display = call_kw(get_display_data.get(), {Py_True}, kw_show_hidden);
    if (standard_dumps.applies(json.get(), dumps.get())) return standard_dumps.dumps(display.get());
    return call_kw(dumps.get(), {display.get(), Py_False}, kw_ensure_ascii);
}

// write_io.write((separator + content).encode()), `write` looked up first.
void write_piece(PyObject* self, PyObject* separator, PyObject* content) {
    Ref writer = getattr(self, names.write_io);
    Ref write = getattr(writer.get(), names.write);
    Ref text = check(PyNumber_Add(separator, content));
    Ref data = PyUnicode_CheckExact(text.get())
                   ? check(PyUnicode_AsUTF8String(text.get()))
                   : check(PyObject_CallMethodNoArgs(text.get(), names.encode));
    call(write.get(), {data.get()});
}

Ref append_content(PyObject* self, PyObject* doc, PyObject* file_obj) {
    init_keywords();
    Ref content = record_text(doc);
    Ref writer = getattr(self, names.write_io);
    if (writer.get() == Py_None) {
        Ref gzip = module_global(names.gzip);
        Ref gzip_file = getattr(gzip.get(), names.GzipFile);
        Ref created = call_kw(gzip_file.get(), {constants.wb, file_obj}, kw_writer);
        setattr(self, names.write_io, created.get());
        write_piece(self, constants.open_bracket, content.get());
    } else {
        write_piece(self, constants.comma, content.get());
    }
    Py_ssize_t size = check_size(PyObject_Size(content.get()));
    return check(PyLong_FromSsize_t(size + 1));
}

Ref encode(PyObject* self, PyObject* doc_list, PyObject* file_obj) {
    Ref size_counter = Ref::borrow(constants.zero);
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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs.get()); ++i) {
        attend_host();
        Ref doc = Ref::borrow(PyList_GET_ITEM(docs.get(), i));
        Ref append = getattr(self, names.append_content);
        Ref size = call(append.get(), {doc.get(), file_obj});
        size_counter = check(PyNumber_InPlaceAdd(size_counter.get(), size.get()));
    }
    Ref writer = getattr(self, names.write_io);
    if (truth(writer.get())) {
        writer = getattr(self, names.write_io);
        Ref write = getattr(writer.get(), names.write);
        call(write.get(), {constants.close_bracket_bytes});
        writer = getattr(self, names.write_io);
        Ref close = getattr(writer.get(), names.close);
        call(close.get());
        size_counter = check(PyNumber_InPlaceAdd(size_counter.get(), constants.one));
    }
    return size_counter;
}

}  // namespace

bool init_encoder(PyObject* json) {
    return guard(
        [&] {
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
