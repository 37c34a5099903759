// The extension module `brask_sdk._native`; python/brask_sdk/__init__.py re-exports it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <string>
#include <utility>

#include "brask/core/records_json.h"
#include "brask/core/version.h"
#include "brask/python/args.h"
#include "brask/python/cfunction.h"
#include "brask/python/result.h"
#include "brask/python/runs.h"
#include "brask/python/serve.h"
#include "brask/python/session.h"

namespace {

using brask::python::as_cfunction;
using brask::python::RunCounts;

// Defaults shared by quick_run, run_with, PyHarness and create_harness; the docstrings in the
// method tables spell the same values, so a change here has to be repeated there.
constexpr std::uint32_t kDefaultTurns = 4;
constexpr const char* kDefaultPreset = "solo";

// ---------------------------------------------------------------------------------------------
// HarnessRunResult: five read-only attributes.

struct HarnessRunResultObject {
  // Each field holds a strong reference assigned once by make_run_result; PyObject_HEAD is its own
  // macro on the same line, so agent_id is the first member after the object header.
  PyObject_HEAD PyObject* agent_id;
  PyObject* success;
  PyObject* observation_count;
  PyObject* detection_count;
  PyObject* intervention_count;
};

// Py_XDECREF rather than Py_DECREF because make_run_result drops a half-built object whose failed
// fields are null.
void result_dealloc(PyObject* self) {
  auto* result = reinterpret_cast<HarnessRunResultObject*>(self);
  Py_XDECREF(result->agent_id);
  Py_XDECREF(result->success);
  Py_XDECREF(result->observation_count);
  Py_XDECREF(result->detection_count);
  Py_XDECREF(result->intervention_count);
  Py_TYPE(self)->tp_free(self);
}

// The attributes in the order `to_dict` writes them.
constexpr std::pair<const char*, PyObject * HarnessRunResultObject::*> kResultFields[] = {
    {"agent_id", &HarnessRunResultObject::agent_id},
    {"success", &HarnessRunResultObject::success},
    {"observation_count", &HarnessRunResultObject::observation_count},
    {"detection_count", &HarnessRunResultObject::detection_count},
    {"intervention_count", &HarnessRunResultObject::intervention_count},
};

// Builds a new dict on each call, walking kResultFields so keys come out in that order;
// PyDict_SetItemString takes its own reference, so the fields stay owned by the result. On a
// failed insert the partial dict is released and the insert's exception stands.
PyObject* result_to_dict(PyObject* self, PyObject*) {
  auto* result = reinterpret_cast<HarnessRunResultObject*>(self);
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, field] : kResultFields) {
    if (PyDict_SetItemString(dict, key, result->*field) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// %U needs agent_id to be a str, which make_run_result ensures; the counts go through %S, that is
// str(). For agent 'a1' with counts 3, 1, 0 and success the text is
// HarnessRunResult(agent_id='a1', success=true, obs=3, det=1, int=0).
PyObject* result_repr(PyObject* self) {
  auto* result = reinterpret_cast<HarnessRunResultObject*>(self);
  return PyUnicode_FromFormat("HarnessRunResult(agent_id='%U', success=%s, obs=%S, det=%S, int=%S)",
                              result->agent_id, result->success == Py_True ? "true" : "false",
                              result->observation_count, result->detection_count,
                              result->intervention_count);
}

// T_OBJECT_EX raises AttributeError instead of returning None for a null field, and READONLY makes
// assignment fail, so the five values are fixed once the result is built.
PyMemberDef kResultMembers[] = {
    {"agent_id", T_OBJECT_EX, offsetof(HarnessRunResultObject, agent_id), READONLY, nullptr},
    {"success", T_OBJECT_EX, offsetof(HarnessRunResultObject, success), READONLY, nullptr},
    {"observation_count", T_OBJECT_EX, offsetof(HarnessRunResultObject, observation_count),
     READONLY, nullptr},
    {"detection_count", T_OBJECT_EX, offsetof(HarnessRunResultObject, detection_count), READONLY,
     nullptr},
    {"intervention_count", T_OBJECT_EX, offsetof(HarnessRunResultObject, intervention_count),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The signature line followed by a "--" line is CPython's text-signature convention, which
// inspect.signature reads.
PyMethodDef kResultMethods[] = {
    {"to_dict", result_to_dict, METH_NOARGS, "to_dict($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The static type is filled slot by slot from a zeroed struct, so every slot not named stays
// empty; Py_TPFLAGS_DISALLOW_INSTANTIATION means Python code cannot call HarnessRunResult(...),
// and results come from make_run_result, either after a run or through _run_result.
PyTypeObject HarnessRunResultType = [] {
  PyTypeObject type{};
  Py_SET_REFCNT(&type.ob_base.ob_base, 1);  // what PyVarObject_HEAD_INIT does
  type.tp_name = "brask_sdk.HarnessRunResult";
  type.tp_basicsize = sizeof(HarnessRunResultObject);
  type.tp_dealloc = result_dealloc;
  type.tp_repr = result_repr;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  type.tp_members = kResultMembers;
  type.tp_methods = kResultMethods;
  return type;
}();

}  // namespace

// PyObject_New does not zero the fields, so all five are assigned before the single null check;
// the Py_DECREF on failure then reaches result_dealloc with each field a valid reference or null.
// success is left out of the check because PyBool_FromLong returns one of the two bool singletons.
PyObject* brask::python::make_run_result(const RunCounts& counts) {
  auto* result = PyObject_New(HarnessRunResultObject, &HarnessRunResultType);
  if (result == nullptr) return nullptr;
  result->agent_id = PyUnicode_FromStringAndSize(counts.agent_id.data(),
                                                 static_cast<Py_ssize_t>(counts.agent_id.size()));
  result->success = PyBool_FromLong(counts.success ? 1 : 0);
  result->observation_count = PyLong_FromUnsignedLongLong(counts.observation_count);
  result->detection_count = PyLong_FromUnsignedLongLong(counts.detection_count);
  result->intervention_count = PyLong_FromUnsignedLongLong(counts.intervention_count);
  if (result->agent_id == nullptr || result->observation_count == nullptr ||
      result->detection_count == nullptr || result->intervention_count == nullptr) {
    Py_DECREF(result);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(result);
}

namespace {

// Runs without the interpreter lock: the native run touches no Python object.
PyObject* run_and_wrap(const std::string& task, const std::string& preset, std::uint32_t turns,
                       bool dry_run) {
  // The lock is released around the whole native run so other Python threads keep going, and taken
  // back before any Python object is made. A failed outcome becomes a RuntimeError carrying the
  // error's message text.
  PyThreadState* saved = PyEval_SaveThread();
  auto outcome = brask::python::run_mock_harness(task, preset, turns, dry_run);
  PyEval_RestoreThread(saved);
  if (!outcome) {
    PyErr_SetString(PyExc_RuntimeError, outcome.error().message().c_str());
    return nullptr;
  }
  return brask::python::make_run_result(*outcome);
}

// Reads (task, preset='solo', turns=4) as quick_run and run_with take them.
bool parse_run_args(PyObject* args, PyObject* kwargs, const char* format, std::string& task,
                    std::string& preset, std::uint32_t& turns) {
  // The format comes from the caller so argument errors name quick_run or run_with. Defaults are
  // written before the readers run, so they are overwritten only for arguments actually passed;
  // task is required by the format, so task_obj is set once parsing succeeds. quick_run('t',
  // turns=8) keeps preset 'solo' and sets turns to 8.
  static const char* keywords[] = {"task", "preset", "turns", nullptr};
  PyObject* task_obj = nullptr;
  PyObject* preset_obj = nullptr;
  PyObject* turns_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &task_obj,
                                   &preset_obj, &turns_obj)) {
    return false;
  }
  preset = kDefaultPreset;
  turns = kDefaultTurns;
  if (!brask::python::parse_str_arg(task_obj, "task", task)) return false;
  if (preset_obj != nullptr && !brask::python::parse_str_arg(preset_obj, "preset", preset)) {
    return false;
  }
  if (turns_obj != nullptr && !brask::python::parse_u32_arg(turns_obj, "turns", turns)) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// PyHarness: holds the preset text exactly as given.

struct PyHarnessObject {
  // The caller's own str object or a new 'solo' str, so repr shows the text exactly as given.
  PyObject_HEAD PyObject* preset;  // a str
};

void harness_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<PyHarnessObject*>(self)->preset);
  Py_TYPE(self)->tp_free(self);
}

// The preset is read into a local string only to check its type and raise a TypeError naming
// 'preset'; that string is discarded and the original object is stored with a new reference.
// Without a preset a new 'solo' str is made; if that fails, the object goes through
// harness_dealloc, whose Py_XDECREF accepts the null field left by tp_alloc.
PyObject* harness_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"preset", nullptr};
  PyObject* preset_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:PyHarness", const_cast<char**>(keywords),
                                   &preset_obj)) {
    return nullptr;
  }
  std::string preset = kDefaultPreset;
  if (preset_obj != nullptr && !brask::python::parse_str_arg(preset_obj, "preset", preset)) {
    return nullptr;
  }
  auto* self = reinterpret_cast<PyHarnessObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  if (preset_obj != nullptr) {
    Py_INCREF(preset_obj);
    self->preset = preset_obj;
  } else {
    self->preset = PyUnicode_FromString(kDefaultPreset);
    if (self->preset == nullptr) {
      Py_DECREF(self);
      return nullptr;
    }
  }
  return reinterpret_cast<PyObject*>(self);
}

