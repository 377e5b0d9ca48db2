// Bodies read from the database checked against their names: the SHA-256
// once per name and process, a fingerprint after that (blob.hpp,
// stored_bytes_match).
// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "store/blobs/blob.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>

namespace mirvak::store {

namespace {

// ---- CRC-32C lanes ---------------------------------------------------------------

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

std::uint32_t crc_byte(std::uint32_t c, unsigned char b) { return kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8); }

std::uint32_t crc_word_soft(std::uint32_t c, std::uint64_t w) {
  for (int i = 0; i < 8; ++i) c = crc_byte(c, static_cast<unsigned char>(w >> (8 * i)));
  return c;
}

void lanes_soft(const unsigned char* p, std::size_t words, std::array<std::uint32_t, 4>& l) {
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    l[i % 4] = crc_word_soft(l[i % 4], w);
  }
}

#if defined(__x86_64__)
// The four lanes are independent, so the CPU runs their steps side by side
// (the instruction's latency is three cycles, its throughput one).
__attribute__((target("sse4.2"))) void lanes_sse42(const unsigned char* p, std::size_t words,
                                                   std::array<std::uint32_t, 4>& l) {
  std::uint64_t a = l[0], b = l[1], c = l[2], d = l[3];
  std::size_t i = 0;
  for (; i + 4 <= words; i += 4) {
    std::uint64_t w[4];
    std::memcpy(w, p + 8 * i, 32);
    a = __builtin_ia32_crc32di(a, w[0]);
    b = __builtin_ia32_crc32di(b, w[1]);
    c = __builtin_ia32_crc32di(c, w[2]);
    d = __builtin_ia32_crc32di(d, w[3]);
  }
  std::uint64_t* lane[4] = {&a, &b, &c, &d};
  for (; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    *lane[i % 4] = __builtin_ia32_crc32di(*lane[i % 4], w);
  }
  l = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(c),
       static_cast<std::uint32_t>(d)};
}
// (Set up before main: the detection is made ready first.)
const bool kHaveSse42 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
#endif

// ---- The table of names checked ------------------------------------------------

// A fixed table, one slot per name chosen by the name's first bytes (the
// names are digests, so evenly spread): a name read again finds its slot,
// another name landing there takes it over. 65,536 slots of 64 bytes: 4 MiB,
// allocated at the first read of a body.
constexpr std::size_t kSlots = std::size_t{1} << 16;
constexpr std::size_t kLocks = 256;

struct Slot {
  BlobId id;
  BytesFingerprint print;
  bool used = false;
};

struct Table {
  std::array<std::mutex, kLocks> locks;
  std::unique_ptr<Slot[]> slots{new Slot[kSlots]};
};

Table& table() {
  // Never destroyed: reads may run while the process exits.
  static Table* t = new Table;
  return *t;
}

std::size_t slot_of(const BlobId& id) {
  std::uint64_t v;
  std::memcpy(&v, id.raw().data(), sizeof v);
  return static_cast<std::size_t>(v % kSlots);
}

bool remembered(const BlobId& id, const BytesFingerprint& print) {
  auto& t = table();
  const std::size_t at = slot_of(id);
  std::lock_guard lock(t.locks[at % kLocks]);
  const Slot& s = t.slots[at];
  return s.used && s.id == id && s.print == print;
}

void remember(const BlobId& id, const BytesFingerprint& print) {
  auto& t = table();
  const std::size_t at = slot_of(id);
  std::lock_guard lock(t.locks[at % kLocks]);
  t.slots[at] = Slot{id, print, true};
}

}  // namespace

BytesFingerprint fingerprint_of(std::string_view bytes) {
  BytesFingerprint f;
  f.size = bytes.size();
  // Distinct starting values, so that equal lanes of equal words differ.
  f.lanes = {0xFFFFFFFFu, 0x9E3779B9u, 0x7F4A7C15u, 0x85EBCA6Bu};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t words = bytes.size() / 8;
#if defined(__x86_64__)
  if (kHaveSse42) lanes_sse42(p, words, f.lanes);
  else lanes_soft(p, words, f.lanes);
#else
  lanes_soft(p, words, f.lanes);
#endif
  for (std::size_t i = words * 8; i < bytes.size(); ++i) f.lanes[i % 4] = crc_byte(f.lanes[i % 4], p[i]);
  return f;
}

boost::asio::awaitable<bool> stored_bytes_match(std::string_view bytes, const BlobId& id, bool keep) {
  const BytesFingerprint print = fingerprint_of(bytes);
  if (remembered(id, print)) co_return true;
  if (co_await digest_blob(bytes) != id) co_return false;
  if (keep) remember(id, print);
  co_return true;
}

void forget_verified_bytes() {
  auto& t = table();
  for (std::size_t at = 0; at < kSlots; ++at) {
    std::lock_guard lock(t.locks[at % kLocks]);
    t.slots[at] = Slot{};
  }
}

}  // namespace mirvak::store
