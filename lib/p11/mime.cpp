/*
 * Builds the outer MIME message around ciphertext that has already been made; nothing here
 * encrypts or keeps state. Both wrappers start from the header lines that preserved_headers()
 * copies out of the plain message, then add their own MIME fields, a blank line and the payload.
 */
#include "p11/mime.hpp"

#include "core/bytes.hpp"
#include "core/msgtext.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::p11::mime {

namespace {

// Compares exactly, so the caller has to pass the name trimmed and in lower case.
bool dropped(std::string_view name) {
  for (std::string_view d : {"content-type", "mime-version", "content-disposition", "content-description",
                             "content-transfer-encoding"})
    if (name == d) return true;
  return false;
}

}  // namespace

std::string preserved_headers(std::string_view plain) {
  std::string_view section;
  if (plain.size() >= 4 && plain.find("\r\n\r\n") != std::string_view::npos) {
    // The + 2 keeps the line end of the last field and leaves out the blank line: in "A:
    // b\r\n\r\nx" the match is at 4, so the section is the 6 octets "A: b\r\n".
    section = plain.substr(0, plain.find("\r\n\r\n") + 2);
  } else if (const auto lf = plain.find("\n\n"); lf != std::string_view::npos) {
    section = plain.substr(0, lf + 1);
  } else {
    return {};
  }
  std::string out;
  // Tells whether the latest field was kept. Continuation lines have no name of their own and
  // share that field's fate.
  bool copying = true;
  while (!section.empty()) {
    const auto nl = section.find('\n');
    std::string_view line = section.substr(0, nl);
    section = nl == std::string_view::npos ? std::string_view{} : section.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (copying) {
        out.append(line);
        out.append("\r\n");
      }
      continue;
    }
    const auto colon = line.find(':');
    // Without a colon the whole line serves as the name, so such a line is kept unless it equals a
    // dropped name.
    const std::string name = core::ascii_lower(core::trim_white_space(
        core::decode_utf8_lossy(colon == std::string_view::npos ? line : line.substr(0, colon))));
    if (dropped(name)) {
      copying = false;
      continue;
    }
    copying = true;
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

std::string wrap_smime(std::string_view plain, std::string_view cms_der) {
  const std::string b64 = core::base64_encode(cms_der);
  std::string out = preserved_headers(plain);
  // One CR LF per 64 characters comes to size / 32; the 256 leaves room for the fixed fields.
  out.reserve(out.size() + b64.size() + b64.size() / 32 + 256);
  out.append(
      "MIME-Version: 1.0\r\n"
      "Content-Type: application/pkcs7-mime; smime-type=enveloped-data;\r\n"
      " name=\"smime.p7m\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n"
      "\r\n");
  // append() stops at the end of b64, so 100 characters give lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.append("\r\n");
  }
  return out;
}

std::string wrap_pgp_mime(std::string_view plain, std::string_view armored) {
  const std::string b = core::mime::boundary_for("p11", armored);
  std::string out = preserved_headers(plain);
  out.reserve(out.size() + armored.size() + 600);
  out.append("MIME-Version: 1.0\r\n");
  out.append("Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\r\n");
  out.append(" boundary=\"" + b + "\"\r\n");
  out.append("\r\n");
  out.append("This is an OpenPGP/MIME encrypted message (RFC 3156).\r\n");
  out.append("--" + b + "\r\n");
  out.append("Content-Type: application/pgp-encrypted\r\n");
  out.append("Content-Description: PGP/MIME version identification\r\n");
  out.append("\r\n");
  out.append("Version: 1\r\n");
  out.append("\r\n");
  out.append("--" + b + "\r\n");
  out.append("Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n");
  out.append("Content-Description: OpenPGP encrypted message\r\n");
  out.append("Content-Disposition: inline; filename=\"encrypted.asc\"\r\n");
  out.append("\r\n");
  out.append(armored);
  // The closing delimiter has to start on a line of its own. Armour that already ends in LF gets
  // no second line end.
  if (armored.empty() || armored.back() != '\n') out.append("\r\n");
  out.append("--" + b + "--\r\n");
  return out;
}

}  // namespace mirvak::p11::mime
