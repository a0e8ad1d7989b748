// _coder_tools: the natives of the stream tools (no module state).
#include "coder_tools/inflater.hpp"
#include "coder_tools/separators.hpp"

namespace {

int exec_module(PyObject* module) {
    return coder_tools::add_inflater(module) && coder_tools::add_separators(module) ? 0 : -1;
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
    "The stream tools' natives (private).",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__coder_tools(void) {
    return PyModuleDef_Init(&module_def);
}
