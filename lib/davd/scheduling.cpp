// The scheduling collections and principal properties.
#include "davd/scheduling.hpp"

#include "core/text.hpp"
#include "dav/path.hpp"

namespace mirvak::davd {
namespace scheduling {

// An empty result means an ordinary collection name, which callers test with a plain boolean check
// before they read the value.
std::optional<ReservedCollection> reserved(std::string_view name) {
  if (core::iequals(name, "inbox")) return ReservedCollection::Inbox;
  if (core::iequals(name, "outbox")) return ReservedCollection::Outbox;
  return std::nullopt;
}

// Percent-encodes the address but does not escape for XML, so a caller that places the result in
// markup must escape it itself, as principal_props does.
std::string collection_href(std::string_view address, ReservedCollection which) {
  return "/dav/calendars/" + dav::percent_encode(address) + "/" +
         (which == ReservedCollection::Inbox ? "inbox" : "outbox") + "/";
}

// Builds the values as finished XML. Encoding comes first and escaping second: "a b&c" becomes
// "a%20b&c" for the path and then "a%20b&amp;c" in the markup.
std::vector<PropEntry> principal_props(std::string_view address) {
  const std::string pe = dav::percent_encode(address);
  std::vector<PropEntry> out;
  out.push_back({dav::kNsCalDav, "schedule-inbox-URL",
                 "<D:href>" + dav::escape(collection_href(address, ReservedCollection::Inbox)) + "</D:href>"});
  out.push_back({dav::kNsCalDav, "schedule-outbox-URL",
                 "<D:href>" + dav::escape(collection_href(address, ReservedCollection::Outbox)) + "</D:href>"});
  // Two forms of the same user: the mailto address is only XML-escaped, while the principal path
  // is percent-encoded as well.
  out.push_back({dav::kNsCalDav, "calendar-user-address-set",
                 "<D:href>mailto:" + dav::escape(address) + "</D:href><D:href>/dav/principals/" + dav::escape(pe) +
                     "/</D:href>"});
  out.push_back({dav::kNsCalDav, "schedule-calendar-transp", "<C:opaque/>"});
  return out;
}

dav::DavResponse collection_response(std::string_view address, ReservedCollection which) {
  dav::DavResponse r(collection_href(address, which));
  if (which == ReservedCollection::Outbox) {
    r.with_prop(dav::kNsDav, "resourcetype", "<D:collection/><C:schedule-outbox/>");
    r.with_prop(dav::kNsDav, "displayname", "Scheduling Outbox");
  } else {
    r.with_prop(dav::kNsDav, "resourcetype", "<D:collection/><C:schedule-inbox/>");
    r.with_prop(dav::kNsDav, "displayname", "Scheduling Inbox");
    // Only the inbox names a default calendar, so it carries three properties and the outbox two.
    r.with_prop(dav::kNsCalDav, "schedule-default-calendar-URL",
                "<D:href>" + dav::escape(dav::collection_href(dav::DavKind::Calendar, address, kDefaultCalendar)) +
                    "</D:href>");
  }
  return r;
}

}  // namespace scheduling

dav::DavResponse scheduling_collection(std::string_view address, ReservedCollection which,
                                       std::optional<std::uint64_t> counter, std::string_view incarnation) {
  dav::DavResponse r = scheduling::collection_response(address, which);
  // Tests for presence, not for zero: a counter of 0 still yields both properties. They share one
  // token, so sync-token and getctag change together.
  if (counter) {
    const std::string token = dav::escape(dav::sync_token_text(*counter, incarnation));
    r.with_prop(dav::kNsDav, "sync-token", token);
    r.with_prop(dav::kNsCalendarServer, "getctag", token);
  }
  return r;
}

}  // namespace mirvak::davd
