/*
 * Serves the built-in skills from a single registry that is built on first use and kept for the
 * life of the process. The listing is turned into JSON once and reused. Lookup and composing read
 * the registry; validate builds a skill from the body member by member and checks it with the
 * skill SDK, and scaffold asks the SDK for a new skill. Request bodies are only read, never
 * stored.
 */
#include "brask/server/routes/skills.h"

#include <string_view>
#include <vector>

#include "brask/governance/skills.h"
#include "brask/server/http/members.h"
#include "brask/server/http/readers.h"

namespace brask::server::routes::skills {
namespace texts {
inline constexpr std::string_view kSkillNotFound = "skill not found";
inline constexpr std::string_view kNoValidSkills = "no valid skills found";
inline constexpr std::string_view kUnnamedSkill = "unnamed";
inline constexpr std::string_view kScaffoldName = "my-skill";
}  // namespace texts

namespace {

namespace asio = boost::asio;
using governance::Skill;
using governance::SkillRegistry;
using nlohmann::json;

// The registry is constant, so one copy serves every request.
const SkillRegistry& builtin_skills() {
  // Built on the first call; C++ runs a function-local static's initialization once, even under
  // concurrent requests.
  static const auto registry = SkillRegistry::builtin();
  return registry;
}

// A skill as written with some of its members left out.
json skill_without(const Skill& skill, std::initializer_list<std::string_view> left_out) {
  auto value = governance::skill_to_json(skill);
  // Erasing a key the JSON lacks does nothing, so a left-out list need not match what
  // skill_to_json writes.
  for (const auto name : left_out) value.erase(std::string(name));
  return value;
}

// A skill from a body, member by member; a member of the wrong type takes its default.
Skill skill_from_body(const json& body) {
  Skill skill;
  skill.name = http::text_member(body, "name", texts::kUnnamedSkill);
  skill.version = http::text_member(body, "version", governance::kScaffoldVersion);
  skill.description = http::text_member(body, "description", "");
  skill.author = http::text_member(body, "author", "");
  skill.tags = http::text_list_member(body, "tags");
  skill.observers = http::text_list_member(body, "observers");
  skill.detectors = http::text_list_member(body, "detectors");
  skill.strategies = http::text_list_member(body, "strategies");
  skill.preset = http::optional_text_member(body, "preset");
  return skill;
}

}  // namespace

asio::awaitable<Response> list(const AppState&, Context&) {
  // Built once on the first request and copied into each answer, since the registry is constant.
  static const auto listing = [] {
    auto skills = json::array();
    for (const auto& skill : builtin_skills().list()) {
      skills.push_back(governance::skill_to_json(skill));
    }
    const auto total = skills.size();
    return json{{"skills", std::move(skills)}, {"total", total}};
  }();
  co_return Response::json(listing);
}

asio::awaitable<Response> get(const AppState&, Context& context) {
  const auto& name = context.params.at("name");
  const auto skill = builtin_skills().get(name);
  // An unknown name is answered with an error body naming it, with no explicit status.
  if (!skill) co_return Response::json(json{{"error", texts::kSkillNotFound}, {"name", name}});
  // The single-skill answer drops preset, which the listing keeps.
  co_return Response::json(skill_without(*skill, {"preset"}));
}

asio::awaitable<Response> compose(const AppState&, Context& context) {
  const auto body = http::read_json_body(context.request);
  if (!body) co_return body.error();
  // Unknown names drop out; repeats stay and merge away in composing.
  std::vector<Skill> found;
  for (const auto& name : http::text_list_member(*body, "skills")) {
    if (auto skill = builtin_skills().get(name)) found.push_back(std::move(*skill));
  }
  // An empty result, from no names or only unknown ones, is answered with an error instead of
  // being composed.
  if (found.empty()) co_return Response::json(json{{"error", texts::kNoValidSkills}});
  co_return Response::json(governance::composed_to_json(governance::SkillComposer::compose(found)));
}

asio::awaitable<Response> validate(const AppState&, Context& context) {
  const auto body = http::read_json_body(context.request);
  if (!body) co_return body.error();
  const auto errors = governance::SkillSdk::validate(skill_from_body(*body));
  // valid is true exactly when the SDK returned no errors; the error list is passed back as it
  // came.
  co_return Response::json(json{{"valid", errors.empty()}, {"errors", errors}});
}

asio::awaitable<Response> scaffold(const AppState&, Context& context) {
  const auto body = http::read_json_body(context.request);
  if (!body) co_return body.error();
  const auto skill =
      governance::SkillSdk::scaffold(http::text_member(*body, "name", texts::kScaffoldName));
  co_return Response::json(skill_without(skill, {"author", "preset"}));
}

}  // namespace brask::server::routes::skills
