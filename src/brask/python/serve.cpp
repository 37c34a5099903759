/*
 * Turns the keyword arguments of serve() into ServerOptions through one reader per option, each
 * checking type and range and raising TypeError or ValueError that names the argument. After all
 * checks pass, it prints the start lines, starts the server with the interpreter lock released,
 * and maps a failed start to OSError for the store or RuntimeError otherwise. It then prints where
 * sessions are kept and loops, sleeping without the lock and polling Python's signal handlers
 * until one raises. Finally it shuts the server down and returns null so that the handler's
 * exception reaches the caller.
 */
#include "brask/python/serve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "brask/core/log.h"
#include "brask/harness/presets.h"
#include "brask/python/args.h"
#include "brask/server/approvals/board.h"
#include "brask/server/approvals/patterns.h"
#include "brask/server/server.h"
#include "brask/store/store.h"
#include "brask/store/texts.h"

namespace {

constexpr std::uint16_t kDefaultPort = 3000;
// Formatted at run time with fmt::runtime because it is a string_view constant; {} takes the port
// asked for.
constexpr std::string_view kStartLines =
    "Starting Brask server (port {})...\nPress Ctrl+C to stop\n\n";
// The token's environment variable, read when `token` is None.
constexpr const char* kTokenVariable = "BRASK_TOKEN";
// Raised only for an explicit empty str; an empty BRASK_TOKEN value is accepted and means no
// token.
constexpr const char* kEmptyToken =
    "argument 'token': empty; give None (or leave BRASK_TOKEN unset) for no token";
// Filled by server_store_line with the store's location and its kind text.
constexpr std::string_view kStoreLine = "Keeping sessions in {} ({})\n\n";
constexpr std::string_view kMemoryLine =
    "Keeping sessions in memory only (give store= to keep them)\n\n";
// Upper bound of retention_days, 100 years of 365 days; 0 keeps finished sessions.
constexpr std::uint32_t kMaxRetentionDays = 36'500;
// A lease longer than an hour would keep a dead server's sessions from the others too long.
constexpr std::uint32_t kMaxLeaseSeconds = 3600;
// How often the serving thread takes the interpreter lock back to look for Ctrl+C.
constexpr auto kSignalPoll = std::chrono::milliseconds(100);

// The per-session settings of serve(): their defaults and the ranges they are read in.
constexpr std::uint32_t kDefaultSessionMaxMb = 64;
// 1 << 20 MiB, which is 2^40 bytes after the shift in read_session_max_mb.
constexpr std::uint32_t kMostSessionMaxMb = 1 << 20;
constexpr double kDefaultIdleMinutes = 60;
constexpr double kMostIdleMinutes = 525'600;  // a year
// Sessions received over OTLP.
constexpr double kDefaultOtlpIdleSeconds = 300;
// A year in seconds, 31,536,000.
constexpr double kMostOtlpIdleSeconds = kMostIdleMinutes * 60;
// Under a coding assistant's own 60-second limit on a hook call.
constexpr double kDefaultApprovalSeconds = 50;

// `session_max_mb`: a whole number of MiB, at least 1.
bool read_session_max_mb(PyObject* value, brask::server::ServerOptions& options) {
  // The default passes the range check, so an error always has a real argument; 0 is refused. 64
  // MiB becomes 64 << 20 = 67,108,864 bytes, and widening to size_t before the shift keeps 2^40
  // from overflowing 32 bits.
  std::uint32_t mb = kDefaultSessionMaxMb;
  if (value != nullptr && !brask::python::parse_u32_arg(value, "session_max_mb", mb)) return false;
  if (mb < 1 || mb > kMostSessionMaxMb) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'session_max_mb': must be between 1 and %u (MiB), got %u",
                 kMostSessionMaxMb, mb);
    return false;
  }
  options.records.max_event_bytes = std::size_t{mb} << 20;
  return true;
}

