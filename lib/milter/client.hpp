// Consulting an external milter filter about one inbound message: the result
// types, how the filter's answers accumulate into a result, and the
// conversation itself (one connection per message, a time limit on every step).
//
// lib/milter: the milter protocol client. It may include core/ and net/ only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "milter/proto.hpp"

namespace mirvak::milter {

// Why no verdict was reached.
struct Unavailable {
  enum class Kind { Unreachable, Timeout, TooLarge, Protocol, Refused };
  Kind kind;
  std::uint64_t size = 0, budget = 0;  // TooLarge
  ProtoError proto{};                  // Protocol

  static Unavailable unreachable() { return {Kind::Unreachable}; }
  static Unavailable timeout() { return {Kind::Timeout}; }
  static Unavailable refused() { return {Kind::Refused}; }
  static Unavailable too_large(std::uint64_t size, std::uint64_t budget) {
    return {Kind::TooLarge, size, budget};
  }
  static Unavailable protocol(ProtoError e) { return {Kind::Protocol, 0, 0, e}; }

  std::string_view kind_word() const;
  std::string message() const;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

namespace verdict {
struct Accept { friend bool operator==(const Accept&, const Accept&) = default; };
struct Reject { std::string reply; friend bool operator==(const Reject&, const Reject&) = default; };
struct Tempfail { std::string reply; friend bool operator==(const Tempfail&, const Tempfail&) = default; };
struct Quarantine { std::string reason; friend bool operator==(const Quarantine&, const Quarantine&) = default; };
}  // namespace verdict

using Verdict = std::variant<verdict::Accept, verdict::Reject, verdict::Tempfail, verdict::Quarantine, Unavailable>;
using HeaderField = std::pair<std::string, std::string>;

struct Outcome {
  Verdict verdict;
  std::vector<HeaderField> headers;
  std::string unhonoured;  // response codes, in arrival order
};

inline constexpr std::size_t kMaxAddedHeaders = 64;
inline constexpr std::size_t kMaxAddedHeaderBytes = 8192;
inline constexpr std::size_t kMaxReplyBytes = 400;
inline constexpr std::string_view kDefaultReject = "550 5.7.1 message refused by policy";
inline constexpr std::string_view kDefaultTempfail = "451 4.7.1 message deferred by policy";

std::optional<HeaderField> clean_header(std::string_view name, std::string_view value);

class Accumulator {
 public:
  // Continue (nullopt) or the finished result.
  std::optional<Outcome> apply(Response response, const Negotiated& negotiated, bool at_end);
  Outcome finish(Verdict verdict);

  const std::vector<HeaderField>& headers() const { return headers_; }
  const std::string& unhonoured() const { return unhonoured_; }
  const std::optional<std::string>& quarantine() const { return quarantine_; }

 private:
  void add_header(std::string_view name, std::string_view value, const Negotiated& negotiated);
  Outcome take(Verdict verdict);

  std::vector<HeaderField> headers_;
  std::string unhonoured_;
  std::optional<std::string> quarantine_;
};

// What happens to a message the filter gave no verdict about: it waits
// (the deferral reply) or goes through unfiltered.
enum class OnError { Defer, Accept };
inline constexpr std::string_view kUnavailableReply = "451 4.7.1 content filter unavailable, try later";

// The SMTP reply owed for an outcome under the posture: none when the
// message is to be delivered, otherwise the reply text (the filter's own for
// Reject and Tempfail). Quarantine also delivers (into quarantine): none.
std::optional<std::string> smtp_reply(const Outcome& outcome, OnError posture);

struct FilterAddr {
  enum class Kind { Inet, Unix };
  Kind kind;
  std::string where;  // host and port, or a socket path

  static std::optional<FilterAddr> parse(std::string_view text);
  friend bool operator==(const FilterAddr&, const FilterAddr&) = default;
};

struct MilterEnvelope {
  std::string_view client_addr;
  std::string_view helo;
  std::string_view mail_from;
  std::vector<std::string_view> rcpts;
  std::string_view queue_id;
  std::string_view hostname;
  std::optional<std::string_view> auth_id;
  std::optional<std::string_view> tls_version;
  std::string_view tls_cipher;
};

struct Milter {
  FilterAddr addr;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reply_timeout{30000};
  std::chrono::milliseconds total_timeout{60000};
  std::uint64_t max_bytes = 0;

  // Connects and runs the conversation; never fails, every failure is an
  // Outcome with an Unavailable verdict. The caller bounds the whole call by
  // the deadline too.
  boost::asio::awaitable<Outcome> converse(const MilterEnvelope& envelope, std::string_view message,
                                           std::chrono::steady_clock::time_point deadline) const;
};

}  // namespace mirvak::milter
