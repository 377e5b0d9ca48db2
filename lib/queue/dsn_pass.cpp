// The notification pass: pending notifications become messages.
#include <algorithm>
#include <mutex>

#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/msgtext.hpp"
#include "queue/queue.hpp"
#include "queue/queue_internal.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/keys/values.hpp"

// GCC 12 takes Asio's coroutine frames (allocated and freed by Asio's own
// operator new/delete pair) for a mismatched pair: a known false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace mirvak::queue {

namespace {

using boost::asio::awaitable;
using store::Keyspace;
constexpr std::string_view kTarget = "queue";

// A token the store accepts (printable ASCII without spaces, 1 to 200
// bytes) that names the notification of one queue entry, or none when the
// id cannot form one.
std::optional<std::string> dsn_token(std::string_view id) {
  std::string token = "dsn:" + std::string(id);
  if (token.size() > 200) return std::nullopt;
  for (char c : token)
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  return token;
}

// The domain of an address: the text after its last "@", lower-cased ASCII;
// empty when there is none.
std::string domain_of(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos || at + 1 >= address.size()) return {};
  std::string d(address.substr(at + 1));
  for (auto& c : d)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return d;
}

}  // namespace

awaitable<Result<std::uint64_t>> OutboundQueue::process_dsn_due(const store::Store& store,
                                                                std::uint64_t now,
                                                                std::size_t limit) const {
  if (limit == 0) co_return std::uint64_t{0};
  const std::string prefix = Keyspace::dsn_due_prefix();
  const std::string end = Keyspace::prefix_end(prefix);
  std::string start;
  {
    std::lock_guard lock(s_->cursor_mutex);
    start = s_->dsn_cursor.empty() ? prefix : s_->dsn_cursor;
  }
  auto read = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<kv::RangeResult>> {
    auto r = co_await tr.get_range(start, end, limit, false, true);
    co_return MIRVAK_CO_TRY(std::move(r));
  });
  auto rows = MIRVAK_CO_TRY(std::move(read));
  {
    // The next pass starts after this batch when more records wait behind
    // it, else from the beginning again.
    std::lock_guard lock(s_->cursor_mutex);
    s_->dsn_cursor = (rows.more && !rows.rows.empty()) ? rows.rows.back().key + std::string(1, '\0')
                                                       : std::string();
  }

  auto clear_key = [&](const std::string& key) -> awaitable<Result<void>> {
    co_return co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<void>> {
      tr.clear(key);
      co_return Result<void>{};
    });
  };

  // Clears a handled record and lets go of the bounced message's body it held.
  auto finish = [&](const std::string& key, const store::BlobId& blob) -> awaitable<Result<void>> {
    std::optional<store::BlobRelease> released;
    auto done = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<void>> {
      released.reset();
      auto g = co_await tr.get(key);
      auto v = MIRVAK_CO_TRY(std::move(g));
      if (!v) co_return Result<void>{};  // another pass handled it
      tr.clear(key);
      auto dropped = co_await drop_body_hold(tr, blob, s_->grace, now);
      if (!dropped) co_return std::unexpected(StoreError(dropped.error()));
      released = *dropped;
      co_return Result<void>{};
    });
    if (done) co_await after_body_release(s_->db, s_->blobs, s_->grace, released);
    co_return done;
  };

  std::uint64_t handled = 0;
  for (const auto& row : rows.rows) {
    auto due = DsnDue::decode(row.value);
    if (!due) {
      core::log::emit(core::log::Level::warn, kTarget, "undecodable dsn record dropped", {});
      auto c = co_await clear_key(row.key);
      (void)c;
      continue;
    }
    const QueueEntry& e = due->entry;
    std::optional<std::string> headers;
    auto body = co_await store.read_blob(e.blob);
    if (body) headers = std::string(header_block(*body));
    const std::string message = build_dsn(s_->host, *due, headers, now);

    // Where the sender's mail lives.
    std::optional<SenderMailbox> account;
    if (s_->accounts) {
      auto a = co_await s_->accounts->account_of(e.tenant_id, e.sender);
      if (!a) {
        core::log::emit(core::log::Level::warn, kTarget, "dsn sender lookup failed; kept for the next pass",
                        {{"qid", e.id}, {"error", a.error().to_string()}});
        continue;
      }
      account = std::move(*a);
    } else if (!e.tenant_id.empty()) {
      account = SenderMailbox{e.tenant_id, e.sender};
    }

    if (account) {
      auto appended = co_await store.append_message(account->tenant_id, account->account, "INBOX", message,
                                                    std::nullopt, {}, dsn_token(e.id), std::nullopt);
      if (!appended) {
        // One notification that cannot be delivered now never holds up the
        // others: it stays pending and is tried again at the next pass.
        core::log::emit(core::log::Level::warn, kTarget, "dsn delivery failed; kept for the next pass",
                        {{"qid", e.id}, {"error", appended.error().to_string()}});
        continue;
      }
      auto c = co_await finish(row.key, e.blob);
      if (!c) {
        core::log::emit(core::log::Level::warn, kTarget, "dsn record could not be cleared",
                        {{"qid", e.id}, {"error", c.error().to_string()}});
        continue;
      }
      core::log::emit(core::log::Level::info, kTarget, "dsn delivered to sender",
                      {{"qid", e.id}, {"sender", core::logsafe::Addr(e.sender)}});
      ++handled;
      continue;
    }

    // A sender without a mailbox here: the notification leaves as outbound
    // mail with the null sender, so that it can never cause a notification
    // itself. It replaces the pending record in one transaction.
    const std::string domain = domain_of(e.sender);
    if (domain.empty()) {
      core::log::emit(core::log::Level::warn, kTarget, "dsn sender has no domain; notification dropped",
                      {{"qid", e.id}, {"sender", core::logsafe::Addr(e.sender)}});
      auto c = co_await finish(row.key, e.blob);
      (void)c;
      continue;
    }
    // The sender becomes the notification's RCPT TO (and its To field): one
    // SMTP cannot carry is never written out.
    if (!core::valid_mailbox(e.sender)) {
      core::log::emit(core::log::Level::warn, kTarget, "dsn sender is not a valid mailbox; notification dropped",
                      {{"qid", e.id}});
      auto c = co_await finish(row.key, e.blob);
      (void)c;
      continue;
    }
    if (!store.blobs_handle()) {
      core::log::emit(core::log::Level::warn, kTarget,
                      "dsn for a remote sender needs an object store; kept for the next pass",
                      {{"qid", e.id}});
      continue;
    }
    // The notification's own body is held by its entry like any queued body.
    const store::BlobId dsn_blob = store::BlobId::for_bytes(message);
    auto put =
        co_await store::store_object(s_->db, store.blobs(), dsn_blob, std::make_shared<const std::string>(message));
    if (!put) {
      core::log::emit(core::log::Level::warn, kTarget, "dsn body could not be stored; kept for the next pass",
                      {{"qid", e.id}, {"error", put.error().to_string()}});
      continue;
    }
    const std::vector<store::BlobClaim> claims{*put};
    QueueEntry out;
    out.id = "dsn-" + e.id;
    out.message_id = "acc-dsn-" + e.id;
    out.tenant_id = e.tenant_id;
    out.sender = "";
    out.next_hop_domain = domain;
    out.recipients = {e.sender};
    out.blob = dsn_blob;
    out.size = message.size();
    const std::string out_key = Keyspace::queue_entry(now, out.id);
    const std::string out_value = out.encode();
    const std::string audit_key = Keyspace::audit(out.message_id);
    const std::string audit_value = store::encode_audit(store::kAuditQueued, now);
    std::optional<store::BlobRelease> released;
    auto moved = co_await s_->db.run([&](kv::Transaction& tr) -> awaitable<Result<bool>> {
      released.reset();
      // Plain read: a concurrent pass that moves the same record conflicts,
      // so the notification is queued once.
      auto g = co_await tr.get(row.key);
      auto v = MIRVAK_CO_TRY(std::move(g));
      if (!v) co_return false;
      // A deletion of the notification's body began after its claim: it
      // is stored again at the next pass.
      auto lost = co_await store::hold_objects_in_txn(tr, claims);
      if (!lost) co_return std::unexpected(StoreError(lost.error()));
      if (!lost->empty()) co_return false;
      tr.clear(row.key);
      tr.set(out_key, out_value);
      tr.set(audit_key, audit_value);
      tr.atomic_add(Keyspace::blob(dsn_blob.bytes()), std::int64_t{1});
      tr.atomic_add(Keyspace::queue_blob_hold(dsn_blob.bytes()), std::int64_t{1});
      auto dropped = co_await drop_body_hold(tr, e.blob, s_->grace, now);
      if (!dropped) co_return std::unexpected(StoreError(dropped.error()));
      released = *dropped;
      co_return true;
    });
    if (moved && *moved) co_await after_body_release(s_->db, s_->blobs, s_->grace, released);
    if (!moved) {
      core::log::emit(core::log::Level::warn, kTarget, "dsn could not be queued; kept for the next pass",
                      {{"qid", e.id}, {"error", moved.error().to_string()}});
      continue;
    }
    if (*moved) {
      core::log::emit(core::log::Level::info, kTarget, "dsn queued for remote sender",
                      {{"qid", e.id}, {"sender", core::logsafe::Addr(e.sender)}});
      ++handled;
    }
  }
  co_return handled;
}

}  // namespace mirvak::queue
