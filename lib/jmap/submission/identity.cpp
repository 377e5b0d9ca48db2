// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/text.hpp"
#include "jmap/submission/methods.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace mirvak::jmap {

namespace json = boost::json;
using boost::asio::awaitable;

awaitable<std::vector<std::string>> owned_addresses(std::string address,
                                                    std::optional<admin::ProvisionRegistry> registry) {
  std::vector<std::string> out{core::ascii_lower(address)};
  // Without a registry there are no aliases to add and no domain to check, so the account's own
  // address is returned unchecked.
  if (!registry) co_return out;
  auto record = co_await registry->account_by_address(address);
  if (!record || !*record) co_return out;
  for (const auto& alias : (*record)->aliases) {
    std::string a = core::ascii_lower(alias);
    // Lower-casing comes before the comparison, so aliases that differ in ASCII case alone
    // collapse into one, and an alias equal to the account's address is not added again.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  // One read of the domain index per domain named.
  std::vector<std::pair<std::string, bool>> held;
  std::vector<std::string> sendable;
  for (auto& a : out) {
    const auto at = a.rfind('@');
    // The last "@" starts the domain, so one inside a quoted local part does no harm; an address
    // without "@" is looked up under an empty domain.
    const std::string domain = at == std::string::npos ? std::string() : a.substr(at + 1);
    auto known = std::find_if(held.begin(), held.end(), [&](const auto& d) { return d.first == domain; });
    if (known == held.end()) {
      auto standing = co_await registry->domain_standing((*record)->tenant_id, domain);
      if (!standing) co_return out;
      held.emplace_back(domain, *standing == admin::DomainStanding::Held);
      known = held.end() - 1;
    }
    if (known->second) sendable.push_back(std::move(a));
  }
  co_return sendable;
}

namespace {
// FNV-1a in form, with the multiplier 0x1000000001B3, as 16 hex digits.
std::string hash_hex(std::string_view bytes) {
  // Identity ids and states that clients hold come from this loop, so a change to the constants or
  // to the order of its two steps invalidates them. The multiplication wraps modulo 2^64.
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x1000000001B3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Sixteen steps from the top four bits down keep leading zeros, so the text has a fixed length.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 0x0f]);
  return out;
}
}  // namespace

// The bytes are hashed as given, so callers pass the lower-cased form from owned_addresses;
// another case would give another id.
std::string identity_id(std::string_view address) { return "I" + hash_hex(address); }

std::string identity_state(const std::vector<std::string>& owned) {
  std::string all;
  for (const auto& a : owned) {
    all += a;
    // The terminator keeps address boundaries in the digest: without it "ab", "c" and "a", "bc"
    // would hash alike.
    all.push_back('\0');
  }
  return "D" + hash_hex(all);
}

json::value identity_object(std::string_view address) {
  json::object o;
  o["bcc"] = nullptr;
  o["email"] = address;
  o["htmlSignature"] = "";
  o["id"] = identity_id(address);
  o["mayDelete"] = false;
  o["name"] = "";
  o["replyTo"] = nullptr;
  o["textSignature"] = "";
  return o;
}

awaitable<json::value> identity_get(const CallContext& ctx, json::value arguments) {
  const BoundAccount& bound = *ctx.account;
  const auto owned = co_await owned_addresses(bound.account, ctx.state.registry);
  std::vector<json::value> all;
  for (const auto& a : owned) all.push_back(identity_object(a));
  json::array list, not_found;
  const json::value* ids = arguments.is_object() ? arguments.get_object().if_contains("ids") : nullptr;
  // An absent or null "ids" lists every identity, while an empty array lists none.
  if (ids && ids->is_array()) {
    for (const auto& id : ids->get_array()) {
      // An entry that is not a string is passed over and does not appear in notFound.
      if (!id.is_string()) continue;
      auto hit = std::find_if(all.begin(), all.end(),
                              [&](const json::value& o) { return o.get_object().at("id") == id; });
      if (hit != all.end())
        list.push_back(*hit);
      else
        not_found.push_back(id);
    }
  } else {
    for (auto& o : all) list.push_back(std::move(o));
  }
  json::object out;
  out["accountId"] = bound.account_id;
  out["list"] = std::move(list);
  out["notFound"] = std::move(not_found);
  // Digested from the same address list the objects were built from, so state and list agree.
  out["state"] = identity_state(owned);
  co_return out;
}

}  // namespace mirvak::jmap
