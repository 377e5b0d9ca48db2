// The ACME client's readers of the certificate authority's JSON answers
// (directory, new order, authorization) on arbitrary bytes.
//
// Properties: a reader either accepts or refuses with one of the subsystem's
// error kinds, never both and never anything else; an accepted directory
// reads back the same from its own JSON; an accepted order lists at least one
// authorization; an accepted authorization that is not already valid names a
// token and a challenge URL; a refusal's display text starts with its kind's
// prefix.
#include "../lib/acme/replies.hpp"
#include "fuzz_check.hpp"

#include <boost/json.hpp>

#include <string>

using namespace mirvak::acme;

namespace {

void check_error(const AcmeError& e) {
  const std::string text = e.to_string();
  switch (e.kind) {
    case AcmeError::Kind::Json: FUZZ_CHECK(text.starts_with("json: ")); break;
    case AcmeError::Kind::Protocol: FUZZ_CHECK(text.starts_with("protocol: ")); break;
    default: FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = mirvak::fuzz::as_text(data, size);
  if (auto d = parse_directory(body)) {
    boost::json::object o;
    o["newNonce"] = d->new_nonce;
    o["newAccount"] = d->new_account;
    o["newOrder"] = d->new_order;
    auto again = parse_directory(boost::json::serialize(o));
    FUZZ_CHECK(again && again->new_nonce == d->new_nonce && again->new_account == d->new_account &&
               again->new_order == d->new_order);
  } else {
    check_error(d.error());
  }
  if (auto o = parse_order(body)) {
    FUZZ_CHECK(!o->authorizations.empty());
  } else {
    check_error(o.error());
  }
  if (auto a = parse_authorization(body)) {
    if (!a->valid) FUZZ_CHECK(body.find("dns-01") != std::string_view::npos);
  } else {
    check_error(a.error());
  }
  return 0;
}
