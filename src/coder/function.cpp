/*
 * Provides a Python callable type whose calls run a native function. Construction fills an object
 * from a definition; a call then lays its positional, keyword and default arguments out as one
 * array in parameter order and hands that to the body, while a call that cannot be bound ends in a
 * TypeError. The attribute getters and setters work on the same fields the call reads, so
 * replacing the defaults changes later calls and drops the cached signature. The type has to be
 * initialised before the first object is made.
 */
#include "coder/function.hpp"

#include <algorithm>
#include <cstddef>

#include "coder/compat.hpp"
#include "coder/host.hpp"

namespace coder {

namespace {

// The object behind each function. The PyObject pointers other than weakreflist are owned
// references. Those that may be NULL are read through helpers that turn NULL into None, an empty
// tuple or a fresh dict; name, qualname and parameters stay set until deallocation.
struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    // A tuple of at most max_parameters names, set at construction and not replaced afterwards,
    // which is why it is read directly instead of through load_field.
    PyObject* parameters;
    PyObject* defaults;    // tuple, or NULL for none
    PyObject* kwdefaults;  // dict, or NULL for none
    // NULL after a deletion or an assignment of None; the getter then makes an empty dict.
    PyObject* annotations;
    PyObject* dict;
    // The cached inspect.Signature, or NULL when none has been built since the defaults or
    // annotations were last set.
    PyObject* signature;
    PyObject* type_params;  // tuple, or NULL for ()
    // Holds the weak references to this object; it owns none of them, so the collector does not
    // visit it.
    PyObject* weakreflist;
    NativeBody body;
};

// Sizes the stack arrays used while binding. new_function refuses longer parameter lists, and that
// check is what keeps those arrays from overflowing.
constexpr Py_ssize_t max_parameters = 8;

// Static, hence zeroed until init_function_type fills in its slots.
PyTypeObject FunctionType;

// Valid only for objects of FunctionType: the cast relies on PyObject_HEAD being the first member.
Function* as_function(PyObject* self) {
    return reinterpret_cast<Function*>(self);
}

// The argument must be NULL or a real tuple, since PyTuple_GET_SIZE does not check. The type test
// in set_defaults_field keeps that true for assigned values.
Py_ssize_t count_defaults(PyObject* defaults) {
    return defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the way the interpreter lists
// missing arguments.
PyObject* list_names(PyObject* const* found, Py_ssize_t n) {
    // The first name is read unconditionally, so n must be at least 1.
    Ref text = Ref::steal(PyUnicode_FromFormat("'%U'", found[0]));
    for (Py_ssize_t i = 1; text && i < n; ++i) {
        // The last separator depends on the total: two names give " and ", three or more give ",
        // and ". With n = 3, i = 1 takes ", " and i = 2 takes ", and ".
        const char* sep = (i == n - 1) ? (n == 2 ? " and " : ", and ") : ", ";
        // The old text is still held while the longer one is formatted from it. A failure leaves
        // text empty, which ends the loop and returns NULL with the error set.
        text = Ref::steal(PyUnicode_FromFormat("%U%s'%U'", text.get(), sep, found[i]));
    }
    return text.release();
}

// The function's qualified name now (a setter may replace it meanwhile).
Ref qualname_of(Function* f) {
    return load_field(reinterpret_cast<PyObject*>(f), f->qualname);
}

// Sets the TypeError for unfilled required parameters and returns NULL, so the caller can return
// its result directly. The caller has already found an empty slot below nrequired, so at least one
// name is listed.
PyObject* bind_error_missing(Function* f, PyObject* const* bound, Py_ssize_t nrequired) {
    PyObject* missing[max_parameters];
    Py_ssize_t n = 0;
    // nrequired never exceeds the parameter count, so missing cannot overflow.
    for (Py_ssize_t i = 0; i < nrequired; ++i)
        if (bound[i] == nullptr) missing[n++] = PyTuple_GET_ITEM(f->parameters, i);
    Ref listed = Ref::steal(list_names(missing, n));
    if (!listed) return nullptr;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 qualname_of(f).get(), n, n == 1 ? "" : "s", listed.get());
    return nullptr;
}

// Sets the TypeError for surplus positional arguments. The defaults are passed in so that the
// message describes the same ones the call was bound with, even if a setter has replaced the field
// since.
PyObject* bind_error_too_many(Function* f, PyObject* defaults, Py_ssize_t given) {
    Py_ssize_t nparams = PyTuple_GET_SIZE(f->parameters);
    Py_ssize_t ndefaults = count_defaults(defaults);
    // Three parameters with one default read "from 2 to 3"; without defaults, just "3".
    Ref sig =
        Ref::steal(ndefaults ? PyUnicode_FromFormat("from %zd to %zd", nparams - ndefaults, nparams)
                             : PyUnicode_FromFormat("%zd", nparams));
    if (!sig) return nullptr;
    // A range takes the plural even when it ends at 1, as in "from 0 to 1 positional arguments".
    bool plural = ndefaults ? true : nparams != 1;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 qualname_of(f).get(), sig.get(), plural ? "s" : "", given,
                 given == 1 ? "was" : "were");
    return nullptr;
}

