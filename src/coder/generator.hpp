// The native generator type of the reading methods. A generator body is a C++20
// coroutine: `co_yield` hands a value to the caller and waits; an exception
// thrown into the generator (throw(), close()) surfaces at that `co_yield` as a
// PyErrorSet with the error indicator set, so a guarded region of the
// algorithm is a `try` block around its `co_yield`.
#pragma once

#include <coroutine>
#include <initializer_list>

#include "coder/errors.hpp"

namespace coder {

// The references a generator body holds across its waits. Each Local registers
// itself here so that the garbage collector sees what a suspended body holds
// (a generator can sit in a reference cycle with the instance).
class Frame {
public:
    int traverse(visitproc visit, void* arg) const;

private:
    friend class Local;
    class Local* head_ = nullptr;
};

class Local : public Ref {
public:
    explicit Local(Frame& frame, Ref value = {}) : Ref(std::move(value)), frame_(frame) {
        next_ = frame_.head_;
        if (next_ != nullptr) next_->prev_ = this;
        frame_.head_ = this;
    }
    Local(const Local&) = delete;
    ~Local() {
        if (prev_ != nullptr)
            prev_->next_ = next_;
        else
            frame_.head_ = next_;
        if (next_ != nullptr) next_->prev_ = prev_;
    }
    Local& operator=(Ref value) noexcept {
        Ref::operator=(std::move(value));
        return *this;
    }
    Local& operator=(const Local& other) noexcept {
        Ref::operator=(Ref(other));
        return *this;
    }

private:
    friend class Frame;
    Frame& frame_;
    Local* prev_ = nullptr;
    Local* next_ = nullptr;
};

// What one resume of a generator body came to, as the interpreter names the
// outcomes of a generator's send: it handed out a value and waits (yielded),
// it ended (returned), or it ended with an error set (raised). A body that
// returns leaves no error set: a failure it catches is dealt with or raised
// again.
enum class [[nodiscard]] Resumed { yielded, returned, raised };

// The coroutine object of one generator body.
class Body {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct Resumption {
        promise_type* promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(Handle) const noexcept {}
        // A thrown-in exception is in the error indicator: raise it here.
        void await_resume() const {
            if (promise->throw_in) {
                promise->throw_in = false;
                throw PyErrorSet{};
            }
        }
    };

    struct promise_type {
        Ref yielded;                         // the value handed out at the current wait
        bool throw_in = false;               // resume with the pending error raised at the wait
        Resumed outcome = Resumed::yielded;  // how the body ended, once it has

        Body get_return_object() noexcept { return Body{Handle::from_promise(*this)}; }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_always final_suspend() const noexcept { return {}; }
        void return_void() noexcept { outcome = Resumed::returned; }
        // A thread's forced unwind goes on out of resume(), the body left
        // suspended at its end (nothing of it is released: see Ref).
        void unhandled_exception() {
            rethrow_forced_unwind();
            outcome = Resumed::raised;
            set_error_from_current_exception();
        }
        Resumption yield_value(Ref value) noexcept {
            yielded = std::move(value);
            return Resumption{this};
        }
        Resumption yield_value(PyObject* borrowed) noexcept {
            return yield_value(Ref::borrow(borrowed));
        }
    };

    explicit Body(Handle h) : handle(h) {}
    Body(Body&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    Body(const Body&) = delete;
    ~Body() {
        if (handle) handle.destroy();
    }

    Handle handle;
};

// The body factory of one generator method: builds the coroutine for the
// generator's frame and its arguments (borrowed: the generator keeps them).
using BodyFactory = Body (*)(Frame& frame, PyObject* const* args);

bool init_generator_type();
PyTypeObject* generator_type();

// A new generator object holding `args`; nothing of the body runs until the
// first value is requested. NULL with an error set on failure.
PyObject* new_generator(PyObject* name, PyObject* qualname, BodyFactory factory,
                        std::initializer_list<PyObject*> args);

}  // namespace coder
