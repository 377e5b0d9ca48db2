/*
 * Signs messages with DKIM, verifies DKIM signatures, and supplies the canonicalization, field
 * selection and key lookup that ARC checks can share through the arc flag. Signing splits the
 * message with header_fields, hashes the canonical body, builds a field with an empty b=, and
 * signs the selected fields followed by that field. Verification rebuilds the same data from the
 * tags it finds and checks it with a key fetched over DNS, so both sides must produce identical
 * bytes. A signer keeps its key and names between calls, while verification keeps nothing.
 */
#include "mailauth/dkim.hpp"

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/expected.hpp"
#include "core/text.hpp"
#include "net/resolver.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

// GCC 12 reports a mismatched operator delete on some coroutine frames below;
// the frame allocator and deallocator are Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <chrono>
#include <cstring>

namespace mirvak::mailauth {

// Owns one OpenSSL key and frees it. DkimSigner holds it in a shared_ptr, so copies of a signer
// use the same key and the last one releases it.
class PrivateKey {
 public:
  explicit PrivateKey(EVP_PKEY* k) : key(k) {}
  ~PrivateKey() { EVP_PKEY_free(key); }
  EVP_PKEY* key;
};

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

using core::iequals;
std::string strip_fws(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!is_wsp(c) && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

using core::openssl_error;

std::int64_t dkim_clock_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Folds "tag=value; " items into lines of about 76 columns with CR LF TAB.
void append_folded(std::string& out, std::size_t& col, std::string_view item) {
  // An item that would pass column 76 starts a new line, unless the line is still very short: at
  // column 70 a 10-character item folds and leaves col at 11, as the TAB counts as one column.
  // Items are not split, so a long h= can exceed the width. out must not be empty, because its
  // last character is read.
  if (col + item.size() > 76 && col > 16) {
    out += "\r\n\t";
    col = 1;
  } else if (out.back() != ' ') {
    out += ' ';
    ++col;
  }
  out += item;
  col += item.size();
}

}  // namespace

// The field comes without its final CR LF and gets one here. Relaxed form lowers the name, unfolds
// the value and reduces white space, so "Subject :  A   B " becomes "subject:A B" plus CR LF.
std::string canon_header(std::string_view field, Canon canon) {
  if (canon == Canon::Simple) return std::string(field) + "\r\n";
  auto colon = field.find(':');
  std::string_view name = field.substr(0, colon == std::string_view::npos ? field.size() : colon);
  while (!name.empty() && is_wsp(name.back())) name.remove_suffix(1);
  std::string out = core::ascii_lower(name);
  out += ':';
  if (colon == std::string_view::npos) return out + "\r\n";
  std::string value;
  bool space = false;
  for (char c : field.substr(colon + 1)) {
    if (c == '\r' || c == '\n') continue;
    if (is_wsp(c)) {
      space = true;
      continue;
    }
    // The space is written only once another character follows, which drops trailing white space,
    // and not before the first character, which drops leading white space.
    if (space && !value.empty()) value += ' ';
    space = false;
    value += c;
  }
  return out + value + "\r\n";
}

// The result is hashed byte for byte. An absent body, or one of only empty lines, becomes nothing
// in relaxed form and a single CR LF in simple form.
std::string canon_body(std::string_view body, Canon canon) {
  std::string out;
  out.reserve(body.size() + 2);
  if (canon == Canon::Simple) {
    out.assign(body);
  } else {
    std::size_t i = 0;
    while (i < body.size()) {
      auto eol = body.find("\r\n", i);
      std::string_view line = body.substr(i, eol == std::string_view::npos ? std::string_view::npos : eol - i);
      std::string cl;
      bool space = false;
      for (char c : line) {
        if (is_wsp(c)) {
          space = true;
          continue;
        }
        // Unlike in header values, leading white space is kept as one space; a run at the end of
        // the line is dropped, so "  a   b  " becomes " a b".
        if (space) cl += ' ';
        space = false;
        cl += c;
      }
      out += cl;
      if (eol == std::string_view::npos) {
        if (!cl.empty()) out += "\r\n";
        break;
      }
      out += "\r\n";
      i = eol + 2;
    }
  }
  // Ensure a final CR LF, then remove trailing empty lines.
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  while (out.size() >= 4 && out.ends_with("\r\n\r\n")) out.resize(out.size() - 2);
  if (out == "\r\n" && canon == Canon::Relaxed) out.clear();
  if (out.empty() && canon == Canon::Simple) out = "\r\n";
  return out;
}

// Keeps the pairs in their written order, which parse_key_record uses to check that v= comes
// first. An item without =, an empty name or a repeated name makes the whole list invalid. Empty
// items are skipped, so a final semicolon is accepted.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_tags(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    auto semi = text.find(';', i);
    std::string_view item = text.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
    auto trim = [](std::string_view s) { return core::trim(s, core::kBlankOrLineEnd); };
    item = trim(item);
    if (!item.empty()) {
      // The first = divides the item, so base64 padding stays in the value: bh=AA== gives bh and
      // AA==.
      auto eq = item.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string name(trim(item.substr(0, eq)));
      if (name.empty()) return std::nullopt;
      for (auto& [n, v] : out)
        if (n == name) return std::nullopt;
      out.emplace_back(std::move(name), std::string(trim(item.substr(eq + 1))));
    }
    if (semi == std::string_view::npos) break;
    i = semi + 1;
  }
  return out;
}

