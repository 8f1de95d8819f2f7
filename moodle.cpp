// Provisions one user account on a Moodle site and ends: status 0 when the site confirms it, else 2.
#include "site/failure.h"
#include "site/report.h"
#include "site/site_client.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

constexpr int kFailed = 2;

// The account made when the command line names only its e-mail address.
const AccountDetails kDefaultAccount{
    .firstName = "Dedu", .lastName = "Viziva", .email = "", .username = "dedu", .password = ""};

struct RunValues {
  SiteSettings site;
  AccountDetails account = kDefaultAccount;
};

// The command line asked only for the usage or the version, which are printed already.
struct Printed {
  int status = 0;
};

using Command = std::variant<RunValues, Printed>;

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// A secret file's content without the one line end that editors and `echo` leave behind. The path is
// not repeated in a failure: it may be the secret itself, typed in the wrong place.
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

// A secret comes from its file when one is named, else from its environment variable.
Result<std::string> readSecret(const std::string& path, std::string_view flag, const char* variable) {
  if (path.empty()) return envValue(variable);
  return readSecretFile(path, flag);
}

// Secrets on a command line are visible to every user of the machine, so they are refused by name,
// and nothing that was typed after them is repeated.
std::optional<std::string> refusedArgument(const std::vector<std::string>& extras) {
  for (const std::string& arg : extras) {
    const std::string name = arg.substr(0, arg.find('='));
    if (name == "--token" || name == "--password") {
      return name + " is not accepted: a command line is visible to every user of the machine; use " +
             (name == "--token" ? "MOODLE_TOKEN or --token-file" : "MOODLE_PASSWORD or --password-file");
    }
  }
  for (const std::string& arg : extras) {
    if (arg.starts_with('-')) return "unknown option " + arg.substr(0, arg.find('=')) + "; see --help";
  }
  if (!extras.empty()) return "unexpected argument: this program takes options only; see --help";
  return std::nullopt;
}

std::string usageFooter() {
  return "\nEnvironment:\n"
         "  MOODLE_TOKEN     the web-service token (or --token-file); required\n"
         "  MOODLE_PASSWORD  the account's password (or --password-file); empty: the site generates one\n"
         "  SSL_CERT_FILE, SSL_CERT_DIR  trust this certificate store instead of the system's\n"
         "\nExit status: 0 when the site confirms the account, 2 on any failure.\n";
}

// The run's values from the command line, the environment and the secret files.
Result<Command> readCommand(int argc, char** argv) {
  CLI::App app("Creates one user account on a Moodle site through its REST web service.", "moodle");
  app.allow_extras();
  app.footer(usageFooter());
  // The libraries' versions go with the program's, so that a bug report carries them.
  app.set_version_flag("--version", [] { return std::string("moodle ") + MOODLE_VERSION + " " + clientVersions(); });
  RunValues run;
  std::string tokenFile, passwordFile;
  app.add_option("--site", run.site.baseUrl, "base URL of the site, e.g. https://moodle.example.org/")
      ->envname("MOODLE_SITE");
  app.add_option("--email", run.account.email, "e-mail address of the new account")->envname("MOODLE_EMAIL");
  app.add_option("--first-name", run.account.firstName, "first name")
      ->envname("MOODLE_FIRST_NAME")
      ->capture_default_str();
  app.add_option("--last-name", run.account.lastName, "last name")->envname("MOODLE_LAST_NAME")->capture_default_str();
  app.add_option("--username", run.account.username, "user name")->envname("MOODLE_USERNAME")->capture_default_str();
  app.add_option("--token-file", tokenFile, "read the web-service token from this file");
  app.add_option("--password-file", passwordFile, "read the account's password from this file");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return Printed{app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return Printed{app.exit(e)};
  } catch (const CLI::ParseError& e) {
    return fail(std::string(e.what()) + "; see --help");
  }
  if (std::optional<std::string> refused = refusedArgument(app.remaining())) return fail(std::move(*refused));
  if (run.site.baseUrl.empty()) return fail("no site given: set --site or MOODLE_SITE");
  if (app.count("--email") == 0) return fail("no e-mail address given: set --email or MOODLE_EMAIL");

  Result<std::string> token = readSecret(tokenFile, "--token-file", "MOODLE_TOKEN");
  if (!token) return std::unexpected(token.error());
  if (token->empty()) return fail("no web-service token given: set MOODLE_TOKEN or --token-file");
  run.site.token = std::move(*token);
  Result<std::string> password = readSecret(passwordFile, "--password-file", "MOODLE_PASSWORD");
  if (!password) return std::unexpected(password.error());
  run.account.password = std::move(*password);
  run.site.trustStore = TrustStore{envValue("SSL_CERT_FILE"), envValue("SSL_CERT_DIR")};
  return run;
}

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

int run(int argc, char** argv) {
  const Result<Command> command = readCommand(argc, argv);
  if (!command) {
    std::cerr << reportText(command.error()) << std::flush;
    return kFailed;
  }
  if (const auto* printed = std::get_if<Printed>(&*command)) return printed->status;
  const RunValues& values = std::get<RunValues>(*command);
  const SiteClient client(values.site);
  const Result<std::int64_t> created = client.createUser(values.account, std::cout);
  if (!created) {
    std::cerr << reportText(created.error()) << std::flush;
    return kFailed;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The process holds the token and the password: no core file may keep them, and its /proc entries
  // are closed to other processes of the same user.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A reader that went away makes writing the reply fail with EPIPE, which is reported, instead of
  // killing the run after the site has acted.
  std::signal(SIGPIPE, SIG_IGN);
  holdStandardStreams();
  // A large reply grows its buffers by doubling. With glibc's default, the threshold above which a
  // block is mapped on its own rises to the size of the first such block freed, and the smaller
  // buffers freed after it stay in the heap: a fixed threshold gives each one back when it goes.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const int status = run(argc, argv);
#ifdef MOODLE_FAST_EXIT
  // The HTTP client's and OpenSSL's clean-up at exit frees memory the process gives back anyway.
  // Skipping it is safe once everything written has left the buffers.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
#else
  return status;
#endif
}
