#include "milter/proto.hpp"

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace mirvak::milter {
using core::append_utf8_lossy;
using core::decode_utf8_lossy;
namespace {

void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t get32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Text up to the first NUL from offset 0, or none without a NUL.
std::optional<std::string> terminated(std::string_view payload) {
  auto got = cstr(payload, 0);
  if (!got) return std::nullopt;
  return std::move(got->first);
}

}  // namespace

std::string ProtoError::message() const {
  switch (kind) {
    case Kind::Truncated: return "the filter closed the connection mid-frame";
    case Kind::BadLength: return fmt::format("frame length {} is not acceptable", value);
    case Kind::Malformed: return fmt::format("malformed frame: {}", text);
    case Kind::UnknownResponse: return fmt::format("unknown response byte 0x{:02x}", value);
    case Kind::Negotiation: return fmt::format("negotiation refused: {} (0x{:08x})", text, value);
  }
  return {};
}

std::string_view ProtoError::kind_word() const {
  switch (kind) {
    case Kind::Truncated: return "truncated";
    case Kind::BadLength: return "bad_length";
    case Kind::Malformed: return "malformed";
    case Kind::UnknownResponse: return "unknown_response";
    case Kind::Negotiation: return "negotiation";
  }
  return {};
}

std::string frame(char code, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  put32(out, static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(code);
  out.append(payload);
  return out;
}

void push_cstr(std::string& buffer, std::string_view text) {
  for (char c : text)
    if (c != '\0') buffer.push_back(c);
  buffer.push_back('\0');
}

std::optional<std::pair<std::string, std::size_t>> cstr(std::string_view buffer, std::size_t offset) {
  if (offset >= buffer.size()) return std::nullopt;
  auto nul = buffer.find('\0', offset);
  if (nul == std::string_view::npos) return std::nullopt;
  return std::pair{decode_utf8_lossy(buffer.substr(offset, nul - offset)), nul + 1};
}

std::string optneg_payload(std::uint32_t version, std::uint32_t actions, std::uint32_t protocol) {
  std::string out;
  out.reserve(12);
  put32(out, version);
  put32(out, actions);
  put32(out, protocol);
  return out;
}

std::expected<Negotiated, ProtoError> decode_optneg(std::string_view payload) {
  if (payload.size() < 12) return std::unexpected(ProtoError::malformed("optneg reply shorter than 12 bytes"));
  Negotiated n{get32(payload, 0), get32(payload, 4), get32(payload, 8)};
  if (n.version > kVersion)
    return std::unexpected(ProtoError::negotiation(n.version, "filter wants a newer version"));
  if (auto extra = n.protocol & ~OFFERED_PROTOCOL; extra != 0)
    return std::unexpected(ProtoError::negotiation(extra, kNotOfferedText));
  n.actions &= kOfferedActions;
  return n;
}

std::expected<Response, ProtoError> decode_response(char code, std::string_view payload) {
  using namespace response;
  switch (code) {
    case 'c': return Continue{};
    case 'a': return Accept{};
    case 'r': return Reject{};
    case 't': return Tempfail{};
    case 'd': return Discard{};
    case 'p': return Progress{};
    case 's': return Skip{};
    case 'y': {
      auto text = terminated(payload);
      if (!text) return std::unexpected(ProtoError::malformed("reply code not terminated"));
      return ReplyCode{std::move(*text)};
    }
    case 'h': {
      auto name = cstr(payload, 0);
      if (!name) return std::unexpected(ProtoError::malformed("addheader name not terminated"));
      auto value = cstr(payload, name->second);
      if (!value) return std::unexpected(ProtoError::malformed("addheader value not terminated"));
      return AddHeader{std::move(name->first), std::move(value->first)};
    }
    case 'i': {
      if (payload.size() < 4) return std::unexpected(ProtoError::malformed("insheader index truncated"));
      auto name = cstr(payload, 4);
      if (!name) return std::unexpected(ProtoError::malformed("insheader name not terminated"));
      auto value = cstr(payload, name->second);
      if (!value) return std::unexpected(ProtoError::malformed("insheader value not terminated"));
      return InsertHeader{get32(payload, 0), std::move(name->first), std::move(value->first)};
    }
    case 'q': return Quarantine{terminated(payload).value_or(std::string())};
    case '+': case '-': case '2': case '4': case 'b': case 'm': return Unoffered{code};
    case 'e': case 'f': return ConnFail{code};
    default: return std::unexpected(ProtoError::unknown(static_cast<unsigned char>(code)));
  }
}

Split split_headers(std::string_view message) {
  Split out;
  std::optional<std::pair<std::string, std::string>> pending;
  auto emit = [&] {
    if (pending) out.headers.push_back(std::move(*pending));
    pending.reset();
  };
  std::size_t pos = 0;
  while (pos < message.size()) {
    auto lf = message.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? message.size() : lf;
    std::size_t next = lf == std::string_view::npos ? message.size() : lf + 1;
    std::string_view line = message.substr(pos, end - pos);
    if (line.empty() || line == "\r") {
      emit();
      out.body = message.substr(next);
      return out;
    }
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.front() == ' ' || line.front() == '\t') {
      if (!pending) {
        out.body = message.substr(pos);
        return out;
      }
      pending->second += "\r\n";
      append_utf8_lossy(pending->second, line);
    } else {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        emit();
        out.body = message.substr(pos);
        return out;
      }
      emit();
      pending.emplace(decode_utf8_lossy(line.substr(0, colon)), decode_utf8_lossy(line.substr(colon + 1)));
    }
    pos = next;
  }
  emit();
  out.body = message.substr(message.size());
  return out;
}

}  // namespace mirvak::milter
