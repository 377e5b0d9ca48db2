// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/deliver.hpp"

#include <chrono>
#include <memory>
#include <tuple>
#include <vector>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/span.hpp"
#include "kv/transaction.hpp"
#include "smtp/flagged.hpp"
#include "store/write/batch.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"

namespace mirvak::smtp {

namespace {

constexpr const char* kDeliverLog = "mirvak_smtp::deliver";

using Done = std::expected<void, store::StoreError>;

bool is_inbox(std::string_view name) {
  if (name.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != "INBOX"[i]) return false;
  }
  return true;
}

// Whether an earlier attempt finished this recipient: its ledger record
// says delivered.
boost::asio::awaitable<std::expected<bool, store::StoreError>> finished_before(const store::Store& st,
                                                                               const std::string& id) {
  const std::string key = store::Keyspace::audit(id);
  co_return co_await st.db().run(
      [&](kv::Transaction& tr) -> boost::asio::awaitable<std::expected<bool, store::StoreError>> {
        auto got = co_await tr.get(key, true);
        auto value = MIRVAK_CO_TRY(std::move(got));
        if (!value) co_return false;
        auto state = store::decode_audit(*value);
        co_return state && state->state == store::kAuditDelivered;
      });
}

// A failure kept for the reply: the first temporary one wins over any
// permanent one, so the client retries while something can still succeed.
void keep_failure(std::optional<store::StoreError>& kept, store::StoreError e) {
  const auto permanent = [](const store::StoreError& x) {
    return x.kind() == store::StoreError::Kind::Policy && x.permanent();
  };
  if (!kept || (permanent(*kept) && !permanent(e))) kept = std::move(e);
}

struct Recipienting {
  const DeliveryServices& svc;
  const TransactionRecord& record;
  const std::optional<std::string>& arc_seal;
  bool quarantine;
  std::string& reply_id;
  const ical::itip::SenderEvidence& evidence;
};

// The trace note for the copy about to be stored as a message's last: the
// reply alias of the first stored copy when one is, else of this copy.
std::shared_ptr<const store::trace::Note> complete_note(const std::shared_ptr<store::trace::Note>& note,
                                                        const std::string& reply_id) {
  if (!note) return nullptr;
  if (reply_id.empty()) {
    note->of_stored_copy = true;
  } else if (auto a = store::trace::reply_alias(reply_id)) {
    note->aliases.push_back(std::move(*a));
  }
  return note;
}

// What routing decided for one recipient: the mailboxes its copies go to
// (none: nothing to store, the recipient is done).
struct Routed {
  const Recipient* rcpt = nullptr;
  std::string tenant;
  std::string account;
  std::optional<std::string> own_body;
  std::string_view body;
  std::string id;
  std::vector<std::string> flags;
  std::vector<std::string> targets;
};

// Routes one recipient: an earlier attempt's finished delivery, the relay
// to its cell, the Sieve script (redirects, vacation, discard), the Junk
// decisions. Stores nothing of the copies; they commit with the others of
// the delivery.
boost::asio::awaitable<Done> route_recipient(Recipienting& d, Routed& r, const std::optional<SpamVerdict>& verdict) {
  const DeliveryServices& svc = d.svc;
  const std::string& sender = d.record.sender;
  const Recipient& rcpt = *r.rcpt;
  const std::string rcpt_text = rcpt.address();
  const std::string& id = r.id;
  const std::string_view body = r.body;

  // On the transaction's first attempt nothing of it can be stored yet.
  if (svc.store && !d.record.first_attempt) {
    auto finished = co_await finished_before(*svc.store, id);
    if (!finished) co_return std::unexpected(std::move(finished).error());
    if (*finished) {
      MIRVAK_DEBUG(kDeliverLog, "recipient already delivered by an earlier attempt of this message",
                   {"rcpt", core::logsafe::Addr(rcpt_text)}, {"accept_id", id});
      if (d.reply_id.empty()) {
        auto earlier = co_await svc.store->find_appended(r.tenant, r.account, id);
        if (earlier && *earlier) d.reply_id = reply_id_of(**earlier);
      }
      co_return Done{};
    }
  }

  if (has_relay_target(rcpt))
    co_return co_await relay_recipient(svc, rcpt, body, sender, id, d.arc_seal);

  sieve::Outcome outcome = co_await sieve_route(svc, rcpt, body, sender);
  std::vector<std::string> targets = outcome.mailboxes;

  if (!outcome.redirects.empty()) {
    auto sent = co_await sieve_redirect(svc, rcpt, outcome.redirects, body, sender, id, d.arc_seal);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    if (!*sent && targets.empty() && !outcome.discarded) targets.push_back("INBOX");
  }

  const bool implicit_keep =
      !outcome.discarded && !outcome.explicit_ && targets.size() == 1 && is_inbox(targets.front());
  bool junk = false;
  if (d.quarantine && implicit_keep) {
    targets = {"Junk"};
    junk = true;
    MIRVAK_INFO(kDeliverLog, "quarantined by the external filter", {"rcpt", core::logsafe::Addr(rcpt_text)});
  }
  if (verdict && verdict->file && implicit_keep) {
    if (co_await file_as_junk(svc, rcpt, *verdict, sender)) {
      targets = {"Junk"};
      junk = true;
    }
  }

  // After the Junk decision: a copy held as Junk gets no automatic reply.
  if (outcome.vacation) co_await maybe_vacation_reply(svc, rcpt, *outcome.vacation, body, sender, junk);

  if (outcome.discarded || targets.empty()) {
    if (!svc.store) co_return Done{};
    auto marked = co_await svc.store->set_audit_state(id, store::kAuditDelivered);
    if (!marked) co_return std::unexpected(std::move(marked).error());
    if (outcome.discarded) MIRVAK_INFO(kDeliverLog, "sieve discard", {"rcpt", core::logsafe::Addr(rcpt_text)});
    co_return Done{};
  }
  r.flags = std::move(outcome.flags);
  r.targets = std::move(targets);
  co_return Done{};
}

// The append token of a recipient's n-th copy.
std::string copy_token(const std::string& id, std::size_t n) {
  return n == 0 ? id : id + "-m" + std::to_string(n);
}

// Stores every copy routing left, all in one commit where there are several
// (one copy: the ordinary road, no extra step). `last` and `trace` go with
// the commit; the answers in the order of the routed recipients' targets.
boost::asio::awaitable<std::expected<std::vector<store::DeliveredMessage>, store::StoreError>> store_copies(
    Recipienting& d, const std::vector<Routed>& routed, std::shared_ptr<const store::batch::TxnPart> last,
    std::shared_ptr<store::trace::Note> trace) {
  const DeliveryServices& svc = d.svc;
  std::vector<store::batch::Copy> copies;
  for (const Routed& r : routed) {
    for (std::size_t n = 0; n < r.targets.size(); ++n) {
      // The ledger says delivered with the recipient's last copy: the
      // copies commit together, and a rerun after an unknown result finds
      // them by their tokens.
      std::optional<std::string> audit;
      if (n + 1 == r.targets.size()) audit = r.id;
      copies.push_back(store::batch::Copy{.tenant = r.tenant,
                                          .account = r.account,
                                          .mailbox = r.targets[n],
                                          .raw = r.body,
                                          .flags = r.flags,
                                          .audit_id = std::move(audit),
                                          .token = copy_token(r.id, n),
                                          .also = nullptr,
                                          .trace = nullptr,
                                          .token_use = d.record.first_attempt ? store::batch::TokenUse::New
                                                                              : store::batch::TokenUse::MayExist});
    }
  }
  std::vector<store::DeliveredMessage> out;
  if (copies.empty()) co_return out;
  // The trace aliases go with the first copy (the reply alias is its own
  // unless an earlier attempt stored one), `last` with the last.
  copies.front().trace = complete_note(trace, d.reply_id);
  copies.back().also = std::move(last);
  if (copies.size() == 1) {
    store::batch::Copy& c = copies.front();
    auto stored = co_await deliver_one_flagged(svc, std::move(c.tenant), std::move(c.account), std::move(c.mailbox),
                                               c.raw, std::move(*c.token), std::move(c.flags), std::move(c.audit_id),
                                               std::move(c.also), std::move(c.trace), d.record.first_attempt);
    if (!stored) co_return std::unexpected(std::move(stored).error());
    out.push_back(std::move(*stored));
    co_return out;
  }
  if (auto batcher = svc.batcher ? svc.batcher->get() : nullptr)
    co_return co_await batcher->deliver_together(std::move(copies));
  if (!svc.store) co_return std::unexpected(store::StoreError::fdb("no store for local delivery"));
  co_return co_await store::batch::deliver_together(*svc.store, std::move(copies));
}

// What follows a recipient's stored copies: the counters, the classifier
// and index sinks, the spam-trap lesson, scheduling and the coexistence copy.
boost::asio::awaitable<void> after_stored(Recipienting& d, const Routed& r, const store::DeliveredMessage* stored,
                                          double seconds) {
  const DeliveryServices& svc = d.svc;
  // One shared copy of the body for the post-delivery hooks.
  std::shared_ptr<const std::string> shared;
  if (svc.classify_sink || svc.fts_sink) shared = std::make_shared<const std::string>(r.body);
  for (std::size_t n = 0; n < r.targets.size(); ++n) {
    core::metrics::DELIVERY_LATENCY.observe(seconds);
    core::metrics::MESSAGES_DELIVERED.inc();
    if (svc.classify_sink) svc.classify_sink->classify(r.tenant, r.account, r.targets[n], stored[n].uid, shared);
    if (svc.fts_sink) svc.fts_sink->index(r.tenant, r.account, r.targets[n], stored[n].uid, shared);
    co_await spam_trap_lesson(svc, *r.rcpt, r.targets[n], stored[n].uid, d.record.sender);
  }
  if (svc.scheduling_sink) co_await svc.scheduling_sink->handle(r.tenant, r.account, d.record.sender, r.body, d.evidence);
  co_await relay_coexistence_copy(svc, *r.rcpt, r.body, d.record.sender);
}

}  // namespace

