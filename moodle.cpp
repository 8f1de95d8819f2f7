// Provisions one user account on a Moodle site, or those of a CSV file, and ends: status 0 when the site
// confirms them, else 2.
#include "cli/bulk.h"
#include "cli/command.h"
#include "cli/report.h"
#include "site/failure.h"
#include "site/http/fetch.h"
#include "site/http/headers.h"
#include "site/site_client.h"
#include "util/unique_fd.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <variant>

namespace {

// A run that finds one of its standard streams closed still owns the number: otherwise the first
// socket or file it opens would take it, and the reply meant for standard output would go there.
// Standard output is then marked failed, so the lost reply is reported.
void holdStandardStreams() {
  for (const int fd : {0, 1, 2}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) close(held);  // only the lowest free number is ever given
    if (fd == 1) std::cout.setstate(std::ios::badbit);
  }
}

// The signals that stop a run, taken from a descriptor instead of a handler, so that every wait of the
// run can watch for them and the run can still say what it did. Blocked before any thread starts, so
// that the HTTP client's threads inherit the mask.
class StopSignals {
 public:
  StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

int run(int argc, char** argv, int interruptFd) {
  const Result<Command> command = readCommand(argc, argv, ReadBounds{.interruptFd = interruptFd});
  if (!command) {
    std::cerr << reportText(command.error()) << std::flush;
    return kFailedStatus;
  }
  if (const auto* printed = std::get_if<Printed>(&*command)) return printed->status;
  const RunValues& values = std::get<RunValues>(*command);
  if (values.bulk) {
    return runBulk(BulkRun{values.site, values.trustStore, headerSet(chooseHeaderSetIndex(clockSeed())), interruptFd,
                           *values.bulk},
                   std::cout, std::cerr);
  }
  // The run's one HTTP client, with the header set chosen for the run; it lives as long as the run.
  Fetcher transport(FetchSettings{FetchLimits{}, values.trustStore, interruptFd},
                    headerSet(chooseHeaderSetIndex(clockSeed())));
  const SiteClient client(values.site, transport);
  CallNotes notes;
  const Result<std::int64_t> created = client.createUser(values.account, std::cout, &notes);
  if (!created) {
    std::cerr << reportText(created.error()) << std::flush;
    return kFailedStatus;
  }
  if (!notes.securedAt.empty()) std::cerr << warningText(sentInClearWarning(notes.securedAt)) << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The process holds the token and the password: no core file may keep them, and its /proc entries
  // are closed to other processes of the same user.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The TLS library would write the session's keys to the file this names, and a capture of the
  // traffic would then show the token and the password. The program writes no files.
  unsetenv("SSLKEYLOGFILE");
  holdStandardStreams();  // before the first descriptor of the run's own is opened
  const StopSignals stopSignals;
  // A reader that went away makes writing the reply fail with EPIPE, which is reported, instead of
  // killing the run after the site has acted.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // A large reply grows its buffers by doubling. With glibc's default, the threshold above which a
  // block is mapped on its own rises to the size of the first such block freed, and the smaller
  // buffers freed after it stay in the heap: a fixed threshold gives each one back when it goes.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  int status = kFailedStatus;
  try {
    status = run(argc, argv, stopSignals.fd());
  } catch (const std::exception& e) {
    // Nothing is thrown on purpose: this is memory running out, and the report says only that.
    std::cerr << reportText(Failure{std::string("internal failure: ") + e.what(), {}}) << std::flush;
  }
#ifdef MOODLE_FAST_EXIT
  // The HTTP client's and OpenSSL's clean-up at exit frees memory the process gives back anyway.
  // Skipping it is safe once everything written has left the buffers.
  std::cout.flush();
  std::cerr.flush();
  (void)std::fflush(nullptr);
  std::_Exit(status);
#else
  return status;
#endif
}
