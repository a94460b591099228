#include "http/engine.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "util/prefault.h"
#include "util/runtime.h"
#include "util/text.h"

namespace dravik::http::detail {
namespace {

namespace asio = boost::asio;

// Easy handles kept for reuse; above this they are freed when a transfer ends.
constexpr std::size_t kMaxIdleEasyHandles = 64;
// curl sends a body through its upload buffer, one buffer's worth per
// system call and per round of the socket's readiness, all on the strand
// that drives every transfer of the runtime. Its default of 64 KiB made a
// body of megabytes dozens of rounds; a larger buffer for large bodies cuts
// them fourfold (measured: 200 databases of 500 documents restored with
// --jobs 4, 0.61 -> 0.72 of the least-work restore's rate, CPU 1.80 -> 1.67x),
// while small requests keep the default and its memory.
constexpr long kDefaultUploadBuffer = 64L << 10;
constexpr long kLargeUploadBuffer = 256L << 10;
// Idle connections kept open for reuse, over all hosts.
constexpr long kMaxIdleConnections = 2 * kMaxHostConnections;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx or a proxy's CONNECT answer): only
    // the final response's headers are kept.
    t->response.headers.clear();
    t->headers_complete = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    t->headers_complete = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name = ascii_lower(trim(line.substr(0, colon)));
  std::string_view value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) {
      if (length > t->max_body_bytes) {
        t->body_too_large = true;
        return 0;  // aborts the transfer
      }
      std::string& body = t->response.body;
      // A buffer handed in with the request has its pages already.
      if (body.capacity() < static_cast<std::size_t>(length) + kBodyPadding) {
        body.reserve(static_cast<std::size_t>(length) + kBodyPadding);
        prefault_for_writing(body.data(), body.capacity());
      }
    }
  }
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// Blocks double from the first size up to the largest: a small answer takes
// one small block from the heap; a large one takes blocks mapped on their own
// (see main.cpp), whose memory goes back to the system as soon as they are
// joined.
constexpr std::size_t kFirstBodyBlock = std::size_t{16} << 10;
constexpr std::size_t kBodyBlock = std::size_t{1} << 20;

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->max_body_bytes - t->body_bytes) {
    t->body_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  t->body_bytes += n;
  // An announced length has its buffer already (on_header).
  std::string& body = t->response.body;
  if (t->body_blocks.empty() && body.capacity() - body.size() >= n) {
    body.append(data, n);
    return n;
  }
  // Any other body is kept in blocks and joined once it is whole: one buffer
  // grown as the body came copied it about five times over (growing by a
  // quarter at a time, the most a worker's memory bound allows) and mapped
  // fresh pages at every step.
  for (size_t left = n; left > 0;) {
    if (t->body_blocks.empty() || t->body_blocks.back().size() == t->body_blocks.back().capacity()) {
      const size_t next =
          t->body_blocks.empty() ? kFirstBodyBlock : std::min(kBodyBlock, 2 * t->body_blocks.back().capacity());
      std::string& fresh = t->body_blocks.emplace_back();
      fresh.reserve(next);
      prefault_for_writing(fresh.data(), fresh.capacity());
    }
    std::string& block = t->body_blocks.back();
    const size_t take = std::min(left, block.capacity() - block.size());
    block.append(data, take);
    data += take;
    left -= take;
  }
  return n;
}

// The whole body in one buffer of its exact size and the parser's padding.
// Each block is given back once copied, so joining needs the body's size and
// one block more, not twice the body.
void join_body(Transfer& t) {
  std::string& body = t.response.body;
  if (body.empty() && t.body_blocks.size() == 1) {
    body.swap(t.body_blocks.front());  // a small answer: its block is the buffer
    t.body_blocks.clear();
  } else if (!t.body_blocks.empty()) {
    std::string joined;
    joined.reserve(t.body_bytes + kBodyPadding);
    prefault_for_writing(joined.data(), body.size());
    joined.append(body);
    for (std::string& block : t.body_blocks) {
      prefault_for_writing(joined.data() + joined.size(), block.size());
      joined.append(block);
      std::string().swap(block);
    }
    t.body_blocks.clear();
    body.swap(joined);
  }
  if (body.capacity() - body.size() < kBodyPadding) body.reserve(body.size() + kBodyPadding);
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PROXY:
      return ErrorKind::Io;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::InvalidInput;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::TooLarge;
    default:
      return ErrorKind::Other;
  }
}

