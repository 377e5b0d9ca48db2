/*
 * Reads, checks, derives, prints and writes a deployment plan. Plan::from_json takes the text in
 * and checks its shape and its words; validate then judges the values and returns the problems as
 * sentences. derive computes listeners, units, secrets and the host layout from the answers alone,
 * and validate compares a stored `derived` section with a fresh one, so even a reworded string in
 * derive affects plans already written. render prints the answers, the derived layout and the
 * advisories, and to_json writes the field names the readers expect.
 */
#include "quorvel/plan.hpp"

#include "quorvel/writers.hpp"

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "quorvel/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace mirvak::quorvel::plan {

namespace {

// These tables hold the one spelling of each enum value, used by both the JSON readers and the
// writer. A new enumerator needs its entry here: without it the value is written as an empty word
// and cannot be read back. The order is also the order in which error messages list the choices.
constexpr std::array<std::pair<Role, std::string_view>, 6> kRoles{{{Role::Edge, "edge"},
                                                                    {Role::Cell, "cell"},
                                                                    {Role::Fdb, "fdb"},
                                                                    {Role::Blob, "blob"},
                                                                    {Role::Obs, "obs"},
                                                                    {Role::Backup, "backup"}}};
constexpr std::array<std::pair<Preset, std::string_view>, 3> kPresets{
    {{Preset::Solo, "solo"}, {Preset::Small, "small"}, {Preset::Standard, "standard"}}};
constexpr std::array<std::pair<DnsMode, std::string_view>, 2> kDnsModes{
    {{DnsMode::MirvakHosted, "mirvak-hosted"}, {DnsMode::External, "external"}}};
constexpr std::array<std::pair<Store, std::string_view>, 2> kStores{
    {{Store::Foundationdb, "foundationdb"}, {Store::Embedded, "embedded"}}};
constexpr std::array<std::pair<Blobs, std::string_view>, 2> kBlobs{{{Blobs::Minio, "minio"}, {Blobs::Files, "files"}}};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Table>
std::string expected_words(const Table& table) {
  std::string out;
  if (table.size() == 1) return "`" + std::string(table[0].second) + "`";
  if (table.size() == 2)
    return "`" + std::string(table[0].second) + "` or `" + std::string(table[1].second) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(table[i].second) + "`";
  }
  return out;
}

// Matches the word exactly, so "Solo" is not "solo". `out` is assigned only on a match and keeps
// its old value on an error.
template <class E, class Table>
std::expected<void, core::JsonError> read_word(core::JsonValue v, E& out, const Table& table) {
  if (!v.is_string()) return std::unexpected(core::json_invalid_type(v, expected_words(table)));
  const std::string_view s = v.as_string();
  for (const auto& [e, word] : table) {
    if (word == s) {
      out = e;
      return {};
    }
  }
  // Plan::from_json searches the finished message for "unknown variant", so this wording cannot
  // change on its own.
  return std::unexpected(
      core::json_error_at(v, "unknown variant `" + excerpt(s, 200) + "`, expected " + expected_words(table)));
}

// The result points at a string literal in the table and stays valid for the whole run, which is
// why the name functions can hand out views. A value without an entry gives an empty view.
template <class E, class Table>
std::string_view word_of(E e, const Table& table) {
  for (const auto& [x, word] : table)
    if (x == e) return word;
  return "";
}

bool has_role(const std::vector<Role>& roles, Role r) {
  return std::find(roles.begin(), roles.end(), r) != roles.end();
}

// Plain ranges instead of the <cctype> calls keep the locale out of it, and a byte above 0x7F is
// refused whether char is signed or not.
bool is_lower_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Asks whether ssh would be given the same destination twice. A missing port counts as 22 and
// ASCII case is ignored, so "Mail.example.com" without a port equals "mail.example.com" on port
// 22. It compares spelling only and resolves no names.
bool same_machine(const HostSpec& a, const HostSpec& b) {
  if (a.ssh_port.value_or(22) != b.ssh_port.value_or(22) || a.address.size() != b.address.size()) return false;
  for (std::size_t i = 0; i < a.address.size(); ++i) {
    char x = a.address[i], y = b.address[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The cast matters where char is signed: the byte 0xC3 of a UTF-8 letter would be negative there
// and pass for a value below 0x20.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Looks at whole segments, so "/srv/../x" is caught and "/srv/a..b" is not. After a trailing
// slash, start equals path.size(); substr allows that and gives an empty segment, which ends the
// search.
bool has_dot_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// A login name as the portable user-name set has it: letters, digits, ".",
// "_" and "-", not beginning with "-". It travels into ssh's destination
// word, so nothing in it may read as an option or as shell syntax.
bool login_name_ok(std::string_view s) {
  if (s.empty() || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::string_view role_name(Role r) noexcept { return word_of(r, kRoles); }
std::string_view preset_name(Preset p) noexcept { return word_of(p, kPresets); }
std::string_view dns_mode_name(DnsMode m) noexcept { return word_of(m, kDnsModes); }
std::string_view store_name(Store s) noexcept { return word_of(s, kStores); }
std::string_view blobs_name(Blobs b) noexcept { return word_of(b, kBlobs); }

// ---- JSON readers ---------------------------------------------------------------

std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Role& out) {
  return read_word(v, out, kRoles);
}
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Preset& out) {
  return read_word(v, out, kPresets);
}
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, DnsMode& out) {
  return read_word(v, out, kDnsModes);
}

std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Store& out) {
  return read_word(v, out, kStores);
}
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Blobs& out) {
  return read_word(v, out, kBlobs);
}

// The field names must stay the same as those to_json writes. The three optional ones are those
// to_json leaves out when they are unset, so a host written without a port is read back without
// one; the default of 22 is applied where the port is used.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, HostSpec& h) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct HostSpec"));
  core::JsonFields f(v);
  f.deny_unknown();
  f.required("name", h.name);
  f.required("address", h.address);
  f.required("ssh_user", h.ssh_user);
  f.optional("ssh_key_file", h.ssh_key_file);
  f.optional("ssh_port", h.ssh_port);
  f.required("roles", h.roles);
  f.optional("data_disks", h.data_disks);
  return f.finish();
}

std::expected<void, core::JsonError> read_json_value(core::JsonValue v, SecretRef& s) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct SecretRef"));
  core::JsonFields f(v);
  f.deny_unknown();
  f.required("name", s.name);
  f.required("path", s.path);
  f.required("minted", s.minted);
  return f.finish();
}

std::expected<void, core::JsonError> read_json_value(core::JsonValue v, HostLayout& l) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct HostLayout"));
  core::JsonFields f(v);
  f.deny_unknown();
  f.required("name", l.name);
  f.required("address", l.address);
  f.required("roles", l.roles);
  f.required("ansible_groups", l.ansible_groups);
  f.required("runs", l.runs);
  return f.finish();
}

