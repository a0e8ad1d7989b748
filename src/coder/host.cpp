#include "coder/host.hpp"

#include "coder/compat.hpp"
#include "coder/host_duties.h"

namespace coder {

Names names;
Constants constants;
Qualnames qualnames;

namespace {
PyObject* the_module = nullptr;
PyObject* builtins_dict = nullptr;
PyObject* host_checkpoint = nullptr;  // lambda: None

bool intern(PyObject*& slot, const char* text) {
    slot = PyUnicode_InternFromString(text);
    return slot != nullptr;
}
}  // namespace

bool init_host_names() {
#define CODER_INTERN_NAME(n) \
    if (!intern(names.n, #n)) return false;
    CODER_NAMES(CODER_INTERN_NAME)
#undef CODER_INTERN_NAME
    Constants& c = constants;
    if (!intern(c.empty_str, "") || !intern(c.open_bracket, "[") || !intern(c.comma, ",") ||
        !intern(c.null_text, "null") || !intern(c.trimmed, ",]}{ ") || !intern(c.wb, "wb") ||
        !intern(c.incomplete_reason, "unexpected end of data") ||
        !intern(c.builtins_name, "builtins") ||
        !intern(c.unterminated_string, "Unterminated string starting at"))
        return false;
    if (!intern(qualnames.io_to_utf8, "Coder.io_to_utf8") ||
        !intern(qualnames.io_to_record, "Coder.io_to_record") ||
        !intern(qualnames.parse_content, "Coder.parse_content") ||
        !intern(qualnames.parse_range, "Coder.parse_range"))
        return false;
    c.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
    c.empty_tuple = PyTuple_New(0);
    c.close_bracket_bytes = PyBytes_FromStringAndSize("]", 1);
    c.block_size = PyLong_FromLong(4096);
    c.one = PyLong_FromLong(1);
    c.zero = PyLong_FromLong(0);
    if (!c.empty_bytes || !c.empty_tuple || !c.close_bracket_bytes || !c.block_size || !c.one ||
        !c.zero)
        return false;
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr) return false;
    builtins_dict = PyModule_GetDict(builtins);  // the module lives as long as the interpreter
    Py_INCREF(builtins_dict);
    Py_DECREF(builtins);
    Ref code = Ref::steal(Py_CompileString("lambda: None", "<coder>", Py_eval_input));
    if (!code) return false;
    Ref globals = Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", builtins_dict) < 0)
        return false;
    host_checkpoint = PyEval_EvalCode(code.get(), globals.get(), globals.get());
    return host_checkpoint != nullptr;
}

void attend_host() {
    // Whenever the interpreter has asked for its duties: the calls queued by
    // Py_AddPendingCall and the signal handlers (on the main thread only, as
    // the host runs them), then a call of an empty Python function, whose
    // entry into the evaluation loop does the rest as the host does it: an
    // asynchronous exception set for this thread is raised, the interpreter
    // lock goes to a thread that asks for it, a pending collection or a
    // request to stop all threads is served.
    if (coder_host_duties_requested() == coder_no_duties) return;
    if (Py_MakePendingCalls() < 0) throw PyErrorSet{};
    call(host_checkpoint);
}

void attend_host_within_record() {
    // A collection alone waits: the interpreter runs it where its evaluation
    // loop next checks for duties, as it does for an allocation in any other
    // function of C (a collection is never run inside the allocation from
    // 3.12 on). Any other request is served as attend_host() serves it, the
    // collection with it.
    if (coder_host_duties_requested() != coder_duties) return;
    if (Py_MakePendingCalls() < 0) throw PyErrorSet{};
    call(host_checkpoint);
}

void set_module(PyObject* module) {
    Py_XINCREF(module);
    Py_XSETREF(the_module, module);
}

PyObject* current_module() {
    return the_module;
}

Ref module_global(PyObject* name) {
    PyObject* found = nullptr;
    if (check_status(compat::dict_get_item_ref(PyModule_GetDict(the_module), name, &found)) ||
        check_status(compat::dict_get_item_ref(builtins_dict, name, &found)))
        return Ref::steal(found);
    raise_error(PyExc_NameError, "name '%U' is not defined", name);
}

Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args_then_kwvalues,
            PyObject* kwnames) {
    size_t npos = args_then_kwvalues.size() - static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    return check(PyObject_Vectorcall(callable, const_cast<PyObject**>(args_then_kwvalues.begin()),
                                     npos, kwnames));
}

PyObject* kwnames_tuple(std::initializer_list<PyObject*> names_) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names_.size()));
    if (t == nullptr) return nullptr;
    Py_ssize_t i = 0;
    for (PyObject* n : names_) {
        Py_INCREF(n);
        PyTuple_SET_ITEM(t, i++, n);
    }
    return t;
}

Ref next_value(PyObject* iterator) {
    if (!compat::is_iterator(iterator))
        raise_error(PyExc_TypeError, "'%.200s' object is not an iterator",
                    Py_TYPE(iterator)->tp_name);
    PyObject* value = Py_TYPE(iterator)->tp_iternext(iterator);
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_StopIteration)) throw PyErrorSet{};
            PyErr_Clear();
        }
        return Ref{};
    }
    return Ref::steal(value);
}

void unpack2(PyObject* value, Ref& first, Ref& second) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(value, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(value, 1));
        return;
    }
    PyObject* it = PyObject_GetIter(value);
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value))
            raise_error(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                        Py_TYPE(value)->tp_name);
        throw PyErrorSet{};
    }
    Ref iter = Ref::steal(it);
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = next_value(iter.get());
        if (!items[i])
            raise_error(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
    }
    if (next_value(iter.get())) {
#if CODER_PY_314_OR_LATER
        // From 3.14 on the interpreter also says how many there are, where
        // the value's size is its own to tell.
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value)) {
            Py_ssize_t size = PyDict_CheckExact(value) ? PyDict_GET_SIZE(value) : Py_SIZE(value);
            if (size > 2)
                raise_error(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)",
                            size);
        }
#endif
        raise_string(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    first = std::move(items[0]);
    second = std::move(items[1]);
}

Ref function_description(PyObject* func) {
    PyObject* qualname = nullptr;
    if (compat::get_optional_attr(func, names.__qualname__, &qualname) < 0) throw PyErrorSet{};
    if (qualname == nullptr) return check(PyObject_Str(func));
    Ref q = Ref::steal(qualname);
    PyObject* module = nullptr;
    if (compat::get_optional_attr(func, names.__module__, &module) < 0) throw PyErrorSet{};
    Ref m = Ref::steal(module);
    // A module of None counts as none; any other is compared with "builtins"
    // by the host's own comparison, whatever its type.
    if (m && m.get() != Py_None &&
        check_status(PyObject_RichCompareBool(m.get(), constants.builtins_name, Py_NE)))
        return check(PyUnicode_FromFormat("%S.%S()", m.get(), q.get()));
    return check(PyUnicode_FromFormat("%S()", q.get()));
}

}  // namespace coder
