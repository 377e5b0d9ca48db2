// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/dispatch.hpp"

#include "jmap/answer_stream.hpp"

#include "core/cores.hpp"
#include "core/log.hpp"
#include "core/span.hpp"
#include "core/metrics.hpp"
#include "core/text.hpp"
#include "jmap/email/methods.hpp"
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/groupware/methods.hpp"
#include "jmap/mailbox/methods.hpp"
#include "jmap/quota/methods.hpp"
#include "jmap/resultref.hpp"
#include "jmap/submission/methods.hpp"
#include "net/channel.hpp"

#include <boost/json.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {
constexpr std::string_view kDispatchLog = "mirvak_jmap";

constexpr std::array<std::string_view, 6> kCapabilities = {"urn:ietf:params:jmap:core", kMailCapability,
                                                           kSubmissionCapability,       kQuotaCapability,
                                                           calendars::kCapability,      contacts::kCapability};

json::value method_error(std::string_view type, std::optional<std::string_view> description = std::nullopt) {
  json::object o;
  if (description) o["description"] = *description;
  o["type"] = type;
  return o;
}

bool is_error(const json::value& v) { return v.is_object() && v.get_object().contains("type"); }

// Whether the response is one a result reference of the arguments (a "#"
// member naming a call id and a method name) points at.
bool referenced(const json::value& arguments, const MethodResponse& response) {
  if (!arguments.is_object()) return false;
  for (const auto& kv : arguments.get_object()) {
    if (!kv.key().starts_with("#") || !kv.value().is_object()) continue;
    const auto& ref = kv.value().get_object();
    const json::value* of = ref.if_contains("resultOf");
    const json::value* name = ref.if_contains("name");
    if (of && of->is_string() && name && name->is_string() && of->get_string() == response.call_id &&
        name->get_string() == response.name)
      return true;
  }
  return false;
}

awaitable<json::value> core_echo(const CallContext&, json::value arguments) { co_return arguments; }

// The calendar and contact item writes: refused with the kind's reason,
// before any account check.
#define MIRVAK_GROUPWARE_REFUSED(method, reason)                                                 \
  MethodRow {                                                                                   \
    method, false, [](const CallContext&, json::value) -> awaitable<json::value> {              \
      co_return groupware::not_implemented(method, groupware::reason);                          \
    }                                                                                           \
  }

