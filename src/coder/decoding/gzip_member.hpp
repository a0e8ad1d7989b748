// The default path's gzip reading, natively: a reader object that stands in
// for the standard gzip.GzipFile(fileobj=file_obj) while the gzip module's
// reading is as it was at load, making the same calls on the caller's file
// object (the same read sizes, in the same order), giving the same text and
// raising the same exceptions with the same messages, with the same zlib.
#pragma once

#include "coder/ref.hpp"

namespace coder::gzip_member {

// Captures the standard gzip module's reading (its classes, functions and the
// names they use) when the module loads; also readies the reader type. False
// with a Python error only when building the type fails; a gzip module that
// cannot be stood in for leaves the native reading off.
bool init(PyObject* gzip);

// For the decoding entry: a native reader in place of
// gzip.GzipFile(fileobj=file_obj), where `gzip` is the module found now and
// `gzip_file` its GzipFile; an empty Ref (no error set) when GzipFile itself
// is to be made: another module or class, anything it reads changed, a zlib
// other than the one linked, or a file object whose reads are not known to
// give bytes without calling back into Python code.
Ref stand_in(PyObject* gzip, PyObject* gzip_file, PyObject* file_obj);

// The class's own io_to_record (its function) and io_to_utf8 (its
// classmethod), once the class is made.
void set_default_methods(PyObject* io_to_record, PyObject* io_to_utf8);
// Whether an attribute lookup on `self` finds the class's own io_to_record
// and io_to_utf8: the generic lookup, nothing of the instance's own, and the
// class's objects along its method resolution order (asked without running
// any code of the instance or its class).
bool default_reading_methods(PyObject* self);

// coder._gzip_member(file_obj): the native reader on any file object, for the
// differential tests and the fuzzer (its reads must give bytes).
bool add_functions(PyObject* module);

}  // namespace coder::gzip_member
