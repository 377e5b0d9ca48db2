/*
 * Fetches the zones of a DNS server from its control plane over TLS with a client certificate and
 * decodes them. FeedClient::create loads the credentials once, and request() then opens a new
 * connection per call and returns the raw response, cut at max_bytes_. response_body() strips
 * headers, chunking and gzip, after which the text goes to parse_doc() if whole or to parse_cut()
 * if not. pull_changed() first asks for an index of digests and then fetches the changed zones in
 * pages. Between pulls the client remembers the last entity tag and the digests, and both have to
 * match what the caller was given.
 */
#include "dns/feed.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <unordered_set>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "dns/json_form.hpp"

namespace mirvak::dns {

namespace {

// The connect limit applies to each address tried, the other one to each single TLS operation and
// not to the exchange as a whole.
constexpr int kConnectMs = 10000, kIoMs = 30000;

std::string ssl_error(std::string_view fallback) { return core::openssl_error(fallback); }

// Reads a string as an OpenSSL BIO without copying it, so the string has to outlive this object.
// Passing a temporary would leave the BIO reading freed memory.
struct Bio {
  BIO* b;
  explicit Bio(const std::string& s) : b(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))) {}
  ~Bio() { BIO_free(b); }
};

}  // namespace

// Owns the TLS context. SSL_CTX_free accepts null, so the early returns of create() need no
// cleanup of their own.
struct FeedClient::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

namespace dnsfeed {

// Reads a file whole. An empty file gives an empty string and no error; create() then reports it
// as holding no certificate or key.
std::expected<std::string, std::string> read_pem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(path + ": " + std::strerror(errno));
  return ss.str();
}

namespace {

// The whole document; with `skipped`, a zone that does not decode is left
// out and described there instead of failing the document.
std::expected<FeedDocument, std::string> parse_doc(std::string_view body, std::vector<std::string>* skipped) {
  auto doc = core::JsonDocument::parse_borrowed(body);
  if (!doc) return std::unexpected("decode feed: " + doc.error().to_string());
  const core::JsonValue root = doc->root();
  FeedDocument out;
  // Failures of the document's structure pass through here, so they share one prefix and get their
  // place in the document added.
  const auto fail = [&](core::JsonError e) {
    return std::unexpected("decode feed: " + core::detail::locate(std::move(e), root).to_string());
  };
  if (!root.is_object()) return fail(core::json_invalid_type(root, "struct ZoneFeed"));
  auto version = root.find("version");
  auto generated = root.find("generated_at");
  auto zones = root.find("zones");
  if (!version) return fail(core::json_error_at(root, "missing field `version`"));
  // The parser yields signed or unsigned 64-bit integers, so the range 0 to 4294967295 is tested
  // for both kinds. The cast further down relies on this.
  if (!version->is_integer() || (version->kind() == core::JsonKind::Int64 && version->as_int64() < 0) ||
      (version->kind() == core::JsonKind::Uint64 && version->as_uint64() > 0xFFFFFFFFu) ||
      (version->kind() == core::JsonKind::Int64 && version->as_int64() > 0xFFFFFFFF)) {
    core::JsonError e = core::json_invalid_type(*version, "u32");
    core::detail::prefix_key(e, "version");
    return fail(std::move(e));
  }
  if (!generated) return fail(core::json_error_at(root, "missing field `generated_at`"));
  // Negative times are accepted. Only an unsigned value that would not fit into a signed 64-bit
  // integer is refused.
  if (!generated->is_integer() || (generated->kind() == core::JsonKind::Uint64 &&
                                   generated->as_uint64() > static_cast<std::uint64_t>(INT64_MAX))) {
    core::JsonError e = core::json_invalid_type(*generated, "i64");
    core::detail::prefix_key(e, "generated_at");
    return fail(std::move(e));
  }
  if (!zones) return fail(core::json_error_at(root, "missing field `zones`"));
  if (!zones->is_array()) {
    core::JsonError e = core::json_invalid_type(*zones, "a sequence");
    core::detail::prefix_key(e, "zones");
    return fail(std::move(e));
  }
  out.version = static_cast<std::uint32_t>(version->kind() == core::JsonKind::Int64 ? version->as_int64()
                                                                                     : version->as_uint64());
  out.generated_at = generated->kind() == core::JsonKind::Int64 ? generated->as_int64()
                                                                : static_cast<std::int64_t>(generated->as_uint64());
  // An absent list is fine, but a malformed one fails the whole document, even when undecodable
  // zones are being skipped.
  if (auto held = root.find("held")) {
    if (!held->is_array()) return fail(core::json_error_at(*held, "`held` is not a list of names"));
    for (std::size_t i = 0; i < held->size(); ++i) {
      const core::JsonValue h = (*held)[i];
      if (!h.is_string()) return fail(core::json_error_at(h, "`held` is not a list of names"));
      out.held.emplace_back(h.as_string());
    }
  }
  if (auto digests = root.find("digests"); digests && digests->is_array()) {
    for (std::size_t i = 0; i < digests->size(); ++i) {
      const core::JsonValue h = (*digests)[i];
      // A digest that is not a string becomes an empty one instead of being left out, because
      // digests belong to zones by position.
      out.digests.emplace_back(h.is_string() ? std::string(h.as_string()) : std::string());
    }
  }
  out.zones.reserve(zones->size());
  for (std::size_t i = 0; i < zones->size(); ++i) {
    Zone z;
    if (auto r = read_zone((*zones)[i], z); !r) {
      core::JsonError e = std::move(r).error();
      core::detail::prefix_index(e, i);
      core::detail::prefix_key(e, "zones");
      // Without a list for skipped zones the first bad zone fails the document. With one, its
      // description is recorded and the loop goes on.
      if (!skipped) return fail(std::move(e));
      skipped->push_back(core::detail::locate(std::move(e), root).to_string());
      // The marker keeps the positions aligned until the loop ends. With zones a, bad, c and
      // digests 1, 2, 3, the list becomes 1, marker, 3 and finally 1, 3, matching zones a and c.
      if (i < out.digests.size()) out.digests[i] = "\x01";  // dropped below with its zone
      continue;
    }
    out.zones.push_back(std::move(z));
  }
  // Checked after the zones are read, so in the strict case a malformed zone is reported before an
  // unknown version.
  if (out.version != 1)
    return std::unexpected("feed version " + std::to_string(out.version) +
                           " but this build speaks 1; keeping the zones already served");
  if (!out.digests.empty()) {
    std::erase(out.digests, std::string("\x01"));
    // If the counts differ, no digest can be matched to its zone with certainty, so all are
    // dropped. Zones without a digest are fetched again later.
    if (out.digests.size() != out.zones.size()) out.digests.clear();
  }
  return out;
}

// The end of the JSON value that starts at `at` (after white space), or
// npos when the text ends first.
std::size_t value_end(std::string_view s, std::size_t at) {
  // Finds only the extent of a value and does not validate it: braces and brackets share one depth
  // counter. For `[1,{"a":"]"}],` it returns the position just after the last bracket, as the one
  // inside the string is not counted.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = at; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Skips the escaped character, so that a \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (depth == 0) return i;  // the end of a scalar inside its container
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\n' || c == '\r' || c == '\t')) {
      return i;
    }
  }
  // A number that runs to the end of the text is reported as unfinished too, since its next digits
  // may have been cut off: "12" could be the start of "123".
  return std::string_view::npos;
}

