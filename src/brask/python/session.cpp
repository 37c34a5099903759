// brask_sdk.Session: supervises an agent that runs in Python, fed with its own events.
#include "brask/python/session.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "brask/core/json_read.h"
#include "brask/core/records_json.h"
#include "brask/harness/external_session.h"
#include "brask/python/args.h"
#include "brask/python/cfunction.h"
#include "brask/python/py_json.h"
#include "brask/python/result.h"
#include "brask/python/runs.h"

namespace brask::python {
namespace {

// Raised as RuntimeError by every feed once close() has run.
constexpr const char* kClosed = "the session is closed";
constexpr const char* kNotAnEvent = "event must be a dict or a JSON text, not %s";
constexpr const char* kNotEvents =
    "feed_many() takes an iterable of events (dicts or JSON texts), not %s";

// The native side. Feeds run without the interpreter lock, so two Python threads may call into
// one session at once: the mutex keeps them one after the other.
struct State {
  // Every call into the session takes this lock, including repr and the getters, so a repr waits
  // for a feed that is under way.
  std::mutex mutex;
  // Filled only by session_new, and only after create() succeeded; without_gil dereferences it
  // without a check.
  std::optional<harness::ExternalSession> session;
};

// tp_alloc zero-fills this, so state and the three references stay null until session_new sets
// them, and session_dealloc copes with that at any point of a failed construction.
struct SessionObject {
  PyObject_HEAD State* state;
  PyObject* task;  // the constructor's str arguments, for repr
  PyObject* preset;
  PyObject* agent_id;
};

State& state_of(PyObject* self) {
  return *reinterpret_cast<SessionObject*>(self)->state;
}

// Runs `work` on the session without the interpreter lock. A C++ exception (out of memory, say)
// becomes an error text instead of crossing into Python.
template <typename Work>
std::optional<std::string> without_gil(PyObject* self, Work work) {
  std::optional<std::string> failure;
  // The mutex is taken only after the interpreter lock is released, so a thread waiting for
  // another's feed does not stall the other Python threads.
  Py_BEGIN_ALLOW_THREADS try {
    std::lock_guard lock(state_of(self).mutex);
    // `work` runs without the interpreter lock, so it must not touch Python objects; results go
    // out through captured locals, and Python errors are raised only after the lock is taken back.
    work(*state_of(self).session);
  } catch (const std::exception& error) {
    // The message is copied into a std::string before the mutex and the block are left.
    failure = error.what();
  }
  Py_END_ALLOW_THREADS return failure;
}

// On a failed conversion the list is dropped along with the items already placed in it; slots not
// yet filled are still null, which the list's own deallocation tolerates.
PyObject* list_of_json(const std::vector<nlohmann::json>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = json_to_python(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM steals the reference, so `item` is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// One event as JSON: a dict converted, or a JSON text parsed.
bool event_to_json(PyObject* event, std::size_t index, nlohmann::json& out) {
  // Any str subclass is taken as a JSON text; a dict goes the other way, and every other type,
  // lists and bytes included, is a TypeError.
  if (PyUnicode_Check(event)) {
    std::string text;
    if (!parse_str_arg(event, "event", text)) return false;
    auto read = core::read_json(text);
    if (!read) {
      // Depth failures get their own message, and nothing of the parser's detail is added.
      if (read.error().too_deep) {
        PyErr_Format(PyExc_ValueError, "event %zu: nested too deeply", index);
        return false;
      }
      // The parser's message, after its "[json.exception...] " tag.
      std::string reason = read.error().detail;
      // Everything up to and including the first "] " is removed: a detail of "[x] bad" becomes
      // "bad". Without that marker the whole detail is kept.
      if (const auto cut = reason.find("] "); cut != std::string::npos) reason.erase(0, cut + 2);
      PyErr_Format(PyExc_ValueError, "event %zu: not a JSON text: %s", index, reason.c_str());
      return false;
    }
    out = *std::move(read);
    return true;
  }
  // The index is passed on so that errors name the event's position.
  if (PyDict_Check(event)) return event_value_to_json(event, index, out);
  PyErr_Format(PyExc_TypeError, kNotAnEvent, Py_TYPE(event)->tp_name);
  return false;
}

// Feeds a batch read from Python and answers with the interventions its cycles chose.
PyObject* feed_batch(PyObject* self, const nlohmann::json& batch) {
  // These flags are set under the lock and read after it, because no Python error can be raised
  // while the interpreter lock is free.
  bool closed = false;
  std::optional<std::string> bad_event;
  std::vector<nlohmann::json> chosen;
  const auto failure = without_gil(self, [&](harness::ExternalSession& session) {
    // Checked under the same lock as the feed, so a close() from another thread cannot slip in
    // between the check and feed_json.
    if (session.closed()) {
      closed = true;
      return;
    }
    auto report = session.feed_json(batch);
    if (!report) {
      bad_event = report.error().message();
      return;
    }
    // Only the interventions the report advises go back to Python; the session keeps its own
    // record of them for the getters.
    chosen = harness::advised_interventions(*report);
  });
  // Errors are checked in a fixed order: a C++ exception first, then a closed session, then a
  // rejected batch. "%s" keeps any % in the text from being read as a format.
  if (failure) return PyErr_Format(PyExc_RuntimeError, "%s", failure->c_str());
  if (closed) return PyErr_Format(PyExc_RuntimeError, "%s", kClosed);
  if (bad_event) return PyErr_Format(PyExc_ValueError, "%s", bad_event->c_str());
  return list_of_json(chosen);
}

// ---------------------------------------------------------------------------------------------

PyObject* session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // In the format "O|OOOO$O", task is required, the next four may be passed by position, and
  // check_calls may be passed only by keyword.
  static const char* keywords[] = {"task", "preset",      "agent_id", "signals",
                                   "root", "check_calls", nullptr};
  PyObject* task_obj = nullptr;
  PyObject* preset_obj = nullptr;
  PyObject* agent_obj = nullptr;
  PyObject* signals_obj = nullptr;
  PyObject* root_obj = nullptr;
  PyObject* check_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOO$O:Session", const_cast<char**>(keywords),
                                   &task_obj, &preset_obj, &agent_obj, &signals_obj, &root_obj,
                                   &check_obj)) {
    return nullptr;
  }
  // Only True or False pass, so 1 or 0 are refused; this is checked before any other argument is
  // read.
  if (check_obj != nullptr && !PyBool_Check(check_obj)) {
    return PyErr_Format(PyExc_TypeError, "argument 'check_calls': expected bool, got %s",
                        Py_TYPE(check_obj)->tp_name);
  }
  harness::ExternalSessionOptions options;
  // Default used when preset is not passed; the same text is stored for repr below.
  std::string preset = "solo";
  if (!parse_str_arg(task_obj, "task", options.task)) return nullptr;
  if (preset_obj != nullptr && !parse_str_arg(preset_obj, "preset", preset)) return nullptr;
  if (agent_obj != nullptr && !parse_str_arg(agent_obj, "agent_id", options.agent_id)) {
    return nullptr;
  }
  // Applies whether or not agent_id was passed, so an explicit "" is refused and the option's own
  // default must be non-empty.
  if (options.agent_id.empty()) {
    PyErr_SetString(PyExc_ValueError, "argument 'agent_id': must not be empty");
    return nullptr;
  }
  if (signals_obj != nullptr) {
    if (!PyBool_Check(signals_obj)) {
      return PyErr_Format(PyExc_TypeError, "argument 'signals': expected bool, got %s",
                          Py_TYPE(signals_obj)->tp_name);
    }
    // An identity test is enough after PyBool_Check, as there are only the two bool objects.
    options.signals = signals_obj == Py_True;
  }
  if (root_obj != nullptr) {
    // PyOS_FSPath returns a new reference for a str, bytes or os.PathLike; any other error is
    // cleared and replaced by one TypeError naming the expected kinds.
    PyObject* path = PyOS_FSPath(root_obj);
    if (path == nullptr) {
      PyErr_Clear();
      return PyErr_Format(PyExc_TypeError, "argument 'root': expected str or os.PathLike, got %s",
                          Py_TYPE(root_obj)->tp_name);
    }
    const bool ok = parse_str_arg(path, "root", options.root);
    Py_DECREF(path);
    if (!ok) return nullptr;
  }
  options.preset = preset_from_python_text(preset);

