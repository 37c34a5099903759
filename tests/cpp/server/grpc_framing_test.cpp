// gRPC's framing read and written without a server: length-prefixed messages taken apart, the
// refusals of bodies that are not whole messages, and HTTP answers turned into gRPC statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brask/server/http/grpc.h"

namespace brask::server::http::grpc {
namespace {

using namespace std::string_literals;

// The first byte of a frame is its compression flag, so setting it to 1 marks the same payload as
// compressed.
std::string compressed_frame(const std::string& payload) {
  auto framed = frame(payload);
  framed[0] = '\x01';
  return framed;
}

TEST(GrpcFraming, SplitsWholeMessagesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<bool, std::string>> messages;  // (compressed, payload) when read
    // A case left at Code::ok is expected to split, and its messages list gives what comes out.
    Code refusal = Code::ok;                             // when refused
  };
  const std::vector<Case> cases = {
      {"no message", "", {}},
      {"one", frame("abc"), {{false, "abc"}}},
      {"several, one empty, one compressed",
       frame("a") + frame("") + compressed_frame("zz"),
       {{false, "a"}, {false, ""}, {true, "zz"}}},
      {"a message past 255 bytes", frame(std::string(300, 'x')), {{false, std::string(300, 'x')}}},
      {"prefix cut short", "\0\0\0"s, {}, Code::invalid_argument},
      {"payload cut short", "\0\0\0\0\x05"s + "ab", {}, Code::invalid_argument},
      {"a whole message, then a cut one", frame("a") + "\0\0"s, {}, Code::invalid_argument},
      {"flag neither 0 nor 1", "\x02\0\0\0\0"s, {}, Code::invalid_argument},
      // Refused on its declared length, before its bytes would be waited for.
      {"declared past the limit", "\0\x01\0\0\0"s + "x", {}, Code::resource_exhausted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 1024 is the per-message limit: the last case declares length 0x01000000, or 16777216, and is
    // refused before any of those bytes arrive.
    const auto split = split_messages(c.body, 1024);
    if (c.refusal != Code::ok) {
      ASSERT_FALSE(split.has_value());
      EXPECT_EQ(split.error().code, c.refusal);
      EXPECT_FALSE(split.error().message.empty());
      continue;
    }
    ASSERT_TRUE(split.has_value()) << split.error().message;
    std::vector<std::pair<bool, std::string>> got;
    // Each message becomes a (compressed, payload) pair so the whole result compares against the
    // table in one step.
    for (const auto& message : *split) got.emplace_back(message.compressed, message.payload);
    EXPECT_EQ(got, c.messages);
  }
}

// A missing trailer returns "<absent>", so the comparison fails with a readable value instead of
// matching an empty string.
std::string trailer(const Response& response, std::string_view name) {
  for (const auto& [key, value] : response.trailers) {
    if (key == name) return value;
  }
  return "<absent>";
}

TEST(GrpcFraming, AnswersCarryTheirStatusAfterTheMessage) {
  const auto ok = success("\x08\x01");
  EXPECT_EQ(ok.status, 200U);
  EXPECT_EQ(ok.content_type, "application/grpc");
  // The frame is a flag byte of 0, a four-byte big-endian length of 2, then the two payload bytes.
  EXPECT_EQ(ok.body, "\0\0\0\0\x02\x08\x01"s);
  EXPECT_EQ(trailer(ok, "grpc-status"), "0");

  // grpc-message is percent-encoded: a client's text cannot break the field.
  const auto failed = failure(Code::invalid_argument, "bad 100%\r\nx: é");
  EXPECT_EQ(failed.body, "");
  // A failure has no message body; invalid_argument is sent as grpc-status 3.
  EXPECT_EQ(trailer(failed, "grpc-status"), "3");
  EXPECT_EQ(trailer(failed, "grpc-message"), "bad 100%25%0D%0Ax: %C3%A9");
}

// from_http turns every HTTP answer into an HTTP 200 gRPC answer. The status is mapped 401→16,
// 421→7, 413→8, 503→14 and 500→13, and the message is taken from the JSON "error" member or the
// text body.
TEST(GrpcFraming, HttpRefusalsBecomeTheStatusesGrpcClientsRead) {
  struct Case {
    Response http;
    std::string status;
    std::string message;
  };
  auto busy = Response::text(503, "busy");
  busy.headers.emplace_back("Retry-After", "1");
  const std::vector<Case> cases = {
      {Response::json({{"error", "Authentication required"}}, 401), "16",
       "Authentication required"},
      {Response::json({{"error", "Host not allowed"}}, 421), "7", "Host not allowed"},
      {Response::text(413, "Request body too large"), "8", "Request body too large"},
      {busy, "14", "busy"},
      {Response::text(500, "Internal Server Error"), "13", "Internal Server Error"},
      {failure(Code::unimplemented, "nope"), "12", "nope"},  // already gRPC: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http.status);
    const auto answer = from_http(c.http);
    EXPECT_EQ(answer.status, 200U);
    EXPECT_EQ(answer.content_type, "application/grpc");
    EXPECT_EQ(trailer(answer, "grpc-status"), c.status);
    EXPECT_EQ(trailer(answer, "grpc-message"), c.message);
  }
  // Extra headers such as Retry-After are carried over to the gRPC answer unchanged.
  EXPECT_EQ(from_http(busy).headers, busy.headers);
}

}  // namespace
}  // namespace brask::server::http::grpc
