// Private to the HTTP module: the process-wide transfer engine behind Client.
//
// One libcurl multi handle, owned and driven by one thread. Other threads hand
// it prepared transfers and cancellations through a locked queue and wake it
// with curl_multi_wakeup; every curl call on the multi and its easy handles
// happens on that thread. Completions are posted to each request's own
// executor, never run on the engine thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <curl/curl.h>

#include "http/client.h"

namespace dravik::http::detail {

using Handler = boost::asio::any_completion_handler<void(Result<Response>)>;

/// Where a finished request goes: its handler and its executor, the latter
/// tracking outstanding work so the runtime keeps running while we wait.
struct Completion {
  Handler handler;
  boost::asio::any_completion_executor executor;

  Completion(Handler h, boost::asio::any_completion_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
  Completion(Completion&&) = default;
  // Boost 1.81's any_completion_handler move assignment recurses without end;
  // only move construction is safe, so assignment is ruled out here.
  Completion& operator=(Completion&&) = delete;
};

/// Hands `result` to the completion's executor; the handler's cancellation
/// slot is cleared there before it runs. Called on the engine thread, which
/// runs no executor, so the handler never runs inside its own initiation.
void deliver(Completion completion, Result<Response> result);

/// One request from submission to completion. Fields above the line are set
/// by the submitting thread and read-only afterwards; the rest belong to the
/// engine thread.
struct Transfer {
  std::uint64_t id = 0;
  std::string method;
  std::string url;
  std::string display_url;  ///< url without credentials, for error texts
  std::string body;
  std::shared_ptr<const std::string> shared_body;  ///< sent instead of body when set
  curl_slist* header_list = nullptr;  ///< owned
  std::string proxy;
  std::string no_proxy;
  long connect_timeout_ms = 0;
  long request_timeout_ms = 0;
  std::size_t max_body_bytes = kMaxBodyBytes;
  /// Set when the request was refused before sending; the engine only
  /// delivers it (from its own thread, like any other completion).
  std::optional<Error> early_error;
  std::optional<Completion> completion;  ///< always engaged once submitted
  // ---- engine thread only ----
  CURL* easy = nullptr;
  Response response;
  bool body_too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
};

class Engine {
 public:
  /// The process's engine, started on first use. The object is never freed,
  /// so clients reached from static destructors stay memory-safe; its thread
  /// is stopped and joined during static destruction.
  static Engine& instance();

  /// Queues a transfer. When `bind_cancellation` is given it runs under the
  /// queue lock, so a completion can never overtake it. Thread-safe.
  void submit(std::unique_ptr<Transfer> transfer, const std::function<void(std::uint64_t id)>& bind_cancellation);
  /// Aborts the transfer with this id if it is still running. Thread-safe.
  void cancel(std::uint64_t id);

  /// Stops the thread; transfers still running are abandoned (their handlers
  /// are kept alive, never run: their executors may be gone by now). Once it
  /// has returned the engine touches no executor again, so runtimes may go.
  void shutdown();

  /// Transfers currently owned by the engine thread (tests and benchmarks).
  std::size_t active_transfers() const;

 private:
  Engine();
  ~Engine() = delete;
  void run();
  void start_transfer(std::unique_ptr<Transfer> transfer);
  void finish_transfer(CURL* easy, CURLcode code);
  void abort_transfer(std::uint64_t id);
  CURL* take_easy();
  void recycle_easy(CURL* easy);

  CURLM* multi_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;  // guarded by mutex_
  std::vector<std::uint64_t> cancels_;               // guarded by mutex_
  std::uint64_t next_id_ = 1;                        // guarded by mutex_
  bool stopping_ = false;                            // guarded by mutex_
  bool stopped_ = false;                             // guarded by mutex_
  // Set while the engine thread is in (or about to enter) curl_multi_poll
  // with an empty queue; only then does a submission need to wake it.
  bool polling_ = false;                             // guarded by mutex_
  std::size_t active_count_ = 0;                     // guarded by mutex_

  // Engine thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::vector<CURL*> idle_easy_;
};

}  // namespace dravik::http::detail
