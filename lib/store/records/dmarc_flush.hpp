// The markers of DMARC observation flush transactions. A flush adds counts,
// so a rerun of a transaction whose commit went through but was reported
// unknown would count them twice: every flush transaction writes a marker
// of its own beside the counts, and a rerun that finds it adds nothing.
//
// Key: "dmarcflush" 00 be64(created, Unix seconds) 00 raw16(token), value
// empty. The family sorts by creation time, so the markers created before a
// time are one range from the family prefix; each flush transaction clears
// those more than kDmarcFlushMarkerLifeSecs old, whichever process wrote
// them (a marker is needed only while its own transaction may be rerun).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mirvak::store {

inline constexpr std::uint64_t kDmarcFlushMarkerLifeSecs = 86400;

std::string dmarc_flush_marker(std::uint64_t created, const std::array<std::uint8_t, 16>& token);
// "dmarcflush" 00
std::string dmarc_flush_prefix();
// "dmarcflush" 00 be64(time): the exclusive end of the markers created
// before `time`.
std::string dmarc_flush_before(std::uint64_t time);

}  // namespace mirvak::store
