// Watching standard library objects: a shortcut that stands in for a piece of
// the standard library (its json decoder, its json.dumps) captures what that
// piece reads when the module loads, and runs only while all of it is as it
// was. Each check is a few comparisons of version tags while nothing has
// changed; after a change (a new version tag of a namespace or a class, a
// replaced or mutated defaults dict) it compares what the piece reads with what
// was captured and, when all is the same again, takes the new state as the
// captured one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "coder/compat.hpp"
#include "coder/host.hpp"

namespace coder::watch {

// The version tag a dict had when it was last looked at: while the tag is the
// same, so are the contents.
class DictVersion {
public:
    void remember(PyObject* dict) { version_ = compat::dict_version(dict); }
    bool unchanged(PyObject* dict) const { return compat::dict_version(dict) == version_; }

private:
    uint64_t version_ = 0;
};

// The version tag a class had when it was last looked at (none: never the same
// again): while the tag is the same, so are the class's namespace and bases.
class TypeVersion {
public:
    void remember(PyTypeObject* type) { version_ = compat::type_version(type); }
    bool unchanged(PyTypeObject* type) const {
        return version_ != 0 && compat::type_version(type) == version_;
    }

private:
    unsigned int version_ = 0;
};

// Whether a value read now acts as the one captured: the same object, or equal
// exact strings.
inline bool same_value(PyObject* now, PyObject* captured) {
    if (now == captured) return true;
    if (now == nullptr || captured == nullptr) return false;
    return PyUnicode_CheckExact(now) && PyUnicode_CheckExact(captured) &&
           PyUnicode_Compare(now, captured) == 0;
}

// Whether a dict holds the captured items: the same keys (exact strings, so no
// Python code runs to compare them) with the same values.
inline bool same_items(PyObject* now, PyObject* captured) {
    if (!PyDict_Check(now) || PyDict_GET_SIZE(now) != PyDict_GET_SIZE(captured)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(now, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        if (!same_value(value, PyDict_GetItemWithError(captured, key))) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Names read through a namespace dict (module globals or built-ins): their
// values, or their absence.
class WatchedNames {
public:
    void capture(PyObject* dict, std::initializer_list<const char*> keys) {
        dict_ = Ref::borrow(dict);
        entries_.clear();
        for (const char* key : keys) {
            Ref name = check(PyUnicode_InternFromString(key));
            PyObject* value = PyDict_GetItemWithError(dict, name.get());
            if (value == nullptr && PyErr_Occurred()) throw PyErrorSet{};
            entries_.push_back({std::move(name), Ref::borrow(value)});
        }
        version_.remember(dict);
    }
    PyObject* dict() const { return dict_.get(); }
    bool unchanged() {
        if (version_.unchanged(dict_.get())) return true;
        for (const auto& [name, value] : entries_) {
            PyObject* now = PyDict_GetItemWithError(dict_.get(), name.get());
            if (now == nullptr && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (!same_value(now, value.get())) return false;
        }
        version_.remember(dict_.get());
        return true;
    }

private:
    Ref dict_;
    std::vector<std::pair<Ref, Ref>> entries_;
    DictVersion version_;
};

// A Python function whose body a shortcut stands in for: its code, its
// defaults and its keyword defaults (their items too).
class WatchedFunction {
public:
    void capture(PyObject* func) {
        func_ = Ref::borrow(func);
        code_ = Ref::borrow(PyFunction_GET_CODE(func));
        defaults_ = Ref::borrow(PyFunction_GET_DEFAULTS(func));
        kwdefaults_ = Ref::borrow(PyFunction_GET_KW_DEFAULTS(func));
        captured_kwdefaults_ = Ref{};
        if (kwdefaults_) {
            captured_kwdefaults_ = check(PyDict_Copy(kwdefaults_.get()));
            kwdefaults_version_.remember(kwdefaults_.get());
        }
    }
    PyObject* get() const { return func_.get(); }
    bool unchanged() {
        PyObject* f = func_.get();
        if (PyFunction_GET_CODE(f) != code_.get()) return false;
        if (PyFunction_GET_DEFAULTS(f) != defaults_.get()) {
            PyObject* now = PyFunction_GET_DEFAULTS(f);
            if (!same_tuple(now, defaults_.get())) return false;
            defaults_ = Ref::borrow(now);
        }
        PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(f);
        if (kwdefaults == kwdefaults_.get() &&
            (kwdefaults == nullptr || kwdefaults_version_.unchanged(kwdefaults)))
            return true;
        if (kwdefaults == nullptr || !captured_kwdefaults_ ||
            !same_items(kwdefaults, captured_kwdefaults_.get()))
            return false;
        kwdefaults_ = Ref::borrow(kwdefaults);
        kwdefaults_version_.remember(kwdefaults);
        return true;
    }

private:
    static bool same_tuple(PyObject* now, PyObject* captured) {
        if (now == nullptr || captured == nullptr) return false;
        Py_ssize_t n = PyTuple_GET_SIZE(captured);
        if (PyTuple_GET_SIZE(now) != n) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!same_value(PyTuple_GET_ITEM(now, i), PyTuple_GET_ITEM(captured, i))) return false;
        return true;
    }

    Ref func_, code_, defaults_, kwdefaults_, captured_kwdefaults_;
    DictVersion kwdefaults_version_;
};

// A class: its own namespace and its bases.
class WatchedClass {
public:
    void capture(PyObject* cls) {
        cls_ = Ref::borrow(cls);
        PyTypeObject* type = as_type();
        mro_ = Ref::borrow(type->tp_mro);
        captured_dict_ = check(PyDict_Copy(type->tp_dict));
        refresh_version();
    }
    PyObject* get() const { return cls_.get(); }
    // The class's own attribute (not looked up on the bases), or NULL.
    PyObject* attribute(const char* name) const {
        return PyDict_GetItemString(captured_dict_.get(), name);
    }
    bool unchanged() {
        PyTypeObject* type = as_type();
        if (version_.unchanged(type)) return true;
        if (type->tp_mro != mro_.get() || !same_items(type->tp_dict, captured_dict_.get()))
            return false;
        refresh_version();
        return true;
    }

private:
    PyTypeObject* as_type() const { return reinterpret_cast<PyTypeObject*>(cls_.get()); }
    // A lookup gives the class a valid version tag again after a change.
    void refresh_version() {
        _PyType_Lookup(as_type(), names.__init__);
        version_.remember(as_type());
    }

    Ref cls_, mro_, captured_dict_;
    TypeVersion version_;
};

}  // namespace coder::watch
