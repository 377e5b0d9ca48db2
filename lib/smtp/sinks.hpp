// The services the SMTP server hands messages to, declared here and
// implemented by the daemon: the submission sink, the malware scanner, the
// calendar scheduling sink, the cross-cell relay sink, the at-rest gate and
// the two background sinks told of every stored copy.
//
// Every operation may run from many sessions at once; implementations are
// shared by reference counting and keep their own synchronisation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::smtp {

// Authenticated mail, and the daemon's own mail, going out. Success is the
// submission id. A failure text that begins with a reply code ("451 ...",
// "554 ...") is a complete reply line for the client; any other text is an
// internal failure that the session answers with its own temporary reply.
class SubmitSink {
 public:
  virtual ~SubmitSink() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> submit(
      std::string account, std::string from, std::vector<std::string> rcpts, std::string message) = 0;
  // The same, with every queue entry for remote recipients carrying the
  // relay endpoint `next_hop`.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> submit_via(
      std::string next_hop, std::string account, std::string from, std::vector<std::string> rcpts,
      std::string message) = 0;
};

// True when a sink's failure text is a reply line meant for the client: at
// least four characters, a 4 or 5, two digits and a space.
inline bool sink_error_is_client_facing(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() >= 4 && (text[0] == '4' || text[0] == '5') && digit(text[1]) && digit(text[2]) &&
         text[3] == ' ';
}

// The malware scanner's answer; never an error.
struct AvOutcome {
  enum class Kind { Clean, Infected, NoVerdict };
  Kind kind = Kind::NoVerdict;
  std::string signature;  // Infected
};

class AvScan {
 public:
  virtual ~AvScan() = default;
  // `message` is borrowed until the task ends.
  virtual boost::asio::awaitable<AvOutcome> scan(std::string_view message) = 0;
};

// Told of every copy just delivered into a local mailbox; its outcome is
// only logged.
class SchedulingSink {
 public:
  virtual ~SchedulingSink() = default;
  virtual boost::asio::awaitable<void> handle(std::string tenant, std::string account, std::string sender,
                                              std::string message) = 0;
};

// Hands a message to the cell that owns its recipients. Success is the id
// under which the copy was queued; a failure text is logged by the caller.
class RelaySink {
 public:
  virtual ~RelaySink() = default;
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> relay(
      std::string next_hop, std::string sender, std::vector<std::string> rcpts, std::string message) = 0;
};

// Whether a recipient whose mail must be stored encrypted can be stored.
enum class AtRestRefusal {
  NoKey,        // permanent: encryption required, no usable key on file
  Unavailable,  // temporary: the policy could not be read
};

class AtRestGate {
 public:
  virtual ~AtRestGate() = default;
  virtual boost::asio::awaitable<std::expected<void, AtRestRefusal>> check(std::string tenant,
                                                                         std::string account) = 0;
};

// Background work on a stored copy: returns at once, never fails the caller.
class ClassifySink {
 public:
  virtual ~ClassifySink() = default;
  virtual void classify(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                        std::shared_ptr<const std::string> message) = 0;
};

class FtsSink {
 public:
  virtual ~FtsSink() = default;
  virtual void index(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                     std::shared_ptr<const std::string> message) = 0;
};

}  // namespace mirvak::smtp