// host_layout is optional because to_json leaves it out when it is empty, as it is for the solo
// preset, where derive adds no hosts.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Derived& d) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct Derived"));
  core::JsonFields f(v);
  f.deny_unknown();
  f.required("listeners", d.listeners);
  f.required("units", d.units);
  f.required("secrets", d.secrets);
  f.optional("host_layout", d.host_layout);
  return f.finish();
}

// Success here means that the text has the right shape and known words, not that the plan makes
// sense: domains, addresses and the mix of hosts are judged by validate, which has to be called
// separately. `derived` may be missing, and validate then has nothing to compare.
std::expected<void, core::JsonError> read_json_value(core::JsonValue v, Plan& p) {
  if (!v.is_object()) return std::unexpected(core::json_invalid_type(v, "struct Plan"));
  core::JsonFields f(v);
  f.deny_unknown();
  f.required("plan_version", p.plan_version);
  f.required("preset", p.preset);
  f.required("mail_domain", p.mail_domain);
  f.required("mail_hostname", p.mail_hostname);
  f.required("ehlo_name", p.ehlo_name);
  f.required("acme_contact", p.acme_contact);
  f.required("dns_mode", p.dns_mode);
  f.required("admin_address", p.admin_address);
  f.required("data_root", p.data_root);
  f.optional("store", p.store);
  f.optional("blobs", p.blobs);
  f.optional("public_ipv4", p.public_ipv4);
  f.optional("hosts", p.hosts);
  f.optional("derived", p.derived);
  return f.finish();
}

std::expected<Plan, std::string> Plan::from_json(std::string_view text) {
  auto read = core::from_json<Plan>(text);
  if (read) return std::move(*read);
  const std::string parser = read.error().message();
  // Recognised by the parser's text, because there is no separate error code for it here. An
  // unknown word such as "multi-cell" brings up this explanation; other errors fall through to the
  // general message.
  if (contains(parser, "unknown variant") && contains(parser, "multi")) {
    return std::unexpected(
        "this file asks for a multi-cell preset, which arrives with P3 of the packaging plan (the join flow: "
        "cell-feed CA, cell registration, domain bindings, recipient digests, MX tiers). This build installs "
        "solo, small and standard.\n(parser: " +
        parser + ")");
  }
  return std::unexpected("this file is not a valid quorvel plan: " + parser +
                         "\n(unknown fields are refused on purpose — a typo'd key silently ignored is a setting "
                         "you believe is in force and is not)");
}

// ---- JSON writer ----------------------------------------------------------------

namespace {

void write_roles(core::JsonWriter& w, const std::vector<Role>& roles) {
  w.begin_array();
  for (Role r : roles) w.string(role_name(r));
  w.end_array();
}

}  // namespace

