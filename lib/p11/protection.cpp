/*
 * Reads from a Content-Type value what protection a message claims, and tests a claim of
 * encryption against an account's keys. sender_protection looks at the field value alone, while
 * encrypted_for takes the whole message and picks a route: a two-part PGP/MIME entity, a bare
 * armoured block, or base64 CMS data. Both PGP routes end in pgp_block_for, which compares key
 * IDs, and the CMS route ends in smime::enveloped_for. Nothing is decrypted, and input that does
 * not parse gives false. The helpers pass views into the caller's message, which must outlive
 * them.
 */
#include "p11/protection.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "core/msgtext.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "p11/pgp_internal.hpp"
#include "p11/smime.hpp"

namespace mirvak::p11::protection {

namespace {

// Text a sender may put around the encrypted part (preamble, epilogue, the
// version part) without it counting as a plain copy of anything.
constexpr std::size_t kMaxAroundBytes = 1024;

// The header section as top_content_type bounds it.
std::string_view header_section(std::string_view message) {
  std::size_t end = std::string_view::npos;
  if (message.size() >= 4) end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) end = message.find("\n\n");
  // Without a blank line the whole message counts as header, so a message of header fields alone
  // still gives its Content-Type.
  std::string_view h = end == std::string_view::npos ? message : message.substr(0, end);
  return h.substr(0, std::min<std::size_t>(h.size(), 65536));
}

// The first field of that name (lower case) in a header section, unfolded
// (CR LF before a tab or space) and trimmed.
std::string header_value(std::string_view section, std::string_view name) {
  std::string text = core::decode_utf8_lossy(section);
  std::string unfolded;
  unfolded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The three bytes of a fold become one space: "multipart/encrypted;", CR LF, tab, "boundary=x"
    // is read as "multipart/encrypted; boundary=x".
    if (text[i] == '\r' && i + 2 < text.size() + 0 && text[i + 1] == '\n' && (text[i + 2] == '\t' || text[i + 2] == ' ')) {
      unfolded.push_back(' ');
      i += 2;
      continue;
    }
    unfolded.push_back(text[i]);
  }
  std::string_view rest = unfolded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    // A line without a colon is skipped and does not end the search.
    if (colon == std::string_view::npos) continue;
    if (core::iequals(core::trim_white_space(line.substr(0, colon)), name))
      return std::string(core::trim_white_space(line.substr(colon + 1)));
  }
  // An absent field and an empty one look the same to the caller; pgp_mime_for takes both as no
  // transfer encoding.
  return {};
}

// A parameter of a structured field value (name lower case): quoted or token.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
  // The search starts at the first ";", so the media type itself is not taken for a parameter. At
  // the top of each round i stands on a ";". In `multipart/encrypted; boundary="a;b"` the quoted
  // ";" belongs to the value, and the result is "a;b".
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = core::trim_white_space(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;
    } else {
      while (j < value.size() && value[j] != ';' && value[j] != ' ' && value[j] != '\t') v.push_back(value[j++]);
    }
    // The first parameter of that name wins, and its value keeps its letter case, which matters
    // for a boundary.
    if (core::iequals(key, name)) return v;
    i = value.find(';', j);
  }
  return std::nullopt;
}

