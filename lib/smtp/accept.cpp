// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/accept.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <set>
#include <vector>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/msgtext.hpp"
#include "core/span.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "hygiene/engine.hpp"
#include "mailauth/verifier.hpp"
#include "mime/message.hpp"
#include "smtp/deliver.hpp"
#include "smtp/flagged.hpp"
#include "smtp/screening.hpp"
#include "kv/database.hpp"
#include "kv/transaction.hpp"
#include "store/records/trace_alias.hpp"

namespace mirvak::smtp {

namespace {

constexpr const char* kAcceptLog = "mirvak_smtp::accept";

// Switch numbers of the snapshot (settings/switches.hpp); the rest are
// SwitchNo in server.hpp.
constexpr std::size_t kMailauthEnabled = 4;
constexpr std::size_t kMailauthEnforce = 5;
constexpr std::size_t kAvEnabled = 6;
constexpr std::size_t kSpamAutolearn = 11;

// The address of the message's From field when it names exactly one.
std::optional<std::string> single_from_address(std::string_view message) {
  // Parsing stops at the end of the header, so a large body costs nothing here.
  const mime::Message head = mime::parse(message.substr(0, mime::header_end(message)));
  // The result becomes the sender that scheduling relies on, so anything ambiguous yields nullopt:
  // a missing or repeated From field, a list of two addresses, or an entry without an email.
  if (head.headers_named("From").size() != 1) return std::nullopt;
  const auto list = head.from();
  if (!list) return std::nullopt;
  const auto all = list->flatten();
  if (all.size() != 1 || !all.front().email) return std::nullopt;
  return *all.front().email;
}

using core::iequals;

// Without a switches snapshot the caller's fallback decides; the two helpers below follow the same
// rule.
bool switch_platform(const DeliveryServices& svc, std::size_t n, bool fallback) {
  return svc.switches ? svc.switches->get(n) : fallback;
}

bool switch_for(const DeliveryServices& svc, std::size_t n, std::string_view domain, bool fallback) {
  return svc.switches ? svc.switches->get_for(n, domain) : fallback;
}

// Decides whether a step that runs once for the entire message runs at all: one recipient whose
// domain has the switch on is enough. With no per-domain entries, or no recipients, the platform
// value answers.
bool switch_any(const DeliveryServices& svc, std::size_t n, const std::vector<Recipient>& rcpts, bool fallback) {
  if (!svc.switches) return fallback;
  if (svc.switches->domain_count() == 0 || rcpts.empty()) return svc.switches->get(n);
  for (const Recipient& r : rcpts)
    if (svc.switches->get_for(n, r.policy_domain())) return true;
  return false;
}

// Puts `front` before the message, in place: within the room the session
// left in front of a loaded body this moves the bytes, never copying the
// message into a second buffer.
void prepend(std::string_view front, std::string& message) { message.insert(0, front); }

}  // namespace

// ---- Small operations -------------------------------------------------------------

std::string delivery_refusal(const store::StoreError& error) {
  // The storage reply is the default, so an error that matches neither branch below still gives
  // the client a temporary code and a fixed text that reveals no detail.
  std::string code = "451 4.3.0";
  std::string text = "storage unavailable, try later";
  if (error.unavailable()) {
    // The store takes no writes for now (a full disk).
    code = "452 4.3.1";
    text = "insufficient system storage, try later";
  } else if (error.kind() == store::StoreError::Kind::Policy) {
    // Here the text comes from the error itself, which is why it is cut and cleaned below before
    // it goes into a reply line.
    code = error.permanent() ? "550 5.7.0" : "451 4.7.0";
    text = error.text();
  }
  // At most 200 characters (bytes of a multi-byte character each become a space).
  if (text.size() > 200) text.resize(200);
  // A CR or LF left in the text would end the reply line early. The cut above may also split a
  // multi-byte character; its remaining bytes become spaces here and are trimmed next.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
  const std::size_t b = text.find_first_not_of(' ');
  const std::size_t e = text.find_last_not_of(' ');
  // A text of nothing but spaces gives npos, which must not reach substr; the reply is then the
  // code followed by one space.
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  return code + " " + text;
}

bool sink_error_is_client_facing(std::string_view t) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // The length test comes first because it guards the four index reads. "451 4.3.0 busy" passes;
  // "250 ok", "451-busy" and "timeout" do not.
  return t.size() >= 4 && (t[0] == '4' || t[0] == '5') && digit(t[1]) && digit(t[2]) && t[3] == ' ';
}

