// ARC: validation of a message's chain of ARC sets and sealing of a new set.
#pragma once

#include "mailauth/dkim.hpp"
#include "mailauth/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::net {
class Resolver;
}

namespace mirvak::mailauth {

enum class ArcResult : std::uint8_t { Pass, Fail, None, TempError, PermError };
std::string_view to_string(ArcResult r);

struct ArcSetInfo {
  unsigned instance = 0;
  std::string cv;  // the seal's cv= value
};

struct ArcOutcome {
  ArcResult result = ArcResult::None;
  // Every instance present, ascending, also in a broken chain (cv empty when
  // the instance has no ARC-Seal).
  std::vector<ArcSetInfo> sets;
  // An ARC field without a usable instance number: no set can follow.
  bool unnumbered = false;
  std::string reason;

  // A new set may be added: no ARC field at all, or a numbered chain whose
  // newest seal does not say cv=fail and that has room for another set.
  bool sealable() const;
};

inline constexpr unsigned kMaxArcSets = 50;

boost::asio::awaitable<ArcOutcome> verify_arc(std::string_view message, net::Resolver& resolver);

// Seals with RSA-SHA256, relaxed/relaxed, over kSignedHeaders.
class ArcSealer {
 public:
  static std::expected<ArcSealer, MailAuthError> from_pem(std::string_view pem, std::string domain, std::string selector);
  // The new set (ARC-Seal, ARC-Message-Signature, ARC-Authentication-Results,
  // each ending in CR LF) for a message whose chain validated as `chain`:
  // instance one above the highest present, cv=fail (the seal covering only
  // the new set) when a chain is present but did not pass.
  // authres: the Authentication-Results value, starting with the authserv-id.
  std::expected<std::string, MailAuthError> seal(std::string_view message, const ArcOutcome& chain,
                                                 std::string_view authres, std::int64_t now) const;
  const std::string& domain() const { return signer_.domain(); }
  const std::string& selector() const { return signer_.selector(); }

 private:
  explicit ArcSealer(DkimSigner s) : signer_(std::move(s)) {}
  DkimSigner signer_;
};

}  // namespace mirvak::mailauth
