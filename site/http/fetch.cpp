#include "site/http/fetch.h"

#include "site/http/curl_handles.h"
#include "site/http/gate.h"
#include "site/http/text.h"
#include "site/http/url.h"

#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The tenth redirect reply ends a fetch: nine are followed.
constexpr int kMostRedirects = 9;

std::string_view trimHeaderValue(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

// libcurl's process-wide start, made once before the first handle.
CURLcode curlReady() {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  return started;
}

FetchError setupError(std::string text) {
  FetchError error;
  error.fault = FetchFault::setup;
  error.clientText = std::move(text);
  return error;
}

}  // namespace

// The transfers of several fetchers, run by one thread in one multi handle. A fetcher hands its
// transfer over and sleeps until the engine has run it to its end; the transfer's callbacks run on
// the engine's thread meanwhile, and the hand-over's lock orders what they wrote before what the
// fetcher reads next.
struct SharedConnections::Engine {
  using Wait = std::function<std::optional<milliseconds>()>;
  struct Job {
    CURL* easy = nullptr;
    const Wait* wait = nullptr;  // the transfer's phase check, called on the engine's thread
    std::optional<CURLcode> done;
    std::optional<FetchError> failed;
    bool finished = false;
  };

  CurlMulti multi;
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<Job*> incoming;  // handed over, not yet started (under `mutex`)
  bool closing = false;        // under `mutex`
  std::vector<Job*> active;    // the engine thread's own
  std::thread thread;

  // Runs one transfer to its end; the caller blocks until then.
  std::expected<CURLcode, FetchError> run(CURL* easy, const Wait& wait);
  void loop();
  void finish(Job& job);
};

// libcurl has one connect time-out, and it covers name lookup, TCP and the TLS handshake together. The
// two separate limits are kept by watching each connection: the sockets libcurl opens (sockopt
// callback) show when TCP is up, the pre-request callback shows when the handshake is done, and the
// transfer loop checks the phase's deadline between polls. CURLOPT_CONNECTTIMEOUT is only a backstop.
//
// libcurl keeps this object's address and that of its error buffer, so it never moves; its callbacks
// are called from C and let no exception out.
struct Fetcher::Client {
  enum class Phase { connecting, handshake, requesting };
  enum class Stop {
    none,
    gated,
    connectLimit,
    tlsLimit,
    tooLarge,
    headersTooLarge,
    downgrade,
    otherHost,
    unreadableRedirect,
    tooManyRedirects,
    resent,
    interrupted,
    outOfMemory
  };

  // Per-transfer state that the callbacks write; reset by every fetch.
  struct Transfer {
    Phase phase = Phase::connecting;
    Clock::time_point phaseStart;
    std::vector<curl_socket_t> sockets;  // sockets of the connection being made
    std::string body;
    std::string contentType;
    Stop stop = Stop::none;
    std::string refusedTarget;    // where a refused redirect led: scheme, host and port only
    int redirects = 0;            // redirect replies received
    long sentBefore = 0;          // bytes of requests sent before the latest one
    bool awaitingReply = false;   // a request was started and its whole reply has not come back yet
    bool inHeaders = false;       // a request was started and the headers of its reply have not all come
    bool redirecting = false;     // the latest reply is a redirect that is to be followed: its body is dropped
    std::string next;             // where that redirect leads
    std::size_t headerBytes = 0;  // header and trailer bytes of every reply so far
    int signal = 0;               // the signal that interrupted the fetch
    bool resentRefused = false;   // the request went once more after a stream the server refused
  };

  std::array<char, CURL_ERROR_SIZE> error{};
  CurlList headers;
  Transfer transfer;
  CurlMulti multi;
  CurlEasy easy;  // last member, so it is cleaned up first

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::optional<FetchError> open(const FetchSettings& settings, HeaderSet headerSet);
  FetchOutcome run(const std::string& url, const std::string& form, const FetchLimits& limits);
  // How long the transfer may wait for its next event; none once its connection's connect or
  // handshake limit ran out (and the transfer is to stop).
  std::optional<milliseconds> phaseWait(const FetchLimits& limits);

