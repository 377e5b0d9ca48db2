/*
 * Rewrites an update's patch so that later code sees whole "keywords" and "mailboxIds" values and
 * no pointers into them. The patch is copied, its pointers are gathered in key order and their
 * names unescaped, and each group is folded into one object that replaces its pointers in the
 * copy. Keyword pointers start from the stored flags, while mailbox pointers start from nothing.
 * The first refusal ends the fold with an invalidPatch error, and the caller's patch is never
 * changed.
 */
#include "jmap/email/patch.hpp"

#include "jmap/email/ids.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace mirvak::jmap {

namespace json = boost::json;

namespace {

json::value invalid_patch(std::string description) {
  json::object o;
  o["type"] = "invalidPatch";
  o["description"] = std::move(description);
  return o;
}

// The members of an object in key order, so the first refusal named does not
// depend on the order the client wrote them in.
std::vector<std::pair<std::string_view, const json::value*>> sorted_patch_members(const json::object& o) {
  std::vector<std::pair<std::string_view, const json::value*>> out;
  out.reserve(o.size());
  for (const auto& kv : o) out.emplace_back(kv.key(), &kv.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// The name one reference token of a patch pointer stands for: "~1" is "/",
// "~0" is "~"; none for a token that holds a "/" (a path below a keyword or a
// Mailbox id, whose values are plain booleans) or a "~" escaping nothing.
std::optional<std::string> pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '/') return std::nullopt;
    if (c != '~') {
      out.push_back(c);
      continue;
    }
    // One pass from left to right, with the escape's digit skipped by ++i, so no text is decoded
    // twice: "a~1b" gives "a/b", and "~01" gives "~1", not "/".
    if (i + 1 == token.size() || (token[i + 1] != '0' && token[i + 1] != '1')) return std::nullopt;
    out.push_back(token[++i] == '0' ? '~' : '/');
  }
  return out;
}

}  // namespace

bool patch_has_keyword_pointers(const json::object& patch) {
  for (const auto& kv : patch)
    if (kv.key().starts_with("keywords/")) return true;
  return false;
}

std::expected<json::object, json::value> fold_patch_pointers(const json::object& patch,
                                                             const std::vector<std::string>& stored_flags) {
  bool any_pointer = false;
  for (const auto& kv : patch)
    if (kv.key().find('/') != std::string_view::npos) any_pointer = true;
  // Without a "/" in any key there is nothing to fold, and whole values pass as they are. Pointers
  // into other properties, such as "subject/x", get past this test but stay in the copy untouched.
  if (!any_pointer) return patch;
  json::object w = patch;
  std::vector<std::pair<std::string_view, const json::value*>> keyword_ptrs, mailbox_ptrs;
  // The views point into `patch`, not into `w`, so erasing members of `w` below does not
  // invalidate them.
  for (const auto& [key, value] : sorted_patch_members(patch)) {
    if (key.starts_with("keywords/")) keyword_ptrs.emplace_back(key, value);
    else if (key.starts_with("mailboxIds/")) mailbox_ptrs.emplace_back(key, value);
  }
  if (!keyword_ptrs.empty()) {
    if (patch.contains("keywords"))
      return std::unexpected(invalid_patch("keywords given both whole and as a patch pointer"));
    std::map<std::string, bool> keywords;
    // Flags are turned into keywords first so that they compare with the pointer names: stored
    // \Seen and \Answered with "keywords/$seen" null leave only $answered.
    for (const auto& f : stored_flags) keywords[flag_to_keyword(f)] = true;
    for (const auto& [key, value] : keyword_ptrs) {
      // 9 is the length of "keywords/", as 11 is that of "mailboxIds/" below.
      auto keyword = pointer_token(key.substr(9));
      if (!keyword)
        return std::unexpected(invalid_patch(std::string(key) + " does not name one keyword"));
      if (value->is_null()) {
        // Erasing a keyword the message does not have is no error.
        keywords.erase(*keyword);
      } else if (value->is_bool() && value->get_bool()) {
        keywords[*keyword] = true;
      } else {
        return std::unexpected(invalid_patch(
            std::string(key) + " must be true or null, got " + json::serialize(*value)));
      }
      w.erase(key);
    }
    // Written even when no keyword is left: an empty object here means that all keywords go.
    json::object k;
    for (const auto& [name, _] : keywords) k[name] = true;
    w["keywords"] = std::move(k);
  }
  if (!mailbox_ptrs.empty()) {
    if (patch.contains("mailboxIds"))
      return std::unexpected(invalid_patch("mailboxIds given both whole and as a patch pointer"));
    json::object m;
    for (const auto& [key, value] : mailbox_ptrs) {
      auto id = pointer_token(key.substr(11));
      if (!id) return std::unexpected(invalid_patch(std::string(key) + " does not name one Mailbox"));
      if (value->is_bool() && value->get_bool()) {
        m[*id] = true;
      } else if (!value->is_null()) {
        // Only null gets past this test without adding a mailbox; false is refused, as it is for
        // keywords.
        return std::unexpected(invalid_patch(
            std::string(key) + " must be true or null, got " + json::serialize(*value)));
      }
      w.erase(key);
    }
    // Null pointers alone name no mailbox to be in, so they cannot form a valid value.
    if (m.empty()) return std::unexpected(invalid_patch("a message must be in exactly one mailbox"));
    w["mailboxIds"] = std::move(m);
  }
  return w;
}

}  // namespace mirvak::jmap
