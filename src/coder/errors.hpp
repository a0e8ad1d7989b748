// How errors travel. Two conventions, never mixed in one function:
// - C++ functions of the module (everything taking or returning Ref, and every
//   function declared in this header but guard) throw: a failed call into the
//   interpreter leaves the Python error indicator set and throws PyErrorSet.
// - Entry points called by the interpreter (slots, method bodies, PyInit_coder)
//   and the set-up functions named init_* return NULL (or false) with the
//   error indicator set; they run the throwing code inside guard(), which turns
//   whatever was thrown back into a set error and a failure return.
// Also the pieces that raise, catch and handle Python exceptions from C++.
#pragma once

#include <utility>  // also tells which C++ library this is

#include "coder/ref.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace coder {

// The unwind with which the C library ends a thread (pthread_exit, as the host
// ends a daemon thread that asks for the interpreter's lock at exit). It is no
// error: every catch-all lets it pass (rethrow_forced_unwind() first), and
// nothing it may pass through is noexcept.
#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // this C++ library ends threads without an unwind
#endif

// In a catch-all: raises the exception being handled again when it is a
// thread's forced unwind. The unwind has no exception object, so catching it
// binds a reference to null, which the null check of the undefined-behaviour
// sanitizer would report.
__attribute__((no_sanitize("null"))) inline void rethrow_forced_unwind() {
    try {
        throw;
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
    }
}

// Thrown when a call into the interpreter failed and left the Python error
// indicator set. Every entry point from the interpreter catches it (and any
// other C++ exception) and returns NULL with the indicator still set.
struct PyErrorSet {};

// A new reference returned by the C API: owned, or PyErrorSet when it is NULL.
inline Ref check(PyObject* p) {
    if (p == nullptr) throw PyErrorSet{};
    return Ref::steal(p);
}

// A status returned by the C API: negative means failure.
inline int check_status(int rc) {
    if (rc < 0) throw PyErrorSet{};
    return rc;
}

inline Py_ssize_t check_size(Py_ssize_t n) {
    if (n < 0 && PyErr_Occurred()) throw PyErrorSet{};
    return n;
}

// Set a Python error and throw PyErrorSet, in one step. raise_error formats its
// message as PyErr_Format does; raise_object raises `type` with `value` as
// PyErr_SetObject does (no value: as PyErr_SetNone does).
[[noreturn]] void raise_error(PyObject* type, const char* format, ...);
[[noreturn]] void raise_string(PyObject* type, const char* message);
[[noreturn]] void raise_object(PyObject* type, PyObject* value = nullptr);

// Converts whatever is in flight into a Python error; used at every boundary
// where control returns to the interpreter.
void set_error_from_current_exception() noexcept;

// Runs `body`, turning a C++ exception into a set Python error and `fail`.
template <class F, class R>
R guard(F&& body, R fail) {
    try {
        return body();
    } catch (...) {
        rethrow_forced_unwind();
        set_error_from_current_exception();
        return fail;
    }
}

// Whether an `except handler:` clause catches exceptions of class `cls`, with
// the clause's complaint about handlers that are no exception classes.
bool exception_class_caught_by(PyObject* cls, PyObject* handler);

// An exception taken out of the error indicator: the one exception object, its
// traceback attached (nothing when none was set). Held while something runs
// that must not see it, or until it is handled, then put back as it was.
// `Slot` keeps the object: a Ref (CaughtError), or, for an exception a
// generator body holds across its waits, that body's Local (generator.hpp),
// which the garbage collector sees; a Local slot is made with the body's
// frame.
template <class Slot>
class BasicCaughtError {
public:
    template <class... Where>
    explicit BasicCaughtError(Where&... where) : value_(where...) {}
    BasicCaughtError(BasicCaughtError&&) noexcept = default;

    static BasicCaughtError fetch() noexcept {
        BasicCaughtError e;
        e.value_ = Ref::steal(compat::take_exception());
        return e;
    }
    // An exception object (a new reference taken over), as if caught.
    static BasicCaughtError from_value(PyObject* value) noexcept {
        BasicCaughtError e;
        e.value_ = Ref::steal(value);
        return e;
    }
    // Holds the exception `error` held instead of its own (given up).
    template <class Other>
    void hold(BasicCaughtError<Other>&& error) noexcept {
        value_ = error.take_value();
    }
    explicit operator bool() const { return static_cast<bool>(value_); }
    bool is_instance_of(PyObject* cls) const {
        return exception_class_caught_by(reinterpret_cast<PyObject*>(Py_TYPE(value_.get())), cls);
    }
    PyObject* value() const { return value_.get(); }
    // The exception object, its traceback attached; the error is given up.
    Ref take_value() { return Ref(std::move(static_cast<Ref&>(value_))); }
    // Puts the exception back into the error indicator (the same object; an
    // empty one clears the indicator).
    void restore() noexcept { compat::raise_exception(value_.release()); }
    // Puts it back and throws PyErrorSet: raised again, as a bare `raise`.
    [[noreturn]] void reraise() {
        restore();
        throw PyErrorSet{};
    }

private:
    Slot value_;
};
using CaughtError = BasicCaughtError<Ref>;

// While it lives, `exception` is the exception being handled, as in an except
// block: whatever is raised meanwhile has it as its __context__.
class HandledException {
public:
    explicit HandledException(PyObject* exception);
    HandledException(const HandledException&) = delete;
    ~HandledException();

private:
    Ref previous_;
};

}  // namespace coder