Error transfer_error(const Transfer& t, CURLcode code, bool answered) {
  if (t.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Error(ErrorKind::TooLarge,
                 fmt::format("response body larger than {} bytes for url ({})", t.max_body_bytes, t.display_url));
  }
  // curl's own text may quote the proxy or the URL as given ("Unsupported
  // proxy syntax in '...'"), or a piece of it that it took for a host name.
  // When either holds user information, only curl's fixed text for the code
  // is safe to show.
  const bool credentials = t.proxy.find('@') != std::string::npos || t.url.find('@') != std::string::npos;
  std::string detail =
      t.error_buffer[0] != '\0' && !credentials ? std::string(t.error_buffer) : curl_easy_strerror(code);
  const ErrorKind kind = kind_of(code);
  if (kind == ErrorKind::Timeout && ascii_lower(detail).find("timed out") == std::string::npos) {
    detail += " (timed out)";
  }
  // Once a status line has come, the failure is in reading the body.
  if (answered) return Error(kind, fmt::format("{} for url ({}): {}", kBodyReadFailure, t.display_url, detail));
  return Error(kind, fmt::format("error sending request for url ({}): {}", t.display_url, detail));
}

// Multi handles kept for the next runtime once theirs is gone; more are closed.
constexpr std::size_t kMaxSpareMultis = 4;
// Times curl is called again at once when it asks to be, before the rest
// waits its turn on the strand behind other handlers.
constexpr int kMaxImmediateRounds = 2;

// What the process knows of its Reactors. Leaked on purpose: runtimes may be
// destroyed during static destruction and still reach it.
struct Registry {
  std::mutex mutex;
  bool stopped = false;                      // guarded by mutex
  std::vector<Reactor*> live;                // guarded by mutex
  std::vector<std::unique_ptr<Multi>> spare;  // guarded by mutex
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

long clamp_ms(long value) { return std::max(0L, value); }

int socket_callback(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* multi = static_cast<Multi*>(user);
  if (multi->reactor != nullptr) multi->reactor->on_socket(fd, what);
  return 0;
}

int timer_callback(CURLM*, long timeout_ms, void* user) {
  auto* multi = static_cast<Multi*>(user);
  if (multi->reactor != nullptr) multi->reactor->on_timer(timeout_ms);
  return 0;
}

// Connection sockets are opened and closed here so that we see a descriptor
// number come free and come back: our watch on it must end before the number
// can name another file, or dropping the stale watch would take the new file
// out of the reactor.
curl_socket_t open_callback(void* user, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto* multi = static_cast<Multi*>(user);
  multi->reusable.erase(fd);
  if (multi->reactor != nullptr) multi->reactor->on_socket_opened(fd);
  return fd;
}

int close_callback(void* user, curl_socket_t fd) {
  auto* multi = static_cast<Multi*>(user);
  multi->reusable.erase(fd);
  if (multi->reactor != nullptr) multi->reactor->on_socket_closed(fd);
  ::close(fd);
  return 0;
}

void clear_cancellation(Handler& handler) {
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) slot.clear();
}

}  // namespace

Transfer::~Transfer() { curl_slist_free_all(header_list); }

