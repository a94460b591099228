// Private to the HTTP module: the transfer engine behind Client.
//
// Each execution context (runtime) that sends requests gets one Reactor, an
// Asio service found with use_service from the handler's executor; the
// contexts of one util/runtime.h Runtime (one per thread) all use the one of
// its first context, so they share one connection pool. It drives
// one libcurl multi handle from the context's own reactor: curl's sockets are
// watched with descriptor waits and its timer with a steady_timer, and every
// curl call on the multi and its easy handles runs on the Reactor's strand.
// A request is thus started on the thread that sends it and finished on the
// thread its socket became ready on, with no thread of our own in between.
//
// The multi handle and its idle connections outlive a context: when a
// context is destroyed its Reactor abandons what is still running and hands
// the multi to a process-wide spare list, where the next Reactor to start a
// transfer picks it up. Connection reuse therefore survives runtimes made one
// after another (as tests do), while two runtimes alive at once never share
// a multi handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

/// One request from submission to completion. Fields above the line are set
/// by the sending thread and read-only afterwards; the rest belong to the
/// Reactor's strand.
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
  long low_speed_bytes = 0;    ///< 0: no low-speed limit
  long low_speed_seconds = 0;
  std::optional<Completion> completion;  ///< always engaged once submitted
  // ---- strand only ----
  CURL* easy = nullptr;
  Response response;
  /// A body of unannounced length as it arrives, in blocks joined into
  /// response.body when the transfer ends.
  std::vector<std::string> body_blocks;
  std::size_t body_bytes = 0;  ///< received so far, announced or not
  bool body_too_large = false;
  /// The blank line that ends the final answer's headers has come.
  bool headers_complete = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();
};

class Reactor;

/// A libcurl multi handle with the state that must stay with it: its spare
/// easy handles and what it knows of its connections. Used by one Reactor at a time (on its strand), or by nobody
/// while on the spare list.
struct Multi {
  CURLM* handle = nullptr;
  /// The Reactor driving this multi; null while it is spare. Changed only
  /// while no curl call runs on it: by the Reactor that takes it, and when
  /// that Reactor shuts down.
  Reactor* reactor = nullptr;
  std::vector<CURL*> idle_easy;
  /// Sockets of open connections that have carried a whole transfer. curl
  /// closes those only through our close callback, so their watch may stay
  /// registered while they wait for reuse.
  std::unordered_set<curl_socket_t> reusable;

  Multi();
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
};

class Reactor final : public boost::asio::execution_context::service {
 public:
  using key_type = Reactor;
  static boost::asio::execution_context::id id;

  /// The Reactor that drives requests whose handler runs on `executor`: the
  /// one of its io_context (seen through strands), else the system
  /// context's.
  static Reactor& of(const boost::asio::any_completion_executor& executor);

  /// For use_service: an io_context is driven through its own executor, any
  /// other context (the system context) through the system executor.
  explicit Reactor(boost::asio::io_context& context);
  explicit Reactor(boost::asio::execution_context& context);
  ~Reactor() override;

  /// Starts a transfer: binds its cancellation slot, then hands it to the
  /// strand (at once when the strand is free). Thread-safe.
  void submit(std::unique_ptr<Transfer> transfer);
  /// Completes `completion` with `error` through this context, never inside
  /// the caller. Thread-safe.
  void refuse(Completion completion, Error error);

  /// Abandons every transfer (their handlers are kept, never run, and
  /// destroyed with the context) and refuses new ones; runs on the strand
  /// later. Thread-safe.
  void stop();

  /// Transfers submitted and not yet completed or abandoned.
  std::size_t active_transfers() const noexcept { return active_count_.load(); }

  // Entry points for curl's callbacks; strand only.
  void on_socket(curl_socket_t fd, int what);
  void on_timer(long timeout_ms);
  void on_socket_closed(curl_socket_t fd);
  void on_socket_opened(curl_socket_t fd);

 private:
  struct Socket;
  using SocketPtr = std::shared_ptr<Socket>;

  Reactor(boost::asio::execution_context& context, boost::asio::any_io_executor executor);
  void shutdown() override;

  void start_transfer(std::unique_ptr<Transfer> transfer);
  void cancel(std::uint64_t id);
  void abort_transfer(std::uint64_t id);
  void abandon_all();
  /// Takes a running transfer off the multi and recycles its easy handle;
  /// its completion is left to the caller.
  void detach(Transfer& transfer);
  void finish_transfer(CURL* easy, CURLcode code);
  void deliver(Completion completion, Result<Response> result);

  /// Runs curl for one socket event (or its timers) and everything that
  /// follows from it: finished transfers, immediate rounds, timer updates.
  void drive(curl_socket_t fd, int events);
  void settle();
  void sync_timer();
  void arm(const SocketPtr& socket);
  void on_ready(const SocketPtr& socket, int direction, std::uint64_t sequence, boost::system::error_code ec);
  void release_socket(Socket& socket);

  bool ensure_multi();
  CURL* take_easy();
  void recycle_easy(CURL* easy);

  boost::asio::any_io_executor executor_;  // the context's, not tracking work
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::size_t> active_count_{0};
  std::atomic<bool> stopped_{false};

  // ---- strand only (and shutdown, when no thread runs the context) ----
  std::unique_ptr<Multi> multi_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::unordered_map<curl_socket_t, SocketPtr> sockets_;
  std::vector<Handler> abandoned_;
  boost::asio::steady_timer timer_;
  // What curl asked for last; the timer may be armed earlier (it then fires,
  // finds nothing due and is armed again), never later.
  std::optional<boost::asio::steady_timer::time_point> timer_due_;
  std::optional<boost::asio::steady_timer::time_point> timer_armed_;
  std::uint64_t timer_sequence_ = 0;
  bool run_now_ = false;      // curl asked to be called again at once
  bool kick_posted_ = false;  // a deferred round is queued on the strand
  bool shut_down_ = false;
};

/// Transfers in flight over all live Reactors (tests and benchmarks).
std::size_t active_transfers();

}  // namespace dravik::http::detail