// Returns the text's length when only white space is left, so callers have to compare with the
// size before reading.
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return i;
}

// A document cut at the size cap: its members up to the cut, and of its
// "zones" every element read whole.
std::expected<FeedPull, std::string> parse_cut(std::string_view body, std::size_t cap_bytes) {
  const auto bad = [] { return std::unexpected(std::string("decode feed: the document cut at the size cap is not a feed")); };
  FeedPull out;
  std::size_t i = skip_space(body, 0);
  if (i >= body.size() || body[i] != '{') return bad();
  // The version has to come before "zones", because the zones are taken as they are met and cannot
  // be judged afterwards.
  std::optional<std::uint64_t> version;
  // `total` counts the elements met and `read` those that decoded. The difference keeps the index
  // in a message right after a refused zone.
  std::size_t read = 0, total = 0;
  std::vector<std::string> skipped;
  ++i;
  while (true) {
    i = skip_space(body, i);
    // The text ended between two members. That is expected in a cut document, and what was read so
    // far is kept.
    if (i >= body.size()) break;
    if (body[i] == ',') {
      ++i;
      continue;
    }
    // A closing brace lands here as well, so a document that is complete but has no "zones" is
    // refused.
    if (body[i] != '"') return bad();
    const std::size_t key_end = value_end(body, i);
    if (key_end == std::string_view::npos) break;
    // Takes the key without its quotes. For "held" starting at 10, key_end is 16 and the length 16
    // - 10 - 2 = 4.
    const std::string_view key = body.substr(i + 1, key_end - i - 2);
    i = skip_space(body, key_end);
    if (i >= body.size()) break;
    if (body[i] != ':') return bad();
    i = skip_space(body, i + 1);
    if (key != "zones") {
      const std::size_t end = value_end(body, i);
      // The cut lies inside this value, so nothing of it is used.
      if (end == std::string_view::npos) break;
      if (end <= i) return bad();
      const std::string_view value = body.substr(i, end - i);
      if (key == "version") version = core::env::parse_u64(value);
      // More lenient than parse_doc(): a malformed list is ignored and entries that are not
      // strings are passed over.
      if (key == "held") {
        auto doc = core::JsonDocument::parse_borrowed(value);
        if (doc && doc->root().is_array())
          for (std::size_t k = 0; k < doc->root().size(); ++k)
            if (doc->root()[k].is_string()) out.held.emplace_back(doc->root()[k].as_string());
      }
      i = end;
      continue;
    }
    if (!version || *version != 1)
      return std::unexpected("feed version " + (version ? std::to_string(*version) : std::string("unknown")) +
                             " but this build speaks 1; keeping the zones already served");
    if (i >= body.size() || body[i] != '[') return bad();
    ++i;
    while (true) {
      i = skip_space(body, i);
      if (i < body.size() && body[i] == ',') {
        ++i;
        continue;
      }
      if (i >= body.size() || body[i] == ']') break;
      const std::size_t end = value_end(body, i);
      // The last element was cut off. It is dropped without being counted as refused.
      if (end == std::string_view::npos) break;
      if (end <= i) return bad();  // a closing bracket where an element belongs
      ++total;
      // Each element is parsed as a document of its own, so a broken zone does not cost the ones
      // after it.
      auto doc = core::JsonDocument::parse_borrowed(body.substr(i, end - i));
      Zone z;
      if (!doc) {
        skipped.push_back("zones[" + std::to_string(total - 1) + "]: " + doc.error().to_string());
      } else if (auto r = read_zone(doc->root(), z); !r) {
        skipped.push_back("zones[" + std::to_string(total - 1) + "]: " + r.error().to_string());
      } else {
        out.zones.push_back(std::move(z));
        ++read;
      }
      i = end;
    }
    // Members after "zones" are not read. This function therefore delivers no digests.
    break;
  }
  if (!version) return bad();
  // Set even when each zone met was decoded, because callers take a filled `refused` as the sign
  // of a partial feed and forget the tag. The shift turns octets into MiB: 67108864 >> 20 is 64.
  out.refused = "feed larger than " + std::to_string(cap_bytes >> 20) + " MiB; took the " + std::to_string(read) +
                " zone(s) read whole within it";
  if (!skipped.empty()) out.refused += "; refused " + std::to_string(skipped.size()) + " that would not decode (" +
                                       skipped.front() + ")";
  return out;
}

