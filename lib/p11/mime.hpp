// The stored form of a sealed copy: the plain message's ordinary header
// fields stay readable outside, and the whole plain message travels inside
// an OpenPGP/MIME (RFC 3156) or S/MIME enveloped-data (RFC 8551) entity.
// Every line written ends with CR LF.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::p11::mime {

// The header lines of the plain message other than Content-Type,
// MIME-Version, Content-Disposition, Content-Description and
// Content-Transfer-Encoding (with their continuation lines), each ending
// in CR LF; empty when the message has no blank line.
std::string preserved_headers(std::string_view plain);

std::string wrap_smime(std::string_view plain, std::string_view cms_der);
std::string wrap_pgp_mime(std::string_view plain, std::string_view armored);

}  // namespace mirvak::p11::mime
