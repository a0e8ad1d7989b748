// Owning references to Python objects, and the one C++ exception the extension uses.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace coder {

// Thrown when a call into the interpreter failed and left the Python error
// indicator set. Every entry point from the interpreter catches it (and any
// other C++ exception) and returns NULL with the indicator still set.
struct PyErrorSet {};

// One strong reference, released when the handle goes away.
class Ref {
public:
    Ref() = default;
    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // Assignment swaps first and releases the old object last: releasing can run
    // arbitrary code, which then never sees a half-updated handle.
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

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

// Converts whatever is in flight into a Python error; used at every boundary
// where control returns to the interpreter.
void set_error_from_current_exception() noexcept;

// Runs `body`, turning a C++ exception into a set Python error and `fail`.
template <class F, class R>
R guard(F&& body, R fail) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return fail;
    }
}

}  // namespace coder
