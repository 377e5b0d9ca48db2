/*
 * Counts equal DMARC observations per day, up to a limit of distinct entries, and converts an
 * observation to and from a compact byte record. record() normalises its input so that different
 * spellings of a domain share one key; drain() hands out the counts and empties the map, and
 * restore() adds such tuples back. One mutex guards the map and both counters. encode fixes the
 * layout that decode_observation reads and digest hashes.
 */
#include "mailauth/dmarc_aggregator.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "core/unicode.hpp"

namespace mirvak::mailauth {

namespace {

std::string domain_form(std::string_view d) {
  std::string out(core::trim_white_space(d));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

auto dkim_tie(const dmarc_gen::DkimAuth& d) { return std::tie(d.domain, d.selector, d.result); }

// Two length bytes, high byte first, then the text: 300 bytes of text begin with 0x01 0x2c. Longer
// text is cut at 65535 bytes, the most the prefix can express.
void put_str16(std::string& out, std::string_view text) {
  const std::size_t n = std::min<std::size_t>(text.size(), 65535);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n & 0xff);
  out.append(text.substr(0, n));
}

// A cursor over a stored record.
struct Reader {
  std::string_view rest;
  std::optional<std::uint8_t> byte(std::uint8_t max) {
    if (rest.empty()) return std::nullopt;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    if (b > max) return std::nullopt;
    return b;
  }
  // Checks the stated length against what is left before taking the text. The casts to uint8_t
  // keep bytes from 0x80 up from turning negative where char is signed.
  std::optional<std::string> str16() {
    if (rest.size() < 2) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(static_cast<std::uint8_t>(rest[0])) << 8 |
                          static_cast<std::uint8_t>(rest[1]);
    if (rest.size() - 2 < n) return std::nullopt;
    std::string_view text = rest.substr(2, n);
    if (!core::is_valid_utf8(text)) return std::nullopt;
    rest.remove_prefix(2 + n);
    return std::string(text);
  }
};

}  // namespace

// The field order must match decode_observation. With empty strings and no DKIM results the record
// takes 14 bytes: the leading 1, four strings of 2 bytes each, three evaluation bytes, the SPF
// result and the DKIM count.
std::string encode(const DmarcObservation& o) {
  std::string out(1, '\x01');
  put_str16(out, o.source);
  put_str16(out, o.header_from);
  put_str16(out, o.envelope_from);
  out += static_cast<char>(o.disposition);
  out += static_cast<char>(o.dkim_eval);
  out += static_cast<char>(o.spf_eval);
  put_str16(out, o.spf_domain);
  out += static_cast<char>(o.spf_result);
  const std::size_t n = std::min(o.dkim.size(), kMaxObservationDkim);
  out += static_cast<char>(n);
  for (std::size_t i = 0; i < n; ++i) {
    put_str16(out, o.dkim[i].domain);
    put_str16(out, o.dkim[i].selector);
    out += static_cast<char>(o.dkim[i].result);
  }
  return out;
}

std::optional<DmarcObservation> decode_observation(std::string_view record) {
  Reader r{record};
  if (r.byte(255) != std::optional<std::uint8_t>(1)) return std::nullopt;
  DmarcObservation o;
  auto source = r.str16(), header_from = r.str16(), envelope_from = r.str16();
  if (!source || !header_from || !envelope_from) return std::nullopt;
  o.source = std::move(*source);
  o.header_from = std::move(*header_from);
  o.envelope_from = std::move(*envelope_from);
  auto disposition = r.byte(3);
  auto dkim_eval = r.byte(1);
  auto spf_eval = r.byte(1);
  if (!disposition || !dkim_eval || !spf_eval) return std::nullopt;
  o.disposition = *disposition;
  o.dkim_eval = *dkim_eval;
  o.spf_eval = *spf_eval;
  auto spf_domain = r.str16();
  if (!spf_domain) return std::nullopt;
  o.spf_domain = std::move(*spf_domain);
  auto spf_result = r.byte(6);
  auto n = r.byte(static_cast<std::uint8_t>(kMaxObservationDkim));
  if (!spf_result || !n) return std::nullopt;
  o.spf_result = *spf_result;
  for (std::uint8_t i = 0; i < *n; ++i) {
    auto domain = r.str16(), selector = r.str16();
    if (!domain || !selector) return std::nullopt;
    auto result = r.byte(6);
    if (!result) return std::nullopt;
    o.dkim.push_back({std::move(*domain), std::move(*selector), static_cast<AuthResultCode>(*result)});
  }
  if (!r.rest.empty()) return std::nullopt;
  return o;
}

// Keeps the first 16 of the 32 hash bytes. The input is the encoded form, so DKIM results beyond
// kMaxObservationDkim do not affect it.
std::array<std::uint8_t, 16> digest(const DmarcObservation& observation) {
  const std::string record = encode(observation);
  unsigned char full[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(record.data()), record.size(), full);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(full, out.size(), out.begin());
  return out;
}

// The DKIM list counts with its sequence, here and in operator==: the same results in another
// order make another key.
bool operator<(const DmarcObservation& a, const DmarcObservation& b) {
  if (a.tie() != b.tie()) return a.tie() < b.tie();
  return std::lexicographical_compare(a.dkim.begin(), a.dkim.end(), b.dkim.begin(), b.dkim.end(),
                                      [](const auto& x, const auto& y) { return dkim_tie(x) < dkim_tie(y); });
}

bool operator==(const DmarcObservation& a, const DmarcObservation& b) {
  return a.tie() == b.tie() &&
         std::equal(a.dkim.begin(), a.dkim.end(), b.dkim.begin(), b.dkim.end(),
                    [](const auto& x, const auto& y) { return dkim_tie(x) == dkim_tie(y); });
}

DmarcObservation normalise(DmarcObservation o) {
  o.source = std::string(core::trim_white_space(o.source));
  o.header_from = domain_form(o.header_from);
  o.envelope_from = domain_form(o.envelope_from);
  o.spf_domain = domain_form(o.spf_domain);
  // The same cap as in encode, so a counted key loses no DKIM result when it is encoded.
  if (o.dkim.size() > kMaxObservationDkim) o.dkim.resize(kMaxObservationDkim);
  for (auto& d : o.dkim) d.domain = domain_form(d.domain);
  return o;
}

DmarcAggregator::DmarcAggregator(std::uint64_t tuple_limit) : limit_(std::max<std::uint64_t>(tuple_limit, 1)) {}

// Takes no lock itself, so callers must hold mu_. The limit applies to distinct pairs of day and
// observation: once it is reached, a known pair still grows, while a new one with count 5 adds 5
// to dropped_.
void DmarcAggregator::add(std::uint64_t day, DmarcObservation observation, std::uint64_t count) {
  auto key = std::make_pair(day, std::move(observation));
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    if (counts_.size() >= limit_) {
      dropped_ += count;
      return;
    }
    it = counts_.emplace(std::move(key), 0).first;
  }
  it->second += count;
}

