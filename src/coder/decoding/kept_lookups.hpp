// The lookups a reading body makes at every record or element (the
// instance's doc_class and decoder, the document class's from_display),
// answered from what the body itself found the last time while nothing they
// depend on may have changed since. On a free-threaded interpreter each such
// lookup takes a reference to an object every reading thread uses (the
// document class, its from_display, the class's decoder and its dict), and
// threads decoding side by side then wait for each other at every record for
// the cache line that holds its reference count; a kept answer is the body's
// own and changes no shared object.
//
// An answer is kept only where the lookup is the interpreter's generic one
// and its outcome is fixed by objects the watchers see (watch.hpp): the
// classes it reads (whose changes reach the watchers of their subclasses) and
// the instance's dict. The instance's class and dict are compared by identity
// at every use (a dict replaced as a whole, or an assigned __class__, notify
// no watcher). Anything else takes the lookup itself, every time.
#pragma once

#include "coder/generator.hpp"
#include "coder/watch.hpp"

namespace coder {

// getattr(obj, name), for one name.
class KeptAttribute {
public:
    explicit KeptAttribute(Frame& frame) : value_(frame), type_(frame), dict_(frame) {}

    // The attribute (borrowed: held here until the next call).
    PyObject* get(PyObject* obj, PyObject* name);

private:
    // After a lookup that gave value_: keeps it when its outcome is fixed as above.
    void keep(PyObject* obj, PyObject* name);

    Local value_;
    Local type_;  // type(obj) when it was kept
    Local dict_;  // obj's dict then (held, so that no other dict takes its address)
    watch::Stamp stamp_;
    bool kept_ = false;
};

// cls.from_display(**record), for a record that is an exact dict.
class KeptFromDisplay {
public:
    explicit KeptFromDisplay(Frame& frame) : cls_(frame), method_(frame), func_(frame) {}

    Ref call(PyObject* cls, PyObject* record);

private:
    // After a lookup that gave `bound`: keeps the function when cls.from_display
    // is a classmethod found through the class's generic lookup.
    void keep(PyObject* cls, PyObject* bound);

    Local cls_;
    Local method_;  // the classmethod in the class's namespace
    Local func_;    // its __func__
    watch::Stamp stamp_;
    bool kept_ = false;
};

}  // namespace coder
