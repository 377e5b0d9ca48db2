// DNSSEC: base64, the canonical wire form of names and record data (RFC 4034
// section 6.2), key tags and DS data, and zone signing with ECDSA P-256 and
// SHA-256 (algorithm 13, RFC 6605) with an NSEC3 chain (nsec3.hpp).
//
// The system's DNSSEC parameters are fixed: DNSKEY flags 257 (key-signing
// key) and 256 (zone-signing key), protocol 3, DS digest type 2 (SHA-256).
// Everything here is a pure function except the random nonce of each
// signature.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/model.hpp"

namespace mirvak::dns {

// The error of the DNSSEC code.
struct SignError {
  enum class Kind { Sign, Canonicalise, Wildcard };
  Kind kind = Kind::Sign;
  std::string detail;
  // "signing failed: {}", "cannot canonicalise {} records for signing",
  // "wildcard owner {} is not supported".
  std::string message() const;
};

// A signing key.
class ZoneSigner {
 public:
  virtual ~ZoneSigner() = default;
  virtual std::uint8_t algorithm() const = 0;
  // The public key octets as they go into the DNSKEY record.
  virtual const std::string& public_key() const = 0;
  virtual std::expected<std::string, SignError> sign(std::string_view message) const = 0;
};

// ECDSA P-256 with SHA-256; public key x||y (64 octets); signatures r||s.
// Immutable; sign may be called from any thread.
class RingSigner final : public ZoneSigner {
 public:
  static std::expected<std::shared_ptr<RingSigner>, SignError> from_pkcs8(std::string_view pkcs8);
  struct Generated {
    std::shared_ptr<RingSigner> signer;
    std::string pkcs8;
  };
  static std::expected<Generated, SignError> generate();

  std::uint8_t algorithm() const override { return 13; }
  const std::string& public_key() const override { return public_key_; }
  std::expected<std::string, SignError> sign(std::string_view message) const override;

  struct Impl;
  explicit RingSigner(std::shared_ptr<Impl> impl, std::string public_key)
      : impl_(std::move(impl)), public_key_(std::move(public_key)) {}

 private:
  std::shared_ptr<Impl> impl_;
  std::string public_key_;
};

namespace dnssec {

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
std::string b64(std::string_view bytes);
// Lenient: white space (not vertical tab) and "=" skipped anywhere; absent on
// any other octet outside the alphabet; leftover bits dropped.
std::optional<std::string> b64_decode(std::string_view text);

// The RR type code of one of the fifteen mnemonics of the model; absent otherwise.
std::optional<std::uint16_t> rtype_code(std::string_view mnemonic);
// The mnemonic of a code the model knows; empty otherwise.
std::string_view rtype_name(std::uint16_t code);

// Length-prefixed labels ending in a zero octet; no case folding. A label
// longer than 63 octets is cut to 63 (such a name cannot be written on the wire).
std::string name_wire(const Name& name);
void append_name_wire(std::string& out, const Name& name);
std::expected<std::string, SignError> rdata_wire(const Rdata& rdata);
// The wire form of the DNSSEC kinds (RRSIG, DNSKEY, DS, NSEC3, NSEC3PARAM)
// appended to `out`, the same octets as rdata_wire gives; false (and `out`
// as it may stand) for another kind or data that cannot be written.
bool append_dnssec_rdata(std::string& out, const Rdata& rdata);

Rdata dnskey(std::uint16_t flags, const ZoneSigner& signer);
std::uint16_t key_tag(std::string_view dnskey_rdata);
std::expected<std::uint16_t, SignError> tag_of(const ZoneSigner& signer, std::uint16_t flags);
std::expected<Rdata, SignError> ds_for(const Name& owner, const Rdata& dnskey);

// The signature input of one RRset (RFC 4034 section 3.1.8.1).
std::expected<std::string, SignError> signing_buffer(const Rdata& rrsig, const Name& owner, std::uint32_t ttl,
                                                     const std::vector<Rdata>& records);
std::expected<Rdata, SignError> sign_rrset_with_tag(const Rrset& rrset, const Name& signer_name,
                                                    const ZoneSigner& signer, std::uint16_t key_tag,
                                                    std::uint32_t inception, std::uint32_t expiration);

}  // namespace dnssec

// Signs an unsigned zone: DNSKEY records, the NSEC3 chain, one RRSIG per RRset
// (delegation NS sets excepted). The input is not changed.
std::expected<Zone, SignError> sign_zone_with(const Zone& zone, const ZoneSigner& ksk, const ZoneSigner& zsk,
                                              const std::vector<Rdata>& further_dnskeys, std::uint32_t inception,
                                              std::uint32_t expiration);

}  // namespace mirvak::dns
