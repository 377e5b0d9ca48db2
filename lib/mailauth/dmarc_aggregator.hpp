// The in-memory DMARC observation counts behind the daily aggregate
// reports: inbound delivery records one observation per authenticated
// message; the report flush drains the counts per day.
#pragma once

#include "mailauth/verifier.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace mirvak::mailauth {

// One DMARC evaluation outcome.
struct DmarcObservation {
  std::string source;         // the client's IP address as text
  std::string header_from;    // the From domain DMARC evaluated
  std::string envelope_from;  // the MAIL FROM domain; empty for none
  std::uint8_t disposition = 1;  // 0 pass, 1 none, 2 quarantine, 3 reject
  std::uint8_t dkim_eval = 1;    // 0 pass, 1 fail
  std::uint8_t spf_eval = 1;     // 0 pass, 1 fail
  std::string spf_domain;
  std::uint8_t spf_result = 4;   // 0 pass .. 6 permerror
  std::vector<dmarc_gen::DkimAuth> dkim;

  auto tie() const {
    return std::tie(source, header_from, envelope_from, disposition, dkim_eval, spf_eval, spf_domain,
                    spf_result);
  }
};
bool operator<(const DmarcObservation& a, const DmarcObservation& b);
bool operator==(const DmarcObservation& a, const DmarcObservation& b);

// Most DKIM results one observation keeps.
inline constexpr std::size_t kMaxObservationDkim = 2;

// The observation as it is counted: domains ASCII-lower-cased and trimmed,
// at most two DKIM results.
DmarcObservation normalise(DmarcObservation observation);

// The stored record of an observation: version byte 1, then the fields in
// order (texts as a 2-byte big-endian length and the bytes, at most 65535;
// codes as one byte), the number of DKIM results (at most two) and each
// result's domain, selector and code.
std::string encode(const DmarcObservation& observation);
// The observation of a stored record; none unless the bytes are exactly one
// well-formed record (version 1, codes in range, UTF-8 texts, nothing left).
std::optional<DmarcObservation> decode_observation(std::string_view record);
// The observation's identity in store keys: the first 16 bytes of the
// SHA-256 of its record.
std::array<std::uint8_t, 16> digest(const DmarcObservation& observation);

struct DmarcTuple {
  std::uint64_t day = 0;
  DmarcObservation observation;
  std::uint64_t count = 0;
};

// Shared by every session (hold it in a shared_ptr); safe for concurrent use.
class DmarcAggregator {
 public:
  // At most `tuple_limit` distinct (day, observation) tuples (0 counts as 1).
  explicit DmarcAggregator(std::uint64_t tuple_limit);

  // Adds one to the normalised observation's count for the day; a new tuple
  // beyond the limit is dropped and counted as dropped.
  void record(std::uint64_t day, DmarcObservation observation);
  // Every tuple, leaving the aggregator empty.
  std::vector<DmarcTuple> drain();
  // Puts back tuples of a failed flush, within the limit (the rest count as dropped).
  void restore(std::vector<DmarcTuple> tuples);
  // Observations counted and observations dropped since creation.
  std::pair<std::uint64_t, std::uint64_t> counters() const;

 private:
  void add(std::uint64_t day, DmarcObservation observation, std::uint64_t count);

  std::uint64_t limit_;
  mutable std::mutex mu_;
  std::map<std::pair<std::uint64_t, DmarcObservation>, std::uint64_t> counts_;
  std::uint64_t recorded_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace mirvak::mailauth
