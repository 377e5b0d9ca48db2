// Operator-defined record sets: their value texts parsed into record data,
// and parsed sets appended to a generated zone. Keeping such sets apart from
// the records the platform maintains is the control plane's validation, before
// a set is stored.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "dns/model.hpp"

namespace mirvak::dns {

struct CustomRrset {
  Name name;
  std::string rtype;
  std::vector<Rdata> rdata;
  std::uint32_t ttl = 0;
};

struct Refusal {
  enum class Kind { UnsupportedType, BadValue };
  Kind kind = Kind::BadValue;
  std::string text;  // the type text, or the complete message
  // "record type X cannot be set here; allowed: A, AAAA, ..." or the message.
  std::string message() const;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

namespace custom {
std::expected<std::vector<Rdata>, Refusal> parse_values(std::string_view rtype, const std::vector<std::string>& values);
std::expected<Rdata, Refusal> parse_rdata(std::string_view rtype, std::string_view value);
Zone merge(const Zone& zone, const std::vector<CustomRrset>& sets);
}  // namespace custom

}  // namespace mirvak::dns
