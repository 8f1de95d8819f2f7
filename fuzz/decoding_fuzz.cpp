// Undoing a body's content codings: whatever the bytes, the body stays within its limit and the
// outcome does not hang on the pieces the body arrives in; a stream zlib made decodes to what it was
// made from, and the same stream cut anywhere, or followed by a byte, never passes for a whole body.
//
// First byte: bits 0-1 the codings (gzip; deflate in zlib's format; bare deflate data; deflate over
// gzip), bits 2-4 the size of the pieces, bit 5 whether the rest is a body to compress (else it is
// the encoded body as sent), bits 6-7 what is done to a compressed body (nothing, cut at a place the
// second byte picks, a byte added after its end).
#include "site/http/decoding.h"
#include "tests/deflate.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kLimit = 4096;

struct Outcome {
  std::optional<DecodeError::Fault> fault;
  std::string body;
};

Outcome decode(const std::vector<ContentCoding>& codings, std::string_view encoded, std::size_t piece) {
  BodyDecoder decoder(codings);
  Outcome out;
  std::optional<DecodeError> failed;
  for (std::size_t at = 0; at < encoded.size() && !failed; at += piece) {
    failed = decoder.feed(encoded.substr(at, piece), out.body, kLimit);
  }
  if (!failed) failed = decoder.finish();
  if (failed) out.fault = failed->fault;
  if (out.body.size() > kLimit) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 1000, 4096, 1 << 20};
  const std::size_t piece = kPieces[(mode >> 2) & 7];
  using C = ContentCoding;
  const std::vector<ContentCoding> codings[] = {{C::gzip}, {C::deflate}, {C::deflate}, {C::gzip, C::deflate}};
  const unsigned chosen = mode & 3;

  if ((mode & 0x20) == 0) {
    // Hostile bytes: the same outcome whole and in pieces.
    const Outcome whole = decode(codings[chosen], rest, rest.size() + 1);
    const Outcome pieces = decode(codings[chosen], rest, piece);
    if (whole.fault != pieces.fault) std::abort();
    if (!whole.fault && whole.body != pieces.body) std::abort();
    return 0;
  }
  std::string encoded = chosen == 0   ? compressed(rest, 31)
                        : chosen == 1 ? compressed(rest, 15)
                        : chosen == 2 ? compressed(rest, -15)
                                      : compressed(compressed(rest, 31), 15);
  const unsigned change = mode >> 6;
  if (change == 1) {
    encoded.resize(data[1] % encoded.size());
  } else if (change >= 2) {
    encoded += static_cast<char>(data[1]);
  }
  const Outcome got = decode(codings[chosen], encoded, piece);
  if (change == 0) {
    if (rest.size() > kLimit) {
      if (got.fault != DecodeError::Fault::tooLarge) std::abort();
    } else if (got.fault || got.body != rest) {
      std::abort();
    }
  } else if (!got.fault && !(change == 1 && encoded.empty())) {
    // A cut stream (none at all is an empty body) or one with a byte after its end is never whole.
    std::abort();
  }
  return 0;
}
