// The document decoding entry: wraps the caller's file in a gzip reader, lets
// the record parser cut the text into records and turns each record into a
// document with the document class's from_display(**record); parse_range does
// the same for one planned part of a stored stream.
// Twin in the model (tests/model_coder.py): Coder.parse_content and
// Coder.parse_range, with _number_entries.
#include "coder/decoding/decoding_entry.hpp"

#include "coder/compat.hpp"
#include "coder/decoding/gzip_member.hpp"
#include "coder/decoding/kept_lookups.hpp"
#include "coder/generator.hpp"
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

PyObject* kw_fileobj = nullptr;  // ("fileobj",)

// The description of from_display in the message about a repeated key: from
// 3.15 on the interpreter says "function" where describing it fails.
Ref described(PyObject* from_display) {
#if CODER_PY_315_OR_LATER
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
#if CODER_PY_315_OR_LATER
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

// The lookups of document_of, kept by the body that makes the documents.
struct DocumentLookups {
    explicit DocumentLookups(Frame& frame) : doc_class(frame), from_display(frame) {}
    KeptAttribute doc_class;
    KeptFromDisplay from_display;
};

// The document of one record: the document class's from_display(**record),
// both looked up now.
Ref document_of(PyObject* self, PyObject* record, DocumentLookups& lookups) {
    PyObject* doc_class = lookups.doc_class.get(self, names.doc_class);
    if (PyDict_CheckExact(record)) return lookups.from_display.call(doc_class, record);
    Ref from_display = getattr(doc_class, names.from_display);
    Ref kwargs = keyword_arguments(record, from_display.get());
    return check(PyObject_Call(from_display.get(), constants.empty_tuple, kwargs.get()));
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
        // The standard GzipFile on a file whose reads give bytes, read by the
        // class's own record parser and block reader, is read natively (the
        // same calls on the file, the same text and errors); nothing that
        // stands in for it is ever handed to other code.
        Ref native = gzip_member::default_reading_methods(self)
                         ? gzip_member::stand_in(gzip.get(), gzip_file.get(), file_obj)
                         : Ref{};
        read_io = native ? std::move(native) : call_kw(gzip_file.get(), {file_obj}, kw_fileobj);
        Ref io_to_record = getattr(self, names.io_to_record);
        Ref parsed = call(io_to_record.get(), {read_io.get()});
        records = check(PyObject_GetIter(parsed.get()));
    }
    Local record{frame};
    DocumentLookups lookups{frame};
    for (bool first = true;; first = false) {
        if (!first) attend_host();
        record = next_value(records.get());
        if (!record) break;
        co_yield document_of(self, record.get(), lookups);
    }
}

// A record number held by a part: a non-negative int (None: `none`).
Py_ssize_t record_number(PyObject* part, PyObject* name, Py_ssize_t none) {
    Ref value = getattr(part, name);
    if (value.get() == Py_None && none >= 0) return none;
    Py_ssize_t n = PyNumber_AsSsize_t(value.get(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw PyErrorSet{};
    if (n < 0) raise_error(PyExc_ValueError, "%U must not be negative, not %zd", name, n);
    return n;
}

// The error-log entries appended while a part was read (those from `before`
// on) are numbered as in the whole stream: the part's first record is record
// `first` + 1. Entries of records before `start`, read only to reach it, are
// taken out again. Only an exact list of exact dicts is renumbered (what the
// record parser appends to the list the constructor made). The entries are
// taken from a copy of that stretch of the list, each held while it is
// changed, so that another thread changing the list at the same time (its own
// race) cannot make this read freed memory.
void number_entries(PyObject* self, Py_ssize_t before, Py_ssize_t first, Py_ssize_t start) {
    if (first == 0 && start == 0) return;
    Ref log = getattr(self, names.error_log);
    if (!PyList_CheckExact(log.get())) return;
    Ref appended = check(PyList_GetSlice(log.get(), before, PY_SSIZE_T_MAX));
    Py_ssize_t taken_out = 0;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(appended.get()); ++k) {
        PyObject* entry = PyList_GET_ITEM(appended.get(), k);  // held by the copy
        if (!PyDict_CheckExact(entry)) continue;
        Ref no = Ref::steal(PyObject_GetItem(entry, names.no));
        if (!no) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrorSet{};
            PyErr_Clear();
            continue;
        }
        if (!PyLong_CheckExact(no.get())) continue;
        const Py_ssize_t relative = PyLong_AsSsize_t(no.get());
        if (relative == -1 && PyErr_Occurred()) throw PyErrorSet{};
        const Py_ssize_t absolute = relative + first;
        if (absolute > start) {
            Ref number = check(PyLong_FromSsize_t(absolute));
            check_status(PyDict_SetItem(entry, names.no, number.get()));
            continue;
        }
        // Taken out where it stands in the list now (if it still does).
        const Py_ssize_t at = before + k - taken_out;
        Ref there = Ref::steal(PySequence_GetItem(log.get(), at));
        if (!there) {
            PyErr_Clear();
            continue;
        }
        if (there.get() != entry) continue;
        check_status(PySequence_DelItem(log.get(), at));
        ++taken_out;
    }
}

// The length of the instance's error log now (0 when it is not a list).
Py_ssize_t log_length(PyObject* self) {
    Ref log = getattr(self, names.error_log);
    return PyList_CheckExact(log.get()) ? PyList_GET_SIZE(log.get()) : 0;
}

// One part of a stored stream. part.open_text(file_obj) gives a binary
// file-like object holding the stream's text from a separator on (as the gzip
// reader holds it from the opening bracket), the records from number
// part.first on; the record parser reads it as it reads a whole stream, and
// the documents of records part.start to part.stop (None: to the end) are
// produced. Records before part.start are read but not made into documents;
// the parser is not asked for anything past part.stop.
Body range_entry(Frame& frame, PyObject* self, PyObject* file_obj, PyObject* part) {
    Local records{frame};
    Py_ssize_t first = 0, start = 0, stop = -1;
    {
        first = record_number(part, names.first, -1);
        start = record_number(part, names.start, first);
        stop = record_number(part, names.stop, PY_SSIZE_T_MAX);
        if (start < first)
            raise_error(PyExc_ValueError, "start (%zd) lies before the part's first record (%zd)",
                        start, first);
        if (stop <= start) co_return;
        Ref open_text = getattr(part, names.open_text);
        Ref text_io = call(open_text.get(), {file_obj});
        Ref io_to_record = getattr(self, names.io_to_record);
        Ref parsed = call(io_to_record.get(), {text_io.get()});
        records = check(PyObject_GetIter(parsed.get()));
    }
    Local record{frame};
    DocumentLookups lookups{frame};
    for (Py_ssize_t number = first; number < stop; ++number) {
        if (number != first) attend_host();
        const Py_ssize_t before = log_length(self);
        try {
            record = next_value(records.get());
        } catch (const PyErrorSet&) {
            CaughtError failure = CaughtError::fetch();
            number_entries(self, before, first, start);
            failure.restore();
            throw;
        }
        number_entries(self, before, first, start);
        if (!record) break;
        if (number < start) continue;
        co_yield document_of(self, record.get(), lookups);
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

PyObject* coder_parse_range(PyObject* const* args) {
    return new_generator(
        names.parse_range, qualnames.parse_range,
        [](Frame& frame, PyObject* const* a) { return range_entry(frame, a[0], a[1], a[2]); },
        {args[0], args[1], args[2]});
}

}  // namespace coder
