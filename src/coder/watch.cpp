/*
 * Keeps what a shortcut relies on (dict entries, functions, classes) as captured, and answers
 * whether it still stands that way. A full check opens a Stamp::FullCheck, runs the unchanged()
 * methods, which register what they read with the stamp before comparing it, then calls
 * found_unchanged(); the guard's destructor publishes the verdict. From then on Stamp::valid()
 * gives the cheap answer. From 3.12 on the stamps share one change counter fed by the watcher
 * callbacks, so init_watchers() has to run before a check can leave a valid stamp; on 3.11 each
 * stamp keeps its own lists to compare.
 */
#include "coder/watch.hpp"

#ifdef CODER_CACHE_STATS
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#endif

namespace coder::watch {

#if CODER_PY_312_OR_LATER
// One counter serves all stamps, so a change to one watched object ends them all. A stamp begun at
// 7 holds while this reads 7; a change makes it 8, and only a new full check, begun at 8, can make
// the stamp valid again.
std::atomic<uint64_t> changes_seen{0};

namespace {

// Negative while no watcher is registered; a stamp can be committed only when all three ids are
// there.
int dict_watcher = -1;
int type_watcher = -1;
int function_watcher = -1;

void changed() {
    changes_seen.fetch_add(1, std::memory_order_acq_rel);
}

// The callbacks may run on any thread and inside any mutation: they only
// count the change.
int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    changed();
    return 0;
}

int on_type_event(PyTypeObject*) {
    changed();
    return 0;
}

// Called for every function of the interpreter; creation and destruction say
// nothing of the functions watched (they are kept alive), but any function's
// new code or defaults is counted, which is rare.
int on_function_event(PyFunction_WatchEvent event, PyFunctionObject*, PyObject*) {
    if (event == PyFunction_EVENT_MODIFY_CODE || event == PyFunction_EVENT_MODIFY_DEFAULTS ||
        event == PyFunction_EVENT_MODIFY_KWDEFAULTS)
        changed();
    return 0;
}

// Turns a failed registration into a negative id with the error cleared, so a later
// init_watchers() tries that watcher again and leaves the registered ones alone.
int add_watcher(int id) {
    if (id < 0) PyErr_Clear();
    return id;
}

}  // namespace

void init_watchers() {
    if (dict_watcher < 0) dict_watcher = add_watcher(PyDict_AddWatcher(on_dict_event));
    if (type_watcher < 0) type_watcher = add_watcher(PyType_AddWatcher(on_type_event));
    if (function_watcher < 0)
        function_watcher = add_watcher(PyFunction_AddWatcher(on_function_event));
}

Stamp::FullCheck::FullCheck(Stamp& stamp) : stamp_(stamp) {
    bool idle = false;
    // Only the thread that turns the flag from false to true runs the check, which gives the
    // stamp's plain fields one writer at a time.
    running_ = stamp.checking_.compare_exchange_strong(idle, true, std::memory_order_acq_rel);
    if (!running_) return;
    stamp.committed_.store(false, std::memory_order_release);
    stamp.watchable_ = dict_watcher >= 0 && type_watcher >= 0 && function_watcher >= 0;
    // Taken before anything is read: a change meanwhile leaves the stamp
    // invalid.
    stamp.changes_at_begin_.store(changes_seen.load(std::memory_order_acquire),
                                  std::memory_order_release);
}

void Stamp::add(PyObject* dict_or_class) {
    // One object that cannot be watched spoils the whole check: the flag stays false until the
    // next full check begins, and the destructor commits nothing.
    if (!watchable_) return;
    if (PyDict_Check(dict_or_class)) {
        if (PyDict_Watch(dict_watcher, dict_or_class) < 0) {
            PyErr_Clear();
            watchable_ = false;
        }
    } else if (PyType_Check(dict_or_class)) {
        // A class notifies its watchers of a change only while it has a
        // version tag, which a change takes away: it is given one again here.
        if (!PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(dict_or_class)) ||
            PyType_Watch(type_watcher, dict_or_class) < 0) {
            PyErr_Clear();
            watchable_ = false;
        }
    } else {
        watchable_ = false;
    }
}

void Stamp::add_function(PyObject* func) {
    // The function watcher sees every function; its keyword defaults are a
    // dict of their own.
    PyObject* kwdefaults = PyFunction_GetKwDefaults(func);
    if (kwdefaults != nullptr) add(kwdefaults);
}

