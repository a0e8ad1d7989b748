#include "coder/decoding/default_decoder.hpp"

namespace coder {

DefaultDecoder default_decoder;

bool DefaultDecoder::capture(PyObject* decoder_object) {
    decoder = Py_NewRef(decoder_object);
    decoder_type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(decoder_object)));
    raw_decode = _PyType_Lookup(Py_TYPE(decoder_object), names.raw_decode);
    if (raw_decode == nullptr) return true;  // no fast path for such a decoder
    Py_INCREF(raw_decode);
    scan_once_name = PyUnicode_InternFromString("scan_once");
    if (scan_once_name == nullptr) return false;
    PyObject* decoder_module = PyImport_ImportModule("json.decoder");
    if (decoder_module != nullptr) {
        decode_error = PyObject_GetAttrString(decoder_module, "JSONDecodeError");
        Py_DECREF(decoder_module);
    }
    if (decode_error == nullptr) PyErr_Clear();
    scan_once = PyObject_GetAttr(decoder_object, scan_once_name);
    parse_constant = PyObject_GetAttrString(decoder_object, "parse_constant");
    if (scan_once == nullptr || parse_constant == nullptr) {
        PyErr_Clear();
        Py_CLEAR(raw_decode);  // disables the fast path
    }
    return true;
}

bool DefaultDecoder::is_default(PyObject* candidate) {
    if (candidate != decoder || raw_decode == nullptr) return false;
    PyTypeObject* type = Py_TYPE(candidate);
    PyObject** dict_slot = _PyObject_GetDictPtr(candidate);
    PyObject* dict = dict_slot != nullptr ? *dict_slot : nullptr;
    if (dict != nullptr && dict == checked_dict_ && dict_version_.unchanged(dict) &&
        type_version_.unchanged(type))
        return true;
    if (!check_default(candidate)) return false;
    dict_slot = _PyObject_GetDictPtr(candidate);
    dict = dict_slot != nullptr ? *dict_slot : nullptr;
    if (dict != nullptr && compat::type_version(type) != 0) {
        checked_dict_ = dict;
        dict_version_.remember(dict);
        type_version_.remember(type);
    }
    return true;
}

bool DefaultDecoder::check_default(PyObject* candidate) const {
    PyTypeObject* type = Py_TYPE(candidate);
    if (reinterpret_cast<PyObject*>(type) != decoder_type ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        _PyType_Lookup(type, names.raw_decode) != raw_decode)
        return false;
    Ref dict = check(PyObject_GenericGetDict(candidate, nullptr));
    PyObject* own = PyDict_GetItemWithError(dict.get(), names.raw_decode);
    if (own == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    if (own != nullptr) return false;
    PyObject* scanner = PyDict_GetItemWithError(dict.get(), scan_once_name);
    if (scanner == nullptr && PyErr_Occurred()) throw PyErrorSet{};
    return scanner == scan_once;
}

}  // namespace coder
