// The record stream encoder: each document's display data becomes one record
// text, written behind "[" or "," through the instance's gzip writer; encode()
// closes the array and the writer.
#include "coder/compat.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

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

// json.dumps(data, ensure_ascii=False) of the standard library builds a
// JSONEncoder and runs its C encoder once. While the json modules and the
// encoder class are as they were at load, the encoder does the same directly,
// with a new C encoder (and a new set of markers) per record: the same text,
// the same errors.
class StandardDumps {
public:
    void capture(PyObject* json);
    bool applies(PyObject* json, PyObject* dumps);
    Ref dumps(PyObject* data);

private:
    bool unchanged();

    Ref json_, dumps_, encoder_module_, encoder_class_, make_encoder_, encode_basestring_;
    Ref default_, key_separator_, item_separator_;
    Ref encode_method_, iterencode_method_, init_method_, default_method_;
    uint64_t json_version_ = 0;
    uint64_t encoder_module_version_ = 0;
    unsigned int class_version_ = 0;
    bool ready_ = false;
};

uint64_t dict_version(PyObject* module) {
    return compat::dict_version(PyModule_GetDict(module));
}

PyObject* class_attribute(PyObject* cls, const char* name) {
    Ref key = check(PyUnicode_InternFromString(name));
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), key.get());
}

void StandardDumps::capture(PyObject* json) {
    ready_ = false;
    Ref encoder_module = check(PyImport_ImportModule("json.encoder"));
    json_ = Ref::borrow(json);
    dumps_ = getattr(json, names.dumps);
    encoder_module_ = encoder_module;
    encoder_class_ = check(PyObject_GetAttrString(json, "JSONEncoder"));
    make_encoder_ = check(PyObject_GetAttrString(encoder_module.get(), "c_make_encoder"));
    encode_basestring_ = check(PyObject_GetAttrString(encoder_module.get(), "encode_basestring"));
    if (make_encoder_.get() == Py_None || !PyType_Check(encoder_class_.get())) return;
    encode_method_ = Ref::borrow(class_attribute(encoder_class_.get(), "encode"));
    iterencode_method_ = Ref::borrow(class_attribute(encoder_class_.get(), "iterencode"));
    init_method_ = Ref::borrow(class_attribute(encoder_class_.get(), "__init__"));
    default_method_ = Ref::borrow(class_attribute(encoder_class_.get(), "default"));
    Ref kwnames = check(kwnames_tuple({names.ensure_ascii}));
    Ref encoder = call_kw(encoder_class_.get(), {Py_False}, kwnames.get());
    default_ = check(PyObject_GetAttrString(encoder.get(), "default"));
    key_separator_ = check(PyObject_GetAttrString(encoder.get(), "key_separator"));
    item_separator_ = check(PyObject_GetAttrString(encoder.get(), "item_separator"));
    json_version_ = dict_version(json);
    encoder_module_version_ = dict_version(encoder_module.get());
    class_version_ = reinterpret_cast<PyTypeObject*>(encoder_class_.get())->tp_version_tag;
    ready_ = true;
}

// Whether what json.dumps runs is still what was captured; a change of the
// modules' namespaces or of the class only means a closer look.
bool StandardDumps::unchanged() {
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(encoder_class_.get());
    if (dict_version(json_.get()) == json_version_ &&
        dict_version(encoder_module_.get()) == encoder_module_version_ &&
        (cls->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && cls->tp_version_tag == class_version_)
        return true;
    PyObject* json_dict = PyModule_GetDict(json_.get());
    PyObject* encoder_dict = PyModule_GetDict(encoder_module_.get());
    if (PyDict_GetItemString(json_dict, "dumps") != dumps_.get() ||
        PyDict_GetItemString(json_dict, "JSONEncoder") != encoder_class_.get() ||
        PyDict_GetItemString(encoder_dict, "c_make_encoder") != make_encoder_.get() ||
        PyDict_GetItemString(encoder_dict, "encode_basestring") != encode_basestring_.get() ||
        class_attribute(encoder_class_.get(), "encode") != encode_method_.get() ||
        class_attribute(encoder_class_.get(), "iterencode") != iterencode_method_.get() ||
        class_attribute(encoder_class_.get(), "__init__") != init_method_.get() ||
        class_attribute(encoder_class_.get(), "default") != default_method_.get())
        return false;
    json_version_ = dict_version(json_.get());
    encoder_module_version_ = dict_version(encoder_module_.get());
    if (cls->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) class_version_ = cls->tp_version_tag;
    return true;
}

bool StandardDumps::applies(PyObject* json, PyObject* dumps) {
    return ready_ && json == json_.get() && dumps == dumps_.get() && unchanged();
}

Ref StandardDumps::dumps(PyObject* data) {
    if (PyUnicode_Check(data)) return call(encode_basestring_.get(), {data});
    Ref markers = check(PyDict_New());
    Ref encoder = check(PyObject_CallFunctionObjArgs(
        make_encoder_.get(), markers.get(), default_.get(), encode_basestring_.get(), Py_None,
        key_separator_.get(), item_separator_.get(), Py_False, Py_False, Py_True, nullptr));
    Ref chunks = call(encoder.get(), {data, constants.zero});
    if (PyList_CheckExact(chunks.get()) || PyTuple_CheckExact(chunks.get()))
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