  bool http2Answered = false;                   // the latest reply, of this fetch or an earlier one, was HTTP/2
  std::size_t replyBytes = 0;                   // the limit on the decoded body
  std::size_t headerBytes = 0;                  // the limit on header and trailer bytes
  int interruptFd = -1;                         // readable once the run is to stop
  SharedConnections::Engine* shared = nullptr;  // where the transfers run when not in `multi`

 private:
  void watchConnection();
  std::expected<CURLcode, FetchError> drive(const FetchLimits& limits);
  FetchError describe(CURLcode code, const FetchLimits& limits) const;
  std::size_t headerLine(std::string_view line);
  std::size_t bodyPart(std::string_view data);
  bool refuseRedirect();
  bool requestLeft() const;
  bool interruptArrived();

  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose) noexcept;
  static int onPrereq(void* self, char*, char*, int, int) noexcept;
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
};

int Fetcher::Client::onSocket(void* self, curl_socket_t fd, curlsocktype purpose) noexcept {
  auto& t = static_cast<Client*>(self)->transfer;
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // A redirect that needs a new connection starts its own clock, and so does a shared transfer's first
  // connection of its own: until then it may have waited for another's.
  const bool firstShared = static_cast<Client*>(self)->shared != nullptr && t.sockets.empty();
  if (t.phase != Phase::connecting || firstShared) {
    t.phase = Phase::connecting;
    t.phaseStart = Clock::now();
    t.sockets.clear();
  }
  try {
    t.sockets.push_back(fd);
  } catch (...) {
    t.stop = Stop::outOfMemory;
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// Called before each request goes out. libcurl sends a request again on a new connection when a
// kept-alive one closed before answering it; the site may have acted on the first, so a request is
// not sent a second time: the fetch ends there, as one whose reply was lost. One case is told apart:
// an HTTP/2 stream the server closed as refused (RST_STREAM REFUSED_STREAM, or a stream above the last
// stream id of a GOAWAY, as nginx sends after keepalive_requests or on a reload), which by the
// protocol it never ran. Measured with libcurl 7.88 against nginx 1.22 and Moodle: such a request comes
// back here with CURLINFO_OS_ERRNO 0 (and the site held none of them); a reset connection after the
// site acted comes back with ECONNRESET; a closed one ends the stream without sending again; and over
// HTTP/1.1 a kept-alive connection closed after the site acted comes back with 0 as well. So that one
// request goes once more when the site's latest reply came over HTTP/2 and no socket error came, never
// twice.
int Fetcher::Client::onPrereq(void* self, char*, char*, int, int) noexcept {
  auto* client = static_cast<Client*>(self);
  auto& t = client->transfer;
  if (t.awaitingReply) {
    long socketError = -1;
    curl_easy_getinfo(client->easy.get(), CURLINFO_OS_ERRNO, &socketError);
    if (!client->http2Answered || socketError != 0 || t.resentRefused) {
      t.stop = Stop::resent;
      return CURL_PREREQFUNC_ABORT;
    }
    t.resentRefused = true;
  }
  t.phase = Phase::requesting;
  t.awaitingReply = true;
  t.inHeaders = true;
  t.redirecting = false;
  curl_easy_getinfo(client->easy.get(), CURLINFO_REQUEST_SIZE, &t.sentBefore);
  return CURL_PREREQFUNC_OK;
}

std::size_t Fetcher::Client::onHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* client = static_cast<Client*>(self);
  try {
    return client->headerLine(std::string_view(data, size * count));
  } catch (...) {
    client->transfer.stop = Stop::outOfMemory;
    return 0;
  }
}

std::size_t Fetcher::Client::onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* client = static_cast<Client*>(self);
  try {
    return client->bodyPart(std::string_view(data, size * count));
  } catch (...) {
    client->transfer.stop = Stop::outOfMemory;
    return 0;
  }
}