void DmarcAggregator::record(std::uint64_t day, DmarcObservation observation) {
  DmarcObservation n = normalise(std::move(observation));
  std::lock_guard lock(mu_);
  const std::uint64_t before = dropped_;
  add(day, std::move(n), 1);
  if (dropped_ == before) ++recorded_;
}

std::vector<DmarcTuple> DmarcAggregator::drain() {
  std::map<std::pair<std::uint64_t, DmarcObservation>, std::uint64_t> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the lock short; the tuples are built afterwards, while record() can already
    // fill the empty map.
    taken.swap(counts_);
  }
  std::vector<DmarcTuple> out;
  out.reserve(taken.size());
  for (auto& [key, count] : taken) out.push_back({key.first, key.second, count});
  return out;
}

void DmarcAggregator::restore(std::vector<DmarcTuple> tuples) {
  std::lock_guard lock(mu_);
  // Observations go in as they are, so they must be normalised already, as those from record()
  // are. Counts merge with what arrived since the drain, and recorded_ stays unchanged because
  // record() has counted these reports before.
  for (auto& t : tuples) add(t.day, std::move(t.observation), t.count);
}

std::pair<std::uint64_t, std::uint64_t> DmarcAggregator::counters() const {
  std::lock_guard lock(mu_);
  return {recorded_, dropped_};
}

}  // namespace mirvak::mailauth
