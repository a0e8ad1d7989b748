#include "coder/decoding/kept_lookups.hpp"

#include "coder/compat.hpp"
#include "coder/host.hpp"

namespace coder {

namespace {

// On 3.13 an attribute stored into an instance whose attributes live in the
// object itself (its dict only a view of them) does not reach the dict's
// watchers: there nothing read from an instance is kept.
#if CODER_PY_313_OR_LATER && !CODER_PY_314_OR_LATER
constexpr bool instance_dicts_watched = false;
#else
constexpr bool instance_dicts_watched = true;
#endif

// Watches a class the outcome depends on; a class that cannot change needs
// no watching.
void watch_class(watch::Stamp& stamp, PyTypeObject* type) {
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE))
        stamp.add(reinterpret_cast<PyObject*>(type));
}

// dict[name] (borrowed, only compared) for a dict whose keys are all exact
// strings, so that the lookup runs no Python code; NULL when it has no such
// key, and `plain` false when some key is not an exact string.
PyObject* plain_lookup(PyObject* dict, PyObject* name, bool& plain) {
    PyObject* found = nullptr;
    plain = true;
    Py_BEGIN_CRITICAL_SECTION(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            plain = false;
            break;
        }
        if (key == name || PyUnicode_Compare(key, name) == 0) found = value;
    }
    Py_END_CRITICAL_SECTION();
    return plain ? found : nullptr;
}

// func(cls, **record) as the call of a bound method `cls.func` makes it: the
// record's items unpacked into keywords (no key that is not a str), the class
// first. Like that call, it takes no reference to the class (held by the
// caller): every reading thread passes the same class.
Ref call_with_record(PyObject* func, PyObject* cls, PyObject* record) {
    constexpr Py_ssize_t on_stack = 32;
    PyObject* stack_args[on_stack + 1];
    PyObject** args = stack_args;
    Ref kwnames;
    Py_ssize_t n = 0;
    bool keys_are_strings = true;
    bool out_of_memory = false;
    Py_BEGIN_CRITICAL_SECTION(record);
    n = PyDict_GET_SIZE(record);
    if (n > 0) {
        if (n > on_stack)
            args = static_cast<PyObject**>(
                PyMem_Malloc(static_cast<size_t>(n + 1) * sizeof(PyObject*)));
        kwnames = Ref::steal(args != nullptr ? PyTuple_New(n) : nullptr);
        if (!kwnames) {
            out_of_memory = true;
        } else {
            Py_ssize_t pos = 0, i = 0;
            PyObject *key, *value;
            while (i < n && PyDict_Next(record, &pos, &key, &value)) {
                keys_are_strings = keys_are_strings && PyUnicode_Check(key);
                PyTuple_SET_ITEM(kwnames.get(), i, Py_NewRef(key));
                args[1 + i] = Py_NewRef(value);
                ++i;
            }
        }
    }
    Py_END_CRITICAL_SECTION();
    if (n == 0) return check(PyObject_Vectorcall(func, &cls, 1, nullptr));
    if (out_of_memory) {
        if (args != stack_args) PyMem_Free(args);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        throw PyErrorSet{};
    }
    PyObject* result = nullptr;
    if (keys_are_strings) {
        args[0] = cls;
        result = PyObject_Vectorcall(func, args, 1, kwnames.get());
    } else {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    }
    for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(args[1 + i]);
    if (args != stack_args) PyMem_Free(args);
    return check(result);
}

}  // namespace

PyObject* KeptAttribute::get(PyObject* obj, PyObject* name) {
    if (kept_ && Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(type_.get()) &&
        compat::instance_dict(obj) == dict_.get() && stamp_.valid())
        return value_.get();
    kept_ = false;
    value_ = getattr(obj, name);
    keep(obj, name);
    return value_.get();
}

void KeptAttribute::keep(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!instance_dicts_watched || type->tp_getattro != PyObject_GenericGetAttr) return;
    PyObject* dict = compat::instance_dict(obj);
    if (dict == nullptr || !PyDict_CheckExact(dict)) return;
    watch::Stamp::FullCheck full(stamp_);
    if (!full) return;
    watch_class(stamp_, type);
    stamp_.add(dict);
    // What the generic lookup reads: the class's attribute (a data descriptor
    // comes first), then the instance's dict, then the class's attribute
    // again (a descriptor's __get__ is called).
    Ref on_class = Ref::steal(compat::type_lookup(type, name));
    if (on_class) {
        PyTypeObject* kind = Py_TYPE(on_class.get());
        watch_class(stamp_, kind);
        if (kind->tp_descr_set != nullptr) return;
    }
    bool plain = false;
    PyObject* own = plain_lookup(dict, name, plain);
    if (!plain) return;
    if (own != nullptr) {
        if (own != value_.get()) return;
    } else if (!on_class || on_class.get() != value_.get() ||
               Py_TYPE(on_class.get())->tp_descr_get != nullptr) {
        return;
    }
    type_ = Ref::borrow(reinterpret_cast<PyObject*>(type));
    dict_ = Ref::borrow(dict);
    full.found_unchanged();
    kept_ = true;
}

Ref KeptFromDisplay::call(PyObject* cls, PyObject* record) {
    if (kept_ && cls == cls_.get() && stamp_.valid() &&
        compat::classmethod_function(method_.get()) == func_.get())
        return call_with_record(func_.get(), cls, record);
    kept_ = false;
    Ref bound = getattr(cls, names.from_display);
    keep(cls, bound.get());
    return check(PyObject_Call(bound.get(), constants.empty_tuple, record));
}

void KeptFromDisplay::keep(PyObject* cls, PyObject* bound) {
    if (!PyType_Check(cls) || !PyMethod_Check(bound) || PyMethod_GET_SELF(bound) != cls) return;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro) return;
    watch::Stamp::FullCheck full(stamp_);
    if (!full) return;
    watch_class(stamp_, meta);
    watch_class(stamp_, type);
    // The class's lookup: the metaclass's attribute first (none here), then
    // the class's own, a classmethod, which binds its function to the class.
    Ref on_meta = Ref::steal(compat::type_lookup(meta, names.from_display));
    if (on_meta) return;
    Ref method = Ref::steal(compat::type_lookup(type, names.from_display));
    if (!method || !Py_IS_TYPE(method.get(), &PyClassMethod_Type)) return;
    // A Python function, called with the record's items as keywords: the
    // call made through the bound method and the one made here hand it the
    // same arguments (a callable of another kind may be given the record's
    // dict itself by the one and a copy by the other).
    PyObject* func = compat::classmethod_function(method.get());
    if (func == nullptr || PyMethod_GET_FUNCTION(bound) != func || !PyFunction_Check(func)) return;
    cls_ = Ref::borrow(cls);
    method_ = std::move(method);
    func_ = Ref::borrow(func);
    full.found_unchanged();
    kept_ = true;
}

}  // namespace coder
