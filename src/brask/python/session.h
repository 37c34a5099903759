#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::python {

// Readies brask_sdk.Session and adds it to the module; false with an exception set on failure.
bool add_session_type(PyObject* module);

}  // namespace brask::python
