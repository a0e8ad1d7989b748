// The record stream encoder: each document's display data becomes one record
// text, written behind "[" or "," through the instance's gzip writer; encode()
// closes the array and the writer.
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

PyObject* kw_show_hidden = nullptr;  // ("show_hidden",)
PyObject* kw_ensure_ascii = nullptr;  // ("ensure_ascii",)
PyObject* kw_writer = nullptr;        // ("mode", "fileobj")

void init_keywords() {
    if (kw_show_hidden != nullptr) return;
    kw_show_hidden = kwnames_tuple({names.show_hidden});
    kw_ensure_ascii = kwnames_tuple({names.ensure_ascii});
    kw_writer = kwnames_tuple({names.mode, names.fileobj});
    if (!kw_show_hidden || !kw_ensure_ascii || !kw_writer) throw PyErrorSet{};
}

// The record text of one document, after its runtime state has been replaced.
Ref record_text(PyObject* doc) {
    Ref runtime = check(PyDict_New());
    setattr(doc, names._runtime, runtime.get());
    Ref json = module_global(names.json);
    Ref dumps = getattr(json.get(), names.dumps);
    Ref get_display_data = getattr(doc, names.get_display_data);
    Ref display = call_kw(get_display_data.get(), {Py_True}, kw_show_hidden);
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

PyObject* coder_append_content(PyObject* const* args) {
    return guard([&] { return append_content(args[0], args[1], args[2]).release(); },
                 static_cast<PyObject*>(nullptr));
}

PyObject* coder_encode(PyObject* const* args) {
    return guard([&] { return encode(args[0], args[1], args[2]).release(); },
                 static_cast<PyObject*>(nullptr));
}

}  // namespace coder
