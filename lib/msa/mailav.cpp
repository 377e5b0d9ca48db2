// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/mailav.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"

namespace mirvak::msa {

namespace {
constexpr std::string_view kAvTarget = "mirvakd::mailav";

smtp::ScanVerdict skipped() {
  core::metrics::MAIL_AV_SKIPPED.inc();
  MIRVAK_DEBUG(kAvTarget, "av: message over the scan budget; delivering unscanned", {"kind", "too_large"});
  return smtp::ScanVerdict{};
}
}  // namespace

boost::asio::awaitable<smtp::ScanVerdict> MailAv::scan(std::string_view message) {
  auto clamd = clamd_;  // the client stays alive for the whole scan
  if (message.size() > clamd->max_scan_bytes()) co_return skipped();
  // The client bounds the whole exchange by its time-out.
  auto got = co_await clamd->scan(message);
  if (got) {
    if (const auto* infected = std::get_if<links::Infected>(&*got)) {
      core::metrics::MAIL_AV_INFECTED.inc();
      co_return smtp::ScanVerdict{infected->signature};
    }
    core::metrics::MAIL_AV_CLEAN.inc();
    co_return smtp::ScanVerdict{};
  }
  if (got.error().kind == links::Unavailable::Kind::TooLarge) co_return skipped();
  core::metrics::MAIL_AV_ERRORS.inc();
  MIRVAK_WARN(kAvTarget, "av: no verdict; failing open", {"kind", got.error().kind_name()},
              {"detail", got.error().message()});
  co_return smtp::ScanVerdict{};
}

}  // namespace mirvak::msa