ParsedSummary parse_summary(std::string_view message) {
  // A parser exception must not lose the message: inbound goes on to deliver it, with no
  // Message-ID for the log and the trace alias.
  try {
    mime::Message parsed = mime::parse(message);
    return ParsedSummary{parsed.message_id(), true};
  } catch (const std::exception&) {
    core::metrics::PARSER_PANICS.inc();
    MIRVAK_WARN(kAcceptLog,
                "header parse panicked and was contained; treating the message as unparseable (see "
                "mirvak_parser_panics_total)",
                {"bytes", message.size()});
    return ParsedSummary{};
  }
}

// ---- Acceptance ----------------------------------------------------------------------

MessageAcceptance::MessageAcceptance(AcceptanceConfig config, std::shared_ptr<const DeliveryServices> services)
    : config_(std::move(config)), services_(std::move(services)) {
  // inbound dereferences services_ without a check, so a null argument is replaced by an empty set
  // of services.
  if (!services_) services_ = std::make_shared<const DeliveryServices>();
}

MessageAcceptance& MessageAcceptance::with_submission_sink(std::shared_ptr<SubmitSink> sink) {
  submission_ = std::move(sink);
  return *this;
}
MessageAcceptance& MessageAcceptance::with_hygiene(std::shared_ptr<const hygiene::Hygiene> hygiene) {
  hygiene_ = std::move(hygiene);
  return *this;
}
MessageAcceptance& MessageAcceptance::with_av(std::shared_ptr<AvScan> av) {
  av_ = std::move(av);
  return *this;
}
MessageAcceptance& MessageAcceptance::with_mailauth(std::shared_ptr<const mailauth::Verifier> verifier) {
  mailauth_ = std::move(verifier);
  return *this;
}
MessageAcceptance& MessageAcceptance::with_filter(std::shared_ptr<MailFilter> filter, bool fail_open) {
  filter_ = std::move(filter);
  filter_fail_open_ = fail_open;
  return *this;
}

boost::asio::awaitable<std::string> MessageAcceptance::accept(const TransactionRecord& record, std::string message) {
  AcceptReply reply = co_await accept_reply(record, std::move(message));
  co_return std::move(reply.line);
}

boost::asio::awaitable<AcceptReply> MessageAcceptance::accept_reply(const TransactionRecord& record,
                                                                   std::string message) {
  core::trace::Span span("smtp.accept");
  span.field("peer", record.client_addr).field("bytes", message.size());
  // A sink takes every message off the inbound road, so none of the screening set up through the
  // other with_ methods runs for it.
  if (submission_) co_return co_await submit(record, std::move(message));
  co_return co_await inbound(record, std::move(message));
}