// `session_idle_minutes`: minutes, fractions allowed; 0 turns the idle end off.
bool read_idle_minutes(PyObject* value, brask::server::ServerOptions& options) {
  // PyFloat_AsDouble accepts ints too and raises OverflowError for one too big for a double; NaN
  // and infinities fail isfinite. 1.5 gives 90,000 ms and 0 turns the idle end off. The default is
  // in range, so %R only ever sees a passed value.
  double minutes = kDefaultIdleMinutes;
  if (value != nullptr) {
    if (!PyLong_Check(value) && !PyFloat_Check(value)) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'session_idle_minutes': expected int or float, got %s",
                   Py_TYPE(value)->tp_name);
      return false;
    }
    minutes = PyFloat_AsDouble(value);
    if (minutes == -1.0 && PyErr_Occurred()) return false;
  }
  if (!std::isfinite(minutes) || minutes < 0 || minutes > kMostIdleMinutes) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'session_idle_minutes': must be between 0 (never) and %d minutes, "
                 "got %R",
                 static_cast<int>(kMostIdleMinutes), value);
    return false;
  }
  options.session_idle = std::chrono::milliseconds(std::llround(minutes * 60'000));
  return true;
}

// A spend limit: None (no limit) or a positive number; `whole` asks for a positive int.
bool read_limit(PyObject* value, const char* name, bool whole, std::optional<double>& out) {
  // Bool is refused explicitly since it passes PyLong_Check; with whole, floats are refused too.
  // Zero and negatives fail, so only None means no limit, and the 1e18 cap keeps the later cast to
  // uint64 in range. 2.5 is a valid dollar limit, but a TypeError for tokens.
  if (value == nullptr || value == Py_None) return true;
  if (PyBool_Check(value) || (!PyLong_Check(value) && (whole || !PyFloat_Check(value)))) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s or None, got %s", name,
                 whole ? "int" : "int or float", Py_TYPE(value)->tp_name);
    return false;
  }
  const double limit = PyFloat_AsDouble(value);
  if (limit == -1.0 && PyErr_Occurred()) return false;
  if (!std::isfinite(limit) || limit <= 0 || (whole && limit > 1e18)) {
    PyErr_Format(PyExc_ValueError, "argument '%s': must be a positive %s, got %R", name,
                 whole ? "number of tokens" : "number of US dollars", value);
    return false;
  }
  out = limit;
  return true;
}

// The dollar limits are written straight into options; the token limit goes through a local double
// and is cast to an integer only after it passed the range check.
bool read_budgets(PyObject* usd, PyObject* tokens, PyObject* daily,
                  brask::server::ServerOptions& options) {
  std::optional<double> token_limit;
  if (!read_limit(usd, "session_budget_usd", false, options.session_budget.usd) ||
      !read_limit(tokens, "session_budget_tokens", true, token_limit) ||
      !read_limit(daily, "daily_budget_usd", false, options.daily_budget_usd)) {
    return false;
  }
  if (token_limit) options.session_budget.tokens = static_cast<std::uint64_t>(*token_limit);
  return true;
}

// `otlp_preset`: the name of a preset, as list_presets() gives them.
bool read_otlp_preset(PyObject* value, brask::server::ServerOptions& options) {
  // An omitted argument leaves the options' own preset; the text has to equal one of the canonical
  // names exactly, as list_presets() prints them, not a short spelling.
  if (value == nullptr) return true;
  std::string name;
  if (!brask::python::parse_str_arg(value, "otlp_preset", name)) return false;
  const auto presets = brask::harness::all_presets();
  const auto known = std::ranges::any_of(
      presets, [&name](auto preset) { return brask::harness::preset_name(preset) == name; });
  if (!known) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'otlp_preset': unknown preset %R (list_presets() names them)", value);
    return false;
  }
  options.otlp.preset = std::move(name);
  return true;
}

