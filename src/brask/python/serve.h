#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// serve(port=3000, host='127.0.0.1', token=None, allow_origins=(), allow_hosts=()): starts the
// dashboard server and blocks until Ctrl+C (KeyboardInterrupt) or a start-up failure
// (RuntimeError). Options it cannot use raise ValueError before anything starts; a token of None
// is read from BRASK_TOKEN. The interpreter lock is released while serving.
PyObject* brask_py_serve(PyObject* self, PyObject* args, PyObject* kwargs);
