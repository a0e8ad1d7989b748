// The class's default decoder (Coder.decoder, a json.JSONDecoder), watched
// so that the native element decoder stands in for its raw_decode only while
// a call of it would run the standard code unchanged.
#pragma once

#include "coder/watch.hpp"

namespace coder {

// The default decoder and what a call of its raw_decode depends on, as they
// were when the class was made.
struct DefaultDecoder {
    PyObject* decoder = nullptr;         // Coder.decoder at class creation
    PyObject* decoder_type = nullptr;    // json.JSONDecoder
    PyObject* raw_decode = nullptr;      // JSONDecoder.raw_decode
    PyObject* scan_once = nullptr;       // decoder.scan_once
    PyObject* parse_constant = nullptr;  // decoder.parse_constant (NaN, Infinity, -Infinity)
    PyObject* decode_error = nullptr;    // the class of the decoder's failures
    PyObject* scan_once_name = nullptr;  // "scan_once"

    bool capture(PyObject* decoder_object);
    // True when a raw_decode call on `decoder` would run the captured code
    // unchanged; may raise. A positive answer is remembered with the version
    // tags of the decoder's attributes and of its class, so that it is
    // checked again only after one of them has changed.
    bool is_default(PyObject* candidate);

private:
    bool check_default(PyObject* candidate) const;
    // The decoder's attributes when last found unchanged (the decoder keeps its
    // dict alive: no reference needed), with the version tags then.
    PyObject* checked_dict_ = nullptr;
    watch::DictVersion dict_version_;
    watch::TypeVersion type_version_;
};
extern DefaultDecoder default_decoder;

}  // namespace coder