std::pair<std::string, std::string> mailbox_coordinates(const Recipient& rcpt) {
  if (rcpt.mailbox) return *rcpt.mailbox;
  return {rcpt.domain, rcpt.local};
}

MessageKey MessageKey::of(std::string_view client_bytes, std::string_view sender, std::string_view transaction) {
  return MessageKey{core::sha256(client_bytes), std::string(sender), std::string(transaction)};
}

std::string accept_id(const MessageKey& key, std::size_t position, const Recipient& rcpt) {
  const auto [tenant, account] = mailbox_coordinates(rcpt);
  std::string material = "accept";
  for (std::string_view part : {std::string_view(key.digest), std::string_view(key.sender),
                                std::string_view(key.transaction), std::string_view(rcpt.local), std::string_view(rcpt.detail),
                                std::string_view(rcpt.domain), std::string_view(tenant),
                                std::string_view(account)}) {
    material.push_back('\0');
    material.append(part);
  }
  const std::string u = core::sha256(material).substr(0, 16);
  std::string id = core::hex_encode(std::string_view(key.digest).substr(0, 6));
  id += '-';
  id += std::to_string(position);
  id += '-';
  // The id is also an append token (printable ASCII, at most 200 bytes): a
  // domain that could not stand in one is written as a digest.
  bool plain = rcpt.domain.size() <= 100;
  for (char c : rcpt.domain) plain = plain && c > 0x20 && c < 0x7F;
  id += plain ? rcpt.domain : core::hex_encode(core::sha256(rcpt.domain).substr(0, 8));
  id += '-';
  id += core::hex_encode(u);
  return id;
}

