// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Email/set: creates, updates and destroys, each entry its own transaction.

#include "jmap/email/set.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "jmap/email/blobs.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/methods.hpp"
#include "jmap/email/patch.hpp"
#include "jmap/mailbox/methods.hpp"
#include "jmap/set_error.hpp"
#include "jmap/state.hpp"
#include "store/mailboxes/flags.hpp"
#include "store/spam/model.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kSetLog = "mirvak_jmap";
constexpr std::size_t kMaxAttachments = 64;
constexpr std::uint64_t kMaxAttachmentBytes = 76578816;
constexpr std::size_t kMaxMailboxes = 100000;

json::value blob_not_found(std::string_view blob_id, std::string_view description) {
  json::object o;
  o["type"] = "blobNotFound";
  o["notFound"] = json::array{json::value(blob_id)};
  o["description"] = description;
  return o;
}

bool usable_text(const json::value* v) {
  return v && v->is_string() && !core::trim_white_space(v->get_string()).empty();
}

std::string message_id_host() {
  const char* helo = std::getenv("MIRVAK_HELO");
  if (!helo || !core::is_valid_utf8(helo)) return "localhost";
  return helo;
}

}  // namespace

std::expected<void, std::string> check_keywords(const std::vector<std::string>& flags) {
  for (const auto& f : flags) {
    const std::string keyword = flag_to_keyword(f);
    bool bad = keyword.empty() || keyword.size() > 255;
    for (unsigned char c : keyword)
      if (c < 0x21 || c > 0x7e || c == '(' || c == ')' || c == '{' || c == ']' || c == '%' || c == '*' || c == '"')
        bad = true;
    if (bad) return std::unexpected("not a valid keyword: " + core::decode_utf8_lossy(keyword));
  }
  if (auto valid = store::validate_flags(flags); !valid) return std::unexpected(valid.error().text());
  return {};
}

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

json::value too_much(std::uint64_t total) {
  return set_error("tooLarge", "the attachments total " + std::to_string(total) + " octets; at most " +
                                   std::to_string(kMaxAttachmentBytes) + " may be carried by one message");
}

