// Placeholder entry point; replaced by the module frame.
#include <Python.h>

static PyModuleDef_Slot morvex_slots[] = {{0, nullptr}};
static PyModuleDef morvex_def = {PyModuleDef_HEAD_INIT, "morvex", nullptr, 0, nullptr, morvex_slots, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_morvex(void) { return PyModuleDef_Init(&morvex_def); }
