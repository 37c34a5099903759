// The OpenAPI document against the live route table: a route added to one and not the other
// fails here, with the difference named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "brask/server/app.h"
#include "brask/server/assets.h"
#include "brask/server/routes/otlp.h"
#include "brask/server/session/runner.h"
#include "brask/server/session/store.h"

namespace brask::server {
namespace {

using Route = std::pair<std::string, std::string>;  // method, pattern

// Parsed once on first use and then shared by both tests; an asset that is not valid JSON makes
// the first call throw.
const nlohmann::json& document() {
  static const auto parsed = nlohmann::json::parse(assets::openapi_json());
  return parsed;
}

// Each route is stored as (upper-cased method, path template), so the document's "get" under a
// path compares equal to the route table's "GET" with the same pattern.
std::set<Route> documented_routes() {
  std::set<Route> routes;
  for (const auto& [path, item] : document().at("paths").items()) {
    for (const auto& [method, operation] : item.items()) {
      std::string upper = method;
      std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
      routes.emplace(upper, path);
    }
  }
  return routes;
}

// The difference sets are listed one route per line, so that a failing test names each route that
// is off.
std::string listed(const std::set<Route>& routes) {
  std::string text;
  for (const auto& [method, path] : routes) text += "\n  " + method + " " + path;
  return text;
}

TEST(OpenApiDocument, DescribesExactlyTheRoutesOfTheTable) {
  ASSERT_EQ(document().at("openapi"), "3.1.0");
  // The runner and the store are needed only to build the app, whose route table is then read; no
  // session is run.
  auto runs = std::make_shared<session::Runner>(session::RunLimits{1, 1});
  std::set<Route> live;
  // Each route is moved into the set after the gRPC path has been checked, so only REST routes are
  // compared against the document.
  for (auto& route : create_app(session::new_store(), runs)->routes()) {
    // A gRPC method is no REST operation: docs/otlp.md describes it.
    if (route.second == routes::otlp::kGrpcExportPath) continue;
    live.insert(std::move(route));
  }

  const auto documented = documented_routes();
  std::set<Route> undocumented;
  std::set<Route> gone;
  // Both sets are sorted, as set_difference requires; each direction is computed separately so a
  // failure says which side is missing what.
  std::ranges::set_difference(live, documented, std::inserter(undocumented, undocumented.end()));
  std::ranges::set_difference(documented, live, std::inserter(gone, gone.end()));
  EXPECT_TRUE(undocumented.empty())
      << "routes missing from src/brask/server/assets/openapi.json:" << listed(undocumented);
  EXPECT_TRUE(gone.empty()) << "documented routes that the server does not have:" << listed(gone);
}

TEST(OpenApiDocument, EveryOperationNamesItsPathParametersAndAnswers) {
  // Captures the name between braces, so "/api/v1/sessions/{id}" yields "id"; these names must
  // equal the declared path parameters exactly.
  const std::regex parameter(R"(\{([^}]+)\})");
  std::set<std::string> operation_ids;
  for (const auto& [path, item] : document().at("paths").items()) {
    for (const auto& [method, operation] : item.items()) {
      const auto where = method + " " + path;
      // A missing operationId counts as "", so the first operation without one passes and a second
      // one fails as a duplicate.
      EXPECT_TRUE(operation_ids.insert(operation.value("operationId", "")).second)
          << where << ": operationId missing or not unique";
      EXPECT_FALSE(operation.at("responses").empty()) << where;
      std::set<std::string> in_path;
      for (std::sregex_iterator it(path.begin(), path.end(), parameter), end; it != end; ++it) {
        in_path.insert((*it)[1]);
      }
      std::set<std::string> declared;
      // An operation without "parameters" is read as declaring none, which only passes when its
      // path has no braces.
      for (const auto& p : operation.value("parameters", nlohmann::json::array())) {
        if (p.at("in") == "path") declared.insert(p.at("name").get<std::string>());
      }
      EXPECT_EQ(in_path, declared) << where;
      // A body is read by the shared JSON reader, whose refusals are part of the answer.
      if (operation.contains("requestBody")) {
        // Every operation with a request body must document all three of these refusals.
        for (const auto* status : {"400", "413", "415"}) {
          EXPECT_TRUE(operation.at("responses").contains(status)) << where << " " << status;
        }
      }
    }
  }
}

}  // namespace
}  // namespace brask::server
