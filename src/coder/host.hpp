// Small helpers over the interpreter's C API: interned names, the module
// namespace, attribute lookups, calls and the host's periodic duties.
#pragma once

#include <initializer_list>

#include "coder/errors.hpp"
#include "coder/shared_field.hpp"

namespace coder {

// Every attribute or keyword name the module uses, interned once at load.
#define CODER_NAMES(X)   \
    X(append)            \
    X(append_content)    \
    X(checkpoint_every)  \
    X(checkpoints)       \
    X(close)             \
    X(data_encode)       \
    X(data_format)       \
    X(decoder)           \
    X(default_encode)    \
    X(default_format)    \
    X(doc_class)         \
    X(dumps)             \
    X(encode)            \
    X(ensure_ascii)      \
    X(error_log)         \
    X(fileno)            \
    X(fileobj)           \
    X(first)             \
    X(flush)             \
    X(from_display)      \
    X(get_display_data)  \
    X(gzip)              \
    X(GzipFile)          \
    X(io_to_record)      \
    X(io_to_utf8)        \
    X(json)              \
    X(JSONDecodeError)   \
    X(keys)              \
    X(mode)              \
    X(name)              \
    X(open_text)         \
    X(parse_content)     \
    X(parse_range)       \
    X(raw)               \
    X(raw_decode)        \
    X(read)              \
    X(reason)            \
    X(rstrip)            \
    X(scanstring)        \
    X(seek)              \
    X(show_hidden)       \
    X(start)             \
    X(stop)              \
    X(strip)             \
    X(supported_encodes) \
    X(supported_formats) \
    X(tell)              \
    X(write)             \
    X(write_io)          \
    X(_runtime)          \
    X(__class__)         \
    X(__builtins__)      \
    X(__init__)          \
    X(__module__)        \
    X(__name__)          \
    X(__qualname__)      \
    X(msg)               \
    X(no)                \
    X(pos)

struct Names {
#define CODER_DECLARE_NAME(n) PyObject* n = nullptr;
    CODER_NAMES(CODER_DECLARE_NAME)
#undef CODER_DECLARE_NAME
};

// Interned names, and a few constants the methods build their texts from.
extern Names names;

struct Constants {
    PyObject* empty_str = nullptr;            // ""
    PyObject* empty_bytes = nullptr;          // b""
    PyObject* empty_tuple = nullptr;          // ()
    PyObject* open_bracket = nullptr;         // "["
    PyObject* comma = nullptr;                // ","
    PyObject* close_bracket_bytes = nullptr;  // b"]"
    PyObject* null_text = nullptr;            // "null"
    PyObject* trimmed = nullptr;              // ",]}{ "
    PyObject* wb = nullptr;                   // "wb"
    PyObject* block_size = nullptr;           // 4096
    PyObject* one = nullptr;                  // 1
    PyObject* zero = nullptr;                 // 0
    PyObject* incomplete_reason = nullptr;    // "unexpected end of data"
    PyObject* builtins_name = nullptr;        // "builtins"
    PyObject* unterminated_string = nullptr;  // "Unterminated string starting at"
};
extern Constants constants;

// The qualified names of the generators the reading methods make.
struct Qualnames {
    PyObject* io_to_utf8 = nullptr;     // "Coder.io_to_utf8"
    PyObject* io_to_record = nullptr;   // "Coder.io_to_record"
    PyObject* parse_content = nullptr;  // "Coder.parse_content"
    PyObject* parse_range = nullptr;    // "Coder.parse_range"
};
extern Qualnames qualnames;

// Sets up `names`, `constants` and `qualnames`; false with a Python error on failure.
bool init_host_names();

// The module object, set while the module body runs and kept for the process.
void set_module(PyObject* module);
// That module (borrowed), or NULL before its body has run or after it failed.
PyObject* current_module();

// A module-level name looked up at the moment of use: first in the module's
// namespace, then in the built-ins; NameError when neither has it.
Ref module_global(PyObject* name);

inline Ref getattr(PyObject* obj, PyObject* name) {
    return check(PyObject_GetAttr(obj, name));
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    check_status(PyObject_SetAttr(obj, name, value));
}

inline bool truth(PyObject* obj) {
    return check_status(PyObject_IsTrue(obj)) != 0;
}

// callable(*args)
inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {}) {
    return check(
        PyObject_Vectorcall(callable, const_cast<PyObject**>(args.begin()), args.size(), nullptr));
}

// callable(*args, **dict(zip(kwnames, kwvalues))); `kwnames` is a tuple of names.
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args_then_kwvalues,
            PyObject* kwnames);

// A tuple of names for keyword calls, built once at load.
PyObject* kwnames_tuple(std::initializer_list<PyObject*> names_);

// The next value of an iterator with the host's next-value operation: the
// value, or an empty Ref when it is exhausted (no error set).
Ref next_value(PyObject* iterator);

// `a, b = value`, with the interpreter's own messages.
void unpack2(PyObject* value, Ref& first, Ref& second);

// The host's periodic duties between steps of a long loop, at every step
// where the interpreter has asked for them: pending calls and signal handlers
// run, an asynchronous exception set for this thread is raised, and the
// interpreter lock goes to another thread that asks for it.
void attend_host();

// The same between the pieces of one record's text, which the record parser
// takes while it decodes the record: every duty but a collection of the
// cyclic garbage collector that allocation scheduled, which waits for the
// next attend_host() or for the evaluation loop (the caller's, where the
// record is handed out, or the one the document class's from_display runs
// in). A record of a few megabytes is then followed by one collection, as the
// text decoded by one call of another decoder is, not by one at every piece.
void attend_host_within_record();

// The text a call site shows for a callable: "module.qualname()", or
// "qualname()" for built-ins, or str(obj) when it has no qualified name.
Ref function_description(PyObject* func);

// The setter of a __name__ or __qualname__ slot: a str, or TypeError.
inline int set_name_attribute(PyObject* owner, PyObject*& field, PyObject* value,
                              const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    store_field(owner, field, Py_NewRef(value));
    return 0;
}

}  // namespace coder