const std::vector<MethodRow>& table() {
  static const std::vector<MethodRow> rows = {
      {"Core/echo", false, core_echo},
      {"Email/get", true, email_get, "jmap.email_get"},
      {"Email/set", true, email_set, "jmap.email_set"},
      {"Email/changes", true, email_changes, "jmap.email_changes"},
      {"Email/import", true, email_import, "jmap.email_import"},
      {"Thread/get", true, thread_get, "jmap.thread_get"},
      {"Identity/get", true, identity_get, "jmap.identity_get"},
      {"Identity/changes", true, identity_changes},
      {"EmailSubmission/set", true, email_submission_set, "jmap.email_submission_set"},
      {"EmailSubmission/get", true, email_submission_get, "jmap.email_submission_get"},
      {"EmailSubmission/changes", true, email_submission_changes},
      {"EmailSubmission/queryChanges", true, email_submission_query_changes},
      {"Mailbox/get", true, mailbox_get, "jmap.mailbox_get"},
      {"Mailbox/set", true, mailbox_set, "jmap.mailbox_set"},
      {"Mailbox/query", true, mailbox_query, "jmap.mailbox_query"},
      {"Mailbox/changes", true, mailbox_changes},
      {"Mailbox/queryChanges", true, mailbox_changes},
      {"Email/query", true, email_query, "jmap.email_query"},
      {"Email/queryChanges", true, email_query_changes},
      {"Quota/get", true, quota_get, "jmap.quota_get"},
      {"Quota/query", true, quota_query, "jmap.quota_query"},
      {"Quota/changes", true, quota_changes, "jmap.quota_changes"},
      {"Quota/queryChanges", true, quota_query_changes},
      {"AddressBook/get", true, contacts::address_book_get, "jmap.address_book_get"},
      {"AddressBook/set", true, contacts::address_book_set, "jmap.address_book_set"},
      {"AddressBook/changes", true, contacts::address_book_changes},
      {"ContactCard/get", true, contacts::contact_card_get, "jmap.contact_card_get"},
      {"ContactCard/changes", true, contacts::contact_card_changes},
      {"ContactCard/query", true, contacts::contact_card_query, "jmap.contact_card_query"},
      {"Calendar/get", true, calendars::calendar_get, "jmap.calendar_get"},
      {"Calendar/set", true, calendars::calendar_set, "jmap.calendar_set"},
      {"Calendar/changes", true, calendars::calendar_changes},
      {"CalendarEvent/get", true, calendars::calendar_event_get, "jmap.calendar_event_get"},
      {"CalendarEvent/changes", true, calendars::calendar_event_changes},
      {"CalendarEvent/query", true, calendars::calendar_event_query, "jmap.calendar_event_query"},
      MIRVAK_GROUPWARE_REFUSED("ContactCard/set", kAddressBookWriteReason),
      MIRVAK_GROUPWARE_REFUSED("ContactCard/copy", kAddressBookWriteReason),
      MIRVAK_GROUPWARE_REFUSED("ContactCard/queryChanges", kAddressBookWriteReason),
      MIRVAK_GROUPWARE_REFUSED("CalendarEvent/set", kCalendarWriteReason),
      MIRVAK_GROUPWARE_REFUSED("CalendarEvent/copy", kCalendarWriteReason),
      MIRVAK_GROUPWARE_REFUSED("CalendarEvent/queryChanges", kCalendarWriteReason),
      MIRVAK_GROUPWARE_REFUSED("CalendarEvent/participantReply", kCalendarWriteReason),
  };
  return rows;
}

// The Email/set arguments a successful EmailSubmission/set asks for, taken
// out of its answer ("_onSuccessUpdateEmail", "_onSuccessDestroyEmail").
std::optional<json::value> take_implicit_email_set(json::value& result, const Identity& identity) {
  if (!result.is_object()) return std::nullopt;
  auto& o = result.get_object();
  json::object args;
  if (auto* u = o.if_contains("_onSuccessUpdateEmail")) {
    args["update"] = std::move(*u);
    o.erase("_onSuccessUpdateEmail");
  }
  if (auto* d = o.if_contains("_onSuccessDestroyEmail")) {
    args["destroy"] = std::move(*d);
    o.erase("_onSuccessDestroyEmail");
  }
  if (args.empty()) return std::nullopt;
  args["accountId"] = identity.account_id;
  return json::value(std::move(args));
}

// Creation references ("#" and a creation id) in the Id arguments of a
// method other than /set (whose handlers resolve their own): "ids",
// "emailIds" and "anchor" at the top level, and in "filter" (through its
// operators' "conditions") "inMailbox", "inMailboxOtherThan" and "parentId".
// A reference no earlier creation of the Request made is left as it is: it
// names nothing, so a /get lists it under notFound.
void resolve_creation_refs(json::value& arguments, const CallContext& ctx) {
  if (!arguments.is_object()) return;
  auto one = [&](json::value& v) {
    if (!v.is_string()) return;
    const std::string_view text = v.get_string();
    if (!text.starts_with('#')) return;
    if (auto id = ctx.resolve_id(text)) v = *id;
  };
  auto many = [&](json::value* v) {
    if (!v || !v->is_array()) return;
    for (auto& e : v->get_array()) one(e);
  };
  auto& o = arguments.get_object();
  many(o.if_contains("ids"));
  many(o.if_contains("emailIds"));
  if (auto* anchor = o.if_contains("anchor")) one(*anchor);
  // Filters nest; a depth bound keeps a hostile one from recursing deeply
  // (the filter reader refuses such depths itself).
  auto filter = [&](auto& self, json::value* f, int depth) -> void {
    if (!f || !f->is_object() || depth > 32) return;
    auto& fo = f->get_object();
    if (auto* c = fo.if_contains("conditions"); c && c->is_array())
      for (auto& e : c->get_array()) self(self, &e, depth + 1);
    if (auto* m = fo.if_contains("inMailbox")) one(*m);
    many(fo.if_contains("inMailboxOtherThan"));
    if (auto* p = fo.if_contains("parentId")) one(*p);
  };
  filter(filter, o.if_contains("filter"), 0);
}

}  // namespace