std::string reply_id_of(const store::DeliveredMessage& copy) {
  return store::trace::reply_id(copy.blob_id.raw(), copy.uid);
}

boost::asio::awaitable<std::expected<std::string, store::StoreError>> deliver_all(
    const DeliveryServices& svc, const TransactionRecord& record, std::string_view message, const MessageKey& key,
    const std::optional<std::string>& arc_seal, bool quarantine, std::shared_ptr<const store::batch::TxnPart> last,
    ical::itip::SenderEvidence evidence, std::shared_ptr<store::trace::Note> trace) {
  core::trace::Span span("delivery");
  span.field("rcpts", record.rcpts.size());
  std::string reply_id;

  co_await forward_group_copies(svc, record, message);

  // The features are extracted once, when the first recipient's model may
  // score; none while no model may.
  const bool filtering = spam_filter_any(svc, record.rcpts);
  std::optional<SpamFeatures> features;

  Recipienting d{svc, record, arc_seal, quarantine, reply_id, evidence};
  std::optional<store::StoreError> failure;
  bool temporary = false;
  // Every recipient routed first; the copies to store are then one commit.
  std::vector<Routed> routed;
  routed.reserve(record.rcpts.size());
  for (std::size_t p = 0; p < record.rcpts.size(); ++p) {
    Routed& r = routed.emplace_back();
    r.rcpt = &record.rcpts[p];
    std::tie(r.tenant, r.account) = mailbox_coordinates(*r.rcpt);
    std::optional<SpamVerdict> verdict;
    if (filtering) verdict = spam_verdict(svc, *r.rcpt, message, features);
    r.own_body = recipient_body(svc, *r.rcpt, verdict, message);
    r.body = r.own_body ? std::string_view(*r.own_body) : message;
    r.id = accept_id(key, p, *r.rcpt);
    span.field("accept_id", r.id);
    auto done = co_await route_recipient(d, r, verdict);
    if (!done) {
      MIRVAK_WARN(kDeliverLog, "delivery to a recipient failed; the client will retry the message",
                  {"rcpt", core::logsafe::Addr(r.rcpt->address())}, {"accept_id", r.id},
                  {"error", done.error().to_string()});
      const bool permanent = done.error().kind() == store::StoreError::Kind::Policy && done.error().permanent();
      temporary = temporary || !permanent;
      keep_failure(failure, std::move(done).error());
      r.targets.clear();
    }
  }
  // A temporary failure is retried for every recipient: nothing is stored,
  // so that no recipient gets the message twice. (`last` and the trace
  // aliases go with the copies only when nothing failed.)
  if (!temporary) {
    const auto start = std::chrono::steady_clock::now();
    // (Named variables: GCC 12 may destroy a conditional expression's
    // temporary twice when it is an argument of a co_await'ed call.)
    std::shared_ptr<const store::batch::TxnPart> settling;
    std::shared_ptr<store::trace::Note> note;
    if (!failure) {
      settling = last;
      note = trace;
    }
    auto stored = co_await store_copies(d, routed, std::move(settling), std::move(note));
    if (!stored) {
      MIRVAK_WARN(kDeliverLog, "storing the delivery's copies failed; the client will retry the message",
                  {"rcpts", routed.size()}, {"error", stored.error().to_string()});
      keep_failure(failure, std::move(stored).error());
    } else {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (reply_id.empty() && !stored->empty()) reply_id = reply_id_of(stored->front());
      std::size_t at = 0;
      for (const Routed& r : routed) {
        if (r.targets.empty()) continue;
        co_await after_stored(d, r, stored->data() + at, seconds);
        at += r.targets.size();
      }
    }
  }
  if (failure) {
    span.fail(failure->to_string());
    co_return std::unexpected(std::move(*failure));
  }
  co_return reply_id.empty() ? std::string("accepted") : reply_id;
}

}  // namespace mirvak::smtp