std::vector<std::pair<std::string_view, const json::value*>> by_key(const json::object& o) {
  std::vector<std::pair<std::string_view, const json::value*>> out;
  for (const auto& kv : o) out.emplace_back(kv.key(), &kv.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

awaitable<std::expected<MailboxIds, store::StoreError>> account_mailboxes(const store::Store& st,
                                                                         const std::string& tenant,
                                                                         const std::string& account) {
  // The special-use mailboxes are there for a client's first Email/set,
  // drafts and sent mail included.
  co_await provision_special_use(st, tenant, account);
  auto names = co_await st.mailbox_names(tenant, account, kMaxMailboxes);
  if (!names) {
    MIRVAK_WARN(kSetLog, "jmap mailboxes could not be listed", {"error", names.error().to_string()});
    co_return std::unexpected(std::move(names).error());
  }
  std::vector<std::string> out = std::move(*names);
  // The INBOX exists before anything was stored under it.
  if (std::find(out.begin(), out.end(), "INBOX") == out.end()) out.insert(out.begin(), "INBOX");
  auto ids = co_await load_mailbox_ids(st, tenant, account, std::move(out));
  if (!ids) MIRVAK_WARN(kSetLog, "jmap mailbox ids could not be read", {"error", ids.error().to_string()});
  co_return ids;
}

std::int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

awaitable<std::string> thread_or_own(const store::Store& st, const std::string& tenant, const std::string& account,
                                     const std::string& mailbox, std::uint64_t uid, const std::string& id) {
  auto t = co_await st.thread_of(tenant, account, mailbox, uid);
  co_return thread_id_or_own(t ? *t : std::nullopt, id);
}

awaitable<std::expected<std::string, json::value>> stored_email_id(const store::Store& st, const std::string& tenant,
                                                                   const std::string& account,
                                                                   const std::string& mailbox, std::uint64_t uid) {
  auto ids = co_await email_ids_at(st, tenant, account, std::vector<store::Place>(1, store::Place{mailbox, uid}));
  if (!ids) {
    MIRVAK_WARN(kSetLog, "jmap Email id could not be read", {"error", ids.error().to_string()});
    co_return std::unexpected(set_error("serverFail", "storage error"));
  }
  co_return std::move(ids->front());
}

awaitable<std::expected<json::value, json::value>> store_new_email(
    const store::Store& st, const std::string& tenant, const std::string& account, const std::string& mailbox,
    std::string_view octets, std::int64_t received, const std::vector<std::string>& flags,
    const std::vector<std::string>& upload_ids, std::int64_t referenced_ms, std::string_view failure) {
  // An account whose mail is sealed keeps no plain upload of it: the store
  // removes the uploads in the append when it seals the message.
  auto appended = co_await st.append_message(tenant, account, mailbox, octets,
                                             static_cast<std::uint64_t>(std::max<std::int64_t>(received, 0)), flags,
                                             std::nullopt, std::nullopt, upload_ids);
  if (!appended) {
    if (appended.error().kind() == store::StoreError::Kind::Invalid)
      co_return std::unexpected(invalid_properties("keywords", appended.error().text()));
    MIRVAK_WARN(kSetLog, failure, {"error", appended.error().to_string()});
    co_return std::unexpected(storage_set_error(appended.error()));
  }
  const auto* done = appended->appended();
  if (!done) co_return std::unexpected(set_error("serverFail", "storage reported a pre-existing message"));
  auto stored = co_await stored_email_id(st, tenant, account, mailbox, done->uid);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  const std::string id = std::move(*stored);
  for (const auto& upload : upload_ids) {
    auto marked = co_await st.mark_upload_referenced(tenant, account, upload, referenced_ms);
    if (!marked)
      MIRVAK_WARN(kSetLog, "could not mark an upload as referenced; it will be reclaimed early",
                  {"error", marked.error().to_string()});
  }
  json::object created;
  created["id"] = id;
  created["blobId"] = id;
  created["threadId"] = co_await thread_or_own(st, tenant, account, mailbox, done->uid, id);
  created["size"] = done->size;
  co_return json::value(std::move(created));
}

awaitable<std::expected<ResolvedAttachments, json::value>> resolve_attachments(const store::Store& st,
                                                                              const std::string& tenant,
                                                                              const std::string& account,
                                                                              const json::value& object) {
  ResolvedAttachments out;
  const json::value* list = object.is_object() ? object.get_object().if_contains("attachments") : nullptr;
  if (!list || list->is_null()) co_return out;
  if (!list->is_array())
    co_return std::unexpected(
        invalid_properties("attachments", "attachments must be an array of EmailBodyPart objects"));
  if (list->get_array().size() > kMaxAttachments)
    co_return std::unexpected(
        set_error("tooLarge", "at most " + std::to_string(kMaxAttachments) + " attachments per Email"));
  std::uint64_t total = 0;
  for (const auto& e : list->get_array()) {
    const json::object* el = e.is_object() ? &e.get_object() : nullptr;
    const json::value* blob = el ? el->if_contains("blobId") : nullptr;
    if (!blob || !blob->is_string())
      co_return std::unexpected(
          invalid_properties("attachments", "each attachment needs a blobId from a prior upload"));
    const std::string blob_id(blob->get_string());
    std::string content;
    std::string default_type;
    if (auto upload = upload_id_of(blob_id)) {
      auto record = co_await st.get_upload(tenant, account, *upload);
      if (!record) {
        MIRVAK_WARN(kSetLog, "jmap attachment lookup failed", {"error", record.error().to_string()});
        co_return std::unexpected(set_error("serverFail", "storage error"));
      }
      if (!*record || (*record)->reclaimed_ms)
        co_return std::unexpected(blob_not_found(blob_id, "no such blob for this account; upload it again"));
      total = saturating_add(total, (*record)->size);
      if (total > kMaxAttachmentBytes) co_return std::unexpected(too_much(total));
      auto sha = (*record)->sha();
      if (!sha) co_return std::unexpected(set_error("serverFail", "storage error"));
      auto bytes = co_await st.read_blob(*sha);
      if (!bytes) {
        MIRVAK_WARN(kSetLog, "jmap attachment blob could not be read", {"error", bytes.error().to_string()});
        co_return std::unexpected(set_error("serverFail", "storage error"));
      }
      content = std::move(*bytes);
      default_type = (*record)->content_type;
      out.upload_ids.push_back(*upload);
    } else {
      auto found = co_await resolve_message_blob(st, tenant, account, blob_id);
      if (auto* miss = std::get_if<BlobMiss>(&found)) {
        switch (*miss) {
          case BlobMiss::NotFound:
            co_return std::unexpected(blob_not_found(blob_id, "no such blob for this account"));
          case BlobMiss::TooLarge:
            co_return std::unexpected(set_error("tooLarge", "that message is too large to re-attach"));
          case BlobMiss::StorageError:
          case BlobMiss::Busy: co_return std::unexpected(set_error("serverFail", "storage error"));
        }
      }
      auto& mb = std::get<MessageBlob>(found);
      total = saturating_add(total, mb.octets.size());
      if (total > kMaxAttachmentBytes) co_return std::unexpected(too_much(total));
      content = std::move(mb.octets);
      default_type = std::move(mb.media_type);
    }
    build::Attachment a;
    const json::value* name = el->if_contains("name");
    a.file_name = usable_text(name) ? std::string(name->get_string()) : std::string("attachment.bin");
    const json::value* type = el->if_contains("type");
    a.media_type = usable_text(type) ? std::string(type->get_string()) : default_type;
    a.content = std::move(content);
    if (const json::value* cid = el->if_contains("cid"); cid && cid->is_string() && !cid->get_string().empty())
      a.content_id = std::string(cid->get_string());
    const json::value* disposition = el->if_contains("disposition");
    a.inline_disposition = disposition && disposition->is_string() && disposition->get_string() == "inline";
    out.attachments.push_back(std::move(a));
  }
  co_return out;
}

awaitable<std::expected<json::value, json::value>> create_email(const store::Store& st, const std::string& tenant,
                                                               const std::string& account,
                                                               const MailboxIds& mailboxes,
                                                               const json::value& object) {
  const json::object* o = object.is_object() ? &object.get_object() : nullptr;
  auto chosen = single_mailbox(o ? o->if_contains("mailboxIds") : nullptr, mailboxes.ids());
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  const std::optional<std::string> mailbox = mailboxes.path_of(*chosen);
  const std::vector<std::string> flags = keywords_to_flags(o->if_contains("keywords"));
  std::optional<std::int64_t> received;
  if (const json::value* r = o->if_contains("receivedAt"); r && r->is_string()) {
    received = date::parse_utc(r->get_string());
    if (!received) co_return std::unexpected(invalid_properties("receivedAt", "receivedAt must be a UTCDate"));
  }
  const std::int64_t now = now_seconds();
  const std::string host = message_id_host();
  auto attachments = co_await resolve_attachments(st, tenant, account, object);
  if (!attachments) co_return std::unexpected(std::move(attachments).error());
  const std::int64_t when = received.value_or(now);
  auto message = build::build_message(object, when, host, attachments->attachments);
  if (!message) {
    auto& r = message.error();
    co_return std::unexpected(invalid_properties(
        r.property, r.description ? *r.description : r.property + " is not supported when creating an Email here"));
  }
  // The keywords are checked before anything is written.
  if (auto valid = check_keywords(flags); !valid)
    co_return std::unexpected(invalid_properties("keywords", valid.error()));
  co_return co_await store_new_email(st, tenant, account, *mailbox, *message, when, flags, attachments->upload_ids,
                                     now * 1000, "jmap Email create failed");
}

awaitable<std::expected<json::object, json::value>> normalize_patch(const json::object& patch, const store::Store& st,
                                                                   const std::string& tenant,
                                                                   const std::string& account,
                                                                   const std::string& mailbox, std::uint64_t uid) {
  std::vector<std::string> stored;
  if (patch_has_keyword_pointers(patch) && !patch.contains("keywords")) {
    auto flags = co_await st.get_flags(tenant, account, mailbox, uid);
    if (!flags) {
      MIRVAK_WARN(kSetLog, "jmap patch could not read current flags", {"error", flags.error().to_string()});
      co_return std::unexpected(set_error("serverFail"));
    }
    stored = std::move(*flags);
  }
  co_return fold_patch_pointers(patch, stored);
}

awaitable<std::expected<json::value, json::value>> update_email(
    const store::Store& st, const std::string& tenant, const std::string& account,
    const std::expected<MailboxIds, store::StoreError>& mailboxes, const std::string& id, const json::value& patch) {
  auto places = co_await email_places(st, tenant, account, std::vector<std::string>(1, id));
  if (!places) {
    MIRVAK_WARN(kSetLog, "jmap update lookup failed", {"error", places.error().to_string()});
    co_return std::unexpected(set_error("serverFail"));
  }
  if (!places->front()) co_return std::unexpected(set_error("notFound"));
  const auto [mailbox, uid] = std::move(*places->front());
  if (!patch.is_object()) co_return std::unexpected(set_error("invalidPatch", "an update must be an object"));
  auto normalized = co_await normalize_patch(patch.get_object(), st, tenant, account, mailbox, uid);
  if (!normalized) co_return std::unexpected(std::move(normalized).error());
  for (const auto& [key, _] : by_key(*normalized))
    if (key != "keywords" && key != "mailboxIds")
      co_return std::unexpected(invalid_properties(
          key, std::string(key) + " is immutable; only keywords and mailboxIds are settable"));
  // Both values are checked before anything is written, so an entry that is
  // refused changes nothing.
  std::optional<std::vector<std::string>> flags;
  if (const json::value* k = normalized->if_contains("keywords")) {
    flags = keywords_to_flags(k);
    if (auto valid = check_keywords(*flags); !valid)
      co_return std::unexpected(invalid_properties("keywords", valid.error()));
  }
  std::optional<std::string> target;
  if (const json::value* m = normalized->if_contains("mailboxIds")) {
    if (!mailboxes) co_return std::unexpected(storage_set_error(mailboxes.error()));
    auto chosen = single_mailbox(m, mailboxes->ids());
    if (!chosen) co_return std::unexpected(std::move(chosen).error());
    target = mailboxes->path_of(*chosen);
  }
  auto size = co_await st.message_size(tenant, account, mailbox, uid);
  if (!size) {
    MIRVAK_WARN(kSetLog, "jmap update lookup failed", {"error", size.error().to_string()});
    co_return std::unexpected(set_error("serverFail"));
  }
  if (!*size) co_return std::unexpected(set_error("notFound"));
  if (flags) {
    auto written = co_await st.set_flags(tenant, account, mailbox, *flags, uid);
    if (!written) {
      MIRVAK_WARN(kSetLog, "jmap set_flags failed", {"error", written.error().to_string()});
      co_return std::unexpected(storage_set_error(written.error()));
    }
    if (!*written) co_return std::unexpected(set_error("notFound"));
    // "$junk" or "$notjunk" teaches the classifier, every time it is set;
    // training never fails the update.
    if (auto lesson = store::spam::training_from_keywords(*flags))
      co_await st.train_quietly(tenant, account, mailbox, uid, *lesson, "keyword");
  }
  if (!target || *target == mailbox) co_return json::value(nullptr);
  auto moved = co_await st.move_message(tenant, account, mailbox, *target, uid);
  if (!moved) {
    MIRVAK_WARN(kSetLog, "jmap mailbox move failed", {"error", moved.error().to_string()});
    co_return std::unexpected(storage_set_error(moved.error()));
  }
  if (!*moved) co_return std::unexpected(set_error("notFound"));
  // Into Junk teaches spam, out of it (not to Trash) ham, at the new place.
  co_await st.spam_train_moved(tenant, account, mailbox, *target, **moved);
  // The Email keeps its id, blob id and thread: nothing the client did not
  // set changed.
  co_return json::value(nullptr);
}

std::optional<json::value> resolve_mailbox_refs(const CallContext& ctx, json::value& object) {
  if (!object.is_object()) return std::nullopt;
  json::object& o = object.get_object();
  auto unknown = [](std::string_view ref) {
    return invalid_properties("mailboxIds", "no Mailbox was created as " + std::string(ref) + " in this request");
  };
  if (json::value* ids = o.if_contains("mailboxIds"); ids && ids->is_object()) {
    bool any = false;
    for (const auto& kv : ids->get_object()) any = any || kv.key().starts_with('#');
    if (any) {
      json::object resolved;
      for (const auto& [key, value] : by_key(ids->get_object())) {
        auto id = ctx.resolve_id(key);
        if (!id) return unknown(key);
        resolved[*id] = *value;
      }
      *ids = std::move(resolved);
    }
  }
  constexpr std::string_view kPointer = "mailboxIds/";
  std::vector<std::string> refs;
  for (const auto& kv : o)
    if (kv.key().starts_with(kPointer) && kv.key().substr(kPointer.size()).starts_with('#')) refs.emplace_back(kv.key());
  std::sort(refs.begin(), refs.end());
  for (const auto& key : refs) {
    auto id = ctx.resolve_id(std::string_view(key).substr(kPointer.size()));
    if (!id) return unknown(std::string_view(key).substr(kPointer.size()));
    json::value value = o.at(key);
    o.erase(key);
    o[std::string(kPointer) + *id] = std::move(value);
  }
  return std::nullopt;
}

awaitable<json::value> email_set(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  const json::object& args = arguments.get_object();
  json::object created, not_created, updated, not_updated, not_destroyed;
  json::array destroyed;
  const std::string old_state = co_await state_of(st, acct.tenant, acct.account);
  if (auto refused = check_if_in_state(arguments, old_state)) co_return std::move(*refused);
  if (const json::value* create = args.if_contains("create"); create && create->is_object()) {
    const auto mailboxes = co_await account_mailboxes(st, acct.tenant, acct.account);
    for (const auto& [cid, object] : by_key(create->get_object())) {
      json::value creation = *object;
      if (auto bad = resolve_mailbox_refs(ctx, creation)) {
        not_created[cid] = std::move(*bad);
        continue;
      }
      // Without the account's mailboxes nothing can be filed: the store's
      // failure (a store that takes no writes for now among them).
      if (!mailboxes) {
        not_created[cid] = storage_set_error(mailboxes.error());
        continue;
      }
      auto r = co_await create_email(st, acct.tenant, acct.account, *mailboxes, creation);
      if (r) {
        if (const json::value* id = r->is_object() ? r->get_object().if_contains("id") : nullptr; id && id->is_string())
          ctx.created(cid, id->get_string());
        created[cid] = std::move(*r);
      } else {
        not_created[cid] = std::move(r).error();
      }
    }
  }
  if (const json::value* update = args.if_contains("update"); update && update->is_object()) {
    const auto mailboxes = co_await account_mailboxes(st, acct.tenant, acct.account);
    for (const auto& [key, given] : by_key(update->get_object())) {
      // "#k": the Email created as k earlier in the Request.
      auto id = ctx.resolve_id(key);
      if (!id) {
        not_updated[key] = set_error("notFound");
        continue;
      }
      json::value patch = *given;
      if (auto bad = resolve_mailbox_refs(ctx, patch)) {
        not_updated[*id] = std::move(*bad);
        continue;
      }
      auto r = co_await update_email(st, acct.tenant, acct.account, mailboxes, *id, patch);
      if (r) updated[*id] = std::move(*r);
      else not_updated[*id] = std::move(r).error();
    }
  }
  if (const json::value* destroy = args.if_contains("destroy"); destroy && destroy->is_array()) {
    for (const auto& item : destroy->get_array()) {
      if (!item.is_string()) continue;
      auto resolved = ctx.resolve_id(item.get_string());
      if (!resolved) {
        not_destroyed[item.get_string()] = set_error("notFound");
        continue;
      }
      const std::string id = std::move(*resolved);
      auto places = co_await email_places(st, acct.tenant, acct.account, std::vector<std::string>(1, id));
      if (!places) {
        MIRVAK_WARN(kSetLog, "jmap destroy failed", {"error", places.error().to_string()});
        not_destroyed[id] = set_error("serverFail");
        continue;
      }
      if (!places->front()) {
        not_destroyed[id] = set_error("notFound");
        continue;
      }
      auto purged = co_await st.purge(acct.tenant, acct.account, places->front()->first, places->front()->second);
      if (!purged) {
        MIRVAK_WARN(kSetLog, "jmap destroy failed", {"error", purged.error().to_string()});
        not_destroyed[id] = storage_set_error(purged.error());
      } else if (*purged) {
        destroyed.emplace_back(id);
      } else {
        not_destroyed[id] = set_error("notFound");
      }
    }
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["oldState"] = old_state;
  out["newState"] = co_await state_of(st, acct.tenant, acct.account);
  out["created"] = std::move(created);
  out["notCreated"] = std::move(not_created);
  out["updated"] = std::move(updated);
  out["notUpdated"] = std::move(not_updated);
  out["destroyed"] = std::move(destroyed);
  out["notDestroyed"] = std::move(not_destroyed);
  co_return out;
}

}  // namespace mirvak::jmap
