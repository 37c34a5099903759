#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace brask::python {

// A METH_VARARGS | METH_KEYWORDS function as the PyCFunction a method table holds: CPython calls
// it back with the three arguments its flags name.
template <typename F>
PyCFunction as_cfunction(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace brask::python