// `otlp_idle_seconds`: seconds, fractions allowed; 0 turns the idle end of OTLP sessions off.
bool read_otlp_idle_seconds(PyObject* value, brask::server::ServerOptions& options) {
  // Same reading as session_idle_minutes, in seconds: the default 300 gives 300,000 ms.
  double seconds = kDefaultOtlpIdleSeconds;
  if (value != nullptr) {
    if (!PyLong_Check(value) && !PyFloat_Check(value)) {
      PyErr_Format(PyExc_TypeError, "argument 'otlp_idle_seconds': expected int or float, got %s",
                   Py_TYPE(value)->tp_name);
      return false;
    }
    seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) return false;
  }
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMostOtlpIdleSeconds) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'otlp_idle_seconds': must be between 0 (never) and %d seconds, got %R",
                 static_cast<int>(kMostOtlpIdleSeconds), value);
    return false;
  }
  options.otlp.idle = std::chrono::milliseconds(std::llround(seconds * 1'000));
  return true;
}

// `approve`: glob patterns on "Tool:argument" whose calls wait for a person on the dashboard.
bool read_approve(PyObject* value, brask::server::ServerOptions& options) {
  // None or omitted leaves the pattern list untouched; patterns are parsed straight into options
  // and then judged as a whole list by patterns_error, whose text becomes the ValueError.
  if (value == nullptr || value == Py_None) return true;
  auto& patterns = options.approvals.patterns;
  if (!brask::python::parse_str_list_arg(value, "approve", patterns)) return false;
  if (const auto refused = brask::server::approvals::patterns_error(patterns)) {
    PyErr_Format(PyExc_ValueError, "argument 'approve': %s", refused->c_str());
    return false;
  }
  return true;
}

// `approval_timeout`: seconds a held call waits for a person, fractions allowed; 0 holds nothing.
bool read_approval_timeout(PyObject* value, brask::server::ServerOptions& options) {
  // Bool is refused here as in read_limit; the upper bound is the count of kMostTimeout, and the
  // default 50 gives 50,000 ms.
  double seconds = kDefaultApprovalSeconds;
  if (value != nullptr) {
    if (PyBool_Check(value) || (!PyLong_Check(value) && !PyFloat_Check(value))) {
      PyErr_Format(PyExc_TypeError, "argument 'approval_timeout': expected int or float, got %s",
                   Py_TYPE(value)->tp_name);
      return false;
    }
    seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) return false;
  }
  const auto most = static_cast<double>(brask::server::approvals::kMostTimeout.count());
  if (!std::isfinite(seconds) || seconds < 0 || seconds > most) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'approval_timeout': must be between 0 (hold nothing) and %d seconds, "
                 "got %R",
                 static_cast<int>(most), value);
    return false;
  }
  options.approvals.timeout = std::chrono::milliseconds(std::llround(seconds * 1'000));
  return true;
}

// Whatever Python has buffered goes out before the native side writes to the same descriptor.
void flush_python_stdout() {
  // PySys_GetObject returns a borrowed reference, so nothing is released for it; a failing flush
  // is cleared so it cannot make serve() fail.
  PyObject* out = PySys_GetObject("stdout");  // borrowed
  if (out == nullptr || out == Py_None) return;
  PyObject* done = PyObject_CallMethod(out, "flush", nullptr);
  if (done == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(done);
  }
}

// An empty path means memory only; a database URL is printed without its password; a file path is
// made absolute for the message, falling back to the text as given when that fails.
std::string server_store_line(const std::string& path) {
  if (path.empty()) return std::string(kMemoryLine);
  if (brask::store::is_database_url(path)) {
    return fmt::format(fmt::runtime(kStoreLine), brask::store::without_password(path),
                       brask::store::texts::kKindPostgres);
  }
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  return fmt::format(fmt::runtime(kStoreLine), ec ? path : absolute.string(),
                     brask::store::texts::kKindSqlite);
}

// advertise= and lease_seconds=: sharing a PostgreSQL store with other servers.
bool read_sharing(PyObject* advertise_arg, PyObject* lease_arg,
                  brask::server::ServerOptions& options) {
  // serve() initialises advertise_arg to Py_None, so it is never null here. The lease is
  // range-checked and stored whether or not advertise was given.
  if (advertise_arg != Py_None) {
    auto& advertise = options.cluster.advertise;
    if (!brask::python::parse_str_arg(advertise_arg, "advertise", advertise)) return false;
    if (auto refused = brask::server::sharing_error(options)) {
      PyErr_SetString(PyExc_ValueError, refused->c_str());
      return false;
    }
  }
  if (lease_arg != nullptr) {
    std::uint32_t seconds = 0;
    if (!brask::python::parse_u32_arg(lease_arg, "lease_seconds", seconds)) return false;
    if (seconds < 1 || seconds > kMaxLeaseSeconds) {
      PyErr_Format(PyExc_ValueError, "argument 'lease_seconds': must be between 1 and %u, got %u",
                   kMaxLeaseSeconds, seconds);
      return false;
    }
    options.cluster.lease = std::chrono::seconds(seconds);
  }
  return true;
}

}  // namespace