boost::asio::awaitable<AcceptReply> MessageAcceptance::submit(const TransactionRecord& record,
                                                              std::string message) {
  if (config_.submission_trace != SubmissionTrace::Off) {
    std::optional<TlsFacts> tls;
    // TLS facts are passed on only when the cipher is known; a TLS session without a recorded
    // cipher is treated here like a plain one.
    if (record.tls && !record.tls_cipher.empty()) tls = TlsFacts{record.tls_cipher, record.tls_group};
    prepend(submission_received_header(config_.hostname, record.helo, record.client_addr, tls,
                                       record.authenticated.has_value(), config_.submission_trace, now_secs()),
            message);
  }
  std::vector<std::string> rcpts;
  rcpts.reserve(record.rcpts.size());
  // The sink is given plain addresses. The list lives in this coroutine's frame, so it stays valid
  // while the sink call is suspended.
  for (const Recipient& r : record.rcpts) rcpts.push_back(r.address());
  // A client that did not authenticate is handed to the sink with an empty account.
  const std::string account = record.authenticated.value_or(std::string());
  auto queued = co_await submission_->submit(account, record.sender, rcpts, message);
  if (queued) {
    core::metrics::MESSAGES_ACCEPTED.inc();
    co_return AcceptReply{"250 2.6.0 queued as " + *queued};
  }
  // The sink's error is plain text, and its shape decides who reads it: a text like "550 5.7.1
  // denied" goes to the client unchanged, while anything else is logged and answered with a
  // general 451.
  if (sink_error_is_client_facing(queued.error())) {
    MIRVAK_INFO(kAcceptLog, "submission refused by policy", {"reply", queued.error()});
    co_return AcceptReply{queued.error(), true};
  }
  MIRVAK_WARN(kAcceptLog, "submission sink failed; tempfailing", {"error", queued.error()});
  co_return AcceptReply{"451 4.3.0 submission failed, try later", true};
}