// The body of a 200 response (chunked coding undone into `decoded`); with
// `truncated`, a chunked body may end anywhere.
// A body sent with Content-Encoding gzip is inflated into `inflated`, at
// most `inflated_cap` octets of it; `cut` tells whether the document ends
// short of its whole (the compressed body cut, or the inflated one capped).
std::expected<std::string_view, std::string> response_body(std::string_view resp, bool truncated,
                                                           std::string& decoded, std::string& inflated,
                                                           std::size_t inflated_cap, bool& cut) {
  // Preset for an uncompressed body. The gzip branch replaces it, because only the inflater knows
  // whether the document was complete.
  cut = truncated;
  const auto sep = resp.find("\r\n\r\n");
  if (sep == std::string_view::npos) return std::unexpected("no header/body separator");
  const std::string head = core::decode_utf8_lossy(resp.substr(0, sep));
  std::string_view body = resp.substr(sep + 4);
  // The status is the second word of the first line: "HTTP/1.1 200 OK" gives 200. Anything else
  // but 200 ends here as an error that quotes it.
  std::string_view line = head;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto tokens = core::split_white_space(line);
  const std::string status = tokens.size() >= 2 ? std::string(tokens[1]) : std::string();
  if (status != "200") return std::unexpected("control plane answered " + status);
  // Header names are case-insensitive, so the searches below run on a lower-case copy. Only ASCII
  // letters are changed, independent of the locale.
  std::string lower = head;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::string_view rest = body;
    bool done = false;
    // A chunk header needs at least its CRLF, so fewer than two octets cannot start another chunk.
    while (rest.size() > 1) {
      const auto crlf = rest.find("\r\n");
      if (crlf == std::string_view::npos) return std::unexpected("truncated chunk header");
      const std::string size_text = core::decode_utf8_lossy(rest.substr(0, crlf));
      std::string_view s = core::trim_white_space(size_text);
      if (s.starts_with('+')) s.remove_prefix(1);
      // Sixteen hex digits are exactly 64 bits, so the multiplication below cannot overflow.
      if (s.empty() || s.size() > 16) return std::unexpected("bad chunk size");
      std::uint64_t size = 0;
      for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::unexpected("bad chunk size");
        // For "1a" this gives 1, then 1 * 16 + 10 = 26.
        size = size * 16 + d;
      }
      rest = rest.substr(crlf + 2);
      // The zero-size chunk ends the body. Trailer fields after it are ignored.
      if (size == 0) {
        done = true;
        break;
      }
      // The response was cut inside this chunk, so the part that arrived is kept and counts as the
      // end.
      if (rest.size() < size && truncated) {
        decoded.append(rest);
        done = true;
        break;
      }
      if (rest.size() < size) return std::unexpected("truncated chunk body");
      decoded.append(rest.substr(0, size));
      rest = rest.substr(size);
      // Skips the CRLF after the chunk's data. The minimum covers a response cut before or within
      // it, where substr would otherwise throw.
      rest = rest.substr(std::min<std::size_t>(2, rest.size()));
    }
    if (!done && !truncated) return std::unexpected("truncated chunk header");
    // The view now points into the caller's string, which has to live as long as the returned
    // body.
    body = decoded;
  }
  // Chunking is undone first, since it was applied last, around the compressed data.
  if (lower.find("content-encoding: gzip") != std::string::npos) {
    auto doc = dnsfeed::gunzip(body, inflated_cap, truncated);
    if (!doc) return std::unexpected(doc.error());
    inflated = std::move(doc->first);
    cut = doc->second;
    return std::string_view(inflated);
  }
  return body;
}

}  // namespace

// Limits how much text a compressed response may grow to, as a multiple of the cap on the octets
// sent. A cap of 0 selects a default of 64 MiB.
std::size_t inflated_cap(std::size_t cap_bytes) {
  return (cap_bytes ? cap_bytes : std::size_t{67108864}) * kInflatedPerSent;
}

// Compresses in one call, feeding the input in steps and collecting the output in pieces of 64
// KiB. Empty input still gives a complete gzip stream.
std::string gzip(std::string_view data) {
  z_stream zs{};
  // Level 1 favours speed over size. Adding 16 to the window bits makes zlib write a gzip header
  // and trailer instead of its own.
  deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  std::string piece(1 << 16, '\0');
  // zlib declares the input pointer as non-const but does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && left > 0) {
      // zlib counts the available input in an unsigned int, so long input is handed over at most 1
      // GiB at a time. next_in moves on by itself and is not set again.
      const std::size_t step = std::min<std::size_t>(left, 1u << 30);
      zs.avail_in = static_cast<uInt>(step);
      left -= step;
    }
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    // Z_FINISH is passed once the last input has been handed over and repeated until the stream
    // ends, because the remaining output may need several pieces.
    rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.append(piece.data(), piece.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  return out;
}

