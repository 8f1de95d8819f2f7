/*
 * Runs child processes and small loopback servers for the tests, with time limits on the waits for
 * output and connections. Programs are started by spawn, which hands back the parent's pipe ends;
 * drain then reads them until they close, enough lines have come or the deadline passes.
 * runProcess goes on to collect the exit status, while StandinSite keeps its child alive and reads
 * only the addresses it prints. The listeners share one helper that binds a port picked by the
 * kernel. Descriptors are held in Fd objects, so leaving a scope closes them, and several steps
 * rely on that.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Takes its reason from errno, so it has to be called before anything else can change that.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Close-on-exec keeps these ends out of every child except where spawn duplicates one on purpose.
// A write end leaked into another child would hold back the end of file that drain waits for.
struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
    read = Fd(fds[0]);
    write = Fd(fds[1]);
  }
};

// The pointers lead into `strings`, which must outlive them and stay unchanged; the null at the
// end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;  // our ends; empty where the child inherits or reads /dev/null
};

enum class Stdin { devNull, pipe };
enum class Stderr { capture, inherit };

// Starts argv[0] as a path, without a search through PATH, and with exactly `env` as its
// environment. The file actions run in the child in the order they are added here.
Spawned spawn(std::vector<std::string> argv, const Env& env, Stdin stdinKind, Stderr stderrKind,
              const std::string& workDir, Stdout stdoutKind = Stdout::capture) {
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  Pipe out, err, in;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinKind == Stdin::pipe) {
    // The duplicate made by dup2 does not carry close-on-exec, so descriptor 0 survives into the
    // program while the original end closes.
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (stdoutKind) {
    case Stdout::capture:
    case Stdout::brokenPipe:
      posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
      break;
    case Stdout::devFull:
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
      break;
    case Stdout::closed:
      posix_spawn_file_actions_addclose(&actions, 1);
      break;
  }
  // Closed before the child starts, so that not even its first write can find a reader.
  if (stdoutKind == Stdout::brokenPipe) out.read.reset();
  if (stderrKind == Stderr::capture) posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  pid_t pid = -1;
  std::vector<char*> args = pointers(argv), envp = pointers(envStrings);
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawn returns its error instead of setting errno, which is where die looks.
    errno = rc;
    die("posix_spawn " + argv[0]);
  }
  // Only our ends are moved out; the child's ends close here when the Pipe objects go. Without
  // that, our own copy of the write end would keep drain from seeing the end of the output.
  Spawned s{pid, std::move(in.write), std::move(out.read), std::move(err.read)};
  if (stdinKind == Stdin::devNull) s.in.reset();
  if (stderrKind == Stderr::inherit) s.err.reset();
  return s;
}

// Reads `fds` until each is closed or `deadline` passes; gives what each one sent, and closes them.
std::vector<std::string> drain(std::vector<Fd*> fds, Clock::time_point deadline, std::size_t stopAfterLines = 0) {
  std::vector<std::string> text(fds.size());
  const auto open = [&] { return std::any_of(fds.begin(), fds.end(), [](const Fd* fd) { return bool(*fd); }); };
  while (open()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::vector<pollfd> polled;
    // An entry already closed gives descriptor -1, which poll skips with revents 0, so the indexes
    // of `polled` and `fds` stay in step.
    for (const Fd* fd : fds) polled.push_back({fd->get(), POLLIN, 0});
    if (poll(polled.data(), polled.size(), static_cast<int>(left)) < 0 && errno != EINTR) die("poll");
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP has to count too: a pipe whose writer has gone without leaving data reports only
      // that, and the read of 0 bytes then closes it.
      if (!*fds[i] || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      std::array<char, 65536> buffer;
      const ssize_t n = read(fds[i]->get(), buffer.data(), buffer.size());
      if (n > 0) {
        text[i].append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i]->reset();
      }
    }
    // Only the first descriptor's lines are counted. This is for a child that keeps running, whose
    // output would not end before the deadline.
    if (stopAfterLines > 0 &&
        static_cast<std::size_t>(std::count(text[0].begin(), text[0].end(), '\n')) >= stopAfterLines)
      break;
  }
  for (Fd* fd : fds) fd->reset();
  return text;
}

// A file that cannot be opened gives an empty string, not an error; the callers take that as
// nothing recorded.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The port is left at 0, so the kernel picks a free one, and getsockname then tells which it was.
Fd listeningSocket(int backlog, int& port, const char* ipv4 = "127.0.0.1") {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (inet_pton(AF_INET, ipv4, &address.sin_addr) != 1) die("inet_pton");
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  if (listen(fd.get(), backlog) != 0) die("listen");
  socklen_t length = sizeof address;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// One deadline covers both reading the output and waiting for the exit. The output is read first,
// because a child blocked on a full pipe would never exit.
ProcessResult runProcess(const std::vector<std::string>& command, const RunOptions& options) {
  const auto start = Clock::now();
  const auto deadline = start + options.limit;
  std::vector<std::string> argv = command;
  const std::string peakFile = options.measurePeak ? makeTempDir() + "/peak" : "";
  // The figure goes to a file of its own, so it does not mix with the child's standard error. %M
  // is the peak resident size in KiB, and --quiet drops the extra line about a failing exit
  // status.
  if (options.measurePeak) argv.insert(argv.begin(), {"/usr/bin/time", "--quiet", "-f", "%M", "-o", peakFile});
  Spawned child = spawn(argv, options.env, Stdin::devNull, Stderr::capture, options.workDir, options.out);
  // Called before the output is read, so the time it takes counts towards the limit.
  if (options.whileRunning) options.whileRunning(child.pid);
  std::vector<std::string> text = drain({&child.out, &child.err}, deadline);
  ProcessResult result;
  result.out = std::move(text[0]);
  result.err = std::move(text[1]);
  // A child that closed its outputs may still be on its way out: give it until the limit.
  int status = 0;
  pid_t ended = 0;
  // WNOHANG gives 0 while the child still runs; asking every 2 ms keeps the deadline in force,
  // which a blocking wait would not.
  while ((ended = waitpid(child.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (ended == 0) {
    kill(child.pid, SIGKILL);
    // Reaps the killed child, which would otherwise stay behind as a zombie.
    waitpid(child.pid, &status, 0);
    result.status = -1;
  } else {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (options.measurePeak) {
    std::istringstream lines(readFile(peakFile));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) result.peakKiB = std::atol(line.c_str());
    }
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return result;
}

// `options` is a copy, so adding the CA does not touch the caller's. Setting either certificate
// variable, even to an empty value, keeps the default out.
ProcessResult runMoodle(const std::vector<std::string>& args, RunOptions options) {
  Env& env = options.env;
  if (!env.contains("SSL_CERT_FILE") && !env.contains("SSL_CERT_DIR")) env["SSL_CERT_FILE"] = caFile();
  std::vector<std::string> argv{moodleBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

// The suite's own build is instrumented; MOODLE_TEST_BINARY points the end-to-end cases at another
// build of the program, such as the one that ships.
std::string moodleBinary() { return testingOtherBinary() ? std::getenv("MOODLE_TEST_BINARY") : MOODLE_BINARY; }

bool testingOtherBinary() {
  const char* other = std::getenv("MOODLE_TEST_BINARY");
  return other != nullptr && *other != '\0';
}

// Turns "after 3001 ms" into "after N ms". A match without digits, or without one of the two units
// after them, is left as it was; `done` marks how far the text has been copied.
std::string withoutTimings(const std::string& text) {
  const std::string_view kAfter = "after ";
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find(kAfter); at != std::string::npos; at = text.find(kAfter, at + 1)) {
    const std::size_t digits = at + kAfter.size();
    const std::size_t end = text.find_first_not_of("0123456789", digits);
    if (end == digits || end == std::string::npos) continue;
    const std::string_view unit = std::string_view(text).substr(end);
    if (!unit.starts_with(" ms") && !unit.starts_with(" milliseconds")) continue;
    out.append(text, done, digits - done).append("N");
    done = end;
  }
  return out.append(text, done);
}

// Without a newline, find gives npos and the whole text is the first line.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> laterLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  std::getline(stream, line);
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

std::string sourceDir() { return MOODLE_SOURCE_DIR; }
std::string pythonProgram() { return MOODLE_PYTHON; }
std::string certDir() { return MOODLE_CERT_DIR; }
std::string caFile() { return certDir() + "/ca.pem"; }

std::string capturedBody(const std::string& name, const std::string& version) {
  const std::string folder = version == "4.5" ? "" : "moodle-" + version + "/";
  const std::string raw = readFile(std::string(MOODLE_SOURCE_DIR) + "/standin/replies/" + folder + name + ".http");
  // The last blank line is taken, so a capture with several reply heads still gives the final
  // body; that body must not hold such a blank line itself.
  const std::size_t end = raw.rfind("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no reply in " + name);
  return raw.substr(end + 4);
}

std::string makeTempDir() {
  // mkdtemp writes the name it chose over the X's in place, so it needs this writable string.
  std::string pattern = std::string(MOODLE_TEMP_DIR) + "/t.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  return pattern;
}

StandinSite::StandinSite(Scheme scheme, Debugging debugging) : StandinSite(Options{scheme, debugging}) {}

StandinSite::StandinSite(const Options& options) {
  const Scheme scheme = options.scheme;
  logPath_ = makeTempDir() + "/requests.jsonl";
  const std::string source = MOODLE_SOURCE_DIR;
  std::vector<std::string> argv{MOODLE_PYTHON,  source + "/standin/serve.py", "--log", logPath_, "--lifetime", "120",
                                "--exit-on-eof"};
  if (options.debugging == Debugging::on) argv.emplace_back("--debug");
  if (options.tls10Only) argv.emplace_back("--tls10-only");
  if (options.offerHttp2) argv.emplace_back("--offer-h2");
  argv.insert(argv.end(), {"--moodle", options.moodle});
  if (options.holdings) {
    holdingsPath_ = logPath_.substr(0, logPath_.rfind('/')) + "/holdings.json";
    argv.insert(argv.end(), {"--holdings", holdingsPath_});
  }
  if (scheme == Scheme::https) {
    argv.insert(argv.end(), {"--tls", certDir() + "/" + options.certificate + ".pem", certDir() + "/server-key.pem"});
  }
  const Env env{{"STANDIN_TOKEN", kToken}, {"STANDIN_NOCAP_TOKEN", kNoCapToken}, {"PYTHONDONTWRITEBYTECODE", "1"}};
  // The site's standard input is a pipe whose other end we hold: if this process dies, the kernel
  // closes it and the site, started with --exit-on-eof, sees the end. Its standard error goes
  // straight to ours.
  Spawned child = spawn(argv, env, Stdin::pipe, Stderr::inherit, "");
  pid_ = child.pid;
  stdinPipe_ = std::move(child.in);
  // Over HTTPS two addresses are awaited, the site's own and its plain-HTTP twin's; over HTTP only
  // one.
  const std::size_t lines = scheme == Scheme::https ? 2 : 1;
  const std::string out = drain({&child.out}, Clock::now() + std::chrono::seconds(20), lines)[0];
  std::istringstream stream(out);
  std::getline(stream, baseUrl_);
  std::getline(stream, plainUrl_);
  if (baseUrl_.empty()) {
    // The destructor does not run when a constructor throws, so the child has to be stopped here.
    stop();
    throw std::runtime_error("the stand-in site did not start");
  }
}

// Setting pid_ to -1 lets this be called again without signalling a process that has since taken
// the same number.
void StandinSite::stop() {
  stdinPipe_.reset();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

StandinSite::~StandinSite() { stop(); }

// Reads the log afresh on each call, one JSON object per line, so a later call also gives requests
// that came in between.
std::vector<nlohmann::json> StandinSite::requests() const {
  std::vector<nlohmann::json> out;
  std::istringstream lines(readFile(logPath_));
  for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

nlohmann::json StandinSite::holdings() const {
  const std::string text = holdingsPath_.empty() ? std::string() : readFile(holdingsPath_);
  return text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text);
}

SilentListener::SilentListener(Backlog backlog, const char* ipv4) {
  listenFd_ = listeningSocket(backlog == Backlog::full ? 0 : 16, port_, ipv4);
  if (backlog == Backlog::full) {
    // Linux queues backlog + 1 connections; this one takes the only place.
    fillerFd_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (connect(fillerFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
  }
}

SilentListener::~SilentListener() = default;

// The queue is looked at before the time is checked, so even a limit of 0 gets one look.
bool SilentListener::waitForConnection(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  do {
    // For a listening socket, Linux gives the length of its accept queue as tcpi_unacked.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(listenFd_.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (Clock::now() < deadline);
  return false;
}

RawServer::RawServer(int connections, Serve serve, std::chrono::milliseconds limit) {
  // The socket listens before the thread starts, so the port is known and clients can connect as
  // soon as the constructor returns.
  listenFd_ = listeningSocket(16, port_);
  acceptor_ = std::thread([this, connections, serve = std::move(serve), limit] {
    std::vector<std::thread> handlers;
    const auto deadline = Clock::now() + limit;
    for (int n = 0; n < connections && !stopping_ && Clock::now() < deadline;) {
      pollfd watched{listenFd_.get(), POLLIN, 0};
      // Waits at most 20 ms at a time, so that stopping_ and the deadline are noticed even when no
      // client comes.
      if (poll(&watched, 1, 20) <= 0) continue;
      const int fd = accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // `serve` is shared by reference and lives in the outer lambda, so the handlers must be
      // joined before that lambda ends. The number is copied, since n moves on.
      handlers.emplace_back([this, fd, n, &serve] {
        const Fd owned(fd);
        serve(owned.get(), n, *this);
      });
      ++n;
    }
    for (std::thread& handler : handlers) handler.join();
  });
}

// Also waits for the handlers, which the acceptor joins; a `serve` that never returns would hold
// this up.
RawServer::~RawServer() {
  stopping_ = true;
  acceptor_.join();
}

bool RawServer::readRequest(int fd) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    // Reading byte by byte stops exactly at the blank line, so no part of the body or of a
    // following request is swallowed.
    if (read(fd, &c, 1) != 1) return false;
    head += c;
  }
  // Stays 0 when neither spelling of the header is found, and then no body is read.
  std::size_t length = 0;
  for (const std::string name : {"Content-Length: ", "content-length: "}) {
    if (const std::size_t at = head.find(name); at != std::string::npos)
      length = std::stoul(head.substr(at + name.size()));
  }
  std::string body(length, '\0');
  for (std::size_t got = 0; got < length;) {
    const ssize_t n = read(fd, body.data() + got, length - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // Counted only once the whole body is in; a request cut short does not count.
  ++requests_;
  return true;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return; otherwise SIGPIPE could end the whole
    // test program. One send may take only part of the bytes, hence the loop.
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
