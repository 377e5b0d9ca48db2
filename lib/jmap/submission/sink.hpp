// Where EmailSubmission/set hands a message: the daemon's submission
// pipeline (the same road as authenticated SMTP submission).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

namespace mirvak::jmap {

class JmapSubmitSink {
 public:
  virtual ~JmapSubmitSink() = default;
  // `account`: the authenticated account; `from`: the envelope sender. The
  // queue id the pipeline accepted the message under, or its refusal text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> submit(std::string account,
                                                                                 std::string from,
                                                                                 std::vector<std::string> rcpts,
                                                                                 std::string message) = 0;
};

}  // namespace mirvak::jmap
