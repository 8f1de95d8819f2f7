#include "site/fetch.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr HeaderPair kHeaderSet0[] = {
    {"DNT", "1"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"User-Agent",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/603.3.4 (KHTML, like Gecko) Version/10.1.2 "
     "Safari/603.3.4"},
    {"Upgrade-Insecure-Requests", "1"},
    {"Accept-Language", "en-au"},
};

constexpr HeaderPair kHeaderSet1[] = {
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8"},
    {"Accept-Language", "en-AU,en;q=0.8,en-US;q=0.6"},
    {"User-Agent",
     "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_12_6) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/61.0.3163.79 Safari/537.36"},
    {"Upgrade-Insecure-Requests", "1"},
};

// Compared in this order, as case-sensitive prefixes, so parameters such as "; charset=utf-8" may follow.
constexpr std::string_view kTextTypes[] = {
    "application/xml", "application/json", "application/rss+xml", "application/atom+xml",
    "text/html",       "text/json",        "text/plain",          "text/xml",
};

// Bytes of one Unicode white-space character starting at `text[i]`, or 0. UTF-8 is self-synchronising,
// so a match is always a whole character: the lead bytes below never occur inside another sequence.
std::size_t spaceAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned char b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (left >= 2 && b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // next line, no-break space
  if (left < 3) return 0;
  const unsigned char b1 = byte(1), b2 = byte(2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // ogham space mark
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // ideographic space
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;  // en quad ..
  if (b1 == 0x81 && b2 == 0x9F) return 3;  // medium mathematical space
  return 0;
}

// Bytes of one white-space character that ends `text`, or 0.
std::size_t spaceBefore(std::string_view text) {
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::size_t start = text.size() - len;
    if (spaceAt(text, start) == len) return len;
  }
  return 0;
}