// Runs for every header line of every reply in a redirect chain; the line that is only a line end
// closes a reply's headers, and that is where a 200 reply outside the text types is stopped.
// Trailers arrive here too, so the bound on header bytes holds for them as well.
std::size_t Fetcher::Client::headerLine(std::string_view line) {
  if (line.size() > headerBytes - std::min(headerBytes, transfer.headerBytes)) {
    transfer.stop = Stop::headersTooLarge;
    return 0;
  }
  transfer.headerBytes += line.size();
  if (line != "\r\n" && line != "\n") return line.size();
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  long version = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &version);
  http2Answered = version == CURL_HTTP_VERSION_2_0;
  if (status >= 100 && status < 200) return line.size();  // an interim reply; the real one follows
  transfer.inHeaders = false;
  // A redirect is a whole answer: the site did not act on that request. Any other reply is whole
  // only once its body has arrived.
  if (status >= 300 && status < 400) {
    transfer.awaitingReply = false;
    if (++transfer.redirects > kMostRedirects) {
      transfer.stop = Stop::tooManyRedirects;
      return 0;
    }
    // libcurl resolves the target once the reply is over; it is judged then, before anything goes there.
    curl_header* location = nullptr;
    transfer.redirecting = curl_easy_header(easy.get(), "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK;
  }
  // CURLINFO_CONTENT_TYPE would give the last of several values, or a previous reply's after a redirect.
  curl_header* header = nullptr;
  const CURLHcode found = curl_easy_header(easy.get(), "Content-Type", 0, CURLH_HEADER, -1, &header);
  // libcurl leaves the line's CR on an empty value; white space around a value is not part of it.
  transfer.contentType = found == CURLHE_OK ? std::string(trimHeaderValue(header->value)) : "";
  if (!passesGate(status, transfer.contentType)) {
    transfer.stop = Stop::gated;
    return 0;
  }
  return line.size();
}

std::size_t Fetcher::Client::bodyPart(std::string_view data) {
  if (transfer.redirecting) return data.size();
  std::string& body = transfer.body;
  // Room for the largest body accepted, taken once: only the pages written are ever touched, and a
  // body that grew by doubling would for a moment hold its old and its new buffer, past the limit.
  // The announced size is no guide: it is that of the encoded body.
  if (body.capacity() < replyBytes) body.reserve(replyBytes);
  if (data.size() > replyBytes - body.size()) {
    transfer.stop = Stop::tooLarge;
    return 0;
  }
  body.append(data);
  return data.size();
}

// The form, token and password included, goes again with every redirect that is followed, so a
// redirect is refused before anything is sent to its target when that leads to another host (whose
// address the operator never gave) or from https to plain http (which would send it in the clear).
// The target judged is the URL libcurl resolved from the Location header, which is then requested as
// it is; one that libcurl could not resolve, or that its URL parser cannot read, is refused too.
// Targets that are no http or https URL are left to libcurl, which refuses them itself.
bool Fetcher::Client::refuseRedirect() {
  const char* target = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &target);
  if (target == nullptr) {
    transfer.stop = Stop::unreadableRedirect;
    return true;
  }
  const char* current = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &current);
  const auto from = parseUrl(current == nullptr ? std::string() : std::string(current));
  const auto to = parseUrl(target);
  if (!from || !to) {
    transfer.stop = Stop::unreadableRedirect;
    return true;
  }
  transfer.next = target;
  if (to->scheme != "http" && to->scheme != "https") return false;
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return text;
  };
  if (lower(to->host) != lower(from->host)) {
    transfer.stop = Stop::otherHost;
  } else if (from->scheme == "https" && to->scheme == "http") {
    transfer.stop = Stop::downgrade;
  } else {
    return false;
  }
  transfer.refusedTarget = to->scheme + "://" + to->host + (to->port.empty() ? "" : ":" + to->port) + "/";
  return true;
}

// Whether any byte of the latest request left: libcurl may give up on a request it has begun to
// form (one too large, say) before sending it.
bool Fetcher::Client::requestLeft() const {
  long sent = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &sent);
  return sent > transfer.sentBefore;
}