Multi::Multi() {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!initialised) return;
  handle = curl_multi_init();
  if (handle == nullptr) return;
  curl_multi_setopt(handle, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
  // curl sizes its cache of idle connections by the transfers running at the
  // moment, so a lull would close them all; keep a fixed number instead.
  curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &socket_callback);
  curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &timer_callback);
  curl_multi_setopt(handle, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi() {
  reactor = nullptr;
  if (handle != nullptr) curl_multi_cleanup(handle);
  for (CURL* e : idle_easy) curl_easy_cleanup(e);
}

// A descriptor curl asked us to watch, registered with the reactor from
// curl's first request to watch it until curl lets go of it, or, for the
// socket of a reusable connection, until curl closes it. Its file stays
// curl's: the watch is released, never closed, since curl may close the
// descriptor itself (it does so without our close callback for a connection
// attempt it abandons).
struct Reactor::Socket {
  explicit Socket(const asio::any_io_executor& executor) : watch(executor) {}

  curl_socket_t fd = CURL_SOCKET_BAD;
  bool released = false;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool read_armed = false;
  bool write_armed = false;
  // A wait whose number is no longer current was cancelled or replaced.
  std::uint64_t read_sequence = 0;
  std::uint64_t write_sequence = 0;
  asio::posix::stream_descriptor watch;
};

asio::execution_context::id Reactor::id;

Reactor& Reactor::of(const asio::any_completion_executor& executor) {
  asio::io_context* io = io_context_of(executor);
  if (io != nullptr) io = &transfer_context(*io);
  // An executor we cannot place still gets its completions on itself; only
  // curl is driven from the system context's threads.
  asio::execution_context& context = io != nullptr
                                         ? static_cast<asio::execution_context&>(*io)
                                         : asio::query(asio::system_executor(), asio::execution::context);
  if (!asio::has_service<Reactor>(context)) {
    // A context's first Reactor is made under a lock of our own: two threads
    // asking for it at once would both make one, and Asio drops the loser
    // while it holds its registry's lock, where our destructor takes the
    // list of Reactors, which stop_transfers holds while it posts to a
    // context (a lock-order inversion ThreadSanitizer reports).
    static std::mutex making;
    std::lock_guard lock(making);
    if (io != nullptr) return asio::use_service<Reactor>(*io);
    return asio::use_service<Reactor>(context);
  }
  if (io != nullptr) return asio::use_service<Reactor>(*io);
  return asio::use_service<Reactor>(context);
}

Reactor::Reactor(asio::io_context& context) : Reactor(context, context.get_executor()) {}

Reactor::Reactor(asio::execution_context& context) : Reactor(context, asio::system_executor()) {}

Reactor::Reactor(asio::execution_context& context, asio::any_io_executor executor)
    : asio::execution_context::service(context), executor_(std::move(executor)), strand_(executor_), timer_(executor_) {
  // Services are shut down and destroyed newest first. Making the descriptor
  // service now, before this one is registered, keeps it alive for as long
  // as our sockets are.
  { asio::posix::stream_descriptor probe(executor_); }
  std::lock_guard lock(registry().mutex);
  stopped_ = registry().stopped;
  registry().live.push_back(this);
}

Reactor::~Reactor() {
  // Also reached without shutdown: use_service drops a Reactor that lost a
  // race to be the context's one before anyone could use it.
  std::lock_guard lock(registry().mutex);
  std::erase(registry().live, this);
}

void Reactor::submit(std::unique_ptr<Transfer> transfer) {
  transfer->id = next_id_.fetch_add(1, std::memory_order_relaxed);
  // Bound before the transfer can run, so no completion can overtake it.
  auto slot = transfer->completion->handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([this, id = transfer->id](asio::cancellation_type) { cancel(id); });
  }
  active_count_.fetch_add(1);
  asio::dispatch(strand_, [this, t = std::move(transfer)]() mutable { start_transfer(std::move(t)); });
}

void Reactor::refuse(Completion completion, Error error) { deliver(std::move(completion), std::move(error)); }

void Reactor::stop() {
  stopped_ = true;
  asio::post(strand_, [this] { abandon_all(); });
}

void Reactor::cancel(std::uint64_t id) {
  asio::dispatch(strand_, [this, id] { abort_transfer(id); });
}

// Completions leave the strand first (deferred: no other thread is woken for
// it), then run on their handler's executor: at once when that is this
// context, queued when it is a strand or another context (a task on another
// thread of the runtime).
void Reactor::deliver(Completion completion, Result<Response> result) {
  asio::defer(executor_, [completion = std::move(completion), result = std::move(result)]() mutable {
    auto executor = std::move(completion.executor);
    executor.execute([handler = std::move(completion.handler), result = std::move(result)]() mutable {
      clear_cancellation(handler);
      std::move(handler)(std::move(result));
    });
  });
}

