#include "site/http/decoding.h"

// Input is handed to zlib as const bytes.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>

namespace {

// As many as libcurl 7.88 takes (it refuses a reply that names more, as the header arrives); no
// server in front of a web service applies more than one.
constexpr std::size_t kMostCodings = 5;
// zlib's window sizes as inflateInit2 takes them: gzip's wrapper only, zlib's only, or none.
constexpr int kGzipBits = 16 + MAX_WBITS;
constexpr int kZlibBits = MAX_WBITS;
constexpr int kRawBits = -MAX_WBITS;
// zlib counts bytes in uInt: longer input goes in slices.
constexpr std::size_t kSlice = std::size_t{1} << 20;
constexpr std::size_t kOutBytes = std::size_t{16} << 10;

struct InflateEnd {
  void operator()(z_stream* stream) const noexcept {
    inflateEnd(stream);
    delete stream;
  }
};
// zlib's state points back at its z_stream, so the stream stays where it was made.
using Inflater = std::unique_ptr<z_stream, InflateEnd>;

// A stream that inflates with `windowBits`; null when zlib cannot start it (out of memory).
Inflater startInflate(int windowBits) {
  auto stream = std::make_unique<z_stream>();  // zeroed: zlib's own allocator
  if (inflateInit2(stream.get(), windowBits) != Z_OK) return nullptr;
  return Inflater(stream.release());
}

// HTTP's "deflate" is the zlib format, but some servers send the bare deflate data: the first two
// bytes tell them apart, as zlib's header is a compression method of 8, a window of at most 32 KiB,
// and a check that makes the two bytes a multiple of 31.
bool zlibHeader(std::string_view head) {
  const auto cmf = static_cast<unsigned char>(head[0]);
  const auto flg = static_cast<unsigned char>(head[1]);
  return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool sameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    return lower(x) == lower(y);
  });
}

// `body` grown by `data` unless that passes `limit`. Room for the largest body accepted is taken
// once: only the pages written are ever touched, and a body that grew by doubling would for a
// moment hold its old and its new buffer, past the limit.
bool appendWithin(std::string& body, std::string_view data, std::size_t limit) {
  if (data.size() > limit - std::min(limit, body.size())) return false;
  if (body.capacity() < limit) body.reserve(limit);
  body.append(data);
  return true;
}

}  // namespace

std::string_view codingName(ContentCoding coding) { return coding == ContentCoding::gzip ? "gzip" : "deflate"; }

std::expected<std::vector<ContentCoding>, std::string> contentCodings(std::span<const std::string_view> values) {
  std::vector<ContentCoding> codings;
  std::string whole;
  for (const std::string_view value : values) {
    whole += whole.empty() ? "" : ", ";
    whole += trimmed(value);
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const std::string_view name = trimmed(value.substr(start, comma - start));
      start = comma + 1;
      if (name.empty() || sameLetters(name, "identity")) continue;
      // RFC 9110 has a recipient take "x-gzip" for "gzip".
      if (sameLetters(name, "gzip") || sameLetters(name, "x-gzip")) {
        codings.push_back(ContentCoding::gzip);
      } else if (sameLetters(name, "deflate")) {
        codings.push_back(ContentCoding::deflate);
      } else {
        return std::unexpected(std::string(name));
      }
    }
  }
  if (codings.size() > kMostCodings) return std::unexpected(whole);
  return codings;
}

struct BodyDecoder::Stage {
  explicit Stage(ContentCoding c) : coding(c) {}
  ContentCoding coding;
  Inflater stream;   // made on the stream's first bytes
  std::string head;  // deflate: its first bytes, until two say which format it is
  bool fed = false;  // a byte of the stream arrived
  bool ended = false;
  std::array<unsigned char, kOutBytes> out{};
};

BodyDecoder::BodyDecoder() = default;

BodyDecoder::BodyDecoder(std::span<const ContentCoding> codings) {
  stages_.reserve(codings.size());
  for (auto at = codings.rbegin(); at != codings.rend(); ++at) stages_.push_back(std::make_unique<Stage>(*at));
}

