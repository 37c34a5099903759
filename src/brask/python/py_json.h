#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include <nlohmann/json.hpp>

namespace brask::python {

// Python values to JSON for an event: dict (str keys), list, tuple, str, int, float, bool, None,
// and datetime (as its ISO text). Returns false with an exception set that names the event and
// the member: TypeError for a value that has no JSON form, ValueError for an int out of range or
// a str that is not valid Unicode.
bool event_value_to_json(PyObject* value, std::size_t index, nlohmann::json& out);

// A JSON value as new Python objects (objects become dicts, arrays lists); null with an exception
// set on failure.
PyObject* json_to_python(const nlohmann::json& value);

// Must run once before the first conversion: readies the datetime type check.
bool ready_py_json();

}  // namespace brask::python
