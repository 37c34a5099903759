/*
 * Keeps brask's sessions, their lists, settings and leases in PostgreSQL. open_postgres checks the
 * URL, connects, brings the schema forward under an advisory lock, prepares the writer's
 * statements on that connection and starts the writer. The writer then calls begin, the put,
 * insert, trim and delete hooks, and commit or rollback; these run in pipeline mode on db_,
 * reading answers every kPipelineDepth statements, and commit also sends a notification for each
 * session and setting it changed. Loads open a connection per call, leases and single-session
 * reads share a mutex-guarded spare connection, and changes() listens on a third. Error texts
 * built here pass through scrubbed, which swaps the URL for its shown form and masks the password.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brask/core/log.h"
#include "brask/core/uuid.h"
#include "brask/store/pg.h"
#include "brask/store/pg_schema.h"
#include "brask/store/schema.h"
#include "brask/store/shared.h"
#include "brask/store/store.h"
#include "brask/store/texts.h"
#include "brask/store/writer.h"

namespace brask::store {
namespace {

// Statements sent before the writer reads their answers: few enough that the answers fit in the
// sockets' buffers whatever the group's size (the server never blocks on a reader who is writing).
constexpr int kPipelineDepth = 500;
// The store's size is asked for at most this often (after commits) for the status.
constexpr auto kSizeEvery = std::chrono::seconds(5);

// `message` (libpq's or the server's text) with the URL as shown and no password in it, should it
// repeat the URL or a part of it.
std::string scrubbed(std::string message, const std::string& url, const std::string& shown) {
  // When the URL has no password its shown form is the URL itself, and there is nothing to
  // replace.
  if (url == shown) return message;
  // The search resumes after the inserted text, so a replacement that contains `what` is not
  // scanned again. An empty `what` returns at once, since find would match it at every position.
  const auto replace = [&message](const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (auto at = message.find(what); at != std::string::npos;
         at = message.find(what, at + with.size()))
      message.replace(at, what.size(), with);
  };
  // The whole URL goes first, so the later password pass only meets the parts of it that a message
  // repeats.
  replace(url, shown);
  // The user part's password, between "user:" and the last '@' of the authority.
  const auto start = url.find("://") + 3;
  const auto authority = url.substr(start, url.find_first_of("/?#", start) - start);
  // The last '@' is used, so a password containing '@' stays whole inside the user part.
  const auto at = authority.rfind('@');
  if (at != std::string::npos) {
    const auto user = authority.substr(0, at);
    // The first ':' splits the user from the password, so a password containing ':' is masked
    // whole.
    const auto colon = user.find(':');
    if (colon != std::string::npos) replace(user.substr(colon + 1), "***");
  }
  return message;
}

// Names the per-list prepared statements, e.g. ("insert", 2) gives "insert_2". prepare() and the
// send hooks must build the same names.
std::string name_of(std::string_view what, std::size_t k) {
  return fmt::format("{}_{}", what, k);
}

// A session's row, as kLoadSessions and kLoadSession select it.
SessionRow row_from(const pg::Rows& rows, int i) {
  // The column order must match the SELECT lists of kLoadSessions and kLoadSession. Their coalesce
  // turns NULL fields into empty strings.
  SessionRow r;
  r.id = pg::text(rows, i, 0);
  r.source = pg::text(rows, i, 1);
  r.task = pg::text(rows, i, 2);
  r.agent_type = pg::text(rows, i, 3);
  r.preset = pg::text(rows, i, 4);
  r.status = pg::text(rows, i, 5);
  r.created_at = pg::text(rows, i, 6);
  r.completed_at = pg::text(rows, i, 7);
  r.result = pg::text(rows, i, 8);
  r.spec = pg::text(rows, i, 9);
  return r;
}

// A connection of its own, made again when lost, at most once a second (a database down does not
// hold every caller for a connection attempt).
class SpareConnection {
 public:
  // Only a reference to the URL is kept, so the owner's string must outlive this object.
  explicit SpareConnection(const std::string& url) : url_(url) {}

  // A live connection is reused. Otherwise there is at most one attempt per second, and calls in
  // between fail with kNotConnected without trying. For example, after a failure at t=0, a call at
  // 0.5 s fails at once and a call at 1.0 s tries again. The default next_try_ lets the first call
  // try.
  pg::Result<pg::Connection*> get() {
    if (db_ && !db_->broken()) return &*db_;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_try_) return std::unexpected(std::string(texts::kNotConnected));
    next_try_ = now + std::chrono::seconds(1);
    auto made = pg::Connection::open(url_);
    // A failed attempt leaves db_ as it was, so the next call waits out the second and tries
    // again.
    if (!made) return std::unexpected(made.error());
    db_ = std::move(*made);
    // Marks the new connection so that changes() issues LISTEN again, since a new connection hears
    // nothing.
    fresh_ = true;
    return &*db_;
  }
  // True once after each new connection.
  bool take_fresh() { return std::exchange(fresh_, false); }

 private:
  const std::string& url_;
  std::optional<pg::Connection> db_;
  std::chrono::steady_clock::time_point next_try_;
  bool fresh_ = false;
};

// Writer supplies the write thread that calls the Done hooks below. SharedDatabase is the face for
// leases and for following other servers' writes.
class PostgresStore final : public Writer, public SharedDatabase {
 public:
  PostgresStore(std::string url, std::string shown, StoreOptions options, pg::Connection db)
      : Writer(options), url_(std::move(url)), shown_(std::move(shown)), db_(std::move(db)) {}

  // stop() runs here, while the connections below are still alive.
  ~PostgresStore() override { stop(); }

  using Writer::start;

  std::string_view kind() const override { return texts::kKindPostgres; }
  const std::string& path() const override { return shown_; }
  std::string_view path_member() const override { return texts::kMemberUrl; }

  // Prepares the writer's statements on its connection (again after each reconnection).
  pg::Result<void> prepare() {
    if (auto r = db_.prepare("put_session", pg_schema::kPutSession); !r) return r;
    if (auto r = db_.prepare("delete_session", pg_schema::kDeleteSession); !r) return r;
    if (auto r = db_.prepare("put_setting", pg_schema::kPutSetting); !r) return r;
    if (auto r = db_.prepare("delete_lease", pg_schema::kDeleteLease); !r) return r;
    if (auto r = db_.prepare("notify", pg_schema::kNotify); !r) return r;
    if (auto r = db_.prepare("notify_setting", pg_schema::kNotifySetting); !r) return r;
    // Each list gets three statements, insert_k, trim_k and delete_k, whose table is
    // schema::kListTables[k].
    for (std::size_t k = 0; k < kLists; ++k) {
      const auto table = schema::kListTables[k];
      if (auto r = db_.prepare(name_of("insert", k),
                               fmt::format(fmt::runtime(pg_schema::kInsertItem), table));
          !r)
        return r;
      if (auto r = db_.prepare(name_of("trim", k),
                               fmt::format(fmt::runtime(pg_schema::kTrimItems), table));
          !r)
        return r;
      if (auto r = db_.prepare(name_of("delete", k),
                               fmt::format(fmt::runtime(pg_schema::kDeleteItems), table));
          !r)
        return r;
    }
    prepared_ = true;
    // Measures the size at once, so bytes() has a value before the first commit.
    refresh_size();
    return {};
  }

  // Reads on a connection made for this call and dropped on return. Sessions come in created_at,
  // id order, and index maps each id to its position.
  std::expected<std::vector<KeptSession>, OpenError> load() override {
    auto reader = connect();
    if (!reader) return std::unexpected(reader.error());
    auto rows = reader->query(pg_schema::kLoadSessions);
    if (!rows) return std::unexpected(failed(rows.error()));
    std::vector<KeptSession> sessions;
    std::map<std::string, std::size_t, std::less<>> index;
    for (int i = 0; i < pg::row_count(*rows); ++i) {
      KeptSession kept;
      kept.row = row_from(*rows, i);
      const auto& r = kept.row;
      index.emplace(r.id, sessions.size());
      sessions.push_back(std::move(kept));
    }
    // Items come ordered by session and number, so each session's list is filled in ascending
    // order.
    for (std::size_t k = 0; k < kLists; ++k) {
      auto items =
          reader->query(fmt::format(fmt::runtime(pg_schema::kLoadItems), schema::kListTables[k]));
      if (!items) return std::unexpected(failed(items.error()));
      for (int i = 0; i < pg::row_count(*items); ++i) {
        const auto found = index.find(pg::text(*items, i, 0));
        if (found == index.end()) continue;  // rows of a session deleted in the same breath
        sessions[found->second].lists[k].push_back(
            ListItem{std::stoull(pg::text(*items, i, 1)), pg::text(*items, i, 2)});
      }
    }
    return sessions;
  }

  // Answers every setting by name. A failed connection or query becomes an OpenError.
  std::expected<std::map<std::string, std::string, std::less<>>, OpenError> load_settings()
      override {
    auto reader = connect();
    if (!reader) return std::unexpected(reader.error());
    auto rows = reader->query(pg_schema::kLoadSettings);
    if (!rows) return std::unexpected(failed(rows.error()));
    std::map<std::string, std::string, std::less<>> settings;
    for (int i = 0; i < pg::row_count(*rows); ++i)
      settings.emplace(pg::text(*rows, i, 0), pg::text(*rows, i, 1));
    return settings;
  }

  // Answers nothing when the writer's connection cannot be made ready. A query that fails adds no
  // ids but does not stop the other rule.
  std::vector<std::string> pick_swept() override {
    std::vector<std::string> ids;
    if (!ready()) return ids;
    const auto pick = [&ids](pg::Result<pg::Rows> rows) {
      if (!rows) return;
      for (int i = 0; i < pg::row_count(*rows); ++i) ids.push_back(pg::text(*rows, i, 0));
    };
    // The age rule applies only when retention_days is positive. The cutoff travels as a text
    // parameter.
    if (options().retention_days > 0) {
      const auto cutoff = retention_cutoff();
      pick(db_.query(pg_schema::kExpired, {&cutoff}));
    }
    // The size is measured again here, so the size rule compares against a current value.
    refresh_size();
    if (options().max_bytes > 0 && bytes() > options().max_bytes) {
      auto count = db_.query(pg_schema::kFinishedCount);
      // When the count fails or gives no single row, 0 finished sessions are passed on.
      const auto finished = count && pg::row_count(*count) == 1 ? std::stoll(pg::text(*count, 0, 0))
                                                                : std::int64_t{0};
      const auto take = std::to_string(size_sweep_take(finished));
      pick(db_.query(pg_schema::kOldestFinished, {&take}));
    }
    return ids;
  }

  void after_sweep() override { refresh_size(); }

  SharedDatabase* shared() override { return this; }

  // A relaxed flag that the writer thread reads in touch(). From the next group on, commits
  // announce what they change.
  void announce_changes() override { announcing_.store(true, std::memory_order_relaxed); }

  // The lease length travels in milliseconds as text, e.g. 30000 becomes now() + 30000 ms. The one
  // row answers the holder after the claim, us or another, and how many milliseconds are left,
  // rounded up. No row answers nullopt.
  std::expected<std::optional<Lease>, std::string> claim(const std::string& id,
                                                         const Lease& me) override {
    const auto length = std::to_string(me.left.count());
    auto rows = run_spare(pg_schema::kClaim, {&id, &me.owner, &me.address, &length});
    if (!rows) return std::unexpected(rows.error());
    if (pg::row_count(*rows) == 0) return std::nullopt;
    return Lease{pg::text(*rows, 0, 0), pg::text(*rows, 0, 1),
                 std::chrono::milliseconds(std::stoll(pg::text(*rows, 0, 2)))};
  }

  // Extends every lease this owner holds and answers their session ids. Leases another server has
  // taken are not listed.
  std::expected<std::vector<std::string>, std::string> renew(
      const std::string& owner, std::chrono::milliseconds length) override {
    const auto ms = std::to_string(length.count());
    return first_column(run_spare(pg_schema::kRenew, {&owner, &ms}));
  }

  // The owner condition leaves a lease that another server has since taken.
  std::expected<void, std::string> release(const std::string& id,
                                           const std::string& owner) override {
    return succeeded(run_spare(pg_schema::kRelease, {&id, &owner}));
  }

  // Moves the expiry 1 ms into the past, so kOrphans and claims by others see the lease as run out
  // at once.
  std::expected<void, std::string> let_go(const std::string& owner) override {
    return succeeded(run_spare(pg_schema::kLetGo, {&owner}));
  }

  std::expected<std::vector<std::string>, std::string> others(const std::string& owner) override {
    return first_column(run_spare(pg_schema::kOthers, {&owner}));
  }

  std::expected<std::vector<std::string>, std::string> orphans(std::size_t limit) override {
    const auto most = std::to_string(limit);
    return first_column(run_spare(pg_schema::kOrphans, {&most}));
  }

  // The lock is held across both queries, so they run back to back on the spare connection without
  // a lease call between them. after[k] is the last number already held for list k, and only later
  // items come back.
  std::expected<std::optional<KeptSession>, std::string> load_session(
      const std::string& id, const ListEnds& after) override {
    const std::lock_guard hold(spare_mutex_);
    auto db = spare_.get();
    if (!db) return std::unexpected(scrubbed(db.error(), url_, shown_));
    std::array<std::string, kLists> from;
    for (std::size_t k = 0; k < kLists; ++k) from[k] = std::to_string(after[k]);
    // The items first, then the row: a row read later is no older than its items (what it says
    // of items not read yet comes with the next word).
    auto items =
        (*db)->query(pg_schema::kLoadSessionItems, {&id, &from[0], &from[1], &from[2], &from[3]});
    if (!items) return std::unexpected(scrubbed(items.error(), url_, shown_));
    auto rows = (*db)->query(pg_schema::kLoadSession, {&id});
    if (!rows) return std::unexpected(scrubbed(rows.error(), url_, shown_));
    // No row means the session is gone, and the items read are dropped.
    if (pg::row_count(*rows) == 0) return std::nullopt;
    KeptSession kept;
    kept.row = row_from(*rows, 0);
    static_assert(kLists == 4, "kLoadSessionItems reads four lists");
    for (int i = 0; i < pg::row_count(*items); ++i) {
      // The first column is the list's index in List order, 0 to 3. Any other value is skipped.
      const auto k = std::stoul(pg::text(*items, i, 0));
      if (k >= kLists) continue;
      kept.lists[k].push_back(
          ListItem{std::stoull(pg::text(*items, i, 1)), pg::text(*items, i, 2)});
    }
    return kept;
  }

  std::expected<std::vector<std::string>, std::string> session_ids() override {
    return first_column(run_spare(pg_schema::kSessionIds, {}));
  }

  // After a new connection, LISTEN is issued and `everything` is answered at once without waiting.
  // Commits made while nobody listened were never heard, so the caller has to read everything
  // again.
  std::expected<Changes, std::string> changes(std::chrono::milliseconds timeout) override {
    auto db = listener_.get();
    if (!db) return std::unexpected(scrubbed(db.error(), url_, shown_));
    Changes changes;
    if (listener_.take_fresh()) {
      if (auto r = (*db)->exec(pg_schema::kListen); !r)
        return std::unexpected(scrubbed(r.error(), url_, shown_));
      changes.everything = true;
      return changes;
    }
    auto heard = (*db)->notifications(timeout);
    if (!heard) return std::unexpected(scrubbed(heard.error(), url_, shown_));
    std::set<std::string> sessions;
    std::set<std::string> settings;
    for (const auto& [channel, payload] : *heard) {
      // Any channel other than the settings one carries a session id as its payload.
      if (channel != pg_schema::kSettingsChannel) {
        sessions.insert(payload);
        continue;
      }
      // "name writer": this store's own writes are no news to it.
      const auto space = payload.rfind(' ');
      if (space != std::string::npos && payload.substr(space + 1) != writer_id_)
        settings.insert(payload.substr(0, space));
    }
    // The sets remove repeated words and sort them before they are answered.
    changes.sessions.assign(sessions.begin(), sessions.end());
    changes.settings.assign(settings.begin(), settings.end());
    return changes;
  }

  // The value comes from the writer thread's last measurement.
  std::uint64_t bytes() const override { return bytes_.load(std::memory_order_relaxed); }

 private:
  // Runs one statement on the spare connection.
  std::expected<pg::Rows, std::string> run_spare(std::string_view sql,
                                                 const std::vector<pg::Param>& params) {
    // The lock lets one thread at a time use the spare connection, across the leases and the
    // reads.
    const std::lock_guard hold(spare_mutex_);
    auto db = spare_.get();
    if (!db) return std::unexpected(scrubbed(db.error(), url_, shown_));
    auto rows = (*db)->query(sql, params);
    if (!rows) return std::unexpected(scrubbed(rows.error(), url_, shown_));
    return std::move(*rows);
  }

  static std::expected<std::vector<std::string>, std::string> first_column(
      const std::expected<pg::Rows, std::string>& rows) {
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> values;
    for (int i = 0; i < pg::row_count(*rows); ++i) values.push_back(pg::text(*rows, i, 0));
    return values;
  }

  static std::expected<void, std::string> succeeded(
      const std::expected<pg::Rows, std::string>& rows) {
    if (!rows) return std::unexpected(rows.error());
    return {};
  }

  OpenError failed(const std::string& detail) const {
    return OpenError{fmt::format(texts::kCannotOpen, shown_, scrubbed(detail, url_, shown_))};
  }

  // Each load gets a connection of its own, separate from the writer's.
  std::expected<pg::Connection, OpenError> connect() const {
    auto connection = pg::Connection::open(url_);
    if (!connection) {
      return std::unexpected(OpenError{
          fmt::format(texts::kCannotConnect, shown_, scrubbed(connection.error(), url_, shown_))});
    }
    return std::move(*connection);
  }

  // A connection lost (the server restarted, the network cut) is made again here, at the next
  // try of the writer, which waits longer between tries while they fail.
  pg::Result<void> reconnect() {
    // reset() loses the prepared statements, so prepared_ is cleared first. A reset that fails
    // therefore still forces preparation once a later one succeeds.
    if (db_.broken()) {
      prepared_ = false;
      if (auto r = db_.reset(); !r) return r;
      core::logger(core::kLogStore)
          ->info("{} url={}", texts::kLogReconnected, core::log_value(shown_));
    }
    // This also covers a prepare() that failed earlier without any reset.
    if (!prepared_) return prepare();
    return {};
  }

  bool ready() { return reconnect().has_value(); }

  // A failed query keeps the last size but still moves sized_at_, so commits ask again no sooner
  // than kSizeEvery later.
  void refresh_size() {
    auto rows = db_.query(pg_schema::kSize);
    if (rows && pg::row_count(*rows) == 1)
      bytes_.store(std::stoull(pg::text(*rows, 0, 0)), std::memory_order_relaxed);
    sized_at_ = std::chrono::steady_clock::now();
  }

  // Counts statements sent since the last sync. For example, BEGIN plus 499 statements send
  // freely; the 500th triggers a sync that reads all 500 answers and resets the count to 0.
  Done sent(pg::Result<void> r) {
    if (!r) return std::unexpected(scrubbed(std::move(r.error()), url_, shown_));
    // Answers read every so often, so that neither side waits on a full buffer.
    if (++in_flight_ >= kPipelineDepth) {
      in_flight_ = 0;
      if (auto synced = db_.sync(); !synced) return std::unexpected(synced.error());
    }
    return {};
  }

  Done send(const std::string& name, const std::vector<pg::Param>& params) {
    return sent(db_.send_prepared(name, params));
  }

  bool announcing() const { return announcing_.load(std::memory_order_relaxed); }
  // Remembers that the group being written changes session `id`, when commits are announced.
  void touch(const std::string& id) {
    if (announcing()) touched_.insert(id);
  }

  // Reconnects first so that the prepared statements exist. The count and the touched sets are
  // cleared, since a failed group can leave them filled.
  Done begin() override {
    if (auto r = reconnect(); !r) return std::unexpected(scrubbed(r.error(), url_, shown_));
    in_flight_ = 0;
    touched_.clear();
    touched_settings_.clear();
    if (auto r = db_.enter_pipeline(); !r) return std::unexpected(r.error());
    return sent(db_.send("BEGIN"));
  }

  Done put_row(const SessionRow& r) override {
    // An empty string is sent as SQL NULL. The load statements' coalesce turns it back into an
    // empty string, so the two read the same.
    const auto optional = [](const std::string& text) { return text.empty() ? nullptr : &text; };
    touch(r.id);
    return send("put_session",
                {&r.id, &r.source, &r.task, &r.agent_type, &r.preset, &r.status, &r.created_at,
                 optional(r.completed_at), optional(r.result), optional(r.spec)});
  }

  Done insert_item(List list, const std::string& session_id, std::uint64_t number,
                   const std::string& body) override {
    const auto n = std::to_string(number);
    touch(session_id);
    // The List value serves as the index k given to prepare(), which must follow the same order.
    return send(name_of("insert", static_cast<std::size_t>(list)), {&session_id, &n, &body});
  }

  // Deletes the items numbered up to `last` inclusive. No touch here, so a trim alone announces
  // nothing.
  Done trim_items(List list, const std::string& session_id, std::uint64_t last) override {
    const auto n = std::to_string(last);
    return send(name_of("trim", static_cast<std::size_t>(list)), {&session_id, &n});
  }

  // Items, then the lease, then the row, all within the group's transaction.
  Done delete_session(const std::string& session_id) override {
    for (std::size_t k = 0; k < kLists; ++k) {
      if (auto r = send(name_of("delete", k), {&session_id}); !r) return r;
    }
    touch(session_id);
    if (auto r = send("delete_lease", {&session_id}); !r) return r;
    return send("delete_session", {&session_id});
  }

  Done put_setting_row(const std::string& name, const std::string& body) override {
    // The word is "name writer_id", which changes() splits at its last space.
    if (announcing()) touched_settings_.insert(name + " " + writer_id_);
    return send("put_setting", {&name, &body});
  }

  // The notifications are sent inside the transaction, and PostgreSQL delivers them only once it
  // commits. leave_pipeline runs even when sync failed, so the connection leaves pipeline mode
  // either way. The size is measured again at most every kSizeEvery, e.g. a commit 3 s after the
  // last measurement skips it and one 6 s after does it.
  Done commit() override {
    for (const auto& id : touched_) {
      if (auto r = send("notify", {&id}); !r) return r;
    }
    for (const auto& word : touched_settings_) {
      if (auto r = send("notify_setting", {&word}); !r) return r;
    }
    if (auto r = db_.send("COMMIT"); !r) return std::unexpected(r.error());
    auto synced = db_.sync();
    db_.leave_pipeline();
    if (!synced) return std::unexpected(synced.error());
    if (std::chrono::steady_clock::now() - sized_at_ >= kSizeEvery) refresh_size();
    return {};
  }

  // Leaving the pipeline reads the answers still owed. ROLLBACK is sent only on a live connection,
  // and its result is ignored; a broken one is reset by the next begin().
  void rollback() override {
    db_.leave_pipeline();
    if (!db_.broken()) db_.exec("ROLLBACK");
  }

  const std::string url_;    // with its password: for connecting only
  const std::string shown_;  // without it: for every message
  pg::Connection db_;        // the writer's; only its thread touches it once started
  // Cleared by reconnect() whenever the connection is reset.
  bool prepared_ = false;
  int in_flight_ = 0;
  std::chrono::steady_clock::time_point sized_at_;
  // Atomic because bytes() is read from threads other than the writer's.
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> announcing_{false};     // servers share the store: commits say what changed
  std::set<std::string> touched_;           // the sessions the group being written changes
  std::set<std::string> touched_settings_;  // and its settings, with the writer's id
  // A new id for each store object, so changes() can tell apart the setting notifications this
  // store sent itself.
  const std::string writer_id_ = core::new_uuid_text();
  // Leases and the reads of a server following the others, beside the writer.
  std::mutex spare_mutex_;
  // Members are built in declaration order, so url_ exists before the reference is taken.
  SpareConnection spare_{url_};
  // Hears the commits: only the thread that asks for changes uses it.
  SpareConnection listener_{url_};
};

// Brings the schema forward, all steps in one transaction under an advisory lock.
std::expected<void, std::string> migrate(pg::Connection& db, bool& migrated, std::int64_t& found) {
  if (auto r = db.exec("BEGIN"); !r) return r;
  auto run = [&]() -> std::expected<void, std::string> {
    if (auto r = db.exec(pg_schema::kLock); !r) return r;
    if (auto r = db.exec(pg_schema::kVersionTable); !r) return r;
    auto version = db.query(pg_schema::kReadVersion);
    if (!version) return std::unexpected(version.error());
    const auto text = pg::text(*version, 0, 0);
    // An empty text counts as version 0, a database with no steps run.
    found = text.empty() ? 0 : std::stoll(text);
    const auto latest = static_cast<std::int64_t>(pg_schema::kSteps.size());
    if (found >= latest) return {};
    // Runs only the missing steps, e.g. found=1 with two steps runs kSteps[1] alone.
    for (auto step = found; step < latest; ++step) {
      if (auto r = db.exec(pg_schema::kSteps[static_cast<std::size_t>(step)]); !r) return r;
    }
    if (auto r = db.exec(pg_schema::kClearVersion); !r) return r;
    const auto latest_text = std::to_string(latest);
    if (auto r = db.query(pg_schema::kWriteVersion, {&latest_text}); !r)
      return std::unexpected(r.error());
    // Only a database that already had a version counts as migrated; a new one is just created.
    migrated = found > 0;
    return {};
  }();
  // ROLLBACK undoes any steps already run. Its own result is ignored, and the first error is
  // answered.
  if (!run) {
    db.exec("ROLLBACK");
    return run;
  }
  if (auto r = db.exec("COMMIT"); !r) return r;
  return {};
}

}  // namespace

// The schema version is the number of steps.
std::int64_t postgres_schema_version() {
  return static_cast<std::int64_t>(pg_schema::kSteps.size());
}

std::expected<std::unique_ptr<Store>, OpenError> open_postgres(const std::string& url,
                                                               StoreOptions options) {
  const auto shown = without_password(url);
  // The URL is checked before connecting, so a malformed one gets kBadUrl rather than a connection
  // error.
  if (auto checked = pg::Connection::check_url(url); !checked) {
    return std::unexpected(
        OpenError{fmt::format(texts::kBadUrl, shown, scrubbed(checked.error(), url, shown))});
  }
  auto db = pg::Connection::open(url);
  if (!db) {
    return std::unexpected(
        OpenError{fmt::format(texts::kCannotConnect, shown, scrubbed(db.error(), url, shown))});
  }
  bool migrated = false;
  std::int64_t found = 0;
  if (auto done = migrate(*db, migrated, found); !done) {
    return std::unexpected(
        OpenError{fmt::format(texts::kCannotOpen, shown, scrubbed(done.error(), url, shown))});
  }
  const auto latest = postgres_schema_version();
  // A version above the steps this code knows is refused, and nothing is changed.
  if (found > latest)
    return std::unexpected(OpenError{fmt::format(texts::kNewerSchema, shown, found, latest)});
  if (migrated) {
    core::logger(core::kLogStore)
        ->info("{} path={} from={} to={}", texts::kLogMigrated, core::log_value(shown), found,
               latest);
  }
  // The connection moves into the store. prepare() runs before start(), so the writer begins with
  // its statements ready.
  auto store = std::make_unique<PostgresStore>(url, shown, options, std::move(*db));
  if (auto prepared = store->prepare(); !prepared) {
    return std::unexpected(
        OpenError{fmt::format(texts::kCannotOpen, shown, scrubbed(prepared.error(), url, shown))});
  }
  store->start();
  return store;
}

}  // namespace brask::store
