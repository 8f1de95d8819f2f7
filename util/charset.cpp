#include "util/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>

bool namesUtf8(std::string_view name) {
  std::string bare;
  for (const char c : name) {
    if (c != '-' && c != '_') bare.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c);
  }
  return bare == "UTF8";
}

void ToUtf8::Close::operator()(void* descriptor) const { (void)iconv_close(static_cast<iconv_t>(descriptor)); }

namespace {

// iconv_open gives (iconv_t)-1 when it cannot convert.
bool opened(iconv_t descriptor) {
  return descriptor != reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
}

// The bytes of one code unit of `name`: what a second "A" adds to one in it (so that a byte order
// mark counts for nothing). 1 when the set cannot be written.
std::size_t unitOf(const std::string& name) {
  const iconv_t descriptor = iconv_open(name.c_str(), "UTF-8");
  if (!opened(descriptor)) return 1;
  std::size_t lengths[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    std::array<char, 2> in{'A', 'A'};
    std::array<char, 32> out{};
    char* from = in.data();
    char* to = out.data();
    std::size_t inLeft = i + 1, room = out.size();
    (void)iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    if (iconv(descriptor, &from, &inLeft, &to, &room) != static_cast<std::size_t>(-1))
      lengths[i] = static_cast<std::size_t>(to - out.data());
  }
  (void)iconv_close(descriptor);
  return lengths[1] > lengths[0] ? lengths[1] - lengths[0] : 1;
}

}  // namespace

std::optional<ToUtf8> ToUtf8::open(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  iconv_t descriptor = iconv_open("UTF-8", name.c_str());
  if (!opened(descriptor)) return std::nullopt;
  return ToUtf8(descriptor, unitOf(name));
}

bool ToUtf8::convert(std::string_view bytes, bool last, const std::function<bool(std::string_view)>& out) {
  std::string joined;
  if (!cut_.empty()) {
    joined = std::move(cut_);
    cut_.clear();
    joined.append(bytes);
    bytes = joined;
  }
  const auto descriptor = static_cast<iconv_t>(descriptor_.get());
  std::array<char, kOutPiece> piece{};
  // Hands on what the last call of iconv wrote; false when `out` stops.
  const auto handOn = [&](const char* end) {
    return end == piece.data() || out(std::string_view(piece.data(), static_cast<std::size_t>(end - piece.data())));
  };
  // iconv's declaration takes its input as not const; it only reads it.
  char* in = const_cast<char*>(bytes.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  std::size_t inLeft = bytes.size();
  while (inLeft > 0) {
    char* at = piece.data();
    std::size_t room = piece.size();
    const bool stuck = iconv(descriptor, &in, &inLeft, &at, &room) == static_cast<std::size_t>(-1);
    const int error = stuck ? errno : 0;
    if (!handOn(at)) return false;
    if (!stuck || error == E2BIG) continue;
    if (error == EINVAL && !last) {
      cut_.assign(in, inLeft);
      return true;
    }
    // A sequence that is no text (or a character the end of the text cuts): one code unit of it is
    // passed over, as a reader of the text would, and the rest read on in step with its units.
    if (!out(std::string_view(&kNotText, 1))) return false;
    const std::size_t skip = error == EINVAL ? inLeft : std::min(unit_, inLeft);
    in += skip;
    inLeft -= skip;
  }
  if (!last) return true;
  // A character set with shift states writes what returns it to its first state.
  for (;;) {
    char* at = piece.data();
    std::size_t room = piece.size();
    const bool stuck = iconv(descriptor, nullptr, nullptr, &at, &room) == static_cast<std::size_t>(-1);
    const bool full = stuck && errno == E2BIG;
    if (!handOn(at)) return false;
    if (!full) return true;
  }
}
