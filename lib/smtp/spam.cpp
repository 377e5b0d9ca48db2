/*
 * Scores incoming mail for spam per recipient, builds the header fields a recipient's copy starts
 * with, and settles whether that copy goes to Junk. The functions taking a SpamSetup or plain
 * strings hold the rules; the later overloads taking DeliveryServices turn a Recipient into a
 * policy domain and store coordinates and pass them on. The policy domain selects switches and
 * thresholds, while tenant and account select the model and the stored correspondence. A verdict
 * has to exist before recipient_body can stamp it or file_as_junk can act on it, and the trap
 * lesson needs the uid of a stored copy.
 */
#include "smtp/spam.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/store.hpp"

namespace mirvak::smtp {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kSpamLog = "mirvak_smtp::spam";

// A switches snapshot wins over the classifier's own mode. Without one, a mode that is neither Off
// nor On answers true for the enabled switch and false for the other, so mail is scored and
// stamped but not filed.
bool on_for(const SpamSetup& setup, std::size_t number, std::string_view domain) {
  if (setup.switches) return setup.switches->get_for(number, domain);
  const SpamMode mode = setup.filter ? setup.filter->mode() : SpamMode::Off;
  return number == kSwitchSpamEnabled ? mode != SpamMode::Off : mode == SpamMode::On;
}

}  // namespace

std::uint32_t spam_percent(const SpamScore& score) {
  const double p = std::round(score.probability * 100.0);
  // Written as a negated comparison because NaN compares false with everything; a plain p <= 0
  // would let it through to the integer cast, which is undefined for NaN.
  if (!(p > 0)) return 0;  // negative and NaN
  if (p >= 100) return 100;
  return static_cast<std::uint32_t>(p);
}

// A configured 0 becomes 50 and 250 becomes 100, so a threshold of zero cannot mark all scored
// mail as spam.
std::uint64_t clamp_threshold(std::uint64_t threshold) { return std::clamp<std::uint64_t>(threshold, 50, 100); }

// The returned pointer is borrowed: it shares no ownership and is good only while the setup or
// another owner keeps the filter alive.
const SpamFilter* spam_filter_for(const SpamSetup& setup, std::string_view domain) {
  if (!setup.filter) return nullptr;
  return on_for(setup, kSwitchSpamEnabled, domain) ? setup.filter.get() : nullptr;
}

const SpamFilter* spam_filter_any(const SpamSetup& setup,
                                  const std::vector<std::string_view>& policy_domains) {
  if (!setup.filter) return nullptr;
  if (!setup.switches) return setup.filter->mode() != SpamMode::Off ? setup.filter.get() : nullptr;
  if (setup.switches->domain_count() == 0 || policy_domains.empty())
    return setup.switches->get(kSwitchSpamEnabled) ? setup.filter.get() : nullptr;
  // One domain with the switch on is enough. This answers for the whole message; spam_verdict
  // still checks each recipient's own domain.
  for (std::string_view d : policy_domains)
    if (setup.switches->get_for(kSwitchSpamEnabled, d)) return setup.filter.get();
  return nullptr;
}

// Prints the same rounded percent that the verdict was decided on, so a Yes built by spam_verdict
// never shows a score below its threshold, for example "Yes, score=93 threshold=90".
std::string spam_headers(const SpamVerdict& verdict) {
  const std::string pct = std::to_string(spam_percent(verdict.score));
  std::string out = "X-Spam-Status: ";
  out += verdict.spam ? "Yes" : "No";
  out += ", score=" + pct + " threshold=" + std::to_string(verdict.threshold) +
         " features=" + std::to_string(verdict.score.features) + "\r\n";
  out += "X-Spam-Score: " + pct + "\r\n";
  return out;
}

std::optional<SpamVerdict> spam_verdict(const SpamSetup& setup, std::string_view policy_domain,
                                        std::string_view tenant, std::string_view account,
                                        const SpamFeatures& features) {
  if (!setup.filter) return std::nullopt;
  if (!on_for(setup, kSwitchSpamEnabled, policy_domain)) return std::nullopt;
  // The minimum is read for the policy domain but applied to the tenant's training corpus; 50
  // stands in when there is no snapshot.
  const std::uint64_t min_corpus =
      setup.switches ? setup.switches->spam_min_corpus_for(policy_domain) : 50;
  auto score = setup.filter->score(tenant, account, features, min_corpus);
  if (!score) return std::nullopt;
  SpamVerdict v;
  v.score = *score;
  v.threshold = clamp_threshold(setup.switches ? setup.switches->spam_threshold_for(policy_domain) : 90);
  // The rounded percent is compared, not the raw probability: 0.896 gives 90 and counts as spam at
  // threshold 90, while 0.894 gives 89 and does not.
  v.spam = spam_percent(*score) >= v.threshold;
  // Filing needs both a spam verdict and the autofile switch, so a message can be stamped Yes and
  // still stay in the inbox.
  v.file = v.spam && on_for(setup, kSwitchSpamAutofile, policy_domain);
  return v;
}