  // From here on, failures release `self` with Py_DECREF, which runs session_dealloc on the partly
  // built object.
  auto* self = reinterpret_cast<SessionObject*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  try {
    auto session = harness::ExternalSession::create(std::move(options));
    if (!session) {
      Py_DECREF(self);
      return PyErr_Format(PyExc_ValueError, "%s", session.error().message().c_str());
    }
    // Set on the created session before it is stored, so no feed can run without it; only an exact
    // True enables it.
    if (check_obj == Py_True) session->cycle_when_tool_calls_start();
    // An allocation failure here, like any std::exception from create(), is turned into a
    // RuntimeError.
    self->state = new State();
    self->state->session.emplace(std::move(*session));
  } catch (const std::exception& error) {
    Py_DECREF(self);
    return PyErr_Format(PyExc_RuntimeError, "%s", error.what());
  }
  // The originals are kept for repr; when preset or agent_id was not passed, new strings "solo"
  // and "agent" stand in, and failing to make either releases the whole object.
  self->task = Py_NewRef(task_obj);
  self->preset = preset_obj != nullptr ? Py_NewRef(preset_obj) : PyUnicode_FromString("solo");
  self->agent_id = agent_obj != nullptr ? Py_NewRef(agent_obj) : PyUnicode_FromString("agent");
  if (self->preset == nullptr || self->agent_id == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  return reinterpret_cast<PyObject*>(self);
}

void session_dealloc(PyObject* self) {
  auto* session = reinterpret_cast<SessionObject*>(self);
  // Deleting a null state does nothing, so objects whose session_new failed are freed the same
  // way.
  delete session->state;
  Py_XDECREF(session->task);
  Py_XDECREF(session->preset);
  Py_XDECREF(session->agent_id);
  Py_TYPE(self)->tp_free(self);
}

PyObject* session_repr(PyObject* self) {
  auto* session = reinterpret_cast<SessionObject*>(self);
  // Reading closed() goes through the mutex like every other access.
  bool closed = false;
  (void)without_gil(self, [&](harness::ExternalSession& s) { closed = s.closed(); });
  return PyUnicode_FromFormat("Session(task=%R, preset=%R, agent_id=%R, closed=%s)", session->task,
                              session->preset, session->agent_id, closed ? "True" : "False");
}

PyObject* session_feed(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"event", nullptr};
  PyObject* event = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:feed", const_cast<char**>(keywords), &event)) {
    return nullptr;
  }
  // A batch of one: a JSON text holding an array is a bad event, not several.
  nlohmann::json batch = nlohmann::json::array({nullptr});
  // batch[0] is filled in place, and errors name the event as index 0.
  if (!event_to_json(event, 0, batch[0])) return nullptr;
  return feed_batch(self, batch);
}

