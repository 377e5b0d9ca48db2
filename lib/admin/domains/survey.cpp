// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "admin/domains/survey.hpp"

#include "admin/registry/registry.hpp"
#include "core/text.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace mirvak::admin {

namespace {

constexpr std::uint64_t kPage = 500;
// Equals four full pages. A survey cut here is never complete, so it is never ready.
constexpr std::size_t kMaxAddresses = 2000;
constexpr std::size_t kMaxSample = 50;


}  // namespace

std::string ReadinessSurvey::to_json() const {
  core::JsonWriter w;
  w.begin_object();
  w.member("examined", examined);
  w.member("complete", complete);
  w.member("withoutKeys", without_keys);
  w.member("withoutKeysSample", without_keys_sample);
  w.member("ready", ready);
  w.end_object();
  return w.take();
}

// Pages through the tenant's accounts, keeps this domain's addresses, then asks the key service
// about all of them in one call.
boost::asio::awaitable<ReadinessSurvey> survey_domain(ProvisionRegistry provision,
                                                      std::shared_ptr<const AtRestReadiness> readiness,
                                                      DomainRecord record) {
  if (!readiness) co_return ReadinessSurvey{};
  std::vector<std::string> addresses;
  bool complete = false;
  std::optional<std::string> cursor;
  for (;;) {
    auto page = co_await provision.list_accounts(record.tenant, kPage, cursor);
    if (!page) {
      MIRVAK_ERROR("mirvak_admin", "at-rest readiness survey failed", {"error", page.error().to_string()},
                   {"domain", record.domain});
      // Drops what earlier pages gave: the empty survey is neither complete nor ready, so a
      // partial count is not taken for a result.
      co_return ReadinessSurvey{};
    }
    for (const auto& acc : page->items) {
      if (!core::iequals(acc.domain, record.domain)) continue;
      if (acc.status == AccountStatus::Suspended || acc.status == AccountStatus::Deleted) continue;
      addresses.push_back(acc.address);
    }
    // A page is added whole before this test, so 1900 kept plus 400 new makes 2300, cut back to
    // 2000.
    if (addresses.size() >= kMaxAddresses) {
      addresses.resize(kMaxAddresses);
      break;
    }
    if (!page->next_cursor) {
      complete = true;
      break;
    }
    cursor = page->next_cursor;
  }
  ReadinessSurvey s;
  // Counted before the list is moved away below.
  s.examined = addresses.size();
  s.complete = complete;
  auto lacking = co_await readiness->accounts_without_keys(record.tenant, std::move(addresses));
  // Counted before the sample is cut: 60 lacking accounts give 60 here and 50 in the sample.
  s.without_keys = lacking.size();
  if (lacking.size() > kMaxSample) lacking.resize(kMaxSample);
  s.without_keys_sample = std::move(lacking);
  // A domain without accounts is ready once the listing reached its end.
  s.ready = s.complete && s.without_keys == 0;
  co_return s;
}

}  // namespace mirvak::admin
