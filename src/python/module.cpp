#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_tarnwick", "Python module entry point", 0, nullptr};
PyMODINIT_FUNC PyInit__tarnwick(void) { return PyModule_Create(&def); }
