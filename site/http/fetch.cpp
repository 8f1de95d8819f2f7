#include "site/http/fetch.h"

#include "site/http/curl_handles.h"
#include "site/http/decoding.h"
#include "site/http/gate.h"
#include "site/http/text.h"
#include "site/http/transfer_engine.h"
#include "site/http/url.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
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

// libcurl's number for `info` about the transfer; none when it cannot say.
std::optional<long> numberInfo(CURL* easy, CURLINFO info) noexcept {
  long value = 0;
  if (curl_easy_getinfo(easy, info, &value) != CURLE_OK) return std::nullopt;
  return value;
}

// libcurl's text for `info` about the transfer; null when it has none or cannot say.
const char* textInfo(CURL* easy, CURLINFO info) noexcept {
  const char* value = nullptr;
  if (curl_easy_getinfo(easy, info, &value) != CURLE_OK) return nullptr;
  return value;
}

}  // namespace

// What sets one fetcher's transfers apart from another's in the engine: a lone fetch and one of
// many on shared connections differ in these alone.
struct Fetcher::JobTraits {
  // Its transfers run beside other fetchers' on shared connections, each on a kept-alive HTTP/1.1
  // connection of its own while it runs. Not HTTP/2 streams: libcurl 7.88 hands a request to nghttp2,
  // which holds it while the connection already carries as many streams as the site allows, and it
  // goes out later even when the program has ended the transfer meanwhile (a time-out, a stop) and
  // counts its accounts as never sent: the network fuzzer's site, allowing 2 streams, got one call
  // twice that way. A stream ended early is likewise reset only when the connection is next used. An
  // HTTP/1.1 transfer ended early closes its connection, so nothing of it is left to go out.
  bool sharesConnections = false;
  int interruptFd = -1;  // a signalfd whose signal ends a transfer; -1: none does
};

// libcurl has one connect time-out, and it covers name lookup, TCP and the TLS handshake together. The
// two separate limits are kept by watching each connection: the sockets libcurl opens (sockopt
// callback) show when TCP is up, the pre-request callback shows when the handshake is done, and the
// transfer loop checks the phase's deadline between polls. CURLOPT_CONNECTTIMEOUT is only a backstop.
//
// libcurl keeps this object's address and those of its error buffer and header list, so it never
// moves; its callbacks are called from C and let no exception out. It is the engine's job for each
// request of a fetch in turn.
struct Fetcher::Client final : TransferJob {
  enum class Phase { connecting, handshake, requesting };

  // Per-transfer state that the callbacks write; reset by every fetch.
  struct Transfer {
    Phase phase = Phase::connecting;
    Clock::time_point phaseStart;
    std::vector<curl_socket_t> sockets;  // sockets of the connection being made
    std::string body;
    BodyDecoder decoder;  // the final reply's content codings, undone as its body arrives
    std::string contentType;
    // Why the program's own checks stopped the transfer (a limit, the gate, a redirect refused, a
    // signal): the fault as the fetch reports it; none while libcurl alone decides.
    std::optional<FetchFault> stop;
    std::string refusedTarget;    // where a refused redirect led: scheme, host and port only
    std::string coding;           // the content coding at fault, when one stopped the transfer
    int redirects = 0;            // redirect replies received
    long sentBefore = 0;          // bytes of requests sent before the latest one
    bool awaitingReply = false;   // a request was started and its whole reply has not come back yet
    bool inHeaders = false;       // a request was started and the headers of its reply have not all come
    bool redirecting = false;     // the latest reply is a redirect that is to be followed: its body is dropped
    std::string next;             // where that redirect leads
    std::size_t headerBytes = 0;  // header and trailer bytes of every reply so far
    int signal = 0;               // the signal that interrupted the fetch
    int socketError = 0;          // errno of the latest socket(), 0 when it opened: libcurl says "couldn't connect"
    bool sentOverHttps = false;   // a request of this fetch went over https: none may follow in the clear
  };

  std::array<char, CURL_ERROR_SIZE> error{};
  CurlList headers;
  Transfer transfer;
  CurlEasy easy;  // last member, so it is cleaned up first

  Client(TransferEngine& engine, const FetchLimits& limits, const JobTraits& traits)
      : engine_(engine), limits_(limits), traits_(traits) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::optional<FetchError> open(const TrustStore& store, HeaderSet headerSet);
  FetchOutcome run(const std::string& url, const std::string& form);