namespace detail {

// Returns views into message, so the message must outlive the fields. A raw field keeps its inner
// line breaks but not its final one, and name leaves out white space before the colon. Lines may
// end in CR LF or LF alone.
std::vector<Field> header_fields(std::string_view message, std::size_t* body_start) {
  // RFC 5322 field syntax, the obsolete white space before the colon
  // included ("From : x"); a leading line is a field like any other, never an
  // mbox separator. A line that is not a field ends the header section.
  constexpr std::size_t kMaxFields = 10000;
  std::vector<Field> out;
  std::size_t p = 0, start = std::string_view::npos, name_end = 0, last_end = 0;
  // A field is stored only when the next one starts or the header ends, because continuation lines
  // can still move last_end. Past 10000 fields nothing more is stored, but scanning goes on so
  // that the body position stays right.
  auto close = [&] {
    if (start != std::string_view::npos && out.size() < kMaxFields)
      out.push_back(Field{message.substr(start, name_end - start), message.substr(start, last_end - start)});
    start = std::string_view::npos;
  };
  std::size_t body = message.size();
  while (p < message.size()) {
    auto nl = message.find('\n', p);
    std::size_t line_end = nl == std::string_view::npos ? message.size() : nl;
    std::size_t next = nl == std::string_view::npos ? message.size() : nl + 1;
    std::size_t content_end = line_end;
    if (content_end > p && message[content_end - 1] == '\r') --content_end;
    if (content_end == p) {  // the blank line
      body = next;
      break;
    }
    // White space at the start of a line continues the open field, even if the line holds nothing
    // else; before the first field such a line is ignored.
    if (is_wsp(message[p])) {
      if (start != std::string_view::npos) last_end = content_end;
      p = next;
      continue;
    }
    std::size_t q = p;
    while (q < content_end && static_cast<unsigned char>(message[q]) >= 33 &&
           static_cast<unsigned char>(message[q]) <= 126 && message[q] != ':')
      ++q;
    std::size_t n_end = q;
    while (q < content_end && is_wsp(message[q])) ++q;
    // The line that is not a field belongs to the body itself, so the body starts at p, whereas a
    // blank line is skipped as the separator.
    if (q >= content_end || message[q] != ':' || n_end == p) {
      body = p;
      break;
    }
    close();
    start = p;
    name_end = n_end;
    last_end = content_end;
    p = next;
  }
  close();
  if (body_start) *body_start = body;
  return out;
}

// Follows the order of names, and each mention takes the lowest field of that name not yet used.
// With two Received fields, received:received yields the lower one, then the upper one; a third
// mention adds nothing.
std::string select_headers(const std::vector<Field>& fields, const std::vector<std::string>& names, Canon canon) {
  std::string out;
  std::vector<bool> used(fields.size(), false);
  for (const auto& name : names) {
    for (std::size_t i = fields.size(); i-- > 0;) {
      if (!used[i] && iequals(fields[i].name, name)) {
        used[i] = true;
        out += canon_header(fields[i].raw, canon);
        break;
      }
    }
  }
  return out;
}

// Empties the b= value and keeps every other byte, white space included, because simple
// canonicalization signs the field as written: "X: a=1; b=AB==; c=2" becomes "X: a=1; b=; c=2".
std::string without_b(std::string_view raw) {
  std::string out;
  auto colon = raw.find(':');
  if (colon == std::string_view::npos) return std::string(raw);
  out.assign(raw.substr(0, colon + 1));
  std::size_t i = colon + 1;
  while (i <= raw.size()) {
    auto semi = raw.find(';', i);
    std::string_view item = raw.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
    auto eq = item.find('=');
    std::string name = eq == std::string_view::npos ? std::string() : strip_fws(item.substr(0, eq));
    if (name == "b") out.append(item.substr(0, eq + 1));
    else out.append(item);
    if (semi == std::string_view::npos) break;
    out += ';';
    i = semi + 1;
  }
  return out;
}

// A key that cannot be parsed gives false, the same as a signature that does not match. An Ed25519
// key is 32 raw bytes, an RSA key is DER.
bool verify_signature(std::string_view key_der, bool ed25519, std::string_view data, std::string_view sig) {
  EVP_PKEY* pkey = nullptr;
  if (ed25519) {
    if (key_der.size() != 32) return false;
    pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(key_der.data()), 32);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(key_der.data());
    pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(key_der.size()));
    // Key records may hold a bare RSA key instead of the wrapped form, so a second parse starts
    // again from the first byte.
    if (!pkey) {
      p = reinterpret_cast<const unsigned char*>(key_der.data());
      pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key_der.size()));
    }
    // The wrapped form can carry other key types, such as EC, which must not be used under an RSA
    // algorithm.
    if (pkey && EVP_PKEY_id(pkey) != EVP_PKEY_RSA) {
      EVP_PKEY_free(pkey);
      pkey = nullptr;
    }
  }
  // Failed parse attempts leave entries in OpenSSL's per-thread error queue, which later error
  // reports on this thread could pick up.
  ERR_clear_error();
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  if (ed25519) {
    // With Ed25519, DKIM signs the SHA-256 digest of the data, not the data itself; the digest
    // type stays null because Ed25519 does its own hashing.
    std::string digest = core::sha256(data);
    ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
         EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  } else {
    ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
         EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

}  // namespace detail

