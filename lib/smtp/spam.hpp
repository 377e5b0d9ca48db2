// Spam at delivery: when the classifier is asked (per domain and per
// message), the per-recipient verdict, the header fields a recipient's copy
// carries (list identity, spam status), the renaming of spam status fields
// that arrive with a message, the Junk filing decision with its exception
// for senders the recipient has written to, and the spam-trap lesson.
//
// The classifier itself sits behind `SpamFilter`; without one nothing is
// scored: no verdict, no spam fields, no filing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/switches.hpp"
#include "smtp/delivery_steps.hpp"
#include "store/modes.hpp"

namespace mirvak::smtp {

// The classifier's mode (MIRVAK_SPAM, store/modes.hpp): off; learn and
// score only; on (spam is filed into Junk).
using store::SpamMode;

// The score in percent: probability x 100, rounded, within 0..=100.
std::uint32_t spam_percent(const SpamScore& score);

// A threshold in percent within 50..=100.
std::uint64_t clamp_threshold(std::uint64_t threshold);

// The spam classifier as delivery uses it. Implementations are shared by
// every session and safe for concurrent use.
class SpamFilter {
 public:
  virtual ~SpamFilter() = default;
  virtual SpamMode mode() const = 0;
  // The features of a message; never fails.
  virtual SpamFeatures features(std::string_view message) const = 0;
  // The score under the tenant's model with the account's overlay, or none
  // (no model yet, fewer than `min_corpus` spam or ham training messages).
  virtual std::optional<SpamScore> score(std::string_view tenant, std::string_view account,
                                         const SpamFeatures& features, std::uint64_t min_corpus) const = 0;
  // False when `score` would give none whatever the features (the tenant
  // has no model that may score yet): delivery then extracts none.
  virtual bool may_score(std::string_view tenant, std::uint64_t min_corpus) const {
    (void)tenant;
    (void)min_corpus;
    return true;
  }
  // Trains from a stored message (spam = true: the lesson "spam"); the
  // error text says why nothing was learnt.
  virtual boost::asio::awaitable<std::expected<void, std::string>> train_message(
      std::string tenant, std::string account, std::string mailbox, std::uint64_t uid,
      bool spam) const = 0;
};

// What delivery knows of spam: the classifier (absent: nothing is scored)
// and the switches snapshot (absent: the classifier's mode stands in).
struct SpamSetup {
  std::shared_ptr<const SpamFilter> filter;
  std::optional<settings::Switches> switches;
};

inline constexpr std::size_t kSwitchSpamEnabled = 9;
inline constexpr std::size_t kSwitchSpamAutofile = 10;

// The filter when it is on for the domain, else null.
const SpamFilter* spam_filter_for(const SpamSetup& setup, std::string_view domain);
// The filter when it is on for any of the policy domains (in order), else
// null; a snapshot without per-domain values, or no domains, read the
// platform switch.
const SpamFilter* spam_filter_any(const SpamSetup& setup,
                                  const std::vector<std::string_view>& policy_domains);

// "X-Spam-Status: Yes|No, score=P threshold=T features=N\r\nX-Spam-Score: P\r\n".
std::string spam_headers(const SpamVerdict& verdict);

// The verdict for one recipient (mailbox coordinates tenant and account,
// governed by `policy_domain`), or none when the classifier is off for the
// domain or has no opinion.
std::optional<SpamVerdict> spam_verdict(const SpamSetup& setup, std::string_view policy_domain,
                                        std::string_view tenant, std::string_view account,
                                        const SpamFeatures& features);
// As above, the message's features extracted on first need: `features`
// holds them once some recipient's model may score, and stays empty while
// none may (the extraction is most of a verdict's cost).
std::optional<SpamVerdict> spam_verdict(const SpamSetup& setup, std::string_view policy_domain,
                                        std::string_view tenant, std::string_view account,
                                        std::string_view message, std::optional<SpamFeatures>& features);

// "List-Id: <id>\r\nList-Post: <mailto:address>\r\nPrecedence: list\r\n".
std::string list_headers(std::string_view list_id, std::string_view address);

// The domain whose per-domain switches govern a recipient: its account
// address's domain (as stored) when it has one, else its own domain.
std::string_view policy_domain(const Recipient& rcpt);

// The store coordinates of a recipient: its account (tenant id, address),
// else (domain, local part).
std::pair<std::string, std::string> recipient_coordinates(const Recipient& rcpt);

// The setup of the delivery services.
SpamSetup spam_setup(const DeliveryServices& svc);

// The message with every X-Spam-Status and X-Spam-Score field of its header
// section renamed X-Spam-Prev-..., or none when it has no such field.
std::optional<std::string> rename_inbound_spam_headers(std::string_view message);

// The bytes a recipient's copies carry: `prefix` (list and spam fields, may
// be empty) then the message, whose spam status fields are renamed when
// `rename` (the classifier is on for the recipient's domain).
std::string build_recipient_body(std::string_view prefix, std::string_view message, bool rename);

// The Junk filing decision for a verdict that files and an implicit inbox
// keep: a null sender is filed at once; a sender the account has written
// to is not filed; otherwise `targets` becomes {"Junk"}. `rcpt` is for logs.
boost::asio::awaitable<void> junk_filing_decision(const store::Store& store, std::string tenant,
                                                  std::string account, std::string sender,
                                                  std::string rcpt, const SpamVerdict& verdict,
                                                  std::vector<std::string>& targets);

// The spam-trap lesson for one stored copy: trains the copy as spam; a
// missing classifier or a failed training is logged, never returned.
boost::asio::awaitable<void> train_spam_trap(const SpamFilter* filter, std::string tenant,
                                             std::string account, std::string mailbox, std::uint64_t uid,
                                             std::string rcpt, std::string sender);

}  // namespace mirvak::smtp