std::optional<FetchError> Fetcher::Client::open(const FetchSettings& settings, HeaderSet headerSet) {
  replyBytes = settings.limits.replyBytes;
  headerBytes = settings.limits.headerBytes;
  interruptFd = settings.interruptFd;
  if (const CURLcode started = curlReady(); started != CURLE_OK) return setupError(curl_easy_strerror(started));
  easy.reset(curl_easy_init());
  if (shared == nullptr) multi.reset(curl_multi_init());
  if (!easy || (shared == nullptr && !multi)) return setupError("out of memory");

  for (const auto& [name, value] : headerSet) {
    if (!appendHeader(headers, canonicalHeaderName(name) + ": " + std::string(value))) {
      return setupError("out of memory");
    }
  }
  // libcurl would hold a large form back for a 100-continue the site may never send.
  if (!appendHeader(headers, "Expect:")) return setupError("out of memory");
  const TrustStore& store = settings.trustStore;
  const bool ownStore = !store.file.empty() || !store.dir.empty();

  CURL* e = easy.get();
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error.data());
  set(CURLOPT_NOSIGNAL, 1L);
  // Redirects are followed here, not by libcurl: the target judged is then the very one requested.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // A redirected POST stays a POST with its form: as a GET without it, the call could only fail.
  set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  set(CURLOPT_DEFAULT_PROTOCOL, "https");  // a URL without a scheme must not send the token in the clear
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PROXY, "");  // "" turns off the proxy variables of the environment too
  set(CURLOPT_COOKIEFILE, "");
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTPHEADER, headers.get());
  // The system store is read through its hashed directory: parsing the whole bundle file costs
  // several times the rest of a run. An own store replaces it, as SSL_CERT_FILE / SSL_CERT_DIR do for OpenSSL.
  set(CURLOPT_CAINFO, store.file.empty() ? nullptr : store.file.c_str());
  if (ownStore) set(CURLOPT_CAPATH, store.dir.empty() ? nullptr : store.dir.c_str());
  set(CURLOPT_SOCKOPTFUNCTION, &Client::onSocket);
  set(CURLOPT_SOCKOPTDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Client::onPrereq);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_HEADERFUNCTION, &Client::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Client::onBody);
  set(CURLOPT_WRITEDATA, this);
  if (rc != CURLE_OK) return setupError(curl_easy_strerror(rc));
  return std::nullopt;
}

// TCP is up once one of the connection's sockets has a peer.
void Fetcher::Client::watchConnection() {
  if (transfer.phase != Phase::connecting) return;
  for (curl_socket_t fd : transfer.sockets) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
      transfer.phase = Phase::handshake;
      transfer.phaseStart = Clock::now();
      return;
    }
  }
}

// Whether the interrupt descriptor holds a signal (a signalfd): the signal is taken from it and kept.
bool Fetcher::Client::interruptArrived() {
  signalfd_siginfo info{};
  if (read(interruptFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return false;
  transfer.stop = Stop::interrupted;
  transfer.signal = static_cast<int>(info.ssi_signo);
  return true;
}

std::optional<milliseconds> Fetcher::Client::phaseWait(const FetchLimits& limits) {
  constexpr milliseconds kLongestWait{200};
  watchConnection();
  if (transfer.phase == Phase::requesting) return kLongestWait;
  milliseconds limit = transfer.phase == Phase::connecting ? limits.connect : limits.tlsHandshake;
  // A shared transfer without a connection of its own waits for one that another transfer is making,
  // which may take as long as connecting and the handshake together.
  if (shared != nullptr && transfer.phase == Phase::connecting && transfer.sockets.empty()) {
    limit += limits.tlsHandshake;
  }
  const auto left = std::chrono::duration_cast<milliseconds>(transfer.phaseStart + limit - Clock::now());
  if (left <= milliseconds::zero()) {
    transfer.stop = transfer.phase == Phase::connecting ? Stop::connectLimit : Stop::tlsLimit;
    return std::nullopt;
  }
  return std::min(kLongestWait, left + milliseconds(1));
}

// Runs the transfer to its end, until the connect or handshake limit of the current connection runs
// out, or until the run is interrupted.
std::expected<CURLcode, FetchError> Fetcher::Client::drive(const FetchLimits& limits) {
  if (shared != nullptr) return shared->run(easy.get(), [&] { return phaseWait(limits); });
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, easy.get()) != CURLM_OK) return std::unexpected(setupError("cannot start"));
  std::optional<CURLcode> done;
  while (!done) {
    int running = 0;
    const CURLMcode step = curl_multi_perform(m, &running);
    if (step != CURLM_OK) {
      curl_multi_remove_handle(m, easy.get());
      FetchError failed;
      failed.clientText = curl_multi_strerror(step);
      return std::unexpected(std::move(failed));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
      if (message->msg == CURLMSG_DONE) done = message->data.result;
    }
    if (done) break;
    const std::optional<milliseconds> wait = phaseWait(limits);
    if (!wait) break;
    curl_waitfd interrupt{interruptFd, CURL_WAIT_POLLIN, 0};
    curl_multi_poll(m, interruptFd >= 0 ? &interrupt : nullptr, interruptFd >= 0 ? 1 : 0,
                    static_cast<int>(wait->count()), nullptr);
    if (interruptFd >= 0 && (interrupt.revents & CURL_WAIT_POLLIN) != 0 && interruptArrived()) break;
  }
  curl_multi_remove_handle(m, easy.get());
  return done.value_or(CURLE_OPERATION_TIMEDOUT);
}

