// Email/set update patches (jmap/email/patch.hpp) on JSON bodies
// {"patch": {..}, "flags": [..]}: "keywords/..." and "mailboxIds/..."
// pointers folded into whole values, keyword pointers applied to the stored
// flags "flags".
//
// Properties: a refusal is always invalidPatch; a patch without pointers
// comes back as it was; a folded patch keeps every member that is no
// pointer, holds no pointer, and every "keywords" and "mailboxIds" value it
// built is an object of true values; a keyword set by a pointer is there, one
// nulled is not, and one no pointer names is there exactly when the stored
// flags hold it; a folded "mailboxIds" is never empty.
#include "core/json.hpp"
#include "fuzz_check.hpp"
#include "jmap/email/ids.hpp"
#include "jmap/email/patch.hpp"

#include <boost/json.hpp>

#include <set>
#include <string>
#include <vector>

using namespace mirvak;
namespace json = boost::json;

namespace {

bool is_pointer(std::string_view key) { return key.starts_with("keywords/") || key.starts_with("mailboxIds/"); }

std::string unescape(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size()) {
      out.push_back(token[++i] == '0' ? '~' : '/');
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

void all_true(const json::value& v) {
  FUZZ_CHECK(v.is_object());
  for (const auto& kv : v.get_object()) FUZZ_CHECK(kv.value().is_bool() && kv.value().get_bool());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = core::parse_json_strict(fuzz::as_text(data, size));
  if (!parsed || !parsed->is_object()) return 0;
  const json::object& body = parsed->get_object();
  const json::value* patch = body.if_contains("patch");
  if (!patch || !patch->is_object()) return 0;
  std::vector<std::string> flags;
  if (const json::value* f = body.if_contains("flags"); f && f->is_array())
    for (const auto& e : f->get_array())
      if (e.is_string()) flags.emplace_back(e.get_string());

  const json::object& p = patch->get_object();
  auto folded = jmap::fold_patch_pointers(p, flags);
  if (!folded) {
    FUZZ_CHECK(folded.error().is_object() && folded.error().at("type") == "invalidPatch");
    return 0;
  }
  bool keyword_ptrs = false, mailbox_ptrs = false;
  for (const auto& kv : p) {
    keyword_ptrs = keyword_ptrs || kv.key().starts_with("keywords/");
    mailbox_ptrs = mailbox_ptrs || kv.key().starts_with("mailboxIds/");
  }
  if (!keyword_ptrs && !mailbox_ptrs) {
    // Keys with a "/" that are no pointers are left for the caller to refuse.
    FUZZ_CHECK(json::value(*folded) == json::value(p));
    return 0;
  }
  for (const auto& kv : *folded) FUZZ_CHECK(!is_pointer(kv.key()));
  for (const auto& kv : p) {
    if (is_pointer(kv.key())) continue;
    const json::value* kept = folded->if_contains(kv.key());
    FUZZ_CHECK(kept && *kept == kv.value());
  }
  if (keyword_ptrs) {
    const json::value* k = folded->if_contains("keywords");
    FUZZ_CHECK(k);
    all_true(*k);
    std::set<std::string> named;
    for (const auto& kv : p) {
      if (!kv.key().starts_with("keywords/")) continue;
      const std::string name = unescape(kv.key().substr(9));
      named.insert(name);
      FUZZ_CHECK(k->get_object().contains(name) == !kv.value().is_null());
    }
    std::set<std::string> stored;
    for (const auto& f : flags) stored.insert(jmap::flag_to_keyword(f));
    for (const auto& name : stored)
      if (!named.contains(name)) FUZZ_CHECK(k->get_object().contains(name));
    for (const auto& kv : k->get_object())
      FUZZ_CHECK(named.contains(std::string(kv.key())) || stored.contains(std::string(kv.key())));
  }
  if (mailbox_ptrs) {
    const json::value* m = folded->if_contains("mailboxIds");
    FUZZ_CHECK(m);
    all_true(*m);
    FUZZ_CHECK(!m->get_object().empty());
  }
  return 0;
}
