#pragma once
// The one loop that drives libcurl's transfers: for a lone fetch, and for the fetches of many
// threads side by side on shared connections. libcurl types go no further than site/http/.

#include "site/http/curl_handles.h"
#include "site/http/transport.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// libcurl's process-wide start, made once before the first handle; its code.
CURLcode curlReady() noexcept;

// A fetch that failed before any of it could start: the client could not be made or started.
FetchError setupError(std::string text);

// A transfer as the engine runs it. The engine owns the loop; the transfer answers its questions
// between polls: how long it may wait for its next event (it keeps its own phase limits), and which
// descriptor's signal ends it. Called on the thread that runs the engine, while the transfer is in it.
class TransferJob {
 public:
  [[nodiscard]] virtual CURL* handle() const noexcept = 0;
  // None once a phase limit ran out: the engine then ends the transfer.
  [[nodiscard]] virtual std::optional<std::chrono::milliseconds> wait() noexcept = 0;
  // A signalfd whose signal ends the transfer; -1: no signal does.
  [[nodiscard]] virtual int interruptFd() const noexcept = 0;
  // The engine took `signal` from the transfer's descriptor and ends the transfer.
  virtual void interrupted(int signal) noexcept = 0;

 protected:
  TransferJob() = default;
  ~TransferJob() = default;
  TransferJob(const TransferJob&) = default;
  TransferJob& operator=(const TransferJob&) = default;
};

// libcurl's multi handle and the loop over its transfers: perform, read what finished, ask each
// transfer how long it may wait, poll (with the transfers' signal descriptors), end what was
// interrupted. A lone fetch is a job with one transfer in an engine of its own, as libcurl's easy
// interface is a multi handle with one transfer.
class TransferEngine {
 public:
  // Who runs the loop: the thread whose fetch hands a transfer in, for as long as that one runs; or
  // a thread of the engine's own, which runs the transfers handed in by several threads side by side
  // (each waits for its own to end) and lets them share its kept-alive connections.
  enum class Runner { caller, ownThread };

  // `keptConnections`: idle connections kept alive for later transfers; 0: libcurl's default.
  TransferEngine(Runner runner, std::size_t keptConnections);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Runs `job` to its end. Gives libcurl's code when libcurl finished it, CURLE_OPERATION_TIMEDOUT
  // when the job's phase limit ran out or a signal ended it (the job knows which), and the failure
  // when the engine itself could not run it.
  [[nodiscard]] std::expected<CURLcode, FetchError> run(TransferJob& job);

 private:
  struct Entry;
  using Active = std::vector<Entry*>;

  bool turn() noexcept;
  void start(Entry& entry) noexcept;
  Active::iterator end(Active::iterator at) noexcept;
  void failAll(CURLMcode code) noexcept;
  void watchInterrupts() noexcept;
  void takeInterrupts() noexcept;
  void finish(Entry& entry) noexcept;
  void serve() noexcept;

  CurlMulti multi_;
  Active active_;                     // the loop's own: its runner's alone
  std::vector<curl_waitfd> waitfds_;  // the loop's own; room for one per active transfer
  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<Entry*> incoming_;  // handed in, not yet started (under `mutex_`)
  bool closing_ = false;          // under `mutex_`
  std::thread thread_;            // Runner::ownThread: the loop's runner
};