// The closest parameter name to an unknown keyword, as the interpreter suggests
// it from 3.13 on ("Did you mean ...?"); NULL (and no error) when there is none.
#if CODER_PY_313_OR_LATER
PyObject* suggest = nullptr;  // _suggestions._generate_suggestions, found at load
#endif

// Returns a new reference, or NULL with no error set, so the caller is free to raise its own
// TypeError.
PyObject* suggested_parameter(Function* f, PyObject* key) {
#if CODER_PY_313_OR_LATER
    // When the helper was not found at load, candidates stays empty and the call below is skipped.
    Ref candidates = Ref::steal(suggest ? PySequence_List(f->parameters) : nullptr);
    PyObject* found = candidates
                          ? PyObject_CallFunctionObjArgs(suggest, candidates.get(), key, nullptr)
                          : nullptr;
    // A failure while looking for a suggestion only means there is none; left set, it would still
    // be pending when the caller formats its message.
    PyErr_Clear();
    // The helper answers None when no name is close enough; that reference is dropped and becomes
    // NULL.
    if (found == Py_None) Py_CLEAR(found);
    return found;
#else
    (void)f;
    (void)key;
    return nullptr;
#endif
}

PyObject* bind_error_unexpected(Function* f, PyObject* key) {
    Ref suggestion = Ref::steal(suggested_parameter(f, key));
    if (suggestion)
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     qualname_of(f).get(), key, suggestion.get());
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     qualname_of(f).get(), key);
    return nullptr;
}

// Binds in three passes: positional arguments, then keywords, then defaults for the slots still
// empty. The array given to the body holds borrowed references, kept alive by the caller's
// arguments and by the local hold on the defaults tuple.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    compat::note_thread_state();
    Function* f = as_function(callable);
    // Every parameter given by position: nothing to bind.
    if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == PyTuple_GET_SIZE(f->parameters))
        return f->body(args);
    // The defaults as they are at the call: the body may replace them while
    // the arguments taken from them are still in use.
    const Ref defaults = load_field(callable, f->defaults);
    // The count without the flag bit that the vectorcall protocol may set in nargsf.
    const Py_ssize_t nparams = PyTuple_GET_SIZE(f->parameters);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // A NULL slot means "not given yet"; the duplicate check, the default pass and the
    // missing-argument message all rely on it.
    PyObject* bound[max_parameters] = {};
    // Surplus arguments are left out here, as bound has no room for them, and are reported only
    // after the keywords have been checked.
    for (Py_ssize_t i = 0; i < nargs && i < nparams; ++i) bound[i] = args[i];
    if (kwnames != nullptr) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings",
                             qualname_of(f).get());
                return nullptr;
            }
            Py_ssize_t j = 0;
            for (; j < nparams; ++j) {
                PyObject* param = PyTuple_GET_ITEM(f->parameters, j);
                // Identity settles the usual case of interned names without comparing characters.
                if (param == key) break;
                int eq = PyUnicode_Compare(param, key);
                // PyUnicode_Compare returns -1 both for "less than" and for an error, so only the
                // error indicator tells them apart.
                if (eq == -1 && PyErr_Occurred()) return nullptr;
                if (eq == 0) break;
            }
            if (j == nparams) return bind_error_unexpected(f, key);
            // The slot was filled by position or by an earlier keyword of the same name.
            if (bound[j] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             qualname_of(f).get(), key);
                return nullptr;
            }
            // Keyword values follow the positional ones in args. For parameters (a, b, c) called
            // as f(1, c=3), nargs is 1 and k is 0, so c takes args[1].
            bound[j] = args[nargs + k];
        }
    }
    // Checked after the keywords, so a call with both an unknown keyword and too many positional
    // arguments reports the keyword.
    if (nargs > nparams) return bind_error_too_many(f, defaults.get(), nargs);
    // The defaults belong to the last parameters; with more defaults than
    // parameters, to the last ones of the defaults (as the host binds them).
    const Py_ssize_t nrequired = nparams - count_defaults(defaults.get());
    // With three parameters and one default, nrequired is 2: an empty slot 0 or 1 is an error,
    // while slot 2 takes defaults[0]. With two parameters and three defaults it is -1: nothing is
    // required, and slots 0 and 1 take defaults[1] and defaults[2].
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (bound[i] != nullptr) continue;
        if (i < nrequired) return bind_error_missing(f, bound, nrequired);
        bound[i] = PyTuple_GET_ITEM(defaults.get(), i - nrequired);
    }
    return f->body(bound);
}

