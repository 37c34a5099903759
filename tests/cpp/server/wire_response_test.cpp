// An answer as written on an HTTP/1.1 connection, read back by a real HTTP parser.
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "brask/server/http/exchange.h"

namespace {

namespace bhttp = boost::beast::http;
using brask::server::http::Response;
using brask::server::http::wire_response;

struct Case {
  const char* name;
  unsigned version;
  bool keep_alive;
  bool head_only;
  const char* connection;  // the Connection field a client must see ("" for none)
};

TEST(WireResponse, ParsesBackWithItsFieldsLengthAndConnection) {
  Response response = Response::text(413, "Request body too large");
  response.headers.emplace_back("access-control-allow-origin", "*");
  response.headers.emplace_back("allow", "GET, POST");
  const Case cases[] = {
      {"1.1 keep-alive", 11, true, false, ""},
      {"1.1 closing", 11, false, false, "close"},
      {"1.0 keep-alive", 10, true, false, "keep-alive"},
      {"1.0 closing", 10, false, false, ""},
      {"HEAD", 11, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = wire_response(response, c.version, c.keep_alive, c.head_only);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(c.head_only);  // a HEAD answer has a length but no body
    parser.eager(true);        // the head and the body in one put
    boost::beast::error_code ec;
    const auto used = parser.put(boost::asio::buffer(wire), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    EXPECT_EQ(used, wire.size());  // nothing after the answer
    const auto& got = parser.get();
    EXPECT_EQ(got.result_int(), 413U);
    EXPECT_EQ(got.version(), c.version);
    EXPECT_EQ(got.reason(), "Payload Too Large");
    EXPECT_EQ(got[bhttp::field::content_type], response.content_type);
    EXPECT_EQ(got["access-control-allow-origin"], "*");
    EXPECT_EQ(got["allow"], "GET, POST");
    EXPECT_EQ(got[bhttp::field::content_length], std::to_string(response.body.size()));
    EXPECT_EQ(got[bhttp::field::connection], c.connection);
    EXPECT_EQ(got.keep_alive(), c.keep_alive);
    EXPECT_EQ(got.body(), c.head_only ? "" : response.body);
  }
}

TEST(WireResponse, EmptyBodyHasLengthZero) {
  Response response;
  const std::string wire = wire_response(response, 11, true, false);
  EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
