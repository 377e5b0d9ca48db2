#include "admin/dnsaudit/dnsaudit.hpp"

#include "core/text.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "kv/transaction.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::admin::dnsaudit {

ZoneChange change(Actor actor, std::string action, std::string name, std::string rtype,
                  std::vector<std::string> before, std::vector<std::string> after) {
  ZoneChange c;
  const auto now = core::now_ms();
  c.at_millis = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  c.actor = std::move(actor);
  c.action = std::move(action);
  c.name = std::move(name);
  core::ascii_upper_in_place(rtype);
  c.rtype = std::move(rtype);
  c.before = std::move(before);
  c.after = std::move(after);
  return c;
}

namespace {
// Values too long to keep beside each other in one entry, summed up.
std::vector<std::string> summary(const std::vector<std::string>& values) {
  std::string all;
  for (const auto& v : values) all += v + '\0';
  return {std::to_string(values.size()) + " value(s), " + std::to_string(all.size() - values.size()) +
          " octets, sha256 " + core::hex_encode(core::sha256(all))};
}
}  // namespace

void record(kv::Transaction& tr, std::string_view tenant, std::string_view domain, const ZoneChange& entry) {
  const std::string bytes = core::random_bytes(4);
  std::uint32_t sequence = 0;
  for (unsigned char b : bytes) sequence = (sequence << 8) | b;
  std::string encoded = entry.encode();
  // An entry must fit one value of the store: the values before a change
  // of a large set, and then those after it, are summed up when it would not.
  if (encoded.size() > kv::kMaxValueBytes) {
    ZoneChange shorter = entry;
    shorter.before = summary(entry.before);
    encoded = shorter.encode();
    if (encoded.size() > kv::kMaxValueBytes) {
      shorter.after = summary(entry.after);
      encoded = shorter.encode();
    }
  }
  tr.set(store::Keyspace::dns_audit(tenant, domain, entry.at_millis, sequence), encoded);
}

}  // namespace mirvak::admin::dnsaudit