// Visits every owned reference, including the three that function_clear leaves alone; a field
// added to the struct that can take part in a cycle belongs here too.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->parameters);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->type_params);
    return 0;
}

// Breaks reference cycles. name, qualname and parameters are kept because code still reached
// during collection uses them without a NULL test; the fields cleared here may all be NULL.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->module);
    return 0;
}

void function_dealloc(PyObject* self) {
    Function* f = as_function(self);
    // Untracked first, so that a collection started by the releases below does not traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    // Weak reference callbacks can run arbitrary code, so they go while the fields are still
    // intact.
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->parameters);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    // The temporary Ref keeps the name alive until the end of the full expression, even if a
    // setter replaces it during formatting.
    return PyUnicode_FromFormat("<function %U at %p>", qualname_of(as_function(self)).get(), self);
}

// Looked up on an instance, a function becomes a method bound to it; looked up
// on the class, it stays the function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // None counts as no instance too, so looking the function up on None gives the function
    // itself.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// A field's value now, or None for none.
PyObject* get_or_none(PyObject* self, PyObject* const& field) {
    Ref value = load_field(self, field);
    return value ? value.release() : Py_NewRef(Py_None);
}

PyObject* function_get_doc(PyObject* self, void*) {
    return get_or_none(self, as_function(self)->doc);
}
int function_set_doc(PyObject* self, PyObject* value, void*) {
    // A deletion arrives as a NULL value and is stored as None.
    store_field(self, as_function(self)->doc, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* function_get_module(PyObject* self, void*) {
    return get_or_none(self, as_function(self)->module);
}
int function_set_module(PyObject* self, PyObject* value, void*) {
    store_field(self, as_function(self)->module, Py_NewRef(value != nullptr ? value : Py_None));
    return 0;
}

PyObject* function_get_name(PyObject* self, void*) {
    return load_field(self, as_function(self)->name).release();
}
int function_set_name(PyObject* self, PyObject* value, void*) {
    return set_name_attribute(self, as_function(self)->name, value, "__name__");
}
PyObject* function_get_qualname(PyObject* self, void*) {
    return qualname_of(as_function(self)).release();
}
int function_set_qualname(PyObject* self, PyObject* value, void*) {
    return set_name_attribute(self, as_function(self)->qualname, value, "__qualname__");
}

PyObject* function_get_defaults(PyObject* self, void*) {
    return get_or_none(self, as_function(self)->defaults);
}

// Replaces (or, with None or a deletion, removes) the defaults, after the
// host's type test and audit event; the next call and signature use them.
int set_defaults_field(PyObject* self, PyObject*& field, PyObject* value, const char* attribute,
                       PyObject* required_type) {
    // From here on NULL stands for both a deletion and an assignment of None.
    if (value == Py_None) value = nullptr;
    if (value != nullptr &&
        !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(required_type))) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", attribute,
                     reinterpret_cast<PyTypeObject*>(required_type)->tp_name);
        return -1;
    }
    // The audit event comes before the store, so a hook that raises leaves the field as it was.
    int audited = value != nullptr
                      ? PySys_Audit("object.__setattr__", "OsO", self, attribute, value)
                      : PySys_Audit("object.__delattr__", "Os", self, attribute);
    if (audited < 0) return -1;
    store_field(self, field, Py_XNewRef(value));
    // Dropped after the new value is in place: dropped earlier, a reader in between could build
    // and cache a signature from the old defaults.
    store_field(self, as_function(self)->signature, nullptr);
    return 0;
}

int function_set_defaults(PyObject* self, PyObject* value, void*) {
    return set_defaults_field(self, as_function(self)->defaults, value, "__defaults__",
                              reinterpret_cast<PyObject*>(&PyTuple_Type));
}

PyObject* function_get_kwdefaults(PyObject* self, void*) {
    return get_or_none(self, as_function(self)->kwdefaults);
}

// The value is stored and read back, but binding does not consult it: every parameter can be given
// by position, so there are no keyword-only ones for it to serve.
int function_set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_defaults_field(self, as_function(self)->kwdefaults, value, "__kwdefaults__",
                              reinterpret_cast<PyObject*>(&PyDict_Type));
}

