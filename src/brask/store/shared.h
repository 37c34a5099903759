#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "brask/store/store.h"

// What a database shared by several servers offers beyond keeping data: leases, by which one
// server at a time drives a session, and word of what the others changed. Only a PostgreSQL
// store is shared; a SQLite file has one server.
namespace brask::store {

// Who drives a session: a server's id and the address it answers on, until `left` has passed.
struct Lease {
  std::string owner;
  std::string address;
  std::chrono::milliseconds left{0};
};

// What changed since the last look: the sessions named and the settings other servers wrote, or,
// after the word was lost for a while (the connection made again), possibly anything.
struct Changes {
  bool everything = false;
  std::vector<std::string> sessions;
  std::vector<std::string> settings;
};

// The numbers of the last item of each list a reader holds already.
using ListEnds = std::array<std::uint64_t, kLists>;

class SharedDatabase {
 public:
  virtual ~SharedDatabase() = default;

  // From here on, every commit tells the servers listening which sessions and settings it
  // changed. Off until a server joins the others: a store used by one server sends no word.
  virtual void announce_changes() = 0;

  // Takes session `id`'s lease for `me` (for `me.left`) when nobody holds it, when it has run
  // out, or when its holder is `me` or answered on `me.address` (an earlier process of the same
  // server, which is gone: the address is ours now); else leaves it. Answers who holds it then;
  // nothing when another server took it in the same instant (ask again).
  virtual std::expected<std::optional<Lease>, std::string> claim(const std::string& id,
                                                                 const Lease& me) = 0;
  // Extends every lease `owner` holds by `length` and answers their sessions.
  virtual std::expected<std::vector<std::string>, std::string> renew(
      const std::string& owner, std::chrono::milliseconds length) = 0;
  // Gives up `owner`'s lease of session `id` (it has ended there).
  virtual std::expected<void, std::string> release(const std::string& id,
                                                   const std::string& owner) = 0;
  // Lets every lease `owner` holds run out now (it is stopping).
  virtual std::expected<void, std::string> let_go(const std::string& owner) = 0;
  // At most `limit` sessions whose leases ran out: their servers stopped without ending them.
  virtual std::expected<std::vector<std::string>, std::string> orphans(std::size_t limit) = 0;
  // The addresses of the servers other than `owner` that drive sessions now.
  virtual std::expected<std::vector<std::string>, std::string> others(const std::string& owner) = 0;
  // Session `id`'s row and the items of each list after `after`; nothing once it is deleted.
  virtual std::expected<std::optional<KeptSession>, std::string> load_session(
      const std::string& id, const ListEnds& after) = 0;
  // The ids of every session kept.
  virtual std::expected<std::vector<std::string>, std::string> session_ids() = 0;
  // Waits up to `timeout` for the sessions commits changed (every sharing server's, this one's
  // too) and the settings other servers changed. The first call, and the first after the connection
  // was lost, answer `everything`.
  virtual std::expected<Changes, std::string> changes(std::chrono::milliseconds timeout) = 0;
};

}  // namespace brask::store
