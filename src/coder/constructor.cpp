// The constructor: resolves and validates the chosen encoding and format, then
// sets up the instance state the encoder and the decoder share.
#include "coder/host.hpp"
#include "coder/methods.hpp"

namespace coder {

namespace {

// A false choice is replaced by the default read through the instance.
Ref resolve(PyObject* self, PyObject* choice, PyObject* default_name) {
    if (truth(choice)) return Ref::borrow(choice);
    return getattr(self, default_name);
}

// "Encode zip is not supported by Coder": the value and the class name are
// formatted as format() does with an empty format string.
[[noreturn]] void reject(PyObject* self, const char* what, PyObject* value) {
    Ref value_text = check(PyObject_Format(value, constants.empty_str));
    Ref cls = getattr(self, names.__class__);
    Ref cls_name = getattr(cls.get(), names.__name__);
    Ref cls_text = check(PyObject_Format(cls_name.get(), constants.empty_str));
    Ref message = check(PyUnicode_FromFormat("%s %U is not supported by %U", what, value_text.get(),
                                             cls_text.get()));
    raise_object(PyExc_TypeError, message.get());
}

void require_supported(PyObject* self, PyObject* supported_name, const char* what,
                       PyObject* value) {
    Ref supported = getattr(self, supported_name);
    if (!check_status(PySequence_Contains(supported.get(), value))) reject(self, what, value);
}

}  // namespace

PyObject* coder_init(PyObject* const* args) {
    return guard(
        [&]() -> PyObject* {
            PyObject* self = args[0];
            Ref encode = resolve(self, args[2], names.default_encode);
            Ref format = resolve(self, args[3], names.default_format);
            require_supported(self, names.supported_encodes, "Encode", encode.get());
            require_supported(self, names.supported_formats, "Format", format.get());
            setattr(self, names.doc_class, args[1]);
            setattr(self, names.data_encode, encode.get());
            setattr(self, names.data_format, format.get());
            setattr(self, names.write_io, Py_None);
            Ref error_log = check(PyList_New(0));
            setattr(self, names.error_log, error_log.get());
            Py_RETURN_NONE;
        },
        static_cast<PyObject*>(nullptr));
}

}  // namespace coder