std::expected<std::pair<std::string, bool>, std::string> gunzip(std::string_view data, std::size_t cap,
                                                                bool may_end_early) {
  z_stream zs{};
  // Accepts the gzip format only, matching gzip() above.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::unexpected(std::string("feed body: inflate failed to start"));
  std::string out;
  std::string piece(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  int rc = Z_OK;
  bool capped = false;
  while (true) {
    if (zs.avail_in == 0 && left > 0) {
      const std::size_t step = std::min<std::size_t>(left, 1u << 30);
      zs.avail_in = static_cast<uInt>(step);
      left -= step;
    }
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t made = piece.size() - zs.avail_out;
    // Exactly `cap` octets are still whole; one more is not. With a cap of 100000, the first piece
    // adds 65536 octets and a full second one is shortened to 34464.
    if (out.size() + made > cap) {
      out.append(piece.data(), cap - out.size());
      capped = true;
      break;
    }
    out.append(piece.data(), made);
    if (rc == Z_STREAM_END) break;
    // Running out of input is not corruption. Whether it is allowed gets decided after the loop,
    // by may_end_early.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left == 0) break;  // the input ran out
    if (rc != Z_OK) {
      inflateEnd(&zs);
      return std::unexpected(std::string("feed body: not gzip data (") + (zs.msg ? zs.msg : "corrupt") + ")");
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END && !capped && !may_end_early)
    return std::unexpected(std::string("feed body: the gzip data ends early"));
  // The second value tells that text is missing, either because the cap was reached or because the
  // compressed stream did not end.
  return std::pair{std::move(out), capped || rc != Z_STREAM_END};
}

// The strict form: one zone that does not decode fails the document.
std::expected<FeedDocument, std::string> parse_feed(std::string_view body) { return parse_doc(body, nullptr); }

std::expected<std::vector<Zone>, std::string> parse_response(std::string_view resp) {
  // The body is a view into the response or into one of these strings, so they have to stay in
  // scope until parsing is done.
  std::string decoded, inflated;
  bool cut = false;
  auto body = response_body(resp, false, decoded, inflated, dnsfeed::inflated_cap(0), cut);
  if (!body) return std::unexpected(body.error());
  // Even an uncut response can inflate past the limit. This path accepts whole feeds only, so it
  // refuses instead of taking a part.
  if (cut) return std::unexpected("feed larger than " + std::to_string(dnsfeed::inflated_cap(0) >> 20) + " MiB; refusing");
  auto doc = parse_feed(*body);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->zones);
}

namespace {
// The status code of a response and the value of one of its header fields (name in lower case).
std::pair<std::string, std::string> status_and_field(std::string_view resp, std::string_view name) {
  // Without a separator the position is npos, and the whole response is treated as header.
  const auto sep = resp.find("\r\n\r\n");
  const std::string head = core::decode_utf8_lossy(resp.substr(0, sep));
  std::pair<std::string, std::string> out;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string_view line = std::string_view(head).substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      const auto tokens = core::split_white_space(line);
      if (tokens.size() >= 2) out.first = std::string(tokens[1]);
      // Only the first line is a status line. From here on, the first line with the wanted name
      // and a value that is not empty wins.
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && out.second.empty()) {
      std::string field(line.substr(0, colon));
      for (char& c : field)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // The name is compared in lower case, but the value keeps its case and its quotes, as a tag
      // must be sent back unchanged.
      if (field == name) out.second = std::string(core::trim_white_space(line.substr(colon + 1)));
    }
    at = end + 1;
  }
  return out;
}
}  // namespace

// Like parse_body(), but it also understands a 304 and carries the entity tag. For a 304 the
// result has no zones and `unchanged` set, so the caller must keep what it has and not take the
// empty list as a feed.
std::expected<FeedPull, std::string> parse_pull(std::string_view resp, bool truncated, std::size_t cap_bytes) {
  const auto [status, tag] = status_and_field(resp, "etag");
  if (status == "304" && resp.find("\r\n\r\n") != std::string_view::npos) {
    FeedPull same;
    same.unchanged = true;
    same.tag = tag;
    return same;
  }
  auto pulled = parse_body(resp, truncated, cap_bytes);
  // A cut response gets no tag. Sending its tag later could bring a 304 for a document that was
  // never read whole.
  if (pulled && !truncated) pulled->tag = tag;
  return pulled;
}

// The lenient form: zones that do not decode are left out and reported in `refused`, and a cut
// document yields what was whole in it.
std::expected<FeedPull, std::string> parse_body(std::string_view resp, bool truncated, std::size_t cap_bytes) {
  std::string decoded, inflated;
  bool cut = false;
  const std::size_t most = dnsfeed::inflated_cap(cap_bytes);
  auto body = response_body(resp, truncated, decoded, inflated, most, cut);
  if (!body) return std::unexpected(body.error());
  // The message names the limit that was hit, either the one on the octets sent or the one on the
  // inflated text.
  if (cut) return parse_cut(*body, truncated ? cap_bytes : most);
  std::vector<std::string> skipped;
  auto doc = parse_doc(*body, &skipped);
  if (!doc) return std::unexpected(doc.error());
  FeedPull out;
  out.zones = std::move(doc->zones);
  out.held = std::move(doc->held);
  out.digests = std::move(doc->digests);
  if (!skipped.empty())
    out.refused = "refused " + std::to_string(skipped.size()) + " zone(s) that would not decode (" + skipped.front() +
                  ")";
  return out;
}