// %U requires a str; harness_new stores only values that parse_str_arg accepted.
PyObject* harness_repr(PyObject* self) {
  return PyUnicode_FromFormat("PyHarness(preset='%U')",
                              reinterpret_cast<PyHarnessObject*>(self)->preset);
}

// Shared by run and dry_run, which differ only in the format (for the error prefix) and the
// dry_run flag. The stored preset is converted back to UTF-8 on each call, and turns is fixed at
// kDefaultTurns; run_with is the way to choose turns.
PyObject* harness_run_preset(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                             bool dry_run) {
  static const char* keywords[] = {"task", nullptr};
  PyObject* task_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &task_obj)) {
    return nullptr;
  }
  std::string task;
  std::string preset;
  if (!brask::python::parse_str_arg(task_obj, "task", task) ||
      !brask::python::parse_str_arg(reinterpret_cast<PyHarnessObject*>(self)->preset, "preset",
                                    preset)) {
    return nullptr;
  }
  return run_and_wrap(task, preset, kDefaultTurns, dry_run);
}

PyObject* harness_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return harness_run_preset(self, args, kwargs, "O:run", false);
}

PyObject* harness_dry_run(PyObject* self, PyObject* args, PyObject* kwargs) {
  return harness_run_preset(self, args, kwargs, "O:dry_run", true);
}

