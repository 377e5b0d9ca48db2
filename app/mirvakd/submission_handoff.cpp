// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "submission_handoff.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"

namespace mirvak::daemon {

// Turns the sink's answer into the SMTP reply. The record is held by reference, so it must outlive
// the first suspension; the message is moved on to the sink.
boost::asio::awaitable<std::string> SubmissionHandoff::accept(const smtp::TransactionRecord& record,
                                                              std::string message) {
  std::string account = record.authenticated.value_or("");
  std::vector<std::string> rcpts;
  rcpts.reserve(record.rcpts.size());
  for (const auto& r : record.rcpts) rcpts.push_back(r.address());
  auto answer = co_await sink_->submit(std::move(account), record.sender, std::move(rcpts), std::move(message));
  if (answer) {
    core::metrics::MESSAGES_ACCEPTED.inc();
    co_return "250 2.6.0 queued as " + *answer;
  }
  // An error meant for the client is already a full reply and is sent unchanged. Other errors are
  // just logged, and the client gets a 451, which asks it to retry.
  if (smtp::sink_error_is_client_facing(answer.error())) {
    MIRVAK_INFO("mirvak_smtp", "submission refused by policy", {"reply", answer.error()});
    co_return answer.error();
  }
  MIRVAK_WARN("mirvak_smtp", "submission sink failed; tempfailing", {"error", answer.error()});
  co_return "451 4.3.0 submission failed, try later";
}

}  // namespace mirvak::daemon