// A change during the check is caught by the counter, not the flags: begun at 7 and ended at 8,
// the stamp is committed yet invalid.
bool Stamp::valid() const {
    return !checking_.load(std::memory_order_acquire) &&
           committed_.load(std::memory_order_acquire) &&
           changes_seen.load(std::memory_order_acquire) ==
               changes_at_begin_.load(std::memory_order_acquire);
}

#else  // 3.11: version tags

void init_watchers() {}

Stamp::FullCheck::FullCheck(Stamp& stamp) : stamp_(stamp) {
    bool idle = false;
    running_ = stamp.checking_.compare_exchange_strong(idle, true, std::memory_order_acq_rel);
    if (!running_) return;
    stamp.committed_.store(false, std::memory_order_release);
    stamp.watchable_ = true;
    stamp.dicts_.clear();
    stamp.classes_.clear();
    stamp.functions_.clear();
}

void Stamp::add(PyObject* dict_or_class) {
    if (PyDict_Check(dict_or_class)) {
        dicts_.emplace_back(dict_or_class, compat::dict_version(dict_or_class));
    } else if (PyType_Check(dict_or_class)) {
        auto* type = reinterpret_cast<PyTypeObject*>(dict_or_class);
        // A lookup through the class gives it a valid version tag again after
        // a change.
        Ref found = Ref::steal(PyObject_GetAttr(dict_or_class, names.__init__));
        // Only the lookup's side effect is wanted, so the result is dropped and a failure cleared.
        if (!found) PyErr_Clear();
        unsigned int version = compat::type_version(type);
        // Zero means no valid tag: two zeros would compare equal later and hide a change made in
        // between.
        if (version == 0) watchable_ = false;
        classes_.emplace_back(type, version);
    } else {
        watchable_ = false;
    }
}

void Stamp::add_function(PyObject* func) {
    PyObject* kwdefaults = PyFunction_GetKwDefaults(func);
    // valid() compares these by identity: a new defaults tuple with the same items ends the stamp,
    // and the next full check, which compares item by item, can accept it.
    functions_.push_back(
        {func, PyFunction_GetCode(func), PyFunction_GetDefaults(func), kwdefaults});
    if (kwdefaults != nullptr) add(kwdefaults);
}

bool Stamp::valid() const {
    // The flags come before the lists, which a running full check empties and refills.
    if (checking_.load(std::memory_order_acquire) || !committed_.load(std::memory_order_acquire))
        return false;
    for (const auto& [dict, version] : dicts_)
        if (compat::dict_version(dict) != version) return false;
    for (const auto& [type, version] : classes_)
        if (compat::type_version(type) != version) return false;
    for (const FunctionFields& f : functions_)
        if (PyFunction_GetCode(f.func) != f.code || PyFunction_GetDefaults(f.func) != f.defaults ||
            PyFunction_GetKwDefaults(f.func) != f.kwdefaults)
            return false;
    return true;
}

#endif

Stamp::FullCheck::~FullCheck() {
    if (!running_) return;
    // The verdict is stored before the claim is given up; the other way round, another check could
    // start in between and have its cleared flag overwritten by this older verdict.
    stamp_.committed_.store(unchanged_ && stamp_.watchable_, std::memory_order_release);
    stamp_.checking_.store(false, std::memory_order_release);
}

#ifdef CODER_CACHE_STATS
namespace {
// Each pair holds the cheap count first and the full count second; the static object's destructor
// prints them when the process exits.
struct CheckCounts {
    std::mutex lock;
    std::map<std::string, std::pair<unsigned long long, unsigned long long>> counts;
    ~CheckCounts() {
        for (const auto& [which, c] : counts)
            std::fprintf(stderr, "coder checks: %s: %llu cheap, %llu full\n", which.c_str(),
                         c.first, c.second);
    }
};
CheckCounts check_counts;
}  // namespace

void count_check(const char* which, bool full) {
    std::lock_guard<std::mutex> hold(check_counts.lock);
    auto& c = check_counts.counts[which];
    (full ? c.second : c.first) += 1;
}
#endif

