/*
 * Runs one server's part among several sharing a database, using two background threads. One
 * thread releases ended sessions, adopts orphans, renews leases and drops those lost. The other
 * follows change notices and updates the sessions it does not drive. Requests ask `route` or
 * `may_drive`, which answer from the `held_` and `elsewhere_` caches under `mutex_` and otherwise
 * claim the lease in the database on the runner's pool. Work on the session map from the
 * background threads runs on the server's executor under the sessions' lock, and they wait for it
 * through futures. `start` follows construction; `stop` joins both threads and also runs from the
 * destructor.
 */
#include "brask/server/cluster/cluster.h"

#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "brask/core/log.h"
#include "brask/core/uuid.h"
#include "brask/server/session/keeper.h"
#include "brask/server/session/restore.h"

namespace brask::server::cluster {
namespace texts {
inline constexpr std::string_view kLogJoined = "Sharing the store with other servers";
inline constexpr std::string_view kLogTakenOver = "Session taken over from another server";
inline constexpr std::string_view kLogLost = "Session lease lost to another server";
inline constexpr std::string_view kLogAdopted =
    "Session adopted: its server stopped renewing its lease";
inline constexpr std::string_view kLogDatabase = "Shared store not answering";
}  // namespace texts

namespace {

namespace asio = boost::asio;

// Sessions of stopped servers taken over at each renewal, at most.
constexpr std::size_t kAdoptAtOnce = 16;
// How long a stopping server waits for its last commits before it lets its leases go.
constexpr auto kLeaveWithin = std::chrono::seconds(5);
// How long word of commits is gathered before the sessions it names are read.
constexpr std::chrono::milliseconds kGatherFor{20};
// How soon a request is told to come again when the database did not answer.
constexpr std::chrono::milliseconds kRetrySoon{1000};

asio::awaitable<Route> claim_on(std::shared_ptr<Cluster> cluster, std::string id,
                                Route (Cluster::*claim)(const std::string&)) {
  // Calls the member through its pointer on the shared cluster; the `shared_ptr` argument keeps
  // the cluster alive while this runs on the pool.
  co_return ((*cluster).*claim)(id);
}

asio::awaitable<std::vector<std::string>> others_on(std::shared_ptr<store::Store> store,
                                                    std::string me) {
  auto found = store->shared()->others(me);
  // A database failure is answered as no other servers.
  co_return found ? std::move(*found) : std::vector<std::string>{};
}

asio::awaitable<void> under_lock(session::SessionStore sessions,
                                 std::function<void(session::SessionMap&)> work) {
  auto map = co_await sessions->lock();
  work(*map);
}

asio::awaitable<void> under_shared_lock(session::SessionStore sessions,
                                        std::function<void(const session::SessionMap&)> work) {
  auto map = co_await sessions->lock_shared();
  work(*map);
}

// Waits for work handed to the server's threads, whatever it takes: the work holds references to
// its caller's frame. The server's threads outlive this cluster's (it is stopped first), so the
// work runs, or is dropped with the threads' context (a broken promise): false then.
bool wait_for(std::future<void> done) {
  try {
    // `get` rethrows what the work threw, or a broken promise when its context dropped it unrun.
    done.get();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Cluster::Cluster(std::shared_ptr<store::Store> store, ClusterOptions options,
                 session::SessionStore sessions, std::shared_ptr<session::Runner> runs)
    : store_(std::move(store)),
      db_(*store_->shared()),
      options_(std::move(options)),
      sessions_(std::move(sessions)),
      runs_(std::move(runs)),
      id_(core::new_uuid_text()),
      address_(options_.advertise) {
  // Change announcements are turned on here, before `follow_changes` first reads them.
  db_.announce_changes();
}

Cluster::~Cluster() {
  stop();
}

void Cluster::start(asio::any_io_executor executor, std::function<void()> settings_changed) {
  executor_ = std::move(executor);
  settings_changed_ = std::move(settings_changed);
  // Both threads capture `this`; the destructor's `stop` joins them before the members go.
  renewer_ = std::thread([this] { renew_leases(); });
  follower_ = std::thread([this] { follow_changes(); });
  core::logger(core::kLogStore)
      ->info("{} server_id={} address={} lease_ms={}", texts::kLogJoined, id_,
             core::log_value(address_), options_.lease.count());
}

void Cluster::stop() {
  {
    // `stopping_` is set under `stop_mutex_` so that a thread in `pause_for` cannot check it and
    // then miss the notify.
    const std::lock_guard hold(stop_mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  // A thread never started is not joinable, so `stop` also works when `start` never ran or `stop`
  // runs a second time.
  if (renewer_.joinable()) renewer_.join();
  if (follower_.joinable()) follower_.join();
}

bool Cluster::pause_for(std::chrono::milliseconds spell) {
  std::unique_lock hold(stop_mutex_);
  // `wait_for` with the predicate returns true when stopping; negated, true means the whole spell
  // passed.
  return !stop_signal_.wait_for(hold, spell, [this] { return stopping_.load(); });
}

bool Cluster::with_sessions(std::function<void(session::SessionMap&)> work) {
  return wait_for(
      asio::co_spawn(executor_, under_lock(sessions_, std::move(work)), asio::use_future));
}

bool Cluster::reading_sessions(std::function<void(const session::SessionMap&)> work) {
  return wait_for(
      asio::co_spawn(executor_, under_shared_lock(sessions_, std::move(work)), asio::use_future));
}

Cluster::Figures Cluster::figures() const {
  const std::lock_guard hold(mutex_);
  return Figures{current_.size(), taken_over_.load(std::memory_order_relaxed),
                 forwarded_.load(std::memory_order_relaxed)};
}

asio::awaitable<std::vector<std::string>> Cluster::others() {
  auto asking = asio::co_spawn(runs_->pool(), others_on(store_, id_), asio::use_awaitable);
  co_return co_await std::move(asking);
}

void Cluster::forget_holder(const std::string& id) {
  const std::lock_guard hold(mutex_);
  elsewhere_.erase(id);
}

bool Cluster::drives(const std::string& id) const {
  const std::lock_guard hold(mutex_);
  return current_.contains(id);
}

asio::awaitable<Route> Cluster::route(std::string id) {
  {
    const std::lock_guard hold(mutex_);
    const auto now = Clock::now();
    // A lease held here and still within its local margin is answered Here without asking the
    // database.
    if (const auto held = held_.find(id); held != held_.end() && held->second > now) {
      co_return Route{Route::Where::Here, {}, {}};
    }
    if (const auto other = elsewhere_.find(id); other != elsewhere_.end()) {
      // A cached holder is used until its lease runs out; retry is the time left rounded up to
      // whole milliseconds, so 2.3 ms left gives 3 ms.
      if (other->second.until > now) {
        co_return Route{Route::Where::Elsewhere, other->second.address,
                        std::chrono::ceil<std::chrono::milliseconds>(other->second.until - now)};
      }
      // An expired holder entry is removed so that the database is asked.
      elsewhere_.erase(other);
    }
  }
  // The database is asked off the threads that answer requests.
  auto claiming = asio::co_spawn(runs_->pool(), claim_on(shared_from_this(), id, &Cluster::claim),
                                 asio::use_awaitable);
  co_return co_await std::move(claiming);
}

asio::awaitable<session::SessionGate::Answer> Cluster::may_drive(std::string id) {
  auto routing = route(std::move(id));  // named: no temporary across the co_await
  const auto routed = co_await std::move(routing);
  switch (routed.where) {
    case Route::Where::Here:
      co_return Answer::Here;
    case Route::Where::Elsewhere:
      co_return Answer::Elsewhere;
    case Route::Where::Unavailable:
      break;
  }
  co_return Answer::Unavailable;
}

Route Cluster::claim(const std::string& id) {
  const auto asked = Clock::now();
  auto got = db_.claim(id, store::Lease{id_, address_, options_.lease});
  // A database error is logged and answered Unavailable with a one-second retry.
  if (!got) {
    core::logger(core::kLogStore)
        ->warn("{} error={}", texts::kLogDatabase, core::log_value(got.error()));
    return Route{Route::Where::Unavailable, {}, kRetrySoon};
  }
  // The database answered but gave no lease: Unavailable as well.
  if (!*got) return Route{Route::Where::Unavailable, {}, kRetrySoon};
  const auto& lease = **got;
  if (lease.owner != id_) {
    // Another server holds the lease, so the session is no longer driven here; `lost` logs this
    // only if the session was current.
    drop(id, true);
    const std::lock_guard hold(mutex_);
    // The holder is cached until its lease's time left, so the next requests go there without
    // asking the database.
    elsewhere_[id] = Holder{lease.address, Clock::now() + lease.left};
    return Route{Route::Where::Elsewhere, lease.address, lease.left};
  }
  {
    const std::lock_guard hold(mutex_);
    elsewhere_.erase(id);
  }
  // On a first claim of a session not current here, it is rebuilt from the database before Here is
  // answered. `follow_mutex_` keeps the follower from applying changes to it meanwhile.
  if (!drives(id)) {
    const std::lock_guard following(follow_mutex_);
    if (!take_over(id)) return Route{Route::Where::Unavailable, {}, kRetrySoon};
  }
  const std::lock_guard hold(mutex_);
  // The local expiry is 90% of the lease counted from before the database call: a 10 s lease asked
  // at T counts until T+9 s, before the database's own expiry.
  held_[id] = asked + options_.lease * 9 / 10;
  current_.insert(id);
  return Route{Route::Where::Here, {}, {}};
}

asio::awaitable<void> Cluster::made_here(std::string id) {
  {
    const std::lock_guard hold(mutex_);
    // Marked current before claiming, so `claim` does not run `take_over` for a session just made
    // here.
    current_.insert(id);
  }
  auto claiming = asio::co_spawn(runs_->pool(), claim_on(shared_from_this(), id, &Cluster::claim),
                                 asio::use_awaitable);
  co_await std::move(claiming);
}

void Cluster::drop(const std::string& id, bool lost) {
  const std::lock_guard hold(mutex_);
  held_.erase(id);
  if (current_.erase(id) > 0 && lost) {
    core::logger(core::kLogStore)->info("{} session_id={}", texts::kLogLost, core::log_value(id));
  }
}

bool Cluster::take_over(const std::string& id) {
  auto kept = db_.load_session(id, {});
  // A database error fails the takeover; no kept row succeeds, leaving the session as the map has
  // it.
  if (!kept) return false;
  if (!*kept) return true;  // not kept yet: the request makes it here
  const auto& session = **kept;
  // The map's record is replaced by one rebuilt as Driven; the existing state, if any, is passed
  // as `before`.
  return with_sessions([this, &session, &id](session::SessionMap& map) {
    session::Restored counted;
    const auto found = map.find(id);
    const session::SessionState* before = found != map.end() ? &found->second : nullptr;
    auto record = session::kept_record(session, map.record_limits(), *runs_,
                                       session::KeptAs::Driven, counted, before);
    session::keep_kept_record(store_, record);
    // The session row is written back only when the rebuilt status differs from the stored one.
    if (session::status_text(record.status) != session.row.status)
      store_->put_session(session::session_row(record));
    map.watch(record);
    taken_over_.fetch_add(1, std::memory_order_relaxed);
    // Erased and then emplaced because `try_emplace` leaves an existing key untouched.
    if (found != map.end()) map.erase(found);
    map.try_emplace(id, std::move(record));
    core::logger(core::kLogStore)
        ->info("{} session_id={} events={}", texts::kLogTakenOver, core::log_value(id),
               session.lists[0].size());
  });
}

void Cluster::leave() {
  // A private `io_context` is used, so the wait for the commit needs no server threads.
  asio::io_context waiting;
  auto committed =
      asio::co_spawn(waiting, store_->committed(store_->last_ticket()), asio::use_future);
  // The last commit is waited for at most `kLeaveWithin`, 5 s.
  waiting.run_for(kLeaveWithin);
  // Writes not committed yet would be missed by a server taking over now: the leases then run
  // out as they do when a server dies.
  if (committed.wait_for(std::chrono::seconds(0)) == std::future_status::ready && committed.get()) {
    (void)db_.let_go(id_);
  }
}

void Cluster::release_ended() {
  std::vector<std::string> held;
  {
    const std::lock_guard hold(mutex_);
    // The ids are copied so that the session lock is taken without `mutex_` held.
    for (const auto& [id, until] : held_) held.push_back(id);
  }
  if (held.empty()) return;
  std::vector<std::string> ended;
  with_sessions([&held, &ended](session::SessionMap& map) {
    for (const auto& id : held) {
      const auto found = map.find(id);
      // A session missing from the map (deleted) or with a finished status counts as ended.
      if (found == map.end() || session::is_finished(found->second.status)) ended.push_back(id);
    }
  });
  for (const auto& id : ended) {
    // It is dropped only when the database release succeeds; otherwise the lease stays held and is
    // tried again next round.
    if (db_.release(id, id_)) drop(id, false);
  }
}

void Cluster::adopt_orphans() {
  // At most `kAdoptAtOnce` orphans are taken per round, and a failed query skips the round.
  auto orphans = db_.orphans(kAdoptAtOnce);
  if (!orphans) return;
  for (const auto& id : *orphans) {
    // `claim` takes the lease and rebuilds the session through `take_over`; only sessions that
    // ended up Here are logged.
    if (claim(id).where == Route::Where::Here) {
      core::logger(core::kLogStore)
          ->info("{} session_id={}", texts::kLogAdopted, core::log_value(id));
    }
  }
}

void Cluster::renew_leases() {
  // Runs every third of a lease, about 3.3 s for 10 s, until `stop`.
  while (pause_for(options_.lease / 3)) {
    release_ended();
    adopt_orphans();
    const auto asked = Clock::now();
    // The database returns the ids whose leases it renewed; any held lease missing from them is
    // lost.
    auto renewed = db_.renew(id_, options_.lease);
    if (!renewed) continue;  // the leases run out here as they do in the database
    const std::set<std::string, std::less<>> still(renewed->begin(), renewed->end());
    std::vector<std::string> lost;
    {
      const std::lock_guard hold(mutex_);
      for (const auto& [id, until] : held_) {
        if (!still.contains(id)) lost.push_back(id);
      }
      // Only leases taken in full: one being taken over now counts once its session is ready.
      for (auto& [id, until] : held_) {
        if (still.contains(id)) until = asked + options_.lease * 9 / 10;
      }
    }
    // `drop` is called outside `mutex_` because it takes that lock itself.
    for (const auto& id : lost) drop(id, true);
  }
}

void Cluster::follow_changes() {
  while (!stopping_) {
    // Waits up to a second for notices.
    auto heard = db_.changes(std::chrono::seconds(1));
    if (!heard) {
      // When the database fails, the thread waits a second and retries; a stop during the wait
      // ends it.
      if (!pause_for(kRetrySoon)) return;
      continue;
    }
    if (heard->everything || !heard->settings.empty()) {
      // The settings callback runs on this following thread.
      if (settings_changed_) settings_changed_();
    }
    if (heard->everything) {
      const std::lock_guard following(follow_mutex_);
      // `everything` means every session must be resynced, as after a reconnection.
      follow_everything();
      continue;
    }
    if (heard->sessions.empty()) continue;
    // Word of a busy session comes with every commit: what comes within a moment is taken
    // together, each session read once.
    std::set<std::string, std::less<>> changed(heard->sessions.begin(), heard->sessions.end());
    // Notices are gathered for 20 ms and then polled once without waiting.
    if (!pause_for(kGatherFor)) return;
    auto more = db_.changes(std::chrono::milliseconds(0));
    const std::lock_guard following(follow_mutex_);
    if (more && (more->everything || !more->settings.empty())) {
      if (settings_changed_) settings_changed_();
    }
    if (more && more->everything) {
      follow_everything();
      continue;
    }
    if (more) changed.insert(more->sessions.begin(), more->sessions.end());
    // The set reads each changed session once, however many notices named it.
    for (const auto& id : changed) follow(id);
  }
}

void Cluster::follow(const std::string& id) {
  // A session driven here is skipped, since this server is the one writing it.
  if (drives(id)) return;
  store::ListEnds ends{};
  bool known = false;
  if (!reading_sessions([&](const session::SessionMap& map) {
        const auto found = map.find(id);
        known = found != map.end();
        // The list ends let the load bring only items past what is held here.
        if (known) ends = session::list_ends(found->second);
      }))
    return;
  auto kept = db_.load_session(id, ends);
  if (!kept) return;  // the next word, or the resync after a reconnection, brings it
  // A session known here and still in the database gets its new items appended under the shared
  // lock; anything else takes the exclusive path.
  if (*kept && known) {
    // The common case, new items of a session known here: read off the lock, appended beside
    // the routes that read.
    const auto items = session::read_kept_items(**kept);
    bool row_changed = false;
    reading_sessions([&](const session::SessionMap& map) {
      const auto found = map.find(id);
      // Checked again because the lease or the map may have changed between the two locks.
      if (drives(id) || found == map.end()) return;  // let go meanwhile: the next word brings it
      session::append_kept_items(found->second, items);
      row_changed = session::row_changed(found->second, items.row);
    });
    // When the row is unchanged the update is done; otherwise the exclusive lock below takes the
    // new row.
    if (!row_changed) return;
  }
  with_sessions([&](session::SessionMap& map) {
    if (drives(id)) return;
    const auto found = map.find(id);
    // A session gone from the database is removed here too.
    if (!*kept) {
      if (found != map.end()) map.erase(found);
      return;
    }
    if (found == map.end()) {
      if (known) return;  // let go meanwhile: the full row comes with the next word
      session::Restored counted;
      auto record = session::kept_record(**kept, map.record_limits(), *runs_,
                                         session::KeptAs::Followed, counted);
      map.try_emplace(id, std::move(record));
      return;
    }
    // Only the row is taken, since the items were already appended under the shared lock.
    if (known) session::take_row(found->second, (**kept).row);  // else made here meanwhile
  });
}

void Cluster::follow_everything() {
  auto ids = db_.session_ids();
  if (!ids) return;
  // A set, so the removal pass below can look ids up.
  const std::set<std::string, std::less<>> kept(ids->begin(), ids->end());
  for (const auto& id : kept) follow(id);
  with_sessions([&](session::SessionMap& map) {
    for (auto it = map.begin(); it != map.end();) {
      // Local sessions the database no longer has are removed, unless this server drives them.
      if (!kept.contains(it->first) && !drives(it->first)) {
        it = map.erase(it);
      } else {
        ++it;
      }
    }
  });
}

}  // namespace brask::server::cluster