// Members go out in a fixed order, and unset ones are left out instead of being written as null.
// Each begin_object and begin_array needs its matching end on every path, which is why the
// conditional parts open and close inside one block.
std::string Plan::to_json() const {
  core::JsonWriter w(core::JsonWriter::Style::Pretty);
  w.begin_object();
  w.member("plan_version", plan_version);
  w.member("preset", preset_name(preset));
  w.member("mail_domain", mail_domain);
  w.member("mail_hostname", mail_hostname);
  w.member("ehlo_name", ehlo_name);
  w.member("acme_contact", acme_contact);
  w.member("dns_mode", dns_mode_name(dns_mode));
  w.member("admin_address", admin_address);
  w.member("data_root", data_root);
  if (store) w.member("store", store_name(*store));
  if (blobs) w.member("blobs", blobs_name(*blobs));
  if (public_ipv4) w.member("public_ipv4", *public_ipv4);
  // Leaving out an empty list keeps the key away from plans that have no hosts, among them those
  // of version 1, where the field did not exist yet.
  if (!hosts.empty()) {
    w.key("hosts").begin_array();
    for (const HostSpec& h : hosts) {
      w.begin_object();
      w.member("name", h.name);
      w.member("address", h.address);
      w.member("ssh_user", h.ssh_user);
      if (h.ssh_key_file) w.member("ssh_key_file", *h.ssh_key_file);
      if (h.ssh_port) w.member("ssh_port", *h.ssh_port);
      w.key("roles");
      write_roles(w, h.roles);
      if (h.data_disks) w.member("data_disks", *h.data_disks);
      w.end_object();
    }
    w.end_array();
  }
  // Writes the section as it is stored and does not call derive. Whoever changes an answer must
  // also refresh or drop `derived`, or validate will report that the two disagree.
  if (derived) {
    const Derived& d = *derived;
    w.key("derived").begin_object();
    w.member("listeners", d.listeners);
    w.member("units", d.units);
    w.key("secrets").begin_array();
    for (const SecretRef& s : d.secrets) {
      w.begin_object();
      w.member("name", s.name);
      w.member("path", s.path);
      w.member("minted", s.minted);
      w.end_object();
    }
    w.end_array();
    if (!d.host_layout.empty()) {
      w.key("host_layout").begin_array();
      for (const HostLayout& l : d.host_layout) {
        w.begin_object();
        w.member("name", l.name);
        w.member("address", l.address);
        w.key("roles");
        write_roles(w, l.roles);
        w.member("ansible_groups", l.ansible_groups);
        w.member("runs", l.runs);
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

// ---- single-value checks ----------------------------------------------------------

std::optional<std::string> hostname_ok(std::string_view s) {
  if (s.empty()) return "empty";
  if (contains(s, "://") || contains(s, "/")) return "looks like a URL — give the bare name (example.com, no scheme)";
  if (contains(s, "@")) return "looks like a mail address — give the bare domain name";
  if (!contains(s, ".")) return "has no dot — a public mail domain needs at least two labels";
  if (s.size() > 253) return "longer than DNS allows (253 octets)";
  // Walks the labels between dots; the last one runs to the end of the text. For "example.com."
  // the final start equals the length, so the last label is empty and the trailing dot is refused.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return "has an empty label (doubled or trailing dot)";
    if (label.size() > 63) return "label " + quorvel::quoted(label) + " is longer than DNS allows (63)";
    if (label.front() == '-' || label.back() == '-')
      return "label " + quorvel::quoted(label) + " starts or ends with a hyphen";
    // Taking lowercase only also means that one name has one spelling, so validate can compare the
    // admin address's domain with mail_domain byte by byte.
    if (!std::all_of(label.begin(), label.end(), is_lower_ldh))
      return "label " + quorvel::quoted(label) +
             " has characters outside a-z, 0-9 and hyphen (use lowercase; IDN goes in as punycode)";
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::nullopt;
}

std::optional<std::string> address_ok(std::string_view s) {
  const std::size_t at = s.find('@');
  if (at == std::string_view::npos) return "has no @";
  if (at == 0) return "empty local part";
  if (s.find('@', at + 1) != std::string_view::npos) return "more than one @";
  // A contact address travels into generated files and onto terminals.
  const std::string_view local = s.substr(0, at);
  // Goes through whole code points because has_control sees single bytes below 0x20 and 0x7F only.
  // U+0085, for example, is C2 85 in UTF-8, and neither byte would be noticed there. The loop
  // depends on d.length being at least 1, for an invalid byte too.
  for (std::size_t i = 0; i < local.size();) {
    const core::Utf8Decoded d = core::decode_utf8_one(local.substr(i));
    if (d.valid && core::is_control(d.code_point)) return "the local part holds a control character";
    i += d.length;
  }
  if (has_control(local)) return "the local part holds a control character";
  // The domain half follows the same rules as the plan's other names, so "ann@localhost" is
  // refused with "domain half: has no dot" and the rest of that reason.
  if (auto r = hostname_ok(s.substr(at + 1))) return "domain half: " + *r;
  return std::nullopt;
}

std::optional<std::string> host_name_ok(std::string_view s) {
  if (s.empty()) return "empty";
  if (s.size() > 63) return "longer than a DNS label (63)";
  if (s.front() == '-' || s.back() == '-') return "starts or ends with a hyphen";
  // A dot is not in the set, so a full domain name is refused here; the name is used as an
  // inventory hostname, while the address to dial is a field of its own.
  if (!std::all_of(s.begin(), s.end(), is_lower_ldh)) return "one lowercase label: a-z, 0-9 and hyphen only (fdb-1, edge)";
  return std::nullopt;
}

std::optional<std::string> ssh_address_ok(std::string_view s) {
  if (s.empty()) return "empty";
  if (contains(s, "@")) return "carries a user@ — the user goes in ssh_user";
  if (contains(s, "://") || contains(s, "/")) return "looks like a URL — give the bare address";
  if (has_white_space(s)) return "contains whitespace";
  // ssh is given the address in its destination word: a leading "-" would
  // read as one of its options.
  if (s.front() == '-' || has_control(s)) return "begins with \"-\" or holds a control character — not an address ssh can dial";
  if (contains(s, ":")) {
    const std::string text(s);
    unsigned char buf[16];
    if (text.find('\0') != std::string::npos || inet_pton(AF_INET6, text.c_str(), buf) != 1)
      return "carries a colon but is not an IPv6 address — the SSH port goes in ssh_port, not in the address";
  }
  // The address is dialled by ssh and written into the generated inventory:
  // a host name or an IP literal carries nothing else.
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_' || c == ':'))
      return "holds " + quorvel::quoted(std::string_view(&c, 1)) +
             " — a host name or an IP address is ASCII letters, digits and . - _ (: in IPv6) only";
  return std::nullopt;
}

std::optional<std::string> ssh_user_ok(std::string_view s) {
  if (!login_name_ok(s)) return "is not a single login name (letters, digits, \".\", \"_\" and \"-\"; no spaces)";
  return std::nullopt;
}

std::optional<std::string> ssh_key_file_ok(std::string_view k) {
  // The reasons here and in the next two checks start with a verb, because validate puts the field
  // name and the quoted value in front. "~/" is accepted, but "~ann/key" is not. Whether the key
  // file exists is not looked at.
  if (k.empty() || (k.front() != '/' && !k.starts_with("~/")))
    return "is relative — the installer may run from any directory, so a relative key path resolves to luck. Use an "
           "absolute path or ~/…";
  if (has_white_space(k) || has_control(k))
    return "holds white space or a control character — it is written into the generated inventory and given to ssh "
           "as one word, so it must be one plain path.";
  // The inventory writer's own rule is asked last, so a path that it could not write is reported
  // with the plan and not later when the inventory is generated.
  if (auto r = writers::inventory_value_problem(k)) return *r + ".";
  return std::nullopt;
}

std::optional<std::string> public_ipv4_ok(std::string_view s) {
  const std::string text(s);
  in_addr a{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &a) != 1)
    return std::string("is not an IPv4 address in dotted form (such as 203.0.113.25)");
  const std::uint32_t v = ntohl(a.s_addr);
  const std::uint32_t top = v >> 24;
  if (top == 0 || top == 127 || (v >> 16) == 0xa9fe || top >= 224)
    return std::string(
        "is not an address the world can reach (unspecified, loopback, link-local, multicast or reserved) — the "
        "DNS records carry it, so it must be the address other mail servers connect to");
  return std::nullopt;
}

std::optional<std::string> data_root_ok(std::string_view d) {
  // The value is judged as text only; nothing on this machine is touched. White space and ".."
  // come before the loop over single characters so that they get a sentence of their own.
  if (d.empty() || d.front() != '/')
    return "is not an absolute path — systemd units and backup destinations are written from it verbatim.";
  if (has_white_space(d) || has_control(d) || has_dot_dot_segment(d))
    return "holds white space, a control character or a \"..\" segment — systemd units and backup destinations are "
           "written from it verbatim, so it must be one plain absolute path.";
  // The install writes it into units, environment files and the backup's
  // unit line: the characters none of them treat specially.
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("/._-+:,=@").find(c) != std::string_view::npos))
      return "holds " + quorvel::quoted(std::string_view(&c, 1)) +
             " — systemd units, environment files and the backup's unit line are written from it, so it is letters, "
             "digits and / . _ - + : , = @ only.";
  return std::nullopt;
}

// ---- derivation ------------------------------------------------------------------

std::vector<std::string> ansible_groups_for(Preset preset, const std::vector<Role>& roles) {
  // The order of the names counts, because the list becomes part of the derived section, which
  // validate compares with the stored one. Solo has no inventory and so gets no groups.
  std::vector<std::string> g;
  const auto has = [&](Role r) { return has_role(roles, r); };
  switch (preset) {
    case Preset::Solo: return g;
    case Preset::Small:
      if (has(Role::Edge) || has(Role::Cell)) g.emplace_back("edges");
      // One small-preset host carries the whole cell, so this single role puts it into three
      // groups. Roles [edge, cell, obs] give edges, fdb, compute, blob, observability.
      if (has(Role::Cell)) {
        g.emplace_back("fdb");
        g.emplace_back("compute");
        g.emplace_back("blob");
      }
      break;
    case Preset::Standard:
      if (has(Role::Edge)) {
        g.emplace_back("edges");
        g.emplace_back("compute");
      }
      // An edge is already in compute, being a frontend of the cell too. The search keeps a host
      // with roles [edge, cell] from being listed there twice.
      if (has(Role::Cell) && std::find(g.begin(), g.end(), "compute") == g.end()) g.emplace_back("compute");
      if (has(Role::Fdb)) g.emplace_back("fdb");
      if (has(Role::Blob)) g.emplace_back("blob");
      break;
  }
  if (has(Role::Obs)) g.emplace_back("observability");
  if (has(Role::Backup)) g.emplace_back("backup");
  return g;
}

std::string runs_sentence(Preset preset, const std::vector<Role>& roles) {
  // Views are enough here, as the pieces are all string literals. The sentence ends up in
  // host_layout, so changing a word of it makes a stored derived section differ from a fresh one.
  std::vector<std::string_view> pieces;
  const auto has = [&](Role r) { return has_role(roles, r); };
  if (preset == Preset::Standard) {
    if (has(Role::Edge)) pieces.push_back("public hardening + Caddy + a mirvakd frontend of the cell");
    // The edge piece already names a frontend, so a host with both roles gets that piece alone.
    // Roles [fdb, blob] give "a FoundationDB node; MinIO (the blob store)".
    if (has(Role::Cell) && !has(Role::Edge)) pieces.push_back("an internal mirvakd frontend (private network)");
    if (has(Role::Fdb)) pieces.push_back("a FoundationDB node");
    if (has(Role::Blob)) pieces.push_back("MinIO (the blob store)");
  } else if (preset == Preset::Small) {
    if (has(Role::Cell))
      pieces.push_back("the whole mail cell: FoundationDB, MinIO, NATS, mirvakd, Caddy, ufw/fail2ban hardening");
    else if (has(Role::Edge))
      pieces.push_back("hardening + Caddy");
  }
  if (has(Role::Obs)) pieces.push_back("observability (Prometheus/Grafana — see the payload note)");
  if (has(Role::Backup)) pieces.push_back("backup destination (recorded; no play provisions it yet)");
  if (pieces.empty()) return "nothing (no roles?)";
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += "; ";
    out += pieces[i];
  }
  return out;
}

