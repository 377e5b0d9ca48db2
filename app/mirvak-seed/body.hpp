// The generated text of one store-filler message.
//
// A fixed header block naming the account and the message number, then lines
// of pseudo-random hexadecimal words until the text reaches a target length.
// The text depends only on its inputs, so every run over the same range
// writes byte-identical messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::seed {

// The domain every generated address is under unless --domain says
// otherwise; also the domain of every message's To line. A name reserved
// for tests: no real mail is addressed to it.
inline constexpr std::string_view kTestDomain = "mirvak-load.test";
// The domain of every message's From line (reserved for documentation).
inline constexpr std::string_view kSenderDomain = "example.net";

// The header block of message j of account i, ending with the empty line.
std::string header_block(std::uint64_t i, std::uint64_t j);

// Appends filler words to `text` until it is at least `target` bytes long:
// 17-byte words (16 lower-case hex digits and a space) from an xorshift64*
// generator seeded by (i, j), with CR LF after a word whenever the whole
// length modulo 76 falls below 20. Nothing is added to a text already at
// or past the target.
void fill_to(std::string& text, std::uint64_t i, std::uint64_t j, std::uint64_t target);

// The complete message: header_block, then fill_to the target.
std::string make_body(std::uint64_t i, std::uint64_t j, std::uint64_t target);

}  // namespace mirvak::seed
