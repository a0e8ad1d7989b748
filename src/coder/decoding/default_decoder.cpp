#include "coder/decoding/default_decoder.hpp"

#include "coder/compat.hpp"

namespace coder {

DefaultDecoder default_decoder;

void DefaultDecoder::capture(PyObject* decoder_object) {
    decoder = Py_NewRef(decoder_object);
    decoder_type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(decoder_object)));
    Ref found = Ref::steal(compat::type_lookup(Py_TYPE(decoder_object), names.raw_decode));
    if (!found) return;  // no fast path for such a decoder
    scan_once_name = check(PyUnicode_InternFromString("scan_once")).release();
    Ref decoder_module = Ref::steal(PyImport_ImportModule("json.decoder"));
    if (decoder_module)
        decode_error = PyObject_GetAttrString(decoder_module.get(), "JSONDecodeError");
    if (decode_error == nullptr) PyErr_Clear();
    scan_once = PyObject_GetAttr(decoder_object, scan_once_name);
    parse_constant = PyObject_GetAttrString(decoder_object, "parse_constant");
    if (scan_once == nullptr || parse_constant == nullptr) {
        PyErr_Clear();  // leaves the fast path off
        return;
    }
    raw_decode = found.release();
}

// On 3.13 an attribute stored into an instance whose attributes live in the
// object itself (its dict only a view of them) does not reach the dict's
// watchers: there the decoder's own attributes are looked at every time.
constexpr bool own_attributes_watched = !CODER_PY_313_OR_LATER || CODER_PY_314_OR_LATER;

bool DefaultDecoder::is_default(PyObject* candidate) {
    if (candidate != decoder || raw_decode == nullptr ||
        reinterpret_cast<PyObject*>(Py_TYPE(candidate)) != decoder_type)
        return false;
    // The decoder's dict, compared with the one last found unchanged without
    // taking a reference to it (every reading thread asks at every element).
    if (own_attributes_watched) {
        PyObject* now = compat::instance_dict(candidate);
        if (now != nullptr && now == checked_dict_.load(std::memory_order_acquire) &&
            stamp_.valid()) {
            watch::count_check("default decoder", false);
            return true;
        }
    }
    Ref dict = check(PyObject_GenericGetDict(candidate, nullptr));
    if (!own_attributes_watched && dict.get() == checked_dict_.load(std::memory_order_acquire) &&
        stamp_.valid() && own_attributes_standard(dict.get())) {
        watch::count_check("default decoder", false);
        return true;
    }
    watch::count_check("default decoder", true);
    watch::Stamp::FullCheck full(stamp_);
    if (!full || !check_default(candidate, dict.get())) return false;
    checked_dict_.store(dict.get(), std::memory_order_release);
    full.found_unchanged();
    return true;
}

bool DefaultDecoder::check_default(PyObject* candidate, PyObject* dict) {
    PyTypeObject* type = Py_TYPE(candidate);
    stamp_.add(reinterpret_cast<PyObject*>(type));
    stamp_.add(dict);
    // With its own tp_getattro, a type could return anything for raw_decode, whatever the class
    // and dict hold.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    Ref found = Ref::steal(compat::type_lookup(type, names.raw_decode));
    return found.get() == raw_decode && own_attributes_standard(dict);
}

bool DefaultDecoder::own_attributes_standard(PyObject* dict) const {
    PyObject* own = nullptr;
    check_status(compat::dict_get_item_ref(dict, names.raw_decode, &own));
    // Any instance entry counts as a change, even one holding the captured function, which would
    // then be called without self.
    if (own != nullptr) {
        Py_DECREF(own);
        return false;
    }
    PyObject* scanner = nullptr;
    check_status(compat::dict_get_item_ref(dict, scan_once_name, &scanner));
    Py_XDECREF(scanner);
    // Only addresses are compared, so the reference may already be dropped: the captured scan_once
    // is kept alive, and its address cannot be reused. A missing entry gives null and does not
    // match.
    return scanner == scan_once;
}

}  // namespace coder