// What follows the header section (after its blank line).
std::string_view body_of(std::string_view message) {
  const std::size_t end = core::mime::header_block_end(message);
  // The empty body given here fails on each route of encrypted_for.
  if (end == std::string_view::npos) return {};
  const std::size_t nl = message.find('\n', end);
  return nl == std::string_view::npos ? std::string_view{} : message.substr(nl + 1);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// One armoured OpenPGP message and nothing else, encrypted to one of the keys.
bool pgp_block_for(std::string_view text, const Recipients& r) {
  if (r.format != Format::OpenPgp) return false;
  const std::string_view block = trim(text);
  constexpr std::string_view begin = "-----BEGIN PGP MESSAGE-----", end = "-----END PGP MESSAGE-----";
  if (!block.starts_with(begin) || !block.ends_with(end)) return false;
  // The search from 1 passes over the opening marker, so a hit is a second message. Two blocks
  // back to back would pass the starts_with and ends_with tests above.
  if (block.find(begin, 1) != std::string_view::npos) return false;
  const pgp::MessageShape shape = pgp::inspect_message(block);
  if (!shape.encrypted) return false;
  // The IDs are compared as plain strings, so pgp_key_ids has to give the same upper-case hex as
  // inspect_message. One match is enough, whoever else the message names.
  const std::vector<std::string> ids = pgp_key_ids(r.keys);
  for (const std::string& named : shape.recipients)
    if (std::find(ids.begin(), ids.end(), named) != ids.end()) return true;
  return false;
}

// Both views point into the body given to split.
struct Part {
  std::string_view header, body;
};

// The parts of a multipart body, with its preamble and epilogue; none when
// the closing delimiter is missing.
struct Multipart {
  std::string_view preamble, epilogue;
  std::vector<Part> parts;
};
// Walks the body line by line; each delimiter line ends the stretch before it. The first stretch
// is the preamble, later ones are parts, and the rest after the closing delimiter is the epilogue.
// With boundary "b", the lines "x", "--b", "P", "--b--" give preamble "x", one part with the text
// "P" and an empty epilogue.
std::optional<Multipart> split(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  Multipart m;
  std::size_t pos = 0;
  std::optional<std::size_t> part_start;
  bool closed = false;
  while (pos <= body.size()) {
    const auto nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A last line without a line break sets next past body.size(), which ends the loop.
    const std::size_t next = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
    if (line.starts_with(delim)) {
      std::string_view tail = line.substr(delim.size());
      const bool close = tail.starts_with("--");
      if (close) tail.remove_prefix(2);
      // Only white space may follow the delimiter: with boundary "b", the line "--b2" is content
      // and not a delimiter.
      if (trim(tail).empty()) {
        // The line break before a delimiter belongs to it.
        std::size_t content_end = pos;
        if (content_end > 0 && body[content_end - 1] == '\n') --content_end;
        if (content_end > 0 && body[content_end - 1] == '\r') --content_end;
        if (!part_start) {
          m.preamble = body.substr(0, content_end);
        } else {
          // Two delimiter lines in a row put content_end before part_start, because the line break
          // between them was taken off. For "--b" CR LF "--b" they are 3 and 5; the length must
          // then be 0, as the unsigned difference would wrap.
          std::string_view whole = body.substr(*part_start, content_end >= *part_start ? content_end - *part_start : 0);
          const std::size_t hend = core::mime::header_block_end(whole);
          Part p;
          // A part with no end to its header is all header and has an empty body.
          if (hend == std::string_view::npos) {
            p.header = whole;
          } else {
            p.header = whole.substr(0, hend);
            const auto bnl = whole.find('\n', hend);
            p.body = bnl == std::string_view::npos ? std::string_view{} : whole.substr(bnl + 1);
          }
          m.parts.push_back(p);
        }
        if (close) {
          m.epilogue = next <= body.size() ? body.substr(next) : std::string_view{};
          closed = true;
          break;
        }
        part_start = next <= body.size() ? next : body.size();
      }
    }
    pos = next;
  }
  if (!closed) return std::nullopt;
  return m;
}

// Takes the Content-Type in its original case, since the boundary is matched byte for byte.
bool pgp_mime_for(std::string_view message, std::string_view content_type, const Recipients& r) {
  const auto protocol = parameter(content_type, "protocol");
  if (!protocol || !core::iequals(*protocol, "application/pgp-encrypted")) return false;
  const auto boundary = parameter(content_type, "boundary");
  if (!boundary || boundary->empty()) return false;
  const auto m = split(body_of(message), *boundary);
  // Exactly two parts, the version part and the ciphertext: a third could carry readable text
  // beside it.
  if (!m || m->parts.size() != 2) return false;
  // Sizes are taken after trimming, so blank lines cost nothing and exactly 1024 bytes still pass.
  if (trim(m->preamble).size() > kMaxAroundBytes || trim(m->epilogue).size() > kMaxAroundBytes) return false;
  const std::string first = core::ascii_lower(header_value(m->parts[0].header, "content-type"));
  if (!first.starts_with("application/pgp-encrypted") || trim(m->parts[0].body).size() > kMaxAroundBytes) return false;
  const std::string cte = core::ascii_lower(header_value(m->parts[1].header, "content-transfer-encoding"));
  // pgp_block_for reads the armour as it stands and nothing here undoes a transfer encoding, so
  // base64 and quoted-printable are refused.
  if (!cte.empty() && cte != "7bit" && cte != "8bit") return false;
  return pgp_block_for(m->parts[1].body, r);
}

bool cms_for(std::string_view message, const Recipients& r) {
  if (r.format != Format::Smime) return false;
  const std::string cte = core::ascii_lower(header_value(header_section(message), "content-transfer-encoding"));
  if (cte != "base64") return false;
  std::string compact;
  for (char c : body_of(message))
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n')) compact.push_back(c);
  auto der = core::base64_decode(compact, core::Base64::Standard, core::Padding::With);
  if (!der) return false;
  std::vector<smime::Cert> certs;
  // A key that does not read as a certificate is passed over; the others can still match.
  for (const UserKey& k : r.keys)
    if (auto c = smime::read_pem(k.armored)) certs.push_back(std::move(*c));
  return smime::enveloped_for(*der, certs);
}

}  // namespace

