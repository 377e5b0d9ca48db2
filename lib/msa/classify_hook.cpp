// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/classify_hook.hpp"

#include "core/log.hpp"

#include <algorithm>

namespace mirvak::msa {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kClassifyLog = "mirvakd::classify";
}  // namespace

std::optional<std::string_view> category_keyword(ai::classify::Category category) {
  using C = ai::classify::Category;
  switch (category) {
    case C::Personal: return std::nullopt;
    case C::Transactional: return "$transactional";
    case C::Promotional: return "$promotional";
    case C::Social: return "$social";
    case C::Junk: return "$junk";
  }
  return std::nullopt;
}

void ClassifyHook::classify(std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
                            std::shared_ptr<const std::string> message) {
  if (!message || !pool_) return;
  // The pool holds a shared handle to the hook's parts, so queued work
  // outlives nothing it needs.
  auto self = ClassifyHook(*this);
  pool_->offer("classify", [self = std::move(self), tenant = std::move(tenant), account = std::move(account),
                            mailbox = std::move(mailbox), uid,
                            message = std::move(message)]() -> asio::awaitable<void> {
    co_await self.label(tenant, account, mailbox, uid, message);
  });
}

asio::awaitable<void> ClassifyHook::label(std::string tenant, std::string account, std::string mailbox,
                                          std::uint64_t uid, std::shared_ptr<const std::string> message) const {
  // Mail stored opaque at rest is not read: nothing is sent, written or logged.
  if (!co_await store_.body_searchable(tenant, account)) co_return;
  const classify::MailFeatures f = classify::features(*message);
  std::optional<ai::ExternalConsent> consent;
  if (auto it = consents_->find(tenant); it != consents_->end()) consent = it->second;

  ai::classify::MailFeatures view{f.subject, f.from, f.body, {}, 0};
  view.headers.reserve(f.list_headers.size());
  for (const auto& [name, value] : f.list_headers) view.headers.emplace_back(name, value);
  const ai::classify::Classification got =
      co_await ai::classify::classify(*gateway_, tenant, account, std::move(consent), view);

  const auto keyword = category_keyword(got.category);
  if (!keyword) co_return;

  // One transaction that merges the keyword into the flags as found then
  // (rerun on conflict, so a concurrent client change is kept).
  const std::string word(*keyword);
  auto edit = [word](const std::vector<std::string>& flags) -> std::optional<std::vector<std::string>> {
    if (std::find(flags.begin(), flags.end(), word) != flags.end()) return std::nullopt;
    std::vector<std::string> next = flags;
    next.push_back(word);
    return next;
  };
  auto updated = co_await store_.update_flags(tenant, account, mailbox, uid, edit);
  if (!updated) {
    MIRVAK_DEBUG(kClassifyLog, "could not apply a classification label", {"account", account},
                 {"error", updated.error().to_string()});
    co_return;
  }
  using Outcome = store::Store::FlagUpdate::Outcome;
  if (updated->outcome == Outcome::Missing) {
    // Expunged before the label arrived.
    MIRVAK_DEBUG(kClassifyLog, "could not apply a classification label", {"account", account},
                 {"error", "the message no longer exists"});
    co_return;
  }
  // A keyword already there changes nothing, but listeners still hear of it.
  if (updated->outcome != Outcome::Written) store_.notify_push(tenant, account);
  MIRVAK_DEBUG(kClassifyLog, "classified", {"account", account}, {"mailbox", mailbox}, {"uid", uid},
               {"category", got.category.name()}, {"source", ai::classify::source_name(got.source)});
}

}  // namespace mirvak::msa
