// The deployment plan: its records, the JSON file format (quorvel.plan.json),
// its rules and derived part, and the review printed by `plan show`.
//
// The plan never holds a secret value: secrets appear only as references
// (what, where on the target, when minted).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::plan {

inline constexpr std::uint32_t kCurrentPlanVersion = 2;
inline constexpr std::string_view kConfigDir = "/etc/quorvel";

enum class Role { Edge, Cell, Fdb, Blob, Obs, Backup };
enum class Preset { Solo, Small, Standard };
enum class DnsMode { MirvakHosted, External };
// Where a solo install keeps the server's data: a single-node FoundationDB
// (its packages come from outside Debian) or the embedded engine.
enum class Store { Foundationdb, Embedded };
// Where a solo install keeps message bodies: the pinned MinIO release or
// files under the server's data directory.
enum class Blobs { Minio, Files };

std::string_view role_name(Role r) noexcept;
std::string_view preset_name(Preset p) noexcept;
std::string_view dns_mode_name(DnsMode m) noexcept;
std::string_view store_name(Store s) noexcept;
std::string_view blobs_name(Blobs b) noexcept;

struct HostSpec {
  std::string name;
  std::string address;
  std::string ssh_user;
  std::optional<std::string> ssh_key_file;
  std::optional<std::uint16_t> ssh_port;
  std::vector<Role> roles;
  std::optional<std::uint32_t> data_disks;
  bool operator==(const HostSpec&) const = default;
};

struct SecretRef {
  std::string name;
  std::string path;
  std::string minted;
  bool operator==(const SecretRef&) const = default;
};

struct HostLayout {
  std::string name;
  std::string address;
  std::vector<Role> roles;
  std::vector<std::string> ansible_groups;
  std::string runs;
  bool operator==(const HostLayout&) const = default;
};

struct Derived {
  std::map<std::string, std::string> listeners;
  std::vector<std::string> units;
  std::vector<SecretRef> secrets;
  std::vector<HostLayout> host_layout;
  bool operator==(const Derived&) const = default;
};

struct Plan {
  std::uint32_t plan_version = kCurrentPlanVersion;
  Preset preset = Preset::Solo;
  std::string mail_domain;
  std::string mail_hostname;
  std::string ehlo_name;
  std::string acme_contact;
  DnsMode dns_mode = DnsMode::External;
  std::string admin_address;
  std::string data_root;
  // Solo only; absent means FoundationDB and MinIO.
  std::optional<Store> store;
  std::optional<Blobs> blobs;
  // The IPv4 address the world reaches the mail host at: the A, SPF and
  // MTA-STS records the server lists. Absent: not known yet.
  std::optional<std::string> public_ipv4;
  std::vector<HostSpec> hosts;
  std::optional<Derived> derived;
  bool operator==(const Plan&) const = default;

  Store store_or_default() const { return store.value_or(Store::Foundationdb); }
  Blobs blobs_or_default() const { return blobs.value_or(Blobs::Minio); }

  // Pretty-printed JSON, two-space indentation, no final line feed.
  std::string to_json() const;
  // Reads a whole plan file; one message (two lines) on any refusal.
  static std::expected<Plan, std::string> from_json(std::string_view text);

  // Every problem that makes the plan not installable, in a fixed order.
  std::vector<std::string> validate() const;
  // The listeners, units, secret references and host layout the answers imply.
  Derived derive() const;
  // Warnings about a multi-host topology.
  std::vector<std::string> advisories() const;

  // The review of `plan show`. False when a write to out failed.
  bool render(std::ostream& out) const;
};

// Checks of single values: nullopt when accepted, else the refusal text.
std::optional<std::string> hostname_ok(std::string_view s);
std::optional<std::string> address_ok(std::string_view s);
std::optional<std::string> host_name_ok(std::string_view s);
std::optional<std::string> ssh_address_ok(std::string_view s);
std::optional<std::string> ssh_user_ok(std::string_view s);
std::optional<std::string> ssh_key_file_ok(std::string_view s);
std::optional<std::string> data_root_ok(std::string_view s);
// A public IPv4 address in dotted form: not loopback, unspecified,
// link-local, multicast or a reserved range.
std::optional<std::string> public_ipv4_ok(std::string_view s);

std::string runs_sentence(Preset preset, const std::vector<Role>& roles);
std::vector<std::string> ansible_groups_for(Preset preset, const std::vector<Role>& roles);

// The host table of a multi-host plan review.
bool render_topology(const std::vector<HostLayout>& layout, const std::vector<HostSpec>& hosts,
                     std::ostream& out);
// Greedy word wrap at 72 bytes on Unicode white space.
std::vector<std::string> wrap(std::string_view text);

}  // namespace mirvak::quorvel::plan