std::string top_content_type(std::string_view message) { return header_value(header_section(message), "content-type"); }

Protection sender_protection(std::string_view content_type) {
  const std::string_view trimmed = core::trim_white_space(content_type);
  if (trimmed.empty()) return Protection::Unprotected;
  const std::string v = core::ascii_lower(trimmed);
  if (v.starts_with("multipart/signed")) return Protection::Signed;
  if (v.starts_with("multipart/encrypted")) return Protection::Encrypted;
  if (v.starts_with("application/pgp-encrypted")) return Protection::Encrypted;
  if (v.starts_with("application/pkcs7-mime") || v.starts_with("application/x-pkcs7-mime")) {
    const auto at = v.find("smime-type=");
    // A PKCS#7 type that does not say what it holds is not taken as encrypted.
    if (at == std::string::npos) return Protection::Signed;
    // 11 is the length of "smime-type=". From `smime-type="enveloped-data"; name=x` the steps
    // below skip the quote and stop at the next one, leaving "enveloped-data".
    std::size_t i = at + 11;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i < v.size() && v[i] == '"') ++i;
    std::string token;
    while (i < v.size() && v[i] != ' ' && v[i] != '\t' && v[i] != '"' && v[i] != ';') token.push_back(v[i++]);
    if (token == "enveloped-data" || token == "authenveloped-data") return Protection::Encrypted;
    return Protection::Signed;
  }
  if (v.starts_with("application/pgp-signature")) return Protection::Signed;
  return Protection::Unprotected;
}

// The lower-cased copy only picks the route; ct goes on unchanged for its boundary. Other types
// give false without a look at the body, so an armoured message inside text/plain does not count.
bool encrypted_for(std::string_view message, const Recipients& recipients) {
  const std::string ct = top_content_type(message);
  const std::string lower = core::ascii_lower(ct);
  if (lower.starts_with("multipart/encrypted")) return pgp_mime_for(message, ct, recipients);
  if (lower.starts_with("application/pgp-encrypted")) return pgp_block_for(body_of(message), recipients);
  if (lower.starts_with("application/pkcs7-mime") || lower.starts_with("application/x-pkcs7-mime"))
    return cms_for(message, recipients);
  return false;
}

}  // namespace mirvak::p11::protection