bool Reactor::ensure_multi() {
  if (multi_) return true;
  {
    std::lock_guard lock(registry().mutex);
    if (!registry().spare.empty()) {
      multi_ = std::move(registry().spare.back());
      registry().spare.pop_back();
    }
  }
  if (!multi_) {
    multi_ = std::make_unique<Multi>();
    if (multi_->handle == nullptr) {
      multi_.reset();
      return false;
    }
  }
  multi_->reactor = this;
  return true;
}

CURL* Reactor::take_easy() {
  if (multi_->idle_easy.empty()) return curl_easy_init();
  CURL* e = multi_->idle_easy.back();
  multi_->idle_easy.pop_back();
  return e;
}

void Reactor::recycle_easy(CURL* easy) {
  if (multi_->idle_easy.size() < kMaxIdleEasyHandles) {
    curl_easy_reset(easy);
    multi_->idle_easy.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

void Reactor::start_transfer(std::unique_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  auto fail = [&](Error error) {
    active_count_.fetch_sub(1);
    deliver(std::move(*t.completion), std::move(error));
  };
  if (stopped_ || shut_down_) return fail(Error::other("HTTP client stopped: the process is exiting"));
  if (!ensure_multi()) return fail(Error::other("HTTP client could not start a transfer"));
  CURL* e = take_easy();
  if (e == nullptr) return fail(Error::other("HTTP client could not allocate a transfer"));
  t.easy = e;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(t.connect_timeout_ms));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_ms(t.request_timeout_ms));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body_bytes));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, t.low_speed_bytes);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, t.low_speed_seconds);
  // Set explicitly, even when empty, so curl never falls back to its own
  // reading of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, t.no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_callback);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, multi_.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_callback);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, multi_.get());
  if (t.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POST, PUT and the rest carry the body as given (possibly empty, which
    // sends Content-Length: 0).
    const std::string& body = t.shared_body ? *t.shared_body : t.body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (body.size() > static_cast<std::size_t>(kDefaultUploadBuffer)) {
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  if (curl_multi_add_handle(multi_->handle, e) != CURLM_OK) {
    recycle_easy(e);
    t.easy = nullptr;
    return fail(Error::other("HTTP client could not start a transfer"));
  }
  const std::uint64_t id = t.id;
  active_.emplace(id, std::move(transfer));
  // curl asked (through the timer) to be run at once: the request is sent
  // now, on the thread that made it.
  settle();
}

void Reactor::finish_transfer(CURL* easy, CURLcode code) {
  Transfer* raw = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
  auto it = active_.find(raw->id);
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  active_.erase(it);
  // The connection stays open for reuse when curl still knows its socket
  // (asked before the handle leaves the multi, whose cache holds it).
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (code == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
      socket != CURL_SOCKET_BAD) {
    multi_->reusable.insert(socket);
  }
  curl_multi_remove_handle(multi_->handle, easy);

  Transfer& t = *transfer;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  std::optional<Result<Response>> result;
  // curl counts an answer that stops within its headers as complete; it is
  // a broken connection like any other, and retried as one.
  if (code == CURLE_OK && !t.headers_complete) {
    result.emplace(Error::io(fmt::format("error sending request for url ({}): the connection closed before the end of the answer's headers", t.display_url)));
  } else if (code == CURLE_OK) {
    t.response.status = status;
    join_body(t);
    result.emplace(std::move(t.response));
  } else {
    result.emplace(transfer_error(t, code, status != 0));
  }
  recycle_easy(easy);
  t.easy = nullptr;
  active_count_.fetch_sub(1);
  deliver(std::move(*t.completion), std::move(*result));
}

void Reactor::abort_transfer(std::uint64_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;  // finished (or abandoned) meanwhile
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  active_.erase(it);
  detach(*transfer);
  deliver(std::move(*transfer->completion), Error::other("request cancelled"));
  settle();
}

void Reactor::detach(Transfer& transfer) {
  curl_multi_remove_handle(multi_->handle, transfer.easy);
  recycle_easy(transfer.easy);
  transfer.easy = nullptr;
  active_count_.fetch_sub(1);
}

void Reactor::abandon_all() {
  if (shut_down_) return;
  for (auto& [id, t] : active_) {
    detach(*t);
    // Kept without its executor, so the runtime's work count lets it end.
    abandoned_.push_back(std::move(t->completion->handler));
  }
  active_.clear();
  if (multi_) settle();
}

void Reactor::drive(curl_socket_t fd, int events) {
  // A run for timers makes curl report its next deadline afresh, but not
  // that there is none left: forget the old one first.
  if (fd == CURL_SOCKET_TIMEOUT) timer_due_.reset();
  int running = 0;
  curl_multi_socket_action(multi_->handle, fd, events, &running);
  settle();
}

void Reactor::settle() {
  for (int round = 0;; ++round) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_->handle, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish_transfer(msg->easy_handle, msg->data.result);
    }
    if (!run_now_ || round == kMaxImmediateRounds) break;
    run_now_ = false;
    timer_due_.reset();
    int running = 0;
    curl_multi_socket_action(multi_->handle, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  if (run_now_ && !kick_posted_) {
    kick_posted_ = true;
    asio::defer(strand_, [this] {
      kick_posted_ = false;
      if (shut_down_ || !multi_ || !run_now_) return;
      run_now_ = false;
      drive(CURL_SOCKET_TIMEOUT, 0);
    });
  }
  sync_timer();
}

void Reactor::on_timer(long timeout_ms) {
  if (shut_down_) return;
  if (timeout_ms < 0) {
    timer_due_.reset();
  } else if (timeout_ms == 0) {
    run_now_ = true;
  } else {
    timer_due_ = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
  }
}

// curl moves its deadline on almost every call; an Asio timer is only re-armed
// when the deadline comes sooner than the armed one, or goes away.
void Reactor::sync_timer() {
  if (shut_down_) return;
  if (!timer_due_) {
    if (timer_armed_) {
      timer_armed_.reset();
      ++timer_sequence_;
      timer_.cancel();
    }
    return;
  }
  if (timer_armed_ && *timer_armed_ <= *timer_due_) return;
  timer_armed_ = timer_due_;
  const std::uint64_t sequence = ++timer_sequence_;
  timer_.expires_at(*timer_due_);
  timer_.async_wait(asio::bind_executor(strand_, [this, sequence](boost::system::error_code ec) {
    if (sequence != timer_sequence_ || shut_down_ || ec == asio::error::operation_aborted) return;
    timer_armed_.reset();
    if (!multi_ || !timer_due_) return;
    if (*timer_due_ > asio::steady_timer::clock_type::now()) return sync_timer();
    drive(CURL_SOCKET_TIMEOUT, 0);
  }));
}

void Reactor::on_socket_opened(curl_socket_t fd) {
  // The number was free, so whatever we still hold under it is stale.
  if (auto it = sockets_.find(fd); it != sockets_.end()) {
    release_socket(*it->second);
    sockets_.erase(it);
  }
}

void Reactor::on_socket_closed(curl_socket_t fd) { on_socket_opened(fd); }

void Reactor::release_socket(Socket& socket) {
  socket.released = true;
  socket.read_armed = false;
  socket.write_armed = false;
  // Cancels the waits (their handlers see the socket released) and leaves
  // the reactor; the descriptor itself is curl's to close.
  if (socket.watch.is_open()) (void)socket.watch.release();
}

void Reactor::on_socket(curl_socket_t fd, int what) {
  auto it = sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == sockets_.end()) return;
    Socket& s = *it->second;
    if (multi_->reusable.contains(fd)) {
      // An idle connection: keep it registered for the next request, only
      // stop waiting on it.
      s.wanted = 0;
      if (s.read_armed || s.write_armed) {
        s.read_armed = false;
        s.write_armed = false;
        boost::system::error_code ignored;
        s.watch.cancel(ignored);
      }
      return;
    }
    release_socket(s);
    sockets_.erase(it);
    return;
  }
  if (it == sockets_.end()) {
    auto s = std::make_shared<Socket>(executor_);
    s->fd = fd;
    it = sockets_.emplace(fd, std::move(s)).first;
  }
  SocketPtr s = it->second;
  s->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
  if (!shut_down_) arm(s);
}

