/*
 * Turns plans, their versions and subscriptions into JSON and back, reads the request bodies that
 * create or patch a plan, and checks the terms a plan may carry. Each json_fields overload
 * declares the members to read and each write_json overload writes them, so member names must
 * agree between the two. Stored records come back through one decode helper that reduces a parse
 * failure to nullopt. Checks report the first problem as a Refusal, and advisory_notes tells the
 * reader which accepted terms have an effect.
 */
#include "admin/plans/model.hpp"

#include "core/unicode.hpp"

#include <string>

namespace mirvak::admin::plans {

// Any value other than Retired reads as "active".
std::string_view to_string(PlanStatus s) { return s == PlanStatus::Retired ? "retired" : "active"; }

std::string_view to_string(HygieneProfile p) {
  switch (p) {
    case HygieneProfile::Strict: return "strict";
    case HygieneProfile::Standard: return "standard";
    case HygieneProfile::Relaxed: return "relaxed";
  }
  // Reached only for a value that no case above names.
  return "standard";
}

// The match is exact, with no trimming or case folding.
std::optional<HygieneProfile> parse_hygiene_profile(std::string_view text) {
  for (const auto& [p, word] : json_enum_names(HygieneProfile{}))
    if (word == text) return p;
  return std::nullopt;
}

// Tests whether an allowance is set, not its size: an allowance of 0 counts.
bool Included::any() const {
  return mailboxes || storage_logical_bytes || domains || inbound_messages || outbound_messages ||
         outbound_recipients;
}

// A rate of 0 counts as a price too, so check_spec asks for a currency even then.
bool Overage::any_price() const {
  return per_mailbox_micros || per_gib_stored_micros || per_inbound_message_micros || per_outbound_message_micros ||
         per_outbound_recipient_micros;
}

namespace {

// An optional member written only when set.
template <class T>
void member_if(core::JsonWriter& w, std::string_view name, const std::optional<T>& v) {
  // An unset value is left out while a 0 is written, so the two stay distinct when the JSON is
  // read back.
  if (v) w.member(name, *v);
}

// The members of a plan's terms (PlanSpec), declared in the object that holds them (a version
// carries them at its own level).
void spec_fields(core::JsonFields& f, PlanSpec& s) {
  // Only the quota must be present. A term that write_spec_members may leave out has to stay
  // optional here, or the record it wrote would no longer decode.
  f.required("quotaBytes", s.quota_bytes);
  f.optional("features", s.features);
  f.optional("rateLimits", s.rate_limits);
  f.optional("retentionDays", s.retention_days);
  f.optional("coldTierAfterDays", s.cold_tier_after_days);
  f.optional("hygieneProfile", s.hygiene_profile);
  f.optional("included", s.included);
  f.optional("overage", s.overage);
}

void write_spec_members(core::JsonWriter& w, const PlanSpec& s) {
  w.member("quotaBytes", s.quota_bytes);
  // Features are left out when empty, but rateLimits, included and overage are written even when
  // nothing in them is set, as empty objects.
  if (!s.features.empty()) w.member("features", s.features);
  w.member("rateLimits", s.rate_limits);
  member_if(w, "retentionDays", s.retention_days);
  member_if(w, "coldTierAfterDays", s.cold_tier_after_days);
  w.member("hygieneProfile", s.hygiene_profile);
  w.member("included", s.included);
  w.member("overage", s.overage);
}

// The parse error is dropped, so a caller cannot tell malformed JSON from a missing required
// member.
template <class T>
std::optional<T> decode(std::string_view json) {
  auto r = core::from_json<T>(json);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

void json_fields(core::JsonFields& f, RateLimits& r) {
  f.optional("outboundPerHour", r.outbound_per_hour);
  f.optional("recipientsPerMessage", r.recipients_per_message);
}

void write_json(core::JsonWriter& w, const RateLimits& r) {
  w.begin_object();
  member_if(w, "outboundPerHour", r.outbound_per_hour);
  member_if(w, "recipientsPerMessage", r.recipients_per_message);
  w.end_object();
}

// With no member required, an empty object reads as no allowances, for which any() is false.
void json_fields(core::JsonFields& f, Included& r) {
  f.optional("mailboxes", r.mailboxes);
  f.optional("storageLogicalBytes", r.storage_logical_bytes);
  f.optional("domains", r.domains);
  f.optional("inboundMessages", r.inbound_messages);
  f.optional("outboundMessages", r.outbound_messages);
  f.optional("outboundRecipients", r.outbound_recipients);
}

void write_json(core::JsonWriter& w, const Included& r) {
  w.begin_object();
  member_if(w, "mailboxes", r.mailboxes);
  member_if(w, "storageLogicalBytes", r.storage_logical_bytes);
  member_if(w, "domains", r.domains);
  member_if(w, "inboundMessages", r.inbound_messages);
  member_if(w, "outboundMessages", r.outbound_messages);
  member_if(w, "outboundRecipients", r.outbound_recipients);
  w.end_object();
}

void json_fields(core::JsonFields& f, Overage& r) {
  f.optional("currency", r.currency);
  f.optional("perMailboxMicros", r.per_mailbox_micros);
  f.optional("perGibStoredMicros", r.per_gib_stored_micros);
  f.optional("perInboundMessageMicros", r.per_inbound_message_micros);
  f.optional("perOutboundMessageMicros", r.per_outbound_message_micros);
  f.optional("perOutboundRecipientMicros", r.per_outbound_recipient_micros);
}

void write_json(core::JsonWriter& w, const Overage& r) {
  w.begin_object();
  // Currency is a plain string in which empty means none, so it needs its own test instead of
  // member_if.
  if (!r.currency.empty()) w.member("currency", r.currency);
  member_if(w, "perMailboxMicros", r.per_mailbox_micros);
  member_if(w, "perGibStoredMicros", r.per_gib_stored_micros);
  member_if(w, "perInboundMessageMicros", r.per_inbound_message_micros);
  member_if(w, "perOutboundMessageMicros", r.per_outbound_message_micros);
  member_if(w, "perOutboundRecipientMicros", r.per_outbound_recipient_micros);
  w.end_object();
}

// All six are required, and write_json below writes all six every time. A further member declared
// as required would make records stored without it decode to nullopt.
void json_fields(core::JsonFields& f, Plan& r) {
  f.required("id", r.id);
  f.required("name", r.name);
  f.required("status", r.status);
  f.required("currentVersion", r.current_version);
  f.required("createdMs", r.created_ms);
  f.required("updatedMs", r.updated_ms);
}

void write_json(core::JsonWriter& w, const Plan& r) {
  w.begin_object()
      .member("id", r.id)
      .member("name", r.name)
      .member("status", r.status)
      .member("currentVersion", r.current_version)
      .member("createdMs", r.created_ms)
      .member("updatedMs", r.updated_ms)
      .end_object();
}

// The terms sit beside version and createdMs in the same object, not in a nested one, so no term
// may take either of those names.
void json_fields(core::JsonFields& f, PlanVersion& r) {
  f.required("version", r.version);
  f.required("createdMs", r.created_ms);
  spec_fields(f, r.spec);
}

void write_json(core::JsonWriter& w, const PlanVersion& r) {
  w.begin_object();
  w.member("version", r.version);
  w.member("createdMs", r.created_ms);
  write_spec_members(w, r.spec);
  w.end_object();
}

void json_fields(core::JsonFields& f, Subscription& r) {
  f.required("tenantId", r.tenant_id);
  f.required("planId", r.plan_id);
  f.required("version", r.version);
  f.required("effectiveFromSecs", r.effective_from_secs);
  f.optional("actor", r.actor);
}

void write_json(core::JsonWriter& w, const Subscription& r) {
  w.begin_object()
      .member("tenantId", r.tenant_id)
      .member("planId", r.plan_id)
      .member("version", r.version)
      .member("effectiveFromSecs", r.effective_from_secs);
  // Left out when empty, which matches the optional read above.
  if (!r.actor.empty()) w.member("actor", r.actor);
  w.end_object();
}

// Nothing is required at this step, so a body without a name or quota still parses, and its
// absence has to be dealt with after parsing.
void json_fields(core::JsonFields& f, PlanCreateBody& r) {
  f.optional("name", r.name);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("features", r.features);
  f.optional("rateLimits", r.rate_limits);
  f.optional("retentionDays", r.retention_days);
  f.optional("coldTierAfterDays", r.cold_tier_after_days);
  f.optional("hygieneProfile", r.hygiene_profile);
  f.optional("included", r.included);
  f.optional("overage", r.overage);
}

// Takes fewer terms than a create body but adds status; rate limits, cold tier, hygiene profile,
// allowances and overage are not declared here.
void json_fields(core::JsonFields& f, PlanPatchBody& r) {
  f.optional("name", r.name);
  f.optional("quotaBytes", r.quota_bytes);
  f.optional("features", r.features);
  f.optional("retentionDays", r.retention_days);
  f.optional("status", r.status);
}

std::optional<Plan> decode_plan(std::string_view json) { return decode<Plan>(json); }
std::optional<PlanVersion> decode_plan_version(std::string_view json) { return decode<PlanVersion>(json); }
std::optional<Subscription> decode_subscription(std::string_view json) { return decode<Subscription>(json); }

// JSON quoting escapes quotes and control characters, so text from a request can be put into a
// refusal message.
std::string quoted(std::string_view text) { return core::json_quote(text); }

// Checks run in the order empty, too long, control characters, and the first failure is reported.
// The label opens the message, as in "a feature name is required".
std::expected<void, Refusal> check_name(std::string_view label, std::string_view value) {
  const std::string who(label);
  // Trimming serves this test only. Surrounding spaces still count towards the length below.
  if (core::trim_white_space(value).empty())
    return std::unexpected(Refusal{400, "invalid request", who + " is required"});
  // Characters are Unicode scalar values; the text is UTF-8 (a JSON string).
  std::size_t chars = 0;
  // Only noted during the loop, so that a name that is both too long and has control characters is
  // refused for its length.
  bool control = false;
  // The step is the length of the decoded character, added at the end of the body.
  for (std::size_t i = 0; i < value.size();) {
    const auto b = static_cast<unsigned char>(value[i]);
    char32_t cp = b;
    std::size_t len = 1;
    // The lead byte gives the sequence length, and the index test keeps the reads inside the view.
    // E2 82 AC takes the three-byte branch: 0x2000 | 0x80 | 0x2C is U+20AC, counted as one
    // character.
    if (b >= 0xF0 && i + 3 < value.size()) {
      len = 4;
      cp = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(value[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(value[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(value[i + 3]) & 0x3Fu);
    } else if (b >= 0xE0 && i + 2 < value.size()) {
      len = 3;
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(value[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(value[i + 2]) & 0x3Fu);
    } else if (b >= 0xC0 && i + 1 < value.size()) {
      len = 2;
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(value[i + 1]) & 0x3Fu);
    }
    // Needs the whole code point: C2 85 is the single control character U+0085, not two separate
    // bytes.
    if (core::is_control(cp)) control = true;
    ++chars;
    i += len;
  }
  // Counts characters, not bytes, and a name of exactly kMaxNameChars passes.
  if (chars > kMaxNameChars)
    return std::unexpected(
        Refusal{400, "invalid request", who + " is longer than " + std::to_string(kMaxNameChars) + " characters"});
  if (control) return std::unexpected(Refusal{400, "invalid request", who + " must carry no control characters"});
  return {};
}

// Looks at the features first and then at the overage currency; the other terms are not examined
// here.
std::expected<void, Refusal> check_spec(const PlanSpec& spec) {
  // Coming before the loop, this bounds how many names are checked.
  if (spec.features.size() > kMaxFeatures)
    return std::unexpected(Refusal{400, "too many features",
                                   std::to_string(spec.features.size()) + " feature flags, over the " +
                                       std::to_string(kMaxFeatures) + " a plan may carry"});
  for (const auto& [name, on] : spec.features) {
    (void)on;
    if (auto r = check_name("a feature name", name); !r) return r;
  }
  const auto& o = spec.overage;
  // A currency of spaces counts as none when a price is set. Without a price it passes this test
  // and is refused below as a malformed code.
  if (o.any_price() && core::trim_white_space(o.currency).empty())
    return std::unexpected(Refusal{400, "invalid overage",
                                   "overage rates were given with no currency; a number with no currency is not a "
                                   "price. Set overage.currency to an ISO 4217 code."});
  // An empty currency gets this far only when no price is set, and that is a valid overage.
  if (o.currency.empty()) return {};
  // Checks the form, not a list of codes: "USD" passes, while "usd" and "US" do not.
  bool code = o.currency.size() == 3;
  for (char c : o.currency)
    if (c < 'A' || c > 'Z') code = false;
  if (code) return {};
  return std::unexpected(Refusal{400, "invalid currency",
                                 quoted(o.currency) + " is not an ISO 4217 alphabetic code (three upper-case letters)"});
}

// Notes keep a fixed order, and two of them, on hygieneProfile and quotaBytes, are added for every
// spec, so the result is never empty.
std::vector<std::string> advisory_notes(const PlanSpec& spec) {
  std::vector<std::string> notes;
  if (!spec.features.empty())
    notes.emplace_back("features are STORED AND ADVISORY on this build: nothing consults them to gate a capability.");
  // Either limit alone brings the note, and both together still bring just one.
  if (spec.rate_limits.outbound_per_hour || spec.rate_limits.recipients_per_message)
    notes.emplace_back(
        "rateLimits are STORED AND ADVISORY on this build. Outbound limits are enforced from the settings registry "
        "(outbound.msgs_per_hour, outbound.rcpts_per_day) at platform and domain scope; a plan is not yet a layer "
        "there.");
  if (spec.retention_days || spec.cold_tier_after_days)
    notes.emplace_back(
        "retentionDays and coldTierAfterDays are STORED AND ADVISORY on this build: there is no retention sweeper "
        "and no cold tier.");
  notes.emplace_back(
      "hygieneProfile is STORED AND ADVISORY on this build: hygiene is configured per node and per domain, not per "
      "plan.");
  notes.emplace_back(
      "quotaBytes IS applied: an account created in a subscribed tenant without an explicit quota gets it.");
  // An allowance set to 0 brings this note as well, since any() looks at presence.
  if (spec.included.any())
    notes.emplace_back(
        "included allowances are a BILLING boundary, not an enforcement one: exceeding one is reported by GET "
        "/usage/tenants/{tenantId} and never refuses mail.");
  return notes;
}

}  // namespace mirvak::admin::plans
