// The address-book kind: AddressBook containers and ContactCard items, their
// own filter conditions, and the account capability (the property texts are
// jscontact::field_text).
#pragma once

#include "jmap/groupware/groupware.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace mirvak::jmap::contacts {

inline constexpr std::string_view kCapability = "urn:ietf:params:jmap:contacts";

const groupware::GroupwareKind& kind();
boost::json::object account_capability();

// "kind", "hasMember", "inAddressBook", and the refused "createdAfter" and
// "createdBefore"; none for every other name.
groupware::Verdict condition(std::string_view name, const boost::json::value& argument,
                             const boost::json::object& card);

}  // namespace mirvak::jmap::contacts