namespace {

Reach reachOf(int redirects, bool awaitingReply) {
  if (awaitingReply) return Reach::mayHaveReached;
  if (redirects == 0) return Reach::neverSent;
  return Reach::onlyRedirects;
}

// `verifyResult` is OpenSSL's verdict on the certificate chain. libcurl checks the host name itself
// and says so only in its text ("... subject name ...").
FetchFault certificateFault(long verifyResult, std::string_view clientText) {
  constexpr long kNotYetValid = 9, kExpired = 10;  // X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED
  if (verifyResult == kExpired) return FetchFault::certificateExpired;
  if (verifyResult == kNotYetValid) return FetchFault::certificateNotYetValid;
  if (clientText.find("subject name") != std::string_view::npos) return FetchFault::certificateOtherHost;
  return FetchFault::certificateUntrusted;
}

FetchFault clientFault(CURLcode code, long verifyResult, std::string_view clientText) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateFault(verifyResult, clientText);
    case CURLE_SSL_CACERT_BADFILE:
      return FetchFault::badTrustStore;
    case CURLE_SSL_CONNECT_ERROR:
      return FetchFault::handshakeFailed;
    case CURLE_COULDNT_CONNECT:
      return FetchFault::refused;
    case CURLE_COULDNT_RESOLVE_HOST:
      return FetchFault::unresolved;
    case CURLE_TOO_MANY_REDIRECTS:
      return FetchFault::redirectLoop;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FetchFault::unsupportedProtocol;
    case CURLE_URL_MALFORMAT:
      return FetchFault::malformedUrl;
    case CURLE_OPERATION_TIMEDOUT:
      return FetchFault::totalLimit;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FetchFault::connectionBroke;
    default:
      return FetchFault::other;
  }
}

}  // namespace

