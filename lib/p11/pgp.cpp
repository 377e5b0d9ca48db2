/*
 * Checks OpenPGP keys, lists their ids, looks into messages and encrypts to keys, through the RNP
 * C library. Small owner structs hold the library's handles, so early returns release them. The
 * key checks load the text into a fresh FFI that is dropped on return, while encryption goes
 * through prepared_for(), prepare() and load() and keeps the loaded FFI in a cache of the thread.
 * Messages are inspected by their packets alone, without a key. Failures travel as KeyError
 * values, or as plain strings out of load().
 */
#include "p11/pgp_internal.hpp"

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <boost/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <unordered_map>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::p11 {

namespace {

// ---- RAII over the C handles ------------------------------------------------------

struct Ffi {
  // Null when creation failed; load() and holds_secret_key() test for that before using it.
  rnp_ffi_t h = nullptr;
  Ffi() {
    if (rnp_ffi_create(&h, "GPG", "GPG") != RNP_SUCCESS) {
      h = nullptr;
      return;
    }
    // The library's own diagnostics stay off the daemon's standard error
    // (the errors it returns are what callers report). It owns the
    // descriptor once it takes it.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && rnp_ffi_set_log_fd(h, null) != RNP_SUCCESS) ::close(null);
  }
  ~Ffi() {
    if (h) rnp_ffi_destroy(h);
  }
  // A copy would destroy the same FFI twice. Deleting the copies also leaves no move, so an object
  // holding an Ffi must stay where it was built.
  Ffi(const Ffi&) = delete;
  Ffi& operator=(const Ffi&) = delete;
};
// Reads the caller's memory in place (the false argument asks for no copy), so the text must
// outlive the Input. A null h means failure and is left to the user of the struct to test.
struct Input {
  rnp_input_t h = nullptr;
  explicit Input(std::string_view data) {
    if (rnp_input_from_memory(&h, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false) != RNP_SUCCESS)
      h = nullptr;
  }
  ~Input() {
    if (h) rnp_input_destroy(h);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
};
// Collects what the library writes in memory; the 0 sets no size limit.
struct Output {
  rnp_output_t h = nullptr;
  Output() {
    if (rnp_output_to_memory(&h, 0) != RNP_SUCCESS) h = nullptr;
  }
  ~Output() {
    if (h) rnp_output_destroy(h);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  std::string bytes() const {
    uint8_t* buf = nullptr;
    size_t len = 0;
    // With false the buffer still belongs to the output, so it is copied into a string and not
    // freed here. An error gives an empty string.
    if (rnp_output_memory_get_buf(h, &buf, &len, false) != RNP_SUCCESS || buf == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(buf), len);
  }
};
// A handle refers to its FFI, so declare a Key after its Ffi; reverse destruction then releases
// the handle first.
struct Key {
  rnp_key_handle_t h = nullptr;
  Key() = default;
  ~Key() {
    if (h) rnp_key_handle_destroy(h);
  }
  // Emptying the source leaves one owner for the handle. A std::vector of keys uses this move when
  // it grows.
  Key(Key&& o) noexcept : h(o.h) { o.h = nullptr; }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};
// Text allocated by the library, which has to be released with rnp_buffer_destroy(). While p is
// null, str() gives an empty string, so callers can read it without a test.
struct Buffer {
  char* p = nullptr;
  ~Buffer() {
    if (p) rnp_buffer_destroy(p);
  }
  std::string str() const { return p ? std::string(p) : std::string(); }
};
// Filled through &sig.h. Declared inside a loop body, it releases its handle at the end of each
// round, also on continue or return.
struct Sig {
  rnp_signature_handle_t h = nullptr;
  ~Sig() {
    if (h) rnp_signature_handle_destroy(h);
  }
};
struct Uid {
  rnp_uid_handle_t h = nullptr;
  ~Uid() {
    if (h) rnp_uid_handle_destroy(h);
  }
};
// Declared after the Input and Output it works on, so that it is destroyed before them.
struct Op {
  rnp_op_encrypt_t h = nullptr;
  ~Op() {
    if (h) rnp_op_encrypt_destroy(h);
  }
};

std::string describe(rnp_result_t r) {
  const char* s = rnp_result_to_string(r);
  return s ? std::string(s) : "OpenPGP error " + std::to_string(r);
}

// Loads one key (a primary key with its subkeys) of the armoured text into
// ffi; the primary key's fingerprint as the library reports it, or the
// reader's description.
std::expected<std::string, std::string> load(Ffi& ffi, std::string_view text, std::uint32_t which) {
  // Only armour or binary packets (whose first octet has its high bit set)
  // go to the reader: it writes a diagnostic to standard error for each
  // text it refuses, a log no setting turns off.
  const bool armoured = text.find("-----BEGIN PGP") != std::string_view::npos;
  if (!armoured && (text.empty() || (static_cast<unsigned char>(text.front()) & 0x80) == 0))
    return std::unexpected("not OpenPGP data");
  if (!ffi.h) return std::unexpected("the OpenPGP library could not start");
  Input in(text);
  if (!in.h) return std::unexpected("the OpenPGP library could not read the text");
  Buffer results;
  // RNP_LOAD_SAVE_SINGLE makes one call import one key; later keys in the same text are not looked
  // at, which is why check_single_public_key() counts them itself.
  const rnp_result_t r = rnp_import_keys(ffi.h, in.h, which | RNP_LOAD_SAVE_SINGLE, &results.p);
  if (r != RNP_SUCCESS) return std::unexpected(describe(r));
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(results.str(), ec);
  if (!ec && doc.is_object())
    if (const auto* keys = doc.as_object().if_contains("keys"); keys && keys->is_array() && !keys->as_array().empty())
      if (const auto* first = keys->as_array().front().as_object().if_contains("fingerprint"); first && first->is_string())
        return std::string(first->as_string());
  // The import succeeded but its report gave no fingerprint. This is still a success: prepare()
  // rejects the empty string, while the other callers ignore the value and search with primary().
  return std::string();
}

// The primary key of what load() read.
std::optional<Key> primary(Ffi& ffi) {
  // Walks the fingerprints of the FFI, subkeys included, and stops at the first primary key. That
  // is the right key only when load() has filled this FFI once.
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi.h, &it, "fingerprint") != RNP_SUCCESS) return std::nullopt;
  std::optional<Key> found;
  const char* id = nullptr;
  while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id != nullptr) {
    Key k;
    if (rnp_locate_key(ffi.h, "fingerprint", id, &k.h) != RNP_SUCCESS || !k.h) continue;
    bool is_primary = false;
    if (rnp_key_is_primary(k.h, &is_primary) == RNP_SUCCESS && is_primary) {
      // Key has no assignment, so it is constructed inside the optional. The break still passes
      // the iterator's release below.
      found.emplace(std::move(k));
      break;
    }
  }
  rnp_identifier_iterator_destroy(it);
  return found;
}

std::string fingerprint_of(rnp_key_handle_t k) {
  Buffer fp;
  if (rnp_key_get_fprint(k, &fp.p) != RNP_SUCCESS) return {};
  // Upper case gives one spelling for a fingerprint, whatever case the library reports.
  return core::ascii_upper(fp.str());
}

std::string keyid_of(rnp_key_handle_t k) {
  Buffer id;
  if (rnp_key_get_keyid(k, &id.p) != RNP_SUCCESS) return {};
  // Key ids from signatures and from inspect_message() are put in upper case too, so they compare
  // as plain strings.
  return core::ascii_upper(id.str());
}

// A self-signature (made by the primary key) that does not verify.
std::optional<std::string> bad_self_signature(rnp_signature_handle_t sig, const std::string& primary_id) {
  Buffer signer;
  if (rnp_signature_get_keyid(sig, &signer.p) != RNP_SUCCESS) return std::nullopt;
  if (core::ascii_upper(signer.str()) != primary_id) return std::nullopt;  // a third party's certification
  const rnp_result_t r = rnp_signature_is_valid(sig, 0);
  // An expired signature was still made by the key, so it is not reported as bad. Whether a key
  // can be used now is judged by can_encrypt_to().
  if (r == RNP_SUCCESS || r == RNP_ERROR_SIGNATURE_EXPIRED) return std::nullopt;
  return describe(r);
}

// The key is flagged for encryption and valid now: its binding in force,
// not expired, not revoked (the library accepts a recipient it cannot use
// and fails only when the message is written).
bool can_encrypt_to(rnp_key_handle_t k) {
  // Each query that fails counts against the key, and revoked and expired start out true, so a
  // doubt never ends in encrypting to it.
  bool can = false, valid = false, revoked = true, expired = true;
  if (rnp_key_allows_usage(k, "encrypt", &can) != RNP_SUCCESS || !can) return false;
  if (rnp_key_is_valid(k, &valid) != RNP_SUCCESS || !valid) return false;
  if (rnp_key_is_revoked(k, &revoked) != RNP_SUCCESS || revoked) return false;
  if (rnp_key_is_expired(k, &expired) != RNP_SUCCESS || expired) return false;
  return true;
}

// The packet tags of a binary OpenPGP stream, in order; none when a header
// does not read, a length runs past the end, or a packet has an
// indeterminate or partial length (no key packet may).
std::optional<std::vector<unsigned>> packet_tags(std::string_view bytes) {
  std::vector<unsigned> tags;
  // Stays at or below bytes.size() throughout, so the subtractions from the size cannot wrap.
  std::size_t at = 0;
  auto octet = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  while (at < bytes.size()) {
    const unsigned char first = octet(at++);
    if (!(first & 0x80)) return std::nullopt;
    unsigned tag = 0;
    std::uint64_t length = 0;
    if (first & 0x40) {
      // New packet format: the tag is the low six bits, and the first length octet tells how many
      // more follow.
      tag = first & 0x3f;
      if (at >= bytes.size()) return std::nullopt;
      const unsigned char l0 = octet(at++);
      if (l0 < 192) {
        length = l0;
      } else if (l0 < 224) {
        if (at >= bytes.size()) return std::nullopt;
        // Two octets cover 192 to 8383: 192 and 0 give 0 + 0 + 192 = 192, and 223 and 255 give
        // 7936 + 255 + 192 = 8383.
        length = ((std::uint64_t{l0} - 192) << 8) + octet(at++) + 192;
      } else if (l0 == 255) {
        if (bytes.size() - at < 4) return std::nullopt;
        // Most significant octet first: 0, 0, 1, 2 gives 258.
        for (int i = 0; i < 4; ++i) length = (length << 8) | octet(at++);
      } else {
        return std::nullopt;  // a partial body length
      }
    } else {
      // Old packet format: four tag bits, then two bits for the size of the length. 0x99 gives tag
      // 6 and type 1, so two length octets follow.
      tag = (first >> 2) & 0x0f;
      const unsigned type = first & 3;
      if (type == 3) return std::nullopt;
      const std::size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
      if (bytes.size() - at < n) return std::nullopt;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | octet(at++);
    }
    // Compared with what is left, not by adding to at, so a huge length cannot overflow. The body
    // is skipped unread.
    if (length > bytes.size() - at) return std::nullopt;
    at += static_cast<std::size_t>(length);
    tags.push_back(tag);
  }
  return tags;
}

// Why no key of the certificate can be encrypted to.
std::string unusable_reason(rnp_key_handle_t primary_key) {
  // Gives the most telling reason first: the state of the primary key, then that of its subkeys.
  // encrypt_pgp() asks only after no key of the certificate could be added.
  bool revoked = false, expired = false;
  if (rnp_key_is_revoked(primary_key, &revoked) == RNP_SUCCESS && revoked) return "that key is revoked.";
  if (rnp_key_is_expired(primary_key, &expired) == RNP_SUCCESS && expired) return "that key has expired.";
  size_t subs = 0;
  rnp_key_get_subkey_count(primary_key, &subs);
  bool any_revoked = false, any_expired = false;
  for (size_t i = 0; i < subs; ++i) {
    Key sub;
    if (rnp_key_get_subkey_at(primary_key, i, &sub.h) != RNP_SUCCESS) continue;
    bool can = false;
    // A revoked signing subkey does not explain why encryption failed, so only subkeys flagged for
    // encryption count.
    if (rnp_key_allows_usage(sub.h, "encrypt", &can) != RNP_SUCCESS || !can) continue;
    bool r = false, e = false;
    if (rnp_key_is_revoked(sub.h, &r) == RNP_SUCCESS && r) any_revoked = true;
    if (rnp_key_is_expired(sub.h, &e) == RNP_SUCCESS && e) any_expired = true;
  }
  // With several encryption subkeys, one revoked and one expired, the revoked one is reported.
  if (any_revoked) return "its encryption subkey is revoked.";
  if (any_expired) return "its encryption subkey has expired.";
  return "no encryption-capable key in that certificate";
}

}  // namespace

