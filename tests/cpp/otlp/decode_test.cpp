// The two decoders of export requests: what an exporter sends reads the same in either encoding,
// and every malformed body is refused whole.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <protozero/pbf_reader.hpp>

#include "brask/otlp/decode.h"
#include "brask/otlp/gzip.h"
#include "brask/otlp/response.h"
#include "otlp/proto_builder.h"

namespace brask::otlp {
namespace {

using nlohmann::json;
using test::ProtoSpan;

// Reads a fixture whole from the directory named by BRASK_OTLP_FIXTURES; binary mode keeps its
// bytes exactly as stored.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(BRASK_OTLP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ids come out as lower-case hex, two digits per byte: 8 bytes of 0x02 read as "0202020202020202".
// The trace id, span id, times, service name and status message checked here are not set on tool,
// so they come from ProtoSpan and request_bytes; status code 2 reads as Error.
TEST(OtlpProtobuf, ReadsSpansWithTheirResourceAttributesAndStatus) {
  ProtoSpan tool;
  tool.parent_span_id = std::string(8, '\x02');
  tool.name = "execute_tool search";
  tool.string_attributes = {{"gen_ai.tool.name", "search"}};
  tool.int_attributes = {{"gen_ai.usage.input_tokens", -3}};
  tool.status_code = 2;
  tool.exception_message = "timed out";
  const auto batch = decode_protobuf(test::request_bytes({tool}));
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->spans.size(), 1U);
  ASSERT_EQ(batch->resources.size(), 1U);
  EXPECT_EQ(*find_attribute(batch->resources[0], "service.name"), "svc");
  const auto& span = batch->spans[0];
  EXPECT_EQ(span.trace_id, "5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b");
  EXPECT_EQ(span.span_id, "0101010101010101");
  EXPECT_EQ(span.parent_span_id, "0202020202020202");
  EXPECT_FALSE(span.is_root());
  EXPECT_EQ(span.name, "execute_tool search");
  EXPECT_EQ(span.start_unix_nano, 1'000U);
  EXPECT_EQ(span.end_unix_nano, 2'000U);
  EXPECT_EQ(*find_attribute(span.attributes, "gen_ai.tool.name"), "search");
  EXPECT_EQ(*find_attribute(span.attributes, "gen_ai.usage.input_tokens"), -3);
  EXPECT_EQ(span.status, StatusCode::Error);
  EXPECT_EQ(span.status_message, "status message");
  ASSERT_EQ(span.events.size(), 1U);
  EXPECT_EQ(span.events[0].name, "exception");
  EXPECT_EQ(*find_attribute(span.events[0].attributes, "exception.message"), "timed out");
}

TEST(OtlpProtobuf, NestedValuesReadAsJsonAndAnEmptyBodyIsAnEmptyBatch) {
  std::string span;
  {
    // Field 1 is the 16-byte trace id, field 2 the 8-byte span id and field 9 an attribute; each
    // nested pbf_writer finishes its length when it leaves scope, so the block must close before
    // span is decoded.
    protozero::pbf_writer writer(span);
    writer.add_bytes(1, std::string(16, '\x11'));
    writer.add_bytes(2, std::string(8, '\x22'));
    protozero::pbf_writer kv(writer, 9);
    kv.add_string(1, "tool.parameters");
    protozero::pbf_writer any(kv, 2);
    protozero::pbf_writer list(any, 6);  // kvlist_value
    {
      protozero::pbf_writer member(list, 1);
      member.add_string(1, "flags");
      protozero::pbf_writer value(member, 2);
      protozero::pbf_writer array(value, 5);  // array_value
      {
        // The three items use AnyValue fields 2, 4 and 7 (bool, double, bytes), and the bytes come
        // back as the hex text "01ff".
        protozero::pbf_writer item(array, 1);
        item.add_bool(2, true);
      }
      {
        protozero::pbf_writer item(array, 1);
        item.add_double(4, 0.5);
      }
      {
        protozero::pbf_writer item(array, 1);
        item.add_bytes(7, "\x01\xff");
      }
    }
  }
  const auto batch = decode_protobuf(test::request_bytes(std::vector<std::string>{span}));
  ASSERT_TRUE(batch) << batch.error().message;
  EXPECT_EQ(*find_attribute(batch->spans.at(0).attributes, "tool.parameters"),
            json::parse(R"({"flags": [true, 0.5, "01ff"]})"));

  // A protobuf message with no fields is valid, so an empty body is an empty batch, not an error.
  const auto empty = decode_protobuf("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->spans.empty());
}

// Wraps the string "leaf" in depth array values (AnyValue field 5, items in field 1) and sets it
// as the span's "deep" attribute; each inner block closes its level before that level becomes the
// next one's content.
std::string nested_values(int depth) {
  std::string value;
  protozero::pbf_writer(value).add_string(1, "leaf");
  for (int i = 0; i < depth; ++i) {
    std::string array;
    {
      protozero::pbf_writer writer(array);
      protozero::pbf_writer inner(writer, 5);
      inner.add_message(1, value);
    }
    value = std::move(array);
  }
  std::string span;
  protozero::pbf_writer writer(span);
  writer.add_bytes(1, std::string(16, '\x11'));
  writer.add_bytes(2, std::string(8, '\x22'));
  protozero::pbf_writer kv(writer, 9);
  kv.add_string(1, "deep");
  kv.add_message(2, value);
  return span;
}

// Each body is wrong in one way and must be refused whole: ids must be exactly 16 and 8
// length-delimited bytes, a request cut 3 bytes short leaves a field unfinished, and JSON text is
// not protobuf.
TEST(OtlpProtobuf, RefusesMalformedBodies) {
  const auto good = test::request_bytes(std::vector<ProtoSpan>{ProtoSpan{}});
  ProtoSpan short_trace;
  short_trace.trace_id = std::string(15, '\x01');
  ProtoSpan long_span;
  long_span.span_id = std::string(9, '\x01');
  std::string wrong_wire;  // trace_id sent as a varint
  {
    protozero::pbf_writer writer(wrong_wire);
    writer.add_uint64(1, 7);
  }
  // The tag byte 0x02 is field 0 with wire type 2, then a zero length; protobuf field numbers
  // start at 1.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"cut short", good.substr(0, good.size() - 3)},
      {"trace id of 15 bytes", test::request_bytes(std::vector<ProtoSpan>{short_trace})},
      {"span id of 9 bytes", test::request_bytes(std::vector<ProtoSpan>{long_span})},
      {"id with the wrong wire type", test::request_bytes(std::vector<std::string>{wrong_wire})},
      {"values nested too deep", test::request_bytes(std::vector<std::string>{nested_values(40)})},
      {"field number zero", std::string("\x02\x00", 2)},
      {"text", "{\"resourceSpans\": []}"},
  };
  for (const auto& [what, body] : cases) {
    EXPECT_FALSE(decode_protobuf(body)) << what;
  }
  // Ten levels still decode, so only deeper nesting is refused.
  EXPECT_TRUE(decode_protobuf(test::request_bytes(std::vector<std::string>{nested_values(10)})));
}

// The fixture spells ids in upper-case hex and 64-bit numbers as strings or numbers, yet they read
// back as the protobuf decoder gives them; tool.resource indexes batch->resources.
TEST(OtlpJson, ReadsTheFixtureAsTheProtobufDecoderWould) {
  const auto batch = decode_json(fixture("genai_trace.json"));
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->spans.size(), 3U);
  const auto& tool = batch->spans[0];
  // Upper-case hex reads as the same id.
  EXPECT_EQ(tool.trace_id, "5b8efff798038103d269b633813fc60c");
  EXPECT_EQ(tool.span_id, "0000000000000a02");
  EXPECT_EQ(tool.parent_span_id, "0000000000000a01");
  // 64-bit integers as text or as numbers.
  EXPECT_EQ(tool.start_unix_nano, 1765670400200000000U);
  EXPECT_EQ(tool.end_unix_nano, 1765670400300000000U);
  EXPECT_EQ(*find_attribute(batch->spans[1].attributes, "gen_ai.usage.input_tokens"), 1200);
  EXPECT_EQ(*find_attribute(batch->spans[1].attributes, "gen_ai.usage.output_tokens"), 85);
  EXPECT_TRUE(batch->spans[2].is_root());
  EXPECT_EQ(batch->spans[2].status, StatusCode::Ok);
  EXPECT_EQ(*find_attribute(batch->resources.at(tool.resource), "service.name"), "travel-desk");
}

TEST(OtlpJson, RefusesBodiesThatDoNotFitTheMapping) {
  // Puts the given members into the single span of a request nested as resourceSpans, scopeSpans,
  // spans.
  const auto span_with = [](const std::string& members) {
    return R"({"resourceSpans":[{"scopeSpans":[{"spans":[{)" + members + "}]}]}]}";
  };
  // Ids must be hex, so base64 and the 4-digit span id fail; 99999999999999999999 exceeds any
  // 64-bit integer, and times must be non-negative integers.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"not JSON", "{\"resourceSpans\": ["},
      {"not an object", "[]"},
      {"base64 trace id", span_with(R"("traceId":"W47/95gDgQPSabYzgT/GDA==")")},
      {"short span id", span_with(R"("spanId":"0a02")")},
      {"non-hex span id", span_with(R"("spanId":"000000000000zz02")")},
      {"time as a word", span_with(R"("startTimeUnixNano":"soon")")},
      {"negative time", span_with(R"("endTimeUnixNano":-1)")},
      {"attributes not an array", span_with(R"("attributes":{"a":1})")},
      {"int value past 64 bits",
       span_with(R"("attributes":[{"key":"n","value":{"intValue":"99999999999999999999"}}])")},
      {"resourceSpans not an array", R"({"resourceSpans":{}})"},
  };
  for (const auto& [what, body] : cases) {
    EXPECT_FALSE(decode_json(body)) << what;
  }
  // Unknown members and nulls are no error; an empty request is an empty batch.
  const auto lenient = decode_json(span_with(R"("traceId":null,"newMember":[1,2])"));
  ASSERT_TRUE(lenient) << lenient.error().message;
  EXPECT_EQ(lenient->spans.size(), 1U);
  EXPECT_TRUE(decode_json("{}"));
}

// 100,000 repeated bytes pack below 1,000, so a small body can inflate far past its size; a limit
// of 50,000 stops that with TooLarge, and a stream cut in half reports NotGzip.
TEST(OtlpGzip, InflatesWithinTheLimitAndStopsABomb) {
  const std::string text(100'000, 'x');
  const auto packed = gzip(text);
  ASSERT_LT(packed.size(), 1'000U);
  EXPECT_EQ(gunzip(packed).value(), text);
  // Two members one after the other read as their texts joined.
  EXPECT_EQ(gunzip(gzip("ab") + gzip("cd")).value(), "abcd");

  const auto bomb = gunzip(packed, 50'000);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().failure, InflateFailure::TooLarge);

  const auto cut = gunzip(packed.substr(0, packed.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().failure, InflateFailure::NotGzip);
  EXPECT_FALSE(gunzip("plain text, no gzip header"));
}

// Nothing rejected gives an empty protobuf body and "{}"; with rejections JSON writes
// rejectedSpans as the string "2", as the JSON mapping writes 64-bit integers, and the protobuf
// form is read back field by field.
TEST(OtlpResponse, PartialSuccessOnlyWhenSpansWereRejected) {
  EXPECT_EQ(response_protobuf({}), "");
  EXPECT_EQ(response_json({}), "{}");
  const ExportResult partial{2, "2 span(s) refused: no trace id or span id"};
  EXPECT_EQ(json::parse(response_json(partial)),
            json::parse(R"({"partialSuccess":{"rejectedSpans":"2",
                "errorMessage":"2 span(s) refused: no trace id or span id"}})"));
  // partial_success (1) { rejected_spans (1) = 2, error_message (2) }
  const auto bytes = response_protobuf(partial);
  protozero::pbf_reader response(bytes);
  ASSERT_TRUE(response.next(1));
  auto inner = response.get_message();
  ASSERT_TRUE(inner.next(1));
  EXPECT_EQ(inner.get_int64(), 2);
  ASSERT_TRUE(inner.next(2));
  EXPECT_EQ(inner.get_string(), partial.error_message);
}

}  // namespace
}  // namespace brask::otlp