std::expected<DkimSigner, MailAuthError> DkimSigner::from_pem(std::string_view pem, std::string domain,
                                                              std::string selector) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return std::unexpected(MailAuthError::key_load(openssl_error("no private key in the PEM text")));
  DkimSigner s;
  // The key gets its owner before the type check, so the error return for other key types frees it
  // as well.
  s.key_ = std::make_shared<PrivateKey>(key);
  int id = EVP_PKEY_id(key);
  if (id == EVP_PKEY_RSA) s.algorithm_ = SignAlgorithm::RsaSha256;
  else if (id == EVP_PKEY_ED25519) s.algorithm_ = SignAlgorithm::Ed25519Sha256;
  else return std::unexpected(MailAuthError::key_load("the key is neither RSA nor Ed25519"));
  s.domain_ = std::move(domain);
  s.selector_ = std::move(selector);
  return s;
}

// Returns raw signature bytes, not base64. OpenSSL is called twice: first with no buffer to learn
// the largest size, then to sign, which sets len to the size really written.
std::expected<std::string, MailAuthError> DkimSigner::sign_data(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig;
  bool ok = false;
  std::size_t len = 0;
  if (algorithm_ == SignAlgorithm::Ed25519Sha256) {
    std::string digest = core::sha256(data);
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    }
  } else {
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      sig.resize(len);
      ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    }
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::unexpected(MailAuthError::sign(openssl_error("signing failed")));
  sig.resize(len);
  return sig;
}

