// Mailbox names and paths (store/mailboxes/mailbox.hpp) and rights texts and ACL
// changes (store/mailboxes/acl.hpp), as clients send them.
//
// Properties: a valid path is made of valid names, its ancestors are valid
// paths and its parent is the last ancestor; a valid name is a valid path;
// rights print in stored form as a text that reads back to the same rights, the lenient reader agrees with the strict one wherever the
// strict one accepts, and a change applied to any rights gives what its kind
// says.
#include "fuzz_check.hpp"
#include "store/mailboxes/acl.hpp"
#include "store/mailboxes/mailbox.hpp"

#include <string>

using namespace mirvak;
using store::Rights;

namespace {

void paths(std::string_view text) {
  const bool name_ok = store::validate_mailbox_name(text).has_value();
  const bool path_ok = store::validate_mailbox_path(text).has_value();
  if (name_ok) FUZZ_CHECK(path_ok);
  const auto ancestors = store::ancestors(text);
  const auto parent = store::parent_of(text);
  FUZZ_CHECK(parent.has_value() == !ancestors.empty());
  if (parent) FUZZ_CHECK(*parent == ancestors.back());
  const std::string_view leaf = store::leaf(text);
  FUZZ_CHECK(leaf.find(store::kMailboxDelimiter) == std::string_view::npos);
  FUZZ_CHECK(text.ends_with(leaf));
  if (path_ok) {
    FUZZ_CHECK(store::validate_mailbox_name(leaf).has_value());
    for (const std::string& a : ancestors) FUZZ_CHECK(store::validate_mailbox_path(a).has_value());
  }
  const std::string canonical = store::canonical_mailbox_path(text);
  FUZZ_CHECK(store::canonical_mailbox_path(canonical) == canonical);
  FUZZ_CHECK(store::is_inbox(text) == (canonical == store::kInbox));
  if (auto role = store::role_for_name(text)) {
    FUZZ_CHECK(*role == "inbox" || store::special_use_attribute(*role).has_value());
  }
}

void rights(std::string_view text) {
  const Rights lenient = Rights::parse_lenient(text);
  FUZZ_CHECK(Rights::parse_strict(lenient.to_stored()) == lenient);
  // The displayed form adds c and d, which stand for two rights each.
  FUZZ_CHECK(Rights::parse_strict(lenient.to_letters())->contains(lenient));
  if (auto strict = Rights::parse_strict(text)) {
    FUZZ_CHECK(*strict == lenient);
  } else {
    FUZZ_CHECK(!strict.error().message().empty());
  }

  auto change = store::AclChange::parse(text);
  if (!change) return;
  for (std::uint16_t bits : {std::uint16_t{0}, std::uint16_t{0x2A5}, Rights::kAll}) {
    const Rights current(bits);
    const Rights after = change->apply(current);
    switch (change->kind) {
      case store::AclChange::Kind::Add:
        FUZZ_CHECK(after.contains(current) && after.contains(change->rights));
        break;
      case store::AclChange::Kind::Remove:
        FUZZ_CHECK(current.contains(after) && (after & change->rights).empty());
        break;
      case store::AclChange::Kind::Replace:
        FUZZ_CHECK(after == change->rights);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  paths(text);
  rights(text);
  return 0;
}