std::optional<SpamVerdict> spam_verdict(const SpamSetup& setup, std::string_view policy_domain,
                                        std::string_view tenant, std::string_view account,
                                        std::string_view message, std::optional<SpamFeatures>& features) {
  if (!setup.filter) return std::nullopt;
  if (!on_for(setup, kSwitchSpamEnabled, policy_domain)) return std::nullopt;
  const std::uint64_t min_corpus =
      setup.switches ? setup.switches->spam_min_corpus_for(policy_domain) : 50;
  // Asked before the features are extracted, so a tenant whose model cannot score costs no
  // extraction. A caller that passes the same optional for several recipients of one message pays
  // for it at most once; the optional must not be reused for another message.
  if (!setup.filter->may_score(tenant, min_corpus)) return std::nullopt;
  if (!features) features = setup.filter->features(message);
  return spam_verdict(setup, policy_domain, tenant, account, *features);
}

// The list id is written as given, without added angle brackets, whereas the address is wrapped in
// them. The 64 spare bytes cover the fixed text.
std::string list_headers(std::string_view list_id, std::string_view address) {
  std::string out;
  out.reserve(list_id.size() + address.size() + 64);
  out += "List-Id: ";
  out += list_id;
  out += "\r\nList-Post: <mailto:";
  out += address;
  out += ">\r\nPrecedence: list\r\n";
  return out;
}