std::expected<std::string, MailAuthError> DkimSigner::signature_header(std::string_view message, std::int64_t now) const {
  std::size_t body_start = 0;
  auto fields = detail::header_fields(message, &body_start);
  std::vector<std::string> names;
  // A name is listed once for each field that has it, so select_headers covers them all: a signed
  // name with two fields enters h= twice.
  for (auto name : kSignedHeaders)
    for (const auto& f : fields)
      if (iequals(f.name, name)) names.emplace_back(name);
  // Relies on From being first in kSignedHeaders: any other name in front then means that From is
  // absent.
  if (names.empty() || !iequals(names.front(), "From"))
    return std::unexpected(MailAuthError::sign("the message has no From field"));
  std::string body_hash = core::base64_encode(core::sha256(canon_body(message.substr(body_start), Canon::Relaxed)));
  std::string h;
  for (const auto& n : names) h += (h.empty() ? "" : ":") + n;
  std::string field = "DKIM-Signature: v=1;";
  std::size_t col = field.size();
  const char* alg = algorithm_ == SignAlgorithm::RsaSha256 ? "rsa-sha256" : "ed25519-sha256";
  for (std::string item : {std::string("a=") + alg + ";", "s=" + selector_ + ";", "d=" + domain_ + ";",
                           std::string("c=relaxed/relaxed;"), "h=" + h + ";", "t=" + std::to_string(now) + ";",
                           "bh=" + body_hash + ";"})
    append_folded(field, col, item);
  // b= must come last, since the signature text is appended to the field after signing.
  append_folded(field, col, "b=");
  std::string data = detail::select_headers(fields, names, Canon::Relaxed);
  std::string sigfield = canon_header(field, Canon::Relaxed);
  // The field signs itself with b= still empty and without its final CR LF, which is what a
  // verifier rebuilds with without_b.
  data += sigfield.substr(0, sigfield.size() - 2);
  auto sig = MIRVAK_TRY(sign_data(data));
  std::string b = core::base64_encode(sig);
  // Folding inside b= does not affect the check, because the verifier cuts the value out. A
  // 256-byte RSA signature gives 344 base64 characters: four lines of 72 and one of 56.
  for (std::size_t i = 0; i < b.size(); i += 72) {
    // The first piece stays on the b= line only if that line was just folded: col is then 3, and 3
    // + 72 fits in 76.
    if (i > 0 || col + 72 > 76) field += "\r\n\t";
    field += b.substr(i, 72);
  }
  return field + "\r\n";
}

std::expected<std::string, MailAuthError> DkimSigner::signature_header(std::string_view message) const {
  return signature_header(message, dkim_clock_now());
}

std::expected<std::string, MailAuthError> DkimSigner::sign(std::string_view message) const {
  auto header = MIRVAK_TRY(signature_header(message));
  return header + std::string(message);
}

std::expected<DkimSignerRsa, MailAuthError> DkimSignerRsa::from_pkcs8_pem(std::string_view pem, std::string domain,
                                                                          std::string selector) {
  auto s = MIRVAK_TRY(DkimSigner::from_pem(pem, std::move(domain), std::move(selector)));
  if (s.algorithm() != SignAlgorithm::RsaSha256) return std::unexpected(MailAuthError::key_load("the key is not an RSA key"));
  return DkimSignerRsa(std::move(s));
}

