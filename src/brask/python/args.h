#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brask::python {

// Argument readers. Each returns false with a Python exception set: TypeError naming the
// argument for a value of the wrong type, OverflowError for an int out of range.
bool parse_str_arg(PyObject* value, const char* name, std::string& out);
bool parse_u32_arg(PyObject* value, const char* name, std::uint32_t& out);
bool parse_u16_arg(PyObject* value, const char* name, std::uint16_t& out);
// A list or tuple of str; a str alone is refused (it would read as a list of its characters).
bool parse_str_list_arg(PyObject* value, const char* name, std::vector<std::string>& out);

}  // namespace brask::python
