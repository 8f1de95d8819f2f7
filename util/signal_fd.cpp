#include "util/signal_fd.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

std::optional<int> takeSignal(int fd) {
  if (fd < 0) return std::nullopt;
  // Polled first, so that a descriptor made without SFD_NONBLOCK does not block the read.
  pollfd watched{fd, POLLIN, 0};
  if (poll(&watched, 1, 0) <= 0 || (watched.revents & POLLIN) == 0) return std::nullopt;
  signalfd_siginfo info{};
  if (read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}
