#include "http/engine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace dravik::http::detail {
namespace {

// The engine thread sleeps at most this long without a wake-up; curl's own
// timers shorten the wait whenever a transfer needs attention sooner.
constexpr int kPollIntervalMs = 1000;
// Easy handles kept for reuse; above this they are freed when a transfer ends.
constexpr std::size_t kMaxIdleEasyHandles = 64;
// Idle connections kept open for reuse, over all hosts.
constexpr long kMaxIdleConnections = 2 * kMaxHostConnections;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx or a proxy's CONNECT answer): only
    // the final response's headers are kept.
    t->response.headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name = lower(trim(line.substr(0, colon)));
  std::string_view value = trim(line.substr(colon + 1));
  if (name == "content-length") {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size()) {
      if (length > t->max_body_bytes) {
        t->body_too_large = true;
        return 0;  // aborts the transfer
      }
      t->response.body.reserve(static_cast<std::size_t>(length) + kBodyPadding);
    }
  }
  t->response.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->response.body;
  if (n > t->max_body_bytes - body.size()) {
    t->body_too_large = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  if (body.capacity() - body.size() < n) {
    // Grow geometrically ourselves (append alone may grow by exactly n), by a
    // quarter: a body of unannounced length then holds at most 1.25 times its
    // size, which is what a worker's memory bound counts on.
    body.reserve(std::max(body.capacity() + body.capacity() / 4, body.size() + n + kBodyPadding));
  }
  body.append(data, n);
  return n;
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
  if (kind == ErrorKind::Timeout && lower(detail).find("timed out") == std::string::npos) {
    detail += " (timed out)";
  }
  // Once a status line has come, the failure is in reading the body.
  if (answered) return Error(kind, fmt::format("{} for url ({}): {}", kBodyReadFailure, t.display_url, detail));
  return Error(kind, fmt::format("error sending request for url ({}): {}", t.display_url, detail));
}

long clamp_ms(long value) { return std::max(0L, value); }

// Leaked on purpose: handlers of transfers abandoned at shutdown. Running or
// destroying them could touch executors that no longer exist.
std::vector<Handler>* abandoned_handlers() {
  static auto* handlers = new std::vector<Handler>();
  return handlers;
}

struct ShutdownAtExit {
  Engine* engine;
  ~ShutdownAtExit() { engine->shutdown(); }
};

}  // namespace

Transfer::~Transfer() { curl_slist_free_all(header_list); }

void deliver(Completion completion, Result<Response> result) {
  auto executor = std::move(completion.executor);
  executor.execute([handler = std::move(completion.handler), result = std::move(result)]() mutable {
    auto slot = handler.get_cancellation_slot();
    if (slot.is_connected()) slot.clear();
    std::move(handler)(std::move(result));
  });
}

Engine& Engine::instance() {
  static Engine* engine = new Engine();
  static ShutdownAtExit guard{engine};
  return *engine;
}

Engine::Engine() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
  // curl sizes its cache of idle connections by the transfers running at the
  // moment, so a lull would close them all; keep a fixed number instead.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  thread_ = std::thread([this] { run(); });
}

void Engine::submit(std::unique_ptr<Transfer> transfer,
                    const std::function<void(std::uint64_t id)>& bind_cancellation) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_ && !stopping_) {
      transfer->id = next_id_++;
      if (bind_cancellation) bind_cancellation(transfer->id);
      incoming_.push_back(std::move(transfer));
      ++active_count_;
      // Under the lock: the engine frees the multi handle only while holding it.
      // A busy engine looks at the queue again before it sleeps; waking it
      // anyway would cost a write, a poll and a read per request.
      if (polling_) {
        curl_multi_wakeup(multi_);
        polling_ = false;
      }
    }
  }
  if (transfer) {
    deliver(std::move(*transfer->completion), Error::other("HTTP client stopped: the process is exiting"));
  }
}

void Engine::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || stopping_) return;
    cancels_.push_back(id);
    if (polling_) {
      curl_multi_wakeup(multi_);
      polling_ = false;
    }
  }
}

std::size_t Engine::active_transfers() const {
  std::lock_guard lock(mutex_);
  return active_count_;
}