namespace detail {

std::expected<KeyRecord, std::pair<DkimResult, std::string>> parse_key_record(std::string_view text) {
  using Err = std::pair<DkimResult, std::string>;
  auto ktags = parse_tags(text);
  if (!ktags) return std::unexpected(Err{DkimResult::PermError, "malformed key record"});
  auto find = [&](std::string_view n) -> const std::string* {
    for (const auto& [k, v] : *ktags)
      if (k == n) return &v;
    return nullptr;
  };
  // v= may be left out, but when present it must be DKIM1 and the first tag.
  if (const auto* kv = find("v"); kv && (*kv != "DKIM1" || ktags->front().first != "v"))
    return std::unexpected(Err{DkimResult::PermError, "bad key version"});
  const auto* p = find("p");
  if (!p) return std::unexpected(Err{DkimResult::PermError, "key record without p="});
  KeyRecord out;
  // An empty p= still parses and leaves the key empty, which fetch_key reports as a revoked key.
  if (!strip_fws(*p).empty()) {
    auto key = core::base64_decode(strip_fws(*p));
    if (!key) return std::unexpected(Err{DkimResult::PermError, "malformed key"});
    out.key = std::move(*key);
  }
  // Without k= the key is RSA; a k= that names no type is not a key record.
  out.type = "rsa";
  if (const auto* kk = find("k")) {
    out.type = strip_fws(*kk);
    if (out.type.empty()) return std::unexpected(Err{DkimResult::PermError, "key record with an empty k="});
  }
  // Colon-separated lists: h= (hash algorithms allowed) and t= (flags).
  auto list = [](const std::string& v) {
    std::vector<std::string> items;
    std::string w = strip_fws(v);
    std::size_t i = 0;
    while (i <= w.size()) {
      auto c = w.find(':', i);
      items.push_back(w.substr(i, c == std::string::npos ? std::string::npos : c - i));
      if (c == std::string::npos) break;
      i = c + 1;
    }
    return items;
  };
  if (const auto* h = find("h")) {
    // Once h= is present, sha256 must be named in it to be allowed.
    out.sha256_allowed = false;
    for (const auto& alg : list(*h))
      if (alg == "sha256") out.sha256_allowed = true;
  }
  if (const auto* t = find("t"))
    for (const auto& flag : list(*t))
      if (flag == "s") out.strict = true;
  return out;
}

// d and s are taken by value, so they live in the coroutine frame while the DNS query is pending.
boost::asio::awaitable<std::expected<KeyRecord, std::pair<DkimResult, std::string>>> fetch_key(
    net::Resolver& resolver, std::string d, std::string s, bool ed25519) {
  using Err = std::pair<DkimResult, std::string>;
  auto got = co_await resolver.txt(s + "._domainkey." + d);
  // Only a lookup error of kind Invalid is permanent; other DNS failures give TempError, so a
  // later try may succeed.
  if (!got)
    co_return std::unexpected(Err{got.error().kind == net::DnsError::Kind::Invalid ? DkimResult::PermError
                                                                                 : DkimResult::TempError,
                                  got.error().message()});
  if (got->empty()) co_return std::unexpected(Err{DkimResult::PermError, "no key record"});
  // Of several records, the first one that is a valid key record counts.
  std::optional<KeyRecord> record;
  Err first_error{DkimResult::PermError, "malformed key record"};
  for (const auto& text : *got) {
    auto r = parse_key_record(text);
    if (r) {
      record = std::move(*r);
      break;
    }
    // If no record parses, the caller gets the error of the first one, recognized here by its
    // address.
    if (&text == &got->front()) first_error = r.error();
  }
  if (!record) co_return std::unexpected(first_error);
  // The first test catches a known type used with the other algorithm. The second catches unknown
  // types, since k=foo with an RSA signature compares false with false and gets past the first.
  if ((record->type == "ed25519") != ed25519 || (record->type != "rsa" && record->type != "ed25519"))
    co_return std::unexpected(Err{DkimResult::PermError, "key type does not match"});
  if (!record->sha256_allowed) co_return std::unexpected(Err{DkimResult::PermError, "the key does not allow sha256"});
  if (record->key.empty()) co_return std::unexpected(Err{DkimResult::Fail, "key revoked"});
  co_return std::move(*record);
}

}  // namespace detail

