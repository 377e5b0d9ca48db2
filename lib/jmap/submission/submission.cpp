// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/text.hpp"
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

json::object set_error(std::string_view type) {
  json::object e;
  e["type"] = type;
  return e;
}
// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// members in the serialized error.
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

// Null when the value is not an object or lacks the member. A member that is present as JSON null
// gives a non-null pointer, so callers still test its kind. The pointer is into the value passed
// in and must not outlive it.
const json::value* member(const json::value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

std::int64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// The submissions the change methods report at most per call.
constexpr std::size_t kMaxChanges = 256;

// Shared by the two change methods that can succeed. Both report creations at most, so destroyed
// and updated stay empty arrays.
json::object changes(const BoundAccount& bound, std::string_view old_state, std::string_view new_state,
                     json::array created, bool more) {
  json::object o;
  o["accountId"] = bound.account_id;
  o["created"] = std::move(created);
  o["destroyed"] = json::array();
  o["hasMoreChanges"] = more;
  o["newState"] = new_state;
  o["oldState"] = old_state;
  o["updated"] = json::array();
  return o;
}

// The account's "EmailSubmission" state string, or the serverFail method
// error.
awaitable<std::expected<std::string, json::value>> submission_state(const store::Store& store,
                                                                    const BoundAccount& bound) {
  auto state = co_await store.email_submission_state(bound.tenant, bound.account);
  // The error is a whole method error, which the /set and /get methods return as it is.
  if (!state) co_return std::unexpected(json::value(described("serverFail", state.error().to_string())));
  co_return std::to_string(*state);
}

// A state string as the number it was written from.
std::optional<std::uint64_t> state_number(std::string_view s) {
  // Nineteen digits stay below 2^64 (9999999999999999999 is less than 18446744073709551615), so
  // the sum below cannot overflow. Longer strings are refused without looking at their value.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Accepts just the spelling std::to_string writes: "0" and "7" pass, "07" does not.
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  return v;
}

// A stored record as clients see it: without the members only the server
// reads (their names begin with "_").
json::value client_view(json::value record) {
  if (!record.is_object()) return record;
  auto& o = record.get_object();
  // The names are copied first because erasing inside the loop would invalidate its iterators and
  // the key being read. Just the top-level members are looked at, so a private member must not be
  // nested deeper.
  std::vector<std::string> private_members;
  for (const auto& kv : o)
    if (kv.key().starts_with('_')) private_members.emplace_back(kv.key());
  for (const auto& k : private_members) o.erase(k);
  return record;
}

// The From header field names exactly one address, and the account owns it.
bool header_from_owned(const mime::Message& message, const std::vector<std::string>& owned) {
  auto from = message.addresses("From");
  if (!from) return false;
  std::vector<std::string> found;
  for (const auto& a : from->flatten())
    if (a.email && !a.email->empty()) found.push_back(core::ascii_lower(*a.email));
  // Duplicates count: a From that lists the same address twice gives two entries and is refused,
  // as is one without a usable address. The lower-casing above matches the form owned_addresses
  // returns.
  return found.size() == 1 && std::find(owned.begin(), owned.end(), found.front()) != owned.end();
}

// One creation: the stored record, or the SetError.
awaitable<std::expected<json::object, json::object>> create_submission(const BoundAccount& bound,
                                                                       const std::vector<std::string>& owned,
                                                                       const store::Store& store,
                                                                       JmapSubmitSink& sink,
                                                                       const json::value& creation) {
  // Refusals come before the message is handed over or from the hand-over itself. Once the sink
  // has accepted it, the function returns a record and no error, so a new check belongs above the
  // submit call. A creation that is not an object fails here, as it has no emailId.
  const json::value* email_id = member(creation, "emailId");
  if (!email_id || !email_id->is_string()) co_return std::unexpected(set_error("invalidProperties", "emailId"));
  const std::string emailid(email_id->get_string());
  std::string requested;
  if (const json::value* v = member(creation, "identityId"); v && v->is_string()) requested = v->get_string();
  std::optional<std::string> identity;
  // An identity id is a hash and cannot be turned back into an address, so the requested one is
  // found by hashing the owned addresses in turn.
  for (const auto& a : owned)
    if (identity_id(a) == requested) {
      identity = a;
      break;
    }
  // A missing, non-string or empty identityId leaves `requested` empty and selects the first owned
  // address; a non-empty id that matches nothing is an error and does not fall back.
  if (!identity) {
    if (!requested.empty())
      co_return std::unexpected(set_error("invalidProperties", "identityId", "unknown identity"));
    // Without this test front() below would run on an empty vector, which is undefined.
    if (owned.empty())
      co_return std::unexpected(described(
          "forbiddenFrom", "this account has no address it may send as: its domain is not proved, or not held by its tenant"));
    identity = owned.front();
  }
  if (!parse_email_id(emailid)) co_return std::unexpected(set_error("invalidProperties", "emailId"));
  // The lookup takes a list, so one id goes in and the first entry is its answer: a failed lookup
  // is serverFail, an entry without a place is notFound.
  auto places = co_await email_places(store, bound.tenant, bound.account, std::vector<std::string>(1, emailid));
  if (!places) co_return std::unexpected(described("serverFail", places.error().to_string()));
  if (!places->front()) co_return std::unexpected(described("notFound", "emailId not found"));
  auto octets = co_await store.fetch(bound.tenant, bound.account, places->front()->first, places->front()->second);
  if (!octets) co_return std::unexpected(described("serverFail", octets.error().to_string()));
  // The lookup and the fetch are separate reads, so the message can be gone by now even though a
  // place was found; that is reported like an unknown id.
  if (!*octets) co_return std::unexpected(described("notFound", "emailId not found"));
  auto parsed = email::parse_contained(**octets);
  if (!parsed) co_return std::unexpected(described("invalidEmail", "unparseable message"));
  const json::value* envelope = member(creation, "envelope");
  // JSON null is treated as an absent envelope, so the recipients come from the header fields.
  if (envelope && envelope->is_null()) envelope = nullptr;
  SubmissionEnvelope env = envelope_from(*parsed, envelope);
  // False for an envelope of another kind, such as a string. envelope_from returns no recipients
  // for it, so such a creation gets no further than the noRecipients check.
  const bool explicit_envelope = envelope && envelope->is_object();
  std::string sender = *identity;
  // The mere presence of mailFrom replaces the identity's address. If it holds no email string,
  // env.from is empty and the ownership check below judges the empty sender.
  if (explicit_envelope && envelope->get_object().contains("mailFrom")) sender = env.from;
  // Every address must be one SMTP can carry: anything else (a CR LF that
  // would start a command of its own among them) is refused here, before
  // the sender checks and before anything is handed over.
  if (auto bad = envelope_problem(env, explicit_envelope && envelope->get_object().contains("mailFrom"))) {
    // The error names the part the client wrote: the envelope property if it sent one, otherwise
    // the message, whose header fields supplied the bad address.
    if (explicit_envelope) co_return std::unexpected(set_error("invalidProperties", "envelope", *bad));
    co_return std::unexpected(described("invalidEmail", "a To, Cc or Bcc " + *bad));
  }
  // Ownership is compared in lower case, but the sender goes to the sink and into the record with
  // the case the client gave.
  if (std::find(owned.begin(), owned.end(), core::ascii_lower(sender)) == owned.end())
    co_return std::unexpected(
        described("forbiddenFrom", "envelope sender is not an address this account owns"));
  // Checked apart from the envelope: an owned envelope sender does not permit a foreign address in
  // the From header field.
  if (!header_from_owned(*parsed, owned))
    co_return std::unexpected(
        described("forbiddenFrom", "the From header field must name exactly one address this account owns"));
  if (env.rcpts.empty()) co_return std::unexpected(set_error("noRecipients"));
  // Bcc is stripped after the envelope was built from the parsed message, so Bcc recipients still
  // receive it while the text sent no longer names them.
  std::string message = core::mime::strip_bcc(**octets);
  // The sender and recipients are passed without a move because the record below needs them again.
  auto queued = co_await sink.submit(bound.account, sender, env.rcpts, std::move(message));
  if (!queued) co_return std::unexpected(described("forbiddenToSend", queued.error()));
  // At most 24 characters of the queue id go into the public id, and a shorter one is used whole:
  // "abc" gives "Sabc". The complete queue id stays in the private _queueId member.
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
  // The record holds the envelope that was used, also when it was derived from the header fields
  // and the client sent none.
  envelope_out["mailFrom"] = std::move(mail_from);
  envelope_out["rcptTo"] = std::move(rcpt_to);
  record["envelope"] = std::move(envelope_out);
  record["id"] = id;
  // The identity chosen above, which may be the default one and need not have been named in the
  // request.
  record["identityId"] = identity_id(*identity);
  record["mdnBlobIds"] = json::array();
  record["sendAt"] = date::format_utc(now_secs());
  record["threadId"] = nullptr;
  record["undoStatus"] = "final";
  // The message is on its way: a failed record write does not undo that.
  (void)co_await store.put_email_submission(bound.tenant, bound.account, id, json::serialize(record));
  // Still contains _queueId; email_submission_set removes it with client_view before answering.
  co_return record;
}

// The Email id of the submission an onSuccess key names among those this
// call created: "#k" the one created as k, another key the one with that
// id, or (read as "#" and it) the one created under that bare creation id.
// None for any other key: only a submission this call changed has its
// Email changed.
std::optional<std::string> email_of(const json::object& created, std::string_view key) {
  const json::value* record = nullptr;
  if (key.starts_with('#')) {
    record = created.if_contains(key.substr(1));
  } else {
    // A matching submission id takes precedence over a bare creation id. With one submission
    // created as "a" and given the id "S1", the keys "#a", "S1" and "a" lead to the same Email.
    for (const auto& [cid, rec] : created)
      if (const json::value* id = member(rec, "id"); id && id->is_string() && id->get_string() == key) record = &rec;
    if (!record) record = created.if_contains(key);
  }
  const json::value* eid = record ? member(*record, "emailId") : nullptr;
  if (eid && eid->is_string()) return std::string(eid->get_string());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> envelope_problem(const SubmissionEnvelope& envelope, bool check_sender) {
  // An empty sender is skipped, but an empty recipient is still passed to the mailbox check.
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
  // A given envelope is final: if it has no usable recipients the result stays empty, and the
  // header fields are not consulted.
  if (envelope) {
    if (!envelope->is_object()) return out;
    const auto& e = envelope->get_object();
    if (const json::value* from = e.if_contains("mailFrom"))
      if (const json::value* email = member(*from, "email"); email && email->is_string())
        out.from = email->get_string();
    // Entries without a string email are passed over; the others keep their case, order and
    // duplicates, unlike addresses taken from the header fields.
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
      std::string addr = core::ascii_lower(*a.email);
      if (std::find(out.rcpts.begin(), out.rcpts.end(), addr) == out.rcpts.end()) out.rcpts.push_back(std::move(addr));
    }
  }
  return out;
}

awaitable<json::value> email_submission_changes(const CallContext& ctx, json::value arguments) {
  const BoundAccount& bound = *ctx.account;
  const json::value* since = member(arguments, "sinceState");
  if (!since || !since->is_string())
    co_return described("invalidArguments", "sinceState must be a state string");
  std::size_t limit = kMaxChanges;
  if (const json::value* max = member(arguments, "maxChanges"); max && !max->is_null()) {
    // Boost.JSON may hold a positive integer as either kind, so both are tested. Zero, negatives
    // and doubles are refused, which makes the cast from the signed value below lossless.
    const bool positive = (max->is_uint64() && max->get_uint64() > 0) || (max->is_int64() && max->get_int64() > 0);
    if (!positive) co_return described("invalidArguments", "maxChanges must be a positive integer or null");
    const std::uint64_t n = max->is_uint64() ? max->get_uint64() : static_cast<std::uint64_t>(max->get_int64());
    // A larger request is lowered to kMaxChanges, not refused; the minimum is taken in 64 bits
    // before narrowing to size_t.
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxChanges));
  }
  auto from = state_number(since->get_string());
  if (!from) co_return described("cannotCalculateChanges", "that is not a state this server gave");
  auto log = co_await ctx.state.store.email_submission_changes_since(bound.tenant, bound.account, *from, limit);
  if (!log) co_return described("serverFail", log.error().to_string());
  // A well-formed number ahead of the current state cannot have come from this account's counter.
  // The test follows the read because the log brings the current state with it.
  if (*from > log->state) co_return described("cannotCalculateChanges", "that is not a state this server gave");
  json::array created;
  std::uint64_t reached = log->state;
  for (const auto& [state, id] : log->created) created.emplace_back(id);
  // With more to report, the new state is that of the last creation returned, so the next call
  // resumes there. From state 10 with a limit of 2, creations at 11 and 12 and a current state of
  // 15 give "12"; answering "15" would lose the rest. This relies on the log being in ascending
  // state order.
  if (log->more && !log->created.empty()) reached = log->created.back().first;
  co_return changes(bound, since->get_string(), std::to_string(reached), std::move(created), log->more);
}