// Depends on the answers alone and reads neither the clock nor the machine, since validate needs
// the same answers to give the same result. It does not expect a valid plan either: validate calls
// it even after it has found problems.
Derived Plan::derive() const {
  Derived d;
  auto& l = d.listeners;
  l["smtp"] = "0.0.0.0:25";
  l["submission"] = "0.0.0.0:587";
  l["submissions"] = "0.0.0.0:465";
  l["imaps"] = "0.0.0.0:993";
  l["pop3s"] = "0.0.0.0:995";
  l["jmap_http"] = "127.0.0.1:8080";
  const std::string dir(kConfigDir);
  switch (preset) {
    case Preset::Solo: {
      l["managesieve"] = "0.0.0.0:4190";
      l["imap"] = "127.0.0.1:143";
      l["pop3"] = "127.0.0.1:1110";
      l["metrics"] = "127.0.0.1:9464";
      // Both choices are settled once here and decide below which listener, units and secrets
      // appear, so that those lists cannot disagree with each other.
      const bool cluster = store_or_default() == Store::Foundationdb;
      const bool minio = blobs_or_default() == Blobs::Minio;
      if (minio) l["minio_s3"] = "127.0.0.1:9000";
      if (cluster) d.units.emplace_back("foundationdb.service");
      if (minio) d.units.emplace_back("quorvel-minio.service");
      d.units.emplace_back("mirvakd.service");
      // The service manager holds each listener's socket in a unit of its own, with their holder.
      for (const auto& [name, unit] : std::initializer_list<std::pair<const char*, const char*>>{
               {"smtp", "mirvakd-smtp.socket"},           {"submission", "mirvakd-submission.socket"},
               {"submissions", "mirvakd-submissions.socket"}, {"imap", "mirvakd-imap.socket"},
               {"imaps", "mirvakd-imaps.socket"},         {"pop3", "mirvakd-pop3.socket"},
               {"pop3s", "mirvakd-pop3s.socket"},         {"managesieve", "mirvakd-managesieve.socket"},
               {"jmap_http", "mirvakd-jmap.socket"},      {"metrics", "mirvakd-metrics.socket"}})
        if (l.count(name)) d.units.emplace_back(unit);
      // validate removes this unit and the socket units when it compares with a plan of the
      // earlier form. A further unit added for the server would have to be considered there as
      // well. MinIO's listener has no socket unit, since mirvakd does not serve it.
      d.units.emplace_back("mirvakd-sockets.service");
      // The backup units belong to FoundationDB. With the embedded store there is no such backup,
      // and render tells the reader to copy the data directory instead.
      if (cluster)
        for (const char* u : {"quorvel-backup-agent.service", "quorvel-backup-retention.service",
                              "quorvel-backup-retention.timer"})
          d.units.emplace_back(u);
      const std::string minted = "minted on the target at install; never in this file";
      if (minio) d.secrets.push_back({"MinIO root credential", dir + "/minio.env", minted});
      // A vector and not a bare initializer list, whose elements are const: here each entry can be
      // moved out. The loop keeps the temporary vector alive until it ends.
      for (SecretRef& s : std::vector<SecretRef>{
          {"admin API client credential", dir + "/admin.env", minted},
          {"DKIM signing key (RSA 2048)", dir + "/dkim.pem", minted},
          {"TLS key + certificate", dir + "/tls/tls.key", minted},
          {"platform admin mailbox password", "(printed once at first install; stored only as an argon2id hash)",
           "minted at first-boot provisioning"},
      })
        d.secrets.push_back(std::move(s));
      break;
    }
    case Preset::Small: {
      l["managesieve_tls"] = "0.0.0.0:4190";
      l["imap (firewalled)"] = "0.0.0.0:143";
      l["pop3 (firewalled)"] = "0.0.0.0:110";
      l["metrics (firewalled)"] = "0.0.0.0:9464";
      l["https (caddy)"] = "0.0.0.0:443";
      d.units = {"foundationdb.service (on the cell host)", "docker: mirvak-blob (MinIO), mirvak-nats",
                 "mirvakd.service", "caddy.service", "mirvak-cert-sync.timer"};
      const std::string minted = "generated PER CELL by the play, on the host";
      d.secrets = {{"MinIO root credential", dir + " on the cell host", minted},
                   {"admin API client credential", dir + " on the cell host", minted}};
      break;
    }
    case Preset::Standard: {
      l["managesieve_tls"] = "0.0.0.0:4190";
      l["imap"] = "127.0.0.1:143";
      l["pop3"] = "127.0.0.1:110";
      l["metrics (firewalled)"] = "0.0.0.0:9464";
      l["https (caddy, edges)"] = "0.0.0.0:443";
      d.units = {"foundationdb.service (on each fdb host)",
                 "docker: mirvak-blob (MinIO, blob host); mirvak-nats + mirvak-valkey (frontends)",
                 "mirvakd.service (each frontend)", "caddy.service (each edge)",
                 "mirvak-cert-sync.timer (each edge — Caddy's certificate into mirvakd's TLS paths)"};
      // "<workdir>" is left in the text as it stands, because the plan does not know which work
      // directory an install will use.
      d.secrets = {{"MinIO root credential + admin API client secret",
                    "<workdir>/secrets/standard-secrets.yml on the CONTROL machine (0600), passed to Ansible as "
                    "extra-vars",
                    "minted by `quorvel install` at generate time; the plan carries only this reference"}};
      break;
    }
  }
  // One entry per host, in the order of `hosts`. The ssh details are not copied, so
  // render_topology has to find them again by the host's name.
  if (preset != Preset::Solo) {
    for (const HostSpec& h : hosts)
      d.host_layout.push_back({h.name, h.address, h.roles, ansible_groups_for(preset, h.roles),
                               runs_sentence(preset, h.roles)});
  }
  return d;
}

