// The OTLP trace receiver through a real server: a gzip protobuf batch becomes a session that
// ends with its root span, a retry applies nothing twice, and an overloaded receiver answers 503
// with Retry-After and applies nothing. The same over gRPC on HTTP/2, answered with gRPC statuses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brask/otlp/gzip.h"
#include "brask/server/http/grpc.h"
#include "otlp/proto_builder.h"
#include "server/http2_client.h"
#include "server/live_server.h"

namespace brask::server {
namespace {

using nlohmann::json;
using otlp::test::ProtoSpan;
using test_support::Http2Client;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The trace id is 16 bytes of 0x11 (see agent_batch), so its hex form, 32 "1" characters, is the
// session id that the receiver creates.
constexpr std::string_view kTrace = "11111111111111111111111111111111";

// Each header in `extra_headers` must end with CRLF of its own, because it is spliced in right
// before Content-Length.
std::string post_traces(test_support::LiveServer& live, const std::string& body,
                        const std::string& extra_headers = "") {
  return live.send_raw(
      "POST /v1/traces HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/x-protobuf\r\n" +
      extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Letters that gzip cannot shrink much, so that a compressed body stays long.
std::string noise(std::size_t size) {
  // A fixed seed makes the noise the same on every run, so the compressed sizes that the tests
  // rely on stay stable.
  std::minstd_rand draw(7);
  std::string text(size, 'a');
  for (auto& c : text) c = static_cast<char>('a' + draw() % 26);
  return text;
}

// A root agent span with one tool call under it, the tool's span first (as exporters send).
// `padding` makes the tool's arguments longer.
std::string agent_batch(std::size_t padding = 0) {
  // The tool span's parent is the root's span id (0x01 bytes), and its interval of 2e9 to 3e9 lies
  // inside the root's interval of 1e9 to 4e9.
  ProtoSpan tool;
  tool.trace_id = std::string(16, '\x11');
  tool.span_id = std::string(8, '\x02');
  tool.parent_span_id = std::string(8, '\x01');
  tool.start = 2'000'000'000;
  tool.end = 3'000'000'000;
  tool.string_attributes = {
      {"gen_ai.operation.name", "execute_tool"},
      {"gen_ai.tool.name", "read_file"},
      {"gen_ai.tool.call.arguments", R"({"path":"a.txt","note":")" + noise(padding) + "\"}"}};
  ProtoSpan root;
  root.trace_id = tool.trace_id;
  root.span_id = std::string(8, '\x01');
  root.name = "invoke_agent reader";
  root.start = 1'000'000'000;
  root.end = 4'000'000'000;
  root.string_attributes = {{"gen_ai.operation.name", "invoke_agent"},
                            {"gen_ai.agent.name", "reader"}};
  // The tool span is listed before the root, so the receiver must accept a child whose parent
  // arrives later in the same batch.
  return otlp::test::request_bytes(std::vector<ProtoSpan>{tool, root});
}

// Reads the event types of the trace's session in the order the events endpoint returns them.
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
  // The body after the head must be empty: the encoded answer carries no partial-success part.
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

// A max_batches of 0 is used here to put the receiver in its overloaded state from the very first
// batch.
TEST(OtlpRoute, AnOverloadedReceiverAsksForARetryAndAppliesNothing) {
  ServerOptions options;
  options.otlp.max_batches = 0;
  test_support::LiveServer live(options);
  const auto answer = post_traces(live, agent_batch());
  EXPECT_EQ(test_support::LiveServer::status_of(answer), 503U) << answer;
  EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
  // A total of zero sessions shows that the refused batch created nothing.
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 0);
}

TEST(OtlpRoute, BodiesThatDoNotDecodeAreRefusedInTheirOwnEncoding) {
  test_support::LiveServer live;
  // Forty bytes cut from a valid batch leave a protobuf that does not decode; the refusal stays in
  // protobuf.
  const auto cut = agent_batch().substr(0, 40);
  const auto answer = post_traces(live, cut);
  EXPECT_EQ(test_support::LiveServer::status_of(answer), 400U) << answer;
  EXPECT_NE(answer.find("Content-Type: application/x-protobuf"), std::string::npos) << answer;
  // 40 << 20 is 41,943,040 zero bytes, which gzip shrinks to a small body, so the 413 comes from
  // the decompressed size; only the head of the answer is printed on failure.
  const auto bomb = post_traces(live, otlp::gzip(std::string(std::size_t{40} << 20, '\0')),
                                "Content-Encoding: gzip\r\n");
  EXPECT_EQ(test_support::LiveServer::status_of(bomb), 413U) << bomb.substr(0, 200);
  // A JSON body is refused in JSON, with a "code" member of 3 in its body.
  const auto json_refusal = live.exchange("POST", "/v1/traces", R"({"resourceSpans":{}})");
  EXPECT_EQ(test_support::LiveServer::status_of(json_refusal), 400U);
  EXPECT_EQ(test_support::LiveServer::body_of(json_refusal).at("code"), 3);
  EXPECT_EQ(
      test_support::LiveServer::status_of(live.exchange("POST", "/v1/traces", "x", "text/plain")),
      415U);
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 0);
}

// The full gRPC method path of the OTLP trace export; the refusal cases also use a different
// service's path.
constexpr std::string_view kExport = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// One gRPC call over HTTP/2 with prior knowledge, as gRPC exporters make it; its answer, whose
// headers include the trailers.
Http2Client::Answer grpc_call(test_support::LiveServer& live, const std::string& body,
                              Headers headers = {}, std::string_view path = kExport) {
  // Each call opens its own connection and HTTP/2 client, so no state is carried from one case to
  // the next.
  Http2Client client(live.connect());
  // The gRPC headers are put before the caller's, so the caller adds headers such as grpc-encoding
  // or authorization without repeating these.
  headers.insert(headers.begin(), {{"content-type", "application/grpc"}, {"te", "trailers"}});
  const auto id = client.request("POST", std::string(path), body, std::move(headers));
  EXPECT_TRUE(client.wait_answer(id));
  return client.answer(id);
}

// "<absent>" cannot equal any real status, so a missing trailer fails the comparison and shows up
// in the message.
std::string grpc_status(const Http2Client::Answer& answer) {
  const auto found = answer.headers.find("grpc-status");
  return found == answer.headers.end() ? "<absent>" : found->second;
}

TEST(OtlpGrpc, AnExportCallInManyFramesBecomesTheSessionAndIsAnsweredWithTrailers) {
  test_support::LiveServer live;
  // Long enough to come in several DATA frames, gzip and flagged so.
  const auto packed = otlp::gzip(agent_batch(64 * 1024));
  auto framed = http::grpc::frame(packed);
  // Byte 0 of a gRPC length-prefixed message is its compressed flag; setting it to 1 marks the
  // payload as compressed, matching grpc-encoding: gzip.
  framed[0] = '\x01';
  ASSERT_GT(framed.size(), 16U * 1024);
  const auto answer = grpc_call(live, framed, {{"grpc-encoding", "gzip"}});
  EXPECT_EQ(answer.status, 200U);
  EXPECT_EQ(answer.headers.at("content-type"), "application/grpc");
  EXPECT_EQ(grpc_status(answer), "0");
  // An empty response message is still framed, as its five-byte prefix with length zero.
  EXPECT_EQ(answer.body, http::grpc::frame(""));  // full success: an empty response message
  const std::vector<std::string> expected = {"started", "tool_call_start", "tool_call_end",
                                             "output_complete", "completed"};
  EXPECT_EQ(event_types(live), expected);
  // Sent again, uncompressed: a retry, applied once.
  EXPECT_EQ(grpc_status(grpc_call(live, http::grpc::frame(agent_batch(64 * 1024)))), "0");
  EXPECT_EQ(event_types(live), expected);
}

TEST(OtlpGrpc, RefusedCallsGetTheirStatusAndApplyNothing) {
  test_support::LiveServer live;
  const auto batch = agent_batch();
  auto flagged = http::grpc::frame(batch);
  flagged[0] = '\x01';
  // Statuses are standard gRPC codes: 12 UNIMPLEMENTED, 3 INVALID_ARGUMENT, 13 INTERNAL, 8
  // RESOURCE_EXHAUSTED. The last case frames 2 << 20 bytes (2 MiB) of 'x' uncompressed, so the
  // body's own size gives the 8.
  const struct Case {
    const char* name;
    std::string body;
    Headers headers;
    std::string_view path;
    std::string status;
  } cases[] = {
      {"another method",
       http::grpc::frame(batch),
       {},
       "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
       "12"},
      {"a message that is not protobuf",
       http::grpc::frame("{\"resourceSpans\":[]}"),
       {},
       kExport,
       "3"},
      {"a message cut short", http::grpc::frame(batch).substr(0, 30), {}, kExport, "3"},
      {"a protobuf cut short", http::grpc::frame(batch.substr(0, 40)), {}, kExport, "3"},
      {"no message", "", {}, kExport, "3"},
      {"compressed without an encoding", flagged, {}, kExport, "13"},
      {"an unknown encoding", flagged, {{"grpc-encoding", "snappy"}}, kExport, "12"},
      {"flagged gzip but not gzip", flagged, {{"grpc-encoding", "gzip"}}, kExport, "3"},
      {"a gzip bomb",
       [] {
         // The same 40 MiB of zeros as the HTTP test, framed with the compressed flag set, so only
         // decompressing it goes past the limit.
         auto bomb = http::grpc::frame(otlp::gzip(std::string(std::size_t{40} << 20, '\0')));
         bomb[0] = '\x01';
         return bomb;
       }(),
       {{"grpc-encoding", "gzip"}},
       kExport,
       "8"},
      {"a body over the server's limit",
       http::grpc::frame(std::string(std::size_t{2} << 20, 'x')),
       {},
       kExport,
       "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = grpc_call(live, c.body, c.headers, c.path);
    // The HTTP status is 200 even for refusals; the outcome is carried by grpc-status in the
    // trailers, and every refusal must also carry a grpc-message.
    EXPECT_EQ(answer.status, 200U);
    EXPECT_EQ(answer.headers["content-type"], "application/grpc");
    EXPECT_EQ(grpc_status(answer), c.status);
    EXPECT_FALSE(answer.headers["grpc-message"].empty());
    EXPECT_EQ(answer.body, "");
  }
  // Checked after all cases: none of the refused calls may have created a session.
  EXPECT_EQ(live.get_json("/api/v1/sessions").at("total"), 0);
}

TEST(OtlpGrpc, AnOverloadedOrGuardedReceiverAnswersWhatExportersActOn) {
  // With max_batches at 0 the gRPC path answers 14 (UNAVAILABLE), the status that makes exporters
  // try the batch again.
  ServerOptions busy;
  busy.otlp.max_batches = 0;
  test_support::LiveServer overloaded(busy);
  // UNAVAILABLE: gRPC exporters send the batch again later.
  EXPECT_EQ(grpc_status(grpc_call(overloaded, http::grpc::frame(agent_batch()))), "14");
  EXPECT_EQ(overloaded.get_json("/api/v1/sessions").at("total"), 0);

  ServerOptions guarded;
  // A server with an access token; a call without an authorization header gets 16
  // (UNAUTHENTICATED), and a Bearer header with the same token gets 0.
  const std::string token(32, 'k');
  guarded.access.token = token;
  test_support::LiveServer live(guarded);
  auto bare = grpc_call(live, http::grpc::frame(agent_batch()));
  EXPECT_EQ(grpc_status(bare), "16");
  EXPECT_TRUE(bare.headers["grpc-message"].starts_with("Authentication required"));
  const auto signed_in =
      grpc_call(live, http::grpc::frame(agent_batch()), {{"authorization", "Bearer " + token}});
  EXPECT_EQ(grpc_status(signed_in), "0");
}

}  // namespace
}  // namespace brask::server
