// The native function type of the class's methods: a callable that looks and
// binds like an ordinary function (name, qualified name, docstring, defaults,
// annotations, signature, binding as a method).
#pragma once

#include "coder/ref.hpp"

namespace coder {

// The body of a method: receives one borrowed argument per parameter, after the
// arguments of the call have been bound to the parameters; returns a new
// reference, or NULL with an error set.
using NativeBody = PyObject* (*)(PyObject* const* args);

struct FunctionDefinition {
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // str
    PyObject* doc;          // str or None
    PyObject* parameters;   // tuple of str, all positional-or-keyword
    PyObject* defaults;     // tuple (for the last parameters) or None
    PyObject* annotations;  // dict
    NativeBody body;
};

bool init_function_type();

// A new function object; NULL with an error set on failure.
PyObject* new_function(const FunctionDefinition& definition);

}  // namespace coder
