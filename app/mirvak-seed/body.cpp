/*
 * Builds each message purely from its account number, message number and target length. The seeder
 * relies on this when a group commit fails: it generates the same text again for each single
 * delivery.
 */
#include "body.hpp"

#include <array>

namespace mirvak::seed {

std::string header_block(std::uint64_t i, std::uint64_t j) {
  const std::string is = std::to_string(i);
  const std::string js = std::to_string(j);
  std::string h;
  h.reserve(256);
  h += "From: sender" + js + "@" + std::string(kSenderDomain) + "\r\n";
  h += "To: user" + is + "@" + std::string(kTestDomain) + "\r\n";
  h += "Subject: seed " + is + "/" + js + "\r\n";
  h += "Message-ID: <" + is + "." + js + "@mirvak-seed>\r\n";
  h += "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\n";
  h += "MIME-Version: 1.0\r\n";
  h += "Content-Type: text/plain; charset=utf-8\r\n";
  h += "\r\n";
  return h;
}

void fill_to(std::string& text, std::uint64_t i, std::uint64_t j, std::uint64_t target) {
  if (text.size() >= target) return;
  static constexpr char kHex[] = "0123456789abcdef";
  // A word begun at target - 1 ends, with its CR LF, at target + 18.
  text.reserve(static_cast<std::size_t>(target) + 19);
  // Adding 1 keeps account 0, message 0 from starting at state 0, which the shifts would never
  // leave.
  std::uint64_t state = (i * 0x9E3779B97F4A7C15ull) ^ (j + 1);
  std::array<char, 17> word{};
  word[16] = ' ';
  while (text.size() < target) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    std::uint64_t w = state * 0x2545F4914F6CDD1Dull;
    for (int k = 15; k >= 0; --k) {
      word[static_cast<std::size_t>(k)] = kHex[w & 0xF];
      w >>= 4;
    }
    text.append(word.data(), word.size());
    // The range of 20 is wider than a 17-byte word, so no multiple of 76 is passed without a
    // break.
    if (text.size() % 76 < 20) text += "\r\n";
  }
}

std::string make_body(std::uint64_t i, std::uint64_t j, std::uint64_t target) {
  std::string text = header_block(i, j);
  fill_to(text, i, j, target);
  return text;
}

}  // namespace mirvak::seed
