/*
 * Runs readSecretFile against real files, FIFOs, a pipe and a device, and compares the returned
 * text or the exact failure text. The inputs live in a fresh temporary directory per test. Two
 * tests share the short bounds in kShort, while the interruption test brings a longer wait and a
 * signal descriptor, so that only the signal can explain an early end.
 */
#include "cli/secret_file.h"

#include "tests/harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

namespace {

using std::chrono::milliseconds;

// The 200 ms also appears in the expected failure texts below, so the two must change together.
// The -1 stands where the interruption test passes a signalfd.
const ReadBounds kShort{milliseconds(200), -1};

std::string writeFile(const std::string& dir, const std::string& name, const std::string& content) {
  const std::string path = dir + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // path is used. Binary mode keeps "\r\n" as written.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ReadSecretFile, GivesTheContentLessOneLineEnd) {
  const std::string dir = makeTempDir();
  struct Case {
    std::string content, want;
  };
  // One line end goes, not all: "tok\n\n" keeps its first newline, and "\r\n" counts as a single
  // end. An empty file is a success with an empty value.
  const Case cases[] = {{"tok\n", "tok"}, {"tok\r\n", "tok"}, {"tok\n\n", "tok\n"}, {"tok", "tok"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const Result<std::string> read = readSecretFile(writeFile(dir, "secret", c.content), "--token-file", kShort);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(*read, c.want);
  }
}

// Whatever the path names, reading it ends within its bounds, and the failure names the flag, never
// the path or the content.
TEST(ReadSecretFile, EndsWithinItsBoundsWhateverThePathNames) {
  const std::string dir = makeTempDir();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "partial", 7), 7);  // a writer that never finishes
  // The write end stays open in this process, so a reader gets 7 bytes and then waits without ever
  // seeing end of file.
  const std::string openPipe = "/proc/self/fd/" + std::to_string(pipeFds[0]);
  struct Case {
    std::string path, failure;
  };
  // /dev/zero never ends, so the size limit must stop it; 70000 bytes is just over 64 KiB, which
  // is 65536.
  const Case cases[] = {
      {fifo,
       "cannot read the file given to --token-file: it gave nothing more within 200 ms (a pipe or FIFO that no one "
       "writes?)"},
      {openPipe,
       "cannot read the file given to --token-file: it gave nothing more within 200 ms (a pipe or FIFO that no "
       "one writes?)"},
      {"/dev/zero", "the file given to --token-file holds more than 64 KiB: no secret is that long"},
      {writeFile(dir, "large", std::string(70000, 'x')),
       "the file given to --token-file holds more than 64 KiB: no secret is that long"},
      {dir + "/missing", "cannot read the file given to --token-file: No such file or directory"},
      {dir, "cannot read the file given to --token-file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    const Result<std::string> read = readSecretFile(c.path, "--token-file", kShort);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(3000));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, c.failure);
    EXPECT_EQ(read.error().text.find(c.path), std::string::npos);
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(ReadSecretFile, StopsWhenTheRunIsInterrupted) {
  const std::string dir = makeTempDir();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  // Blocking comes before kill, because an unblocked SIGUSR1 would by default end the test
  // process. Blocked, it stays pending and makes the signalfd readable before the read starts.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
  const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  const Result<std::string> read = readSecretFile(fifo, "--password-file", ReadBounds{milliseconds(5000), fd});
  close(fd);
  // Unblocking is harmless only once the signal has been taken from the signalfd; one still
  // pending would be delivered here.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "cannot read the file given to --password-file: the run was interrupted by signal " +
                                   std::to_string(SIGUSR1));
}

}  // namespace
