// The platform DKIM key, read once at start-up: the default signer and the
// same key material for the ARC sealer. The key's text is never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/env.hpp"
#include "mailauth/dkim.hpp"

namespace mirvak::msa {

struct DkimKeyMaterial {
  std::string pem;  // secret: keep out of logs
  std::string domain;
  std::string selector;
};

// MIRVAK_DKIM_KEY (a PEM file), MIRVAK_DKIM_DOMAIN (`default_domain` when
// unset), MIRVAK_DKIM_SELECTOR ("qvl1" when unset). None without a key file,
// or (logged at ERROR) when it cannot be read or holds no RSA key.
std::shared_ptr<const mailauth::DkimSignerRsa> load_signer(const core::env::Source& src,
                                                           const std::string& default_domain);
// The same key's text, domain and selector, unparsed; none when unset or unreadable.
std::optional<DkimKeyMaterial> load_dkim_key_material(const core::env::Source& src,
                                                      const std::string& default_domain);

}  // namespace mirvak::msa
