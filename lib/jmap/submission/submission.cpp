// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/submission/methods.hpp"

#include "core/mailbox.hpp"
#include "core/msgtext.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/project.hpp"
#include "jmap/submission/sink.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

json::object set_error(std::string_view type) {
  json::object e;
  e["type"] = type;
  return e;
}
json::object set_error(std::string_view type, std::string_view property,
                       std::optional<std::string_view> description = std::nullopt) {
  json::object e;
  if (description) e["description"] = *description;
  e["properties"] = json::array{json::string(property)};
  e["type"] = type;
  return e;
}
json::object described(std::string_view type, std::string_view description) {
  json::object e;
  e["description"] = description;
  e["type"] = type;
  return e;
}

const json::value* member(const json::value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

std::int64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

json::object empty_changes(const BoundAccount& bound) {
  json::object o;
  o["accountId"] = bound.account_id;
  o["created"] = json::array();
  o["destroyed"] = json::array();
  o["hasMoreChanges"] = false;
  o["newState"] = "0";
  o["oldState"] = "0";
  o["updated"] = json::array();
  return o;
}

// One creation: the stored record, or the SetError.
awaitable<std::expected<json::object, json::object>> create_submission(const BoundAccount& bound,
                                                                       const std::vector<std::string>& owned,
                                                                       const store::Store& store,
                                                                       JmapSubmitSink& sink,
                                                                       const json::value& creation) {
  const json::value* email_id = member(creation, "emailId");
  if (!email_id || !email_id->is_string()) co_return std::unexpected(set_error("invalidProperties", "emailId"));
  const std::string emailid(email_id->get_string());
  std::string requested;
  if (const json::value* v = member(creation, "identityId"); v && v->is_string()) requested = v->get_string();
  std::optional<std::string> identity;
  for (const auto& a : owned)
    if (identity_id(a) == requested) {
      identity = a;
      break;
    }
  if (!identity) {
    if (!requested.empty())
      co_return std::unexpected(set_error("invalidProperties", "identityId", "unknown identity"));
    identity = owned.front();
  }
  auto split = split_email_id(emailid);
  if (!split) co_return std::unexpected(set_error("invalidProperties", "emailId"));
  auto octets = co_await store.fetch(bound.tenant, bound.account, split->first, split->second);
  if (!octets) co_return std::unexpected(described("serverFail", octets.error().to_string()));
  if (!*octets) co_return std::unexpected(described("notFound", "emailId not found"));
  auto parsed = email::parse_contained(**octets);
  if (!parsed) co_return std::unexpected(described("invalidEmail", "unparseable message"));
  const json::value* envelope = member(creation, "envelope");
  if (envelope && envelope->is_null()) envelope = nullptr;
  SubmissionEnvelope env = envelope_from(*parsed, envelope);
  const bool explicit_envelope = envelope && envelope->is_object();
  std::string sender = *identity;
  if (explicit_envelope && envelope->get_object().contains("mailFrom")) sender = env.from;
  // Every address must be one SMTP can carry: anything else (a CR LF that
  // would start a command of its own among them) is refused here, before
  // the sender checks and before anything is handed over.
  if (auto bad = envelope_problem(env, explicit_envelope && envelope->get_object().contains("mailFrom"))) {
    if (explicit_envelope) co_return std::unexpected(set_error("invalidProperties", "envelope", *bad));
    co_return std::unexpected(described("invalidEmail", "a To, Cc or Bcc " + *bad));
  }
  if (std::find(owned.begin(), owned.end(), lower_ascii(sender)) == owned.end())
    co_return std::unexpected(
        described("forbiddenFrom", "envelope sender is not an address this account owns"));
  if (env.rcpts.empty()) co_return std::unexpected(set_error("noRecipients"));
  std::string message = core::mime::strip_bcc(**octets);
  auto queued = co_await sink.submit(bound.account, sender, env.rcpts, std::move(message));
  if (!queued) co_return std::unexpected(described("forbiddenToSend", queued.error()));
  const std::string id = "S" + queued->substr(0, 24);
  json::object record;
  record["_queueId"] = *queued;
  record["deliveryStatus"] = nullptr;
  record["dsnBlobIds"] = json::array();
  record["emailId"] = emailid;
  json::object mail_from;
  mail_from["email"] = sender;
  json::array rcpt_to;
  for (const auto& r : env.rcpts) {
    json::object o;
    o["email"] = r;
    rcpt_to.push_back(std::move(o));
  }
  json::object envelope_out;
  envelope_out["mailFrom"] = std::move(mail_from);
  envelope_out["rcptTo"] = std::move(rcpt_to);
  record["envelope"] = std::move(envelope_out);
  record["id"] = id;
  record["identityId"] = identity_id(*identity);
  record["mdnBlobIds"] = json::array();
  record["sendAt"] = date::format_utc(now_secs());
  record["threadId"] = nullptr;
  record["undoStatus"] = "final";
  // The message is on its way: a failed record write does not undo that.
  (void)co_await store.put_email_submission(bound.tenant, bound.account, id, json::serialize(record));
  co_return record;
}

// The creation id an onSuccess key names: "#c1" and "c1" both name "c1".
std::string_view creation_of(std::string_view key) { return key.starts_with('#') ? key.substr(1) : key; }

}  // namespace

