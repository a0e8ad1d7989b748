// Watching standard library objects: a shortcut that stands in for a piece of
// the standard library (its json decoder, its json.dumps) captures what that
// piece reads when the module loads, and runs only while all of it is as it
// was.
//
// A full check compares what the piece reads now with what was captured (by
// identity, or equal exact strings). After a full check that found everything
// as captured, a Stamp tells cheaply whether anything it looked at may have
// changed since: from 3.12 on, the interpreter's dict, type and function
// watchers mark every change of a watched object (their callbacks only count
// it); on 3.11, which has no watchers, the version tags of the dicts and
// classes and the fields of the functions are compared. Where a watcher cannot
// be had (the interpreter's few watcher slots taken), no stamp is ever valid
// and every check is a full one.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "coder/compat.hpp"
#include "coder/host.hpp"

namespace coder::watch {

// Registers the watchers (from 3.12 on); without a free watcher slot the
// shortcuts run on full checks. Never fails.
void init_watchers();

#if CODER_PY_312_OR_LATER
// How many changes of watched objects the watchers have seen.
extern std::atomic<uint64_t> changes_seen;
#endif

// Counts of cheap and full checks, kept by a build made with
// CODER_CACHE_STATS and printed at exit, to measure how often a shortcut's
// check is a full one.
#ifdef CODER_CACHE_STATS
void count_check(const char* which, bool full);
#else
inline void count_check(const char*, bool) {}
#endif

// The state of the objects a full check looked at, when it found them as
// captured: valid() while none of them may have changed since. One full check
// runs at a time; a thread that meets one under way (another thread's, or one
// whose own lookups gave the interpreter lock away) takes the general path
// meanwhile, which is always right.
class Stamp {
public:
    bool valid() const;

    // A full check in progress: while it lives, the objects it reads are
    // watched with add() and add_function(); it ends valid only after
    // found_unchanged().
    class FullCheck {
    public:
        explicit FullCheck(Stamp& stamp);
        FullCheck(const FullCheck&) = delete;
        FullCheck& operator=(const FullCheck&) = delete;
        ~FullCheck();
        // False when another full check is under way: nothing is checked.
        explicit operator bool() const { return running_; }
        void found_unchanged() { unchanged_ = true; }

    private:
        Stamp& stamp_;
        bool running_;
        bool unchanged_ = false;
    };

    // Watches a dict or a class the full check reads.
    void add(PyObject* dict_or_class);
    // Watches a Python function's code, defaults and keyword defaults.
    void add_function(PyObject* func);

private:
    std::atomic<bool> checking_{false};
    std::atomic<bool> committed_{false};
    bool watchable_ = false;  // written by the one running full check
#if CODER_PY_312_OR_LATER
    std::atomic<uint64_t> changes_at_begin_{0};
#else
    std::vector<std::pair<PyObject*, uint64_t>> dicts_;
    std::vector<std::pair<PyTypeObject*, unsigned int>> classes_;
    struct FunctionFields {
        PyObject* func;
        PyObject* code;
        PyObject* defaults;
        PyObject* kwdefaults;
    };
    std::vector<FunctionFields> functions_;
#endif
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
bool same_items(PyObject* now, PyObject* captured);

// Names read through a namespace dict (module globals or built-ins): their
// values, or their absence.
class WatchedNames {
public:
    void capture(PyObject* dict, std::initializer_list<const char*> keys);
    PyObject* dict() const { return dict_.get(); }
    // The full check; watches the dict in `stamp`.
    bool unchanged(Stamp& stamp) const;

private:
    Ref dict_;
    std::vector<std::pair<Ref, Ref>> entries_;
};

// A Python function whose body a shortcut stands in for: its code, its
// defaults and its keyword defaults (their items too).
class WatchedFunction {
public:
    void capture(PyObject* func);
    PyObject* get() const { return func_.get(); }
    // The full check; watches the function (and its keyword defaults) in `stamp`.
    bool unchanged(Stamp& stamp) const;

private:
    Ref func_, code_, defaults_, captured_kwdefaults_;
};

// A class: its own namespace and its bases.
class WatchedClass {
public:
    void capture(PyObject* cls);
    PyObject* get() const { return cls_.get(); }
    // The class's own attribute as captured (not looked up on the bases), or NULL.
    PyObject* attribute(const char* name) const;
    // The full check; watches the class in `stamp`.
    bool unchanged(Stamp& stamp) const;

private:
    PyTypeObject* as_type() const { return reinterpret_cast<PyTypeObject*>(cls_.get()); }
    Ref cls_, mro_, captured_dict_;
};

}  // namespace coder::watch
