#pragma once
// A reply's body as its content codings made it, undone by the program as it arrives. A compressed
// body is text only once each coding's stream has reached its end: a stream cut on its way may still
// decode to text that reads as whole (a gzip body cut inside its trailer decodes in full), and only
// the end the coding marks (for gzip, its trailer, whose CRC and length are checked) says that the
// body came whole.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The codings the client offers in its Accept-Encoding: those it undoes itself, and no other.
inline constexpr const char* kOfferedCodings = "gzip, deflate";

enum class ContentCoding { gzip, deflate };

// "gzip" or "deflate".
std::string_view codingName(ContentCoding coding);

// The codings that the values of a reply's Content-Encoding fields name, in the order the site
// applied them; "identity" and empty elements add none. A coding that is not offered, or a list longer
// than a client undoes, is refused with the name as received (the whole list for a long one).
std::expected<std::vector<ContentCoding>, std::string> contentCodings(std::span<const std::string_view> values);

// What stopped the undoing of a body's codings, and in which coding.
struct DecodeError {
  enum class Fault {
    cut,          // a stream ends before the end its coding marks: the body was cut on its way
    pastEnd,      // bytes follow the end of a stream
    corrupt,      // bytes that are not the coding's, a check value that does not match included
    tooLarge,     // the body as decoded outgrew its limit
    outOfMemory,  // the decoder could not be made
  };
  Fault fault = Fault::corrupt;
  ContentCoding coding = ContentCoding::gzip;  // of the stream at fault; tooLarge: the last undone
};

// Undoes a body's codings, the last applied first, as its bytes arrive. With no codings it keeps the
// bytes as they come, within the same limit.
class BodyDecoder {
 public:
  BodyDecoder();
  explicit BodyDecoder(std::span<const ContentCoding> codings);
  ~BodyDecoder();
  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;

  // The body's next bytes: what they decode to is appended to `body`, which holds at most `limit`
  // bytes. Past the first fault nothing more is to be fed.
  [[nodiscard]] std::optional<DecodeError> feed(std::string_view encoded, std::string& body, std::size_t limit);
  // The body is over: each stream that began must have reached its end. A body of no bytes at all
  // is an empty body, as a reply without one (a 204, a 304) is.
  [[nodiscard]] std::optional<DecodeError> finish() const;

 private:
  struct Stage;
  std::optional<DecodeError> pass(std::size_t at, std::string_view in, std::string& body, std::size_t limit);
  std::optional<DecodeError> inflateThrough(std::size_t at, std::string_view in, std::string& body, std::size_t limit);

  std::vector<std::unique_ptr<Stage>> stages_;  // the last coding applied first
};
