#include "dns/custom.hpp"

#include "core/bytes.hpp"
#include "core/env.hpp"
#include "core/unicode.hpp"

namespace mirvak::dns {

std::string Refusal::message() const {
  if (kind == Kind::UnsupportedType)
    return "record type " + text + " cannot be set here; allowed: A, AAAA, CNAME, TXT, MX, SRV, TLSA, CAA";
  return text;
}

namespace custom {

namespace {

Refusal shape(std::string text) { return Refusal{Refusal::Kind::BadValue, std::move(text)}; }
Refusal field(std::string_view value, std::string_view what) {
  return Refusal{Refusal::Kind::BadValue, core::env::debug_quote(value) + " is not a valid " + std::string(what)};
}

template <class T>
std::optional<T> decimal(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(v);
}

// The text split at its first White_Space character: before and after it.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = core::decode_utf8_one(s.substr(i));
    if (d.valid && core::is_white_space(d.code_point)) return std::pair{s.substr(0, i), s.substr(i + d.length)};
    i += d.length;
  }
  return std::nullopt;
}

std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

}  // namespace

std::expected<Rdata, Refusal> parse_rdata(std::string_view type, std::string_view raw) {
  const std::string_view v = core::trim_white_space(raw);
  if (type == "A") {
    auto a = Ipv4::parse(v);
    if (!a) return std::unexpected(field(raw, "IPv4 address"));
    return Rdata::A{*a};
  }
  if (type == "AAAA") {
    auto a = Ipv6::parse(v);
    if (!a || v.find('%') != std::string_view::npos) return std::unexpected(field(raw, "IPv6 address"));
    return Rdata::Aaaa{*a};
  }
  if (type == "MX") {
    auto parts = split_once(v);
    if (!parts) return std::unexpected(shape("an MX value is `<preference> <hostname>`"));
    auto pref = decimal<std::uint16_t>(parts->first);
    if (!pref) return std::unexpected(field(raw, "MX preference"));
    return Rdata::Mx{*pref, Name::make(core::trim_white_space(parts->second))};
  }
  if (type == "TXT") return Rdata::Txt{unquote(v)};
  if (type == "CNAME") return Rdata::Cname{Name::make(v)};
  if (type == "SRV") {
    const auto p = core::split_white_space(v);
    if (p.size() != 4) return std::unexpected(shape("an SRV value is `<priority> <weight> <port> <target>`"));
    auto pr = decimal<std::uint16_t>(p[0]);
    if (!pr) return std::unexpected(field(raw, "SRV priority"));
    auto w = decimal<std::uint16_t>(p[1]);
    if (!w) return std::unexpected(field(raw, "SRV weight"));
    auto port = decimal<std::uint16_t>(p[2]);
    if (!port) return std::unexpected(field(raw, "SRV port"));
    return Rdata::Srv{*pr, *w, *port, Name::make(p[3])};
  }
  if (type == "CAA") {
    std::vector<std::string_view> pieces;
    std::string_view rest = v;
    while (pieces.size() < 2) {
      auto s = split_once(rest);
      if (!s) break;
      pieces.push_back(s->first);
      rest = s->second;
    }
    pieces.push_back(rest);
    if (pieces.size() != 3)
      return std::unexpected(shape("a CAA value is `<flags> <tag> <value>`, e.g. `0 issue \"letsencrypt.org\"`"));
    for (auto& piece : pieces) piece = core::trim_white_space(piece);
    auto flags = decimal<std::uint8_t>(pieces[0]);
    if (!flags) return std::unexpected(field(raw, "CAA flags"));
    std::string tag(pieces[1]);
    for (char& c : tag)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = !tag.empty() && tag.size() <= 255;
    for (char c : tag) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (!ok) return std::unexpected(shape("a CAA tag is 1-255 ASCII letters/digits (issue, issuewild, iodef)"));
    return Rdata::Caa{*flags, std::move(tag), unquote(pieces[2])};
  }
  if (type == "TLSA") {
    const auto p = core::split_white_space(v);
    if (p.size() != 4) return std::unexpected(shape("a TLSA value is `<usage> <selector> <matching-type> <hex>`"));
    auto data = core::hex_decode(p[3]);
    if (!data) return std::unexpected(field(raw, "TLSA hex data"));
    auto usage = decimal<std::uint8_t>(p[0]);
    if (!usage) return std::unexpected(field(raw, "TLSA usage"));
    auto sel = decimal<std::uint8_t>(p[1]);
    if (!sel) return std::unexpected(field(raw, "TLSA selector"));
    auto m = decimal<std::uint8_t>(p[2]);
    if (!m) return std::unexpected(field(raw, "TLSA matching type"));
    return Rdata::Tlsa{*usage, *sel, *m, std::move(*data)};
  }
  return std::unexpected(Refusal{Refusal::Kind::UnsupportedType, std::string(type)});
}

std::expected<std::vector<Rdata>, Refusal> parse_values(std::string_view rtype, const std::vector<std::string>& values) {
  std::string type(core::trim_white_space(rtype));
  for (char& c : type)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::vector<Rdata> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto r = parse_rdata(type, v);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Zone merge(const Zone& zone, const std::vector<CustomRrset>& sets) {
  Zone out = zone;
  for (const auto& s : sets)
    for (const auto& d : s.rdata) out.push(s.name, s.ttl, d);
  return out;
}

}  // namespace custom
}  // namespace mirvak::dns
