// MailAv: the daemon's malware scanner for the mail path, over one clamd
// client. It fails open: a message over the scan budget, a scanner that is
// unreachable or silent, and a reply it cannot read all give no verdict, and
// the caller delivers. Each outcome is counted and the failures are logged.
#pragma once

#include <memory>

#include "links/clamd.hpp"
#include "smtp/sinks.hpp"

namespace mirvak::msa {

class MailAv : public smtp::AvScan {
 public:
  explicit MailAv(std::shared_ptr<const links::Clamd> clamd) : clamd_(std::move(clamd)) {}
  boost::asio::awaitable<smtp::ScanVerdict> scan(std::string_view message) override;

 private:
  std::shared_ptr<const links::Clamd> clamd_;
};

}  // namespace mirvak::msa