// Pickled, copied and deep-copied by reference, as a Python function is: the
// qualified name, found again in the function's module.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return qualname_of(as_function(self)).release();
}

#if CODER_PY_312_OR_LATER
// __type_params__ (3.12): () unless set, and only ever a tuple.
PyObject* function_get_type_params(PyObject* self, void*) {
    Ref params = load_field(self, as_function(self)->type_params);
    return params ? params.release() : PyTuple_New(0);
}
int function_set_type_params(PyObject* self, PyObject* value, void*) {
    // Unlike the other optional attributes, this one refuses both deletion and None.
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    store_field(self, as_function(self)->type_params, Py_NewRef(value));
    return 0;
}
#endif

PyObject* function_get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    Ref annotations = load_field(self, f->annotations);
    // A loop rather than a single test, because a setter on another thread may reset the field to
    // NULL between the store and the load that follows it.
    while (!annotations) {
        // Made on first use; a dict another thread put there first wins.
        PyObject* made = PyDict_New();
        if (made == nullptr) return nullptr;
        // The field takes over the reference only when the store succeeds; otherwise the unused
        // dict is released here.
        if (!store_field_if(self, f->annotations, nullptr, made)) Py_DECREF(made);
        annotations = load_field(self, f->annotations);
    }
    return annotations.release();
}
int function_set_annotations(PyObject* self, PyObject* value, void*) {
    if (value != nullptr && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // None and a deletion both leave NULL, so the next read makes a new empty dict.
    store_field(self, as_function(self)->annotations,
                value == Py_None ? nullptr : Py_XNewRef(value));
    store_field(self, as_function(self)->signature, nullptr);
    return 0;
}

// The signature `inspect` reports: every parameter positional-or-keyword, with
// the defaults and annotations of the function.
PyObject* function_get_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    if (Ref cached = load_field(self, f->signature)) return cached.release();
    return guard(
        [&]() -> PyObject* {
            Ref inspect = check(PyImport_ImportModule("inspect"));
            Ref parameter_cls = check(PyObject_GetAttrString(inspect.get(), "Parameter"));
            Ref signature_cls = check(PyObject_GetAttrString(inspect.get(), "Signature"));
            Ref kind = check(PyObject_GetAttrString(parameter_cls.get(), "POSITIONAL_OR_KEYWORD"));
            Ref empty = check(PyObject_GetAttrString(parameter_cls.get(), "empty"));
            // Read through the getter rather than the field, so that there is always a dict to
            // look names up in.
            Ref annotations = check(function_get_annotations(self, nullptr));
            const Py_ssize_t nparams = PyTuple_GET_SIZE(f->parameters);
            // Held for the whole construction, since importing inspect and calling its classes run
            // Python code that may replace the field.
            const Ref defaults = load_field(self, f->defaults);
            const Py_ssize_t ndefaults = count_defaults(defaults.get());
            // inspect pairs the defaults with the parameters as the slices
            // parameters[:n - d] and parameters[n - d:] do, also when there are
            // more defaults than parameters.
            const Py_ssize_t first_default = nparams >= ndefaults
                                                 ? nparams - ndefaults
                                                 : std::max<Py_ssize_t>(2 * nparams - ndefaults, 0);
            Ref params = check(PyList_New(0));
            for (Py_ssize_t i = 0; i < nparams; ++i) {
                PyObject* name = PyTuple_GET_ITEM(f->parameters, i);
                Ref kwargs = check(PyDict_New());
                // With three parameters and one default, first_default is 2, so the last parameter
                // gets defaults[0]. With two parameters and three defaults it is 2 * 2 - 3 = 1:
                // the first parameter shows no default and the second shows defaults[0], whereas a
                // call would bind defaults[2] to it.
                if (i >= first_default)
                    check_status(
                        PyDict_SetItemString(kwargs.get(), "default",
                                             PyTuple_GET_ITEM(defaults.get(), i - first_default)));
                PyObject* ann = nullptr;
                if (check_status(compat::dict_get_item_ref(annotations.get(), name, &ann))) {
                    // The lookup hands over a new reference; the Ref releases it once the dict
                    // holds its own, or if storing it fails.
                    Ref held = Ref::steal(ann);
                    check_status(PyDict_SetItemString(kwargs.get(), "annotation", ann));
                }
                Ref args = check(PyTuple_Pack(2, name, kind.get()));
                Ref param = check(PyObject_Call(parameter_cls.get(), args.get(), kwargs.get()));
                check_status(PyList_Append(params.get(), param.get()));
            }
            Ref kwargs = check(PyDict_New());
            Ref return_name = check(PyUnicode_FromString("return"));
            PyObject* ret = nullptr;
            const int has_return =
                compat::dict_get_item_ref(annotations.get(), return_name.get(), &ret);
            if (has_return < 0) PyErr_Clear();  // as a lookup that cannot fail
            if (has_return > 0) {
                Ref held = Ref::steal(ret);
                check_status(PyDict_SetItemString(kwargs.get(), "return_annotation", ret));
            }
            Ref args = check(PyTuple_Pack(1, params.get()));
            Ref sig = check(PyObject_Call(signature_cls.get(), args.get(), kwargs.get()));
            // Cached unless the defaults or annotations changed meanwhile.
            bool unchanged;
            Py_BEGIN_CRITICAL_SECTION(self);
            // Compares identity, not contents. Both objects are still held here, so a new object
            // cannot have reused the address of an old one. Reading the two fields in one critical
            // section gives a consistent pair.
            unchanged = f->defaults == defaults.get() && f->annotations == annotations.get();
            Py_END_CRITICAL_SECTION();
            // The extra reference is meant for the field. If another thread cached a signature
            // first, it is given back, and this call still returns the one it built.
            if (unchanged && !store_field_if(self, f->signature, nullptr, Py_NewRef(sig.get())))
                Py_DECREF(sig.get());
            return sig.release();
        },
        static_cast<PyObject*>(nullptr));
}

