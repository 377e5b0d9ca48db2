// The submission server's acceptance: every message of an authenticated
// session goes to the submission sink, and the sink's answer becomes the
// reply to the end of data.
#pragma once

#include <memory>

#include "smtp/server.hpp"
#include "smtp/sinks.hpp"

namespace mirvak::daemon {

class SubmissionHandoff : public smtp::Acceptance {
 public:
  explicit SubmissionHandoff(std::shared_ptr<smtp::SubmitSink> sink) : sink_(std::move(sink)) {}
  boost::asio::awaitable<std::string> accept(const smtp::TransactionRecord& record, std::string message) override;

 private:
  std::shared_ptr<smtp::SubmitSink> sink_;
};

}  // namespace mirvak::daemon