std::optional<std::string> rename_inbound_spam_headers(std::string_view message) {
  if (message.empty()) return std::nullopt;
  // The header section ends just after the first line break of the blank line.
  std::size_t end = message.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    // Keeps the last field's own line break inside the section: in "A: b\r\n\r\n" the match is at
    // 4 and end becomes 6.
    end += 2;
  } else if ((end = message.find("\n\n")) != std::string_view::npos) {
    end += 1;
  } else {
    // With no blank line the whole message counts as header section.
    end = message.size();
  }
  std::vector<std::size_t> marked;
  // Visits line starts only, so the names are not matched inside a field's value, and folded
  // lines, which begin with a space or tab, are passed over. Positions are collected in ascending
  // order, which the copy loop below relies on.
  for (std::size_t pos = 0; pos < end;) {
    for (std::string_view name : {std::string_view("x-spam-status"), std::string_view("x-spam-score")}) {
      if (pos + name.size() > end || !core::iequals(message.substr(pos, name.size()), name)) continue;
      std::size_t i = pos + name.size();
      while (i < end && (message[i] == ' ' || message[i] == '\t')) ++i;
      // The colon must follow the name, with blanks allowed between, so a longer name such as
      // X-Spam-Status-Extra is left alone.
      if (i < end && message[i] == ':') {
        marked.push_back(pos);
        break;
      }
    }
    const std::size_t nl = message.find('\n', pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (marked.empty()) return std::nullopt;
  std::string out;
  // Each rename replaces 7 bytes with 12, hence 5 extra bytes per field.
  out.reserve(message.size() + 5 * marked.size());
  std::size_t from = 0;
  for (std::size_t at : marked) {
    out.append(message.substr(from, at - from));
    out += "X-Spam-Prev-";
    // Only the start of the name is replaced and the rest keeps its spelling: "x-spam-score: 3"
    // becomes "X-Spam-Prev-score: 3".
    from = at + 7;  // past "X-Spam-" in whatever letter case
  }
  out.append(message.substr(from));
  return out;
}

std::string build_recipient_body(std::string_view prefix, std::string_view message, bool rename) {
  std::optional<std::string> renamed;
  if (rename) renamed = rename_inbound_spam_headers(message);
  // base may view into renamed, so renamed has to live until the append. The prefix is added after
  // the renaming, which keeps the new status fields under their proper names.
  const std::string_view base = renamed ? std::string_view(*renamed) : message;
  std::string out;
  out.reserve(prefix.size() + base.size());
  out.append(prefix);
  out.append(base);
  return out;
}

// The strings are taken by value so that they live in the coroutine frame; store, verdict and
// targets are references and must outlive the await. For a known sender targets is left as it was.
awaitable<void> junk_filing_decision(const store::Store& store, std::string tenant, std::string account,
                                     std::string sender, std::string rcpt, const SpamVerdict& verdict,
                                     std::vector<std::string>& targets) {
  if (!sender.empty()) {
    const bool known = co_await store.correspondent_or_unknown(tenant, account, sender);
    if (known) {
      core::metrics::SPAM_SUPPRESSED_REPLY.inc();
      MIRVAK_INFO(kSpamLog, "spam filing suppressed: the recipient has written to this sender",
                  {"rcpt", core::logsafe::Addr(rcpt)}, {"sender", core::logsafe::Addr(sender)},
                  {"score", spam_percent(verdict.score)}, {"threshold", verdict.threshold});
      co_return;
    }
  }
  targets.assign(1, "Junk");
  core::metrics::SPAM_FILED.inc();
  MIRVAK_INFO(kSpamLog, "filed as spam by the classifier", {"rcpt", core::logsafe::Addr(rcpt)},
              {"score", spam_percent(verdict.score)}, {"threshold", verdict.threshold},
              {"features", verdict.score.features});
}

awaitable<void> train_spam_trap(const SpamFilter* filter, std::string tenant, std::string account,
                                std::string mailbox, std::uint64_t uid, std::string rcpt, std::string sender) {
  // Starts out as a failure, so a null filter takes the same warning path as a training error, and
  // the trap metric counts only lessons that were learnt.
  std::expected<void, std::string> trained = std::unexpected(std::string("spam classifier is off"));
  if (filter)
    trained = co_await filter->train_message(std::move(tenant), std::move(account), std::move(mailbox), uid,
                                             true);
  if (!trained) {
    MIRVAK_WARN(kSpamLog, "spam trap hit but training FAILED; the corpus did not learn from it",
                {"error", trained.error()});
    co_return;
  }
  core::metrics::SPAM_TRAP_HITS.inc();
  MIRVAK_INFO(kSpamLog, "spam trap hit; trained as spam", {"rcpt", core::logsafe::Addr(rcpt)},
              {"sender", core::logsafe::Addr(sender)});
}

// ---- The delivery steps ------------------------------------------------------

std::string_view policy_domain(const Recipient& rcpt) { return rcpt.policy_domain(); }

std::pair<std::string, std::string> recipient_coordinates(const Recipient& rcpt) {
  if (rcpt.mailbox) return *rcpt.mailbox;
  return {rcpt.domain, rcpt.local};
}

// Copies the filter's shared pointer and the switches, so the result does not depend on svc
// staying alive.
SpamSetup spam_setup(const DeliveryServices& svc) { return SpamSetup{svc.spam, svc.switches}; }

bool spam_filter_any(const DeliveryServices& svc, const std::vector<Recipient>& rcpts) {
  std::vector<std::string_view> domains;
  domains.reserve(rcpts.size());
  for (const auto& r : rcpts) domains.push_back(policy_domain(r));
  return spam_filter_any(spam_setup(svc), domains) != nullptr;
}

// The empty result without a classifier is never scored, since spam_verdict returns none for a
// setup without a filter.
SpamFeatures spam_features(const DeliveryServices& svc, std::string_view message) {
  if (!svc.spam) return {};
  return svc.spam->features(message);
}

std::optional<SpamVerdict> spam_verdict(const DeliveryServices& svc, const Recipient& rcpt,
                                        const SpamFeatures& features) {
  const auto [tenant, account] = recipient_coordinates(rcpt);
  return spam_verdict(spam_setup(svc), policy_domain(rcpt), tenant, account, features);
}

std::optional<SpamVerdict> spam_verdict(const DeliveryServices& svc, const Recipient& rcpt, std::string_view message,
                                        std::optional<SpamFeatures>& features) {
  const auto [tenant, account] = recipient_coordinates(rcpt);
  return spam_verdict(spam_setup(svc), policy_domain(rcpt), tenant, account, message, features);
}

std::optional<std::string> recipient_body(const DeliveryServices& svc, const Recipient& rcpt,
                                          const std::optional<SpamVerdict>& verdict, std::string_view message) {
  std::string prefix;
  if (rcpt.list) prefix += list_headers(rcpt.list->list_id, rcpt.list->address);
  if (verdict) prefix += spam_headers(*verdict);
  // Depends on the switch, not on the verdict: when the classifier is on but has no opinion,
  // arriving status fields are still renamed and cannot pass for ours.
  const bool rename = spam_filter_for(spam_setup(svc), policy_domain(rcpt)) != nullptr;
  if (prefix.empty()) {
    // None means this recipient's copy is the message unchanged, so no new body is built.
    if (!rename) return std::nullopt;
    return rename_inbound_spam_headers(message);
  }
  return build_recipient_body(prefix, message, rename);
}

awaitable<bool> file_as_junk(const DeliveryServices& svc, const Recipient& rcpt, const SpamVerdict& verdict,
                             std::string_view envelope_sender) {
  if (!verdict.file) co_return false;
  auto [tenant, account] = recipient_coordinates(rcpt);
  // INBOX is a placeholder for the implicit keep; the decision either leaves it or replaces it
  // with Junk, and the last line reads the answer from that.
  std::vector<std::string> targets{"INBOX"};
  if (svc.store) {
    co_await junk_filing_decision(*svc.store, tenant, account, std::string(envelope_sender), rcpt.address(),
                                  verdict, targets);
  } else {
    targets.assign(1, "Junk");  // no correspondents to consult
  }
  co_return targets.size() == 1 && targets.front() == "Junk";
}

// Call it after the copy is stored, because mailbox and uid tell the classifier which message to
// learn from. Recipients that are not traps return at once.
awaitable<void> spam_trap_lesson(const DeliveryServices& svc, const Recipient& rcpt, std::string_view mailbox,
                                 std::uint64_t uid, std::string_view envelope_sender) {
  if (!rcpt.spam_trap) co_return;
  auto [tenant, account] = recipient_coordinates(rcpt);
  co_await train_spam_trap(svc.spam.get(), std::move(tenant), std::move(account), std::string(mailbox), uid,
                           rcpt.address(), std::string(envelope_sender));
}

}  // namespace mirvak::smtp
