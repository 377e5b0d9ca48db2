// JMAP EmailSubmission's sink: the daemon's JmapSubmitter over the one
// submission pipeline, so a JMAP submission is screened, capped, signed and
// queued like an authenticated SMTP submission.
#pragma once

#include "jmap/submission/sink.hpp"
#include "msa/producers.hpp"

#include <memory>

namespace mirvak::daemon {

class JmapSubmitAdapter final : public jmap::JmapSubmitSink {
 public:
  explicit JmapSubmitAdapter(std::shared_ptr<smtp::SubmitSink> pipeline) : submitter_(std::move(pipeline)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> submit(std::string account, std::string from,
                                                                         std::vector<std::string> rcpts,
                                                                         std::string message) override {
    return submitter_.submit(std::move(account), std::move(from), std::move(rcpts), std::move(message));
  }

 private:
  msa::JmapSubmitter submitter_;
};

}  // namespace mirvak::daemon