PyObject* session_feed_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"events", nullptr};
  PyObject* events = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:feed_many", const_cast<char**>(keywords),
                                   &events)) {
    return nullptr;
  }
  // These are iterable, but they would yield characters, bytes or keys, so they are refused before
  // iterating.
  if (PyUnicode_Check(events) || PyBytes_Check(events) || PyDict_Check(events)) {
    return PyErr_Format(PyExc_TypeError, kNotEvents, Py_TYPE(events)->tp_name);
  }
  PyObject* iterator = PyObject_GetIter(events);
  if (iterator == nullptr) {
    // The TypeError from PyObject_GetIter is replaced by one that says what is expected.
    PyErr_Clear();
    return PyErr_Format(PyExc_TypeError, kNotEvents, Py_TYPE(events)->tp_name);
  }
  nlohmann::json batch = nlohmann::json::array();
  // Every event is converted before any is fed, which makes the call all or nothing: a bad third
  // item raises "event 2: ..." and the session sees nothing. An empty iterable still reaches
  // feed_batch as an empty array.
  for (PyObject* item = PyIter_Next(iterator); item != nullptr; item = PyIter_Next(iterator)) {
    // A null slot is pushed and then filled in place, so each converted value is not copied into
    // the array.
    batch.push_back(nullptr);
    const bool ok = event_to_json(item, batch.size() - 1, batch.back());
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(iterator);
      return nullptr;
    }
  }
  Py_DECREF(iterator);
  // PyIter_Next returns null both at the end and on an error; only the error state tells the two
  // apart.
  if (PyErr_Occurred()) return nullptr;  // the iterator itself failed
  return feed_batch(self, batch);
}

PyObject* session_close(PyObject* self, PyObject*) {
  harness::HarnessResult result;
  const auto failure = without_gil(self, [&](harness::ExternalSession& session) {
    (void)session.close();
    result = session.result();
  });
  if (failure) return PyErr_Format(PyExc_RuntimeError, "%s", failure->c_str());
  // Only these five fields of the harness result reach Python.
  return make_run_result(RunCounts{result.agent_id, result.success, result.observation_count,
                                   result.detection_count, result.intervention_count});
}

PyObject* session_enter(PyObject* self, PyObject*) {
  return Py_NewRef(self);
}

// The exception details passed in are ignored; if close() itself fails, its RuntimeError is raised
// from __exit__.
PyObject* session_exit(PyObject* self, PyObject*) {
  PyObject* result = session_close(self, nullptr);
  if (result == nullptr) return nullptr;
  Py_DECREF(result);
  // Returning False lets an exception raised inside the with block propagate.
  Py_RETURN_FALSE;  // exceptions from the block go on
}