std::string_view trimHeaderValue(std::string_view value) {
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

std::string durationText(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

struct CurlEasyDeleter {
  void operator()(CURL* e) const noexcept { curl_easy_cleanup(e); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// curl_slist_append returns null and leaves the list alone when it fails,
// so ownership moves only once the new node is in place.
bool appendHeader(CurlList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  (void)list.release();
  list.reset(head);
  return true;
}

std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// libcurl has one connect time-out, and it covers name lookup, TCP and the TLS handshake together. The
// two separate limits are kept by watching each connection: the sockets libcurl opens (sockopt
// callback) show when TCP is up, the pre-request callback shows when the handshake is done, and the
// transfer loop checks the phase's deadline between polls. CURLOPT_CONNECTTIMEOUT is only a backstop.
struct Fetcher::Client {
  enum class Phase { connecting, handshake, requesting };
  enum class Stop { none, gated, connectLimit, tlsLimit, outOfMemory };

  // Per-transfer state that the callbacks write; reset by every fetch.
  struct Transfer {
    Phase phase = Phase::connecting;
    Clock::time_point phaseStart;
    std::vector<curl_socket_t> sockets;  // sockets of the connection being made
    std::string body;
    std::string contentType;
    Stop stop = Stop::none;
    int requestsSent = 0;
    bool awaitingReply = false;  // a request went out and its whole reply has not come back yet
  };

  std::array<char, CURL_ERROR_SIZE> error{};
  CurlList headers;
  Transfer transfer;
  CurlMulti multi;
  CurlEasy easy;  // last member, so it is cleaned up first

  Result<void> open(const FetchLimits& limits, HeaderSet headerSet);
  Result<FetchResult> run(const std::string& url, const FetchLimits& limits);

 private:
  void watchConnection();
  Result<CURLcode> drive(const FetchLimits& limits);
  Failure describe(CURLcode code, const FetchLimits& limits) const;

  static int onSocket(void* self, curl_socket_t fd, curlsocktype purpose);
  static int onPrereq(void* self, char*, char*, int, int);
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
};

int Fetcher::Client::onSocket(void* self, curl_socket_t fd, curlsocktype purpose) {
  auto& t = static_cast<Client*>(self)->transfer;
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  if (t.phase != Phase::connecting) {  // a redirect that needs a new connection starts its own clock
    t.phase = Phase::connecting;
    t.phaseStart = Clock::now();
    t.sockets.clear();
  }
  t.sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int Fetcher::Client::onPrereq(void* self, char*, char*, int, int) {
  auto& t = static_cast<Client*>(self)->transfer;
  t.phase = Phase::requesting;
  ++t.requestsSent;
  t.awaitingReply = true;
  return CURL_PREREQFUNC_OK;
}

// Runs for every header line of every reply in a redirect chain; the line that is only a line end
// closes a reply's headers, and that is where a 200 reply outside the text types is stopped.
std::size_t Fetcher::Client::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  auto* client = static_cast<Client*>(self);
  long status = 0;
  curl_easy_getinfo(client->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length;  // an interim reply; the real one follows
  // A redirect is a whole answer: the site did not act on that request. Any other reply is whole
  // only once its body has arrived.
  if (status >= 300 && status < 400) client->transfer.awaitingReply = false;
  try {
    // CURLINFO_CONTENT_TYPE would give the last of several values, or a previous reply's after a redirect.
    curl_header* header = nullptr;
    const CURLHcode found = curl_easy_header(client->easy.get(), "Content-Type", 0, CURLH_HEADER, -1, &header);
    // libcurl leaves the line's CR on an empty value; white space around a value is not part of it.
    client->transfer.contentType = found == CURLHE_OK ? std::string(trimHeaderValue(header->value)) : "";
  } catch (const std::bad_alloc&) {
    client->transfer.stop = Stop::outOfMemory;
    return 0;
  }
  if (!passesGate(status, client->transfer.contentType)) {
    client->transfer.stop = Stop::gated;
    return 0;
  }
  return length;
}

std::size_t Fetcher::Client::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* client = static_cast<Client*>(self);
  std::string& body = client->transfer.body;
  const std::size_t length = size * count;
  try {
    if (body.empty()) {
      // One allocation of the announced size, so a large body is not copied while it grows.
      curl_off_t announced = -1;
      curl_easy_getinfo(client->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      constexpr curl_off_t kMostReserved = curl_off_t{1} << 30;
      if (announced > 0) body.reserve(static_cast<std::size_t>(std::min(announced, kMostReserved)));
    }
    body.append(data, length);
  } catch (const std::bad_alloc&) {
    client->transfer.stop = Stop::outOfMemory;
    return 0;
  }
  return length;
}

Result<void> Fetcher::Client::open(const FetchLimits& limits, HeaderSet headerSet) {
  static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (globalInit != CURLE_OK) return fail(std::string("HTTP client set-up failed: ") + curl_easy_strerror(globalInit));
  easy.reset(curl_easy_init());
  multi.reset(curl_multi_init());
  if (!easy || !multi) return fail("HTTP client set-up failed: out of memory");

  for (const auto& [name, value] : headerSet) {
    if (!appendHeader(headers, canonicalHeaderName(name) + ": " + std::string(value))) {
      return fail("HTTP client set-up failed: out of memory");
    }
  }
  const std::string caFile = envValue("SSL_CERT_FILE");
  const std::string caDir = envValue("SSL_CERT_DIR");
  const bool ownStore = !caFile.empty() || !caDir.empty();

  CURL* e = easy.get();
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.total.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 9L);              // the tenth redirect reply ends the fetch
  set(CURLOPT_DEFAULT_PROTOCOL, "https");  // a URL without a scheme must not send the token in the clear
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PROXY, "");  // "" turns off the proxy variables of the environment too
  set(CURLOPT_COOKIEFILE, "");
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTPHEADER, headers.get());
  // The system store is read through its hashed directory: parsing the whole bundle file costs
  // several times the rest of a run. SSL_CERT_FILE / SSL_CERT_DIR replace it, as they do for OpenSSL.
  set(CURLOPT_CAINFO, caFile.empty() ? nullptr : caFile.c_str());
  if (ownStore) set(CURLOPT_CAPATH, caDir.empty() ? nullptr : caDir.c_str());
  set(CURLOPT_SOCKOPTFUNCTION, &Client::onSocket);
  set(CURLOPT_SOCKOPTDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Client::onPrereq);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_HEADERFUNCTION, &Client::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Client::onBody);
  set(CURLOPT_WRITEDATA, this);
  if (rc != CURLE_OK) return fail(std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc));
  return {};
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

// Runs the transfer to its end, or until the connect or handshake limit of the current connection runs out.
Result<CURLcode> Fetcher::Client::drive(const FetchLimits& limits) {
  constexpr milliseconds kLongestWait{200};
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, easy.get()) != CURLM_OK) return fail("HTTP client set-up failed: cannot start");
  std::optional<CURLcode> done;
  while (!done) {
    int running = 0;
    const CURLMcode step = curl_multi_perform(m, &running);
    if (step != CURLM_OK) {
      curl_multi_remove_handle(m, easy.get());
      return fail(std::string("HTTP client failure: ") + curl_multi_strerror(step));
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
      if (message->msg == CURLMSG_DONE) done = message->data.result;
    }
    if (done) break;
    watchConnection();
    const milliseconds limit = transfer.phase == Phase::connecting ? limits.connect : limits.tlsHandshake;
    milliseconds wait = kLongestWait;
    if (transfer.phase != Phase::requesting) {
      const auto left = std::chrono::duration_cast<milliseconds>(transfer.phaseStart + limit - Clock::now());
      if (left <= milliseconds::zero()) {
        transfer.stop = transfer.phase == Phase::connecting ? Stop::connectLimit : Stop::tlsLimit;
        break;
      }
      wait = std::min(wait, left + milliseconds(1));
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_multi_remove_handle(m, easy.get());
  return done.value_or(CURLE_OPERATION_TIMEDOUT);
}

namespace {

// What the operator can conclude about the account from how far the exchange got.
std::string outcomeHint(int requestsSent, bool awaitingReply) {
  if (awaitingReply) {
    return "The request reached the site but its reply was lost: the site may have created the account. Check "
           "on the site before running again.";
  }
  if (requestsSent == 0) return "The request never reached the site, so no account was created.";
  return "The site answered only with redirects, so no account was created.";
}

// `verifyResult` is OpenSSL's verdict on the certificate chain. libcurl checks the host name itself
// and says so only in its text ("... subject name ...").
std::string certificateHint(long verifyResult, std::string_view clientText) {
  constexpr long kNotYetValid = 9, kExpired = 10;  // X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED
  if (verifyResult == kExpired) return "The site's certificate has expired, or this machine's clock is wrong.";
  if (verifyResult == kNotYetValid) return "The site's certificate is not valid yet, or this machine's clock is wrong.";
  if (clientText.find("subject name") != std::string_view::npos) {
    return "The site's certificate is for another host name: use the name it was made for in the base URL.";
  }
  return "The site's certificate is not trusted here. For a site with a private CA, set SSL_CERT_FILE to that CA's "
         "certificate (a PEM file).";
}

std::string causeHint(CURLcode code, long verifyResult, std::string_view clientText, const FetchLimits& limits) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      return certificateHint(verifyResult, clientText);
    case CURLE_SSL_CACERT_BADFILE:
      return "SSL_CERT_FILE or SSL_CERT_DIR names no usable certificate store.";
    case CURLE_SSL_CONNECT_ERROR:
      return "The TLS handshake failed: the port may not serve HTTPS, or the site offers only TLS versions or "
             "ciphers that this machine refuses.";
    case CURLE_COULDNT_CONNECT:
      return "Nothing accepts connections at that host and port: check the base URL, and that the site is up.";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "The host name does not resolve: check the base URL and this machine's DNS.";
    case CURLE_TOO_MANY_REDIRECTS:
      return "The site keeps redirecting: check the base URL's scheme and host against the site's own address.";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Only http and https URLs are fetched.";
    case CURLE_URL_MALFORMAT:
      return "The base URL is not a usable URL.";
    case CURLE_OPERATION_TIMEDOUT:
      return "The site did not finish its answer within " + durationText(limits.total) + ".";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "The connection broke before the reply was complete.";
    default:
      return {};
  }
}

}  // namespace

