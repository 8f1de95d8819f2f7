#include "cli/secret_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

Result<std::string> readSecretFile(const std::string& path, std::string_view flag) {
  constexpr std::size_t kLongest = std::size_t{64} << 10;  // far more than any token or password
  const auto failure = [&](int error) {
    return fail("cannot read the file given to " + std::string(flag) + ": " + std::strerror(error));
  };
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return failure(errno);
  std::string text;
  std::array<char, 4096> buffer;
  std::size_t n = 0;
  while (text.size() <= kLongest && (n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
    text.append(buffer.data(), n);
  }
  if (std::ferror(file.get())) return failure(errno);
  if (text.size() > kLongest) {
    return fail("the file given to " + std::string(flag) + " holds more than 64 KiB: no secret is that long");
  }
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  return text;
}