// `records` is a member-function pointer returning a container by reference. The JSON is built
// under the lock, so a concurrent feed cannot change the records mid-copy; the Python objects are
// made after the interpreter lock is taken back.
template <typename Records, typename ToJson>
PyObject* copy_out(PyObject* self, Records records, ToJson to_json) {
  std::vector<nlohmann::json> values;
  const auto failure = without_gil(self, [&](harness::ExternalSession& session) {
    const auto& kept = (session.*records)();
    values.reserve(kept.size());
    for (const auto& record : kept) values.push_back(to_json(record));
  });
  if (failure) return PyErr_Format(PyExc_RuntimeError, "%s", failure->c_str());
  return list_of_json(values);
}

PyObject* session_interventions(PyObject* self, void*) {
  return copy_out(self, &harness::ExternalSession::interventions,
                  [](const core::Intervention& i) { return core::intervention_to_json(i); });
}

PyObject* session_issues(PyObject* self, void*) {
  return copy_out(self, &harness::ExternalSession::issues,
                  [](const core::DetectedIssue& i) { return core::issue_to_json(i); });
}

PyObject* session_closed(PyObject* self, void*) {
  bool closed = false;
  (void)without_gil(self, [&](harness::ExternalSession& session) { closed = session.closed(); });
  return PyBool_FromLong(closed ? 1 : 0);
}

// The "name($self, ...)\n--\n\n" opening of each docstring is the form CPython reads as a text
// signature.
PyMethodDef kMethods[] = {
    {"feed", as_cfunction(session_feed), METH_VARARGS | METH_KEYWORDS,
     "feed($self, event)\n--\n\n"
     "Feed one event (a dict or a JSON text in the event JSON form) and run the cycles it\n"
     "makes due, on this thread. Returns the interventions those cycles chose, as dicts\n"
     "with a \"type\" (\"nudge\", \"compact\", \"pause\", ...) and an \"advice\" (what was\n"
     "found and what to do). Raises ValueError naming the\n"
     "member for a malformed event, which is then not fed."},
    {"feed_many", as_cfunction(session_feed_many), METH_VARARGS | METH_KEYWORDS,
     "feed_many($self, events)\n--\n\n"
     "Feed an iterable of events in order; returns the interventions of every cycle they\n"
     "made due. All or nothing: with one malformed event (named by its position) none is fed."},
    {"close", session_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Run the final cycle and end the session; returns its HarnessRunResult. Success is the\n"
     "agent's own word: its last 'completed' or 'failed' event. Closing again changes nothing."},
    {"__enter__", session_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", session_exit, METH_VARARGS,
     "__exit__($self, *exc_info)\n--\n\nClose the session."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so all three attributes are read-only.
PyGetSetDef kGetSet[] = {
    {"interventions", session_interventions, nullptr,
     "Every intervention fed back so far, oldest first (the latest 10,000).", nullptr},
    {"issues", session_issues, nullptr,
     "Every issue detected so far, oldest first (the latest 10,000).", nullptr},
    {"closed", session_closed, nullptr, "Whether close() has run.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type object is static, built once by this lambda from a zero-initialized struct.
PyTypeObject SessionType = [] {
  PyTypeObject type{};
  Py_SET_REFCNT(&type.ob_base.ob_base, 1);  // what PyVarObject_HEAD_INIT does
  type.tp_name = "brask_sdk.Session";
  type.tp_basicsize = sizeof(SessionObject);
  type.tp_dealloc = session_dealloc;
  type.tp_repr = session_repr;
  // Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc =
      "Session(task, preset='solo', agent_id='agent', signals=True, root='.', *, "
      "check_calls=False)\n--\n\n"
      "Supervise an agent of your own: feed it the agent's events as they happen and act on\n"
      "the interventions that come back. `preset` chooses the harness (as for quick_run);\n"
      "`signals` adds the observer that turns events into what the detectors read; `root` is\n"
      "the agent's working directory, against which file references are checked. With\n"
      "`check_calls` every tool call's start runs a cycle, so its answer can refuse the call\n"
      "(a guardrail's way). Events that\n"
      "name no agent are the agent `agent_id`'s. Use it as a context manager to close it.";
  type.tp_methods = kMethods;
  type.tp_getset = kGetSet;
  type.tp_new = session_new;
  return type;
}();

}  // namespace

bool add_session_type(PyObject* module) {
  // The JSON conversion helpers are readied first, because every method that answers in JSON
  // relies on them.
  if (!ready_py_json() || PyType_Ready(&SessionType) < 0) return false;
  // PyModule_AddObjectRef does not steal the reference, so the static type keeps its own.
  return PyModule_AddObjectRef(module, "Session", reinterpret_cast<PyObject*>(&SessionType)) == 0;
}

}  // namespace brask::python