void Engine::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || stopped_) return;
    stopping_ = true;
    curl_multi_wakeup(multi_);
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void Engine::run() {
  std::vector<std::unique_ptr<Transfer>> incoming;
  std::vector<std::uint64_t> cancels;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      incoming.swap(incoming_);
      cancels.swap(cancels_);
    }
    for (auto& t : incoming) start_transfer(std::move(t));
    incoming.clear();
    for (auto id : cancels) abort_transfer(id);
    cancels.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) finish_transfer(msg->easy_handle, msg->data.result);
    }
    {
      std::lock_guard lock(mutex_);
      // Work queued meanwhile is taken at once; otherwise the next
      // submission must wake the poll below.
      if (!incoming_.empty() || !cancels_.empty() || stopping_) continue;
      polling_ = true;
    }
    curl_multi_poll(multi_, nullptr, 0, kPollIntervalMs, nullptr);
    {
      std::lock_guard lock(mutex_);
      polling_ = false;
    }
  }

  // Shutting down: nothing will ever complete these; keep their handlers.
  std::lock_guard lock(mutex_);
  for (auto& t : incoming_) abandoned_handlers()->push_back(std::move(t->completion->handler));
  incoming_.clear();
  for (auto& [id, t] : active_) {
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    abandoned_handlers()->push_back(std::move(t->completion->handler));
  }
  active_.clear();
  for (CURL* e : idle_easy_) curl_easy_cleanup(e);
  idle_easy_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
}

CURL* Engine::take_easy() {
  if (idle_easy_.empty()) return curl_easy_init();
  CURL* e = idle_easy_.back();
  idle_easy_.pop_back();
  return e;
}

void Engine::recycle_easy(CURL* easy) {
  if (idle_easy_.size() < kMaxIdleEasyHandles) {
    curl_easy_reset(easy);
    idle_easy_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

void Engine::start_transfer(std::unique_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  if (t.early_error) {
    {
      std::lock_guard lock(mutex_);
      --active_count_;
    }
    deliver(std::move(*t.completion), std::move(*t.early_error));
    return;
  }
  CURL* e = take_easy();
  if (e == nullptr) {
    {
      std::lock_guard lock(mutex_);
      --active_count_;
    }
    deliver(std::move(*t.completion), Error::other("HTTP client could not allocate a transfer"));
    return;
  }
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
  if (t.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // POST, PUT and the rest carry the body as given (possibly empty, which
    // sends Content-Length: 0).
    const std::string& body = t.shared_body ? *t.shared_body : t.body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (t.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  }
  const std::uint64_t id = t.id;
  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    recycle_easy(e);
    {
      std::lock_guard lock(mutex_);
      --active_count_;
    }
    deliver(std::move(*t.completion), Error::other("HTTP client could not start a transfer"));
    return;
  }
  active_.emplace(id, std::move(transfer));
}

void Engine::finish_transfer(CURL* easy, CURLcode code) {
  Transfer* raw = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
  auto it = active_.find(raw->id);
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, easy);

  Transfer& t = *transfer;
  std::optional<Result<Response>> result;
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    if (t.response.body.capacity() - t.response.body.size() < kBodyPadding) {
      t.response.body.reserve(t.response.body.size() + kBodyPadding);
    }
    result.emplace(std::move(t.response));
  } else {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.emplace(transfer_error(t, code, status != 0));
  }
  recycle_easy(easy);
  t.easy = nullptr;
  {
    std::lock_guard lock(mutex_);
    --active_count_;
  }
  deliver(std::move(*t.completion), std::move(*result));
}

void Engine::abort_transfer(std::uint64_t id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;  // finished meanwhile
  std::unique_ptr<Transfer> transfer = std::move(it->second);
  active_.erase(it);
  curl_multi_remove_handle(multi_, transfer->easy);
  recycle_easy(transfer->easy);
  transfer->easy = nullptr;
  {
    std::lock_guard lock(mutex_);
    --active_count_;
  }
  deliver(std::move(*transfer->completion), Error::other("request cancelled"));
}

}  // namespace dravik::http::detail