void Reactor::arm(const SocketPtr& s) {
  if (s->released) return;
  boost::system::error_code ec;
  if (!s->watch.is_open()) {
    s->watch.assign(s->fd, ec);
    if (ec) {
      // Unwatchable: let curl find out on its own socket, soon, and fail it.
      asio::defer(strand_, [this, s] {
        if (!s->released && !shut_down_ && multi_) drive(s->fd, CURL_CSELECT_ERR);
      });
      return;
    }
  }
  const bool want_read = (s->wanted & CURL_POLL_IN) != 0;
  const bool want_write = (s->wanted & CURL_POLL_OUT) != 0;
  // A descriptor cancels all its waits at once; drop both and re-arm below.
  if ((s->read_armed && !want_read) || (s->write_armed && !want_write)) {
    s->read_armed = false;
    s->write_armed = false;
    s->watch.cancel(ec);
  }
  if (want_read && !s->read_armed) {
    s->read_armed = true;
    const std::uint64_t sequence = ++s->read_sequence;
    s->watch.async_wait(asio::posix::stream_descriptor::wait_read,
                        asio::bind_executor(strand_, [this, s, sequence](boost::system::error_code e) {
                          on_ready(s, CURL_CSELECT_IN, sequence, e);
                        }));
  }
  if (want_write && !s->write_armed) {
    s->write_armed = true;
    const std::uint64_t sequence = ++s->write_sequence;
    s->watch.async_wait(asio::posix::stream_descriptor::wait_write,
                        asio::bind_executor(strand_, [this, s, sequence](boost::system::error_code e) {
                          on_ready(s, CURL_CSELECT_OUT, sequence, e);
                        }));
  }
}

