// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Email/get and Thread/get.

#include "core/log.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/methods.hpp"
#include "jmap/email/project.hpp"
#include "jmap/state.hpp"

#include <boost/json.hpp>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLog = "mirvak_jmap";
constexpr std::size_t kMaxIds = 500;
constexpr std::uint64_t kMaxThreadMembers = 10000;
constexpr int kMaxAliasHops = 8;

json::value method_error(std::string_view type, std::string_view description) {
  json::object o;
  o["type"] = type;
  o["description"] = description;
  return o;
}

bool is_true(const json::object& args, std::string_view name) {
  const json::value* v = args.if_contains(name);
  return v && v->is_bool() && v->get_bool();
}

// The "ids" argument with its two limits.
std::expected<std::vector<std::string>, json::value> read_ids(const json::value& arguments, std::string_view method) {
  auto ids = string_array(arguments, "ids");
  if (!ids) return std::unexpected(std::move(ids).error());
  if (!*ids)
    return std::unexpected(
        method_error("requestTooLarge", std::string(method) + " requires an explicit `ids` array"));
  if ((*ids)->size() > kMaxIds)
    return std::unexpected(method_error(
        "requestTooLarge", "at most " + std::to_string(kMaxIds) + " ids per " + std::string(method)));
  return std::move(**ids);
}

json::array email_ids_of(const std::vector<store::ThreadMember>& members) {
  json::array out;
  for (const auto& m : members) out.emplace_back(email_id(m.mailbox, m.uid));
  return out;
}

}  // namespace

awaitable<json::value> email_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  auto ids = read_ids(arguments, "Email/get");
  if (!ids) co_return std::move(ids).error();
  auto requested = string_array(arguments, "properties");
  if (!requested) co_return std::move(requested).error();
  auto properties = email::resolve_properties(*requested);
  if (!properties) co_return method_error("invalidArguments", "unknown Email property: " + properties.error());
  auto requested_body = string_array(arguments, "bodyProperties");
  if (!requested_body) co_return std::move(requested_body).error();
  auto body_properties = email::resolve_body_properties(*requested_body);
  if (!body_properties)
    co_return method_error("invalidArguments", "unknown EmailBodyPart property: " + body_properties.error());
  const json::object& args = arguments.get_object();
  email::FetchOptions options;
  options.text_values = is_true(args, "fetchTextBodyValues");
  options.html_values = is_true(args, "fetchHTMLBodyValues");
  options.all_values = is_true(args, "fetchAllBodyValues");
  if (const json::value* max = args.if_contains("maxBodyValueBytes")) {
    if (max->is_uint64()) options.max_value_bytes = static_cast<std::size_t>(max->get_uint64());
    else if (max->is_int64() && max->get_int64() >= 0)
      options.max_value_bytes = static_cast<std::size_t>(max->get_int64());
  }
  const bool body = email::needs_body(*properties);

  json::array list;
  json::array not_found;
  for (const auto& id : *ids) {
    auto split = split_email_id(id);
    if (!split) {
      not_found.emplace_back(id);
      continue;
    }
    auto row = co_await st.message_row(acct.tenant, acct.account, split->first, split->second);
    if (!row) {
      MIRVAK_WARN(kLog, "jmap message_row failed", {"error", row.error().to_string()});
      co_return method_error("serverFail", "storage error");
    }
    if (!*row) {
      not_found.emplace_back(id);
      continue;
    }
    std::optional<std::string> raw;
    std::optional<mime::Message> parsed;
    if (body) {
      auto fetched = co_await st.fetch(acct.tenant, acct.account, split->first, split->second);
      if (!fetched) {
        MIRVAK_WARN(kLog, "jmap body fetch failed", {"error", fetched.error().to_string()});
      } else if (*fetched) {
        raw = std::move(**fetched);
        parsed = email::parse_contained(*raw);
      }
    }
    list.push_back(email::build(**row, id, split->first, raw, parsed ? &*parsed : nullptr, *properties, options,
                                *body_properties));
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["state"] = co_await state_of(st, acct.tenant, acct.account);
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  co_return out;
}

awaitable<json::value> thread_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& acct = *ctx.account;
  const store::Store& st = ctx.state.store;
  auto ids = read_ids(arguments, "Thread/get");
  if (!ids) co_return std::move(ids).error();
  json::array list;
  json::array not_found;
  for (const auto& id : *ids) {
    auto thread = [&](json::array email_ids) {
      json::object t;
      t["id"] = id;
      t["emailIds"] = std::move(email_ids);
      list.push_back(std::move(t));
    };
    auto members = co_await st.thread_members(acct.tenant, acct.account, id, kMaxThreadMembers);
    if (!members) {
      MIRVAK_WARN(kLog, "jmap thread_members failed", {"error", members.error().to_string()});
      co_return method_error("serverFail", "storage error");
    }
    if (!members->empty()) {
      thread(email_ids_of(*members));
      continue;
    }
    // A thread merged into another one is reached through its alias chain.
    std::string current = id;
    bool chain_ok = true;
    for (int hop = 0; hop < kMaxAliasHops; ++hop) {
      auto alias = co_await st.thread_alias(acct.tenant, acct.account, current);
      if (!alias) {
        chain_ok = false;
        break;
      }
      if (!*alias || **alias == current) break;
      current = std::move(**alias);
    }
    if (chain_ok && current != id) {
      auto target = co_await st.thread_members(acct.tenant, acct.account, current, kMaxThreadMembers);
      if (target && !target->empty()) {
        thread(email_ids_of(*target));
        continue;
      }
    }
    // A message without a stored thread is a thread of its own: "T" + its id.
    if (id.size() > 1 && id.front() == 'T') {
      const std::string_view rest = std::string_view(id).substr(1);
      if (auto split = split_email_id(rest)) {
        auto row = co_await st.message_row(acct.tenant, acct.account, split->first, split->second);
        if (row && *row && (!(*row)->thread_id || (*row)->thread_id->empty())) {
          thread(json::array{json::value(rest)});
          continue;
        }
      }
    }
    not_found.emplace_back(id);
  }
  json::object out;
  out["accountId"] = acct.account_id;
  out["state"] = co_await state_of(st, acct.tenant, acct.account);
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  co_return out;
}

}  // namespace mirvak::jmap