// Does not read the harness's stored preset: preset and turns come from this call's arguments,
// defaulting to 'solo' and 4, as in quick_run.
PyObject* harness_run_with(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string task;
  std::string preset;
  std::uint32_t turns = 0;
  if (!parse_run_args(args, kwargs, "O|OO:run_with", task, preset, turns)) return nullptr;
  return run_and_wrap(task, preset, turns, false);
}

// These functions take three arguments, so as_cfunction casts them to the two-argument PyCFunction
// the table holds; METH_VARARGS | METH_KEYWORDS makes CPython pass the keyword dict as the third.
PyMethodDef kHarnessMethods[] = {
    {"run", as_cfunction(harness_run), METH_VARARGS | METH_KEYWORDS, "run($self, task)\n--\n\n"},
    {"dry_run", as_cfunction(harness_dry_run), METH_VARARGS | METH_KEYWORDS,
     "dry_run($self, task)\n--\n\n"},
    {"run_with", as_cfunction(harness_run_with), METH_VARARGS | METH_KEYWORDS,
     "run_with($self, task, preset='solo', turns=4)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new is harness_new and no tp_init is set, so all argument checking happens at construction;
// without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python.
PyTypeObject PyHarnessType = [] {
  PyTypeObject type{};
  Py_SET_REFCNT(&type.ob_base.ob_base, 1);  // what PyVarObject_HEAD_INIT does
  type.tp_name = "brask_sdk.PyHarness";
  type.tp_basicsize = sizeof(PyHarnessObject);
  type.tp_dealloc = harness_dealloc;
  type.tp_repr = harness_repr;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = "PyHarness(preset='solo')\n--\n\n";
  type.tp_methods = kHarnessMethods;
  type.tp_new = harness_new;
  return type;
}();

// ---------------------------------------------------------------------------------------------
// Module functions.

PyObject* list_of(const std::vector<std::string_view>& names) {
  // PyList_New leaves every slot null and PyList_SET_ITEM steals the item's reference; if an item
  // fails midway, releasing the list is fine because list deallocation skips null slots. An empty
  // vector gives an empty list.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* item =
        PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The version is taken as characters plus a length, so no terminating null is needed.
PyObject* get_version(PyObject*, PyObject*) {
  const auto text = brask::core::version();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}
PyObject* list_presets(PyObject*, PyObject*) {
  return list_of(brask::python::preset_names());
}
PyObject* list_detectors(PyObject*, PyObject*) {
  return list_of(brask::python::detector_names());
}
PyObject* list_observers(PyObject*, PyObject*) {
  return list_of(brask::python::observer_names());
}
PyObject* list_strategies(PyObject*, PyObject*) {
  return list_of(brask::python::strategy_names());
}

// Calls the PyHarness type itself, so construction goes through harness_new with the same checks
// and defaults; an omitted preset becomes an empty tuple, which lets harness_new apply 'solo'. The
// argument tuple is released whether or not the call succeeded.
PyObject* create_harness(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"preset", nullptr};
  PyObject* preset_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:create_harness", const_cast<char**>(keywords),
                                   &preset_obj)) {
    return nullptr;
  }
  PyObject* ctor_args = preset_obj != nullptr ? PyTuple_Pack(1, preset_obj) : PyTuple_New(0);
  if (ctor_args == nullptr) return nullptr;
  PyObject* harness =
      PyObject_Call(reinterpret_cast<PyObject*>(&PyHarnessType), ctor_args, nullptr);
  Py_DECREF(ctor_args);
  return harness;
}