FetchError Fetcher::Client::describe(CURLcode code, const FetchLimits& limits) const {
  FetchError out;
  out.redirects = transfer.redirects;
  out.reach = reachOf(transfer.redirects, transfer.awaitingReply && requestLeft());
  switch (transfer.stop) {
    case Stop::gated:
      out.fault = FetchFault::gated;
      out.contentType = transfer.contentType;
      return out;
    case Stop::connectLimit:
      out.fault = FetchFault::connectLimit;
      out.limit = limits.connect;
      return out;
    case Stop::tlsLimit:
      out.fault = FetchFault::tlsLimit;
      out.limit = limits.tlsHandshake;
      return out;
    case Stop::tooLarge:
      out.fault = FetchFault::tooLarge;
      out.byteLimit = limits.replyBytes;
      return out;
    case Stop::otherHost:
    case Stop::downgrade:
      out.fault = transfer.stop == Stop::otherHost ? FetchFault::otherHost : FetchFault::downgrade;
      out.refusedTarget = transfer.refusedTarget;
      return out;
    case Stop::headersTooLarge:
      out.fault = FetchFault::headersTooLarge;
      out.byteLimit = limits.headerBytes;
      return out;
    case Stop::unreadableRedirect:
      out.fault = FetchFault::unreadableRedirect;
      return out;
    case Stop::tooManyRedirects:
      out.fault = FetchFault::redirectLoop;
      out.clientText = "Maximum (" + std::to_string(kMostRedirects) + ") redirects followed";
      return out;
    case Stop::resent:
      out.fault = FetchFault::connectionBroke;
      out.clientText = "the connection closed after the request was sent, before any answer";
      return out;
    case Stop::interrupted:
      out.fault = FetchFault::interrupted;
      out.signal = transfer.signal;
      return out;
    case Stop::outOfMemory:
      out.fault = FetchFault::outOfMemory;
      return out;
    case Stop::none:
      break;
  }
  // libcurl's texts name host and port at most, never the path or the query.
  out.clientCode = static_cast<int>(code);
  out.clientText = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(code);
  long verifyResult = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
  out.fault = clientFault(code, verifyResult, out.clientText);
  if (out.fault == FetchFault::totalLimit) out.limit = limits.total;
  // libcurl reads a header line of any length into memory up to its own cap and reports the line
  // that passes it as a lack of memory; and a reply it cannot read as HTTP as a protocol it lacks.
  if (code == CURLE_OUT_OF_MEMORY && transfer.inHeaders) {
    out.fault = FetchFault::headersTooLarge;
    out.byteLimit = 0;
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.inHeaders) out.fault = FetchFault::malformedReply;
  return out;
}

// One fetch: the request, then each redirect the site answers with, in turn, within one overall limit.
FetchOutcome Fetcher::Client::run(const std::string& url, const std::string& form, const FetchLimits& limits) {
  transfer = Transfer{};
  transfer.phaseStart = Clock::now();
  const Clock::time_point deadline = transfer.phaseStart + limits.total;
  CURLcode rc = CURLE_OK;
  if (form.empty()) rc = curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
  // The form is sent from `form` itself, which outlives the transfer.
  if (rc == CURLE_OK && !form.empty()) {
    rc = curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  }
  if (rc == CURLE_OK && !form.empty()) rc = curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, form.c_str());
  std::string target = url;
  for (;;) {
    error[0] = '\0';
    // Over https a transfer that could be a stream of a connection still being made waits for its
    // handshake to say whether it can, rather than open one more. Over plain http that is known only
    // from the first reply, which may be long in coming.
    if (rc == CURLE_OK && shared != nullptr) {
      const auto parsed = parseUrl(target);
      const bool secure = parsed && parsed->scheme == "https";
      rc = curl_easy_setopt(easy.get(), CURLOPT_PIPEWAIT, secure ? 1L : 0L);
    }
    const auto left = std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(1));
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    if (rc != CURLE_OK) {
      FetchError refused;
      refused.clientCode = static_cast<int>(rc);
      refused.clientText = curl_easy_strerror(rc);
      refused.redirects = transfer.redirects;
      refused.reach = transfer.redirects == 0 ? Reach::neverSent : Reach::onlyRedirects;
      return std::unexpected(std::move(refused));
    }
    const std::expected<CURLcode, FetchError> code = drive(limits);
    if (!code) {
      // The transfer engine itself failed: what went out is known only from the transfer's own record.
      FetchError failed = code.error();
      failed.redirects = transfer.redirects;
      failed.reach = reachOf(transfer.redirects, transfer.awaitingReply && requestLeft());
      return std::unexpected(std::move(failed));
    }
    if (*code != CURLE_OK || transfer.stop != Stop::none) return std::unexpected(describe(*code, limits));
    // libcurl takes a connection that closes inside a reply's headers for the end of a reply with no
    // body: it is a reply that never came whole.
    if (transfer.inHeaders) {
      FetchError cut = describe(CURLE_PARTIAL_FILE, limits);
      cut.clientText = "the connection closed inside the reply's headers";
      return std::unexpected(std::move(cut));
    }
    if (!transfer.redirecting) break;
    if (refuseRedirect()) return std::unexpected(describe(*code, limits));
    target = std::move(transfer.next);
    transfer.next.clear();
    transfer.redirecting = false;
  }

  FetchResult result;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &result.status);
  result.contentType = std::move(transfer.contentType);
  result.text = std::move(transfer.body);
  trimSpaceInPlace(result.text);
  return result;
}

