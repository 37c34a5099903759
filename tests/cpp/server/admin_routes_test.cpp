// The auth, admin, export, marketplace and cloud routes on a real server, each driven once so
// that the sanitizer build sees them; and the API key store under concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/server/keys/key_store.h"
#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;

using AdminRoutesTest = test_support::LiveServerTest;

// Each answer is parsed before comparison, so the expected JSON may differ from the server's in
// key order and whitespace but not in any value.
TEST_F(AdminRoutesTest, EveryRouteAnswers) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* expected;
  };
  // The %40 in the user path comes back decoded as @. For export configs, the query's target is
  // what the answer reports as updated, while the body is echoed as the config.
  const Case cases[] = {
      {"GET", "/api/v1/auth/config", "",
       R"({"jit_provisioning":{"allowed_domains":null,"default_role":"viewer","enabled":false},
           "mfa_required":false,"providers":["okta","azure_ad","google_workspace","custom_oidc"],
           "session_duration_hours":24,"sso":null})"},
      {"PUT", "/api/v1/auth/config", R"({"sso":1})", R"({"config":{"sso":1},"updated":true})"},
      {"GET", "/api/v1/auth/status", "",
       R"({"authenticated":false,"message":"SSO not configured. Running in local mode.",
           "user":null})"},
      {"GET", "/api/v1/auth/users", "", R"({"total":0,"users":[]})"},
      {"POST", "/api/v1/auth/users", R"({"email":"a@b.c"})", R"({"invited":"a@b.c"})"},
      {"DELETE", "/api/v1/auth/users/a%40b.c", "", R"({"removed":"a@b.c"})"},
      {"POST", "/api/v1/auth/test", "", R"({"connected":false,"message":"SSO not configured"})"},
      {"PUT", "/api/v1/export/configs?target=slack", R"({"target":"wandb"})",
       R"({"config":{"target":"wandb"},"updated":"slack"})"},
      {"POST", "/api/v1/export/test/nowhere", "",
       R"({"connected":false,"message":"API key not configured","target":"nowhere"})"},
      {"POST", "/api/v1/export/trigger", R"({"session_id":"s1"})",
       R"({"exported":"s1","status":"queued"})"},
      {"GET", "/api/v1/export/alerting", "",
       R"({"opsgenie":{"enabled":false,"routing_key":""},
           "pagerduty":{"enabled":false,"routing_key":""}})"},
      {"PUT", "/api/v1/export/alerting", "[]", R"({"alert_config":[],"updated":true})"},
      {"GET", "/api/v1/marketplace/search?q=lint&plugin_type=detector", "",
       R"({"message":"Marketplace registry not connected","plugins":[],"query":"lint",
           "total":0})"},
      {"GET", "/api/v1/marketplace/plugins/p", "",
       R"({"description":"Plugin detail","error":"not_found","name":"p","version":"0.1.0"})"},
      {"DELETE", "/api/v1/marketplace/plugins/p", "", R"({"status":"ok","uninstalled":"p"})"},
      {"GET", "/api/v1/marketplace/installed", "", R"({"installed":[],"total":0})"},
      {"POST", "/api/v1/marketplace/install", R"({"name":"p"})",
       R"({"installed":"p","status":"ok"})"},
      {"POST", "/api/v1/marketplace/publish", R"({"name":"p"})",
       R"({"published":"p","status":"queued"})"},
      {"POST", "/api/v1/cloud/providers/gcp/configure", R"({"region":"asia-east1"})",
       R"({"configured":"gcp","region":"asia-east1","status":"ok"})"},
      {"GET", "/api/v1/cloud/providers/gcp/status", "",
       R"({"connected":false,"provider":"gcp","status":"not_configured"})"},
      {"POST", "/api/v1/cloud/deploy", "{}",
       R"({"deployed":true,"message":"Deployment initiated","provider":"aws"})"},
      {"GET", "/api/v1/admin/quotas", "",
       R"({"quotas":[{"current":0,"is_hard_limit":false,"limit":100,"type":"sessions_per_day"},
           {"current":0,"is_hard_limit":true,"limit":10000000,"type":"tokens_per_month"},
           {"current":0.0,"is_hard_limit":true,"limit":500.0,"type":"cost_per_month"}]})"},
      {"PUT", "/api/v1/admin/quotas", R"({"x":1})", R"({"quotas":{"x":1},"updated":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(c.method, c.target, c.body), json::parse(c.expected))
        << c.method << " " << c.target;
  }
  // The two catalogues, by their shape.
  const auto configs = ok("GET", "/api/v1/export/configs").at("configs");
  // Ten export targets, the fourth of them pagerduty with its defaults.
  ASSERT_EQ(configs.size(), 10U);
  EXPECT_EQ(configs[3], json::parse(R"({"batch_size":1,"enabled":false,"endpoint":"",
                                        "flush_interval_secs":5,"target":"pagerduty"})"));
  const auto providers = ok("GET", "/api/v1/cloud/providers").at("providers");
  ASSERT_EQ(providers.size(), 3U);
  EXPECT_EQ(providers[1], json::parse(R"({"name":"azure","status":"not_configured",
                                          "regions":["eastus","westeurope","southeastasia"]})"));
}