// Has three outcomes: an index, an empty optional when the response is not an index, and an error.
// The caller parses the same response as a whole feed in the second case.
std::expected<std::optional<FeedIndex>, std::string> parse_index(std::string_view resp, bool truncated,
                                                                 std::size_t cap_bytes) {
  std::string decoded, inflated;
  bool cut = false;
  const std::size_t most = dnsfeed::inflated_cap(cap_bytes);
  auto body = response_body(resp, truncated, decoded, inflated, most, cut);
  if (!body) return std::unexpected(body.error());
  const std::size_t at = skip_space(*body, 0);
  // A whole document puts "version" first too: an index is told by its member.
  const std::size_t head = std::min<std::size_t>(body->size(), 4096);
  // The member is looked for near the start only and in this exact spelling, so a large whole
  // document is not searched to its end.
  const bool listed = body->substr(0, head).find("\"index\":[") != std::string_view::npos;
  if (!listed || at >= body->size() || (*body)[at] != '{') return std::optional<FeedIndex>{};
  // A cut index is refused and not used in part, because an entry that was cut off looks the same
  // as a zone that was removed.
  if (cut) return std::unexpected("feed index larger than " + std::to_string((truncated ? cap_bytes : most) >> 20) +
                                  " MiB; refusing");
  auto doc = core::JsonDocument::parse_borrowed(*body);
  if (!doc) return std::unexpected("decode feed index: " + doc.error().to_string());
  const core::JsonValue root = doc->root();
  const auto bad = [](std::string why) { return std::unexpected("decode feed index: " + why); };
  if (!root.is_object()) return bad("not an object");
  auto version = root.find("version");
  if (!version || !version->is_integer()) return bad("missing field `version`");
  const std::uint64_t v = version->kind() == core::JsonKind::Int64 ? static_cast<std::uint64_t>(version->as_int64())
                                                                   : version->as_uint64();
  if (v != 1)
    return std::unexpected("feed version " + std::to_string(v) +
                           " but this build speaks 1; keeping the zones already served");
  auto index = root.find("index");
  // The text matched above may belong to a nested value. What counts is a member of the root.
  if (!index) return std::optional<FeedIndex>{};
  if (!index->is_array()) return bad("`index` is not a list");
  FeedIndex out;
  out.entries.reserve(index->size());
  for (std::size_t i = 0; i < index->size(); ++i) {
    const core::JsonValue e = (*index)[i];
    auto origin = e.is_object() ? e.find("origin") : std::nullopt;
    auto digest = e.is_object() ? e.find("digest") : std::nullopt;
    // One malformed entry refuses the whole index. Leaving it out would make its zone look
    // removed.
    if (!origin || !digest || !origin->is_string() || !digest->is_string())
      return bad("index[" + std::to_string(i) + "] is not an origin and a digest");
    out.entries.emplace_back(std::string(origin->as_string()), std::string(digest->as_string()));
  }
  if (auto held = root.find("held")) {
    if (!held->is_array()) return bad("`held` is not a list of names");
    for (std::size_t i = 0; i < held->size(); ++i) {
      const core::JsonValue h = (*held)[i];
      if (!h.is_string()) return bad("`held` is not a list of names");
      out.held.emplace_back(h.as_string());
    }
  }
  return std::optional<FeedIndex>{std::move(out)};
}

// Builds the request target for one page. The comma separates names, so one inside a name is
// encoded: the names a.org and b* give /zones?names=a.org,b%2A.
std::string page_target(const std::vector<std::string>& names) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/zones?names=";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out.push_back(',');
    first = false;
    // The character has to be unsigned, both for isalnum and for the shift that picks the high hex
    // digit.
    for (unsigned char c : n) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
  return out;
}

std::string feed_tag(std::string_view document) {
  // write_feed puts the time stamp second: the digest skips it.
  std::string_view rest = document;
  // Hashing begins at the comma after the stamp, so two documents that differ only in their time
  // get the same tag. The member has to start within the first 64 octets; a match further in could
  // be zone data, and then the whole document is hashed.
  if (const auto at = document.find("\"generated_at\":"); at != std::string_view::npos)
    if (const auto comma = document.find(',', at); comma != std::string_view::npos)
      rest = document.substr(0, at).size() < 64 ? document.substr(comma) : document;
  // Half of the SHA-256 digest, 32 hex digits, within quotes. These 34 visible characters pass the
  // test that request() applies to a tag.
  return "\"" + core::hex_encode(core::sha256(rest)).substr(0, 32) + "\"";
}

// The order of the members matters. feed_tag() looks for the time near the start, and parse_cut()
// needs the version before the zones and reads "held" only if it comes before them. Digests are
// not written.
std::string write_feed(const FeedDocument& doc) {
  core::JsonWriter w;
  w.begin_object().member("version", doc.version).member("generated_at", doc.generated_at);
  if (!doc.held.empty()) w.member("held", doc.held);
  w.key("zones").begin_array();
  for (const auto& z : doc.zones) write_json(w, z);
  w.end_array().end_object();
  return w.take();
}

}  // namespace dnsfeed

