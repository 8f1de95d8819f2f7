#include "cli/secret_file.h"

#include "util/duration_text.h"
#include "util/signal_fd.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kLongest = std::size_t{64} << 10;  // far more than any token or password

// Waits until `fd` can be read or has hung up, the deadline passes or the interrupt arrives; gives
// the file's poll events, or why it cannot go on.
std::expected<short, std::string> awaitData(int fd, Clock::time_point deadline, const ReadBounds& bounds) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected("it gave nothing more within " + limitText(bounds.limit) +
                             " (a pipe or FIFO that no one writes?)");
    }
    std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{bounds.interruptFd, POLLIN, 0}};
    const int ready = poll(watched.data(), bounds.interruptFd >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
      if (const std::optional<int> signal = takeSignal(bounds.interruptFd)) {
        return std::unexpected("the run was interrupted by signal " + std::to_string(*signal));
      }
    }
    if (ready > 0 && watched[0].revents != 0) return watched[0].revents;
  }
}

}  // namespace

Result<std::string> readSecretFile(const std::string& path, std::string_view flag, const ReadBounds& bounds) {
  const auto failure = [&](const std::string& why) {
    return fail("cannot read the file given to " + std::string(flag) + ": " + why);
  };
  // Not blocking: opening a FIFO would otherwise wait for a writer, with no limit.
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return failure(std::strerror(errno));
  struct stat info {};
  if (fstat(file.get(), &info) != 0) return failure(std::strerror(errno));
  // A FIFO opened without waiting reads as ended until its first writer comes; once a writer has
  // been and gone, it reports the hang-up.
  bool awaitingWriter = S_ISFIFO(info.st_mode);
  const Clock::time_point deadline = Clock::now() + bounds.limit;
  std::string text;
  std::array<char, 4096> buffer;
  while (text.size() <= kLongest) {
    const ssize_t n = read(file.get(), buffer.data(), buffer.size());
    if (n > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return failure(std::strerror(errno));
    if (n == 0 && !awaitingWriter) break;
    const std::expected<short, std::string> events = awaitData(file.get(), deadline, bounds);
    if (!events) return failure(events.error());
    if ((*events & POLLHUP) != 0 && (*events & POLLIN) == 0) break;
    awaitingWriter = false;
  }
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
