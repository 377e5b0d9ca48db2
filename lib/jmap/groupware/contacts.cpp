/*
 * Describes contact cards to the shared groupware code through one static descriptor, whose
 * condition callback answers the filter names peculiar to contacts. A none from it sends
 * groupware::matches on to the common conditions and then to the property texts listed in kTexts.
 */
#include "jmap/groupware/contacts.hpp"

#include "jmap/groupware/jscontact.hpp"

#include <boost/json.hpp>

#include <array>

namespace mirvak::jmap::contacts {

namespace json = boost::json;

namespace {

// query_order accepts these besides "updated" and "created"; the key is read through
// jscontact::field_text.
constexpr std::array<std::string_view, 3> kSortable = {"name/given", "name/surname", "name/surname2"};
constexpr std::array<std::string_view, 11> kTexts = {"name",  "name/given",    "name/surname", "name/surname2",
                                                     "nickname", "organization", "email",      "phone",
                                                     "onlineService", "address", "note"};

}  // namespace

const groupware::GroupwareKind& kind() {
  static const groupware::GroupwareKind k{
      "contacts",          "AddressBook",          "ContactCard", "addressBookIds", jscontact::vcard_to_jscontact,
      jscontact::searchable, jscontact::field_text, condition,     kSortable,        kTexts,
      true,
  };
  return k;
}

json::object account_capability() {
  json::object o;
  o["maxAddressBooksPerCard"] = 1;
  o["mayCreateAddressBook"] = true;
  return o;
}

groupware::Verdict condition(std::string_view name, const json::value& argument, const json::object& card) {
  using R = std::expected<bool, json::value>;
  if (name == "kind") {
    const json::value* mine = card.if_contains("kind");
    const bool has = mine && mine->is_string();
    // A null or other non-string argument asks for the cards without a string "kind".
    if (!argument.is_string()) return R(!has);
    return R(has && mine->get_string() == argument.get_string());
  }
  if (name == "hasMember") {
    if (!argument.is_string()) return R(false);
    const json::value* members = card.if_contains("members");
    // Membership is the presence of the key; the value stored under it is not looked at.
    return R(members && members->is_object() && members->get_object().contains(argument.get_string()));
  }
  if (name == "inAddressBook") return R(groupware::in_container(kind(), argument, card));
  // Refused here because the common conditions would otherwise take these names and answer false
  // for a card without "created", giving an empty result instead of an error.
  if (name == "createdAfter" || name == "createdBefore")
    return R(std::unexpect, groupware::error("unsupportedFilter",
                                             "this server stores no creation time for a contact; filter on "
                                             "updatedBefore or updatedAfter"));
  return std::nullopt;
}

}  // namespace mirvak::jmap::contacts