// Module-level twin of PyHarness.run_with: both parse with parse_run_args and run through
// run_and_wrap, differing only in the name used in argument errors.
PyObject* quick_run(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string task;
  std::string preset;
  std::uint32_t turns = 0;
  if (!parse_run_args(args, kwargs, "O|OO:quick_run", task, preset, turns)) return nullptr;
  return run_and_wrap(task, preset, turns, false);
}

// The result of a session the dashboard server ran (brask_sdk's remote sessions), built from the
// counts its answer gave: the same class as an in-process run's.
PyObject* run_result_from_counts(PyObject*, PyObject* args) {
  // s# yields a pointer and length into the argument's UTF-8 form, which the std::string copies
  // before the call returns; p takes the argument's truth value, and the three K conversions read
  // the counts as unsigned long long.
  const char* agent_id = nullptr;
  Py_ssize_t agent_id_size = 0;
  int success = 0;
  unsigned long long observations = 0;
  unsigned long long detections = 0;
  unsigned long long interventions = 0;
  if (!PyArg_ParseTuple(args, "s#pKKK:_run_result", &agent_id, &agent_id_size, &success,
                        &observations, &detections, &interventions)) {
    return nullptr;
  }
  return brask::python::make_run_result(
      brask::python::RunCounts{std::string(agent_id, static_cast<std::size_t>(agent_id_size)),
                               success != 0, observations, detections, interventions});
}

