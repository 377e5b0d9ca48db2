// The scheduling collections of a calendar home ("inbox", "outbox") and the
// scheduling properties of a principal. Pure: the caller passes what it
// read from the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dav/multistatus.hpp"

namespace mirvak::davd {

enum class ReservedCollection { Inbox, Outbox };

// The default calendar and address book of an account.
inline constexpr std::string_view kDefaultCalendar = "personal";
inline constexpr std::string_view kDefaultAddressBook = "contacts";

namespace scheduling {

struct PropEntry {
  std::string_view ns;
  std::string_view name;
  std::string value;  // XML, placed unchanged
};

// "inbox" / "outbox", ASCII case ignored; nothing else (no trimming, no
// decoding).
std::optional<ReservedCollection> reserved(std::string_view name);
// "/dav/calendars/<account>/inbox/" and ".../outbox/".
std::string collection_href(std::string_view address, ReservedCollection which);
// schedule-inbox-URL, schedule-outbox-URL, calendar-user-address-set and
// schedule-calendar-transp.
std::vector<PropEntry> principal_props(std::string_view address);
dav::DavResponse collection_response(std::string_view address, ReservedCollection which);

}  // namespace scheduling

// The entry with sync-token and getctag when a collection of that name is
// stored (its counter and incarnation given).
dav::DavResponse scheduling_collection(std::string_view address, ReservedCollection which,
                                       std::optional<std::uint64_t> counter, std::string_view incarnation = {});

}  // namespace mirvak::davd
