// Mailbox/set's reading of its arguments, before the store is asked.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::jmap {

// One Mailbox object of "create", read: a valid mailbox name; the members
// of the wrong type read as absent.
struct MailboxCreate {
  std::string name;
  std::optional<std::string> parent_id;  // a Mailbox id or "#" and a creation id
  std::optional<std::string> role;
  std::optional<std::uint64_t> sort_order;  // a non-negative integer
  std::optional<bool> is_subscribed;
};

// The "invalidProperties" SetError on "name" when it is absent, not a
// string or not a valid mailbox name.
std::expected<MailboxCreate, boost::json::value> read_mailbox_create(const boost::json::object& object);

// The order creations run in: ascending byte order of their creation ids,
// except that one whose "parentId" is "#k" for another creation k of the
// same call waits until k has run (a cycle runs in byte order, and fails).
std::vector<std::string_view> mailbox_creation_order(const boost::json::object& create);

}  // namespace mirvak::jmap
