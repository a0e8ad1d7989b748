// The module's one guard of the interpreter's C recursion check: levels
// entered one by one (Py_EnterRecursiveCall) and left again when the guard
// goes (not on a thread the host is ending at exit, which no longer has its
// thread state). The native decoder and writer enter the levels the
// interpreter's JSON code would enter, so that nesting too deep leaves the
// record to that code; the encoder enters the levels of the Python frames it
// stands in for.
#pragma once

#include "coder/compat.hpp"
#include "coder/errors.hpp"

namespace coder {

class RecursionLevels {
public:
    RecursionLevels() = default;
    RecursionLevels(const RecursionLevels&) = delete;
    RecursionLevels& operator=(const RecursionLevels&) = delete;
    ~RecursionLevels() { leave(); }

    // Enters `levels` more: false (no error set) when they do not all fit;
    // those that fit stay entered.
    [[nodiscard]] bool enter(int levels) {
        for (int i = 0; i < levels; ++i) {
            if (Py_EnterRecursiveCall("") != 0) {
                PyErr_Clear();
                return false;
            }
            ++entered_;
        }
        return true;
    }
    // Enters `levels` more, or raises the interpreter's own RecursionError
    // (PyErrorSet) with every level of the guard left.
    void enter_or_raise(int levels) {
        for (int i = 0; i < levels; ++i) {
            if (Py_EnterRecursiveCall("") != 0) {
                leave();
                throw PyErrorSet{};
            }
            ++entered_;
        }
    }

private:
    void leave() {
        if (entered_ == 0 || compat::thread_cut_off_at_exit()) return;  // see Ref
        for (; entered_ > 0; --entered_) Py_LeaveRecursiveCall();
    }
    int entered_ = 0;
};

}  // namespace coder
