#pragma once

#include "site/http/headers.h"
#include "site/http/transport.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// Limits of one fetch. Connecting (name lookup and TCP) and the TLS handshake each have their own
// time limit, per connection made; `total` bounds the whole exchange, redirects and body included.
// `replyBytes` bounds the body as decoded: no answer of a web service of this kind comes near it.
struct FetchLimits {
  std::chrono::milliseconds connect{8000};
  std::chrono::milliseconds tlsHandshake{8000};
  std::chrono::milliseconds total{16000};
  std::size_t replyBytes = std::size_t{64} << 20;
  std::size_t headerBytes = std::size_t{256} << 10;  // all header and trailer lines of the fetch together
};

// The certificate store that decides which sites are trusted; both empty: the system's own.
struct TrustStore {
  std::string file;  // a PEM bundle
  std::string dir;   // a hashed directory
};

struct FetchSettings {
  FetchLimits limits;
  TrustStore trustStore;
  int interruptFd = -1;  // a signalfd that ends a fetch when a signal arrives on it; -1: none
};

// The HTTP client's and its TLS library's versions, as "libcurl/7.88.1 OpenSSL/3.0.19".
std::string clientVersions();

class TransferEngine;

// One HTTP client engine on a thread of its own, in which the fetches of several fetchers run side by
// side: they share its kept-alive HTTP/1.1 connections (one per fetch in flight, kept for the next)
// and one reading of the trust store. A fetch through it blocks its caller until it ends. It
// outlives every fetcher that uses it. A fetch through it is ended by a signal only when its
// fetcher's settings name an interrupt descriptor: a run that lets the fetches in flight end within
// their limits when it stops names none.
class SharedConnections {
 public:
  // `keptConnections`: how many idle connections are kept alive for later fetches; 0: libcurl's default.
  explicit SharedConnections(std::size_t keptConnections);
  ~SharedConnections();
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;

 private:
  friend class Fetcher;
  std::unique_ptr<TransferEngine> engine_;
};

// An HTTP client with its own in-memory cookie store, made on its first fetch and kept until destroyed.
class Fetcher final : public Transport {
 public:
  // A fetcher with a connection of its own, whose fetches run on the caller's thread.
  Fetcher(FetchSettings settings, HeaderSet headers);
  // A fetcher whose transfers run in `shared`, on its connections.
  Fetcher(FetchSettings settings, HeaderSet headers, SharedConnections& shared);
  ~Fetcher() override;

  // Follows up to nine redirects, over http and https only, to the same host only, and never from
  // https to plain http, sending the form again on each; refuses a 200 reply whose type is not text
  // before reading its body, stops a body over the reply limit, and never consults proxy settings.
  [[nodiscard]] FetchOutcome fetch(const std::string& url, const std::string& form) override;

 private:
  struct JobTraits;
  struct Client;
  FetchSettings settings_;
  HeaderSet headers_;
  TransferEngine* shared_ = nullptr;
  std::unique_ptr<TransferEngine> ownEngine_;  // a lone fetcher's, made with its client
  std::unique_ptr<Client> client_;             // destroyed first: its handle goes before the engine's
};
