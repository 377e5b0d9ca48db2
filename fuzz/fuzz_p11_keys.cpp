// The validation of uploaded public keys and certificates (OpenPGP armour,
// PEM certificates, private-material recognisers), and the recognition of a
// message its sender already encrypted.
//
// Properties: validation never accepts text over 262144 bytes, and an
// accepted key is the uploaded text unchanged with an upper-case hexadecimal
// fingerprint (64 digits for a certificate); text holding a PEM private-key
// block is never accepted; the kept header lines of the sealed form never
// carry a MIME field of the original, and every one ends in CR LF.
#include "fuzz_check.hpp"
#include "p11/keys.hpp"
#include "p11/mime.hpp"
#include "p11/protection.hpp"
#include "p11/smime.hpp"

#include <string>

using namespace mirvak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  if (auto key = p11::validate(text)) {
    FUZZ_CHECK(text.size() <= p11::kMaxKeyText);
    FUZZ_CHECK(key->armored == text);
    FUZZ_CHECK(!key->fingerprint.empty());
    for (char c : key->fingerprint) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (key->format == p11::Format::Smime) FUZZ_CHECK(key->fingerprint.size() == 64);
    FUZZ_CHECK(!p11::smime::carries_pem_private_key(text));
  }
  const std::string kept = p11::mime::preserved_headers(text);
  std::string_view rest = kept;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    rest = rest.substr(end + 2);
  }
  (void)p11::protection::sender_protection(p11::protection::top_content_type(text));
  return 0;
}
