#include "pipeline/termination.h"

namespace dravik {

boost::asio::awaitable<void> RunTermination::async_request(log::Field about, std::string cleaned) {
  DLOG_ERROR("workers", kFatalErrorEvent, about, log::f("error", cleaned));
  RouterMessage terminate = TerminateTask{job_name, std::move(cleaned), task_uuid};
  const SendResult<RouterMessage> handed = co_await router.async_send(std::move(terminate));
  // Only a request the router has taken is certain to reach the task.
  if (handed.sent() && sent) sent->store(true, std::memory_order_release);
}

}  // namespace dravik
