// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Email/import: stored octets (a staged upload or a stored message or part)
// appended as they are, one append transaction per import.

#include "core/log.hpp"
#include "jmap/email/blobs.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/import.hpp"
#include "jmap/email/methods.hpp"
#include "jmap/email/set.hpp"
#include "jmap/set_error.hpp"
#include "jmap/state.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kImportLog = "mirvak_jmap";
// The bound is on one call, not on the account: email_import refuses a call with 65 entries whole,
// before it stores a single message.
constexpr std::size_t kMaxImports = 64;
// 100 MiB (100 * 1024 * 1024). import_blob_bytes holds an upload's recorded size against it,
// import_one the octets really fetched, and a blob of exactly this size passes both.
constexpr std::uint64_t kMaxImportBytes = 104857600;

json::value not_found(std::string_view blob_id) {
  json::object o;
  o["type"] = "blobNotFound";
  o["notFound"] = json::array{json::value(blob_id)};
  o["description"] = "no such blob for this account";
  return o;
}

// What either kind of blob comes down to once read, so that import_one need not care where the
// octets came from.
struct Fetched {
  std::string octets;
  // Set only when the octets came from an upload; import_one hands it on to store_new_email with
  // the new message.
  std::optional<std::string> upload_id;
};

// Tries the blob id as an upload first and as a stored message or part second. The error is a
// finished SetError that import_one passes on as it is; storage trouble is logged here for uploads
// and reaches the client only as a plain "storage error".
awaitable<std::expected<Fetched, json::value>> import_blob_bytes(const store::Store& st, const std::string& tenant,
                                                                const std::string& account,
                                                                const std::string& blob_id) {
  if (auto upload = upload_id_of(blob_id)) {
    auto record = co_await st.get_upload(tenant, account, *upload);
    // Two levels are told apart: a failed lookup is serverFail, while a lookup that worked but
    // found no record, or a record already reclaimed, is blobNotFound.
    if (!record) {
      MIRVAK_WARN(kImportLog, "jmap import blob lookup failed", {"error", record.error().to_string()});
      co_return std::unexpected(set_error("serverFail", "storage error"));
    }
    if (!*record || (*record)->reclaimed_ms) co_return std::unexpected(not_found(blob_id));
    // The recorded size is tested before read_blob, so an oversized upload is refused without
    // loading its octets into memory.
    if ((*record)->size > kMaxImportBytes)
      co_return std::unexpected(set_error("tooLarge", "the blob is " + std::to_string((*record)->size) +
                                                          " octets; this server stores messages up to " +
                                                          std::to_string(kMaxImportBytes)));
    auto sha = (*record)->sha();
    if (!sha) co_return std::unexpected(set_error("serverFail", "storage error"));
    auto bytes = co_await st.read_blob(*sha);
    if (!bytes) {
      MIRVAK_WARN(kImportLog, "jmap import blob could not be read", {"error", bytes.error().to_string()});
      co_return std::unexpected(set_error("serverFail", "storage error"));
    }
    co_return Fetched{std::move(*bytes), std::move(*upload)};
  }
  auto found = co_await resolve_message_blob(st, tenant, account, blob_id);
  if (auto* miss = std::get_if<BlobMiss>(&found)) {
    // Each case returns, so std::get below runs only when a MessageBlob is held. A BlobMiss value
    // added without a case here would leave the switch and make std::get throw.
    switch (*miss) {
      case BlobMiss::NotFound: co_return std::unexpected(not_found(blob_id));
      case BlobMiss::TooLarge: co_return std::unexpected(set_error("tooLarge", "that blob is too large to import"));
      case BlobMiss::StorageError:
      case BlobMiss::Busy: co_return std::unexpected(set_error("serverFail", "storage error"));
    }
  }
  co_return Fetched{std::move(std::get<MessageBlob>(found).octets), std::nullopt};
}

// Runs the cheap checks before the costly ones: the object's properties are read first, then the
// octets are fetched, then looked at, and only then stored. A refusal at any step leaves nothing
// appended by this function.
awaitable<std::expected<json::value, json::value>> import_one(const store::Store& st, const std::string& tenant,
                                                             const std::string& account,
                                                             const MailboxIds& mailboxes,
                                                             const json::value& object, std::int64_t now) {
  auto read = read_email_import(object, mailboxes.ids());
  if (!read) co_return std::unexpected(std::move(read).error());
  // The id was accepted against mailboxes.ids(), the same object that is asked for the path here;
  // the dereference of `mailbox` further down relies on that.
  const std::optional<std::string> mailbox = mailboxes.path_of(read->mailbox_id);
  const std::vector<std::string>& flags = read->flags;
  // In seconds, like `now`. An import without a receivedAt text is dated by the call's own clock
  // reading.
  const std::int64_t received = read->received_at.value_or(now);
  const std::string& blob_id = read->blob_id;
  auto fetched = co_await import_blob_bytes(st, tenant, account, blob_id);
  if (!fetched) co_return std::unexpected(std::move(fetched).error());
  if (!import_begins_with_field(fetched->octets))
    co_return std::unexpected(set_error("invalidEmail", "those octets do not begin with an RFC 5322 header field"));
  // Measured on the octets in hand, so it also covers message and part blobs, which passed no size
  // test against this limit in import_blob_bytes.
  if (fetched->octets.size() > kMaxImportBytes)
    co_return std::unexpected(set_error("tooLarge", "the message is " + std::to_string(fetched->octets.size()) +
                                                        " octets; this server stores messages up to " +
                                                        std::to_string(kMaxImportBytes)));
  std::vector<std::string> uploads;
  if (fetched->upload_id) uploads.push_back(std::move(*fetched->upload_id));
  // The time goes over in milliseconds. The division tests for overflow before the product is
  // made, because signed overflow is undefined; a `now` too large is clamped to INT64_MAX.
  co_return co_await store_new_email(st, tenant, account, *mailbox, fetched->octets, received, flags, uploads,
                                     now > INT64_MAX / 1000 ? INT64_MAX : now * 1000, "jmap Email import failed");
}

}  // namespace