namespace pgp {

bool holds_secret_key(std::string_view text) {
  // As in load(): only armour or binary packets reach the reader, which
  // prints a diagnostic of its own for any other text. A text that is
  // neither is refused later as no key at all.
  const bool armoured = text.find("-----BEGIN PGP") != std::string_view::npos;
  if (!armoured && (text.empty() || (static_cast<unsigned char>(text.front()) & 0x80) == 0)) return false;
  Ffi ffi;
  if (!ffi.h) return false;
  // Every key of the text, not only the first.
  Input in(text);
  if (!in.h) return false;
  Buffer results;
  // The permissive flag lets the import carry on past keys it cannot read, so that a secret key
  // behind one is still counted. A failed import answers false.
  if (rnp_import_keys(ffi.h, in.h, RNP_LOAD_SAVE_SECRET_KEYS | RNP_LOAD_SAVE_PERMISSIVE, &results.p) != RNP_SUCCESS)
    return false;
  size_t count = 0;
  return rnp_get_secret_key_count(ffi.h, &count) == RNP_SUCCESS && count > 0;
}

// Works from the outside in: the first and last armour lines, the number of blocks, the base64,
// then the packet tags. No key is imported, so a text with extra keys or private parts is turned
// down before load() would take its first key and ignore the rest.
std::expected<void, KeyError> check_single_public_key(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
  constexpr std::string_view kEnd = "-----END PGP PUBLIC KEY BLOCK-----";
  const std::string_view body = core::trim_white_space(text);
  if (!body.starts_with(kBegin))
    return std::unexpected(KeyError::invalid("the text does not begin with \"" + std::string(kBegin) + "\""));
  if (!body.ends_with(kEnd))
    return std::unexpected(
        KeyError::invalid("the text does not end with \"" + std::string(kEnd) + "\"; upload the public key alone"));
  std::size_t armour_lines = 0;
  // One block has a BEGIN and an END line, so the count must be 2. The dashes closing each line
  // are found as well but are not followed by BEGIN or END; two blocks give 4.
  for (std::size_t at = body.find("-----"); at != std::string_view::npos; at = body.find("-----", at + 5))
    if (body.substr(at).starts_with("-----BEGIN ") || body.substr(at).starts_with("-----END ")) ++armour_lines;
  if (armour_lines != 2) return std::unexpected(KeyError::invalid("the text holds more than one armoured block; upload one public key"));
  Input in(body);
  Output out;
  if (!in.h || !out.h) return std::unexpected(KeyError::invalid("the OpenPGP library could not start"));
  if (rnp_dearmor(in.h, out.h) != RNP_SUCCESS)
    return std::unexpected(KeyError::invalid("the armour does not decode (bad base64 or checksum)"));
  const std::string bytes = out.bytes();
  auto tags = packet_tags(bytes);
  // Empty armour decodes to no packets, which gives an empty list and not nullopt. Refusing it
  // here also makes the access to the first tag below valid.
  if (!tags || tags->empty()) return std::unexpected(KeyError::invalid("the armoured data is not a sequence of OpenPGP packets"));
  std::size_t primaries = 0;
  for (unsigned tag : *tags) {
    switch (tag) {
      case 5:
      // Secret key and secret subkey packets get an error of their own, even under a PUBLIC KEY
      // armour line.
      case 7: return std::unexpected(KeyError::private_key());
      case 6: ++primaries; break;
      case 2:   // signature
      case 12:  // trust
      case 13:  // user id
      case 14:  // public subkey
      case 17:  // user attribute
      case 21:  // padding
        break;
      default:
        return std::unexpected(KeyError::invalid("the text holds an OpenPGP packet of type " + std::to_string(tag) +
                                                 ", which is not part of a public key"));
    }
  }
  if ((*tags)[0] != 6) return std::unexpected(KeyError::invalid("the armoured data does not begin with a public key"));
  // The first tag is already known to be 6, so this is reached with two or more.
  if (primaries != 1)
    return std::unexpected(KeyError::invalid("the text holds " + std::to_string(primaries) +
                                             " public keys; upload one public key"));
  return {};
}

std::expected<void, KeyError> check_key_sizes(std::string_view text) {
  Ffi ffi;
  if (auto loaded = load(ffi, text, RNP_LOAD_SAVE_PUBLIC_KEYS); !loaded)
    return std::unexpected(KeyError::invalid(loaded.error()));
  auto key = primary(ffi);
  if (!key) return std::unexpected(KeyError::invalid("no primary public key in that text"));
  // Gives the size only when it is an RSA key below 2048 bits: 1024 is returned, 2048 is not.
  // Other algorithms, and keys whose details cannot be read, give nullopt.
  auto too_small = [](rnp_key_handle_t k) -> std::optional<std::uint32_t> {
    Buffer alg;
    std::uint32_t bits = 0;
    if (rnp_key_get_alg(k, &alg.p) != RNP_SUCCESS || !alg.str().starts_with("RSA")) return std::nullopt;
    if (rnp_key_get_bits(k, &bits) != RNP_SUCCESS || bits >= 2048) return std::nullopt;
    return bits;
  };
  std::optional<std::uint32_t> small = too_small(key->h);
  size_t subs = 0;
  rnp_key_get_subkey_count(key->h, &subs);
  // Subkeys are measured whatever their use, so a small signing subkey fails the certificate too.
  // The loop ends at the first small key, whose size goes into the message.
  for (size_t i = 0; i < subs && !small; ++i) {
    Key sub;
    if (rnp_key_get_subkey_at(key->h, i, &sub.h) == RNP_SUCCESS) small = too_small(sub.h);
  }
  if (small)
    return std::unexpected(
        KeyError::unusable("that key's RSA key is " + std::to_string(*small) + " bits; 2048 is the minimum."));
  return {};
}

// Checks that the parts of the certificate are bound together by the primary key's own signatures,
// first on the user ids and then on the subkeys, and returns the primary fingerprint in upper
// case. Expiry and revocation are not asked about here.
std::expected<std::string, KeyError> check_public_key(std::string_view text) {
  Ffi ffi;
  if (auto loaded = load(ffi, text, RNP_LOAD_SAVE_PUBLIC_KEYS); !loaded)
    return std::unexpected(KeyError::invalid(loaded.error()));
  auto key = primary(ffi);
  if (!key) return std::unexpected(KeyError::invalid("no primary public key in that text"));
  const std::string id = keyid_of(key->h);
  size_t uids = 0;
  rnp_key_get_uid_count(key->h, &uids);
  std::size_t self_sigs = 0;
  for (size_t i = 0; i < uids; ++i) {
    Uid uid;
    if (rnp_key_get_uid_handle_at(key->h, i, &uid.h) != RNP_SUCCESS) continue;
    size_t sigs = 0;
    rnp_uid_get_signature_count(uid.h, &sigs);
    for (size_t j = 0; j < sigs; ++j) {
      Sig sig;
      if (rnp_uid_get_signature_at(uid.h, j, &sig.h) != RNP_SUCCESS) continue;
      Buffer signer;
      // Counted before it is verified, but a bad one returns just below, so the total after the
      // loops holds no signature that failed.
      if (rnp_signature_get_keyid(sig.h, &signer.p) == RNP_SUCCESS && core::ascii_upper(signer.str()) == id)
        ++self_sigs;
      if (auto bad = bad_self_signature(sig.h, id))
        return std::unexpected(KeyError::unusable("key bindings do not verify: " + *bad));
    }
  }
  // A certificate without user ids has nothing to self-sign and passes this test.
  if (uids > 0 && self_sigs == 0)
    return std::unexpected(KeyError::unusable("key bindings do not verify: no user identity is self-signed"));
  size_t subs = 0;
  rnp_key_get_subkey_count(key->h, &subs);
  for (size_t i = 0; i < subs; ++i) {
    Key sub;
    if (rnp_key_get_subkey_at(key->h, i, &sub.h) != RNP_SUCCESS) continue;
    size_t sigs = 0;
    rnp_key_get_signature_count(sub.h, &sigs);
    // A subkey with no signature at all is not tied to the primary key, so it is refused and not
    // skipped.
    if (sigs == 0)
      return std::unexpected(KeyError::unusable("key bindings do not verify: subkey " + keyid_of(sub.h) +
                                                " has no binding signature"));
    for (size_t j = 0; j < sigs; ++j) {
      Sig sig;
      if (rnp_key_get_signature_at(sub.h, j, &sig.h) != RNP_SUCCESS) continue;
      if (auto bad = bad_self_signature(sig.h, id))
        return std::unexpected(KeyError::unusable("key bindings do not verify: " + *bad));
    }
  }
  return fingerprint_of(key->h);
}

// Accepts one sequence: one or more session key packets, then a single encrypted data packet. Tags
// 1, 1, 18 give two recipients and encrypted; 3, 18 gives encrypted with no recipient; 1 alone or
// 18, 1 does not count. An early return leaves encrypted unset but may keep ids already gathered,
// so read encrypted first.
MessageShape inspect_message(std::string_view armored) {
  MessageShape shape;
  Input in(armored);
  if (!in.h) return shape;
  Buffer json;
  if (rnp_dump_packets_to_json(in.h, 0, &json.p) != RNP_SUCCESS) return shape;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json.str(), ec);
  if (ec || !doc.is_array()) return shape;
  bool session_keys = false, data = false;
  for (const boost::json::value& p : doc.as_array()) {
    if (!p.is_object()) return shape;
    const auto* header = p.as_object().if_contains("header");
    if (!header || !header->is_object()) return shape;
    const auto* tag = header->as_object().if_contains("tag");
    if (!tag || !tag->is_int64()) return shape;
    const std::int64_t t = tag->as_int64();
    if (t == 1 || t == 3) {  // public-key or symmetric-key encrypted session key
      if (data) return shape;
      session_keys = true;
      // A symmetric-key packet comes from a passphrase and names no key, so it adds no recipient.
      if (t == 1) {
        if (const auto* id = p.as_object().if_contains("keyid"); id && id->is_string())
          shape.recipients.push_back(core::ascii_upper(std::string(id->as_string())));
      }
    } else if (t == 18 || t == 20) {  // integrity-protected or AEAD encrypted data
      if (data) return shape;
      data = true;
    } else {
      return shape;  // anything readable (literal data, compressed, signatures) is not an encrypted message
    }
  }
  shape.encrypted = session_keys && data;
  return shape;
}

}  // namespace pgp