// ---- validation ------------------------------------------------------------------

std::vector<std::string> Plan::validate() const {
  std::vector<std::string> p;
  // An unknown version ends the check at once: the rules below are those of versions 1 and 2, and
  // applying them to another layout would only add misleading messages. Later problems are
  // collected together, so one run shows as many as it can.
  if (plan_version != 1 && plan_version != 2) {
    p.push_back("plan_version is " + std::to_string(plan_version) +
                " — this build understands plan_version 1 through 2. A newer plan wants a newer quorvel; anything "
                "else wants the interview re-run (`quorvel plan new`).");
    return p;
  }
  if (plan_version == 1) {
    if (preset != Preset::Solo)
      p.push_back(
          "plan_version 1 files are always the solo preset — small/standard arrived with plan_version 2. Set "
          "plan_version to 2 (and re-validate), or re-run the interview.");
    if (!hosts.empty())
      p.push_back(
          "plan_version 1 has no `hosts` — that field arrived with plan_version 2. Set plan_version to 2 (and "
          "re-validate), or drop the hosts.");
  }
  // Builds messages of the form: field, quoted value, colon, reason. The checks for data_root,
  // public_ipv4 and ssh_key_file are called without it, as their reasons follow the value
  // directly, without a colon.
  const auto name_check = [&](std::string_view field, const std::string& value, auto check) {
    if (auto r = check(value)) p.push_back(std::string(field) + " " + quorvel::quoted(value) + ": " + *r);
  };
  name_check("mail_domain", mail_domain, hostname_ok);
  name_check("mail_hostname", mail_hostname, hostname_ok);
  name_check("ehlo_name", ehlo_name, hostname_ok);
  name_check("acme_contact", acme_contact, address_ok);
  name_check("admin_address", admin_address, address_ok);
  if (const std::size_t at = admin_address.find('@'); at != std::string::npos) {
    const std::string local = admin_address.substr(0, at);
    const std::string domain = admin_address.substr(at + 1);
    if (domain != mail_domain)
      p.push_back("admin_address is on " + quorvel::quoted(domain) + " but the mail domain is " +
                  quorvel::quoted(mail_domain) +
                  " — the admin mailbox is created BY this install, so it lives on the domain this install "
                  "creates. Use " +
                  local + "@" + mail_domain + ".");
    // address_ok lets a space in the local part through, and acme_contact may hold one. The admin
    // address is also a mailbox to be created, so it has this further rule.
    if (has_white_space(local))
      p.push_back("admin_address local part " + quorvel::quoted(local) +
                  " holds white space — the admin mailbox is created BY this install, and the server refuses a "
                  "mailbox name with white space in it.");
    if (local == "abuse" || local == "postmaster")
      p.push_back("admin_address local part " + quorvel::quoted(local) +
                  " is a role mailbox this install creates automatically (postmaster@ receives DMARC reports and "
                  "other MTAs' complaints; abuse@ receives the feedback loops). Pick a personal address; the role "
                  "mailboxes will exist either way.");
    if (local == "me")
      p.push_back("admin_address local part \"me\" is the mailbox mirvakd makes, without a password, when it first "
                  "starts on an empty store: this install would find it there and mint no password for it. Pick "
                  "another address.");
  }
  if (auto r = data_root_ok(data_root)) p.push_back("data_root " + quorvel::quoted(data_root) + " " + *r);
  if (public_ipv4)
    if (auto r = public_ipv4_ok(*public_ipv4)) p.push_back("public_ipv4 " + quorvel::quoted(*public_ipv4) + " " + *r);
  // Being set is enough for a refusal, even when the value names what the preset runs anyway, such
  // as `foundationdb`.
  if (preset != Preset::Solo && (store || blobs))
    p.push_back(
        "`store` and `blobs` choose the solo install's own layout; the small and standard presets' plays always run "
        "FoundationDB and MinIO. Remove them from this plan.");

  // Hosts are checked one by one whatever the preset, before the rules about their mix. A solo
  // plan that lists hosts gets these messages as well as the one that it takes none.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const HostSpec& h = hosts[i];
    if (auto r = host_name_ok(h.name)) p.push_back("host name " + quorvel::quoted(h.name) + ": " + *r);
    // Looks only at earlier hosts and stops at the first match, so each repeated entry is reported
    // once: three hosts with one name give two messages.
    for (std::size_t j = 0; j < i; ++j) {
      if (hosts[j].name == h.name) {
        p.push_back("two hosts are both named " + quorvel::quoted(h.name) +
                    " — the name is the inventory hostname and must be unique.");
        break;
      }
    }
    if (auto r = ssh_address_ok(h.address))
      p.push_back("host " + h.name + " address " + quorvel::quoted(h.address) + ": " + *r);
    // Two entries that ssh dials at one address and port are one machine:
    // the preset rules would judge its roles apart.
    for (std::size_t j = 0; j < i; ++j) {
      const HostSpec& e = hosts[j];
      // A pair with equal names was reported just above, so it is left out here and one mistake
      // does not bring two messages.
      if (e.name != h.name && same_machine(e, h)) {
        p.push_back("hosts " + e.name + " and " + h.name + " both dial " + quorvel::quoted(h.address) +
                    " on SSH port " + std::to_string(h.ssh_port.value_or(22)) +
                    " — two entries for one machine would put both sets of roles on it unchecked. List the machine "
                    "once, with all of its roles.");
        break;
      }
    }
    // Only the yes or no of the check is used; the sentence here is worded for a host entry.
    if (ssh_user_ok(h.ssh_user))
      p.push_back("host " + h.name + ": ssh_user " + quorvel::quoted(h.ssh_user) +
                  " — a single login name, no spaces.");
    if (h.ssh_key_file)
      if (auto r = ssh_key_file_ok(*h.ssh_key_file))
        p.push_back("host " + h.name + ": ssh_key_file " + quorvel::quoted(*h.ssh_key_file) + " " + *r);
    if (h.ssh_port && *h.ssh_port == 0) p.push_back("host " + h.name + ": ssh_port 0 is not a port.");
    if (h.roles.empty())
      p.push_back("host " + h.name +
                  " has no roles — a host with nothing to be is not part of a deployment. Roles: edge, cell, fdb, "
                  "blob, obs, backup.");
    // An unset count passes, since it only means that the plan does not say. An explicit 0 is
    // refused on a host of any role.
    if (h.data_disks && *h.data_disks == 0)
      p.push_back("host " + h.name +
                  ": data_disks 0 — the cell keeps FoundationDB and MinIO on a /data volume built from "
                  "unpartitioned data disks, so a cell host needs at least one (a spare attached volume, not the "
                  "root disk).");
    // Searches the roles before position k, so the first mention is not reported. With [edge,
    // cell, edge] the match turns up at k = 2.
    for (std::size_t k = 0; k < h.roles.size(); ++k) {
      if (std::find(h.roles.begin(), h.roles.begin() + static_cast<std::ptrdiff_t>(k), h.roles[k]) !=
          h.roles.begin() + static_cast<std::ptrdiff_t>(k))
        p.push_back("host " + h.name + " lists role " + quorvel::quoted(role_name(h.roles[k])) + " twice.");
    }
  }

  // Counts hosts and not mentions, so a role listed twice on one host still counts once here.
  const auto count = [&](Role r) {
    return static_cast<std::size_t>(
        std::count_if(hosts.begin(), hosts.end(), [&](const HostSpec& h) { return has_role(h.roles, r); }));
  };
  switch (preset) {
    case Preset::Solo:
      if (!hosts.empty())
        p.push_back("the solo preset installs onto THIS machine and takes no `hosts` (" + std::to_string(hosts.size()) +
                    " listed). For one remote machine use the small preset with roles [edge, cell] on it.");
      break;
    case Preset::Small: {
      // Leaves the case early, because an empty list would also set off the message about a
      // missing mail host further down and say the same thing twice.
      if (hosts.empty()) {
        p.push_back(
            "the small preset drives machines over SSH and none are listed. Add a `hosts` array; the mail host "
            "carries roles [edge, cell].");
        break;
      }
      std::string alone;
      std::size_t both = 0;
      for (const HostSpec& h : hosts) {
        const bool e = has_role(h.roles, Role::Edge);
        const bool c = has_role(h.roles, Role::Cell);
        // True when the host has exactly one of the two roles. Hosts a [edge] and b [cell] give
        // "a, b" here and leave `both` at 0.
        if (e != c) alone += (alone.empty() ? "" : ", ") + h.name;
        if (e && c) ++both;
      }
      if (!alone.empty())
        p.push_back("host(s) " + alone +
                    " carry `edge` or `cell` alone. In the small preset the edge and the cell are ONE host, by "
                    "construction of the plays it runs: mirvakd binds its JMAP/web listener on loopback and Caddy "
                    "fronts it on the same machine, so a separate edge would proxy to a socket it cannot reach. Put "
                    "roles [edge, cell] on the mail host; splitting the frontends from the database is the standard "
                    "preset.");
      // The missing mail host is reported only when `alone` is empty, that is, when no host has
      // either role, as with a list of obs and backup hosts. Otherwise the message above already
      // tells the reader where the two roles belong.
      if (both > 1)
        p.push_back(std::to_string(both) +
                    " hosts carry roles [edge, cell]. Each such host is a complete single-node CELL, and a "
                    "deployment with two cells is the multi-cell shape — joining them (cell-feed CA, map "
                    "registration, domain bindings) arrives with P3 of the packaging plan. One mail host here; "
                    "scale UP is the standard preset.");
      else if (both == 0 && alone.empty())
        p.push_back(
            "no host carries roles [edge, cell] — the small preset needs exactly one such host: it IS the mail "
            "server (FDB, MinIO, mirvakd and Caddy all live there).");
      for (const HostSpec& h : hosts) {
        if (has_role(h.roles, Role::Fdb) || has_role(h.roles, Role::Blob))
          p.push_back("host " + h.name +
                      ": roles fdb/blob are the standard preset's split. A small cell keeps its database and blob "
                      "store ON the mail host (that is what single-node means); a dedicated database or blob host "
                      "wants the standard preset.");
      }
      // The limit of 3 is the mail host, one obs host and one backup host.
      if (hosts.size() > 3)
        p.push_back(std::to_string(hosts.size()) +
                    " hosts is past the small preset's shape (the mail host plus optional obs and backup). More "
                    "machines is the standard preset.");
      break;
    }
    case Preset::Standard: {
      if (hosts.empty()) {
        p.push_back(
            "the standard preset drives machines over SSH and none are listed. It wants: 3 or 5 fdb hosts, one "
            "blob host, at least one edge, and (ideally) a backup host.");
        break;
      }
      const std::size_t fdb = count(Role::Fdb);
      // An exact pair of counts and not a range: 4 is refused as well as 2 or 6. The other roles
      // do not matter here, so a host that is both fdb and blob counts for each.
      if (fdb != 3 && fdb != 5)
        p.push_back(std::to_string(fdb) +
                    " fdb host(s) — the standard preset asks for 3 or 5. FoundationDB runs `double` redundancy "
                    "here, which needs at least 3 nodes to survive a node loss AND re-replicate onto the survivors; "
                    "and 5 is the measured shape — on this platform a 5-node cell held 1,900 msg/s for 24 hours "
                    "where 3 nodes could not, because the dataset outgrew what 3 nodes' page cache could hold. "
                    "Other counts are not shapes this installer has ever built, so it refuses to guess at them.");
      // Only exactly one blob host passes, and the two ways to miss it have different causes, so
      // each gets its own explanation.
      const std::size_t blob = count(Role::Blob);
      if (blob == 0)
        p.push_back(
            "no blob host — message bodies above the inline threshold live in MinIO, and the standard preset puts "
            "MinIO on a dedicated host. Give one host the `blob` role.");
      else if (blob > 1)
        p.push_back(std::to_string(blob) +
                    " blob hosts — the play builds SINGLE-NODE MinIO and every frontend points at the first blob "
                    "host; a second would run a store nothing references. One blob host (distributed MinIO is "
                    "future work, not a host count).");
      if (count(Role::Edge) == 0)
        p.push_back(
            "no edge host — nothing would carry the public mail listeners or the web surfaces. Give at least one "
            "host the `edge` role (it becomes a hardened mirvakd frontend of the cell).");
      // The edge role is what makes the mix a problem. A cell role together with fdb or blob
      // passes, as those hosts are expected on the private network.
      for (const HostSpec& h : hosts) {
        if (has_role(h.roles, Role::Edge) && (has_role(h.roles, Role::Fdb) || has_role(h.roles, Role::Blob)))
          p.push_back("host " + h.name +
                      ": `edge` combined with fdb/blob puts the database or the blob store on a PUBLIC machine. "
                      "site.yml opens no firewall for those services — it was written for hosts on a private "
                      "network — so the combination would expose FoundationDB (:4500) or MinIO (:9000) to the "
                      "internet. Separate hosts.");
      }
      break;
    }
  }
  // (A plan an earlier version wrote lists only mirvakd.service of the server's units, without its socket units
  // and their holder: the same answers, so still the same plan.)
  const auto earlier_form = [](Derived d) {
    // "mirvakd.service" has no dash after the name and so stays in the list.
    // "mirvakd-sockets.service" ends in ".service" and escapes the pattern, so it is named
    // separately.
    std::erase_if(d.units, [](const std::string& u) {
      return u == "mirvakd-sockets.service" || (u.starts_with("mirvakd-") && u.ends_with(".socket"));
    });
    return d;
  };
  // The whole section is compared at once, and a difference in any one part brings this single
  // message. A plan without `derived` skips the comparison, which is why deleting the section is a
  // way out.
  if (derived && *derived != derive() && *derived != earlier_form(derive()))
    p.push_back(
        "the `derived` section no longer matches what the answers above imply — it is computed FROM them, and a "
        "plan that says two things about one fact is not reviewable. Delete the `derived` section (it will be "
        "recomputed), or re-run the interview (`quorvel plan new`).");
  return p;
}