std::string_view to_string(DkimResult r) {
  switch (r) {
    case DkimResult::Pass: return "pass";
    case DkimResult::Fail: return "fail";
    case DkimResult::Neutral: return "neutral";
    case DkimResult::None: return "none";
    case DkimResult::TempError: return "temperror";
    case DkimResult::PermError: return "permerror";
  }
  return "none";
}

namespace {

const std::string* tag(const std::vector<std::pair<std::string, std::string>>& tags, std::string_view name) {
  for (const auto& [n, v] : tags)
    if (n == name) return &v;
  return nullptr;
}

// The character before the suffix must be a dot: mail.example.net is under example.net, but
// badexample.net is not, as its character there is d.
bool is_subdomain_or_same(std::string_view sub, std::string_view parent) {
  std::string s = core::ascii_lower(sub), p = core::ascii_lower(parent);
  return s == p || (s.size() > p.size() && s.ends_with(p) && s[s.size() - p.size() - 1] == '.');
}

}  // namespace

namespace detail {

// Tag errors are reported before any DNS query is sent. With arc set, v= is not required and i= is
// not checked as an identity, because in ARC it is the instance number. The caller must keep
// message and fields alive until the coroutine ends, as they are used again after the lookup.
boost::asio::awaitable<DkimOutcome> verify_one(std::string_view message, const std::vector<detail::Field>& fields,
                                               std::size_t body_start, const detail::Field& sigfield,
                                               net::Resolver& resolver, std::int64_t now, bool arc) {
  DkimOutcome out;
  auto perm = [&](std::string why) {
    out.result = DkimResult::PermError;
    out.reason = std::move(why);
    return out;
  };
  auto colon = sigfield.raw.find(':');
  auto tags = parse_tags(sigfield.raw.substr(colon + 1));
  if (!tags) co_return perm("malformed tag list");
  const std::string *v = tag(*tags, "v"), *a = tag(*tags, "a"), *b = tag(*tags, "b"), *bh = tag(*tags, "bh"),
                    *d = tag(*tags, "d"), *h = tag(*tags, "h"), *s = tag(*tags, "s");
  // Set before the checks, so that a PermError outcome still names the domain and selector when
  // they were given.
  if (d) out.domain = core::ascii_lower(*d);
  if (s) out.selector = *s;
  if ((!arc && !v) || !a || !b || !bh || !d || !h || !s) co_return perm("missing required tag");
  if (!arc && *v != "1") co_return perm("unsupported version");
  bool ed25519 = false;
  if (*a == "ed25519-sha256") ed25519 = true;
  else if (*a != "rsa-sha256") co_return perm("unsupported algorithm " + *a);
  Canon hc = Canon::Simple, bc = Canon::Simple;
  // Without c= both parts are simple. A single word applies to the header and leaves the body
  // simple, so relaxed means relaxed/simple.
  if (const auto* c = tag(*tags, "c")) {
    auto slash = c->find('/');
    std::string hs = c->substr(0, slash), bs = slash == std::string::npos ? "simple" : c->substr(slash + 1);
    auto pick = [](const std::string& w, Canon& out) {
      if (w == "simple") out = Canon::Simple;
      else if (w == "relaxed") out = Canon::Relaxed;
      else return false;
      return true;
    };
    if (!pick(hs, hc) || !pick(bs, bc)) co_return perm("unknown canonicalization");
  }
  std::vector<std::string> names;
  {
    std::string hv = strip_fws(*h);
    std::size_t i = 0;
    while (i <= hv.size()) {
      auto colon2 = hv.find(':', i);
      names.push_back(hv.substr(i, colon2 == std::string::npos ? std::string::npos : colon2 - i));
      if (colon2 == std::string::npos) break;
      i = colon2 + 1;
    }
  }
  if (std::none_of(names.begin(), names.end(), [](auto& n) { return iequals(n, "from"); }))
    co_return perm("From is not signed");
  if (const auto* i = tag(*tags, "i"); i && !arc) {
    auto at = i->rfind('@');
    if (at == std::string::npos || !is_subdomain_or_same(i->substr(at + 1), *d)) co_return perm("i= outside d=");
  }
  if (const auto* x = tag(*tags, "x")) {
    // end must reach the end of the text, so 12a is malformed. A signature whose x= equals now
    // still counts as valid.
    char* end = nullptr;
    long long xv = std::strtoll(x->c_str(), &end, 10);
    if (!end || *end || x->empty()) co_return perm("malformed x=");
    if (xv < now) co_return perm("signature expired");
  }
  auto sig = core::base64_decode(strip_fws(*b));
  auto want_bh = core::base64_decode(strip_fws(*bh));
  if (!sig || !want_bh) co_return perm("malformed base64");
  std::string body = canon_body(message.substr(std::min(body_start, message.size())), bc);
  // l= counts bytes of the canonical body, so it is applied after canon_body. The hash then covers
  // just the first lv bytes, and a length beyond the body is an error.
  if (const auto* l = tag(*tags, "l")) {
    char* end = nullptr;
    unsigned long long lv = std::strtoull(l->c_str(), &end, 10);
    if (l->empty() || !end || *end || lv > body.size()) co_return perm("bad body length");
    body.resize(lv);
  }
  auto key_or = co_await fetch_key(resolver, *d, *s, ed25519);
  if (!key_or) {
    out.result = key_or.error().first;
    out.reason = key_or.error().second;
    co_return out;
  }
  if (key_or->strict && !arc) {
    // t=s: an i= domain must be d= itself, not a subdomain of it.
    if (const auto* i = tag(*tags, "i"); i && core::ascii_lower(i->substr(i->rfind('@') + 1)) != core::ascii_lower(*d))
      co_return perm("i= is a subdomain of d= under the key's t=s");
  }
  auto key = &key_or->key;
  if (core::sha256(body) != *want_bh) {
    out.result = DkimResult::Fail;
    out.reason = "body hash mismatch";
    co_return out;
  }
  std::string data = detail::select_headers(fields, names, hc);
  // Same order as in signature_header: the chosen fields, then this field with an empty b= and no
  // final CR LF.
  std::string canon_sig = canon_header(detail::without_b(sigfield.raw), hc);
  data += canon_sig.substr(0, canon_sig.size() - 2);
  if (!detail::verify_signature(*key, ed25519, data, *sig)) {
    out.result = DkimResult::Fail;
    out.reason = "signature did not verify";
    co_return out;
  }
  out.result = DkimResult::Pass;
  co_return out;
}

}  // namespace detail

// Gives one outcome for each DKIM-Signature field from the top down, up to max_signatures, and an
// empty vector when there is none. message must stay valid until the coroutine ends.
boost::asio::awaitable<std::vector<DkimOutcome>> verify_dkim(std::string_view message, net::Resolver& resolver,
                                                             DkimVerifyOptions options) {
  std::size_t body_start = 0;
  auto fields = detail::header_fields(message, &body_start);
  // A negative now selects the system clock, read once so that all signatures are judged at the
  // same time.
  std::int64_t now = options.now >= 0 ? options.now : dkim_clock_now();
  std::vector<DkimOutcome> out;
  for (const auto& f : fields) {
    if (!iequals(f.name, "DKIM-Signature")) continue;
    if (out.size() >= options.max_signatures) break;
    out.push_back(co_await detail::verify_one(message, fields, body_start, f, resolver, now, false));
  }
  co_return out;
}

}  // namespace mirvak::mailauth