// Loads the trust anchors, the client certificate with its chain and the private key once, so that
// a bad file shows up here and not at the first pull. Server name and addresses are looked at only
// in request().
std::expected<FeedClient, std::string> FeedClient::create(std::string host, std::uint16_t port,
                                                          std::string server_name, const std::string& ca_path,
                                                          const std::string& cert_path, const std::string& key_path,
                                                          std::size_t max_bytes) {
  auto ca = dnsfeed::read_pem(ca_path);
  if (!ca) return std::unexpected(ca.error());
  auto tls = std::make_shared<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (!tls->ctx) return std::unexpected(ssl_error("cannot create the TLS context"));
  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls->ctx, TLS1_3_VERSION);
  X509_STORE* store = X509_STORE_new();
  // The context takes over the store, so it is not freed here. It starts empty, which means that
  // only the certificates of ca_path are trusted and not those of the system.
  SSL_CTX_set_cert_store(tls->ctx, store);
  int anchors = 0;
  {
    Bio bio(*ca);
    while (true) {
      char *name = nullptr, *header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.b, &name, &header, &data, &len) != 1) {
        const unsigned long e = ERR_peek_last_error();
        // This is how the PEM reader reports that no further block follows. The error is cleared
        // so that it does not turn up in a later message.
        if (ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          break;
        }
        return std::unexpected(ca_path + ": " + ssl_error("unreadable PEM block"));
      }
      const bool cert = std::string_view(name) == "CERTIFICATE";
      // Copies the block so that the three buffers can be released at once, before any of the
      // exits below.
      std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      // Blocks of other kinds, such as a key in the same file, are passed over and do not count as
      // anchors.
      if (!cert) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (!x || X509_STORE_add_cert(store, x) != 1) {
        X509_free(x);
        return std::unexpected(ca_path + ": " + ssl_error("certificate refused as a trust anchor"));
      }
      // The store holds a reference of its own, so this one is released.
      X509_free(x);
      ++anchors;
    }
  }
  if (anchors == 0) return std::unexpected(ca_path + ": no certificates \u2014 nothing would be trusted");
  auto cert = dnsfeed::read_pem(cert_path);
  if (!cert) return std::unexpected(cert.error());
  {
    Bio bio(*cert);
    std::vector<X509*> chain;
    while (X509* x = PEM_read_bio_X509(bio.b, nullptr, nullptr, nullptr)) chain.push_back(x);
    // The loop ends with an error on the queue even after a good last certificate, so the queue is
    // emptied.
    ERR_clear_error();
    if (chain.empty()) return std::unexpected(cert_path + ": no certificate");
    // The first certificate is the client's own and the others are its chain. The context takes
    // its own reference to the first one, hence the free below.
    SSL_CTX_use_certificate(tls->ctx, chain[0]);
    X509_free(chain[0]);
    // The add0 form takes over the certificate without adding a reference, so freeing it here
    // would release it twice.
    for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add0_chain_cert(tls->ctx, chain[i]);
  }
  auto key = dnsfeed::read_pem(key_path);
  if (!key) return std::unexpected(key.error());
  {
    Bio bio(*key);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.b, nullptr, nullptr, nullptr);
    ERR_clear_error();
    if (!k) return std::unexpected(key_path + ": no private key");
    const int ok = SSL_CTX_use_PrivateKey(tls->ctx, k);
    EVP_PKEY_free(k);
    // The certificate is loaded before the key, so that the pair can be compared here. A mismatch
    // is then reported at start and not as a failed handshake.
    if (ok != 1 || SSL_CTX_check_private_key(tls->ctx) != 1)
      return std::unexpected("client certificate and key do not match: " + ssl_error("key mismatch"));
  }
  // The handshake fails unless the server's certificate leads to one of the anchors. The name it
  // must carry is set for each connection in request().
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
  return FeedClient(std::move(host), port, std::move(server_name), std::move(tls), max_bytes);
}

namespace {

// Holds the socket and the TLS session of one request and releases them on every return.
// SSL_set_fd does not hand over the descriptor, so it is closed separately, after the session is
// freed.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Conn() {
    SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

// Returns true also when poll reports an error or a hang-up; the next operation on the socket then
// gives the real cause. False means that the time ran out or poll itself failed.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Runs one TLS operation on the non-blocking socket, waiting as it asks.
template <class F>
int tls_io(Conn& c, int ms, bool& timed_out, F&& op) {
  // One deadline covers all retries, so a peer that sends a little at a time cannot extend the
  // operation.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    // OpenSSL wants an interrupted write repeated with the same data. The callers' lambdas ensure
    // this, since their position changes only after success.
    const int r = op();
    if (r > 0) return r;
    const int e = SSL_get_error(c.ssl, r);
    // What to wait for is independent of the direction of the call: a read may have to send first,
    // and a write may have to receive.
    short ev;
    if (e == SSL_ERROR_WANT_READ) ev = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
    else return r;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !wait_fd(c.fd, ev, static_cast<int>(left))) {
      // The flag separates a timeout from a TLS failure. For the latter the result is returned as
      // it is, so that the caller can ask OpenSSL for the reason.
      timed_out = true;
      return -1;
    }
  }
}

}  // namespace

// Gets the whole feed or an error. It sends no tag and leaves the remembered state alone, so it
// does not affect the next pull.
std::expected<std::vector<Zone>, std::string> FeedClient::fetch() const {
  auto raw = request({});
  if (!raw) return std::unexpected(raw.error());
  if (raw->second) return std::unexpected("feed larger than " + std::to_string(max_bytes_ >> 20) + " MiB; refusing");
  return dnsfeed::parse_response(raw->first);
}

std::expected<FeedPull, std::string> FeedClient::pull() const {
  // The remembered tag makes the request conditional. An empty one is left out of the header, and
  // the whole document comes back.
  auto raw = request(*last_tag_);
  if (!raw) return std::unexpected(raw.error());
  auto pulled = dnsfeed::parse_pull(raw->first, raw->second, max_bytes_);
  // Only a feed taken whole is asked for again by its tag; after a partial
  // one the next pull fetches the whole document.
  if (!pulled || !pulled->refused.empty()) last_tag_->clear();
  else if (!pulled->unchanged) *last_tag_ = pulled->tag;
  return pulled;
}

// Finishes a pull from a response that was already received. `requests` is the number of requests
// made so far, 2 if the index was refused first.
std::expected<FeedPull, std::string> FeedClient::pull_whole(
    std::expected<std::pair<std::string, bool>, std::string> raw, std::size_t requests) const {
  if (!raw) return std::unexpected(raw.error());
  auto pulled = dnsfeed::parse_pull(raw->first, raw->second, max_bytes_);
  // Follows the same rule as pull(): a partial or failed feed clears the tag, and a 304 leaves it
  // as it is.
  if (!pulled || !pulled->refused.empty()) last_tag_->clear();
  else if (!pulled->unchanged) *last_tag_ = pulled->tag;
  if (pulled && !pulled->unchanged) digests_->clear();  // a whole document carries no digests
  if (pulled) {
    pulled->received = raw->first.size();
    pulled->requests = requests;
  }
  return pulled;
}

