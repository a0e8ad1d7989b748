#include "coder/compat.hpp"

#include <cstdint>

namespace coder::compat {

#if PY_VERSION_HEX >= 0x030E0000
namespace {

// Each step of the descent takes this much stack: well inside the distance
// below the limit at which the interpreter's check fires.
constexpr size_t stack_step = 4096;

// The lowest stack position this thread has found to have the room asked for
// before (with the room then asked), or 0.
thread_local uintptr_t known_room_at = 0;
thread_local size_t known_room = 0;

uintptr_t stack_position() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

[[gnu::noinline]] bool descend(size_t steps) {
    unsigned char step[stack_step];
    asm volatile("" : : "r"(step) : "memory");  // the step's stack is taken
    if (Py_EnterRecursiveCall("") != 0) {
        PyErr_Clear();
        return false;
    }
    Py_LeaveRecursiveCall();
    const bool room = steps <= 1 || descend(steps - 1);
    asm volatile("" : : "r"(step) : "memory");  // ... and kept across the call
    return room;
}

}  // namespace

bool stack_room(size_t bytes) {
    const uintptr_t here = stack_position();
    if (known_room_at != 0 && here >= known_room_at && bytes <= known_room) return true;
    if (!descend(bytes / stack_step + 1)) return false;
    known_room_at = here;
    known_room = bytes;
    return true;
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

PyObject* exception_instance(PyObject* type, PyObject* value) {
#if PY_VERSION_HEX >= 0x030C0000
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