std::vector<std::string> Plan::advisories() const {
  // These remarks do not make a plan invalid, and they are kept apart from validate's problems for
  // that reason. Solo gets none.
  std::vector<std::string> a;
  if (preset == Preset::Solo) return a;
  const auto count = [&](Role r) {
    return static_cast<std::size_t>(
        std::count_if(hosts.begin(), hosts.end(), [&](const HostSpec& h) { return has_role(h.roles, r); }));
  };
  // One of the two branches runs in any case, so a small or standard plan has at least one
  // advisory. Having a backup host changes the remark but does not silence it.
  if (count(Role::Backup) > 0)
    a.push_back(
        "the `backup` role is RECORDED, not yet provisioned: no packaged play sets a backup host up in this "
        "phase. The generated inventory carries the host in a [backup] group with that stated; wiring it is "
        "deploy/backup/ by hand until the play exists.");
  else
    a.push_back(
        "NO BACKUP HOST. A mail platform without a proven restore is not ready to be managed — replication "
        "protects against media, only a backup protects against operator error and corruption (this platform "
        "once wiped its own blob store in a rebuild and found out from a restore check months later). Add a host "
        "with the `backup` role, or accept that the cell backs up to its own disk at best.");
  if (count(Role::Obs) > 0)
    a.push_back(
        "the `obs` role runs site.yml's observability play: it lists the cells' metrics endpoints in "
        "/etc/quorvel/scrape-targets.yml on that host (a Prometheus file_sd list) and the cells then bind their "
        "metrics on their private address. Prometheus and Grafana themselves are yours to run there, reading "
        "that file.");
  // What follows concerns a cell spread over several machines: the private network between them,
  // and certificates that are obtained on the edges and carried to mirvakd from there.
  if (preset == Preset::Standard) {
    a.push_back(
        "site.yml assumes the fdb/blob/cell hosts sit on a PRIVATE network: it opens no firewall for them, and "
        "FoundationDB and MinIO have no business answering the internet. Only edge hosts get hardening "
        "(edge.yml). If those hosts have public addresses, stop and fix the network first.");
    a.push_back(
        "TLS ON THE MAIL LISTENERS ARRIVES AFTER DNS, not at the end of the install. The edges take their "
        "certificate from Caddy, which cannot obtain one for " +
        mail_hostname +
        " until that name resolves to an edge and answers an ACME challenge. Until then mirvakd binds :25 (mail "
        "arrives in the clear) and :587 REFUSES AUTH rather than prompting for a password over an unencrypted "
        "channel — so NOBODY CAN SEND until DNS is published. The hourly mirvak-cert-sync timer picks the "
        "certificate up on its own; `systemctl start mirvak-cert-sync` on an edge does it now.");
    const std::size_t edges = count(Role::Edge);
    if (edges > 1)
      a.push_back(std::to_string(edges) + " edge hosts, and every one of them serves the SAME name (" + mail_hostname +
                  "). Each runs its own Caddy and each will try to answer an ACME challenge for it, so the A record "
                  "has to name all of them (or a load balancer in front) — an edge the name does not resolve to "
                  "never obtains a certificate, and Caddy retries for ever with every log line looking like "
                  "progress.");
  }
  return a;
}