// Fetches only what changed. `held` lists the zones the caller has now. The result names unchanged
// ones in `same` and brings the others in `zones`, so an origin in neither is gone, unless
// `refused` says that zones could not be fetched.
std::expected<FeedPull, std::string> FeedClient::pull_changed(const std::vector<std::string>& held) const {
  auto raw = request(*last_tag_, "/zones?index");
  if (!raw) return std::unexpected(raw.error());
  const auto [status, tag] = dnsfeed::status_and_field(raw->first, "etag");
  // A control plane without the index: the whole document.
  if (status == "404" || status == "400" || status == "405" || status == "501")
    return pull_whole(request(*last_tag_), 2);
  // Nothing changed since the last tag, so pull_whole() returns an unchanged result and keeps the
  // digests.
  if (status == "304") return pull_whole(std::move(raw), 1);
  auto index = dnsfeed::parse_index(raw->first, raw->second, max_bytes_);
  if (!index) {
    last_tag_->clear();
    return std::unexpected(index.error());
  }
  if (!*index) return pull_whole(std::move(raw), 1);  // it answered the whole document
  FeedIndex& ix = **index;
  FeedPull out;
  out.held = std::move(ix.held);
  out.received = raw->first.size();
  out.requests = 1;
  // The index has copied its strings, so the raw response can be released before the pages arrive.
  raw = {};
  const std::unordered_set<std::string_view> now(held.begin(), held.end());
  std::vector<std::string> wanted;
  std::unordered_map<std::string, std::string> digests;
  digests.reserve(ix.entries.size());
  for (auto& [origin, digest] : ix.entries) {
    auto it = digests_->find(origin);
    // An equal digest is not enough: a zone that the caller no longer has must be fetched again,
    // even if it did not change.
    if (now.contains(origin) && it != digests_->end() && it->second == digest) {
      out.same.push_back(origin);
      digests.emplace(origin, std::move(digest));
    } else {
      wanted.push_back(origin);
    }
  }
  // The pages, each naming at most page_zones_ zones and a target of at
  // most 12,000 octets, kPagesAtOnce of them in flight (each its own
  // connection; the answers taken in order). The zones a page leaves out
  // past its budget (after the last one it delivered) are named again in a
  // later round; a name before it, or in a page that delivered none, is gone.
  std::size_t fetched = 0;
  std::string failure;
  std::vector<std::vector<std::string>> round;
  // Splits names into pages and adds them to `round`. A page takes at least one name, however
  // long, so no name can be stuck.
  const auto slice = [&](std::vector<std::string> names) {
    std::vector<std::string> page;
    std::size_t length = 16;
    for (auto& n : names) {
      if (!page.empty() && (page.size() >= page_zones_ || length + n.size() * 3 + 1 > 12000)) {
        round.push_back(std::move(page));
        page.clear();
        length = 16;
      }
      // Counts three characters for each octet, as if all were percent-encoded, and one for the
      // comma. Names of 40 octets count 121 each, so at most 99 fit: 16 + 99 * 121 = 11995.
      length += n.size() * 3 + 1;
      page.push_back(std::move(n));
    }
    if (!page.empty()) round.push_back(std::move(page));
  };
  slice(std::move(wanted));
  std::size_t total = 0;
  for (const auto& p : round) total += p.size();
  using Got = std::expected<std::pair<std::size_t, FeedPull>, std::string>;
  // The rounds come to an end, because names are asked for again only if their page delivered at
  // least one zone. Each further round is therefore smaller.
  while (!round.empty() && failure.empty()) {
    std::vector<std::string> again;
    for (std::size_t first = 0; first < round.size() && failure.empty(); first += dnsfeed::kPagesAtOnce) {
      const std::size_t count = std::min(dnsfeed::kPagesAtOnce, round.size() - first);
      std::vector<std::future<Got>> flying;
      for (std::size_t k = 0; k < count; ++k)
        flying.push_back(std::async(std::launch::async, [this, &names = round[first + k]]() -> Got {
          // No tag is sent, so a page is not answered with a 304. The thread refers to its names
          // inside `round`, which stays untouched until the futures of this batch have been
          // collected.
          auto page = request({}, dnsfeed::page_target(names));
          if (!page) return std::unexpected(page.error());
          auto pulled = dnsfeed::parse_body(page->first, page->second, max_bytes_);
          if (!pulled) return std::unexpected(pulled.error());
          return std::pair{page->first.size(), std::move(*pulled)};
        }));
      // Collects the whole batch even after a failure, so zones that arrived on other pages are
      // kept. The first failure is the one reported.
      for (std::size_t k = 0; k < count; ++k) {
        Got got = flying[k].get();
        ++out.requests;
        if (!got) {
          if (failure.empty()) failure = got.error();
          continue;
        }
        out.received += got->first;
        FeedPull& pulled = got->second;
        const std::vector<std::string>& names = round[first + k];
        // The keys are views into `names`, which outlives this map.
        std::unordered_map<std::string_view, std::size_t> position;
        for (std::size_t i = 0; i < names.size(); ++i) position.emplace(names[i], i);
        std::size_t last = 0;  // past the last name the page delivered
        for (std::size_t z = 0; z < pulled.zones.size(); ++z) {
          const std::string& origin = pulled.zones[z].origin.text;
          auto pos = position.find(origin);
          // A zone that was not asked for is ignored.
          if (pos == position.end()) continue;
          last = std::max(last, pos->second + 1);
          // The digest comes from the page and not from the index, since the zone may have changed
          // in between. Without one, the zone is fetched again next time.
          std::string digest = z < pulled.digests.size() ? pulled.digests[z] : std::string();
          if (!digest.empty()) digests[origin] = std::move(digest);
          ++fetched;
          out.zones.push_back(std::move(pulled.zones[z]));
        }
        // A page that was cut or held an undecodable zone counts as failed. Its good zones have
        // been taken above, and its other names are not asked for again in this pull.
        if (!pulled.refused.empty()) {
          if (failure.empty()) failure = pulled.refused;
          continue;
        }
        // For names a, b, c, d with a and c delivered, `last` is 3: d is asked for again, and b is
        // taken as gone.
        if (last > 0)
          for (std::size_t i = last; i < names.size(); ++i) again.push_back(names[i]);
      }
    }
    // Emptied first, because slice() appends to it.
    round.clear();
    slice(std::move(again));
  }
  if (!failure.empty()) {
    out.refused = std::to_string(total - fetched) + " of the " + std::to_string(total) +
                  " changed zone(s) not fetched (" + failure + ")";
    // Without a tag the next index comes in full, so the zones still missing are noticed. With it,
    // a 304 could hide them.
    last_tag_->clear();
  } else {
    *last_tag_ = tag;
  }
  // Zones not fetched keep no digest: the next index fetches them again.
  *digests_ = std::move(digests);
  return out;
}