awaitable<json::value> email_submission_query_changes(const CallContext&, json::value) {
  co_return described("cannotCalculateChanges",
                      "EmailSubmission queries are not offered; re-read EmailSubmission/get");
}

awaitable<json::value> identity_changes(const CallContext& ctx, json::value arguments) {
  const BoundAccount& bound = *ctx.account;
  const json::value* since = member(arguments, "sinceState");
  if (!since || !since->is_string())
    co_return described("invalidArguments", "sinceState must be a state string");
  // Computed by the same two calls as in identity_get, so the strings can be compared directly.
  const std::string state = identity_state(co_await owned_addresses(bound.account, ctx.state.registry));
  // Identities are derived from the account's addresses, not logged: from
  // the current state there is nothing to report, from any other the client
  // reads them again.
  if (since->get_string() != state)
    co_return described("cannotCalculateChanges", "the identities changed since that state; re-read Identity/get");
  co_return changes(bound, state, state, json::array(), false);
}

awaitable<json::value> email_submission_set(const CallContext& ctx, json::value arguments) {
  const BoundAccount& bound = *ctx.account;
  // The sink is dereferenced in the loop below, so its absence has to end the call here.
  if (!ctx.state.submit) co_return described("serverFail", "submission is not configured on this server");
  auto old_state = co_await submission_state(ctx.state.store, bound);
  if (!old_state) co_return std::move(old_state).error();
  // Must precede the loop: after it messages would already have been sent, and a refusal could not
  // call them back.
  if (auto refused = check_if_in_state(arguments, *old_state)) co_return std::move(*refused);
  // Read once, so the creations of one call are judged against the same addresses.
  const auto owned = co_await owned_addresses(bound.account, ctx.state.registry);
  json::object created, not_created;
  if (const json::value* create = member(arguments, "create"); create && create->is_object()) {
    // The map fixes the order of sending, whatever order the request used. Its pointers lead into
    // `arguments`, which the coroutine holds by value until it ends.
    std::map<std::string, const json::value*> ordered;  // ascending byte order of creation ids
    for (const auto& [k, v] : create->get_object()) ordered.emplace(std::string(k), &v);
    for (const auto& [cid, creation] : ordered) {
      // A copy, because the reference may be replaced by the real id while the request itself
      // stays as the client sent it.
      json::value resolved = *creation;
      // "#k" names the Email created as k earlier in the Request.
      if (json::value* eid = resolved.is_object() ? resolved.get_object().if_contains("emailId") : nullptr;
          eid && eid->is_string() && eid->get_string().starts_with('#')) {
        auto id = ctx.resolve_id(eid->get_string());
        if (!id) {
          not_created[cid] = set_error("invalidProperties", "emailId",
                                       "no Email was created as " + std::string(eid->get_string()) + " in this request");
          // A failed creation goes to notCreated and the others still run.
          continue;
        }
        *eid = *id;
      }
      auto done = co_await create_submission(bound, owned, ctx.state.store, *ctx.state.submit, resolved);
      if (done) {
        // Registers the creation id with the call context; it has to come before the next line,
        // which moves the record that holds the id.
        ctx.created(cid, done->at("id").as_string());
        created[cid] = std::move(*done);
      } else {
        not_created[cid] = std::move(done).error();
      }
    }
  }
  json::object updates;
  if (const json::value* on = member(arguments, "onSuccessUpdateEmail"); on && on->is_object()) {
    std::map<std::string, const json::value*> ordered;
    for (const auto& [k, v] : on->get_object()) ordered.emplace(std::string(k), &v);
    for (const auto& [key, patch] : ordered)
      if (auto eid = email_of(created, key)) updates[*eid] = *patch;
  }
  json::array destroys;
  if (const json::value* on = member(arguments, "onSuccessDestroyEmail"); on && on->is_array()) {
    for (const auto& ref : on->get_array()) {
      if (!ref.is_string()) continue;
      auto eid = email_of(created, ref.get_string());
      // Two submissions of this call may send the same Email, which is then listed once.
      if (eid && std::find(destroys.begin(), destroys.end(), json::value(*eid)) == destroys.end())
        destroys.emplace_back(*eid);
    }
  }
  // Read after the loop so that it covers the records just written.
  auto new_state = co_await submission_state(ctx.state.store, bound);
  json::object shown;
  // Empties the records in `created`, so the email_of lookups above must already be done.
  for (auto& [cid, record] : created) shown[cid] = client_view(std::move(record));
  json::object out;
  // The Email changes are not made here: they are handed on in members with a leading underscore,
  // which are present just when there is something to do.
  if (!destroys.empty()) out["_onSuccessDestroyEmail"] = std::move(destroys);
  if (!updates.empty()) out["_onSuccessUpdateEmail"] = std::move(updates);
  out["accountId"] = bound.account_id;
  out["created"] = std::move(shown);
  // This method handles creations alone and reads no update or destroy argument, so these results
  // are null.
  out["destroyed"] = nullptr;
  // The submissions are sent: a failed read of the state after them still
  // reports them.
  out["newState"] = new_state ? json::value(*new_state) : json::value(nullptr);
  out["notCreated"] = std::move(not_created);
  out["notDestroyed"] = nullptr;
  out["notUpdated"] = nullptr;
  out["oldState"] = *old_state;
  out["updated"] = nullptr;
  co_return out;
}

