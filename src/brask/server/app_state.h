#pragma once

#include <memory>

#include "brask/harness/budget.h"
#include "brask/server/approvals/board.h"
#include "brask/server/http/access.h"
#include "brask/server/session/otlp_sessions.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"
#include "brask/store/store.h"

namespace brask::server {

namespace alerts {
class AlertHub;  // alerts/hub.h
}  // namespace alerts
namespace cluster {
class Cluster;  // cluster/cluster.h
}  // namespace cluster

// The shared state that every handler sees; one per server.
struct AppState {
  session::SessionStore sessions;
  // Where sessions run, beside the threads that answer requests. The server stops it before it
  // lets go of anything else.
  std::shared_ptr<session::Runner> runs;
  // Who may ask what: the layer in front of every route, also read by the token route.
  std::shared_ptr<const http::Access> access = std::make_shared<const http::Access>();
  // Alert rules, their outbox and the sender; the store's watch when the server made both.
  std::shared_ptr<alerts::AlertHub> alerts = nullptr;
  // Spend limits of sessions that name none of their own, and the day's across all sessions.
  harness::BudgetPolicy budgets = {};
  // The OTLP receiver's settings and what it remembers between requests.
  std::shared_ptr<session::OtlpReceiver> otlp = std::make_shared<session::OtlpReceiver>();
  // The durable store the sessions write through; none: memory only.
  std::shared_ptr<store::Store> store = nullptr;
  // Tool calls held for a person to approve from the dashboard.
  std::shared_ptr<approvals::ApprovalBoard> approvals =
      std::make_shared<approvals::ApprovalBoard>();
  // The other servers on the same database; none when this server is the only one.
  std::shared_ptr<cluster::Cluster> cluster = nullptr;
};

}  // namespace brask::server