std::span<const std::string_view> capabilities() { return kCapabilities; }

void CreationIds::add(std::string_view creation_id, std::string_view id) {
  auto it = ids_.find(creation_id);
  if (it == ids_.end()) ids_.emplace(std::string(creation_id), std::string(id));
  else it->second = std::string(id);
}

bool KnownPlaces::same_account(std::string_view tenant, std::string_view account) {
  if (!bound_) {
    bound_ = true;
    tenant_ = tenant;
    account_ = account;
    return true;
  }
  return tenant == tenant_ && account == account_;
}

void KnownPlaces::add(std::string_view tenant, std::string_view account, std::string_view email_id,
                      std::string_view mailbox, std::uint64_t uid) {
  std::lock_guard lock(mutex_);
  if (!same_account(tenant, account)) return;
  take_pages();
  if (places_.size() >= kMaxKnownPlaces) return;
  places_.insert_or_assign(std::string(email_id), std::pair{std::string(mailbox), uid});
}

void KnownPlaces::add_page(std::string_view tenant, std::string_view account, std::shared_ptr<const EmailPage> page) {
  if (!page || page->places.size() != page->ids.size() || page->ids.empty()) return;
  std::lock_guard lock(mutex_);
  if (!same_account(tenant, account)) return;
  pages_.push_back(std::move(page));
}

void KnownPlaces::take_pages() {
  for (const auto& page : pages_) {
    places_.reserve(std::min(kMaxKnownPlaces, places_.size() + page->ids.size()));
    for (std::size_t i = 0; i < page->ids.size(); ++i) {
      if (places_.size() >= kMaxKnownPlaces && !places_.contains(page->ids[i])) continue;
      places_.insert_or_assign(page->ids[i], page->places[i]);
    }
  }
  pages_.clear();
}

