#include "mailauth/dmarc_aggregator.hpp"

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

}  // namespace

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
  if (o.dkim.size() > kMaxObservationDkim) o.dkim.resize(kMaxObservationDkim);
  for (auto& d : o.dkim) d.domain = domain_form(d.domain);
  return o;
}

DmarcAggregator::DmarcAggregator(std::uint64_t tuple_limit) : limit_(std::max<std::uint64_t>(tuple_limit, 1)) {}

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
    taken.swap(counts_);
  }
  std::vector<DmarcTuple> out;
  out.reserve(taken.size());
  for (auto& [key, count] : taken) out.push_back({key.first, key.second, count});
  return out;
}

void DmarcAggregator::restore(std::vector<DmarcTuple> tuples) {
  std::lock_guard lock(mu_);
  for (auto& t : tuples) add(t.day, std::move(t.observation), t.count);
}

std::pair<std::uint64_t, std::uint64_t> DmarcAggregator::counters() const {
  std::lock_guard lock(mu_);
  return {recorded_, dropped_};
}

}  // namespace mirvak::mailauth
