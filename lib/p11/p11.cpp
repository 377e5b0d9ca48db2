/*
 * Chooses what happens to one stored copy and, separately, builds its sealed form. decide() does
 * not call seal(), so acting on Encrypt is up to the caller.
 */
#include "p11/p11.hpp"

#include "p11/mime.hpp"
#include "p11/protection.hpp"

namespace mirvak::p11 {

CopyDecision decide(bool required, const std::optional<Recipients>& recipients, std::string_view message) {
  if (!required) return CopyDecision::StorePlain;
  if (!recipients) return CopyDecision::Refuse;
  // The Content-Type claim alone is not enough; encrypted_for() must agree, or the copy is
  // encrypted.
  if (protection::sender_protection(protection::top_content_type(message)) == protection::Protection::Encrypted &&
      protection::encrypted_for(message, *recipients))
    return CopyDecision::AlreadyProtected;
  return CopyDecision::Encrypt;
}

std::expected<std::string, KeyError> seal(const Recipients& recipients, std::string_view plain) {
  auto cipher = encrypt_to(recipients, plain);
  if (!cipher) return std::unexpected(std::move(cipher).error());
  if (recipients.format == Format::Smime) return mime::wrap_smime(plain, *cipher);
  return mime::wrap_pgp_mime(plain, *cipher);
}

}  // namespace mirvak::p11