Failure Fetcher::Client::describe(CURLcode code, const FetchLimits& limits) const {
  Failure failure;
  switch (transfer.stop) {
    case Stop::gated:
      return Failure{std::string(kIgnoredNonText) + transfer.contentType,
                     {"The site answered with something other than text: the base URL may lead to a file or to "
                      "another service."}};
    case Stop::connectLimit:
      failure.text = connectTimeoutText(limits.connect);
      failure.hints.push_back(
          "Nothing answered at the site's address: check the host name, the port and any "
          "firewall on the way.");
      break;
    case Stop::tlsLimit:
      failure.text = tlsTimeoutText(limits.tlsHandshake);
      failure.hints.push_back(
          "The site accepted the connection but never finished the TLS handshake: the port "
          "may not serve HTTPS.");
      break;
    case Stop::outOfMemory:
      failure.text = "Out of memory while reading the reply";
      break;
    case Stop::none: {
      // libcurl's texts name host and port at most, never the path or the query.
      const std::string clientText = error[0] != '\0' ? std::string(error.data()) : curl_easy_strerror(code);
      failure.text = code == CURLE_OPERATION_TIMEDOUT ? totalTimeoutText(limits.total, clientText) : clientText;
      long verifyResult = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
      std::string cause = causeHint(code, verifyResult, clientText, limits);
      if (!cause.empty()) failure.hints.push_back(std::move(cause));
      break;
    }
  }
  failure.hints.push_back(outcomeHint(transfer.requestsSent, transfer.awaitingReply));
  return failure;
}