// __signature__ has no setter and is therefore read-only. The generic __dict__ accessors find the
// dict through tp_dictoffset.
PyGetSetDef function_getset[] = {
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
#if CODER_PY_312_OR_LATER
    {"__type_params__", function_get_type_params, function_set_type_params, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns false with an error set when the type cannot be made ready.
bool init_function_type() {
#if CODER_PY_313_OR_LATER
    // The interpreter's own suggestions for unknown keywords; without them,
    // no suggestion.
    Ref module = Ref::steal(PyImport_ImportModule("_suggestions"));
    // The reference is kept in the global for as long as the module's code is in use. A missing
    // module or attribute leaves it NULL, and the error is cleared below because suggestions are
    // optional.
    if (module) suggest = PyObject_GetAttrString(module.get(), "_generate_suggestions");
    PyErr_Clear();
#endif
    PyTypeObject& t = FunctionType;
    t.tp_name = "coder.function";
    t.tp_basicsize = sizeof(Function);
    // The method descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without creating
    // a bound method. That is sound only while function_descr_get binds the instance as the first
    // argument.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A method of the data coder, implemented natively.";
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    // Routes calls made with a tuple and dict through the same vectorcall function, so there is
    // one binding path.
    t.tp_call = PyVectorcall_Call;
    t.tp_dealloc = function_dealloc;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_repr = function_repr;
    t.tp_descr_get = function_descr_get;
    t.tp_getset = function_getset;
    t.tp_methods = function_methods;
    t.tp_dictoffset = offsetof(Function, dict);
    t.tp_weaklistoffset = offsetof(Function, weakreflist);
    // tp_new is left unset, and a static type deriving directly from object does not inherit it,
    // so Python code cannot create instances by calling the type.
    return PyType_Ready(&t) == 0;
}

// Takes its own references to everything in the definition. The annotations dict is shared, not
// copied, so changes made to it through the function show in the caller's dict as well.
PyObject* new_function(const FunctionDefinition& definition) {
    if (PyTuple_GET_SIZE(definition.parameters) > max_parameters) {
        PyErr_SetString(PyExc_SystemError, "coder: too many parameters");
        return nullptr;
    }
    // The fields come uninitialised, so each must be set before anything can read or release them.
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (f == nullptr) return nullptr;
    f->vectorcall = function_vectorcall;
    f->name = Py_NewRef(definition.name);
    f->qualname = Py_NewRef(definition.qualname);
    f->module = Py_NewRef(definition.module);
    f->doc = Py_NewRef(definition.doc);
    f->parameters = Py_NewRef(definition.parameters);
    // None is turned into NULL here, because binding treats a non-NULL value as a tuple without
    // checking.
    f->defaults = definition.defaults != Py_None ? Py_NewRef(definition.defaults) : nullptr;
    f->kwdefaults = nullptr;
    f->annotations = Py_NewRef(definition.annotations);
    f->dict = nullptr;
    f->signature = nullptr;
    f->type_params = nullptr;
    f->weakreflist = nullptr;
    f->body = definition.body;
    // Tracked last: from this point a collection may traverse the object and needs every field to
    // be valid.
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace coder
