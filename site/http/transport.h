#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

// What one fetch gave back once it passed the content-type gate.
struct FetchResult {
  std::string text;         // the whole body, white space trimmed from both ends
  long status = 0;          // HTTP status code of the final reply
  std::string contentType;  // first Content-Type value of the final reply as received; empty when it has none
  // Set when redirects were followed: the URL the final reply answered, on the host of the URL asked
  // (a redirect elsewhere is refused), its scheme and port perhaps another, and perhaps the user
  // information of the URL asked. Later calls can go there.
  std::string redirectedTo;
};

// How far the request got before the fetch failed, which is what the failure means for the call it
// carried.
enum class Reach {
  neverSent,       // no byte of any request left
  onlyRedirects,   // each request that left was answered with a whole redirect
  mayHaveReached,  // a request left and its whole answer never came: the peer may have acted on it
};

// Why a fetch failed.
enum class FetchFault {
  setup,                   // the client could not be made or started
  gated,                   // a 200 reply outside the text types; its body was not read
  connectLimit,            // no connection within the connect limit
  tlsLimit,                // no finished TLS handshake within its limit
  totalLimit,              // the whole exchange outlasted its limit
  tooLarge,                // the body outgrew the reply limit
  headersTooLarge,         // the headers and trailers outgrew their limit, or one line the client's own
  unreadableRedirect,      // a redirect whose target cannot be read, refused
  malformedReply,          // a reply that is not HTTP the client can read
  interrupted,             // a signal arrived during the fetch
  otherHost,               // a redirect to another host, refused
  downgrade,               // a redirect from https to plain http, refused
  outOfMemory,             // while reading the reply
  certificateUntrusted,    // no trusted chain
  certificateExpired,      // the certificate (or this machine's clock) is past its end
  certificateNotYetValid,  // the certificate (or this machine's clock) is before its start
  certificateOtherHost,    // the certificate names other hosts
  badTrustStore,           // the trust store given cannot be read
  handshakeFailed,         // the TLS handshake failed
  refused,                 // nothing accepts connections there
  outOfDescriptors,        // no socket could be opened: this process, or the system, has no file descriptor left
  unresolved,              // the host name does not resolve
  redirectLoop,            // the tenth redirect reply
  unsupportedProtocol,     // a scheme other than http and https
  malformedUrl,            // the URL (or a redirect's target) cannot be used
  connectionBroke,         // the connection broke before the reply was whole
  codingCut,               // the body's compressed stream ends before the end its coding marks: cut on its way
  codingPastEnd,           // bytes follow the end of the body's compressed stream: not one whole reply
  codingCorrupt,           // the body is not valid in the coding its Content-Encoding names
  codingNotOffered,        // the reply is in a content coding the request did not offer
  other,                   // anything else the client reports
};

struct FetchError {
  FetchFault fault = FetchFault::other;
  int clientCode = 0;                  // the HTTP client's own code, 0 when the fetch stopped the transfer itself
  std::string clientText;              // the HTTP client's description; it names host and port at most
  std::string contentType;             // gated: the reply's Content-Type value, as received
  std::string refusedTarget;           // otherHost, downgrade: where the redirect led (scheme, host, port)
  std::string coding;                  // coding*: the coding at fault; codingNotOffered: as the reply named it
  std::chrono::milliseconds limit{0};  // connectLimit, tlsLimit, totalLimit: the limit that ran out
  std::size_t byteLimit = 0;           // tooLarge, headersTooLarge: the limit (0: the client's own line limit)
  int signal = 0;                      // interrupted: the signal's number
  int redirects = 0;                   // redirect replies received before the failure
  int systemError = 0;                 // outOfDescriptors: EMFILE (the process's limit) or ENFILE (the system's)
  Reach reach = Reach::neverSent;
};

using FetchOutcome = std::expected<FetchResult, FetchError>;

// Sends one form and brings back the reply. Made once per run and kept for all its calls.
class Transport {
 public:
  Transport() = default;
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One POST of `form` (application/x-www-form-urlencoded) to `url`, both used as they are; a GET
  // when `form` is empty.
  [[nodiscard]] virtual FetchOutcome fetch(const std::string& url, const std::string& form) = 0;
};