Result<FetchResult> Fetcher::Client::run(const std::string& url, const FetchLimits& limits) {
  transfer = Transfer{};
  transfer.phaseStart = Clock::now();
  error[0] = '\0';
  if (const CURLcode rc = curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()); rc != CURLE_OK) {
    return fail(curl_easy_strerror(rc));
  }
  const Result<CURLcode> code = drive(limits);
  if (!code) return std::unexpected(code.error());
  if (*code != CURLE_OK || transfer.stop != Stop::none) return std::unexpected(describe(*code, limits));

  FetchResult result;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &result.status);
  result.contentType = std::move(transfer.contentType);
  result.text = std::move(transfer.body);
  trimSpaceInPlace(result.text);
  return result;
}

HeaderSet headerSet(int index) {
  if (index == 0) return kHeaderSet0;
  return kHeaderSet1;
}

int runHeaderSetIndex() {
  static const int chosen = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    std::mt19937_64 random(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    return std::uniform_int_distribution<int>(0, kHeaderSetCount - 1)(random);
  }();
  return chosen;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) c = static_cast<char>(upper ? (c & ~0x20) : (c | 0x20));
    upper = c == '-';
  }
  return out;
}

bool passesGate(long status, std::string_view contentType) {
  if (status != 200) return true;
  return std::any_of(std::begin(kTextTypes), std::end(kTextTypes),
                     [&](std::string_view prefix) { return contentType.starts_with(prefix); });
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = spaceAt(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = spaceBefore(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

void trimSpaceInPlace(std::string& text) {
  const std::string_view kept = trimSpace(text);
  const auto offset = static_cast<std::size_t>(kept.data() - text.data());
  const std::size_t size = kept.size();
  text.resize(offset + size);
  text.erase(0, offset);
}

std::string connectTimeoutText(milliseconds limit) {
  return "Connect time-out: no connection to the site within " + durationText(limit);
}

std::string tlsTimeoutText(milliseconds limit) {
  return "TLS handshake time-out: the site did not complete the TLS handshake within " + durationText(limit);
}

std::string totalTimeoutText(milliseconds limit, std::string_view clientText) {
  return "Overall time-out: the exchange did not finish within " + durationText(limit) + " (" +
         std::string(clientText) + ")";
}

Fetcher::Fetcher(FetchLimits limits, HeaderSet headers) : limits_(limits), headers_(headers) {}

Fetcher::~Fetcher() = default;

Result<FetchResult> Fetcher::fetch(const std::string& url) {
  if (!client_) {
    auto made = std::make_unique<Client>();
    if (const Result<void> opened = made->open(limits_, headers_); !opened) return std::unexpected(opened.error());
    client_ = std::move(made);
  }
  return client_->run(url, limits_);
}

Result<FetchResult> fetchText(const std::string& url) {
  static Fetcher runFetcher(FetchLimits{}, headerSet(runHeaderSetIndex()));
  return runFetcher.fetch(url);
}