std::expected<EmailImport, json::value> read_email_import(const json::value& object,
                                                          const std::vector<std::string>& account_mailboxes) {
  // A value that is not an object leaves `o` null and so `blob` null, and is refused as a missing
  // blobId. Every later use of `o` depends on that early return.
  const json::object* o = object.is_object() ? &object.get_object() : nullptr;
  const json::value* blob = o ? o->if_contains("blobId") : nullptr;
  if (!blob || !blob->is_string())
    return std::unexpected(invalid_properties("blobId", "blobId is required and names the octets to import"));
  EmailImport out;
  out.blob_id = std::string(blob->get_string());
  auto chosen = single_mailbox(o->if_contains("mailboxIds"), account_mailboxes);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  out.mailbox_id = std::move(*chosen);
  out.flags = keywords_to_flags(o->if_contains("keywords"));
  // A receivedAt of another type, such as a number or null, counts as absent; only a string that
  // does not parse is refused.
  if (const json::value* r = o->if_contains("receivedAt"); r && r->is_string()) {
    auto parsed = date::parse_utc(r->get_string());
    if (!parsed) return std::unexpected(invalid_properties("receivedAt", "receivedAt must be a UTCDate"));
    out.received_at = *parsed;
  }
  // The flags were gathered above but are judged last, so that a bad receivedAt is named before a
  // bad keyword.
  if (auto valid = check_keywords(out.flags); !valid)
    return std::unexpected(invalid_properties("keywords", valid.error()));
  return out;
}

bool import_begins_with_field(std::string_view octets) {
  // With no newline, find gives npos and the whole text is the line. Octets that start with a
  // newline give an empty line and are refused.
  const std::string_view line = octets.substr(0, octets.find('\n'));
  if (line.empty()) return false;
  const auto colon = line.substr(0, 1000).find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // "Subject: hi" has its colon at 7 and seven visible characters before it, so it passes. "From a
  // 10:20" fails on the space, which is 32.
  for (unsigned char c : line.substr(0, colon))
    if (c < 33 || c > 126) return false;
  return true;
}

// Refusals of the call as a whole come first (state, shape, number of entries). After them each
// entry succeeds or fails alone, and a failed one does not stop those that follow.
awaitable<json::value> email_import(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  const json::object& args = arguments.get_object();
  const std::string old_state = co_await state_of(st, acct.tenant, acct.account);
  if (auto refused = check_if_in_state(arguments, old_state)) co_return std::move(*refused);
  const json::value* emails = args.if_contains("emails");
  if (!emails || !emails->is_object()) {
    json::object e;
    e["type"] = "invalidArguments";
    e["arguments"] = json::array{"emails"};
    e["description"] = "emails must be a map of creation id to EmailImport";
    co_return e;
  }
  if (emails->get_object().size() > kMaxImports)
    co_return set_error("requestTooLarge", "at most " + std::to_string(kMaxImports) + " messages per Email/import call");
  // Loaded once for all entries. A failure is not returned here but checked inside the loop, so
  // that it is reported under each creation id.
  const auto mailboxes = co_await account_mailboxes(st, acct.tenant, acct.account);
  // One clock reading serves the whole call, so all entries without a receivedAt get the same
  // date.
  const std::int64_t now = now_seconds();
  // Views and pointers into `arguments`. That is a by-value parameter kept in the coroutine frame,
  // so they stay valid across every co_await below as long as `arguments` is not changed.
  std::vector<std::pair<std::string_view, const json::value*>> items;
  for (const auto& kv : emails->get_object()) items.emplace_back(kv.key(), &kv.value());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::object created, not_created;
  for (const auto& [cid, object] : items) {
    // A copy, because resolve_mailbox_refs is given a value it can change, and `items` points into
    // the arguments themselves.
    json::value import = *object;
    if (auto bad = resolve_mailbox_refs(ctx, import)) {
      not_created[cid] = std::move(*bad);
      continue;
    }
    // Without the account's mailboxes nothing can be filed: the store's
    // failure (a store that takes no writes for now among them).
    if (!mailboxes) {
      not_created[cid] = storage_set_error(mailboxes.error());
      continue;
    }
    auto r = co_await import_one(st, acct.tenant, acct.account, *mailboxes, import, now);
    if (r) {
      // The id has to be taken out before the next statement moves the result into `created`.
      if (const json::value* id = r->is_object() ? r->get_object().if_contains("id") : nullptr; id && id->is_string())
        ctx.created(cid, id->get_string());
      created[cid] = std::move(*r);
    } else {
      not_created[cid] = std::move(r).error();
    }
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["oldState"] = old_state;
  // Read again after the last import; `old_state` was read before the first.
  out["newState"] = co_await state_of(st, acct.tenant, acct.account);
  // Both maps are sent even when empty, as {}.
  out["created"] = std::move(created);
  out["notCreated"] = std::move(not_created);
  co_return out;
}

}  // namespace mirvak::jmap