bool same_items(PyObject* now, PyObject* captured) {
    if (!PyDict_Check(now)) return false;
    bool same = true;
    // Read in one piece while another thread may change the dict.
    Py_BEGIN_CRITICAL_SECTION(now);
    // Equal sizes plus every current key found in the captured dict make the key sets equal. With
    // {a, b} against {a, c} the sizes agree, but b is missing there, `was` stays NULL and
    // same_value() fails.
    if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(captured)) same = false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (same && PyDict_Next(now, &pos, &key, &value)) {
        PyObject* was = nullptr;
        if (!PyUnicode_CheckExact(key) || compat::dict_get_item_ref(captured, key, &was) < 0) {
            PyErr_Clear();
            same = false;
        } else {
            same = same_value(value, was);
            Py_XDECREF(was);
        }
    }
    // Failures above only set the flag, since a return from inside the section would skip its end.
    Py_END_CRITICAL_SECTION();
    return same;
}

void WatchedNames::capture(PyObject* dict, std::initializer_list<const char*> keys) {
    dict_ = Ref::borrow(dict);
    entries_.clear();
    for (const char* key : keys) {
        Ref name = check(PyUnicode_InternFromString(key));
        PyObject* value = nullptr;
        check_status(compat::dict_get_item_ref(dict, name.get(), &value));
        // A missing name is kept as an empty Ref, so a global added later that hides a built-in
        // counts as a change.
        entries_.push_back({std::move(name), Ref::steal(value)});
    }
}

bool WatchedNames::unchanged(Stamp& stamp) const {
    // Registered before the values are read: a change made between reading and registering would
    // otherwise go unnoticed by the stamp.
    stamp.add(dict_.get());
    for (const auto& [name, value] : entries_) {
        PyObject* now = nullptr;
        if (compat::dict_get_item_ref(dict_.get(), name.get(), &now) < 0) {
            PyErr_Clear();
            return false;
        }
        const bool same = same_value(now, value.get());
        Py_XDECREF(now);
        if (!same) return false;
    }
    return true;
}

void WatchedFunction::capture(PyObject* func) {
    func_ = Ref::borrow(func);
    code_ = Ref::borrow(PyFunction_GetCode(func));
    defaults_ = Ref::borrow(PyFunction_GetDefaults(func));
    PyObject* kwdefaults = PyFunction_GetKwDefaults(func);
    // Copied, because this dict can be altered in place and would then be compared with itself.
    captured_kwdefaults_ = kwdefaults != nullptr ? check(PyDict_Copy(kwdefaults)) : Ref{};
}

namespace {
// NULL stands for a function without defaults and matches only NULL.
bool same_tuple(PyObject* now, PyObject* captured) {
    if (now == captured) return true;
    if (now == nullptr || captured == nullptr) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(captured);
    if (PyTuple_GET_SIZE(now) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!same_value(PyTuple_GET_ITEM(now, i), PyTuple_GET_ITEM(captured, i))) return false;
    return true;
}
}  // namespace

bool WatchedFunction::unchanged(Stamp& stamp) const {
    PyObject* f = func_.get();
    stamp.add_function(f);
    if (PyFunction_GetCode(f) != code_.get()) return false;
    if (!same_tuple(PyFunction_GetDefaults(f), defaults_.get())) return false;
    PyObject* kwdefaults = PyFunction_GetKwDefaults(f);
    // With either side missing, both must be: an empty dict in place of none counts as a change.
    if (kwdefaults == nullptr || !captured_kwdefaults_)
        return kwdefaults == nullptr && !captured_kwdefaults_;
    return same_items(kwdefaults, captured_kwdefaults_.get());
}

void WatchedClass::capture(PyObject* cls) {
    cls_ = Ref::borrow(cls);
    // Holding the tuple keeps its address from being reused, so the identity test in unchanged()
    // can be relied on.
    mro_ = Ref::borrow(as_type()->tp_mro);
    Ref dict = check(compat::type_dict(as_type()));
    captured_dict_ = check(PyDict_Copy(dict.get()));
}

PyObject* WatchedClass::attribute(const char* name) const {
    // The reference is borrowed from the captured copy, and an attribute set on the class later
    // does not show here.
    return PyDict_GetItemString(captured_dict_.get(), name);
}

bool WatchedClass::unchanged(Stamp& stamp) const {
    PyTypeObject* type = as_type();
    stamp.add(cls_.get());
    if (type->tp_mro != mro_.get()) return false;
    Ref dict = Ref::steal(compat::type_dict(type));
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    return same_items(dict.get(), captured_dict_.get());
}

}  // namespace coder::watch