// The preset a preset text names in this module's spellings, by the name that every spelling
// accepts (list_presets()'s): what a remote session tells the server, whose spellings differ.
PyObject* preset_name(PyObject*, PyObject* args) {
  // The enum value from preset_from_python_text indexes preset_names(), which lists presets in
  // all_presets() order, so that order has to follow the enum's underlying values for the matching
  // name to come back.
  const char* text = nullptr;
  Py_ssize_t size = 0;
  if (!PyArg_ParseTuple(args, "s#:_preset_name", &text, &size)) return nullptr;
  const auto preset = brask::python::preset_from_python_text(
      std::string_view(text, static_cast<std::size_t>(size)));
  const auto name = brask::python::preset_names().at(std::to_underlying(preset));
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// The underscore names serve brask_sdk's remote sessions; for serve, the text after the signature
// line becomes its Python help text.
PyMethodDef kMethods[] = {
    {"_preset_name", preset_name, METH_VARARGS, "_preset_name(text)\n--\n\n"},
    {"_run_result", run_result_from_counts, METH_VARARGS,
     "_run_result(agent_id, success, observation_count, detection_count, intervention_count)"
     "\n--\n\n"},
    {"get_version", get_version, METH_NOARGS, "get_version()\n--\n\n"},
    {"list_presets", list_presets, METH_NOARGS, "list_presets()\n--\n\n"},
    {"list_detectors", list_detectors, METH_NOARGS, "list_detectors()\n--\n\n"},
    {"list_observers", list_observers, METH_NOARGS, "list_observers()\n--\n\n"},
    {"list_strategies", list_strategies, METH_NOARGS, "list_strategies()\n--\n\n"},
    {"create_harness", as_cfunction(create_harness), METH_VARARGS | METH_KEYWORDS,
     "create_harness(preset='solo')\n--\n\n"},
    {"quick_run", as_cfunction(quick_run), METH_VARARGS | METH_KEYWORDS,
     "quick_run(task, preset='solo', turns=4)\n--\n\n"},
    {"serve", as_cfunction(brask_py_serve), METH_VARARGS | METH_KEYWORDS,
     "serve(port=3000, host='127.0.0.1', token=None, allow_origins=(), allow_hosts=(), *, "
     "session_max_mb=64, session_idle_minutes=60, session_budget_usd=None, "
     "session_budget_tokens=None, daily_budget_usd=None, otlp_preset='solo', "
     "otlp_idle_seconds=300, store=None, retention_days=30, max_store_mb=1024, approve=(), "
     "approval_timeout=50, advertise=None, lease_seconds=10)\n--\n\n"
     "Start the Brask dashboard server.\n"
     "Tries port 3000, then 3001, 3002... until it finds a free one.\n"
     "session_max_mb: the bytes of events one session keeps, in MiB (the oldest go first).\n"
     "session_idle_minutes: a session fed from outside that gets no event for this long is "
     "ended (0: never).\n"
     "session_budget_usd, session_budget_tokens: what a session that names no budget of its own "
     "(a hook or OTLP session) may spend; reaching it circuit-breaks the session.\n"
     "daily_budget_usd: what all sessions together may spend in a UTC day.\n"
     "otlp_preset: the preset of the sessions received over OTLP (POST /v1/traces).\n"
     "otlp_idle_seconds: an OTLP session that gets no span for this long is ended (0: never).\n"
     "store: a SQLite file, or a postgresql:// URL, that keeps sessions, events, issues,\n"
     "interventions and hook decisions across restarts (None: memory only). A store that cannot\n"
     "be used raises OSError.\n"
     "retention_days, max_store_mb: with a store, finished sessions older than this, or the\n"
     "oldest past this size, are deleted in the background (0: no limit).\n"
     "approve: glob patterns on 'Tool:argument' (e.g. 'Bash:git push*') whose calls wait for a "
     "person's approval on the dashboard, as calls the supervisor escalates do.\n"
     "approval_timeout: how long such a call waits, in seconds, before the assistant asks at "
     "its terminal (0: hold nothing).\n"
     "advertise: this server's address as other servers reach it (http://host:port); given, the\n"
     "server shares its PostgreSQL store with the others (see docs/deployment.md).\n"
     "lease_seconds: with advertise, how long a session stays with a server that stops "
     "answering."},
    {nullptr, nullptr, 0, nullptr},
};

// brask_sdk.STOPPING: the tags of the interventions that stop the agent, as the hook answers read
// them, so that Python integrations obey the same set.
PyObject* stopping_set() {
  // Adding to a frozenset with PySet_Add is allowed here because the set is new and unshared. The
  // item's reference is released after the add since the set holds its own; a failed conversion or
  // add releases the whole set and returns null with the exception set.
  PyObject* set = PyFrozenSet_New(nullptr);
  if (set == nullptr) return nullptr;
  for (const auto& tag : brask::core::stopping_tags()) {
    PyObject* item = PyUnicode_FromStringAndSize(tag.data(), static_cast<Py_ssize_t>(tag.size()));
    // PySet_Add fills a frozenset that nothing else has seen yet.
    const bool added = item != nullptr && PySet_Add(set, item) == 0;
    Py_XDECREF(item);
    if (!added) {
      Py_DECREF(set);
      return nullptr;
    }
  }
  return set;
}

// An m_size of -1 keeps no per-module state and marks the module as not re-initialisable per
// interpreter, matching the static type objects above.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "brask_sdk._native",
                       nullptr,
                       -1,
                       kMethods,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace

// Both static types are readied before the module refers to them; PyModule_AddObjectRef adds its
// own reference and does not steal one. Any failure releases the module and returns null with the
// exception set, so the import fails.
PyMODINIT_FUNC PyInit__native() {
  if (PyType_Ready(&HarnessRunResultType) < 0 || PyType_Ready(&PyHarnessType) < 0) return nullptr;
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  if (PyModule_AddObjectRef(module, "PyHarness", reinterpret_cast<PyObject*>(&PyHarnessType)) < 0 ||
      PyModule_AddObjectRef(module, "HarnessRunResult",
                            reinterpret_cast<PyObject*>(&HarnessRunResultType)) < 0 ||
      !brask::python::add_session_type(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  // Because AddObjectRef does not steal, the frozenset's creation reference is dropped on both
  // paths, leaving the module as its owner on success.
  PyObject* stopping = stopping_set();
  const bool added =
      stopping != nullptr && PyModule_AddObjectRef(module, "STOPPING", stopping) == 0;
  Py_XDECREF(stopping);
  if (!added) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
