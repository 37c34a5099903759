/*
 * Converts between Python values and nlohmann::json in both directions. Converter walks a Python
 * value recursively, carrying the event index and a member path so each failure names where it
 * happened, and it caps the nesting depth. json_to_python walks the other way and builds new
 * objects. ready_py_json has to run before the first event_value_to_json, because the datetime
 * check reads the datetime C API that it imports.
 */
#include "brask/python/py_json.h"

#include <datetime.h>

#include <string>

#include <fmt/format.h>

#include "brask/core/json_read.h"

namespace brask::python {
namespace {

// The path argument grows as the walk goes down, for example "a.b[2]" for the third item of list b
// inside dict a.
struct Converter {
  std::size_t index;

  // A container at `depth` is the (depth + 1)th level: held to the limit of JSON text.
  static bool too_deep(int depth) { return static_cast<std::size_t>(depth) >= core::kMaxJsonDepth; }

  // Raises "event 3: member "a.b": ..." with the given type, or "event 3: ..." when the failing
  // value is the event itself, and returns false so callers can return its result directly.
  bool fail(PyObject* type, const std::string& path, const std::string& what) const {
    const auto where = path.empty() ? fmt::format("event {}", index)
                                    : fmt::format("event {}: member \"{}\"", index, path);
    PyErr_Format(type, "%s: %s", where.c_str(), what.c_str());
    return false;
  }

  // PyUnicode_AsUTF8AndSize fails on a str holding lone surrogates; that error is cleared and
  // replaced with a ValueError that names the member.
  bool text(PyObject* value, const std::string& path, std::string& out) const {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
      PyErr_Clear();
      return fail(PyExc_ValueError, path, "str is not valid Unicode text");
    }
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
  }

  // Returns true with out filled, or false with a Python exception set, in which case out may hold
  // a partly built value.
  bool convert(PyObject* value, const std::string& path, int depth, nlohmann::json& out) const {
    if (value == Py_None) {
      out = nullptr;
    } else if (PyBool_Check(value)) {
      out = value == Py_True;
    } else if (PyLong_Check(value)) {
      // Integers are tried as signed 64-bit first, then as unsigned: 2**63 overflows the signed
      // read (overflow 1) and fits as uint64, 2**64 fails both, and -2**63 - 1 (overflow -1) is
      // refused without a second try.
      int overflow = 0;
      const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (overflow == 0) {
        // -1 is both a real value and the error signal, so PyErr_Occurred decides.
        if (signed_value == -1 && PyErr_Occurred()) return false;
        out = static_cast<std::int64_t>(signed_value);
      } else {
        const unsigned long long unsigned_value =
            overflow > 0 ? PyLong_AsUnsignedLongLong(value) : 0;
        if (overflow < 0 ||
            (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
          PyErr_Clear();
          return fail(PyExc_ValueError, path, "int out of range (a 64-bit integer is the most)");
        }
        out = static_cast<std::uint64_t>(unsigned_value);
      }
    } else if (PyFloat_Check(value)) {
      out = PyFloat_AS_DOUBLE(value);
    } else if (PyUnicode_Check(value)) {
      std::string utf8;
      if (!text(value, path, utf8)) return false;
      out = std::move(utf8);
    } else if (PyDict_Check(value)) {
      // Depth counts containers: with a limit of 2, a dict holding a list is accepted, while a
      // dict inside a list inside a dict is refused at the innermost one.
      if (too_deep(depth)) return fail(PyExc_ValueError, path, "nested too deeply");
      out = nlohmann::json::object();
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      Py_ssize_t at = 0;
      while (PyDict_Next(value, &at, &key, &item)) {
        if (!PyUnicode_Check(key)) {
          return fail(PyExc_TypeError, path,
                      fmt::format("keys must be str, found {}", Py_TYPE(key)->tp_name));
        }
        std::string name;
        if (!text(key, path, name)) return false;
        const auto inner = path.empty() ? name : path + "." + name;
        // out[name] creates the member before the value is converted into it in place; nested keys
        // are joined with a dot.
        if (!convert(item, inner, depth + 1, out[name])) return false;
      }
    } else if (PyList_Check(value) || PyTuple_Check(value)) {
      if (too_deep(depth)) return fail(PyExc_ValueError, path, "nested too deeply");
      out = nlohmann::json::array();
      // The Fast macros read lists and tuples directly, which the check above ensures; each item
      // is appended as null first and then converted in place into out.back().
      const Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
      PyObject** items = PySequence_Fast_ITEMS(value);
      for (Py_ssize_t i = 0; i < size; ++i) {
        out.push_back(nullptr);
        if (!convert(items[i], fmt::format("{}[{}]", path, i), depth + 1, out.back())) {
          return false;
        }
      }
    } else if (PyDateTime_Check(value)) {
      // datetime values and subclasses become their isoformat() text; the call's result is
      // released whether or not its text could be read.
      PyObject* iso = PyObject_CallMethod(value, "isoformat", nullptr);
      if (iso == nullptr) return false;
      std::string utf8;
      const bool ok = text(iso, path, utf8);
      Py_DECREF(iso);
      if (!ok) return false;
      out = std::move(utf8);
    } else {
      return fail(PyExc_TypeError, path,
                  fmt::format("expected a JSON value (dict, list, str, int, float, bool or "
                              "None), found {}",
                              Py_TYPE(value)->tp_name));
    }
    return true;
  }
};

}  // namespace

// PyDateTime_IMPORT loads the datetime C API that PyDateTime_Check uses and leaves PyDateTimeAPI
// null, with an exception set, if the import fails.
bool ready_py_json() {
  PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

bool event_value_to_json(PyObject* value, std::size_t index, nlohmann::json& out) {
  // Starts at depth 0 with an empty path, so errors about the top-level value name only the event.
  return Converter{index}.convert(value, "", 0, out);
}

PyObject* json_to_python(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      Py_RETURN_NONE;
    case nlohmann::json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Invalid UTF-8 is decoded with replacement characters instead of failing.
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    }
    case nlohmann::json::value_t::array: {
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(value.size()));
      if (list == nullptr) return nullptr;
      for (std::size_t i = 0; i < value.size(); ++i) {
        PyObject* item = json_to_python(value[i]);
        if (item == nullptr) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case nlohmann::json::value_t::object: {
      PyObject* dict = PyDict_New();
      if (dict == nullptr) return nullptr;
      for (const auto& [key, member] : value.items()) {
        PyObject* item = json_to_python(member);
        // The dict takes its own reference to the item, so the item's creation reference is
        // dropped after the insert, or together with the dict on failure.
        if (item == nullptr || PyDict_SetItemString(dict, key.c_str(), item) < 0) {
          Py_XDECREF(item);
          Py_DECREF(dict);
          return nullptr;
        }
        Py_DECREF(item);
      }
      return dict;
    }
    // Other JSON types, such as binary and discarded values, come back as None.
    default:
      Py_RETURN_NONE;
  }
}

}  // namespace brask::python
