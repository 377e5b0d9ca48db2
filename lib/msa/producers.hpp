// The daemon's own mail: the adapters through which other components send
// over the one submission pipeline, and the two notices the daemon writes
// itself (account recovery and expired download links). The recovery and
// expiry notices pass their sender address as the account, so the pipeline
// screens, caps, signs and counts them like a person's mail.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/sinks.hpp"

namespace mirvak::msa {

// The header block and body of a notice, CR LF line ends, 8-bit UTF-8 body.
std::string compose_notice(std::string_view sender, std::string_view recipient, std::string_view subject,
                           std::string_view body, std::uint64_t now, std::string_view uuid_hex);

// A file name as a notice shows it: control characters dropped, at most 120
// characters, "(unnamed)" when nothing but white space is left.
std::string safe_filename(std::string_view name);

// JMAP EmailSubmission: everything handed to the pipeline unchanged.
class JmapSubmitter {
 public:
  explicit JmapSubmitter(std::shared_ptr<smtp::SubmitSink> sink) : sink_(std::move(sink)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> submit(std::string account, std::string from,
                                                                         std::vector<std::string> rcpts,
                                                                         std::string message);

 private:
  std::shared_ptr<smtp::SubmitSink> sink_;
};

// iTIP messages of the calendar server, sent as their organizer or attendee.
class DavScheduleSender {
 public:
  explicit DavScheduleSender(std::shared_ptr<smtp::SubmitSink> sink) : sink_(std::move(sink)) {}
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string from, std::vector<std::string> rcpts,
                                                                std::string message);

 private:
  std::shared_ptr<smtp::SubmitSink> sink_;
};

// Account-recovery mail from MIRVAK_RECOVERY_FROM.
class RecoveryMailer {
 public:
  RecoveryMailer(std::string sender, std::shared_ptr<smtp::SubmitSink> sink)
      : sender_(std::move(sender)), sink_(std::move(sink)) {}
  // Refuses a recipient or subject with a control character ("control
  // character in recipient or subject") before anything is submitted.
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string to, std::string subject,
                                                                std::string body);

 private:
  std::string sender_;
  std::shared_ptr<smtp::SubmitSink> sink_;
};

// DMARC aggregate reports, submitted under the report sender's address as
// the account, so that the pipeline signs and counts them like its mail.
class MsaReportSender {
 public:
  MsaReportSender(std::string account, std::shared_ptr<smtp::SubmitSink> sink)
      : account_(std::move(account)), sink_(std::move(sink)) {}
  // Nothing, or the pipeline's refusal text.
  boost::asio::awaitable<std::expected<void, std::string>> send(std::string from, std::vector<std::string> rcpts,
                                                                std::string message);

 private:
  std::string account_;
  std::shared_ptr<smtp::SubmitSink> sink_;
};

// Tells a link's owner, once, that somebody met the expired link. Returns at
// once; the notice is sent by a task of its own on a strand of `executor`.
class LinkExpiryMailer {
 public:
  LinkExpiryMailer(boost::asio::any_io_executor executor, std::string sender, std::shared_ptr<smtp::SubmitSink> sink)
      : executor_(std::move(executor)), sender_(std::move(sender)), sink_(std::move(sink)) {}
  void expired(std::string tenant, std::string owner, std::string file_name, std::uint64_t downloads);
  // The notice's body (CR LF line ends).
  static std::string body(std::string_view file_name, std::uint64_t downloads);

 private:
  boost::asio::any_io_executor executor_;
  std::string sender_;
  std::shared_ptr<smtp::SubmitSink> sink_;
};

}  // namespace mirvak::msa
