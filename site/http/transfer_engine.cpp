#include "site/http/transfer_engine.h"

#include "util/signal_fd.h"

#include <unistd.h>

#include <algorithm>
#include <new>

namespace {

using std::chrono::milliseconds;

// The longest the loop sleeps: a transfer with no phase limit near still gets its turn this often,
// and so does an idle engine thread that was not woken.
constexpr milliseconds kLongestWait{200};

// What the engine says when libcurl's multi interface fails; the text is libcurl's.
FetchError engineError(CURLMcode code) noexcept {
  FetchError error;
  try {
    error.clientText = curl_multi_strerror(code);
  } catch (...) {
    // Out of memory for the text: the failure stands without it.
  }
  return error;
}

}  // namespace

CURLcode curlReady() noexcept {
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  return started;
}

FetchError setupError(std::string text) {
  FetchError error;
  error.fault = FetchFault::setup;
  error.clientText = std::move(text);
  return error;
}

// A job in the engine, and what the engine found. With a thread of the engine's own, the job's
// thread waits on `finished` under the engine's lock, which orders what the transfer's callbacks wrote
// on the engine's thread before what the job's thread reads next.
struct TransferEngine::Entry {
  TransferJob* job = nullptr;
  std::optional<CURLcode> done;      // libcurl finished the transfer with this code
  std::optional<FetchError> failed;  // the engine could not run it
  bool finished = false;
};

TransferEngine::TransferEngine(Runner runner, std::size_t keptConnections) {
  if (curlReady() != CURLE_OK) return;
  multi_.reset(curl_multi_init());
  CURLM* m = multi_.get();
  if (m == nullptr) return;
  bool ready = curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK;
  if (keptConnections > 0) {
    ready = ready && curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(keptConnections)) == CURLM_OK;
  }
  // An engine that cannot be set up as asked runs nothing: each job is told so.
  if (!ready) {
    multi_.reset();
    return;
  }
  if (runner == Runner::ownThread) thread_ = std::thread([this] { serve(); });
}

TransferEngine::~TransferEngine() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  (void)curl_multi_wakeup(multi_.get());
  thread_.join();
}

std::expected<CURLcode, FetchError> TransferEngine::run(TransferJob& job) {
  if (!multi_) return std::unexpected(setupError("out of memory"));
  Entry entry;
  entry.job = &job;
  if (!thread_.joinable()) {
    start(entry);
    while (!entry.finished) turn();
  } else {
    {
      const std::lock_guard lock(mutex_);
      try {
        incoming_.push_back(&entry);
      } catch (const std::bad_alloc&) {
        return std::unexpected(setupError("out of memory"));
      }
    }
    // Should the wake-up fail, the engine's thread still takes the job within its longest wait.
    (void)curl_multi_wakeup(multi_.get());
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return entry.finished; });
  }
  if (entry.failed) return std::unexpected(std::move(*entry.failed));
  return entry.done.value_or(CURLE_OPERATION_TIMEDOUT);
}

// On the loop's thread: the job joins the transfers in flight, or is told it cannot.
void TransferEngine::start(Entry& entry) noexcept {
  try {
    active_.reserve(active_.size() + 1);
    waitfds_.reserve(active_.size() + 1);
  } catch (const std::bad_alloc&) {
    entry.failed = setupError("out of memory");
    finish(entry);
    return;
  }
  if (curl_multi_add_handle(multi_.get(), entry.job->handle()) != CURLM_OK) {
    entry.failed = setupError("cannot start");
    finish(entry);
    return;
  }
  active_.push_back(&entry);
}

// Once its handle is out of the multi handle, the job belongs to its own thread again.
TransferEngine::Active::iterator TransferEngine::end(Active::iterator at) noexcept {
  Entry& entry = **at;
  // It fails only for a handle that is not in the multi handle, or from inside a callback.
  (void)curl_multi_remove_handle(multi_.get(), entry.job->handle());
  finish(entry);
  return active_.erase(at);
}

void TransferEngine::finish(Entry& entry) noexcept {
  const std::lock_guard lock(mutex_);
  entry.finished = true;
  finished_.notify_all();
}

void TransferEngine::failAll(CURLMcode code) noexcept {
  for (Entry* entry : active_) entry->failed = engineError(code);
  while (!active_.empty()) end(active_.begin());
}

// One round of the loop: runs what is ready, ends the transfers that finished or ran out of a phase
// limit, and waits for the next event of those left or a signal that ends one. Gives whether any is
// left.
bool TransferEngine::turn() noexcept {
  CURLM* m = multi_.get();
  int running = 0;
  if (const CURLMcode step = curl_multi_perform(m, &running); step != CURLM_OK) {
    failAll(step);
    return false;
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(m, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto at = std::find_if(active_.begin(), active_.end(),
                                 [&](const Entry* entry) { return entry->job->handle() == message->easy_handle; });
    if (at == active_.end()) continue;
    (*at)->done = message->data.result;
    end(at);
  }
  milliseconds wait = kLongestWait;
  for (auto at = active_.begin(); at != active_.end();) {
    const std::optional<milliseconds> left = (*at)->job->wait();
    if (!left) {
      at = end(at);
      continue;
    }
    wait = std::min(wait, *left);
    ++at;
  }
  if (active_.empty()) return false;
  watchInterrupts();
  if (const CURLMcode polled = curl_multi_poll(m, waitfds_.data(), static_cast<unsigned>(waitfds_.size()),
                                               static_cast<int>(wait.count()), nullptr);
      polled != CURLM_OK) {
    failAll(polled);
    return false;
  }
  takeInterrupts();
  return !active_.empty();
}

// The distinct signal descriptors of the transfers in flight; `start` made room for them.
void TransferEngine::watchInterrupts() noexcept {
  waitfds_.clear();
  for (const Entry* entry : active_) {
    const int fd = entry->job->interruptFd();
    if (fd < 0) continue;
    if (std::any_of(waitfds_.begin(), waitfds_.end(), [&](const curl_waitfd& w) { return w.fd == fd; })) continue;
    waitfds_.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
  }
}

// A signal on a descriptor ends every transfer that watches it.
void TransferEngine::takeInterrupts() noexcept {
  for (const curl_waitfd& watched : waitfds_) {
    if ((watched.revents & CURL_WAIT_POLLIN) == 0) continue;
    const std::optional<int> signal = takeSignal(watched.fd);
    if (!signal) continue;
    for (auto at = active_.begin(); at != active_.end();) {
      if ((*at)->job->interruptFd() != watched.fd) {
        ++at;
        continue;
      }
      (*at)->job->interrupted(*signal);
      at = end(at);
    }
  }
}

// The engine's own thread: takes the jobs handed in and runs the loop until the engine closes with
// nothing left in flight; with nothing in flight it sleeps until a job is handed in.
void TransferEngine::serve() noexcept {
  std::vector<Entry*> starting;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (closing_ && incoming_.empty() && active_.empty()) return;
      starting.swap(incoming_);
    }
    for (Entry* entry : starting) start(*entry);
    starting.clear();
    if (!turn()) (void)curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(kLongestWait.count()), nullptr);
  }
}