// Every check happens before anything is printed or started, so a bad argument raises without side
// effects; once the server runs, the call returns only when a signal handler raises.
PyObject* brask_py_serve(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"port",
                                   "host",
                                   "token",
                                   "allow_origins",
                                   "allow_hosts",
                                   "session_max_mb",
                                   "session_idle_minutes",
                                   "session_budget_usd",
                                   "session_budget_tokens",
                                   "daily_budget_usd",
                                   "otlp_preset",
                                   "otlp_idle_seconds",
                                   "store",
                                   "retention_days",
                                   "max_store_mb",
                                   "approve",
                                   "approval_timeout",
                                   "advertise",
                                   "lease_seconds",
                                   nullptr};
  PyObject* port_arg = nullptr;
  PyObject* host_arg = nullptr;
  // token, store and advertise start as Py_None so an omitted argument and an explicit None take
  // the same path below; the others stay null when omitted and keep the option defaults.
  PyObject* token_arg = Py_None;
  PyObject* origins_arg = nullptr;
  PyObject* hosts_arg = nullptr;
  PyObject* max_mb_arg = nullptr;
  PyObject* idle_arg = nullptr;
  PyObject* budget_usd_arg = nullptr;
  PyObject* budget_tokens_arg = nullptr;
  PyObject* daily_usd_arg = nullptr;
  PyObject* otlp_preset_arg = nullptr;
  PyObject* otlp_idle_arg = nullptr;
  PyObject* store_arg = Py_None;
  PyObject* retention_arg = nullptr;
  PyObject* store_mb_arg = nullptr;
  PyObject* approve_arg = nullptr;
  PyObject* approval_timeout_arg = nullptr;
  PyObject* advertise_arg = Py_None;
  PyObject* lease_arg = nullptr;
  // Up to five arguments may be positional (port, host, token, allow_origins, allow_hosts) and '$'
  // makes the rest keyword-only. Each is taken as a plain object and checked by the readers below,
  // which raise the typed errors.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "|OOOOO$OOOOOOOOOOOOOO:serve", const_cast<char**>(keywords), &port_arg,
          &host_arg, &token_arg, &origins_arg, &hosts_arg, &max_mb_arg, &idle_arg, &budget_usd_arg,
          &budget_tokens_arg, &daily_usd_arg, &otlp_preset_arg, &otlp_idle_arg, &store_arg,
          &retention_arg, &store_mb_arg, &approve_arg, &approval_timeout_arg, &advertise_arg,
          &lease_arg)) {
    return nullptr;
  }
  // The port is read as 16 bits, so 70000 raises OverflowError.
  std::uint16_t port = kDefaultPort;
  if (port_arg != nullptr && !brask::python::parse_u16_arg(port_arg, "port", port)) {
    return nullptr;
  }
  brask::server::ServerOptions options;
  // The readers run in order and the first failure stops the chain with its exception set.
  if (!read_session_max_mb(max_mb_arg, options) || !read_idle_minutes(idle_arg, options) ||
      !read_budgets(budget_usd_arg, budget_tokens_arg, daily_usd_arg, options) ||
      !read_otlp_preset(otlp_preset_arg, options) ||
      !read_otlp_idle_seconds(otlp_idle_arg, options) || !read_approve(approve_arg, options) ||
      !read_approval_timeout(approval_timeout_arg, options)) {
    return nullptr;
  }
  if (store_arg != Py_None) {
    // PyOS_FSPath turns an os.PathLike into its path and returns a new reference, released right
    // after the copy into options.store_path.
    PyObject* path = PyOS_FSPath(store_arg);  // a str or an os.PathLike
    if (path == nullptr) return nullptr;
    const bool read = brask::python::parse_str_arg(path, "store", options.store_path);
    Py_DECREF(path);
    if (!read) return nullptr;
    if (options.store_path.empty()) {
      PyErr_SetString(PyExc_ValueError, "argument 'store': empty; give None for memory only");
      return nullptr;
    }
  }
  // 0 keeps finished sessions; anything above kMaxRetentionDays is refused.
  if (retention_arg != nullptr) {
    std::uint32_t days = 0;
    if (!brask::python::parse_u32_arg(retention_arg, "retention_days", days)) return nullptr;
    if (days > kMaxRetentionDays) {
      PyErr_Format(PyExc_ValueError,
                   "argument 'retention_days': must be between 0 (keep) and %u, got %u",
                   kMaxRetentionDays, days);
      return nullptr;
    }
    options.store.retention_days = days;
  }
  // max_store_mb has no upper check, and widening to 64 bits before the shift keeps every 32-bit
  // value exact.
  if (store_mb_arg != nullptr) {
    std::uint32_t mb = 0;
    if (!brask::python::parse_u32_arg(store_mb_arg, "max_store_mb", mb)) return nullptr;
    options.store.max_bytes = std::uint64_t{mb} << 20;
  }
  // Runs after store_path is set because sharing_error judges advertise against the whole options,
  // store included.
  if (!read_sharing(advertise_arg, lease_arg, options)) return nullptr;
  auto& access = options.access;
  if (host_arg != nullptr &&
      !brask::python::parse_str_arg(host_arg, "host", access.listen_address)) {
    return nullptr;
  }
  // None falls back to BRASK_TOKEN; an explicit str is taken as given and refused when empty.
  if (token_arg == Py_None) {
    const char* from_env = std::getenv(kTokenVariable);  // empty: no token, as when unset
    if (from_env != nullptr) access.token = from_env;
  } else if (!brask::python::parse_str_arg(token_arg, "token", access.token)) {
    return nullptr;
  } else if (access.token.empty()) {
    PyErr_SetString(PyExc_ValueError, kEmptyToken);
    return nullptr;
  }
  if ((origins_arg != nullptr &&
       !brask::python::parse_str_list_arg(origins_arg, "allow_origins", access.allow_origins)) ||
      (hosts_arg != nullptr &&
       !brask::python::parse_str_list_arg(hosts_arg, "allow_hosts", access.allow_hosts))) {
    return nullptr;
  }
  // Options the server cannot use are the caller's mistake, said before anything starts.
  if (const auto refused = brask::server::http::options_error(access)) {
    PyErr_SetString(PyExc_ValueError, refused->c_str());
    return nullptr;
  }

  // Native logging is pointed at stdout, Python's buffered text is flushed, and then the start
  // lines are written to C stdout and flushed, so output appears in the order it was produced.
  brask::core::install_stdout_output();
  flush_python_stdout();
  const auto lines = fmt::format(fmt::runtime(kStartLines), port);
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);

  // Copied because options is moved into start(); the copy feeds the store line printed
  // afterwards.
  const auto options_store_path = options.store_path;
  std::unique_ptr<brask::server::RunningServer> server;
  std::string failure;
  // The lock is released during start, which may open the store; exceptions are caught inside the
  // block so the lock is taken back before any Python error is raised.
  Py_BEGIN_ALLOW_THREADS try {
    auto started = brask::server::RunningServer::start(port, std::move(options));
    if (started) {
      server = std::move(*started);
    } else {
      failure = started.error();
    }
  } catch (const std::exception& e) {
    failure = e.what();  // e.g. no thread could be created for the runtime
  }
  Py_END_ALLOW_THREADS if (!server) {
    // A store that cannot be opened is a file the caller named: an OSError, not a crash.
    const bool store_failed = failure.starts_with(brask::store::texts::kOpenPrefix);
    PyErr_SetString(store_failed ? PyExc_OSError : PyExc_RuntimeError, failure.c_str());
    return nullptr;
  }
  {
    // Printed only after a successful start, so a store that failed to open is reported by the
    // exception alone.
    const auto store_line = server_store_line(options_store_path);
    std::fwrite(store_line.data(), 1, store_line.size(), stdout);
    std::fflush(stdout);
  }

  // Serve with the lock released; take it back briefly to let Python run its signal handlers.
  for (;;) {
    // Every 100 ms the lock is taken back and PyErr_CheckSignals runs Python's handlers; Ctrl+C
    // makes the default handler raise KeyboardInterrupt, which returns -1 and ends the loop.
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(kSignalPoll);
    Py_END_ALLOW_THREADS if (PyErr_CheckSignals() < 0) break;
  }
  // The exception set by the handler stays pending on this thread while the lock is released for
  // the shutdown, and returning null hands it to the caller.
  Py_BEGIN_ALLOW_THREADS server.reset();  // stops accepting, closes the listener, ends the runtime
  Py_END_ALLOW_THREADS return nullptr;    // the exception raised by the signal handler
                                          // (KeyboardInterrupt) propagates
}
