// The module _coder_tools: the natives of the stream tools (coder-stream),
// installed beside coder, which does not use them. It keeps no state of its
// own, so it is initialised in phases (PEP 489): each interpreter that imports
// it gets a module of its own, also one with its own interpreter lock, and its
// functions hold nothing between calls that would need the lock of a
// free-threaded build (an Inflater holds a lock of its own).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "coder_tools/bad_text.hpp"
#include "coder_tools/block_search.hpp"
#include "coder_tools/inflater.hpp"
#include "coder_tools/separators.hpp"

namespace coder_tools {

namespace {

template <typename Function>
PyCFunction fastcall(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef functions[] = {
    {"find_block_header", fastcall(find_block_header), METH_FASTCALL, find_block_header_doc},
    {"skip_bad_text", fastcall(skip_bad_text), METH_FASTCALL, skip_bad_text_doc},
    {"separators", fastcall(separators), METH_FASTCALL, separators_doc},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    return add_inflater(module) ? 0 : -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_coder_tools",
    "The natives of coder-stream: the search for a deflate block header and the\n"
    "walk over bad text (their Python twins in coder_stream.reenter and\n"
    "coder_stream.bad_text), and for windowed indexes a deflate decompressor that\n"
    "enters a stream at any block (Inflater) and the walk that finds the\n"
    "separators between records.",
    0,
    functions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace coder_tools

PyMODINIT_FUNC PyInit__coder_tools(void) {
    return PyModuleDef_Init(&coder_tools::module_def);
}
