// The class's default decoder (Coder.decoder, a json.JSONDecoder), watched
// so that the native element decoder stands in for its raw_decode only while
// a call of it would run the standard code unchanged.
#pragma once

#include <atomic>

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

    // Throws on failure (errors.hpp); a decoder it cannot stand in for only
    // leaves the shortcut off.
    void capture(PyObject* decoder_object);
    // True when a raw_decode call on `candidate` would run the captured code
    // unchanged; may raise. A positive answer is remembered with a stamp of
    // the decoder's class and attributes, so that it is checked in full again
    // only after one of them may have changed.
    bool is_default(PyObject* candidate);

private:
    bool check_default(PyObject* candidate, PyObject* dict);
    // The decoder's own attributes (its dict): no raw_decode of its own, the
    // scanner it was made with.
    bool own_attributes_standard(PyObject* dict) const;
    // The decoder's attributes when last found unchanged (the decoder keeps its
    // dict alive, and a dict given up ends the stamp), and the stamp then.
    std::atomic<PyObject*> checked_dict_{nullptr};
    watch::Stamp stamp_;
};
extern DefaultDecoder default_decoder;

}  // namespace coder
