// The certificate chain a CA hands back for an order, read before it is
// installed: PEM framing, the first certificate and its public key against
// the order's key. Properties: nothing throws; a chain matches the key only
// when it carries a certificate; the CA's real chain matches whatever text
// follows it; the same chain does not match another key; PEM written for any
// bytes is framed in 64-character lines between its BEGIN and END lines.
#include "acme/csr.hpp"
#include "fuzz_check.hpp"

#include <string>

using namespace mirvak::acme;

namespace {

struct Pair {
  std::string cert, key, other_key;
};

const Pair& pair() {
  static const Pair p = [] {
    auto a = csr::self_signed({"mail.example.test"});
    auto b = csr::self_signed({"other.example.test"});
    FUZZ_CHECK(a && b);
    return Pair{a->first, a->second, b->second};
  }();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = mirvak::fuzz::as_text(data, size);
  const Pair& p = pair();
  if (csr::chain_matches_key(text, p.key)) FUZZ_CHECK(text.find("BEGIN CERTIFICATE") != std::string_view::npos);
  (void)csr::chain_matches_key(p.cert, text);
  FUZZ_CHECK(csr::chain_matches_key(p.cert + std::string(text), p.key).has_value());
  FUZZ_CHECK(!csr::chain_matches_key(p.cert + std::string(text), p.other_key).has_value());

  const std::string pem = csr::pem_wrap("CERTIFICATE", text);
  FUZZ_CHECK(pem.starts_with("-----BEGIN CERTIFICATE-----\n") && pem.ends_with("-----END CERTIFICATE-----\n"));
  std::size_t at = pem.find('\n') + 1;
  for (std::size_t end; (end = pem.find('\n', at)) != std::string::npos && !pem.substr(at).starts_with("-----END");
       at = end + 1)
    FUZZ_CHECK(end - at <= 64 && end > at);
  return 0;
}
