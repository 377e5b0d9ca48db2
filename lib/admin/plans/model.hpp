// The plan catalogue's records and request bodies, and the checks the plan
// write routes run on them.
//
// A plan (`Plan`) is a named catalogue entry with a status; its terms live
// in numbered versions (`PlanVersion`, the version number and time followed
// by the members of `PlanSpec` at the same level). A tenant's subscription
// (`Subscription`) names one plan version from a point in time onwards.
//
// Every record is compact JSON with its members in the declared order;
// members that are "written only when set" are left out otherwise. Readers
// ignore unknown members, refuse a member given twice and a missing required
// one; JSON null reads as absent only for the optional members (the numbers
// of RateLimits, Included and Overage, retentionDays, coldTierAfterDays, the
// create body's hygieneProfile and every member of the patch body).
//
// Of all the terms only quotaBytes acts on the system (the default quota of
// a new account in a subscribed tenant); included allowances and overage
// prices feed usage reporting; the rest is stored and shown. The advisory
// notes of every plan view say so.
#pragma once

#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::admin::plans {

enum class PlanStatus { Active, Retired };
constexpr std::array<std::pair<PlanStatus, std::string_view>, 2> json_enum_names(PlanStatus) {
  return {{{PlanStatus::Active, "active"}, {PlanStatus::Retired, "retired"}}};
}
std::string_view to_string(PlanStatus s);

enum class HygieneProfile { Strict, Standard, Relaxed };
constexpr std::array<std::pair<HygieneProfile, std::string_view>, 3> json_enum_names(HygieneProfile) {
  return {{{HygieneProfile::Strict, "strict"},
           {HygieneProfile::Standard, "standard"},
           {HygieneProfile::Relaxed, "relaxed"}}};
}
std::string_view to_string(HygieneProfile p);
// The three exact, case-sensitive words; none for any other text.
std::optional<HygieneProfile> parse_hygiene_profile(std::string_view text);

struct RateLimits {
  std::optional<std::uint64_t> outbound_per_hour;
  std::optional<std::uint64_t> recipients_per_message;
  friend bool operator==(const RateLimits&, const RateLimits&) = default;
};

// Allowances within the plan price.
struct Included {
  std::optional<std::uint64_t> mailboxes;
  std::optional<std::uint64_t> storage_logical_bytes;
  std::optional<std::uint64_t> domains;
  std::optional<std::uint64_t> inbound_messages;
  std::optional<std::uint64_t> outbound_messages;
  std::optional<std::uint64_t> outbound_recipients;
  bool any() const;
  friend bool operator==(const Included&, const Included&) = default;
};

// Prices beyond the allowances, in millionths of one unit of `currency`.
struct Overage {
  std::string currency;  // empty when not set
  std::optional<std::uint64_t> per_mailbox_micros;
  std::optional<std::uint64_t> per_gib_stored_micros;
  std::optional<std::uint64_t> per_inbound_message_micros;
  std::optional<std::uint64_t> per_outbound_message_micros;
  std::optional<std::uint64_t> per_outbound_recipient_micros;
  bool any_price() const;
  friend bool operator==(const Overage&, const Overage&) = default;
};

// The terms of one plan version.
struct PlanSpec {
  std::uint64_t quota_bytes = 0;
  std::map<std::string, bool> features;  // byte order of the names
  RateLimits rate_limits;
  std::optional<std::uint32_t> retention_days;
  std::optional<std::uint32_t> cold_tier_after_days;
  HygieneProfile hygiene_profile = HygieneProfile::Standard;
  Included included;
  Overage overage;
  friend bool operator==(const PlanSpec&, const PlanSpec&) = default;
};

struct Plan {
  std::string id;
  std::string name;
  PlanStatus status = PlanStatus::Active;
  std::uint32_t current_version = 1;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  friend bool operator==(const Plan&, const Plan&) = default;
};

struct PlanVersion {
  std::uint32_t version = 1;
  std::uint64_t created_ms = 0;
  PlanSpec spec;
  friend bool operator==(const PlanVersion&, const PlanVersion&) = default;
};

struct Subscription {
  std::string tenant_id;
  std::string plan_id;
  std::uint32_t version = 0;
  std::uint64_t effective_from_secs = 0;
  std::string actor;  // written only when not empty
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// POST /plans.
struct PlanCreateBody {
  std::string name;
  std::uint64_t quota_bytes = 0;
  std::map<std::string, bool> features;
  RateLimits rate_limits;
  std::optional<std::uint32_t> retention_days;
  std::optional<std::uint32_t> cold_tier_after_days;
  std::optional<std::string> hygiene_profile;  // converted by the route
  Included included;
  Overage overage;
};

// PATCH /plans/{plan_id}: absent and null read alike.
struct PlanPatchBody {
  std::optional<std::string> name;
  std::optional<std::uint64_t> quota_bytes;
  std::optional<std::map<std::string, bool>> features;
  std::optional<std::uint32_t> retention_days;
  std::optional<std::string> status;
};

void json_fields(core::JsonFields& f, RateLimits& r);
void write_json(core::JsonWriter& w, const RateLimits& r);
void json_fields(core::JsonFields& f, Included& r);
void write_json(core::JsonWriter& w, const Included& r);
void json_fields(core::JsonFields& f, Overage& r);
void write_json(core::JsonWriter& w, const Overage& r);
void json_fields(core::JsonFields& f, Plan& r);
void write_json(core::JsonWriter& w, const Plan& r);
void json_fields(core::JsonFields& f, PlanVersion& r);
void write_json(core::JsonWriter& w, const PlanVersion& r);
void json_fields(core::JsonFields& f, Subscription& r);
void write_json(core::JsonWriter& w, const Subscription& r);
void json_fields(core::JsonFields& f, PlanCreateBody& r);
void json_fields(core::JsonFields& f, PlanPatchBody& r);

// Stored rows: none when the bytes do not read as the record.
std::optional<Plan> decode_plan(std::string_view json);
std::optional<PlanVersion> decode_plan_version(std::string_view json);
std::optional<Subscription> decode_subscription(std::string_view json);

// A refused name or set of terms: the problem document's status, title and detail.
struct Refusal {
  unsigned status = 400;
  std::string title;
  std::string detail;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxFeatures = 64;

// A name (or, with the label "a feature name", a feature name): not blank
// after trimming Unicode white space, at most 120 characters, no control
// character (U+0000..U+001F, U+007F..U+009F). The value is judged untrimmed
// for the last two rules.
std::expected<void, Refusal> check_name(std::string_view label, std::string_view value);

// The features (count, then each name in byte order) and the overage
// (prices need a currency; a currency is three upper-case ASCII letters).
std::expected<void, Refusal> check_spec(const PlanSpec& spec);

// What a plan view tells the administrator about a plan's terms, in order.
std::vector<std::string> advisory_notes(const PlanSpec& spec);

// `text` as a JSON string: in double quotes, with quotes, backslashes and
// control characters escaped (how refusals quote what the client sent).
std::string quoted(std::string_view text);

}  // namespace mirvak::admin::plans
