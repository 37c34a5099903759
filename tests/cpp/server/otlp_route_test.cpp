// The OTLP trace receiver through a real server: a gzip protobuf batch becomes a session that
// ends with its root span, a retry applies nothing twice, and an overloaded receiver answers 503
// with Retry-After and applies nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/otlp/gzip.h"
#include "otlp/proto_builder.h"
#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;
using otlp::test::ProtoSpan;

constexpr std::string_view kTrace = "11111111111111111111111111111111";

std::string post_traces(test_support::LiveServer& live, const std::string& body,
                        const std::string& extra_headers = "") {
  return live.send_raw(
      "POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-protobuf\r\n" +
      extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A root agent span with one tool call under it, the tool's span first (as exporters send).
std::string agent_batch() {
  ProtoSpan tool;
  tool.trace_id = std::string(16, '\x11');
  tool.span_id = std::string(8, '\x02');
  tool.parent_span_id = std::string(8, '\x01');
  tool.start = 2'000'000'000;
  tool.end = 3'000'000'000;
  tool.string_attributes = {{"gen_ai.operation.name", "execute_tool"},
                            {"gen_ai.tool.name", "read_file"},
                            {"gen_ai.tool.call.arguments", R"({"path":"a.txt"})"}};
  ProtoSpan root;
  root.trace_id = tool.trace_id;
  root.span_id = std::string(8, '\x01');
  root.name = "invoke_agent reader";
  root.start = 1'000'000'000;
  root.end = 4'000'000'000;
  root.string_attributes = {{"gen_ai.operation.name", "invoke_agent"},
                            {"gen_ai.agent.name", "reader"}};
  return otlp::test::request_bytes(std::vector<ProtoSpan>{tool, root});
}

std::vector<std::string> event_types(test_support::LiveServer& live) {
  std::vector<std::string> types;
  const auto page = live.get_json("/api/v1/sessions/" + std::string(kTrace) + "/events");
  for (const auto& event : page.at("events")) types.push_back(event.at("type").get<std::string>());
  return types;
}

TEST(OtlpRoute, GzipProtobufBatchBecomesATraceSessionEndedByItsRoot) {
  test_support::LiveServer live;
  const auto packed = otlp::gzip(agent_batch());
  const auto answer = post_traces(live, packed, "Content-Encoding: gzip\r\n");
  ASSERT_EQ(test_support::LiveServer::status_of(answer), 200U) << answer;
  EXPECT_NE(answer.find("Content-Type: application/x-protobuf"), std::string::npos) << answer;
  EXPECT_EQ(test_support::LiveServer::text_of(answer), "");  // full success: an empty message

  const auto detail = live.get_json("/api/v1/sessions/" + std::string(kTrace));
  EXPECT_EQ(detail.at("agent_type"), "otlp");
  EXPECT_EQ(detail.at("task"), "invoke_agent reader");
  EXPECT_EQ(detail.at("status"), "completed");
  const std::vector<std::string> expected = {"started", "tool_call_start", "tool_call_end",
                                             "output_complete", "completed"};
  EXPECT_EQ(event_types(live), expected);

  // The exporter sends it again (its answer was lost): nothing is applied twice.
  EXPECT_EQ(test_support::LiveServer::status_of(post_traces(live, agent_batch())), 200U);
  EXPECT_EQ(event_types(live), expected);
}

TEST(OtlpRoute, AnOverloadedReceiverAsksForARetryAndAppliesNothing) {
  ServerOptions options;
  options.otlp.max_batches = 0;
  test_support::LiveServer live(options);
  const auto answer = post_traces(live, agent_batch());
  EXPECT_EQ(test_support::LiveServer::status_of(answer), 503U) << answer;
  EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 0);
}

TEST(OtlpRoute, BodiesThatDoNotDecodeAreRefusedInTheirOwnEncoding) {
  test_support::LiveServer live;
  const auto cut = agent_batch().substr(0, 40);
  const auto answer = post_traces(live, cut);
  EXPECT_EQ(test_support::LiveServer::status_of(answer), 400U) << answer;
  EXPECT_NE(answer.find("Content-Type: application/x-protobuf"), std::string::npos) << answer;
  const auto bomb = post_traces(live, otlp::gzip(std::string(std::size_t{40} << 20, '\0')),
                                "Content-Encoding: gzip\r\n");
  EXPECT_EQ(test_support::LiveServer::status_of(bomb), 413U) << bomb.substr(0, 200);
  const auto json_refusal = live.exchange("POST", "/v1/traces", R"({"resourceSpans":{}})");
  EXPECT_EQ(test_support::LiveServer::status_of(json_refusal), 400U);
  EXPECT_EQ(test_support::LiveServer::body_of(json_refusal).at("code"), 3);
  EXPECT_EQ(
      test_support::LiveServer::status_of(live.exchange("POST", "/v1/traces", "x", "text/plain")),
      415U);
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 0);
}

}  // namespace
}  // namespace brask::server
