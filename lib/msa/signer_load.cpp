/*
 * Turns three environment settings and a PEM file into the platform's DKIM key, either as a parsed
 * signer or as raw key material. Both entry points take the same path: the settings are resolved,
 * the file is read whole, and load_signer alone goes on to parse the text. No state is kept, so
 * each call reads the file again.
 */
#include "msa/signer_load.hpp"

#include <fstream>
#include <sstream>

#include "core/log.hpp"

namespace mirvak::msa {

namespace {

constexpr std::string_view kLoadTarget = "mirvakd::dkim";

struct Named {
  std::string path, domain, selector;
};

// The key path alone decides whether a key is configured; a missing domain or selector falls back
// to its default and does not give none.
std::optional<Named> names(const core::env::Source& src, const std::string& default_domain) {
  auto path = core::env::get(src, "MIRVAK_DKIM_KEY");
  if (!path) return std::nullopt;
  return Named{*path, core::env::env_or(src, "MIRVAK_DKIM_DOMAIN", default_domain),
               core::env::env_or(src, "MIRVAK_DKIM_SELECTOR", "qvl1")};
}

std::optional<std::string> read_file(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  // An empty file comes back as an empty string, not as none, and is left to the PEM parser to
  // refuse.
  return ss.str();
}

}  // namespace

std::shared_ptr<const mailauth::DkimSignerRsa> load_signer(const core::env::Source& src,
                                                           const std::string& default_domain) {
  auto n = names(src, default_domain);
  if (!n) return nullptr;
  std::string error;
  auto text = read_file(n->path, error);
  if (!text) {
    MIRVAK_ERROR(kLoadTarget, "cannot read DKIM key", {"key_path", n->path}, {"error", error});
    return nullptr;
  }
  auto signer = mailauth::DkimSignerRsa::from_pkcs8_pem(*text, n->domain, n->selector);
  if (!signer) {
    // The error describes the parse failure, never the key's bytes.
    MIRVAK_ERROR(kLoadTarget, "invalid DKIM key", {"error", signer.error().message()});
    return nullptr;
  }
  return std::make_shared<const mailauth::DkimSignerRsa>(std::move(*signer));
}

std::optional<DkimKeyMaterial> load_dkim_key_material(const core::env::Source& src,
                                                      const std::string& default_domain) {
  auto n = names(src, default_domain);
  if (!n) return std::nullopt;
  std::string error;
  // The reason in `error` is dropped here; load_signer logs the same failure when it is given the
  // same settings.
  auto text = read_file(n->path, error);
  if (!text) return std::nullopt;
  return DkimKeyMaterial{std::move(*text), n->domain, n->selector};
}

}  // namespace mirvak::msa