// Makes one GET on a connection of its own and returns the raw response with its headers. The flag
// tells that it was cut at max_bytes_, which is not an error here. It changes no member, so pages
// can be fetched from several threads.
std::expected<std::pair<std::string, bool>, std::string> FeedClient::request(const std::string& tag,
                                                                             const std::string& target) const {
  const bool is_ip = Ipv4::parse(server_name_) || Ipv6::parse(server_name_);
  if (!is_ip) {
    bool ok = !server_name_.empty() && server_name_.size() <= 253;
    // The name goes into the Host line as it is, so only characters of a host name pass.
    for (char c : server_name_)
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '*');
    if (!ok) return std::unexpected("server name " + core::env::debug_quote(server_name_) + ": invalid DNS name");
  }
  const std::string where = host_ + ":" + std::to_string(port_);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (const int g = ::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &res); g != 0)
    return std::unexpected("connect to " + where + ": " + gai_strerror(g));
  Conn c;
  std::string last_error = "no address";
  bool timed_out = false;
  // Tries the addresses in the order of the resolver and keeps the first that connects. The failed
  // ones are closed before the next attempt.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so that both connecting and the TLS operations can be limited in time with
    // poll.
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    // EINPROGRESS is the normal start of a non-blocking connect. A writable socket only means that
    // the attempt has ended, and SO_ERROR tells how.
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ||
        (errno == EINPROGRESS && wait_fd(fd, POLLOUT, kConnectMs))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) {
        c.fd = fd;
        break;
      }
      last_error = std::strerror(err);
    } else if (errno == EINPROGRESS) {
      timed_out = true;
    } else {
      last_error = std::strerror(errno);
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (c.fd < 0) {
    if (timed_out) return std::unexpected("connect to " + where + " timed out");
    return std::unexpected("connect to " + where + ": " + last_error);
  }
  c.ssl = SSL_new(tls_->ctx);
  SSL_set_fd(c.ssl, c.fd);
  X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
  // A certificate lists addresses and names in different fields, so each kind has its own check.
  // The server name extension is sent for names only, as it does not allow addresses.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_name_.c_str());
  } else {
    SSL_set_tlsext_host_name(c.ssl, server_name_.c_str());
    X509_VERIFY_PARAM_set1_host(param, server_name_.c_str(), 0);
  }
  // An earlier address may have timed out before another one connected, and the flag must not
  // carry over.
  timed_out = false;
  if (tls_io(c, kIoMs, timed_out, [&] { return SSL_connect(c.ssl); }) <= 0) {
    if (timed_out) return std::unexpected("tls handshake: timed out");
    // The verification result says why a certificate was refused, which the general handshake
    // error does not.
    const long v = SSL_get_verify_result(c.ssl);
    std::string e = ssl_error("handshake failed");
    if (v != X509_V_OK) e += " (" + std::string(X509_verify_cert_error_string(v)) + ")";
    return std::unexpected("tls handshake: " + e);
  }
  // A tag goes out only as the control plane sent it: a quoted string of visible characters.
  bool quotable = tag.size() >= 2 && tag.size() <= 200;
  for (char c : tag) quotable = quotable && c > 0x20 && c < 0x7f;
  // With "Connection: close" the end of the stream marks the end of the response, so
  // Content-Length is not needed. A tag that fails the test is left out, which costs a full answer
  // but no error.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + server_name_ +
                              "\r\nConnection: close\r\nAccept: application/json\r\nAccept-Encoding: gzip\r\n" +
                              (quotable ? "If-None-Match: " + tag + "\r\n" : std::string()) + "\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const int n = tls_io(c, kIoMs, timed_out, [&] {
      return SSL_write(c.ssl, request.data() + sent, static_cast<int>(request.size() - sent));
    });
    if (n <= 0) return std::unexpected("write: " + (timed_out ? std::string("timed out") : ssl_error("nothing written")));
    sent += static_cast<std::size_t>(n);
  }
  std::string buf;
  std::string chunk(65536, '\0');
  while (true) {
    timed_out = false;
    const int n = tls_io(c, kIoMs, timed_out, [&] { return SSL_read(c.ssl, chunk.data(), static_cast<int>(chunk.size())); });
    if (n <= 0) {
      if (timed_out) return std::unexpected("read timed out");
      const int e = SSL_get_error(c.ssl, n);
      // Three forms of a closed connection count as the end: a proper TLS close, a bare end of the
      // stream, and the error that newer OpenSSL reports for the latter. Whether the response is
      // complete shows when it is decoded.
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
          (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
        ERR_clear_error();
        break;
      }
      return std::unexpected("read: " + ssl_error("connection failed"));
    }
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    // The limit includes the headers. A response of exactly max_bytes_ is still whole; one octet
    // more marks it as cut.
    if (buf.size() > max_bytes_) {
      buf.resize(max_bytes_);
      return std::pair{std::move(buf), true};
    }
  }
  return std::pair{std::move(buf), false};
}

}  // namespace mirvak::dns