// ---- rendering -------------------------------------------------------------------

namespace {

// Fills up to the width and does not cut, so a longer text stays whole and pushes the rest of its
// line to the right. The width is counted in bytes.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

std::vector<std::string> wrap(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::string_view word : core::split_white_space(text)) {
    // The 1 is the joining space. A line of 65 bytes takes a word of 6 and ends at exactly 72,
    // while a word of 7 starts the next line. A single word longer than 72 is not broken and gets
    // a line to itself.
    if (!cur.empty() && cur.size() + 1 + word.size() <= 72) {
      cur += ' ';
      cur += word;
    } else {
      // The move leaves cur in an unspecified state, and the assign below gives it a known value
      // again before it is read. The test for empty keeps a blank line from coming first when the
      // opening word is too long.
      if (!cur.empty()) lines.push_back(std::move(cur));
      cur.assign(word);
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

bool render_topology(const std::vector<HostLayout>& layout, const std::vector<HostSpec>& hosts, std::ostream& out) {
  // The starting widths are the lengths of the headings "host" and "address", so the columns fit
  // their titles even when the values are shorter.
  std::size_t w1 = 4;
  std::size_t w2 = 7;
  for (const HostLayout& l : layout) {
    w1 = std::max(w1, l.name.size());
    w2 = std::max(w2, l.address.size());
  }
  out << "  " << pad("host", w1) << "  " << pad("address", w2) << "  " << pad("ssh", 18) << "  roles\n";
  for (const HostLayout& l : layout) {
    std::string ssh;
    // The layout has no ssh details, so they are looked up by name and the first match is taken; a
    // name without a match leaves the column blank. The port is shown only when it is not 22, as
    // in "ops:2222 (agent)".
    for (const HostSpec& h : hosts) {
      if (h.name != l.name) continue;
      const std::uint16_t port = h.ssh_port.value_or(22);
      const char* access = h.ssh_key_file ? "key file" : "agent";
      ssh = port == 22 ? h.ssh_user + " (" + access + ")"
                       : h.ssh_user + ":" + std::to_string(port) + " (" + access + ")";
      break;
    }
    std::string roles;
    for (std::size_t i = 0; i < l.roles.size(); ++i) {
      if (i > 0) roles += '+';
      roles += role_name(l.roles[i]);
    }
    std::string groups;
    for (std::size_t i = 0; i < l.ansible_groups.size(); ++i) {
      if (i > 0) groups += ", ";
      groups += l.ansible_groups[i];
    }
    out << "  " << pad(l.name, w1) << "  " << pad(l.address, w2) << "  " << pad(ssh, 18) << "  " << roles << "\n";
    out << "  " << std::string(w1, ' ') << "  -> " << l.runs << "\n";
    out << "  " << std::string(w1, ' ') << "     inventory groups: " << groups << "\n";
    // Checked after each host, so that a broken stream ends the listing early and the caller
    // learns of it.
    if (!out) return false;
  }
  return static_cast<bool>(out);
}

bool Plan::render(std::ostream& out) const {
  // Works from a fresh derivation and not from the stored section, so the printed layout follows
  // the answers even when `derived` is absent or out of date.
  const Derived d = derive();
  const auto count = [&](Role r) {
    return std::count_if(hosts.begin(), hosts.end(), [&](const HostSpec& h) { return has_role(h.roles, r); });
  };
  out << "Quorvel deployment plan (plan_version " << plan_version << ")\n" << std::string(50, '=') << "\n\n";
  switch (preset) {
    case Preset::Solo:
      out << "preset: solo\n"
             "  Everything on this one machine: mail edge, storage cell and blob\n";
      if (store_or_default() == Store::Embedded)
        out << "  store. The machine is the failure domain, which is what Solo\n"
               "  means; copies of the data directory are the recovery story.\n";
      else
        out << "  store. FoundationDB runs at `single` redundancy — the machine is\n"
               "  the failure domain, which is what Solo means; backups (enabled\n"
               "  below) are the recovery story, not replication.\n";
      break;
    case Preset::Small:
      out << "preset: small\n"
             "  One public mail host carrying the whole cell (FDB, MinIO, NATS,\n"
             "  mirvakd, Caddy), driven over SSH, plus optional obs/backup hosts.\n"
             "  FoundationDB runs `single` — the mail host is the failure domain;\n"
             "  backups are the recovery story.\n";
      break;
    case Preset::Standard:
      out << "preset: standard\n"
          << "  One cell over several machines: " << count(Role::Fdb) << " fdb node(s) at `double`\n"
          << "  redundancy, a blob host, " << count(Role::Edge) << " public edge(s); non-edge hosts are\n"
          << "  expected on a PRIVATE network (site.yml opens no firewall there).\n";
      break;
  }
  out << "\n"
      << "mail domain:   " << mail_domain << "\n"
      << "  Every mailbox this deployment hosts ends @" << mail_domain << ".\n"
      << "mail hostname: " << mail_hostname << "\n"
      << "  The MX target, the name clients configure, and the name on the TLS\n"
         "  certificate. Its forward DNS must point at this machine and the\n"
         "  machine's PTR should point back — receivers check both.\n"
      << "EHLO name:     " << ehlo_name << "\n"
      << "  What SMTP announces. Receivers compare it to DNS; leaving it equal\n"
         "  to the mail hostname is almost always right.\n"
      << "ACME contact:  " << acme_contact << "\n"
      << "  Recorded now; used when certificate issuance is switched on.\n"
      << "DNS mode:      " << dns_mode_name(dns_mode) << "\n";
  if (dns_mode == DnsMode::External)
    out << "  You keep your DNS. The install prints the exact records to\n"
        << "  publish (MX, SPF, DKIM, DMARC); `quorvel dns-check --domain " << mail_domain << "`\n"
        << "  is the publish-and-verify loop once the platform is up.\n";
  else
    out << "  Quorvel will serve this domain's DNS (delegation + DNSSEC).\n"
           "  The nameserver is wired in P2 of the packaging plan; until\n"
           "  then this install behaves like `external` and says so.\n";
  out << "admin mailbox: " << admin_address << "\n"
      << "  Created at install with a minted password, printed exactly once.\n"
      << "data root:     " << data_root << "\n";
  // These answers shape the solo install alone; validate refuses `store` and `blobs` with the
  // other presets, whose plays have a fixed choice.
  if (preset == Preset::Solo) {
    if (store_or_default() == Store::Embedded)
      out << "store:         embedded\n"
             "  mirvakd keeps its data in its embedded engine on this machine:\n"
             "  no FoundationDB to install, and no FoundationDB backup (copy the\n"
             "  data directory yourself; docs/operations.md, Backups).\n";
    else
      out << "store:         foundationdb\n"
             "  A single-node FoundationDB 7.3 (its packages come from the\n"
             "  FoundationDB project, not from Debian), backed up continuously.\n";
    if (blobs_or_default() == Blobs::Files)
      out << "bodies:        files\n"
             "  Message bodies are files under mirvakd's data directory.\n";
    else
      out << "bodies:        minio\n"
             "  Message bodies live in a pinned MinIO release on loopback (a\n"
             "  digest-checked binary from outside Debian).\n";
    out << "public IPv4:   " << public_ipv4.value_or("(not set)") << "\n"
        << "  What the A, SPF and MTA-STS records name: the address other mail\n"
           "  servers connect to.\n";
  }
  // A failed stream stays failed, so this one test covers all the output above it.
  if (!out) return false;
  if (!hosts.empty()) {
    out << "\ntopology (" << hosts.size() << " host(s))\n" << std::string(50, '-') << "\n";
    if (!render_topology(d.host_layout, hosts, out)) return false;
  }
  out << "\nderived layout (computed from the answers above)\n" << std::string(50, '-') << "\n";
  out << "listeners:\n";
  // The longest label is 20 characters, so 22 keeps the addresses in one column. In the secrets
  // list below, the standard preset's combined entry has 47 against a width of 34, and its path
  // simply starts further right.
  for (const auto& [label, addr] : d.listeners) out << "  " << pad(label, 22) << " " << addr << "\n";
  out << "  (0.0.0.0 = world-facing unless marked firewalled; 127.0.0.1 = that\n"
         "  machine only. Cleartext logins are never offered to the internet —\n"
         "  the TLS variants are the public ones.)\n";
  out << "units:\n";
  for (const std::string& u : d.units) out << "  " << u << "\n";
  out << "secrets (references only — values are minted on the target):\n";
  for (const SecretRef& s : d.secrets) out << "  " << pad(s.name, 34) << " " << s.path << "\n";
  const std::vector<std::string> adv = advisories();
  if (!adv.empty()) {
    out << "\nworth knowing before you install:\n";
    for (const std::string& a : adv) {
      out << "\n";
      const std::vector<std::string> lines = wrap(a);
      // The bullet and the indent are both 4 characters wide, so the lines of one remark are flush
      // with each other and reach at most column 76, unless a single word is longer than the wrap
      // width.
      for (std::size_t i = 0; i < lines.size(); ++i) out << (i == 0 ? "  * " : "    ") << lines[i] << "\n";
    }
  }
  // Flushed before the last test, because an error such as a full disk may show only once the
  // buffered text is really written.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace mirvak::quorvel::plan