void Reactor::on_ready(const SocketPtr& s, int direction, std::uint64_t sequence, boost::system::error_code ec) {
  const bool read = direction == CURL_CSELECT_IN;
  bool& armed = read ? s->read_armed : s->write_armed;
  if (!armed || sequence != (read ? s->read_sequence : s->write_sequence)) return;  // cancelled or replaced
  armed = false;
  if (s->released || shut_down_ || !multi_ || ec == asio::error::operation_aborted) return;
  drive(s->fd, ec ? CURL_CSELECT_ERR : direction);
  // Waits only fire once: watch again whatever curl still wants.
  arm(s);
}

void Reactor::shutdown() {
  shut_down_ = true;
  {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().live, this);
  }
  // No thread runs the context any more. Everything still running is
  // abandoned; the handlers are destroyed, as the context does with its own.
  std::vector<Handler> dropped = std::move(abandoned_);
  for (auto& [id, t] : active_) {
    detach(*t);
    dropped.push_back(std::move(t->completion->handler));
  }
  active_.clear();
  // Idle connections stay open with curl; only our watch on them ends here.
  for (auto& [fd, s] : sockets_) release_socket(*s);
  sockets_.clear();
  timer_.cancel();
  std::unique_ptr<Multi> multi = std::move(multi_);
  if (multi) {
    multi->reactor = nullptr;
    std::lock_guard lock(registry().mutex);
    if (!registry().stopped && registry().spare.size() < kMaxSpareMultis) {
      registry().spare.push_back(std::move(multi));
    }
  }
  multi.reset();
  for (Handler& h : dropped) clear_cancellation(h);
  dropped.clear();
}

std::size_t active_transfers() {
  std::lock_guard lock(registry().mutex);
  std::size_t n = 0;
  for (const Reactor* r : registry().live) n += r->active_transfers();
  return n;
}

}  // namespace dravik::http::detail

namespace dravik::http {

void stop_transfers() {
  std::vector<std::unique_ptr<detail::Multi>> spare;
  {
    auto& r = detail::registry();
    std::lock_guard lock(r.mutex);
    if (r.stopped) return;
    r.stopped = true;
    spare.swap(r.spare);
    for (detail::Reactor* reactor : r.live) reactor->stop();
  }
}

}  // namespace dravik::http
