// MsaSink: the one pipeline every outgoing message passes through.
//
// The SMTP submission server hands it each message of an authenticated
// session, and the daemon's own mail producers call it directly. In order:
// screening (test signature, malware scan, content observation), outbound
// caps, the From: and envelope sender checked against the account, Bcc
// removal, the recipient split into hosted and remote domains, the signer
// choice, the remote copy signed once, stored once and queued once per
// recipient domain, each hosted copy delivered into its INBOX and handed to
// calendar scheduling, then the sender's counters, meters and
// correspondents. With the recipients' rules on (with_recipient_rules), each
// hosted copy of an account's submission goes where its recipient's active
// Sieve script sends it (mailboxes, flags, redirect, vacation reply,
// discard), as for mail that arrives from outside; copies sent on for
// nobody go into INBOX. A submission with an empty account (a copy the daemon
// forwards on behalf of nobody) skips the steps that belong to a person.
//
// Recipients: a hosted domain that another cell serves (the cell map) is
// queued for that cell; a mailbox named by several recipients gets one copy.
//
// Retries: a client that retries after a failure part-way (a local delivery
// refused after the remote copies were queued) gets the same outcome without
// duplicates: an unfinished submission leaves a marker under a fingerprint of
// itself (sweep.hpp) that remembers its remote hand-off and the attempt its
// hosted copies' append tokens are made from. A submission that finishes
// clears its marker, so the same message sent again later is delivered again.
//
// The sink holds only shared handles and no state between submissions; any
// number of submissions run at once.
//
// lib/msa: the submission pipeline and the mail the system sends itself. It may
// include core/, net/, kv/, store/, queue/, smtp/, mailauth/, hygiene/, links/,
// settings/, ai/ and admin/, auth/ and cells/ (the directory model, the
// credential checks, the cell map), never adminapi/.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cells/registry.hpp"
#include "admin/registry/registry.hpp"
#include "mailauth/dkim.hpp"
#include "msa/dkim.hpp"
#include "queue/queue.hpp"
#include "settings/value.hpp"
#include "smtp/sinks.hpp"
#include "store/blobs/blob.hpp"
#include "store/store.hpp"

namespace mirvak::hygiene {
class OutboundLimits;
}
namespace mirvak::settings {
class Switches;
class SettingsResolver;
}
namespace mirvak::smtp {
class BatcherSlot;
struct DeliveryServices;
}

namespace mirvak::msa {

inline constexpr std::string_view kTarget = "mirvakd::submit";

// Where an address's data and counters live: (tenant id, store account).
struct Coords {
  std::string tenant;
  std::string account;
  friend bool operator==(const Coords&, const Coords&) = default;
};

// For an address that names no account: its domain (after the last "@",
// ASCII lower-cased; empty without "@") and the address unchanged.
Coords fallback_coords(std::string_view address);

// A fresh random submission id: 32 lower-case hex digits.
std::string new_submission_id();

// The success of a Submitter operation.
struct Submitted {
  std::vector<std::string> message_ids;  // of the queue entries, in the order written
  store::BlobId blob;
};

class SubmitError {
 public:
  enum class Kind { Sign, Store, BadRecipient, NoSigner };
  static SubmitError sign(std::string text) { return {Kind::Sign, std::move(text)}; }
  static SubmitError store(std::string text) { return {Kind::Store, std::move(text)}; }
  static SubmitError bad_recipient(std::string text) { return {Kind::BadRecipient, std::move(text)}; }
  static SubmitError no_signer() { return {Kind::NoSigner, {}}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return text_; }
  // "sign: ..", "store: ..", "bad recipient (no @domain): ..", or the no-signer text.
  std::string to_string() const;

 private:
  SubmitError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

using Signer = std::shared_ptr<const mailauth::DkimSignerRsa>;

// Carries one message to the outbound queue: signed (when it has a signer),
// stored once in the blob store, one queue entry per recipient domain.
class Submitter {
 public:
  Submitter(store::Store store, queue::OutboundQueue queue, Signer signer = nullptr)
      : store_(std::move(store)), queue_(std::move(queue)), signer_(std::move(signer)) {}