awaitable<json::value> email_submission_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& bound = *ctx.account;
  // The state is read before the records: a submission added in between makes the state older than
  // the list, so a later changes call repeats it instead of missing it.
  auto state = co_await submission_state(ctx.state.store, bound);
  if (!state) co_return std::move(state).error();
  json::array list, not_found;
  const json::value* ids = member(arguments, "ids");
  // An array selects records by id; an absent or null "ids" goes to the listing below, which asks
  // for at most 256.
  if (ids && ids->is_array()) {
    for (const auto& id : ids->get_array()) {
      if (!id.is_string()) continue;
      auto got = co_await ctx.state.store.get_email_submission(bound.tenant, bound.account, std::string(id.get_string()));
      std::error_code ec;
      json::value decoded;
      // With an error code, parse reports malformed text without throwing. An id whose record is
      // absent or does not decode ends up in notFound.
      if (got && *got) decoded = json::parse(**got, ec);
      if (got && *got && !ec)
        list.push_back(client_view(std::move(decoded)));
      else
        not_found.push_back(id);
    }
  } else {
    auto rows = co_await ctx.state.store.list_email_submissions(bound.tenant, bound.account, 256);
    if (rows)
      for (const auto& [key, value] : *rows) {
        std::error_code ec;
        json::value decoded = json::parse(value, ec);
        // No id was asked for here, so a row that does not decode is left out without a notFound
        // entry.
        if (!ec) list.push_back(client_view(std::move(decoded)));
      }
  }
  json::object out;
  out["accountId"] = bound.account_id;
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  out["state"] = std::move(*state);
  co_return out;
}

}  // namespace mirvak::jmap