  // The engine's questions, on the thread that runs it.
  CURL* handle() const noexcept override { return easy.get(); }
  std::optional<milliseconds> wait() noexcept override { return phaseWait(); }
  int interruptFd() const noexcept override { return traits_.interruptFd; }
  void interrupted(int signal) noexcept override {
    transfer.stop = FetchFault::interrupted;
    transfer.signal = signal;
  }

 private:
  // How long the transfer may wait for its next event; none once its connection's connect or
  // handshake limit ran out (and the transfer is to stop).
  std::optional<milliseconds> phaseWait() noexcept;
  void watchConnection() noexcept;
  std::expected<CURLcode, FetchError> drive();
  FetchError describe(CURLcode code) const;
  std::size_t headerLine(std::string_view line);
  std::size_t bodyPart(std::string_view data);
  bool takeCodings();
  void stopFor(const DecodeError& failed);
  bool refuseRedirect();
  bool requestLeft() const;

  TransferEngine& engine_;
  const FetchLimits limits_;
  const JobTraits traits_;

  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose) noexcept;
  static curl_socket_t onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) noexcept;
  static int onPrereq(void* self, char*, char*, int, int) noexcept;
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept;
};

int Fetcher::Client::onSocket(void* self, curl_socket_t fd, curlsocktype purpose) noexcept {
  auto& t = static_cast<Client*>(self)->transfer;
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  // A redirect that needs a new connection starts its own clock.
  if (t.phase != Phase::connecting) {
    t.phase = Phase::connecting;
    t.phaseStart = Clock::now();
    t.sockets.clear();
  }
  try {
    t.sockets.push_back(fd);
  } catch (...) {
    t.stop = FetchFault::outOfMemory;
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// libcurl's own opener, keeping the errno it drops: a process or system out of descriptors is not a
// site that refuses connections.
curl_socket_t Fetcher::Client::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) noexcept {
  const curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  static_cast<Client*>(self)->transfer.socketError = fd == CURL_SOCKET_BAD ? errno : 0;
  return fd;
}

// Called before each request goes out. libcurl sends a request again on a new connection when a
// kept-alive one closed before answering it; the site may have acted on the first, so a request is
// never sent a second time: the fetch ends there, as one whose reply was lost. An HTTP/2 stream the
// server refused (REFUSED_STREAM, or above the last stream id of a GOAWAY, as nginx sends after
// keepalive_requests or on a reload) by the protocol never ran, but libcurl 7.88 does not say so:
// measured against nginx 1.22, such a request comes back here with CURLINFO_OS_ERRNO 0, as does one on
// a kept-alive HTTP/1.1 connection closed after the site acted, and a hostile HTTP/2 peer can close a
// stream it ran in the same way (the network fuzzer's sites did). So none is told apart: its accounts
// are looked up instead.
int Fetcher::Client::onPrereq(void* self, char*, char*, int, int) noexcept {
  auto* client = static_cast<Client*>(self);
  auto& t = client->transfer;
  if (t.awaitingReply) {
    t.stop = FetchFault::connectionBroke;
    return CURL_PREREQFUNC_ABORT;
  }
  if (const char* url = textInfo(client->easy.get(), CURLINFO_EFFECTIVE_URL);
      url != nullptr && std::string_view(url).starts_with("https:")) {
    t.sentOverHttps = true;
  }
  t.phase = Phase::requesting;
  t.awaitingReply = true;
  t.inHeaders = true;
  t.redirecting = false;
  // Unknown, it counts as none: every byte of the request is then taken to have left.
  t.sentBefore = numberInfo(client->easy.get(), CURLINFO_REQUEST_SIZE).value_or(0);
  return CURL_PREREQFUNC_OK;
}

std::size_t Fetcher::Client::onHeader(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* client = static_cast<Client*>(self);
  try {
    return client->headerLine(std::string_view(data, size * count));
  } catch (...) {
    client->transfer.stop = FetchFault::outOfMemory;
    return 0;
  }
}

std::size_t Fetcher::Client::onBody(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  auto* client = static_cast<Client*>(self);
  try {
    return client->bodyPart(std::string_view(data, size * count));
  } catch (...) {
    client->transfer.stop = FetchFault::outOfMemory;
    return 0;
  }
}

// Runs for every header line of every reply in a redirect chain; the line that is only a line end
// closes a reply's headers, and that is where a 200 reply outside the text types is stopped.
// Trailers arrive here too, so the bound on header bytes holds for them as well.
std::size_t Fetcher::Client::headerLine(std::string_view line) {
  const std::size_t headerBytes = limits_.headerBytes;
  if (line.size() > headerBytes - std::min(headerBytes, transfer.headerBytes)) {
    transfer.stop = FetchFault::headersTooLarge;
    return 0;
  }
  transfer.headerBytes += line.size();
  if (line != "\r\n" && line != "\n") return line.size();
  const long status = numberInfo(easy.get(), CURLINFO_RESPONSE_CODE).value_or(0);
  if (status >= 100 && status < 200) return line.size();  // an interim reply; the real one follows
  transfer.inHeaders = false;
  // A redirect is a whole answer: the site did not act on that request. Any other reply is whole
  // only once its body has arrived.
  if (status >= 300 && status < 400) {
    transfer.awaitingReply = false;
    if (++transfer.redirects > kMostRedirects) {
      transfer.stop = FetchFault::redirectLoop;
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
    transfer.stop = FetchFault::gated;
    return 0;
  }
  if (!transfer.redirecting && !takeCodings()) return 0;
  return line.size();
}

// The final reply's content codings, from all its Content-Encoding fields; one that was not offered
// stops the transfer before the body is read, as its bytes are no text the program can read.
bool Fetcher::Client::takeCodings() {
  std::vector<std::string> values;
  curl_header* header = nullptr;
  for (std::size_t index = 0;
       curl_easy_header(easy.get(), "Content-Encoding", index, CURLH_HEADER, -1, &header) == CURLHE_OK; ++index) {
    values.emplace_back(trimHeaderValue(header->value));
    if (index + 1 >= header->amount) break;
  }
  const std::vector<std::string_view> views(values.begin(), values.end());
  std::expected<std::vector<ContentCoding>, std::string> codings = contentCodings(views);
  if (!codings) {
    transfer.stop = FetchFault::codingNotOffered;
    transfer.coding = std::move(codings.error());
    return false;
  }
  transfer.decoder = BodyDecoder(*codings);
  return true;
}

void Fetcher::Client::stopFor(const DecodeError& failed) {
  using Fault = DecodeError::Fault;
  switch (failed.fault) {
    case Fault::cut:
      transfer.stop = FetchFault::codingCut;
      break;
    case Fault::pastEnd:
      transfer.stop = FetchFault::codingPastEnd;
      break;
    case Fault::corrupt:
      transfer.stop = FetchFault::codingCorrupt;
      break;
    case Fault::tooLarge:
      transfer.stop = FetchFault::tooLarge;
      break;
    case Fault::outOfMemory:
      transfer.stop = FetchFault::outOfMemory;
      break;
  }
  transfer.coding = codingName(failed.coding);
}

// The limit holds for the body as decoded; the announced size is no guide, as it is that of the
// encoded body.
std::size_t Fetcher::Client::bodyPart(std::string_view data) {
  if (transfer.redirecting) return data.size();
  if (const std::optional<DecodeError> failed = transfer.decoder.feed(data, transfer.body, limits_.replyBytes)) {
    stopFor(*failed);
    return 0;
  }
  return data.size();
}

// The form, token and password included, goes again with every redirect that is followed, so a
// redirect is refused before anything is sent to its target when that leads to another host (whose
// address the operator never gave) or from https to plain http (which would send it in the clear).
// The target judged is the URL libcurl resolved from the Location header, which is then requested as
// it is; one that libcurl could not resolve, or that its URL parser cannot read, is refused too.
// Targets that are no http or https URL are left to libcurl, which refuses them itself.
bool Fetcher::Client::refuseRedirect() {
  const char* target = textInfo(easy.get(), CURLINFO_REDIRECT_URL);
  if (target == nullptr) {
    transfer.stop = FetchFault::unreadableRedirect;
    return true;
  }
  const char* current = textInfo(easy.get(), CURLINFO_EFFECTIVE_URL);
  const auto from = parseUrl(current == nullptr ? std::string() : std::string(current));
  const auto to = parseUrl(target);
  if (!from || !to) {
    transfer.stop = FetchFault::unreadableRedirect;
    return true;
  }
  transfer.next = target;
  if (to->scheme != "http" && to->scheme != "https") return false;
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return text;
  };
  if (lower(to->host) != lower(from->host)) {
    transfer.stop = FetchFault::otherHost;
  } else if ((from->scheme == "https" || transfer.sentOverHttps) && to->scheme == "http") {
    transfer.stop = FetchFault::downgrade;
  } else {
    return false;
  }
  transfer.refusedTarget = to->scheme + "://" + to->host + (to->port.empty() ? "" : ":" + to->port) + "/";
  return true;
}

// Whether any byte of the latest request left: libcurl may give up on a request it has begun to
// form (one too large, say) before sending it. When libcurl cannot say, the request may have left.
bool Fetcher::Client::requestLeft() const {
  const std::optional<long> sent = numberInfo(easy.get(), CURLINFO_REQUEST_SIZE);
  return !sent || *sent > transfer.sentBefore;
}

std::optional<FetchError> Fetcher::Client::open(const TrustStore& store, HeaderSet headerSet) {
  if (const CURLcode started = curlReady(); started != CURLE_OK) return setupError(curl_easy_strerror(started));
  easy.reset(curl_easy_init());
  if (!easy) return setupError("out of memory");

  for (const auto& [name, value] : headerSet) {
    if (!appendHeader(headers, canonicalHeaderName(name) + ": " + std::string(value))) {
      return setupError("out of memory");
    }
  }
  // libcurl would hold a large form back for a 100-continue the site may never send.
  if (!appendHeader(headers, "Expect:")) return setupError("out of memory");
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
  // Compressed replies are offered, and undone here rather than by libcurl: libcurl 7.88 takes a gzip
  // stream that stops inside its trailer (or a deflate stream before its last block) for a whole body,
  // and over HTTP/2 a stream cut short of its Content-Length may end without an error, so the decoded
  // text of a cut reply would read as whole. Only what is undone here is offered.
  set(CURLOPT_ACCEPT_ENCODING, kOfferedCodings);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_HTTPHEADER, headers.get());
  if (traits_.sharesConnections) set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The system store is read through its hashed directory: parsing the whole bundle file costs
  // several times the rest of a run. An own store replaces it, as SSL_CERT_FILE / SSL_CERT_DIR do for OpenSSL.
  set(CURLOPT_CAINFO, store.file.empty() ? nullptr : store.file.c_str());
  if (ownStore) set(CURLOPT_CAPATH, store.dir.empty() ? nullptr : store.dir.c_str());
  set(CURLOPT_SOCKOPTFUNCTION, &Client::onSocket);
  set(CURLOPT_SOCKOPTDATA, this);
  set(CURLOPT_OPENSOCKETFUNCTION, &Client::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, this);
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
void Fetcher::Client::watchConnection() noexcept {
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

std::optional<milliseconds> Fetcher::Client::phaseWait() noexcept {
  constexpr milliseconds kLongestWait{200};
  watchConnection();
  if (transfer.phase == Phase::requesting) return kLongestWait;
  const milliseconds limit = transfer.phase == Phase::connecting ? limits_.connect : limits_.tlsHandshake;
  const auto left = std::chrono::duration_cast<milliseconds>(transfer.phaseStart + limit - Clock::now());
  if (left <= milliseconds::zero()) {
    transfer.stop = transfer.phase == Phase::connecting ? FetchFault::connectLimit : FetchFault::tlsLimit;
    return std::nullopt;
  }
  return std::min(kLongestWait, left + milliseconds(1));
}

// Runs the transfer to its end, until the connect or handshake limit of the current connection runs
// out, or until a signal ends it.
std::expected<CURLcode, FetchError> Fetcher::Client::drive() { return engine_.run(*this); }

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

FetchError Fetcher::Client::describe(CURLcode code) const {
  const FetchLimits& limits = limits_;
  FetchError out;
  out.redirects = transfer.redirects;
  out.reach = reachOf(transfer.redirects, transfer.awaitingReply && requestLeft());
  if (transfer.stop) {
    out.fault = *transfer.stop;
    switch (*transfer.stop) {
      case FetchFault::gated:
        out.contentType = transfer.contentType;
        break;
      case FetchFault::connectLimit:
        out.limit = limits.connect;
        break;
      case FetchFault::tlsLimit:
        out.limit = limits.tlsHandshake;
        break;
      case FetchFault::tooLarge:
        out.byteLimit = limits.replyBytes;
        break;
      case FetchFault::otherHost:
      case FetchFault::downgrade:
        out.refusedTarget = transfer.refusedTarget;
        break;
      case FetchFault::headersTooLarge:
        out.byteLimit = limits.headerBytes;
        break;
      case FetchFault::codingCut:
      case FetchFault::codingPastEnd:
      case FetchFault::codingCorrupt:
      case FetchFault::codingNotOffered:
        out.coding = transfer.coding;
        break;
      case FetchFault::redirectLoop:
        out.clientText = "Maximum (" + std::to_string(kMostRedirects) + ") redirects followed";
        break;
      case FetchFault::connectionBroke:
        // Only the check that keeps a request from being sent again stops a transfer for this.
        out.clientText = "the connection closed after the request was sent, before any answer";
        break;
      case FetchFault::interrupted:
        out.signal = transfer.signal;
        break;
      default:
        break;
    }
    return out;
  }
  // libcurl's texts name host and port at most, never the path or the query.
  out.clientCode = static_cast<int>(code);
  out.clientText = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(code);
  const long verifyResult = numberInfo(easy.get(), CURLINFO_SSL_VERIFYRESULT).value_or(0);
  out.fault = clientFault(code, verifyResult, out.clientText);
  if (out.fault == FetchFault::totalLimit) out.limit = limits.total;
  if (code == CURLE_COULDNT_CONNECT && (transfer.socketError == EMFILE || transfer.socketError == ENFILE)) {
    out.fault = FetchFault::outOfDescriptors;
    out.systemError = transfer.socketError;
  }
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
FetchOutcome Fetcher::Client::run(const std::string& url, const std::string& form) {
  transfer = Transfer{};
  transfer.phaseStart = Clock::now();
  const Clock::time_point deadline = transfer.phaseStart + limits_.total;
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
    const std::expected<CURLcode, FetchError> code = drive();
    if (!code) {
      // The transfer engine itself failed: what went out is known only from the transfer's own record.
      FetchError failed = code.error();
      failed.redirects = transfer.redirects;
      failed.reach = reachOf(transfer.redirects, transfer.awaitingReply && requestLeft());
      return std::unexpected(std::move(failed));
    }
    if (*code != CURLE_OK || transfer.stop.has_value()) return std::unexpected(describe(*code));
    // libcurl takes a connection that closes inside a reply's headers for the end of a reply with no
    // body: it is a reply that never came whole.
    if (transfer.inHeaders) {
      FetchError cut = describe(CURLE_PARTIAL_FILE);
      cut.clientText = "the connection closed inside the reply's headers";
      return std::unexpected(std::move(cut));
    }
    if (!transfer.redirecting) {
      // The body is whole only once each of its codings' streams came to its end.
      if (const std::optional<DecodeError> failed = transfer.decoder.finish()) {
        stopFor(*failed);
        return std::unexpected(describe(*code));
      }
      break;
    }
    if (refuseRedirect()) return std::unexpected(describe(*code));
    target = std::move(transfer.next);
    transfer.next.clear();
    transfer.redirecting = false;
  }

  FetchResult result;
  result.status = numberInfo(easy.get(), CURLINFO_RESPONSE_CODE).value_or(0);
  result.contentType = std::move(transfer.contentType);
  result.text = std::move(transfer.body);
  trimSpaceInPlace(result.text);
  if (transfer.redirects > 0) result.redirectedTo = std::move(target);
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
    // A lone fetcher runs its transfers itself, in an engine of its own that keeps its connection.
    if (shared_ == nullptr && !ownEngine_) {
      ownEngine_ = std::make_unique<TransferEngine>(TransferEngine::Runner::caller, 0);
    }
    TransferEngine& engine = shared_ != nullptr ? *shared_ : *ownEngine_;
    const JobTraits traits{.sharesConnections = shared_ != nullptr, .interruptFd = settings_.interruptFd};
    auto made = std::make_unique<Client>(engine, settings_.limits, traits);
    if (std::optional<FetchError> failed = made->open(settings_.trustStore, headers_)) {
      return std::unexpected(std::move(*failed));
    }
    client_ = std::move(made);
  }
  return client_->run(url, form);
}

SharedConnections::SharedConnections(std::size_t keptConnections)
    : engine_(std::make_unique<TransferEngine>(TransferEngine::Runner::ownThread, keptConnections)) {}

SharedConnections::~SharedConnections() = default;
