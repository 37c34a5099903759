#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "brask/python/runs.h"

namespace brask::python {

// A new brask_sdk.HarnessRunResult holding the counts; null with an exception set on failure.
PyObject* make_run_result(const RunCounts& counts);

}  // namespace brask::python
