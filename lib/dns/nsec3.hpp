// Authenticated denial of existence with hashed names (RFC 5155) with the
// system's fixed parameters: SHA-1, flags 0, 0 extra iterations, empty salt.
// `chain` adds the NSEC3PARAM and NSEC3 records to a zone being signed;
// `augment` adds to an answer the RRSIGs of its records and the NSEC3 records
// that prove a name or type absent.
#pragma once

#include <forward_list>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "dns/answer.hpp"
#include "dns/model.hpp"

namespace mirvak::dns::nsec3 {

// RFC 4648 base32hex, lower case, no padding.
std::string base32hex(std::string_view bytes);
std::string hash_name(const Name& name, std::string_view salt, std::uint16_t iterations);
std::vector<Name> existing_names(const Zone& zone);
std::vector<Record> chain(const Zone& zone);
const Record* matching(const Zone& zone, std::string_view hash);
const Record* covering(const std::vector<Record>& records, std::string_view hash);
// existing: the zone's existing_names when the caller holds them already.
Answer augment(const Zone& zone, const Name& qname, Answer answer, const std::vector<Name>* existing = nullptr);

// What proving derives from a signed zone once, for every answer from it:
// its existing names (existing_names, as views of the zone's names) and its
// NSEC3 records in hash order (positions in the zone's record list). The
// zone must outlive it unchanged; moved, it keeps its views, not copied.
struct ProofIndex {
  std::vector<std::string_view> existing;
  std::vector<std::pair<std::string, std::size_t>> nsec3;  // raw owner hash, record position
  std::forward_list<std::string> owned;  // existing names not spelled so in the zone
  static ProofIndex of(const Zone& zone);
  ProofIndex() = default;
  ProofIndex(ProofIndex&&) = default;
  ProofIndex& operator=(ProofIndex&&) = default;
  ProofIndex(const ProofIndex&) = delete;
  ProofIndex& operator=(const ProofIndex&) = delete;
};
// The same answer as augment above, found through the indexes of the zone
// (the signatures of an owner among its records in `owners`).
Answer augment(const Zone& zone, const Name& qname, Answer answer, const ProofIndex& index,
               const answer::ZoneIndex& owners);
AnswerRefs augment(const Zone& zone, const Name& qname, AnswerRefs answer, const ProofIndex& index,
                   const answer::ZoneIndex& owners);

}  // namespace mirvak::dns::nsec3