BodyDecoder::~BodyDecoder() = default;
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;

std::optional<DecodeError> BodyDecoder::feed(std::string_view encoded, std::string& body, std::size_t limit) {
  return pass(0, encoded, body, limit);
}

// Bytes for the stream of stage `at` (past the last stage: the body itself).
std::optional<DecodeError> BodyDecoder::pass(std::size_t at, std::string_view in, std::string& body,
                                             std::size_t limit) {
  if (at == stages_.size()) {
    if (appendWithin(body, in, limit)) return std::nullopt;
    return DecodeError{DecodeError::Fault::tooLarge, stages_.empty() ? ContentCoding::gzip : stages_.back()->coding};
  }
  Stage& stage = *stages_[at];
  if (in.empty()) return std::nullopt;
  stage.fed = true;
  if (stage.stream) return inflateThrough(at, in, body, limit);
  int windowBits = kGzipBits;
  if (stage.coding == ContentCoding::deflate) {
    const std::size_t take = std::min(in.size(), 2 - stage.head.size());
    stage.head.append(in.substr(0, take));
    in.remove_prefix(take);
    if (stage.head.size() < 2) return std::nullopt;
    windowBits = zlibHeader(stage.head) ? kZlibBits : kRawBits;
  }
  stage.stream = startInflate(windowBits);
  if (!stage.stream) return DecodeError{DecodeError::Fault::outOfMemory, stage.coding};
  if (!stage.head.empty()) {
    if (std::optional<DecodeError> failed = inflateThrough(at, stage.head, body, limit)) return failed;
  }
  return inflateThrough(at, in, body, limit);
}

// Runs `in` through the started stream of stage `at`, handing what comes out to the next stage.
std::optional<DecodeError> BodyDecoder::inflateThrough(std::size_t at, std::string_view in, std::string& body,
                                                       std::size_t limit) {
  Stage& stage = *stages_[at];
  z_stream& z = *stage.stream;
  for (;;) {
    if (stage.ended) {
      if (in.empty()) return std::nullopt;
      return DecodeError{DecodeError::Fault::pastEnd, stage.coding};
    }
    const std::size_t slice = std::min(in.size(), kSlice);
    z.next_in = reinterpret_cast<const Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(slice);
    z.next_out = stage.out.data();
    z.avail_out = static_cast<uInt>(stage.out.size());
    const int code = inflate(&z, Z_NO_FLUSH);
    const std::size_t used = slice - z.avail_in;
    const std::size_t made = stage.out.size() - z.avail_out;
    in.remove_prefix(used);
    // What came out before a fault goes on first, so that the fault found is the same whatever the
    // pieces the body arrived in.
    if (made > 0) {
      const std::string_view out(reinterpret_cast<const char*>(stage.out.data()), made);
      if (std::optional<DecodeError> failed = pass(at + 1, out, body, limit)) return failed;
    }
    if (code == Z_MEM_ERROR) return DecodeError{DecodeError::Fault::outOfMemory, stage.coding};
    // Z_DATA_ERROR (a check value among them), Z_NEED_DICT (no dictionary is known), Z_STREAM_ERROR.
    if (code != Z_OK && code != Z_BUF_ERROR && code != Z_STREAM_END) {
      return DecodeError{DecodeError::Fault::corrupt, stage.coding};
    }
    stage.ended = code == Z_STREAM_END;
    // zlib makes progress whenever it can: none means it waits for more input.
    if (!stage.ended && used == 0 && made == 0) {
      if (in.empty()) return std::nullopt;
      return DecodeError{DecodeError::Fault::corrupt, stage.coding};
    }
  }
}

std::optional<DecodeError> BodyDecoder::finish() const {
  for (const std::unique_ptr<Stage>& stage : stages_) {
    if (stage->fed && !stage->ended) return DecodeError{DecodeError::Fault::cut, stage->coding};
  }
  return std::nullopt;
}
