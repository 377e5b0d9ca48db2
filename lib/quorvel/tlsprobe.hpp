// The doctor's certificate probe: one TLS handshake to a listener of the
// server, then the validity window of the certificate it presented and
// whether it is self-signed. The probe accepts any chain (it exists to see
// expired, self-signed or misnamed certificates) but the handshake itself,
// the server's proof that it holds the key, is still verified. The
// accept-any policy lives inside probe() and is used nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::quorvel::tlsprobe {

struct CertValidity {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  bool self_signed = false;
  // Whether the certificate is issued to the name the probe asked for
  // (probe() only; a parsed certificate alone says true).
  bool name_matches = true;
};

// The whole handshake of a probe, however slowly the server answers.
inline constexpr int kHandshakeSecs = 15;

using Bytes = std::span<const std::uint8_t>;

struct Header {
  std::size_t content_start = 0;
  std::uint8_t tag = 0;
  std::size_t length = 0;
};

// addr is "host:port"; server_name goes into SNI (an IP literal is sent as no SNI).
std::expected<CertValidity, std::string> probe(const std::string& addr, const std::string& server_name);
std::expected<CertValidity, std::string> parse_cert_validity(Bytes der);
std::expected<std::int64_t, std::string> parse_time(std::uint8_t tag, Bytes content);

std::expected<Header, std::string> header(Bytes s, std::size_t pos);
struct Tlv {
  std::uint8_t tag = 0;
  Bytes content;
};
std::expected<Tlv, std::string> tlv(Bytes s, std::size_t pos);
std::expected<Bytes, std::string> raw_tlv(Bytes s, std::size_t pos);
std::expected<std::size_t, std::string> skip(Bytes s, std::size_t pos);
std::expected<void, std::string> expect_and_skip(Bytes s, std::size_t& pos, std::uint8_t tag, std::string_view field);

}  // namespace mirvak::quorvel::tlsprobe
