/*
 * Judges a Mailbox patch against a list of paths without touching a store. The refusal check
 * covers the id and the property names; the path computation then takes the new leaf and parent,
 * falls back to the current ones for whichever is absent, and joins them with "/". Both report a
 * problem as a SetError value, so a caller can stop before it has written anything.
 */
#include "jmap/mailbox/patch.hpp"

#include "jmap/set_error.hpp"
#include "store/mailboxes/mailbox.hpp"

#include <boost/json/array.hpp>

#include <algorithm>

namespace mirvak::jmap {

namespace json = boost::json;

bool mailbox_listed(const std::vector<std::string>& list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// The "/" test keeps siblings apart: "Workshop" starts with "Work" but is not below it. The strict
// size test keeps that index in range and makes a path not below itself.
bool mailbox_below(std::string_view path, std::string_view ancestor) {
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

std::optional<json::value> mailbox_patch_refusal(const std::string& id, const json::value& patch,
                                                 const std::vector<std::string>& list) {
  if (!mailbox_listed(list, id)) return set_error("notFound", "no such Mailbox");
  if (!patch.is_object()) return set_error("invalidPatch", "an update must be an object");
  std::vector<std::string_view> keys;
  for (const auto& kv : patch.get_object()) keys.push_back(kv.key());
  std::sort(keys.begin(), keys.end());
  for (auto k : keys)
    if (k != "name" && k != "role" && k != "parentId" && k != "sortOrder" && k != "isSubscribed")
      return invalid_properties(k, std::string(k) + " is not a settable Mailbox property");
  return std::nullopt;
}

std::expected<std::string, json::value> mailbox_patched_path(
    const std::string& id, const json::object& p, const std::vector<std::string>& list,
    const std::function<std::optional<std::string>(std::string_view)>& resolve) {
  const json::value* name = p.if_contains("name");
  if (name && !name->is_string()) name = nullptr;
  const json::value* parent = p.if_contains("parentId");
  std::optional<json::value> resolved_parent;
  if (parent && parent->is_string() && parent->get_string().starts_with('#')) {
    auto real = resolve(parent->get_string());
    if (!real) return std::unexpected(invalid_properties("parentId", "no such parent Mailbox"));
    resolved_parent = json::value(*real);
    // From here a resolved reference reads like a plain id; resolved_parent stays in scope for as
    // long as the pointer is used.
    parent = &*resolved_parent;
  }
  // Leaves before the INBOX check, so a patch of only sortOrder or role is still open to the
  // INBOX.
  if (!name && !parent) return id;
  if (store::role_for_name(id) == std::optional<std::string_view>("inbox"))
    return std::unexpected(set_error("forbidden", "the INBOX cannot be renamed or moved; it is where delivery goes"));
  const std::string leaf = name ? std::string(name->get_string()) : std::string(store::leaf(id));
  if (auto bad = store::validate_mailbox_name(leaf); !bad)
    return std::unexpected(invalid_properties("name", bad.error()));
  std::optional<std::string> new_parent;
  if (parent) {
    if (parent->is_string()) new_parent = std::string(parent->get_string());
    else if (!parent->is_null())
      return std::unexpected(invalid_properties("parentId", "parentId must be a Mailbox id or null"));
  } else if (auto kept = store::parent_of(id)) {
    new_parent = std::string(*kept);
  }
  std::string path = leaf;
  if (new_parent) {
    if (!mailbox_listed(list, *new_parent))
      return std::unexpected(invalid_properties("parentId", "no such parent Mailbox"));
    if (*new_parent == id || mailbox_below(*new_parent, id))
      return std::unexpected(invalid_properties("parentId", "a Mailbox cannot be moved inside itself"));
    path = *new_parent + "/" + leaf;
  }
  // Must come before the taken-name check: the Mailbox's own path is in the list, so renaming
  // "Work" to "Work" would be refused there.
  if (path == id) return id;
  if (mailbox_listed(list, path))
    return std::unexpected(invalid_properties("name", "a Mailbox with that name already exists there"));
  return path;
}

}  // namespace mirvak::jmap
