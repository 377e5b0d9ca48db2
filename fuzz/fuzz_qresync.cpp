// The QRESYNC parameter of SELECT and EXAMINE from IMAP clients: its own
// tokenizer and number reader. Properties: nothing throws; what reads has a
// UIDVALIDITY of 1..2^32-1 and a non-zero MODSEQ, and says QRESYNC was
// named; parameters written for any such numbers read back as them.
#include "fuzz_check.hpp"
#include "imap/qresync.hpp"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirvak::imap;
  const std::string_view text = mirvak::fuzz::as_text(data, size);
  bool present = false;
  if (auto p = parse_qresync_select(text, present)) {
    FUZZ_CHECK(present);
    FUZZ_CHECK(p->uidvalidity >= 1 && p->uidvalidity <= UINT32_MAX);
    FUZZ_CHECK(p->modseq >= 1);
  }
  if (size >= 12) {
    std::uint32_t validity;
    std::uint64_t modseq;
    std::memcpy(&validity, data, 4);
    std::memcpy(&modseq, data + 4, 8);
    if (validity != 0 && modseq != 0) {
      const std::string params = "(QRESYNC (" + std::to_string(validity) + " " + std::to_string(modseq) + " 1:*))";
      bool named = false;
      auto p = parse_qresync_select(params, named);
      FUZZ_CHECK(named && p && p->uidvalidity == validity && p->modseq == modseq && p->known_uids);
    }
  }
  return 0;
}
