/*
 * Answers the cloud routes from a fixed catalogue of three providers and their regions, kept in a
 * function-local static. Configuration and deployment requests are read and acknowledged but never
 * stored, so every provider reports not_configured. The catalogue also supplies deploy's default
 * provider.
 */
#include "brask/server/routes/cloud.h"

#include <array>
#include <vector>

#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"
#include "brask/server/texts.h"

namespace brask::server::routes::cloud {
namespace texts {
using namespace server::texts;
inline constexpr std::string_view kNotConfigured = "not_configured";
inline constexpr std::string_view kDeploymentInitiated = "Deployment initiated";
}  // namespace texts

namespace {
namespace asio = boost::asio;
using nlohmann::json;

// The names are views of string literals, so they stay valid for the whole program.
struct Provider {
  std::string_view name;
  std::vector<std::string_view> regions;
};

// Returns a reference to a static built on the first call, so no call copies the catalogue.
const std::array<Provider, 3>& providers() {
  static const std::array<Provider, 3> catalogue = {{
      {"aws", {"us-east-1", "us-west-2", "eu-west-1", "ap-southeast-1"}},
      {"azure", {"eastus", "westeurope", "southeastasia"}},
      {"gcp", {"us-central1", "europe-west1", "asia-east1"}},
  }};
  return catalogue;
}

}  // namespace

asio::awaitable<Response> list_providers(const AppState&, Context&) {
  // The provider list is built once by an immediately invoked lambda and returned unchanged
  // afterwards.
  static const auto answer = [] {
    json list = json::array();
    for (const auto& provider : providers()) {
      list.push_back({{"name", provider.name},
                      {"regions", provider.regions},
                      {"status", texts::kNotConfigured}});
    }
    return Response::json(json{{"providers", std::move(list)}});
  }();
  co_return answer;
}

// Neither the provider nor the region is checked against the catalogue.
asio::awaitable<Response> configure(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  // An absent region is sent as null; {"region":"eu-west-1"} is echoed as "eu-west-1".
  const auto region = http::optional_text_member(*body, "region");
  // The provider from the path is echoed as given.
  co_return Response::json(json{{"configured", context.params.at("provider")},
                                {"region", region ? json(*region) : json(nullptr)},
                                {"status", texts::kStatusOk}});
}

// Configuration keeps nothing, so no provider is ever configured, as the catalogue also says.
asio::awaitable<Response> provider_status(const AppState&, Context& context) {
  co_return Response::json(json{{"provider", context.params.at("provider")},
                                {"status", texts::kNotConfigured},
                                {"connected", false}});
}

// Without a provider named, the deployment goes to the catalogue's first one.
asio::awaitable<Response> deploy(const AppState&, Context& context) {
  auto body = http::read_json_body(context.request);
  if (!body) co_return std::move(body.error());
  co_return Response::json(
      json{{"deployed", true},
           {"provider", http::text_member(*body, "provider", providers().front().name)},
           {"message", texts::kDeploymentInitiated}});
}

}  // namespace brask::server::routes::cloud