std::vector<std::string> pgp_key_ids(const std::vector<UserKey>& keys) {
  std::vector<std::string> out;
  for (const UserKey& k : keys) {
    if (k.format != Format::OpenPgp) continue;
    // A new FFI for each key, because primary() returns the first primary key it meets.
    Ffi ffi;
    // A key that does not load is left out without an error, so the list may be shorter than
    // expected or empty.
    if (!load(ffi, k.armored, RNP_LOAD_SAVE_PUBLIC_KEYS)) continue;
    auto key = primary(ffi);
    if (!key) continue;
    out.push_back(keyid_of(key->h));
    size_t subs = 0;
    rnp_key_get_subkey_count(key->h, &subs);
    for (size_t i = 0; i < subs; ++i) {
      Key sub;
      // A message names the subkey it was encrypted to, so subkey ids are listed beside the
      // primary's, whatever their use or expiry.
      if (rnp_key_get_subkey_at(key->h, i, &sub.h) == RNP_SUCCESS) out.push_back(keyid_of(sub.h));
    }
  }
  return out;
}

namespace {

// The recipients' keys read into one FFI, ready to encrypt to.
struct Prepared {
  // Declared before primaries, so the key handles are destroyed before the FFI they refer to.
  Ffi ffi;
  std::vector<Key> primaries;
};

std::expected<std::unique_ptr<Prepared>, KeyError> prepare(const std::vector<UserKey>& keys) {
  // Held by pointer because Ffi can be neither copied nor moved.
  auto p = std::make_unique<Prepared>();
  for (const UserKey& k : keys) {
    auto fp = load(p->ffi, k.armored, RNP_LOAD_SAVE_PUBLIC_KEYS);
    // One unreadable key fails the whole set; encrypting to the others alone would leave that
    // recipient out.
    if (!fp) return std::unexpected(KeyError::invalid(fp.error()));
    Key here;
    // Found by the fingerprint load() just returned: the FFI may already hold earlier keys, and
    // primary() could give one of those again.
    if (fp->empty() || rnp_locate_key(p->ffi.h, "fingerprint", fp->c_str(), &here.h) != RNP_SUCCESS || !here.h)
      return std::unexpected(KeyError::invalid("no primary public key in that text"));
    bool is_primary = false;
    if (rnp_key_is_primary(here.h, &is_primary) != RNP_SUCCESS || !is_primary)
      return std::unexpected(KeyError::invalid("no primary public key in that text"));
    p->primaries.push_back(std::move(here));
  }
  return p;
}

// Reading a key costs far more than encrypting a message to it, and the
// same ring is encrypted to for every copy an account receives: each thread
// keeps the FFIs of the recipient sets it encrypted to last, by their exact
// armoured texts (an FFI is used by one thread at a time). Whether a key can
// be encrypted to is still judged at each use.
constexpr std::size_t kPreparedPerThread = 64;

// The pointer belongs to the calling thread's cache and is valid until a later call on that thread
// clears it, so use it at once and do not store it or pass it to another thread.
std::expected<Prepared*, KeyError> prepared_for(const std::vector<UserKey>& keys) {
  thread_local std::unordered_map<std::string, std::unique_ptr<Prepared>> cache;
  std::string id;
  for (const UserKey& k : keys) {
    id += k.armored;
    // The separator keeps different lists apart: "ab", "c" and "a", "bc" would otherwise both join
    // to "abc". Order matters, so the same keys in another order make a second entry.
    id.push_back('\0');
  }
  if (auto it = cache.find(id); it != cache.end()) return it->second.get();
  auto made = prepare(keys);
  // Failures are not cached, so a bad set is read again at each call, and it does not cost the
  // sets already held.
  if (!made) return std::unexpected(std::move(made).error());
  // At 64 entries the next new set drops them all, which needs no record of use; sets still in
  // demand are read again once.
  if (cache.size() >= kPreparedPerThread) cache.clear();
  return cache.emplace(std::move(id), std::move(*made)).first->second.get();
}

}  // namespace

