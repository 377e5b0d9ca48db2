/*
 * Turns queue entries and pause records into byte strings and back, reads due times out of
 * scheduled keys, and gives retry delays. Both codecs rest on put_str and get_str: encoders append
 * to one string, while decoders carry a position forward and give up at the first field that does
 * not fit. The bytes do not name their fields, so each encoder and its decoder must keep the same
 * order and widths.
 */
#include "queue/entry.hpp"

#include <array>

#include "core/bytes.hpp"
#include "core/unicode.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::queue {

void put_str(std::string& out, std::string_view text) {
  core::put_be32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

std::optional<std::string> get_str(std::string_view bytes, std::size_t& pos) {
  // The position is tested first because the sizes are unsigned: with pos past the end, the
  // subtraction would wrap to a huge number and pass. The four bytes proven here also make the
  // dereference below valid.
  if (pos > bytes.size() || bytes.size() - pos < 4) return std::nullopt;
  const std::uint64_t len = *core::get_be32(bytes.substr(pos));
  // The length is compared with what remains instead of being added to pos, so a large one cannot
  // overflow a sum. A length of 5 before "abc" leaves 3 bytes and gives none.
  if (bytes.size() - pos - 4 < len) return std::nullopt;
  std::string_view text = bytes.substr(pos + 4, static_cast<std::size_t>(len));
  if (!core::is_valid_utf8(text)) return std::nullopt;
  pos += 4 + static_cast<std::size_t>(len);
  return std::string(text);
}

std::string QueueEntry::encode() const {
  std::string out;
  // The fixed parts take 85 bytes, which 96 covers. next_hop is not counted, so a long one may
  // make the string grow; the hint never changes the output.
  std::size_t hint = 96 + id.size() + message_id.size() + tenant_id.size() + sender.size() +
                     next_hop_domain.size() + ip_pool.size() + lease_owner.size();
  for (const auto& r : recipients) hint += 4 + r.size();
  out.reserve(hint);
  out.push_back('\x01');
  put_str(out, id);
  put_str(out, message_id);
  put_str(out, tenant_id);
  put_str(out, sender);
  put_str(out, next_hop_domain);
  core::put_be32(out, static_cast<std::uint32_t>(recipients.size()));
  for (const auto& r : recipients) put_str(out, r);
  out.append(blob.raw());
  core::put_be64(out, size);
  put_str(out, ip_pool);
  core::put_be32(out, attempts);
  core::put_be64(out, lease_until);
  put_str(out, lease_owner);
  if (next_hop) {
    out.push_back('\x02');
    put_str(out, *next_hop);
  }
  return out;
}

std::optional<QueueEntry> QueueEntry::decode(std::string_view b) {
  if (b.empty() || b[0] != '\x01') return std::nullopt;
  std::size_t pos = 1;
  QueueEntry e;
  for (std::string* field : {&e.id, &e.message_id, &e.tenant_id, &e.sender, &e.next_hop_domain}) {
    auto s = get_str(b, pos);
    if (!s) return std::nullopt;
    *field = std::move(*s);
  }
  // get_str leaves pos at or before the end, so this subtraction cannot wrap.
  if (b.size() - pos < 4) return std::nullopt;
  const std::uint32_t count = *core::get_be32(b.substr(pos));
  pos += 4;
  // Each recipient takes at least its 4 length bytes: a count the rest
  // cannot hold fails before anything is reserved from it.
  if (count > (b.size() - pos) / 4) return std::nullopt;
  e.recipients.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto s = get_str(b, pos);
    if (!s) return std::nullopt;
    e.recipients.push_back(std::move(*s));
  }
  // 32 blob bytes and 8 size bytes are checked together, which is what lets both reads below be
  // dereferenced.
  if (b.size() - pos < 40) return std::nullopt;
  e.blob = *store::BlobId::from_raw(b.substr(pos, 32));
  e.size = *core::get_be64(b.substr(pos + 32));
  pos += 40;
  auto pool = get_str(b, pos);
  if (!pool) return std::nullopt;
  e.ip_pool = std::move(*pool);
  if (b.size() - pos < 12) return std::nullopt;
  e.attempts = *core::get_be32(b.substr(pos));
  e.lease_until = *core::get_be64(b.substr(pos + 4));
  pos += 12;
  auto owner = get_str(b, pos);
  if (!owner) return std::nullopt;
  e.lease_owner = std::move(*owner);
  // An entry without next_hop ends exactly here. One that is present but empty still writes 02 and
  // a zero length, so the two stay distinct.
  if (pos == b.size()) return e;
  if (b[pos] != '\x02') return std::nullopt;
  ++pos;
  auto hop = get_str(b, pos);
  if (!hop) return std::nullopt;
  e.next_hop = std::move(*hop);
  return e;
}

std::string encode_pause(const PauseState& state) {
  std::string out;
  out.reserve(17 + state.by.size() + state.reason.size());
  out.push_back('\x01');
  core::put_be64(out, state.since);
  put_str(out, state.by);
  put_str(out, state.reason);
  return out;
}

std::optional<PauseState> decode_pause(std::string_view b) {
  // 13 is the version, the be64 and the length of by. The length of reason is left to get_str, so
  // the shortest record accepted has 17 bytes.
  if (b.size() < 13 || b[0] != '\x01') return std::nullopt;
  PauseState p;
  p.since = *core::get_be64(b.substr(1));
  std::size_t pos = 9;
  auto by = get_str(b, pos);
  if (!by) return std::nullopt;
  auto reason = get_str(b, pos);
  if (!reason) return std::nullopt;
  p.by = std::move(*by);
  p.reason = std::move(*reason);
  return p;
}

std::optional<std::uint64_t> due_ts_of(std::string_view key) {
  static const std::string prefix = store::Keyspace::queue_prefix();
  // starts_with must come first: for a key shorter than the prefix the subtraction would wrap.
  if (!key.starts_with(prefix) || key.size() - prefix.size() < 8) return std::nullopt;
  return core::get_be64(key.substr(prefix.size()));
}

std::uint64_t retry_delay(std::uint32_t attempts_before) {
  static constexpr std::array<std::uint64_t, 5> kDelays{60, 300, 900, 3600, 10800};
  // The table is indexed by the count before this deferral: 4 gives 10800, while 5 and above give
  // 21600.
  return attempts_before < kDelays.size() ? kDelays[attempts_before] : 21600;
}

}  // namespace mirvak::queue
