// The document decoding entry: wraps the caller's file in a gzip reader, lets
// the record parser cut the text into records and turns each record into a
// document with the document class's from_display(**record).
#include "coder/decoding/decoding_entry.hpp"

#include "coder/compat.hpp"
#include "coder/generator.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

PyObject* kw_fileobj = nullptr;  // ("fileobj",)

// The description of from_display in the message about a repeated key: from
// 3.15 on the interpreter says "function" where describing it fails.
Ref described(PyObject* from_display) {
#if PY_VERSION_HEX >= 0x030F0000
    try {
        return function_description(from_display);
    } catch (PyErrorSet&) {
        PyErr_Clear();
        return check(PyUnicode_FromString("function"));
    }
#else
    return function_description(from_display);
#endif
}

// The keyword arguments of from_display for one record: an exact dict is
// handed over as it is; anything else is read as a mapping, key by key.
Ref keyword_arguments(PyObject* record, PyObject* from_display) {
    if (PyDict_CheckExact(record)) return Ref::borrow(record);
    PyObject* keys_method = PyObject_GetAttr(record, names.keys);
    if (keys_method == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
#if PY_VERSION_HEX >= 0x030F0000
        // As the interpreter does from 3.15 on: the message names the record's
        // type alone, and only a record without `keys` gets it; otherwise the
        // AttributeError stands (the context of a failure to ask).
        CaughtError lookup = CaughtError::fetch();
        const int has_keys = PyObject_HasAttrWithError(record, names.keys);
        if (has_keys == 0)
            raise_error(PyExc_TypeError, "Value after ** must be a mapping, not %T", record);
        if (has_keys > 0) lookup.reraise();
        Ref failure = Ref::steal(compat::take_exception());
        PyException_SetContext(failure.get(), lookup.take_value().release());
        compat::raise_exception(failure.release());
        throw PyErrorSet{};
#else
        // Up to 3.14 the interpreter names the function and the record's type
        // by its C name (which for a class of a C module includes the module).
        PyErr_Clear();
        Ref description = function_description(from_display);
        raise_error(PyExc_TypeError, "%S argument after ** must be a mapping, not %.200s",
                    description.get(), Py_TYPE(record)->tp_name);
#endif
    }
    Ref keys = call(Ref::steal(keys_method).get());
    Ref iterator = check(PyObject_GetIter(keys.get()));
    Ref kwargs = check(PyDict_New());
    for (;;) {
        Ref key = next_value(iterator.get());
        if (!key) break;
        attend_host();
        if (check_status(PyDict_Contains(kwargs.get(), key.get()))) {
            Ref description = described(from_display);
            raise_error(PyExc_TypeError, "%S got multiple values for keyword argument '%S'",
                        description.get(), key.get());
        }
        Ref value = check(PyObject_GetItem(record, key.get()));
        check_status(PyDict_SetItem(kwargs.get(), key.get(), value.get()));
    }
    return kwargs;
}

Body decoding_entry(Frame& frame, PyObject* self, PyObject* file_obj) {
    if (!truth(file_obj)) co_return;
    // Everything the body keeps across its waits is a Local, visible to the
    // garbage collector; the rest goes before the first wait.
    Local read_io{frame};
    Local records{frame};
    {
        Ref gzip = module_global(names.gzip);
        Ref gzip_file = getattr(gzip.get(), names.GzipFile);
        read_io = call_kw(gzip_file.get(), {file_obj}, kw_fileobj);
        Ref io_to_record = getattr(self, names.io_to_record);
        Ref parsed = call(io_to_record.get(), {read_io.get()});
        records = check(PyObject_GetIter(parsed.get()));
    }
    Local record{frame};
    for (bool first = true;; first = false) {
        if (!first) attend_host();
        record = next_value(records.get());
        if (!record) break;
        Ref doc_class = getattr(self, names.doc_class);
        Ref from_display = getattr(doc_class.get(), names.from_display);
        Ref kwargs = keyword_arguments(record.get(), from_display.get());
        Ref document =
            check(PyObject_Call(from_display.get(), constants.empty_tuple, kwargs.get()));
        co_yield std::move(document);
    }
}

}  // namespace

bool init_decoding() {
    kw_fileobj = kwnames_tuple({names.fileobj});
    return kw_fileobj != nullptr;
}

PyObject* coder_parse_content(PyObject* const* args) {
    return new_generator(
        names.parse_content, qualnames.parse_content,
        [](Frame& frame, PyObject* const* a) { return decoding_entry(frame, a[0], a[1]); },
        {args[0], args[1]});
}

}  // namespace coder
