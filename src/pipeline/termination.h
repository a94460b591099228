// Ending a run from inside. Whoever first meets an error that makes the rest
// of the run pointless (refused or missing credentials, refused
// permissions: is_fatal_cloud_error) ends it the same way, be it a worker
// with its batch, the write that marks a database's backup unfinished
// before its first object, or a summary write: one ERROR event with the
// cleaned text, then a TerminateTask through the router.
//
// Copies share one flag that says a request was sent, so that a task whose
// stages have already ended knows a request is still on its way and waits
// for it, instead of the run's reported end depending on which arrives first.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "log/log.h"
#include "pipeline/messages.h"
#include "util/channel.h"
#include "util/uuid.h"

namespace dravik {

/// The event every fatal path logs (target "workers", level ERROR).
inline constexpr const char* kFatalErrorEvent = "fatal cloud error, sending Terminate via router";

struct RunTermination {
  Sender<RouterMessage> router;
  std::string job_name;
  Uuid task_uuid;
  /// Set once a request has been handed to the router; shared by copies.
  std::shared_ptr<std::atomic<bool>> sent = std::make_shared<std::atomic<bool>>(false);

  /// Logs kFatalErrorEvent with `about` (what was being written) and
  /// `error` (`cleaned`, the clean_cloud_error_message text), sends a
  /// TerminateTask with `cleaned` as its reason (waiting while the router
  /// channel is full; dropped if it is closed) and, once the router has
  /// taken it, sets `sent`.
  boost::asio::awaitable<void> async_request(log::Field about, std::string cleaned);

  bool requested() const noexcept { return sent && sent->load(std::memory_order_acquire); }
};

}  // namespace dravik
