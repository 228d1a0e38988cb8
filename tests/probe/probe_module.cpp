#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "_tarnwick_probe", "probe", 0, nullptr};
PyMODINIT_FUNC PyInit__tarnwick_probe(void) { return PyModule_Create(&def); }