std::string clientVersions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("libcurl/") + info->version;
  if (info->ssl_version != nullptr) text += std::string(" ") + info->ssl_version;
  return text;
}

Fetcher::Fetcher(FetchSettings settings, HeaderSet headers) : settings_(std::move(settings)), headers_(headers) {}

Fetcher::Fetcher(FetchSettings settings, HeaderSet headers, SharedConnections& shared)
    : settings_(std::move(settings)), headers_(headers), shared_(shared.engine_.get()) {}

Fetcher::~Fetcher() = default;

FetchOutcome Fetcher::fetch(const std::string& url, const std::string& form) {
  if (!client_) {
    auto made = std::make_unique<Client>();
    made->shared = shared_;
    if (std::optional<FetchError> failed = made->open(settings_, headers_)) return std::unexpected(std::move(*failed));
    client_ = std::move(made);
  }
  return client_->run(url, form, settings_.limits);
}

std::expected<CURLcode, FetchError> SharedConnections::Engine::run(CURL* easy, const Wait& wait) {
  if (!multi) return std::unexpected(setupError("out of memory"));
  Job job;
  job.easy = easy;
  job.wait = &wait;
  {
    const std::lock_guard lock(mutex);
    incoming.push_back(&job);
  }
  curl_multi_wakeup(multi.get());
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return job.finished; });
  if (job.failed) return std::unexpected(std::move(*job.failed));
  return job.done.value_or(CURLE_OPERATION_TIMEDOUT);
}

// Called on the engine's thread once the job's handle is out of the multi handle; the job belongs
// to its fetcher again from here on.
void SharedConnections::Engine::finish(Job& job) {
  const std::lock_guard lock(mutex);
  job.finished = true;
  finished.notify_all();
}

void SharedConnections::Engine::loop() {
  CURLM* m = multi.get();
  const auto end = [&](std::vector<Job*>::iterator at) {
    Job* job = *at;
    curl_multi_remove_handle(m, job->easy);
    finish(*job);
    return active.erase(at);
  };
  for (;;) {
    std::vector<Job*> starting;
    {
      const std::lock_guard lock(mutex);
      if (closing && incoming.empty() && active.empty()) return;
      starting.swap(incoming);
    }
    for (Job* job : starting) {
      if (curl_multi_add_handle(m, job->easy) == CURLM_OK) {
        active.push_back(job);
      } else {
        job->failed = setupError("cannot start");
        finish(*job);
      }
    }
    int running = 0;
    if (const CURLMcode step = curl_multi_perform(m, &running); step != CURLM_OK) {
      for (Job* job : active) {
        job->failed.emplace();
        job->failed->clientText = curl_multi_strerror(step);
      }
      while (!active.empty()) end(active.begin());
      continue;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto at =
          std::find_if(active.begin(), active.end(), [&](const Job* job) { return job->easy == message->easy_handle; });
      if (at == active.end()) continue;
      (*at)->done = message->data.result;
      end(at);
    }
    milliseconds wait{200};
    for (auto at = active.begin(); at != active.end();) {
      const std::optional<milliseconds> left = (*(*at)->wait)();
      if (!left) {
        at = end(at);
        continue;
      }
      wait = std::min(wait, *left);
      ++at;
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

SharedConnections::SharedConnections(std::size_t keptConnections) : engine_(std::make_unique<Engine>()) {
  if (curlReady() != CURLE_OK) return;
  engine_->multi.reset(curl_multi_init());
  CURLM* m = engine_->multi.get();
  if (m == nullptr) return;
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(keptConnections));
  engine_->thread = std::thread([engine = engine_.get()] { engine->loop(); });
}

SharedConnections::~SharedConnections() {
  if (!engine_->thread.joinable()) return;
  {
    const std::lock_guard lock(engine_->mutex);
    engine_->closing = true;
  }
  curl_multi_wakeup(engine_->multi.get());
  engine_->thread.join();
}
