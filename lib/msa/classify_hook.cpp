// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/classify_hook.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"

#include <algorithm>

namespace mirvak::msa {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "mirvakd::classify";
constexpr std::size_t kFromChars = 200;
constexpr std::size_t kSubjectChars = 400;
constexpr std::size_t kListValueChars = 120;
constexpr std::size_t kListHeaders = 6;
constexpr std::size_t kBodyBytes = 16384;

// The first n characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < s.size() && count < n; ++count) at += core::decode_utf8_one(s.substr(at)).length;
  return std::string(s.substr(0, at));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

namespace classify {

MailFeatures features(std::string_view message) {
  std::string_view head = message, body;
  if (auto p = message.find("\r\n\r\n"); p != std::string_view::npos) {
    head = message.substr(0, p);
    body = message.substr(p + 4);
  } else if (auto q = message.find("\n\n"); q != std::string_view::npos) {
    head = message.substr(0, q);
    body = message.substr(q + 2);
  }
  std::string h = core::decode_utf8_lossy(head);
  replace_all(h, "\r\n\t", " ");
  replace_all(h, "\r\n ", " ");

  MailFeatures out;
  std::string_view rest(h);
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = core::trim_white_space(line.substr(0, colon));
    const std::string_view value = core::trim_white_space(line.substr(colon + 1));
    const std::string lower = ascii_lower(name);
    if (lower == "from" && out.from.empty()) {
      out.from = first_chars(value, kFromChars);
    } else if (lower == "subject" && out.subject.empty()) {
      out.subject = first_chars(value, kSubjectChars);
    } else if ((lower == "list-id" || lower == "precedence" || lower == "auto-submitted" ||
                lower == "list-unsubscribe") &&
               out.list_headers.size() < kListHeaders) {
      out.list_headers.emplace_back(std::string(name), first_chars(value, kListValueChars));
    }
  }
  out.body = core::decode_utf8_lossy(body.substr(0, std::min(body.size(), kBodyBytes)));
  return out;
}

}  // namespace classify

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
  if (!message) return;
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
    MIRVAK_DEBUG(kTarget, "could not apply a classification label", {"account", account},
                 {"error", updated.error().to_string()});
    co_return;
  }
  using Outcome = store::Store::FlagUpdate::Outcome;
  if (updated->outcome == Outcome::Missing) {
    // Expunged before the label arrived.
    MIRVAK_DEBUG(kTarget, "could not apply a classification label", {"account", account},
                 {"error", "the message no longer exists"});
    co_return;
  }
  // A keyword already there changes nothing, but listeners still hear of it.
  if (updated->outcome != Outcome::Written) store_.notify_push(tenant, account);
  MIRVAK_DEBUG(kTarget, "classified", {"account", account}, {"mailbox", mailbox}, {"uid", uid},
               {"category", got.category.name()}, {"source", ai::classify::source_name(got.source)});
}

}  // namespace mirvak::msa
