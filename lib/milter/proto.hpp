// Wire format of the milter protocol (version 6) as the client speaks it:
// frames, NUL-terminated strings, option negotiation, response decoding and
// the split of a raw message into header fields and body. Pure functions
// over bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mirvak::milter {

inline constexpr std::uint32_t kVersion = 6;
inline constexpr std::uint32_t kOfferedActions = 0x21;
inline constexpr std::uint32_t OFFERED_PROTOCOL = 0x0010077F;
inline constexpr std::uint32_t kMaxFrame = 1048576;
inline constexpr std::size_t kBodyChunk = 65534;

// Protocol bits the filter may select.
inline constexpr std::uint32_t kNoConnect = 0x001, kNoHelo = 0x002, kNoMail = 0x004,
                               kNoRcpt = 0x008, kNoBody = 0x010, kNoHeaders = 0x020,
                               kNoEoh = 0x040, kNoData = 0x200;
inline constexpr std::uint32_t kActAddHeader = 0x01, kActQuarantine = 0x20;

struct Negotiated {
  std::uint32_t version = 0;
  std::uint32_t actions = 0;
  std::uint32_t protocol = 0;
};

namespace response {
struct Continue {};
struct Accept {};
struct Reject {};
struct Tempfail {};
struct Discard {};
struct Progress {};
struct Skip {};
struct ReplyCode { std::string text; };
struct AddHeader { std::string name, value; };
struct InsertHeader { std::uint32_t index; std::string name, value; };
struct Quarantine { std::string reason; };
struct Unoffered { char code; };
struct ConnFail { char code; };
}  // namespace response

using Response = std::variant<response::Continue, response::Accept, response::Reject,
                              response::Tempfail, response::Discard, response::Progress,
                              response::Skip, response::ReplyCode, response::AddHeader,
                              response::InsertHeader, response::Quarantine,
                              response::Unoffered, response::ConnFail>;

struct ProtoError {
  enum class Kind { Truncated, BadLength, Malformed, UnknownResponse, Negotiation };
  Kind kind;
  std::uint32_t value = 0;     // BadLength: the length; UnknownResponse: the byte; Negotiation: the value
  std::string_view text;       // Malformed / Negotiation: a fixed text

  static ProtoError truncated() { return {Kind::Truncated, 0, {}}; }
  static ProtoError bad_length(std::uint32_t n) { return {Kind::BadLength, n, {}}; }
  static ProtoError malformed(std::string_view t) { return {Kind::Malformed, 0, t}; }
  static ProtoError unknown(unsigned char c) { return {Kind::UnknownResponse, c, {}}; }
  static ProtoError negotiation(std::uint32_t v, std::string_view t) {
    return {Kind::Negotiation, v, t};
  }

  std::string message() const;
  std::string_view kind_word() const;
  friend bool operator==(const ProtoError&, const ProtoError&) = default;
};

inline constexpr std::string_view kNotOfferedText =
    "filter selected protocol options that were not offered (the no-reply bits are never "
    "offered; see OFFERED_PROTOCOL)";

std::string frame(char code, std::string_view payload);
void push_cstr(std::string& buffer, std::string_view text);
std::optional<std::pair<std::string, std::size_t>> cstr(std::string_view buffer, std::size_t offset);
std::string optneg_payload(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol);
std::expected<Negotiated, ProtoError> decode_optneg(std::string_view payload);
std::expected<Response, ProtoError> decode_response(char code, std::string_view payload);

struct Split {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string_view body;
};
Split split_headers(std::string_view message);

}  // namespace mirvak::milter
