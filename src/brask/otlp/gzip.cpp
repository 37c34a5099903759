/*
 * Inflates gzip request bodies under a size cap and deflates answers, both through zlib's
 * z_stream. gunzip feeds the whole input at once and drains the output 64 KiB at a time into a
 * string, refusing with TooLarge before appending a chunk that would pass the limit. Several gzip
 * members in a row are inflated in turn. gzip compresses in a single Z_FINISH call into a buffer
 * sized by deflateBound.
 */
#include "brask/otlp/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "brask/otlp/texts.h"

namespace brask::otlp {
namespace {

constexpr int kGzipWindow = 15 + 16;  // zlib's window bits with its gzip wrapper
constexpr std::size_t kChunk = 64 * 1024;

std::unexpected<InflateError> not_gzip(const char* detail) {
  return std::unexpected(
      InflateError{InflateFailure::NotGzip, std::string(texts::kBadGzip) + (detail ? detail : "")});
}

}  // namespace

std::expected<std::string, InflateError> gunzip(std::string_view data, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindow) != Z_OK) return not_gzip(stream.msg);
  std::string out;
  std::array<unsigned char, kChunk> chunk{};
  // zlib does not change its input; its interface is older than const.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  for (;;) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    // Any other status leaves the loop and ends as NotGzip below.
    if (status != Z_OK && status != Z_STREAM_END) break;
    const auto made = chunk.size() - stream.avail_out;
    // Checked before appending, so `out` never holds more than `limit` bytes; with a limit of 100
    // and 90 bytes so far, a 20-byte chunk is refused.
    if (out.size() + made > limit) {
      inflateEnd(&stream);
      return std::unexpected(InflateError{InflateFailure::TooLarge,
                                          fmt::format(fmt::runtime(texts::kTooLarge), limit)});
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), made);
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // Another member follows (gzip allows several streams one after the other).
      if (inflateReset(&stream) != Z_OK) break;
      continue;
    }
    if (made == 0 && stream.avail_in == 0) {
      status = Z_BUF_ERROR;  // the input ended inside the stream
      break;
    }
  }
  // Read before inflateEnd ends the stream's state.
  const char* message = stream.msg;
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return not_gzip(message != nullptr ? message : "truncated");
  return out;
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  // A buffer of deflateBound's size lets one Z_FINISH call write the whole stream; the string is
  // then cut to what was actually written.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace brask::otlp
