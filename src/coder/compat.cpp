#include "coder/compat.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstring>

#if !CODER_PY_312_OR_LATER
#include <structmember.h>  // PyMemberDef, in Python.h from 3.12 on
#endif

namespace coder::compat {

#if CODER_PY_314_OR_LATER
namespace {

// The interpreter's check fires this far above the low end of the thread's
// stack, or less: two margins of 16 KiB (of 32 KiB in a debug or sanitizer
// build of the interpreter).
constexpr uintptr_t interpreter_margin = 64 * 1024;

// This thread's stack as the C library knows it: the lowest usable address
// (above the guard pages) and the top; both 0 when it could not tell. Found
// once per thread: for the main thread the C library reads the process's
// memory map.
struct StackBounds {
    bool known = false;
    uintptr_t low = 0;
    uintptr_t high = 0;
};
thread_local StackBounds stack_bounds;

const StackBounds& this_thread_stack() {
    StackBounds& bounds = stack_bounds;
    if (bounds.known) return bounds;
    bounds.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return bounds;
    void* addr = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 &&
        pthread_attr_getguardsize(&attr, &guard) == 0 && size > guard) {
        bounds.low = reinterpret_cast<uintptr_t>(addr) + guard;
        bounds.high = reinterpret_cast<uintptr_t>(addr) + size;
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

}  // namespace

bool stack_room(size_t bytes) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const StackBounds& stack = this_thread_stack();
    // Off the thread's own stack (a stack the program switched to), or with
    // the bounds unknown, the room is not known either.
    if (here <= stack.low || here > stack.high) return false;
    return here - stack.low >= interpreter_margin + bytes;
}
#else
bool stack_room(size_t) {
    return true;
}
#endif

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    Py_INCREF(mro);
    PyObject* found = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && found == nullptr; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject* dict = type_dict(reinterpret_cast<PyTypeObject*>(base));
        if (dict == nullptr) {
            PyErr_Clear();
            break;
        }
        if (dict_get_item_ref(dict, name, &found) < 0) {
            PyErr_Clear();
            found = nullptr;
            Py_DECREF(dict);
            break;
        }
        Py_DECREF(dict);
    }
    Py_DECREF(mro);
    return found;
}

PyObject* classmethod_function(PyObject* method) {
    static const Py_ssize_t offset = [] {
        for (PyMemberDef* m = PyClassMethod_Type.tp_members; m != nullptr && m->name != nullptr;
             ++m)
            // An object field (T_OBJECT or T_OBJECT_EX).
            if (std::strcmp(m->name, "__func__") == 0 && (m->type == 6 || m->type == 16))
                return m->offset;
        return Py_ssize_t{-1};
    }();
    if (offset < 0) return nullptr;
    auto* field = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(method) + offset);
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

PyObject* exception_instance(PyObject* type, PyObject* value) {
#if CODER_PY_312_OR_LATER
    // What PyErr_NormalizeException (deprecated from 3.12 on) does for
    // throw(): a failure to make the instance is what gets thrown instead.
    if (value != nullptr && PyExceptionInstance_Check(value)) {
        int is_subclass = PyObject_IsSubclass(
            reinterpret_cast<PyObject*>(PyExceptionInstance_Class(value)), type);
        if (is_subclass > 0) return Py_NewRef(value);
        if (is_subclass < 0) return take_exception();
    }
    PyObject* exc;
    if (value == nullptr || value == Py_None)
        exc = PyObject_CallNoArgs(type);
    else if (PyTuple_Check(value))
        exc = PyObject_Call(type, value, nullptr);
    else
        exc = PyObject_CallOneArg(type, value);
    if (exc != nullptr && !PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %s", type,
                     Py_TYPE(exc)->tp_name);
        Py_CLEAR(exc);
    }
    return exc != nullptr ? exc : take_exception();
#else
    PyObject* t = Py_NewRef(type);
    PyObject* v = Py_XNewRef(value);
    PyObject* tb = nullptr;
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr && PyExceptionInstance_Check(v))
        PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
#endif
}

}  // namespace coder::compat
