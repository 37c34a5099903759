/*
 * Converts Python argument objects into C++ values for extension functions. Each parser returns
 * true after writing `out`, or false with a Python exception set that names the argument, so a
 * caller can return NULL at once. The unsigned parsers share one range check, and the list parser
 * runs the str parser on each item.
 */
#include "brask/python/args.h"

#include <limits>

namespace brask::python {
namespace {

// For example, for a uint16 argument both -1 and 70000 give OverflowError "int out of range (0 to
// 65535)": the first fails inside PyLong_AsUnsignedLongLong, the second at the max check.
bool parse_unsigned(PyObject* value, const char* name, unsigned long long max,
                    unsigned long long& out) {
  // bool is an int subclass in Python; it is still accepted as one, like any int.
  if (!PyLong_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected int, got %s", name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  const unsigned long long read = PyLong_AsUnsignedLongLong(value);
  // -1 cast to unsigned is also a valid value, so PyErr_Occurred tells the two apart; the
  // library's error is replaced by one that names the argument.
  if (read == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range (0 to %llu)", name, max);
    return false;
  }
  if (read > max) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range (0 to %llu)", name, max);
    return false;
  }
  out = read;
  return true;
}

}  // namespace

bool parse_str_arg(PyObject* value, const char* name, std::string& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  // Using the size rather than a NUL end keeps embedded NUL characters; the text is copied because
  // the buffer belongs to the str object.
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) {
    // Lone surrogates cannot be UTF-8; say which argument held them.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': str is not valid Unicode text", name);
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool parse_u32_arg(PyObject* value, const char* name, std::uint32_t& out) {
  unsigned long long read = 0;
  if (!parse_unsigned(value, name, std::numeric_limits<std::uint32_t>::max(), read)) return false;
  out = static_cast<std::uint32_t>(read);
  return true;
}

bool parse_u16_arg(PyObject* value, const char* name, std::uint16_t& out) {
  unsigned long long read = 0;
  if (!parse_unsigned(value, name, std::numeric_limits<std::uint16_t>::max(), read)) return false;
  out = static_cast<std::uint16_t>(read);
  return true;
}

bool parse_str_list_arg(PyObject* value, const char* name, std::vector<std::string>& out) {
  // Only list and tuple are accepted, because the PySequence_Fast macros below read those
  // directly.
  if (!PyList_Check(value) && !PyTuple_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a list of str, got %s", name,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
  out.clear();
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    std::string item;
    // On a bad item `out` keeps the items before it, and the error names the whole argument, not
    // the index.
    if (!parse_str_arg(PySequence_Fast_GET_ITEM(value, i), name, item)) return false;
    out.push_back(std::move(item));
  }
  return true;
}

}  // namespace brask::python
