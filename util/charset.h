#pragma once
// Text of another character set made UTF-8, through the C library's iconv: the names it knows, and a
// converter that takes the text in pieces.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Whether `name` is one of UTF-8's names, in any letter case, with or without its dash (UTF-8, utf8).
bool namesUtf8(std::string_view name);

// The byte that stands in the UTF-8 for each sequence of the input that is no text of its character
// set: UTF-8 never holds it, so a check of the text as UTF-8 finds the place, and it is no character
// that a reader of the text gives a meaning (a delimiter, a quote, a line end).
inline constexpr char kNotText = '\xFF';

// Converts text of one character set to UTF-8, piece by piece: a character cut between two pieces is
// converted whole with the second.
class ToUtf8 {
 public:
  // Nothing when iconv knows no character set of that name. A name with iconv's options after "//"
  // is no name: "//IGNORE" would drop what is not text, in silence.
  static std::optional<ToUtf8> open(const std::string& name);

  // Converts `bytes`, the next piece, handing the UTF-8 to `out` in pieces of at most kOutPiece bytes
  // (each whole characters); false from `out` stops, and gives false. `last`: no piece follows, so a
  // character still cut is no text. Each code unit that starts no text becomes one kNotText.
  bool convert(std::string_view bytes, bool last, const std::function<bool(std::string_view)>& out);

  static constexpr std::size_t kOutPiece = std::size_t{16} << 10;

 private:
  struct Close {
    void operator()(void* descriptor) const;
  };
  ToUtf8(void* descriptor, std::size_t unit) : descriptor_(descriptor), unit_(unit) {}

  std::unique_ptr<void, Close> descriptor_;  // iconv_t
  std::size_t unit_ = 1;                     // the bytes of the set's code unit: 2 for UTF-16
  std::string cut_;                          // the start of a character that the last piece cut
};