std::optional<std::pair<std::string, std::uint64_t>> KnownPlaces::find(std::string_view tenant,
                                                                       std::string_view account,
                                                                       std::string_view email_id) {
  std::lock_guard lock(mutex_);
  if (!bound_ || tenant != tenant_ || account != account_) return std::nullopt;
  take_pages();
  auto it = places_.find(email_id);
  if (it == places_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::optional<std::pair<std::string, std::uint64_t>>> KnownPlaces::find(
    std::string_view tenant, std::string_view account, std::span<const std::string_view> ids) {
  std::vector<std::optional<std::pair<std::string, std::uint64_t>>> out;
  std::lock_guard lock(mutex_);
  if (!bound_ || tenant != tenant_ || account != account_) return out;
  take_pages();
  if (places_.empty()) return out;
  out.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto it = places_.find(ids[i]); it != places_.end()) out[i] = it->second;
  return out;
}

std::optional<std::string> CreationIds::find(std::string_view creation_id) const {
  auto it = ids_.find(creation_id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> CallContext::resolve_id(std::string_view id) const {
  if (!id.starts_with('#')) return std::string(id);
  if (!creation_ids) return std::nullopt;
  return creation_ids->find(id.substr(1));
}

void CallContext::created(std::string_view creation_id, std::string_view id) const {
  if (creation_ids) creation_ids->add(creation_id, id);
}

std::optional<json::value> check_if_in_state(const json::value& arguments, std::string_view state) {
  const json::value* v = arguments.is_object() ? arguments.get_object().if_contains("ifInState") : nullptr;
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return method_error("invalidArguments", "ifInState must be a state string or null");
  if (v->get_string() == state) return std::nullopt;
  return method_error("stateMismatch", "the account has changed since that state; re-read and retry");
}

std::span<const MethodRow> method_table() { return table(); }

std::expected<BoundAccount, json::value> bind_account(const Identity& identity, const json::value& arguments) {
  const json::value* id = arguments.is_object() ? arguments.get_object().if_contains("accountId") : nullptr;
  if (!id || !id->is_string() || id->get_string().empty())
    return std::unexpected(method_error("invalidArguments", "accountId required"));
  const std::string_view claimed(id->get_string());
  if (!core::iequals(claimed, identity.account_id)) {
    MIRVAK_WARN(kDispatchLog, "jmap request for another account refused", {"authenticated", identity.account_id},
                {"claimed", std::string(claimed)});
    return std::unexpected(method_error("accountNotFound"));
  }
  return BoundAccount{identity.tenant, identity.account, identity.account_id};
}

std::expected<std::optional<std::vector<std::string>>, json::value> string_array(const json::value& arguments,
                                                                                std::string_view name) {
  const json::value* v = arguments.is_object() ? arguments.get_object().if_contains(name) : nullptr;
  if (!v || v->is_null()) return std::optional<std::vector<std::string>>{};
  if (!v->is_array())
    return std::unexpected(method_error("invalidArguments", std::string(name) + " must be an array or null"));
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string())
      return std::unexpected(
          method_error("invalidArguments", "every member of " + std::string(name) + " must be a string"));
    out.emplace_back(e.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

namespace {
awaitable<std::expected<JmapResponse, Problem>> dispatch_calls(const JmapState& state, const Identity& identity,
                                                               JmapRequest request, std::span<const MethodRow> rows,
                                                               AnswerStream* stream);
}  // namespace

awaitable<std::expected<JmapResponse, Problem>> dispatch(const JmapState& state, const Identity& identity,
                                                         JmapRequest request) {
  co_return co_await dispatch_calls(state, identity, std::move(request), method_table(), nullptr);
}

awaitable<std::expected<JmapResponse, Problem>> dispatch(const JmapState& state, const Identity& identity,
                                                         JmapRequest request, AnswerStream* stream) {
  co_return co_await dispatch_calls(state, identity, std::move(request), method_table(), stream);
}

bool read_only_method(std::string_view name) {
  // Methods that only read: none of them writes what another call of the
  // Request could read (Email/query's first listing of older mail gives it
  // the ids it derives anyway, as any session's listing would). Mailbox/get
  // and Mailbox/query are not among them: the first of an account creates
  // its special-use mailboxes.
  static constexpr std::array<std::string_view, 28> kReadOnly = {
      "AddressBook/changes",       "AddressBook/get",          "Calendar/changes",
      "Calendar/get",              "CalendarEvent/changes",    "CalendarEvent/get",
      "CalendarEvent/query",       "ContactCard/changes",      "ContactCard/get",
      "ContactCard/query",         "Core/echo",                "Email/changes",
      "Email/get",                 "Email/query",              "Email/queryChanges",
      "EmailSubmission/changes",   "EmailSubmission/get",      "EmailSubmission/queryChanges",
      "Identity/changes",          "Identity/get",             "Mailbox/changes",
      "Mailbox/queryChanges",      "Quota/changes",            "Quota/get",
      "Quota/query",               "Quota/queryChanges",       "SearchSnippet/get",
      "Thread/get"};
  static_assert(std::is_sorted(kReadOnly.begin(), kReadOnly.end()));
  return std::binary_search(kReadOnly.begin(), kReadOnly.end(), name);
}

std::size_t max_calls_in_flight() {
  static const std::size_t n = std::clamp<std::size_t>(core::usable_cores(), 2, 8);
  return n;
}

namespace {

// The call ids the result references of the arguments name ("resultOf" of
// every top-level "#" member).
std::vector<std::string> referred_call_ids(const json::value& arguments) {
  std::vector<std::string> out;
  if (!arguments.is_object()) return out;
  for (const auto& kv : arguments.get_object()) {
    if (!kv.key().starts_with("#") || !kv.value().is_object()) continue;
    const json::value* of = kv.value().get_object().if_contains("resultOf");
    if (of && of->is_string()) out.emplace_back(of->get_string());
  }
  return out;
}

// Earlier answers kept as text of at least this size go into a streamed
// Response as they are, as pieces of their own.
constexpr std::size_t kLargeStreamedAnswer = 16 * 1024;

// One Request on its way through the methods. Every member is touched on
// the Request's strand only, but for what the handlers are given (the
// creation ids, which only a call that runs alone changes, and the known
// places, which guard themselves): its calls are scheduled there, their
// answers are taken there, and what they read and learn is shared through
// here.
struct RequestRun {
  enum class Status { waiting, running, done };
  struct Slot {
    bool read_only = false;
    // The call's id, kept here: the call's own is moved into its answer as
    // it ends, before the scheduler learns that it has.
    std::string call_id;
    std::vector<std::string> refers;  // the call ids its result references name
    Status status = Status::waiting;
    std::vector<MethodResponse> responses;  // one, or two with an implicit Email/set
    // An Email/query page the Request learns the places of, in call order.
    std::shared_ptr<const EmailPage> page;
    std::optional<BoundAccount> account;
    std::exception_ptr failure;
  };

  const JmapState& state;
  const Identity& identity;
  JmapRequest& request;
  std::span<const MethodRow> rows;
  CreationIds creation_ids;
  KnownPlaces known_places;
  std::vector<Slot> slots;
  std::size_t learnt = 0;  // the calls whose pages are learnt
  // Where read-only handlers run: the threads beneath the strand.
  boost::asio::any_io_executor pool = {};
  // Where the last call may send its answer as it is made; null: nowhere.
  AnswerStream* stream = nullptr;
  bool streams = false;     // the last call was given the stream
  bool prepared = false;    // ... and the text around its answer
  std::string stream_name = {};  // the last call's method

  // Once the last call has the stream and every earlier call has finished:
  // the text before its answer is written of the earlier answers, taken
  // from their slots when the answer begins (nothing reads them then).
  void prepare_stream() {
    if (!streams || prepared) return;
    const std::size_t last = slots.size() - 1;
    // (Not after a call that threw: the Request then fails, and its body,
    // once it went out in part, is cut.)
    for (std::size_t k = 0; k < last; ++k)
      if (slots[k].status != Status::done || slots[k].failure) return;
    prepared = true;
    stream->prepare([this, last] {
      JmapResponse around;
      around.session_state = std::string(kSessionState);
      for (std::size_t k = 0; k < last; ++k)
        for (auto& r : slots[k].responses) around.responses.push_back(std::move(r));
      around.responses.push_back({stream_name, json::value(), slots[last].call_id});
      if (request.created_ids) around.created_ids = creation_ids.all();
      return response_around_last(std::move(around), kLargeStreamedAnswer);
    });
  }

  // Whether call j may start now: every call it refers to has finished; a
  // call that writes waits for every earlier call, and every call waits for
  // an earlier one that writes.
  bool ready(std::size_t j) const {
    for (std::size_t k = 0; k < j; ++k) {
      if (slots[k].status == Status::done) continue;
      if (!slots[j].read_only || !slots[k].read_only) return false;
      const auto& id = slots[k].call_id;
      if (std::find(slots[j].refers.begin(), slots[j].refers.end(), id) != slots[j].refers.end()) return false;
    }
    return true;
  }

  // The pages of the finished calls, in call order up to the first call
  // still running: a call learns only places an earlier call found, as it
  // would when the calls ran one after the other.
  void learn() {
    while (learnt < slots.size() && slots[learnt].status == Status::done) {
      auto& slot = slots[learnt++];
      if (slot.page && slot.account) known_places.add_page(slot.account->tenant, slot.account->account, slot.page);
    }
  }
};

// The page of the earlier Email/query answer an Email/get's "#ids" takes
// whole: a reference of "Email/query" with the path "/ids" (and no "ids"
// beside it), whose first matching answer kept its page. The reference is
// then taken out of the arguments: the page holds exactly the ids the
// reference would copy out of that answer.
std::shared_ptr<const EmailPage> take_page_reference(json::value& arguments,
                                                     std::span<const MethodResponse* const> responses) {
  if (!arguments.is_object()) return nullptr;
  auto& o = arguments.get_object();
  const json::value* ref = o.if_contains("#ids");
  if (!ref || !ref->is_object() || o.contains("ids")) return nullptr;
  const auto& r = ref->get_object();
  const json::value* of = r.if_contains("resultOf");
  const json::value* name = r.if_contains("name");
  const json::value* path = r.if_contains("path");
  if (!of || !of->is_string() || !name || !name->is_string() || !path || !path->is_string() ||
      name->get_string() != "Email/query" || path->get_string() != "/ids")
    return nullptr;
  for (const auto* response : responses) {
    if (response->call_id != of->get_string() || response->name != name->get_string()) continue;
    if (!response->page) return nullptr;
    auto page = response->page;
    o.erase("#ids");
    return page;
  }
  return nullptr;
}

// The handler, started afresh on a thread of the coroutine's executor (a
// coroutine spawned from the strand would otherwise begin on the strand's
// thread, the strand held until the handler first waits: most reads wait
// for nothing, so the calls would run one after the other).
awaitable<json::value> handle_on_pool(const MethodRow& row, const CallContext& ctx, json::value arguments) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return co_await row.handler(ctx, std::move(arguments));
}

// Call i of the Request, its answers left in its slot. It starts once the
// calls it refers to have finished, so the earlier answers a reference can
// name are all there; those still running are answers it cannot name.
awaitable<void> run_call(RequestRun& run, std::size_t i) {
  auto& call = run.request.calls[i];
  auto& slot = run.slots[i];
  const JmapState& state = run.state;
  const Identity& identity = run.identity;
  core::metrics::JMAP_CALLS.inc();
  const auto start = std::chrono::steady_clock::now();
  std::vector<const MethodResponse*> earlier;
  for (std::size_t k = 0; k < i; ++k)
    if (run.slots[k].status == RequestRun::Status::done)
      for (const auto& r : run.slots[k].responses) earlier.push_back(&r);
  // An Email/get of an earlier Email/query's ids takes them as the query
  // kept them, instead of reading its answer back.
  std::shared_ptr<const EmailPage> ids_page;
  if (call.name == "Email/get") ids_page = take_page_reference(call.arguments, earlier);
  // Answers kept as text are read back when this call refers to them
  // (only those: an Email/get of many messages is not parsed again for a
  // later call that refers to an Email/query).
  for (std::size_t k = 0; k < i; ++k)
    if (run.slots[k].status == RequestRun::Status::done)
      for (auto& r : run.slots[k].responses)
        if (!r.written.empty() && r.arguments.is_null() && referenced(call.arguments, r)) {
          if (r.more.empty()) r.arguments = json::parse(r.written);
          else r.arguments = json::parse(written_text(r));
        }
  auto resolved = resultref::resolve(std::move(call.arguments), earlier);
  call.arguments = json::value();
  if (!resolved) {
    slot.responses.push_back({"error", std::move(resolved).error(), std::move(call.call_id)});
    co_return;
  }
  // Emplaced, never assigned: a handler's answer keeps the memory it was
  // made in.
  std::optional<json::value> result;
  std::string written;
  std::vector<std::string> more;
  std::shared_ptr<const EmailPage> page;
  const MethodRow* row = nullptr;
  for (const auto& r : run.rows)
    if (r.name == call.name) {
      row = &r;
      break;
    }
  if (!row) {
    result.emplace(method_error("unknownMethod"));
  } else {
    CallContext ctx{state,         identity, run.request.using_, std::nullopt, &run.creation_ids, &run.known_places,
                    &written,      &page,    std::move(ids_page)};
    ctx.written_more = &more;
    // The last call may send its answer as it is made (the stream is
    // prepared once every earlier call has finished).
    if (run.stream && i + 1 == run.slots.size()) {
      ctx.stream = run.stream;
      run.streams = true;
      run.stream_name = call.name;
      run.prepare_stream();
    }
    bool go = true;
    if (row->binds_account) {
      auto bound = bind_account(identity, *resolved);
      if (!bound) {
        result.emplace(std::move(bound).error());
        go = false;
      } else {
        ctx.account = std::move(*bound);
      }
    }
    if (go) {
      // Handlers suspend, so the span takes an explicit (root) parent and
      // never becomes the thread's current span.
      std::optional<core::trace::Span> span;
      if (!row->span.empty()) span.emplace(row->span, core::trace::SpanContext{});
      if (!row->name.ends_with("/set") && row->name != "Core/echo") resolve_creation_refs(*resolved, ctx);
      // A read-only call's handler runs on the threads beneath the strand,
      // beside the other calls, on a strand of its own (a handler awaits
      // groups of reads, which resume it on the thread the last read ended
      // on unless it is on a strand, even while it is still starting the
      // group); the Request's own records stay on the Request's strand. It
      // is not cancelled from there (a signal from the strand would reach
      // it on another thread): it is awaited to its end.
      if (slot.read_only)
        result.emplace(co_await boost::asio::co_spawn(
            boost::asio::make_strand(run.pool), handle_on_pool(*row, ctx, std::move(*resolved)),
            boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable)));
      else
        result.emplace(co_await row->handler(ctx, std::move(*resolved)));
      if (page && ctx.account) {
        slot.page = page;
        slot.account = ctx.account;
      }
    }
  }
  core::metrics::JMAP_LATENCY.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::optional<json::value> follow_up;
  if (row && row->name == "EmailSubmission/set") follow_up = take_implicit_email_set(*result, identity);
  // Core/echo answers its arguments, whatever members they have.
  const bool failed = is_error(*result) && !(row && row->name == "Core/echo");
  std::string name = failed ? std::string("error") : std::move(call.name);
  if (!failed && !written.empty())
    slot.responses.push_back(
        {std::move(name), json::value(), call.call_id, std::move(written), std::move(more), std::move(page)});
  else
    slot.responses.push_back({std::move(name), std::move(*result), call.call_id});
  if (follow_up) {
    // EmailSubmission/set's onSuccess Email changes: an implicit Email/set
    // answered under the same call id.
    CallContext ctx{state,         identity, run.request.using_, bind_account(identity, *follow_up).value(),
                    &run.creation_ids, &run.known_places};
    core::trace::Span span("jmap.email_set.on_success", core::trace::SpanContext{});
    json::value answer = co_await email_set(ctx, std::move(*follow_up));
    span.end();
    std::string follow_name = is_error(answer) ? std::string("error") : std::string("Email/set");
    slot.responses.push_back({std::move(follow_name), std::move(answer), std::move(call.call_id)});
  }
}

// Runs every call of the Request on the current executor (a strand),
// starting each as soon as it may and at most max_calls_in_flight() at
// once, and returns once every started call has finished. A call that
// throws stops the start of further calls; the first failing call's
// exception is rethrown once the others have finished. Cancelled, it starts
// nothing more, cancels the running call that writes (a read-only one
// runs to its end) and waits for every running call.
awaitable<void> run_calls(RequestRun& run) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await boost::asio::this_coro::executor;
  const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>();
  run.pool = strand ? strand->get_inner_executor() : ex;
  const std::size_t n = run.slots.size();
  if (n == 0) co_return;
  net::Channel<std::size_t> finished(ex, n);
  auto signals = std::make_unique<boost::asio::cancellation_signal[]>(n);
  std::size_t running = 0;
  bool stopping = false, cancelled = false;
  using Status = RequestRun::Status;
  auto start_ready = [&] {
    for (std::size_t j = 0; j < n && running < max_calls_in_flight(); ++j) {
      auto& slot = run.slots[j];
      if (slot.status == Status::waiting && run.ready(j)) {
        slot.status = Status::running;
        ++running;
        boost::asio::co_spawn(ex, run_call(run, j),
                              boost::asio::bind_cancellation_slot(
                                  signals[j].slot(), [&run, &finished, j](std::exception_ptr e) {
                                    run.slots[j].failure = e;
                                    finished.try_send(boost::system::error_code{}, j);
                                  }));
      }
      // Nothing after a call that writes starts before it has finished.
      if (slot.status != Status::done && !slot.read_only) break;
    }
  };
  start_ready();
  while (running > 0) {
    auto [ec, j] = co_await finished.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      // The Request's task is being cancelled: so are its calls, which are
      // still awaited.
      if (!cancelled) {
        cancelled = stopping = true;
        for (std::size_t k = 0; k < n; ++k)
          if (run.slots[k].status == Status::running) signals[k].emit(boost::asio::cancellation_type::terminal);
      }
      co_await boost::asio::this_coro::reset_cancellation_state();
      continue;
    }
    --running;
    run.slots[j].status = Status::done;
    if (run.slots[j].failure) stopping = true;
    run.learn();
    run.prepare_stream();
    if (!stopping) start_ready();
  }
  for (auto& slot : run.slots)
    if (slot.failure) std::rethrow_exception(slot.failure);
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace

awaitable<std::expected<JmapResponse, Problem>> dispatch(const JmapState& state, const Identity& identity,
                                                         JmapRequest request, std::span<const MethodRow> rows) {
  co_return co_await dispatch_calls(state, identity, std::move(request), rows, nullptr);
}

namespace {

awaitable<std::expected<JmapResponse, Problem>> dispatch_calls(const JmapState& state, const Identity& identity,
                                                               JmapRequest request, std::span<const MethodRow> rows,
                                                               AnswerStream* stream) {
  for (const auto& c : request.using_) {
    if (std::find(kCapabilities.begin(), kCapabilities.end(), c) == kCapabilities.end())
      co_return std::unexpected(Problem::unknown_capability(c));
  }
  RequestRun run{state, identity, request, rows, {}, {}, {}};
  run.stream = stream;
  if (request.created_ids)
    for (const auto& [creation_id, id] : *request.created_ids) run.creation_ids.add(creation_id, id);
  run.slots.resize(request.calls.size());
  for (std::size_t i = 0; i < request.calls.size(); ++i) {
    run.slots[i].read_only = read_only_method(request.calls[i].name);
    run.slots[i].call_id = request.calls[i].call_id;
    run.slots[i].refers = referred_call_ids(request.calls[i].arguments);
  }
  // The calls run on a strand of their own task: the connection's strand
  // when there is one, so that their pieces go to the pool beside them.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::any_io_executor strand =
      ex.target<boost::asio::strand<boost::asio::any_io_executor>>() ? ex : boost::asio::make_strand(ex);
  co_await boost::asio::co_spawn(strand, run_calls(run), boost::asio::use_awaitable);
  JmapResponse out;
  out.session_state = std::string(kSessionState);
  out.responses.reserve(request.calls.size());
  for (auto& slot : run.slots)
    for (auto& r : slot.responses) out.responses.push_back(std::move(r));
  if (request.created_ids) out.created_ids = run.creation_ids.all();
  co_return out;
}

}  // namespace

}  // namespace mirvak::jmap