  // The pipeline's hand-off: entries "<id>-<n>" with message ids
  // "acc-<id>-<n>", n counting the domains in ascending byte order.
  boost::asio::awaitable<std::expected<Submitted, SubmitError>> submit_via(
      std::optional<std::string> next_hop, std::string tenant, std::string sender, std::vector<std::string> rcpts,
      std::string message, std::uint64_t now, std::string id) const;

  // A cell-to-cell copy: never signed, one entry "<u>-relay" whose next-hop
  // domain is the host of `next_hop` (which may name port 25 only).
  boost::asio::awaitable<std::expected<Submitted, SubmitError>> relay(std::string next_hop, std::string sender,
                                                                      std::vector<std::string> rcpts,
                                                                      std::string message, std::string u,
                                                                      std::uint64_t now) const;

 private:
  // Puts the message in the object store under a claim, for enqueue.
  boost::asio::awaitable<std::expected<queue::QueuedBody, SubmitError>> queued_body(std::string message) const;

  store::Store store_;
  queue::OutboundQueue queue_;
  Signer signer_;
};

// Replaces a submission's oversized attachments with download links (the
// file-link service); what it answers for one message.
struct OffloadOutcome {
  enum class Kind { Unchanged, Replaced, Refused };
  Kind kind = Kind::Unchanged;
  std::string text;  // Replaced: the new message bytes; Refused: the reply that ends the submission
};
class Offloader {
 public:
  virtual ~Offloader() = default;
  // `rcpts`: the envelope recipients, whose storing of the message may
  // decide that nothing is offloaded.
  virtual boost::asio::awaitable<OffloadOutcome> process(Coords sender, std::string_view message,
                                                         const std::vector<std::string>& rcpts) = 0;
};

// The sink's collaborators; the optional ones switch their stage off when
// absent.
struct MsaServices {
  admin::ProvisionRegistry registry;
  store::Store store;
  queue::OutboundQueue queue;
  std::shared_ptr<smtp::AvScan> av;
  std::shared_ptr<smtp::SchedulingSink> scheduling;
  Signer signer;  // the platform key
  std::shared_ptr<DkimResolver> dkim;  // per-domain keys; none: the platform key alone
  std::shared_ptr<const hygiene::OutboundLimits> limits;
  // Resolves "outbound.msgs_per_hour" and "outbound.rcpts_per_day" for the
  // sender; a resolved value of at least 1 lowers the configured cap (and
  // the platform layer's), never raises it.
  std::shared_ptr<const settings::SettingsResolver> settings;
  // Group commit for the hosted copies, the slot inbound delivery uses (its
  // owner detaches it before the runtime ends); none or detached: one
  // transaction each.
  std::shared_ptr<smtp::BatcherSlot> batcher = nullptr;
  // Attachment offload to download links; none: links are off.
  std::shared_ptr<Offloader> offloader = nullptr;
  // The cell map: a recipient whose hosted domain another cell serves is
  // queued for that cell's SMTP endpoint. None: every hosted domain is
  // served here.
  std::optional<cells::CellRegistry> cells = std::nullopt;
  // Full-text indexing of the hosted copies (the hook inbound delivery
  // uses); none: the index is off.
  std::shared_ptr<smtp::FtsSink> fts = nullptr;
};

// The cap in effect. The operator's values (the configured cap and the
// platform layer's setting) are ceilings; the resolved setting (a domain or
// account may set it) lowers the cap below them, never raises it. Each
// counts when it is an integer of at least 1 (0, negative, boolean or
// unresolved: no cap from it); the smallest that counts is the cap, 0 when
// none does.
std::uint64_t cap_in_effect(std::uint64_t configured, const std::optional<settings::Value>& platform,
                            const std::optional<settings::Value>& resolved);

class MsaSink : public smtp::SubmitSink, public std::enable_shared_from_this<MsaSink> {
 public:
  static std::shared_ptr<MsaSink> create(MsaServices services);

