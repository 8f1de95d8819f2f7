#pragma once
// Test harness: child processes with bounded waits, the stand-in site, and sockets that never answer.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using Env = std::map<std::string, std::string>;

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when the child was killed or did not end in time
  std::chrono::milliseconds elapsed{0};
  long peakKiB = 0;  // the child's peak resident memory, when it was measured
};

// Where a child's standard output goes.
enum class Stdout {
  capture,     // a pipe this process reads
  devFull,     // /dev/full: every write fails with ENOSPC
  closed,      // no descriptor 1 at all
  brokenPipe,  // a pipe whose reading end is closed: writes fail with EPIPE
};

// How a child process runs. Built from an environment alone where nothing else matters.
struct RunOptions {
  RunOptions() = default;
  RunOptions(Env environment) : env(std::move(environment)) {}
  RunOptions(std::initializer_list<Env::value_type> pairs) : env(pairs) {}

  Env env;                                  // exactly the child's environment
  std::string workDir;                      // its working directory; empty: ours
  std::function<void(pid_t)> whileRunning;  // called with the child's pid once it has started
  std::chrono::seconds limit{60};           // killed after this long
  Stdout out = Stdout::capture;
  // Measure the child's peak memory. A spawned child would inherit this process's own peak across
  // exec, so it runs under GNU time, whose fresh fork starts small.
  bool measurePeak = false;
};

// Runs `argv` with /dev/null as standard input, as `options` say.
ProcessResult runProcess(const std::vector<std::string>& argv, const RunOptions& options);

// Runs the built program with `args` (the stand-in's CA trusted unless the environment says otherwise).
ProcessResult runMoodle(const std::vector<std::string>& args, RunOptions options);

// Whether the end-to-end cases run a build other than the suite's own instrumented one (such as the
// optimised program that ships), whose memory use is its own.
bool testingOtherBinary();

// The program the end-to-end cases run.
std::string moodleBinary();

// `text` with the elapsed times that libcurl puts in its texts written as N ("after N ms"): they
// depend on the machine's load, not on the program.
std::string withoutTimings(const std::string& text);

// The first line of `text`, and the lines after it.
std::string firstLine(const std::string& text);
std::vector<std::string> laterLines(const std::string& text);

// The stand-in site on loopback, over HTTPS (with its plain-HTTP twin that redirects to it) or plain
// HTTP; stopped by its pid when the object goes.
class StandinSite {
 public:
  enum class Scheme { https, http };
  enum class Debugging { off, on };  // on: refusals carry the site's reason, as with its debugging on
  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kNoCapToken = "fedcba9876543210fedcba9876543210";

  struct Options {
    Scheme scheme = Scheme::https;
    Debugging debugging = Debugging::off;
    std::string certificate = "server";  // a certificate made by make-certs.sh: server, expired, otherhost
    bool tls10Only = false;              // offer TLS 1.0 and nothing newer
    bool offerHttp2 = false;             // offer HTTP/2 too: a connection that takes it is logged {"alpn":"h2"}, closed
    std::string moodle = "4.5";          // the version of Moodle it answers as: 4.5 or 5.0
    bool holdings = false;               // write what it holds after each change, for holdings()
  };

  explicit StandinSite(Scheme scheme = Scheme::https, Debugging debugging = Debugging::off);
  explicit StandinSite(const Options& options);
  ~StandinSite();
  StandinSite(const StandinSite&) = delete;
  StandinSite& operator=(const StandinSite&) = delete;

  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& plainUrl() const { return plainUrl_; }  // HTTPS site only: answers 301 to it
  // Every request received so far: {"path", "query", "headers": [[name, value], ...]}.
  std::vector<nlohmann::json> requests() const;
  // What it holds (accounts, enrolments, role assignments, group and cohort members), when started
  // with Options::holdings: see standin/memberships.py.
  nlohmann::json holdings() const;

 private:
  void stop();

  pid_t pid_ = -1;
  Fd stdinPipe_;  // closing it tells the site to exit
  std::string logPath_;
  std::string holdingsPath_;
  std::string baseUrl_;
  std::string plainUrl_;
};

// The project's source tree, and the Python 3 that runs its scripts.
std::string sourceDir();
std::string pythonProgram();

// Paths of the build: the stand-in's certificates and the CA that signed them.
std::string certDir();
std::string caFile();

// The stand-in's captured reply body for `name` from a site of `version` (a file in standin/replies).
std::string capturedBody(const std::string& name, const std::string& version = "4.5");

// The Moodle versions the stand-in answers as.
inline const std::vector<std::string> kMoodleVersions{"4.5", "5.0"};

// A listening socket on 127.0.0.1 that never accepts or speaks: TCP completes in the kernel, then
// nothing. With `Backlog::full`, one queued connection fills it, so new connects hang in SYN-SENT.
class SilentListener {
 public:
  enum class Backlog { open, full };
  // Listens on `ipv4`, a loopback address: another one than 127.0.0.1 stands for another host.
  explicit SilentListener(Backlog backlog = Backlog::open, const char* ipv4 = "127.0.0.1");
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  // Waits until a client's connection sits in the queue (for Backlog::open), at most `limit`;
  // gives whether one came.
  bool waitForConnection(std::chrono::milliseconds limit) const;

 private:
  Fd listenFd_;
  Fd fillerFd_;
  int port_ = 0;
};

// A fresh empty directory under the build's temporary folder.
std::string makeTempDir();

// A plain-HTTP server on 127.0.0.1 that speaks raw bytes: each connection it accepts (up to
// `connections`, within `limit`) is handed to `serve` with the connection's number, on a thread of
// its own. For exchanges no real server would send. Counts the requests read by readRequest.
class RawServer {
 public:
  using Serve = std::function<void(int fd, int connection, RawServer& server)>;
  RawServer(int connections, Serve serve, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Reads one request's head and its body as announced by Content-Length; false when the peer closed.
  bool readRequest(int fd);
  int requests() const { return requests_.load(); }

 private:
  Fd listenFd_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// Writes all of `bytes` to `fd`; false when the peer went away.
bool sendAll(int fd, std::string_view bytes);
