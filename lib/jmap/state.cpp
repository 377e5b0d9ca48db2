// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/state.hpp"

#include "admin/registry/registry.hpp"
#include "core/log.hpp"
#include "jmap/groupware/calendars.hpp"
#include "jmap/groupware/contacts.hpp"
#include "jmap/groupware/methods.hpp"
#include "jmap/submission/methods.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap {

// A failed read is neither logged nor passed on, so a caller cannot tell it from a counter that
// stands at 0; checked_state keeps the two apart.
boost::asio::awaitable<std::string> state_of(const store::Store& store, std::string tenant, std::string account) {
  auto counter = co_await store.email_state(std::move(tenant), std::move(account));
  if (!counter) co_return std::string("0");
  co_return std::to_string(*counter);
}

boost::asio::awaitable<std::expected<std::string, boost::json::value>> checked_state(const store::Store& store,
                                                                                    std::string tenant,
                                                                                    std::string account) {
  auto counter = co_await store.email_state(std::move(tenant), std::move(account));
  if (!counter) {
    MIRVAK_WARN("mirvak_jmap", "jmap state read failed", {"error", counter.error().to_string()});
    boost::json::object o;
    o["type"] = "serverFail";
    o["description"] = "storage error";
    // The error is a complete method error object, so a caller can answer with it unchanged.
    co_return std::unexpected(boost::json::value(std::move(o)));
  }
  co_return std::to_string(*counter);
}

// Walking kPushTypes instead of the names fixes the order, drops unknown names and reports a
// repeated name once: "Mailbox", "Email", "Mailbox" gives Email, Mailbox. The views point into the
// constant, so they outlive the list passed in.
std::vector<std::string_view> push_types(std::span<const std::string> names) {
  std::vector<std::string_view> out;
  for (std::string_view type : kPushTypes)
    if (std::find(names.begin(), names.end(), type) != names.end()) out.push_back(type);
  return out;
}

boost::asio::awaitable<PushStates> push_states(const store::Store& store,
                                               const std::optional<admin::ProvisionRegistry>& registry,
                                               std::string tenant, std::string account) {
  // The reads run one after another, so the result is not a single snapshot: a write between two
  // of them shows in the later one alone.
  PushStates out;
  out.mail = co_await state_of(store, tenant, account);
  // A failed read leaves the member empty, and type_state then omits the type; the mail state
  // falls back to "0" instead.
  if (auto submission = co_await store.email_submission_state(tenant, account))
    out.submission = std::to_string(*submission);
  out.identity = identity_state(co_await owned_addresses(account, registry));
  const BoundAccount bound{tenant, account, {}};
  out.calendars = co_await groupware::state_for(calendars::kind(), store, bound);
  out.contacts = co_await groupware::state_for(contacts::kind(), store, bound);
  co_return out;
}

// Types that share a state appear or vanish together: without a calendar state both Calendar and
// CalendarEvent are missing from the map.
boost::json::value type_state(const PushStates& states, std::span<const std::string_view> types) {
  boost::json::object o;
  for (std::string_view type : types) {
    if (type == "EmailSubmission") {
      if (states.submission) o[type] = *states.submission;
    } else if (type == "Identity") {
      if (states.identity) o[type] = *states.identity;
    } else if (type == "Calendar" || type == "CalendarEvent") {
      if (states.calendars) o[type] = *states.calendars;
    } else if (type == "AddressBook" || type == "ContactCard") {
      if (states.contacts) o[type] = *states.contacts;
    } else {
      // The mail types land here, but so would an unknown name, so callers pass names that
      // push_types has filtered or kPushTypes itself.
      o[type] = states.mail;
    }
  }
  return o;
}

}  // namespace mirvak::jmap