  // ---- smtp::SubmitSink ----
  // The caller keeps the arguments alive until the task ends.
  boost::asio::awaitable<std::expected<std::string, std::string>> submit(std::string_view account,
                                                                         std::string_view from,
                                                                         const std::vector<std::string>& rcpts,
                                                                         std::string_view message) override;
  boost::asio::awaitable<std::expected<std::string, std::string>> submit_via(
      std::string_view next_hop, std::string_view account, std::string_view from,
      const std::vector<std::string>& rcpts, std::string_view message) override;
  // Taken as mail no user submitted (not screened, capped, counted or signed
  // with a hosted domain's own key; hosted copies go into INBOX), once
  // `who` is an account or group here whose own address's domain its tenant
  // holds, proved; a Reply's envelope sender (when not null) and From: must
  // be addresses of the account at such domains too. A refusal is a 550/553
  // reply line (451 when the directory cannot be read), logged and counted
  // in mirvak_generated_mail_refused_total. Mail sent on (SentOn) never
  // keeps the envelope sender it is given: unless that is null it goes out
  // with the forward return address (core::forward_return_address) of the
  // account, or of a group's owner when its domain is the tenant's, proved
  // (else the group's own address), so that its bounces and the queue's
  // notices come back to who sent it on, at a domain of their own tenant.
  boost::asio::awaitable<std::expected<std::string, std::string>> submit_for(
      const smtp::SentFor& who, std::optional<std::string_view> next_hop, std::string_view sender,
      const std::vector<std::string>& rcpts, std::string_view message) override;

  // The refusal of an address at `domain` as a sender for an account of a
  // tenant to which the domain stands as `standing`; none when Held.
  static std::optional<std::string> sender_domain_refusal(admin::DomainStanding standing, std::string_view domain);

  // The coordinates of an address: its account's, or the fallback ones.
  // Never fails.
  boost::asio::awaitable<Coords> sender_coords(std::string address) const;

  const MsaServices& services() const { return s_; }

  // Routes each hosted copy by its recipient's active Sieve script with
  // inbound delivery's collaborators (directory, redirect sink, vacation
  // records). Held weakly, since those collaborators send their copies back
  // through this sink; once they are gone the copies go into INBOX. Called
  // at start-up, before the first submission.
  void with_recipient_rules(std::weak_ptr<const smtp::DeliveryServices> delivery) { rules_ = std::move(delivery); }

 private:
  explicit MsaSink(MsaServices services) : s_(std::move(services)) {}
  // `sent_for`: the account or group mail no user submitted is sent for
  // (checked here); none with no account: the mail may name no hosted
  // domain's address as its sender.
  boost::asio::awaitable<std::expected<std::string, std::string>> run(std::optional<std::string> next_hop,
                                                                      std::string account, std::string from,
                                                                      std::vector<std::string> rcpts,
                                                                      std::string message,
                                                                      std::optional<smtp::SentFor> sent_for = {});
  // The refusal of mail made for `who`, or none when it may go out; then
  // the envelope sender of mail sent on is rewritten in `from` (submit_for).
  boost::asio::awaitable<std::optional<std::string>> refuse_sent_for(const smtp::SentFor& who,
                                                                     std::string& from,
                                                                     const std::string& message) const;
  // The refusal of mail with no account that names a hosted domain's
  // address as its sender, or none.
  boost::asio::awaitable<std::optional<std::string>> refuse_unowned(const std::string& from,
                                                                    const std::string& message) const;
  // The pipeline after the caps: sender checks, Bcc removal, offload, the
  // split, the hand-offs, the hosted copies and the bookkeeping.
  // `counted_at_check`: the caps already counted this submission.
  boost::asio::awaitable<std::expected<std::string, std::string>> deliver(std::optional<std::string> next_hop,
                                                                          std::string account, std::string from,
                                                                          std::vector<std::string> rcpts,
                                                                          std::string message, std::uint64_t now,
                                                                          std::optional<Coords> sender,
                                                                          bool counted_at_check);
  MsaServices s_;
  std::weak_ptr<const smtp::DeliveryServices> rules_;
};

// The strict reading of a relay endpoint: the host of "host", "host:25" or
// "[v6]:25", or the refusal text.
std::expected<std::string, std::string> relay_host(std::string_view next_hop);

// CellRelaySink: the SMTP server's hand-off of a message to another cell,
// queued like any outbound copy (no checks, no signing, no accounting).
class CellRelaySink : public smtp::RelaySink {
 public:
  explicit CellRelaySink(std::shared_ptr<const Submitter> submitter) : submitter_(std::move(submitter)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> relay(std::string_view next_hop,
                                                                        std::string_view sender,
                                                                        const std::vector<std::string>& rcpts,
                                                                        std::string_view message) override;

 private:
  std::shared_ptr<const Submitter> submitter_;
};

}  // namespace mirvak::msa
