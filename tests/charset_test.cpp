#include "util/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

// `bytes` of `charset` made UTF-8, given to the converter in two pieces cut at `cut`.
std::string converted(const std::string& charset, std::string_view bytes, std::size_t cut) {
  std::optional<ToUtf8> toUtf8 = ToUtf8::open(charset);
  EXPECT_TRUE(toUtf8.has_value()) << charset;
  std::string out;
  const auto append = [&](std::string_view piece) {
    EXPECT_LE(piece.size(), ToUtf8::kOutPiece);
    out.append(piece);
    return true;
  };
  EXPECT_TRUE(toUtf8->convert(bytes.substr(0, cut), false, append));
  EXPECT_TRUE(toUtf8->convert(bytes.substr(cut), true, append));
  return out;
}

TEST(Charset, KnowsUtf8ByItsSpellingsAndRefusesNamesIconvDoesNot) {
  for (const std::string_view name : {"UTF-8", "utf-8", "utf8", "Utf_8"}) EXPECT_TRUE(namesUtf8(name)) << name;
  for (const std::string_view name : {"UTF-16", "UTF-88", "LATIN1", ""}) EXPECT_FALSE(namesUtf8(name)) << name;
  for (const std::string name : {"ISO-8859-1", "latin1", "WINDOWS-1252", "cp1252", "UTF-16LE"})
    EXPECT_TRUE(ToUtf8::open(name).has_value()) << name;
  // iconv's options would drop or change what is not text in silence.
  for (const std::string name : {"KLINGON", "", "LATIN1//IGNORE", "WINDOWS-1252//TRANSLIT"})
    EXPECT_FALSE(ToUtf8::open(name).has_value()) << name;
}

// Wherever the text is cut in two, the UTF-8 is that of the whole, and each sequence that is no text
// of the set is one kNotText, the text after it read on.
TEST(Charset, ConvertsTheSameWhereverThePiecesAreCut) {
  const std::string notText(1, kNotText);
  struct Case {
    std::string charset, bytes, want;
  };
  const Case cases[] = {
      {"ISO-8859-1", "Zo\xEB M\xFC", "Zo\xC3\xAB M\xC3\xBC"},
      {"WINDOWS-1252", "\x80 \x81 \x9C", "\xE2\x82\xAC " + notText + " \xC5\x93"},
      // U+00EB, U+20AC, a lone low surrogate (no text), U+1F600 as a surrogate pair, then a cut unit.
      {"UTF-16LE", std::string("\xEB\x00\xAC\x20\x00\xDC\x3D\xD8\x00\xDE\x41", 11),
       "\xC3\xAB\xE2\x82\xAC" + notText + "\xF0\x9F\x98\x80" + notText},
      // A character set with shift states: ISO-2022-JP's escape into JIS X 0208 and back.
      {"ISO-2022-JP", "a\x1B$B$\"\x1B(Bb",
       "a\xE3\x81\x82"
       "b"},
  };
  for (const Case& c : cases) {
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      EXPECT_EQ(converted(c.charset, c.bytes, cut), c.want) << c.charset << " cut at " << cut;
    }
  }
}

// UTF-8 that grows past one piece of output comes in several, and a stop of the receiver stops it.
TEST(Charset, HandsOnBoundedPiecesAndStopsWhenTold) {
  const std::string latin1(3 * ToUtf8::kOutPiece, '\xE9');
  std::optional<ToUtf8> toUtf8 = ToUtf8::open("ISO-8859-1");
  ASSERT_TRUE(toUtf8.has_value());
  std::size_t pieces = 0, bytes = 0;
  EXPECT_TRUE(toUtf8->convert(latin1, true, [&](std::string_view piece) {
    EXPECT_LE(piece.size(), ToUtf8::kOutPiece);
    ++pieces;
    bytes += piece.size();
    return true;
  }));
  EXPECT_EQ(bytes, 2 * latin1.size());
  EXPECT_GE(pieces, 6u);
  std::optional<ToUtf8> stopped = ToUtf8::open("ISO-8859-1");
  pieces = 0;
  EXPECT_FALSE(stopped->convert(latin1, true, [&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(pieces, 2u);
}

}  // namespace
