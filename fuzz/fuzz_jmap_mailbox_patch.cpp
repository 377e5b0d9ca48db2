// Mailbox/set updates (jmap/mailbox/patch.hpp) on JSON bodies
// {"id": .., "patch": .., "list": [..]}: whether the patch may be applied,
// and where it moves the Mailbox among the account's Mailboxes ("list", or
// a fixed tree when the body names none). "#new" stands for a Mailbox
// created earlier in the request, "Projects".
//
// Properties: a refusal comes exactly for an id not listed (notFound), a
// patch that is no object (invalidPatch) or one with a property that cannot
// be set, named in the refusal (invalidProperties); a patch that names no
// string "name" and no "parentId" leaves the Mailbox where it is; a move
// never touches the INBOX and ends at a path that is not listed, whose leaf
// is a valid name and whose parent is listed and neither the Mailbox nor
// below it; every refusal is forbidden or invalidProperties; and in the fixed
// tree, the patch that names the old leaf and parent moves the Mailbox back.
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "jmap/mailbox/patch.hpp"
#include "store/mailboxes/mailbox.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

using namespace mirvak;
namespace json = boost::json;

namespace {

const std::vector<std::string> kTree = {"INBOX", "Archive", "Archive/2024", "Junk", "Trash",
                                        "Work",  "Work/Projects", "Work/Projects/Old", "Projects"};

std::optional<std::string> resolve(std::string_view k) {
  if (k == "#new") return std::string("Projects");
  return std::nullopt;
}

bool listed(const std::vector<std::string>& list, std::string_view p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

bool below(std::string_view path, std::string_view ancestor) {
  return path.size() > ancestor.size() && path.starts_with(ancestor) && path[ancestor.size()] == '/';
}

bool settable(std::string_view k) {
  return k == "name" || k == "role" || k == "parentId" || k == "sortOrder" || k == "isSubscribed";
}

std::string type_of(const json::value& e) { return std::string(e.at("type").as_string()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = core::parse_json_strict(fuzz::as_text(data, size));
  if (!parsed || !parsed->is_object()) return 0;
  const json::object& body = parsed->get_object();
  const json::value* idv = body.if_contains("id");
  const json::value* patch = body.if_contains("patch");
  if (!idv || !idv->is_string() || !patch) return 0;
  const std::string id(idv->get_string());
  std::vector<std::string> list = kTree;
  const json::value* given = body.if_contains("list");
  if (given && given->is_array()) {
    list.clear();
    for (const auto& v : given->get_array())
      if (v.is_string()) list.emplace_back(v.get_string());
  }
  const bool fixed_tree = !given || !given->is_array();

  auto refused = jmap::mailbox_patch_refusal(id, *patch, list);
  if (!listed(list, id)) {
    FUZZ_CHECK(refused && type_of(*refused) == "notFound");
    return 0;
  }
  if (!patch->is_object()) {
    FUZZ_CHECK(refused && type_of(*refused) == "invalidPatch");
    return 0;
  }
  const json::object& p = patch->get_object();
  std::optional<std::string> unsettable;
  for (const auto& kv : p)
    if (!settable(kv.key()) && (!unsettable || kv.key() < *unsettable)) unsettable = std::string(kv.key());
  if (unsettable) {
    FUZZ_CHECK(refused && type_of(*refused) == "invalidProperties");
    FUZZ_CHECK(refused->at("properties").as_array().at(0).as_string() == *unsettable);
    return 0;
  }
  FUZZ_CHECK(!refused);

  auto moved = jmap::mailbox_patched_path(id, p, list, resolve);
  const json::value* name = p.if_contains("name");
  if ((!name || !name->is_string()) && !p.contains("parentId")) FUZZ_CHECK(moved && *moved == id);
  if (!moved) {
    const auto t = type_of(moved.error());
    FUZZ_CHECK(t == "forbidden" || t == "invalidProperties");
    return 0;
  }
  if (*moved == id) return 0;
  const std::string& to = *moved;
  FUZZ_CHECK(store::role_for_name(id) != std::optional<std::string_view>("inbox"));
  FUZZ_CHECK(!listed(list, to));
  FUZZ_CHECK(store::validate_mailbox_name(store::leaf(to)).has_value());
  if (auto parent = store::parent_of(to)) {
    FUZZ_CHECK(listed(list, *parent));
    FUZZ_CHECK(*parent != id && !below(*parent, id));
  }

  // Back again, in the fixed tree with the Mailbox and those below it moved.
  if (!fixed_tree || store::role_for_name(to) == std::optional<std::string_view>("inbox")) return 0;
  std::vector<std::string> after;
  for (const auto& m : list) {
    if (m == id) after.push_back(to);
    else if (below(m, id)) after.push_back(to + m.substr(id.size()));
    else after.push_back(m);
  }
  json::object back;
  back["name"] = store::leaf(id);
  if (auto parent = store::parent_of(id)) back["parentId"] = *parent;
  else back["parentId"] = nullptr;
  auto returned = jmap::mailbox_patched_path(to, back, after, resolve);
  FUZZ_CHECK(returned && *returned == id);
  return 0;
}