// The record is taken by value because this method rewrites it: it fills in the transaction id,
// resolves and removes recipients, and keeps the copy alive across its suspensions. The order of
// the steps matters, since several of them change the message that the next one sees.
boost::asio::awaitable<AcceptReply> MessageAcceptance::inbound(TransactionRecord record, std::string message) {
  const DeliveryServices& svc = *services_;
  const std::string& sender = record.sender;
  // The message as the client sent it, in this transaction, identifies it
  // across the transaction's attempts.
  if (record.transaction_id.empty()) record.transaction_id = core::hex_encode(core::random_bytes(16));
  // The key must be taken before the Received field goes on top. That field is built with the
  // current time, so a key taken later would differ between two attempts of the same transaction.
  const MessageKey key = MessageKey::of(message, sender, record.transaction_id);

  // ---- Recipients: every local copy goes to an account that exists -----------
  // (RCPT lets through unresolved only the postmaster; recipients of another
  // cell are relayed there.)
  for (Recipient& r : record.rcpts) {
    // A recipient with a mailbox or a relay is settled. The rest either become the postmaster's
    // mailbox or end the transaction.
    if (r.mailbox || r.relay) continue;
    if (iequals(r.local, "postmaster") && !config_.postmaster.empty() && svc.registry) {
      auto pm = co_await svc.registry->account_by_address(core::to_lower_full(config_.postmaster));
      if (!pm) {
        MIRVAK_WARN(kAcceptLog, "postmaster lookup failed", {"error", pm.error().to_string()});
        // A failed lookup says nothing about whether the account exists, so the client is told to
        // try again. A lookup that succeeds and finds no account falls through to the permanent
        // 550 below.
        co_return AcceptReply{"451 4.3.0 directory unavailable, try later", true};
      }
      if (*pm) {
        r.mailbox = std::pair{(*pm)->tenant_id, (*pm)->address};
        continue;
      }
    }
    MIRVAK_INFO(kAcceptLog, "message refused: a recipient has no mailbox here",
                {"rcpt", core::logsafe::Addr(r.address())});
    // The one reply covers all recipients, so a single unknown one refuses the message for
    // everyone. Nothing has been stored at this point.
    co_return AcceptReply{"550 5.1.1 <" + r.address() + ">: no such user here"};
  }
  // One copy per mailbox: the postmaster resolved here may be a recipient
  // of its own already.
  {
    std::set<std::string> seen;
    std::vector<Recipient> distinct;
    distinct.reserve(record.rcpts.size());
    for (Recipient& r : record.rcpts)
      if (seen.insert(r.destination()).second) distinct.push_back(std::move(r));
    record.rcpts = std::move(distinct);
  }

  // ---- Trace -------------------------------------------------------------------------
  // Every server that takes a message in puts its Received field on top;
  // forwarded copies count these to break loops.
  {
    std::optional<TlsFacts> tls;
    if (record.tls && !record.tls_cipher.empty()) tls = TlsFacts{record.tls_cipher, record.tls_group};
    // The trace is Full here whatever config_.submission_trace says; that setting governs the
    // submission road alone.
    prepend(submission_received_header(config_.hostname, record.helo, record.client_addr, tls,
                                       record.authenticated.has_value(), SubmissionTrace::Full, now_secs()),
            message);
  }

  // ---- Hygiene scan ------------------------------------------------------------
  bool hygiene_ran = false;
  // This scan judges the message as a unit, so the platform switch decides and no recipient domain
  // is asked.
  if (hygiene_ && switch_platform(svc, kHygieneEnabled, true)) {
    hygiene_ran = true;
    // A returned value is the reason for refusal, and it becomes part of the reply. The outcome is
    // recorded first, because the return ends this coroutine.
    if (auto refusal = hygiene_->scan(message, sender)) {
      co_await hygiene_->record_outcome(sender, false);
      MIRVAK_INFO(kAcceptLog, "message rejected by hygiene", {"reason", *refusal});
      co_return AcceptReply{"550 5.7.1 " + *refusal};
    }
  }
  // Books a later refusal against the sender, but only if the hygiene scan ran. The lambda is a
  // coroutine that captures by reference, so it has to be awaited in place, as the calls below do,
  // and not left running after this frame is gone.
  const auto record_refused = [&]() -> boost::asio::awaitable<void> {
    if (hygiene_ran) co_await hygiene_->record_outcome(sender, false);
  };

  // ---- Malware scan ----------------------------------------------------------------
  if (av_ && switch_any(svc, kAvEnabled, record.rcpts, true)) {
    // One scan serves all recipients. If it finds something the message is refused for everyone,
    // including recipients whose domain has the switch off.
    ScanVerdict verdict = co_await av_->scan(message);
    if (verdict.infected) {
      co_await record_refused();
      MIRVAK_WARN(kAcceptLog, "message rejected by av scan", {"signature", *verdict.infected});
      co_return AcceptReply{"554 5.7.1 message refused: virus detected (" + *verdict.infected + ")"};
    }
  }

  // ---- Mail authentication and DMARC enforcement ----------------------------------------
  std::optional<std::string> arc_seal;
  ical::itip::SenderEvidence evidence;
  if (mailauth_ && switch_any(svc, kMailauthEnabled, record.rcpts, true)) {
    // enforce runs parallel to record.rcpts: entry p belongs to recipient p. The positions in
    // action.quarantine are used on the same list further down, so the recipients must not be
    // reordered in between.
    std::vector<bool> enforce;
    enforce.reserve(record.rcpts.size());
    for (const Recipient& r : record.rcpts)
      enforce.push_back(switch_for(svc, kMailauthEnforce, r.policy_domain(), config_.mailauth_enforce));
    bool enforce_all = switch_platform(svc, kMailauthEnforce, config_.mailauth_enforce);
    if (!record.rcpts.empty()) {
      // With recipients present, their domains replace the platform value: enforcement counts as
      // general only if it is on for each of them. Flags true and false give false, so the action
      // can then differ by recipient.
      enforce_all = true;
      for (bool f : enforce) enforce_all = enforce_all && f;
    }
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(record.client_addr, ec);
    // The address was parsed only to test it. When it is not an IP address the entire block is
    // skipped: no results field is added, no DMARC action is taken, and arc_seal and evidence stay
    // empty.
    if (!ec) {
      // Only this server speaks under its own name: such fields that came
      // with the message are forged (or left by a loop) and go.
      if (auto stripped = strip_own_authentication_results(message, config_.hostname)) {
        MIRVAK_INFO(kAcceptLog, "removed inbound Authentication-Results fields that claimed this host");
        message = std::move(*stripped);
      }
      // Runs after the removal above, so fields that falsely carry this host's name are not part
      // of what is evaluated.
      mailauth::IngressAuth verdict =
          co_await mailauth_->authenticate(message, record.client_addr, record.helo, sender);
      MIRVAK_INFO(kAcceptLog, "ingress mail-auth", {"spf", verdict.spf}, {"dkim", verdict.dkim},
                  {"dmarc", verdict.dmarc}, {"arc", verdict.arc}, {"sealed", verdict.arc_seal.has_value()});
      arc_seal = verdict.arc_seal;
      // DMARC passed for the From domain: its one From address is the
      // sender scheduling may trust as an organizer.
      if (verdict.dmarc == "pass") evidence.dmarc_from = single_from_address(message);
      // Our own results go on top only now: added before the removal step they would be stripped
      // again as a claim to this host's name.
      prepend(verdict.header(config_.hostname), message);
      std::optional<mailauth::DmarcPolicy> policy;
      // A policy is handed on only for a failed check; for any other result dmarc_action gets
      // none, whatever the verdict's policy field holds.
      if (verdict.dmarc == "fail") policy = verdict.policy;
      const DmarcAction action = dmarc_action(policy, enforce_all, enforce);
      if (action.kind == DmarcAction::Kind::Reject) {
        co_await record_refused();
        record_dmarc_observation(svc, verdict, record.client_addr, 3);
        co_return AcceptReply{"550 5.7.1 rejected by sender's DMARC policy"};
      }
      if (action.kind == DmarcAction::Kind::Quarantine) {
        record_dmarc_observation(svc, verdict, record.client_addr, 2);
        // Marks recipients by position, so that one named twice in the action is filed once and
        // the rest can be picked out afterwards.
        std::vector<bool> quarantined(record.rcpts.size(), false);
        for (std::size_t p : action.quarantine) {
          if (p >= record.rcpts.size() || quarantined[p]) continue;
          quarantined[p] = true;
          const Recipient& r = record.rcpts[p];
          auto [tenant, account] = mailbox_coordinates(r);
          // These copies are stored at once, ahead of the external filter and the normal delivery.
          // The "q-" prefix keeps their ids apart from the plain accept ids, which are numbered
          // anew for the recipients that remain.
          auto stored = co_await deliver_one_flagged(svc, tenant, account, "Junk", message,
                                                     "q-" + accept_id(key, p, r), {});
          if (!stored) {
            MIRVAK_WARN(kAcceptLog, "quarantine delivery failed", {"error", stored.error().to_string()});
            // One failed copy ends the message with a reply for all recipients; copies filed
            // earlier in this loop are not taken back here.
            co_return AcceptReply{delivery_refusal(stored.error()), true};
          }
          core::metrics::MESSAGES_DELIVERED.inc();
          // Filing into Junk teaches the classifier as a move from the
          // INBOX would, when automatic learning is on.
          if (svc.store && switch_for(svc, kSpamAutolearn, r.policy_domain(), false))
            co_await svc.store->spam_train_moved(tenant, account, "INBOX", "Junk", stored->uid);
        }
        std::vector<Recipient> left;
        // Remaining recipients move up: from A, B, C with B quarantined, C goes from position 2 to
        // 1. The accept ids below are built from these new positions.
        for (std::size_t p = 0; p < record.rcpts.size(); ++p)
          if (!quarantined[p]) left.push_back(std::move(record.rcpts[p]));
        // With nobody left there is nothing to filter or deliver, but the copies in Junk are
        // stored, so the client gets a success reply.
        if (left.empty()) {
          core::metrics::MESSAGES_ACCEPTED.inc();
          co_return AcceptReply{"250 2.6.0 queued (quarantined)"};
        }
        // The count relies on record.rcpts still having its old length. Moving elements out does
        // not shrink the vector, but the assignment below does, so the log line has to come first.
        MIRVAK_INFO(kAcceptLog, "dmarc enforcement applied to some recipients' domains only",
                    {"quarantined", record.rcpts.size() - left.size()}, {"delivered", left.size()});
        record.rcpts = std::move(left);
      } else {
        // Reached when neither action applies: a pass is observed as 0, any other result as 1,
        // next to the 2 and 3 given for quarantine and rejection above.
        record_dmarc_observation(svc, verdict, record.client_addr, verdict.dmarc == "pass" ? 0 : 1);
      }
    }
  }

  // ---- External content filter -------------------------------------------------------------
  bool quarantine = false;
  if (filter_) {
    std::vector<std::string> rcpts;
    rcpts.reserve(record.rcpts.size());
    for (const Recipient& r : record.rcpts) rcpts.push_back(r.address());
    FilterContext ctx;
    ctx.client_address = record.client_addr;
    ctx.helo = record.helo;
    ctx.sender = sender;
    // The context holds a pointer, so rcpts must outlive the filter call; both live in this block,
    // across the suspension.
    ctx.recipients = &rcpts;
    ctx.hostname = config_.hostname;
    if (record.authenticated) ctx.authenticated = *record.authenticated;
    if (record.tls) {
      // A version other than these two is passed as an empty text, while the cipher is handed over
      // as recorded.
      const bool known = record.tls_version == "TLSv1.3" || record.tls_version == "TLSv1.2";
      ctx.tls = std::pair{known ? record.tls_version : std::string(), record.tls_cipher};
    }
    FilterVerdict verdict = co_await filter_->filter(ctx, message);
    switch (verdict.kind) {
      case FilterVerdict::Kind::Refuse:
      case FilterVerdict::Kind::Defer:
        // Refuse and Defer are handled alike: both count against the sender, and the filter's text
        // is sent as the full reply line, code included.
        co_await record_refused();
        MIRVAK_INFO(kAcceptLog, "message refused by the external filter", {"reply", verdict.text});
        co_return AcceptReply{verdict.text};
      case FilterVerdict::Kind::Quarantine:
        MIRVAK_INFO(kAcceptLog, "external filter asked to quarantine", {"reason", verdict.text});
        // Only noted here. The message still gets the filter's header fields and goes through
        // deliver_all, which receives the flag.
        quarantine = true;
        break;
      case FilterVerdict::Kind::NoVerdict:
        // A filter without a verdict has not judged the sender, so this deferral records no
        // outcome against it.
        if (!filter_fail_open_) {
          MIRVAK_WARN(kAcceptLog, "external filter gave no verdict; deferring", {"kind", verdict.text});
          co_return AcceptReply{"451 4.7.1 content filter unavailable, try later"};
        }
        MIRVAK_WARN(kAcceptLog, "external filter gave no verdict; delivering unfiltered (posture=accept)",
                    {"kind", verdict.text});
        break;
      case FilterVerdict::Kind::Deliver:
        break;
    }
    // Applies to whichever verdict did not return above. The fields are joined first, so they keep
    // the filter's order and the message bytes are shifted once, not once per field.
    if (!verdict.add_headers.empty()) {
      std::string fields;
      for (const auto& [name, value] : verdict.add_headers) {
        fields += name;
        fields += ": ";
        fields += value;
        fields += "\r\n";
      }
      prepend(fields, message);
    }
  }

  // ---- Summary and delivery ----------------------------------------------------------------------
  const ParsedSummary summary = parse_summary(message);
  core::trace::Span span("smtp.message");
  span.field("rcpt_count", record.rcpts.size())
      .field("bytes", message.size())
      .field("message_id", summary.message_id.value_or(std::string()))
      .field("parse_ok", summary.parse_ok)
      .field("smtputf8", record.smtputf8);

  // The trace aliases (what the client is told and the Message-ID, leading
  // to the delivery records) commit with the last stored copy where they
  // can: the reply then waits for one commit, not two.
  std::vector<std::string> accept_ids;
  accept_ids.reserve(record.rcpts.size());
  // The recipient list is final here. Ids and recipients share positions, and both the trace
  // records and the log line depend on that.
  for (std::size_t p = 0; p < record.rcpts.size(); ++p) accept_ids.push_back(accept_id(key, p, record.rcpts[p]));
  std::optional<std::string> mid_alias;
  if (summary.message_id) mid_alias = store::trace::message_id_alias(*summary.message_id);
  std::shared_ptr<store::trace::Note> note;
  if (svc.store) {
    // Shared ownership lets delivery hold the note as well. It gets a copy of the ids, because the
    // log line and the fallback below need them again.
    note = std::make_shared<store::trace::Note>();
    if (mid_alias) note->aliases.push_back(*mid_alias);
    note->ids = accept_ids;
  }
  auto delivered =
      co_await deliver_all(svc, record, message, key, arc_seal, quarantine, nullptr, std::move(evidence), note);
  if (!delivered) {
    // No acceptance is counted and no good outcome reported on this path. A policy refusal is
    // logged as information, since it is an expected answer; other failures are warnings.
    core::metrics::DELIVERY_FAILURES.inc();
    std::string reply = delivery_refusal(delivered.error());
    if (delivered.error().kind() == store::StoreError::Kind::Policy)
      MIRVAK_INFO(kAcceptLog, "delivery refused by policy", {"error", delivered.error().to_string()}, {"reply", reply});
    else
      MIRVAK_WARN(kAcceptLog, "delivery failed; tempfailing", {"error", delivered.error().to_string()});
    co_return AcceptReply{reply, true};
  }
  core::metrics::MESSAGES_ACCEPTED.inc();
  // The accepted outcome goes to the reputation writer, which stores the
  // reports of many messages in one transaction; the reply waits for the
  // copies only. (In each delivery's own transaction, every commit group
  // would write the sender domain's one record, and groups on different
  // shards would conflict on it.)
  if (hygiene_ran) hygiene_->report_outcome(co_await boost::asio::this_coro::executor, sender, true);
  // The trace aliases, where the last copy's commit did not write them
  // (a copy stored by an earlier attempt, the direct road); then the
  // message's one line.
  std::string rcpts_text, ids_text;
  // Both lists are built in the same order, so the nth id in the log line belongs to the nth
  // recipient.
  for (std::size_t p = 0; p < record.rcpts.size(); ++p) {
    if (p) {
      rcpts_text += ',';
      ids_text += ',';
    }
    rcpts_text += core::logsafe::Addr(record.rcpts[p].address()).to_string();
    ids_text += accept_ids[p];
  }
  // The store is tested first because note is null without one. The acquire load makes what was
  // written before a releasing store of the flag visible here.
  if (svc.store && !note->written.load(std::memory_order_acquire)) {
    std::vector<std::string> aliases;
    // The bare word "accepted" is excluded as an alias. With no Message-ID either, the list stays
    // empty and no transaction is started.
    if (auto a = store::trace::reply_alias(*delivered); a && *delivered != "accepted") aliases.push_back(*a);
    if (mid_alias) aliases.push_back(*mid_alias);
    if (!aliases.empty()) {
      auto noted = co_await svc.store->db().run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        for (const auto& a : aliases) {
          // The first failure is returned to run() at once, so the remaining aliases are not
          // attempted in that pass.
          auto one = co_await store::trace::note(tr, a, accept_ids);
          if (!one) co_return one;
        }
        co_return kv::Result<void>{};
      });
      // The copies are already stored, so a failure here is only logged. An error reply would make
      // the client send a message that has been delivered.
      if (!noted)
        MIRVAK_WARN(kAcceptLog, "trace aliases not recorded; the message is traced by its accept ids only",
                    {"queued_as", *delivered}, {"error", kv::to_string(noted.error())});
    }
  }
  // Recipients that DMARC enforcement moved to Junk have left the list by now; "quarantined" in
  // this line reflects the external filter's wish alone.
  MIRVAK_INFO(kAcceptLog, "message accepted", {"queued_as", *delivered},
              {"sender", core::logsafe::Addr(sender).to_string()}, {"rcpts", rcpts_text},
              {"size", message.size()}, {"message_id", summary.message_id.value_or(std::string())},
              {"accept_ids", ids_text}, {"result", quarantine ? "quarantined" : "delivered"});
  co_return AcceptReply{"250 2.6.0 queued as " + *delivered};
}

}  // namespace mirvak::smtp