std::expected<std::string, KeyError> encrypt_pgp(const std::vector<UserKey>& keys, std::string_view message) {
  // With no keys the recipient loop below would run zero times and never reach its own error.
  if (keys.empty()) return std::unexpected(KeyError::unusable("no keys"));
  auto prepared = prepared_for(keys);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  Ffi& ffi = (*prepared)->ffi;
  std::vector<Key>& primaries = (*prepared)->primaries;
  Input in(message);
  Output out;
  Op op;
  if (!in.h || !out.h || rnp_op_encrypt_create(&op.h, ffi.h, in.h, out.h) != RNP_SUCCESS)
    return std::unexpected(KeyError::unusable("the OpenPGP library could not start an encryption"));
  // The result goes into a text part of the mail, so it is written as armour.
  rnp_op_encrypt_set_armor(op.h, true);
  rnp_op_encrypt_set_cipher(op.h, "AES256");
  // Without AEAD the data goes into an integrity-protected packet of tag 18, one of the two kinds
  // inspect_message() takes for encrypted data.
  rnp_op_encrypt_set_aead(op.h, "None");
  rnp_op_encrypt_set_compression(op.h, "Uncompressed", 0);
  rnp_op_encrypt_set_file_name(op.h, "");
  for (Key& key : primaries) {
    bool added = false;
    size_t subs = 0;
    rnp_key_get_subkey_count(key.h, &subs);
    // Takes the first subkey that can be used now and that the library accepts, then stops, so
    // each certificate gets one recipient entry. Validity is asked afresh because a cached key may
    // have expired since it was loaded.
    for (size_t i = 0; i < subs && !added; ++i) {
      Key sub;
      if (rnp_key_get_subkey_at(key.h, i, &sub.h) != RNP_SUCCESS) continue;
      if (!can_encrypt_to(sub.h)) continue;
      added = rnp_op_encrypt_add_recipient(op.h, sub.h) == RNP_SUCCESS;
    }
    if (!added) {
      // The primary key is the fallback, for certificates whose primary key itself encrypts.
      if (can_encrypt_to(key.h)) added = rnp_op_encrypt_add_recipient(op.h, key.h) == RNP_SUCCESS;
    }
    // One certificate that cannot be used fails the whole message, so a result is always encrypted
    // to every key given.
    if (!added) return std::unexpected(KeyError::unusable(unusable_reason(key.h)));
  }
  if (const rnp_result_t r = rnp_op_encrypt_execute(op.h); r != RNP_SUCCESS)
    return std::unexpected(KeyError::unusable(describe(r)));
  // Finished before the buffer is read, so that an error in the last writes is reported and no
  // cut-off text is returned.
  if (const rnp_result_t r = rnp_output_finish(out.h); r != RNP_SUCCESS)
    return std::unexpected(KeyError::unusable(describe(r)));
  return out.bytes();
}

}  // namespace mirvak::p11