TEST_F(AdminRoutesTest, KeysAreCreatedListedAndRevoked) {
  // The 7 among the scopes is dropped rather than refused, leaving only "read".
  const auto created = ok("POST", "/api/v1/admin/keys", R"({"name":"ci","scopes":["read",7]})");
  EXPECT_EQ(created.at("created"), true);
  const auto record = created.at("key");
  EXPECT_EQ(record.at("name"), "ci");
  EXPECT_EQ(record.at("scopes"), json::array({"read"}));
  const auto text = record.at("key").get<std::string>();
  // The created key text is 35 characters long.
  EXPECT_EQ(text.size(), 35U);

  // Counts exact matches of the whole created record, so the listing must show the same fields,
  // key text included, and show the record once.
  const auto has_key = [&] {
    const auto keys = ok("GET", "/api/v1/admin/keys").at("keys");
    return std::ranges::count(keys, record) == 1;
  };
  EXPECT_TRUE(has_key());
  // Revocation by text answers with that text.
  EXPECT_EQ(ok("DELETE", "/api/v1/admin/keys/" + text), json({{"revoked", text}}));
  EXPECT_FALSE(has_key());
}

TEST(ApiKeyStore, ConcurrentCreationsAreEachListedOnce) {
  keys::ApiKeyStore store;
  // 8 threads making 50 keys each, 400 keys in all.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    // The jthreads join when this block ends, so every key is made before the store is listed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread writes only its own vector, so the test itself needs no lock.
      threads.emplace_back([&store, &mine = made[t]] {
        for (int i = 0; i < kPerThread; ++i) {
          auto key = store.create("k", {});
          ASSERT_TRUE(key) << key.error().message();
          mine.push_back(key->key);
        }
      });
    }
  }
  std::multiset<std::string> listed;
  for (const auto& key : store.list()) listed.insert(key.key);
  // A count of 400 shows no creation was lost; each text counted once below shows none was
  // duplicated or listed twice.
  ASSERT_EQ(listed.size(), std::size_t{kThreads * kPerThread});
  for (const auto& mine : made) {
    for (const auto& text : mine) EXPECT_EQ(listed.count(text), 1U) << text;
  }
}

TEST(ApiKeyStore, KeepsNothingWhenNoKeyTextCanBeMade) {
  // The key-text generator always fails, so create has no key to store.
  keys::ApiKeyStore store(
      [] { return core::Result<std::string>(std::unexpected(core::BraskError::internal("no"))); });
  const auto key = store.create("k", {});
  ASSERT_FALSE(key);
  // The generator's error comes back unchanged from create.
  EXPECT_EQ(key.error().message(), "Internal error: no");
  EXPECT_TRUE(store.list().empty());
}

TEST(ApiKeyStore, ListsOldestFirstAndReplacesASameTextRecord) {
  std::vector<std::string> texts = {"bk_b", "bk_a", "bk_c", "bk_a"};
  // Hands out the texts in order, so the fourth creation repeats "bk_a".
  keys::ApiKeyStore store([&texts, next = std::size_t{0}]() mutable {
    return core::Result<std::string>(texts.at(next++));
  });
  for (const auto* name : {"first", "second", "third", "again"})
    ASSERT_TRUE(store.create(name, {}));
  std::vector<std::string> order;
  for (const auto& key : store.list()) order.push_back(key.name + "=" + key.key);
  // "again" replaced "second", which shared its text, and is listed last as the newest, so order
  // follows creation rather than text.
  EXPECT_EQ(order, (std::vector<std::string>{"first=bk_b", "third=bk_c", "again=bk_a"}));
  // Revoking returns the removed record; a second revoke of the same text finds nothing.
  EXPECT_EQ(store.revoke("bk_a")->name, "again");
  EXPECT_FALSE(store.revoke("bk_a"));
  EXPECT_EQ(store.list().size(), 2U);
}

}  // namespace
}  // namespace brask::server