std::optional<std::string> envelope_problem(const SubmissionEnvelope& envelope, bool check_sender) {
  if (check_sender && !envelope.from.empty())
    if (auto why = core::mailbox_problem(envelope.from))
      return "sender (mailFrom) is not a valid address: " + std::string(*why);
  for (std::size_t i = 0; i < envelope.rcpts.size(); ++i)
    if (auto why = core::mailbox_problem(envelope.rcpts[i]))
      return "recipient (rcptTo[" + std::to_string(i) + "]) is not a valid address: " + std::string(*why);
  return std::nullopt;
}

SubmissionEnvelope envelope_from(const mime::Message& message, const json::value* envelope) {
  SubmissionEnvelope out;
  if (envelope) {
    if (!envelope->is_object()) return out;
    const auto& e = envelope->get_object();
    if (const json::value* from = e.if_contains("mailFrom"))
      if (const json::value* email = member(*from, "email"); email && email->is_string())
        out.from = email->get_string();
    if (const json::value* to = e.if_contains("rcptTo"); to && to->is_array())
      for (const auto& r : to->get_array())
        if (const json::value* email = member(r, "email"); email && email->is_string())
          out.rcpts.emplace_back(email->get_string());
    return out;
  }
  for (std::string_view field : {"To", "Cc", "Bcc"}) {
    auto list = message.addresses(field);
    if (!list) continue;
    for (const auto& a : list->flatten()) {
      if (!a.email || a.email->empty()) continue;
      std::string addr = lower_ascii(*a.email);
      if (std::find(out.rcpts.begin(), out.rcpts.end(), addr) == out.rcpts.end()) out.rcpts.push_back(std::move(addr));
    }
  }
  return out;
}

awaitable<json::value> email_submission_changes(const CallContext& ctx, json::value) {
  co_return empty_changes(*ctx.account);
}

awaitable<json::value> identity_changes(const CallContext& ctx, json::value) { co_return empty_changes(*ctx.account); }

awaitable<json::value> email_submission_set(const CallContext& ctx, json::value arguments) {
  const BoundAccount& bound = *ctx.account;
  if (!ctx.state.submit) co_return described("serverFail", "submission is not configured on this server");
  const auto owned = co_await owned_addresses(bound.account, ctx.state.registry);
  json::object created, not_created;
  if (const json::value* create = member(arguments, "create"); create && create->is_object()) {
    std::map<std::string, const json::value*> ordered;  // ascending byte order of creation ids
    for (const auto& [k, v] : create->get_object()) ordered.emplace(std::string(k), &v);
    for (const auto& [cid, creation] : ordered) {
      auto done = co_await create_submission(bound, owned, ctx.state.store, *ctx.state.submit, *creation);
      if (done)
        created[cid] = std::move(*done);
      else
        not_created[cid] = std::move(done).error();
    }
  }
  json::object updates;
  if (const json::value* on = member(arguments, "onSuccessUpdateEmail"); on && on->is_object()) {
    std::map<std::string, const json::value*> ordered;
    for (const auto& [k, v] : on->get_object()) ordered.emplace(std::string(k), &v);
    for (const auto& [key, patch] : ordered) {
      const json::value* rec = created.if_contains(creation_of(key));
      const json::value* eid = rec ? member(*rec, "emailId") : nullptr;
      if (eid && eid->is_string()) updates[eid->get_string()] = *patch;
    }
  }
  json::array destroys;
  if (const json::value* on = member(arguments, "onSuccessDestroyEmail"); on && on->is_array()) {
    for (const auto& ref : on->get_array()) {
      if (!ref.is_string()) continue;
      const json::value* rec = created.if_contains(creation_of(ref.get_string()));
      const json::value* eid = rec ? member(*rec, "emailId") : nullptr;
      if (eid && eid->is_string() &&
          std::find(destroys.begin(), destroys.end(), json::value(eid->get_string())) == destroys.end())
        destroys.push_back(*eid);
    }
  }
  json::object out;
  if (!destroys.empty()) out["_onSuccessDestroyEmail"] = std::move(destroys);
  if (!updates.empty()) out["_onSuccessUpdateEmail"] = std::move(updates);
  out["accountId"] = bound.account_id;
  out["created"] = std::move(created);
  out["destroyed"] = nullptr;
  out["newState"] = nullptr;
  out["notCreated"] = std::move(not_created);
  out["notDestroyed"] = nullptr;
  out["notUpdated"] = nullptr;
  out["oldState"] = nullptr;
  out["updated"] = nullptr;
  co_return out;
}

awaitable<json::value> email_submission_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& bound = *ctx.account;
  json::array list, not_found;
  const json::value* ids = member(arguments, "ids");
  if (ids && ids->is_array()) {
    for (const auto& id : ids->get_array()) {
      if (!id.is_string()) continue;
      auto got = co_await ctx.state.store.get_email_submission(bound.tenant, bound.account, std::string(id.get_string()));
      std::error_code ec;
      json::value decoded;
      if (got && *got) decoded = json::parse(**got, ec);
      if (got && *got && !ec)
        list.push_back(std::move(decoded));
      else
        not_found.push_back(id);
    }
  } else {
    auto rows = co_await ctx.state.store.list_email_submissions(bound.tenant, bound.account, 256);
    if (rows)
      for (const auto& [key, value] : *rows) {
        std::error_code ec;
        json::value decoded = json::parse(value, ec);
        if (!ec) list.push_back(std::move(decoded));
      }
  }
  json::object out;
  out["accountId"] = bound.account_id;
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  out["state"] = "0";
  co_return out;
}

}  // namespace mirvak::jmap
