#include "util/runtime.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>

#include <boost/asio/execution_context.hpp>

namespace dravik {

namespace asio = boost::asio;

// What the threads of one Runtime share: how many live tasks each holds.
struct Runtime::Shared {
  explicit Shared(std::size_t threads) : tasks(threads) {}

  std::vector<asio::io_context*> contexts;
  std::mutex mutex;
  std::vector<std::size_t> tasks;  // guarded by mutex
  std::size_t next = 0;            // where the search for the least busy starts; guarded by mutex
};

namespace {

// Marks a context as one of a Runtime's, so an executor can be traced back to
// its Runtime. Installed before the context's thread starts; never replaced.
class Member final : public asio::execution_context::service {
 public:
  using key_type = Member;
  static asio::execution_context::id id;

  Member(asio::execution_context& context, std::weak_ptr<Runtime::Shared> shared)
      : service(context), shared(std::move(shared)) {}
  // For use_service, which is only asked once has_service said yes.
  explicit Member(asio::execution_context& context) : service(context) {}
  void shutdown() override {}

  const std::weak_ptr<Runtime::Shared> shared;
};

asio::execution_context::id Member::id;

std::shared_ptr<Runtime::Shared> runtime_of(asio::io_context& context) {
  if (!asio::has_service<Member>(context)) return nullptr;
  return asio::use_service<Member>(context).shared.lock();
}

// Gives its thread's count back when the task that held it ends.
struct Hold {
  Hold(std::shared_ptr<Runtime::Shared> s, std::size_t i) : shared(std::move(s)), index(i) {}
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() {
    std::lock_guard lock(shared->mutex);
    --shared->tasks[index];
  }

  const std::shared_ptr<Runtime::Shared> shared;
  const std::size_t index;
};

}  // namespace

// Teardown runs in two passes over every context: all of them are shut down
// (their queued handlers and services' work destroyed) before any is
// destroyed, because what one context still holds may name another: a task's
// coroutine frame refers to the transfer context's HTTP engine, and that
// engine holds completions that count as work on the task's context.
class Runtime::Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

Runtime::Runtime(unsigned threads, EscapeReport report) {
  const std::size_t count = std::max(1u, threads);
  shared_ = std::make_shared<Shared>(count);
  contexts_.reserve(count);
  keep_running_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    asio::make_service<Member>(*contexts_.back(), std::weak_ptr<Shared>(shared_));
    keep_running_.push_back(asio::make_work_guard(*contexts_.back()));
    shared_->contexts.push_back(contexts_.back().get());
  }
  threads_.reserve(count);
  for (auto& context : contexts_) {
    threads_.emplace_back([context = context.get(), report] {
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          if (report) report(e.what());
        } catch (...) {
          if (report) report("unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& context : contexts_) context->shut_down();
  contexts_.clear();
}

asio::any_io_executor Runtime::executor() const { return contexts_.front()->get_executor(); }

void Runtime::stop() {
  keep_running_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

namespace {

std::shared_ptr<Runtime::Shared> runtime_near(const asio::any_io_executor& near, std::size_t* index = nullptr) {
  asio::io_context* context = io_context_of(near);
  std::shared_ptr<Runtime::Shared> shared = context != nullptr ? runtime_of(*context) : nullptr;
  if (shared && index != nullptr) {
    const auto& all = shared->contexts;
    *index = static_cast<std::size_t>(std::find(all.begin(), all.end(), context) - all.begin());
  }
  return shared;
}

// The least busy thread; the caller holds shared.mutex. The first thread
// carries the main task and every HTTP transfer: tasks go there only when it
// is the only one, and ties go round the others, so tasks made one after
// another spread out.
std::size_t least_busy(Runtime::Shared& shared, const std::vector<bool>* taken = nullptr) {
  const std::size_t n = shared.contexts.size();
  const std::size_t first = n > 1 ? 1 : 0;
  std::size_t chosen = first;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t k = 0; k < n - first; ++k) {
    const std::size_t i = first + (shared.next + k) % (n - first);
    if (taken != nullptr && (*taken)[i]) continue;
    if (shared.tasks[i] < fewest) {
      fewest = shared.tasks[i];
      chosen = i;
    }
  }
  shared.next = (chosen - first + 1) % (n - first);
  return chosen;
}

}  // namespace

TaskPlacement place_task(const asio::any_io_executor& near) {
  std::shared_ptr<Runtime::Shared> shared = runtime_near(near);
  if (!shared) return {near, nullptr};
  std::size_t chosen = 0;
  {
    std::lock_guard lock(shared->mutex);
    chosen = least_busy(*shared);
    ++shared->tasks[chosen];
  }
  return {shared->contexts[chosen]->get_executor(), std::make_shared<Hold>(shared, chosen)};
}

std::vector<asio::any_io_executor> least_busy_threads(const asio::any_io_executor& near, std::size_t count) {
  std::shared_ptr<Runtime::Shared> shared = runtime_near(near);
  if (!shared) return std::vector<asio::any_io_executor>(count, near);
  std::vector<asio::any_io_executor> out;
  out.reserve(count);
  const std::size_t n = shared->contexts.size();
  const std::size_t others = n > 1 ? n - 1 : 1;
  std::lock_guard lock(shared->mutex);
  std::vector<bool> taken(n, false);
  for (std::size_t k = 0; k < count; ++k) {
    if (k % others == 0) taken.assign(n, false);
    const std::size_t chosen = least_busy(*shared, &taken);
    taken[chosen] = true;
    out.push_back(shared->contexts[chosen]->get_executor());
  }
  return out;
}

TaskPlacement place_task_on(const asio::any_io_executor& where) {
  std::size_t index = 0;
  std::shared_ptr<Runtime::Shared> shared = runtime_near(where, &index);
  if (!shared) return {where, nullptr};
  {
    std::lock_guard lock(shared->mutex);
    ++shared->tasks[index];
  }
  return {shared->contexts[index]->get_executor(), std::make_shared<Hold>(shared, index)};
}

asio::io_context& transfer_context(asio::io_context& context) {
  std::shared_ptr<Runtime::Shared> shared = runtime_of(context);
  return shared ? *shared->contexts.front() : context;
}

}  // namespace dravik
