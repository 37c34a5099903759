#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brask/server/session/gate.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"
#include "brask/store/shared.h"
#include "brask/store/store.h"

// Several servers on one shared database. Every server follows what the others commit (word of
// each commit wakes it; the rows are the data), so every one lists, reads and streams every
// session. One server at a time drives a session (feeds it, ends it, pauses it): the one holding
// its lease in the database, renewed while it lives. A request that would drive a session it does
// not hold goes to the holder; a lease that ran out (its holder died) is taken over, the session's
// run rebuilt by replaying its recorded events.
namespace brask::server::cluster {

struct ClusterOptions {
  // This server's own address, as the others reach it (http://host:port). The server shares its
  // store only when it is given.
  std::string advertise;
  // How long a lease lasts unless renewed (it is renewed three times as often).
  std::chrono::milliseconds lease{std::chrono::seconds(10)};
};

// Where a request that drives a session is answered.
struct Route {
  enum class Where : std::uint8_t { Here, Elsewhere, Unavailable };
  Where where = Where::Unavailable;
  std::string address;                 // the holder's, when Elsewhere
  std::chrono::milliseconds retry{0};  // when Elsewhere or Unavailable: until its lease runs out
};

class Cluster : public session::SessionGate, public std::enable_shared_from_this<Cluster> {
 public:
  Cluster(std::shared_ptr<store::Store> store, ClusterOptions options,
          session::SessionStore sessions, std::shared_ptr<session::Runner> runs);
  ~Cluster() override;
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  // Starts renewing and following once the server listens; `settings_changed` runs (on the
  // following thread) when another server changed the settings kept in the store.
  void start(boost::asio::any_io_executor executor, std::function<void()> settings_changed);
  void stop();
  // Once the server has stopped and its last writes are committed: lets its leases run out now,
  // so that the other servers take its sessions over at once.
  void leave();

  // Where a request that drives session `id` is to be answered. Takes the lease when it is free
  // or has run out; a session taken over from another server is brought up to date and its run
  // rebuilt here first. Blocking database calls run on the runner's pool.
  boost::asio::awaitable<Route> route(std::string id);
  boost::asio::awaitable<Answer> may_drive(std::string id) override;
  // Session `id`, just made here, is driven here from the start.
  boost::asio::awaitable<void> made_here(std::string id);
  // The addresses of the other servers that drive sessions now (none when it cannot be told).
  boost::asio::awaitable<std::vector<std::string>> others();
  // Forgets who was said to hold session `id`'s lease (it did not answer): the next route asks
  // the database.
  void forget_holder(const std::string& id);
  // Whether this server drives session `id` now.
  bool drives(const std::string& id) const;

  // What this server has done among the others, for the status route.
  struct Figures {
    std::size_t driven = 0;        // sessions driven here now
    std::uint64_t taken_over = 0;  // sessions taken over from servers that stopped
    std::uint64_t forwarded = 0;   // requests handed to the servers that drive their sessions
  };
  Figures figures() const;
  void count_forwarded() { forwarded_.fetch_add(1, std::memory_order_relaxed); }
  std::chrono::milliseconds lease() const { return options_.lease; }

 private:
  using Clock = std::chrono::steady_clock;

  // The route for session `id` after asking the database (on the runner's pool).
  Route claim(const std::string& id);
  void renew_leases();
  // Gives up the leases of sessions that have ended here (or were deleted).
  void release_ended();
  // Takes over sessions whose servers stopped renewing their leases.
  void adopt_orphans();
  void follow_changes();
  // Brings session `id` to what the database holds (a session followed, not driven here).
  void follow(const std::string& id);
  void follow_everything();
  // Rebuilds session `id` from the database as driven here.
  bool take_over(const std::string& id);
  // Runs `work` on the server's threads under the sessions' exclusive lock and waits for it;
  // false when the server stopped first.
  bool with_sessions(std::function<void(session::SessionMap&)> work);
  // The same under a shared hold, beside the routes that read.
  bool reading_sessions(std::function<void(const session::SessionMap&)> work);
  // Waits `spell` unless the cluster stops first (false then).
  bool pause_for(std::chrono::milliseconds spell);
  // No longer drives session `id` (`lost`: another server took it, which is said).
  void drop(const std::string& id, bool lost);

  const std::shared_ptr<store::Store> store_;
  store::SharedDatabase& db_;
  const ClusterOptions options_;
  const session::SessionStore sessions_;
  const std::shared_ptr<session::Runner> runs_;
  const std::string id_;
  const std::string address_;
  boost::asio::any_io_executor executor_;
  std::function<void()> settings_changed_;

  std::atomic<std::uint64_t> taken_over_{0};
  std::atomic<std::uint64_t> forwarded_{0};
  mutable std::mutex mutex_;
  // The leases held, each until about when (a little before the database's own expiry).
  std::map<std::string, Clock::time_point, std::less<>> held_;
  // Sessions whose run here is current: made here, or taken over and not written elsewhere since.
  std::set<std::string, std::less<>> current_;
  // Who else holds a lease, until when: requests go there meanwhile.
  struct Holder {
    std::string address;
    Clock::time_point until;
  };
  std::map<std::string, Holder, std::less<>> elsewhere_;
  // Serializes following a session with taking it over.
  std::mutex follow_mutex_;

  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  std::atomic<bool> stopping_{false};
  std::thread renewer_;
  std::thread follower_;
};

}  // namespace brask::server::cluster
