// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/serve.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "admin/credentials/account.hpp"
#include "core/log.hpp"
#include "core/msgtext.hpp"
#include "core/metrics.hpp"
#include "core/unicode.hpp"
#include "settings/registry.hpp"
#include "settings/resolver.hpp"
#include "store/blobs/blob.hpp"

namespace mirvak::links {

namespace asio = boost::asio;
using http::Response;

namespace {

constexpr std::string_view kServeTarget = "mirvak_links::serve";
// 64 KiB leaves ample room for the one field the form sends: 256 characters of at most 4 UTF-8
// bytes, each byte written as "%XX", come to 256 * 4 * 3 = 3072 bytes.
constexpr std::size_t kFormBodyLimit = 64 * 1024;

// The page is cut inside an open paragraph: password_page puts its message between the two halves
// and kPageTail closes the tag. The form has no action, so the browser posts back to the URL it is
// on, which keeps the token and any cell in the path. kFormPolicy allows no styles or scripts, so
// the page must do without both.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><meta name=\"referrer\" content=\"no-referrer\"><title>Password "
    "required</title></head>\n<body>\n<h1>This file is protected by a password</h1>\n<p>";
constexpr std::string_view kPageTail =
    "</p>\n<form method=\"post\">\n<p><label for=\"password\">Password</label><br>\n<input id=\"password\" "
    "name=\"password\" type=\"password\" autocomplete=\"off\" autofocus maxlength=\"256\" required></p>\n<p><button "
    "type=\"submit\">Download</button></p>\n</form>\n<p>The person who sent you this link chose the password. It is "
    "not something this server can tell you or reset.</p>\n</body>\n</html>\n";

Response plain(unsigned status, std::string text) {
  Response r = Response::text(status, std::move(text));
  hardened_with(r, kPlainPolicy);
  return r;
}

// The message goes into the HTML without escaping, so pass fixed text and never anything taken
// from the request or the link record. The answer needs kFormPolicy: under kPlainPolicy the
// sandbox would stop the browser from submitting the form.
Response password_page(std::string_view message) {
  Response r(401);
  r.headers.set("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(kPageHead) + std::string(message) + std::string(kPageTail);
  hardened_with(r, kFormPolicy);
  return r;
}

// Tab and 0x20 to 0x7e pass, and an empty string passes too. The loop variable is unsigned so that
// bytes from 0x80 up compare as large numbers; as a signed char they would be negative.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string ip_text(std::string_view peer) {
  // "192.0.2.1" or "2001:db8::1" from the connection; a "host:port" form
  // is cut at its port.
  return std::string(peer);
}

// The streamed body of a blob, checked as it is sent: a blob that fails its
// digest is cut off before its last piece (the client sees a body shorter
// than its Content-Length), logged and counted. File pieces go to the
// socket with sendfile where the server can.
class BlobBody : public http::BodySource {
 public:
  // The body is sent after serve_link has returned and its link record is gone, so this object
  // takes over the reader and keeps its own copy of the owner for the log lines.
  BlobBody(std::unique_ptr<store::BlobReader> reader, std::string owner)
      : reader_(std::move(reader)), owner_(std::move(owner)) {}
  // An empty piece from the reader means the end of the blob and becomes nullopt. fail() does not
  // return, so the dereference after it is reached only with a valid piece.
  asio::awaitable<std::optional<std::string>> next() override {
    auto piece = co_await reader_->next();
    if (!piece) fail(piece.error());
    if (piece->empty()) co_return std::nullopt;
    co_return std::move(*piece);
  }
  void limit_pieces(std::size_t most) override { reader_->limit_pieces(most); }
  bool file_pieces() const override { return reader_->file_ranges(); }
  // The same contract as next(), with a range of length 0 as the end mark. The descriptor is the
  // reader's, which this object keeps alive through reader_.
  asio::awaitable<std::optional<http::FilePiece>> next_file_piece() override {
    auto range = co_await reader_->next_range();
    if (!range) fail(range.error());
    if (range->length == 0) co_return std::nullopt;
    co_return http::FilePiece{range->fd, range->offset, range->length};
  }

 private:
  // Ends the stream by throwing, since the status and Content-Length are already fixed by then and
  // no error answer can replace them. Only corruption is an error that counts in
  // LINK_DOWNLOAD_CUT; other read failures are logged as warnings.
  [[noreturn]] void fail(const store::StoreError& error) const {
    if (error.kind() == store::StoreError::Kind::Corruption) {
      core::metrics::LINK_DOWNLOAD_CUT.inc();
      MIRVAK_ERROR(kServeTarget, "a link-attachment failed its digest check while being sent; the download was cut off",
                   {"owner", core::logsafe::Addr(owner_)}, {"error", error.to_string()});
    } else {
      MIRVAK_WARN(kServeTarget, "a link-attachment could not be read while being sent; the download was cut off",
                  {"owner", core::logsafe::Addr(owner_)}, {"error", error.to_string()});
    }
    throw std::runtime_error("blob read failed: " + error.to_string());
  }

  std::unique_ptr<store::BlobReader> reader_;
  std::string owner_;
};

// The body of a HEAD answer: none, with the Content-Length the handler set.
class NoBody : public http::BodySource {
 public:
  asio::awaitable<std::optional<std::string>> next() override { co_return std::nullopt; }
  bool ended() const override { return true; }
};

}  // namespace

// ---- Buffer gate ----------------------------------------------------------------------

struct BufferGate::Impl {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The channel works as a counting semaphore: a message in its buffer is a slot in use. Sending
  // takes a slot and waits while the buffer is full; receiving frees one. The concurrent kind of
  // channel is needed because a holder may be dropped on another thread than the one that took the
  // slot.
  Impl(asio::any_io_executor ex, std::size_t slots) : channel(std::move(ex), slots) {}
  Channel channel;
};

// Zero slots are raised to one. A channel without a buffer completes a send only when a receiver
// is waiting, and here receives happen only on release, so acquire() would wait forever.
BufferGate::BufferGate(asio::any_io_executor executor, std::size_t slots)
    : impl_(std::make_shared<Impl>(std::move(executor), slots == 0 ? 1 : slots)) {}
BufferGate::~BufferGate() = default;

// The holder wraps a null pointer, so it tests false even though it owns a slot; do not check it
// as a bool. Its deleter still runs when the last copy goes, because shared_ptr calls a custom
// deleter for a null pointer too. The lambda keeps impl alive, so a holder may outlive the gate.
asio::awaitable<std::shared_ptr<void>> BufferGate::acquire() const {
  auto impl = impl_;
  co_await impl->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return std::shared_ptr<void>(nullptr, [impl](void*) { impl->channel.try_receive([](boost::system::error_code) {}); });
}

std::shared_ptr<void> BufferGate::try_acquire() const {
  auto impl = impl_;
  if (!impl->channel.try_send(boost::system::error_code{})) return nullptr;
  // The pointer value 1 is never dereferenced. It only makes the holder test true, so that callers
  // can tell a taken slot from the nullptr of a full gate.
  return std::shared_ptr<void>(reinterpret_cast<void*>(1),
                               [impl](void*) { impl->channel.try_receive([](boost::system::error_code) {}); });
}

// ---- Trusted proxies ----------------------------------------------------------------------

std::expected<TrustedProxies, std::string> TrustedProxies::parse(std::string_view text) {
  TrustedProxies out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string item(core::trim_white_space(text.substr(0, comma)));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    Net net;
    std::string addr = item;
    std::optional<unsigned> prefix;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      addr = item.substr(0, slash);
      const std::string p = item.substr(slash + 1);
      // At most three digits are let through, so stoul can neither throw nor overflow. The range
      // is checked once the family is known: "/64" is refused for IPv4 and accepted for IPv6.
      if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos)
        return std::unexpected("not an address or network: " + item);
      prefix = static_cast<unsigned>(std::stoul(p));
    }
    if (inet_pton(AF_INET, addr.c_str(), net.bytes.data()) == 1) {
      net.v4 = true;
      net.prefix = prefix.value_or(32);
      if (net.prefix > 32) return std::unexpected("not an address or network: " + item);
    } else if (inet_pton(AF_INET6, addr.c_str(), net.bytes.data()) == 1) {
      net.prefix = prefix.value_or(128);
      if (net.prefix > 128) return std::unexpected("not an address or network: " + item);
    } else {
      return std::unexpected("not an address or network: " + item);
    }
    out.nets_.push_back(net);
  }
  return out;
}

// Compares the first n.prefix bits, byte by byte, within the same address family. For a prefix of
// 12 the first byte is compared with mask 0xff and the second with 0xf0 (0xff << 4, cut to 8
// bits), then bits reaches 0 and the loop ends. A prefix of 0 compares nothing and so matches each
// address of its family. Text that is not an address is never contained.
bool TrustedProxies::contains(std::string_view address) const {
  auto key = hygiene::IpKey::parse(address);
  if (!key) return false;
  for (const Net& n : nets_) {
    if (n.v4 != key->v4) continue;
    unsigned bits = n.prefix;
    bool same = true;
    for (std::size_t i = 0; i < 16 && bits > 0 && same; ++i) {
      const unsigned take = bits >= 8 ? 8 : bits;
      const unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
      same = (n.bytes[i] & mask) == (key->bytes[i] & mask);
      bits -= take;
    }
    if (same) return true;
  }
  return false;
}

// Falls back to the peer whenever the header may not be believed, is absent, or ends in something
// that is not an address. When the header is repeated, the last one counts, and within it the text
// after the last comma: "a, b" followed by "c, d" gives "d".
std::string client_address(const std::string& peer, const http::Headers& headers, const TrustedProxies* trusted) {
  if (!trusted || trusted->empty() || !trusted->contains(peer)) return peer;
  // The entry the trusted proxy appended is the last one; earlier entries
  // are whatever the client claimed.
  auto all = headers.get_all("X-Forwarded-For");
  if (all.empty()) return peer;
  std::string_view last = all.back();
  if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
  const std::string candidate(core::trim_white_space(last));
  if (!hygiene::IpKey::parse(candidate)) return peer;
  return candidate;
}

// ---- Screening functions ---------------------------------------------------------------

std::shared_ptr<const hygiene::ConnLimiter> guess_limiter() {
  hygiene::LimitsConfig c;
  c.window_secs = 900;
  c.auth_fails = 10;
  c.conns_per_ip = 0;
  c.conn_rate = 0;
  c.rcpt_fails = 0;
  return std::make_shared<const hygiene::ConnLimiter>(c);
}

// The port is cut off before comparing, so "files:8080" matches "files", without regard to case. A
// missing header, or one with control or non-ASCII bytes, does not match.
bool host_matches(const http::Headers& headers, std::string_view expected) {
  auto host = headers.get("Host");
  if (!host || !visible_ascii(*host)) return false;
  std::string_view h = host->substr(0, host->find(':'));
  while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.remove_suffix(1);
  return h.size() == expected.size() && core::iequals(h, expected);
}

// Returns the cell to forward to, or nullopt when the request is to be served here. That is the
// case when the URL names no cell, when this server has none configured, or when both names are
// equal apart from case.
std::optional<std::string> route_download_cell(const std::optional<std::string>& own,
                                               const std::optional<std::string>& requested) {
  if (!own || !requested) return std::nullopt;
  if (core::iequals(*own, *requested)) return std::nullopt;
  return requested;
}

// Decodes form encoding: '+' becomes a space and "%41" becomes 'A' (4 * 16 + 1 = 65). A '%'
// without two hex digits after it is kept as it stands, so "5%" stays "5%". Decoded bytes need not
// form valid UTF-8, hence the lossy pass over the finished text.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return core::decode_utf8_lossy(out);
}

// The first field with the name wins, and pieces without '=' are skipped. Splitting comes before
// decoding, so an encoded separator stays in the value: "password=a%26b" gives "a&b". An empty
// value is returned as an empty string, distinct from the nullopt of an absent field.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  while (true) {
    const std::size_t amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && percent_decode(piece.substr(0, eq)) == name) {
      std::string value = percent_decode(piece.substr(eq + 1));
      // The first 256 characters (Unicode scalar values).
      std::size_t at = 0, count = 0;
      // Steps over whole characters, so the cut never falls inside a multi-byte sequence. 300
      // two-byte characters are cut at byte 512, not at byte 256.
      while (at < value.size() && count < 256) {
        at += core::decode_utf8_one(std::string_view(value).substr(at)).length;
        ++count;
      }
      value.resize(at);
      return value;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    body = body.substr(amp + 1);
  }
}

// The stored type is matched against a short list and never echoed. "Image/PNG; x=1" becomes
// "image/png", while "text/html" becomes "application/octet-stream", so a browser has no reason to
// render an uploaded page. Parameters are dropped, and plain text always gets the UTF-8 charset.
std::string safe_content_type(std::string_view stored) {
  std::string t(core::trim_white_space(stored));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string base(core::trim_white_space(std::string_view(t).substr(0, t.find(';'))));
  for (std::string_view ok : {"image/png", "image/jpeg", "image/gif", "image/webp", "application/pdf"})
    if (base == ok) return base;
  if (base == "text/plain") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Quotes and backslashes are dropped so that the name cannot end the quoted string early, and
// control bytes so that it cannot break the header line. The limit of 100 counts kept bytes only.
// Non-ASCII bytes are dropped as well, so a name made up of them alone becomes "attachment.bin",
// as does one of spaces only.
std::string disposition(std::string_view filename) {
  std::string kept;
  for (unsigned char c : filename) {
    if (kept.size() >= 100) break;
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') continue;
    kept.push_back(static_cast<char>(c));
  }
  if (kept.find_first_not_of(' ') == std::string::npos) kept = "attachment.bin";
  return "attachment; filename=\"" + kept + "\"";
}

void hardened_with(Response& r, std::string_view policy) {
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.headers.set("Content-Security-Policy", std::string(policy));
  r.headers.set("x-frame-options", "DENY");
  r.headers.set("Referrer-Policy", "no-referrer");
  r.headers.set("Cache-Control", "no-store");
}

// ---- serve_link ---------------------------------------------------------------------------

namespace {

// The facts shared by the audit rows of one request. state and link are references, so a Request
// must not outlive the serve_link call that made it.
struct Request {
  const DownloadState& state;
  const LinkRecord& link;
  LinkId id;
  std::string peer;
  std::string user_agent;
  std::int64_t at;

  // A row that cannot be written is logged and otherwise ignored, so the answer the caller is
  // about to give stays the same.
  asio::awaitable<void> record(std::string_view outcome, std::uint64_t bytes = 0) const {
    AuditRow row{at, peer, user_agent, std::string(outcome), bytes};
    auto done = co_await state.links->audit(link, id, row);
    if (!done)
      MIRVAK_WARN(kServeTarget, "could not write a download audit row", {"error", done.error().to_string()},
                  {"outcome", outcome});
  }
};

// One control or non-ASCII byte discards the whole value, while tabs are merely left out. What
// remains is cut to 200 characters, which bounds the client's share of an audit row.
std::string user_agent_of(const http::Headers& headers) {
  auto ua = headers.get("User-Agent");
  if (!ua) return {};
  for (unsigned char c : *ua)
    if (c < 0x20 || c > 0x7e) {
      if (c != '\t') return {};
    }
  std::string out;
  for (char c : *ua) {
    if (c == '\t') continue;
    if (out.size() >= 200) break;
    out.push_back(c);
  }
  return out;
}

// signature is filled only for Infected, and reason only for ServeUnscanned and Unscanned.
// serve_link dereferences reason for those two kinds without a check, so a new path that returns
// either must set it.
struct AvDecision {
  enum class Kind { Serve, ServeUnscanned, Infected, Unscanned };
  Kind kind = Kind::Serve;
  std::string signature;
  std::optional<Unavailable> reason;
};

// Order matters here: a stored infected verdict is final and comes first, so it refuses the file
// even where no scanner is configured and does not need the body. Without a scanner everything
// else is served.
asio::awaitable<AvDecision> av_decision(const DownloadState& state, const LinkRecord& link, LinkId id,
                                        std::string_view body, std::int64_t at) {
  using K = AvDecision::Kind;
  if (link.av && link.av->state == "infected")
    co_return AvDecision{K::Infected, link.av->signature.value_or("unnamed"), std::nullopt};
  if (!state.av || !state.av->clamd) co_return AvDecision{};
  const Clamd& clamd = *state.av->clamd;
  // A body over the scanner's cap is judged without asking the scanner.
  std::optional<EngineVersion> version;
  // Without a version a stored clean verdict cannot be compared, so the body goes to scan(). A
  // clean verdict saved in that case carries no signature number and is therefore not reused by a
  // later download.
  if (body.size() <= clamd.max_scan_bytes()) version = co_await clamd.engine_version();
  if (link.av && link.av->state == "clean" && link.av->signatures && version && version->signatures &&
      *link.av->signatures >= *version->signatures)
    co_return AvDecision{};
  auto scanned = co_await clamd.scan(body);
  const std::string engine = version ? version->engine : std::string();
  const std::optional<std::uint64_t> sigs = version ? version->signatures : std::nullopt;
  if (scanned) {
    if (const auto* hit = std::get_if<Infected>(&*scanned)) {
      // The verdict is saved for later requests only. If saving fails, this request still acts on
      // the scan result it has.
      auto saved = co_await state.links->record_av(id, AvVerdict::infected(hit->signature, engine, sigs, at));
      if (!saved)
        MIRVAK_WARN(kServeTarget, "could not record a malware detection", {"error", saved.error().to_string()});
      co_return AvDecision{K::Infected, hit->signature, std::nullopt};
    }
    auto saved = co_await state.links->record_av(id, AvVerdict::clean(engine, sigs, at));
    if (!saved)
      MIRVAK_WARN(kServeTarget, "could not cache a clean malware verdict", {"error", saved.error().to_string()});
    co_return AvDecision{};
  }
  // Reached only when the scan gave no result. The file is refused unless the owner's setting can
  // be read and is on; a missing resolver or an empty answer counts as off.
  bool fail_open = false;
  if (state.av->settings) {
    const settings::Setting* const rows[] = {&settings::registry::LINKS_AV_FAIL_OPEN};
    auto got = co_await state.av->settings->for_account_many(rows, link.owner);
    fail_open = !got.empty() && got[0].value.truth();
  }
  co_return AvDecision{fail_open ? K::ServeUnscanned : K::Unscanned, {}, scanned.error()};
}

// Only the status, type, disposition and body of the other cell's answer are passed on, under this
// server's own hardening headers. A status outside 100 to 999 becomes 502.
Response foreign_answer(const ForeignResponse& f) {
  Response r(f.status >= 100 && f.status <= 999 ? f.status : 502);
  r.headers.set("Content-Type", f.content_type.value_or("application/octet-stream"));
  r.headers.set("Content-Disposition", f.content_disposition.value_or("attachment"));
  r.body = f.body;
  hardened_with(r, kPlainPolicy);
  return r;
}

}  // namespace

// The steps run from cheap to costly, and the download is counted last, so a request refused on
// the way uses up none of the link's allowance. Refusals before the record is found leave no audit
// row, since a row needs the link.
asio::awaitable<Response> serve_link(const DownloadState& state, std::optional<std::string> cell, std::string token,
                                     std::string peer, const http::Headers& headers,
                                     std::optional<std::string> password, bool head) {
  // 1. Host.
  if (!host_matches(headers, state.host)) {
    MIRVAK_WARN(kServeTarget, "a download was attempted on the wrong host and refused",
                {"host", std::string(headers.get("Host").value_or(""))}, {"expected", state.host});
    co_return plain(404, "not found");
  }
  // 2. Cell.
  if (auto foreign_cell = route_download_cell(state.cell, cell)) {
    if (!state.foreign) {
      MIRVAK_INFO(kServeTarget, "a download named another cell and no proxy is configured", {"cell", *foreign_cell});
      co_return plain(421, "this link is served by another cell");
    }
    // A token that cannot be one is not worth a peer's answer.
    if (!Token::parse(token)) co_return plain(404, "not found");
    // The owning cell's answer is held whole, among the proxied answers
    // only: a slow peer never holds up a local download.
    std::shared_ptr<void> held;
    if (state.proxied) {
      held = state.proxied->try_acquire();
      if (!held) {
        core::metrics::LINK_PROXY_BUSY.inc();
        MIRVAK_WARN(kServeTarget, "a download for another cell was refused: every proxy slot is in use",
                    {"cell", *foreign_cell});
        Response r = plain(503, "temporarily unavailable");
        r.headers.set("Retry-After", "5");
        co_return r;
      }
    }
    // The owning cell gets the password and the resolved client address, not this server's view of
    // the peer alone. The password check, audit and count below are skipped for a forwarded
    // request.
    auto fetched = co_await state.foreign->fetch(*foreign_cell, token, password,
                                                 client_address(peer, headers, state.trusted_proxies.get()));
    if (!fetched) {
      MIRVAK_WARN(kServeTarget, "cross-cell download proxy failed", {"cell", *foreign_cell},
                  {"error", fetched.error().to_string()});
      co_return plain(502, "the cell holding this link is unreachable");
    }
    MIRVAK_INFO(kServeTarget, "proxied a download to its owning cell", {"cell", *foreign_cell},
                {"status", fetched->status});
    co_return foreign_answer(*fetched);
  }
  // 3. Request facts.
  const std::string ua = user_agent_of(headers);
  const std::string who = ip_text(peer);
  // One reading of the clock serves the state check, the audit rows, the malware verdict and the
  // claim, so a link cannot count as live in one step and expired in the next.
  const std::int64_t at = now_ms();
  // 4. Token.
  auto parsed = Token::parse(token);
  if (!parsed) co_return plain(404, "not found");
  // From here on the link is known by the token's hash; the token itself goes into no audit row or
  // log line.
  const LinkId id = parsed->hash();
  // 5. Lookup.
  auto found = co_await state.links->get_by_hash(id);
  if (!found) {
    if (found.error().kind() == LinkError::Kind::NotFound) {
      MIRVAK_DEBUG(kServeTarget, "download for an unknown token", {"peer", who});
      co_return plain(404, "not found");
    }
    MIRVAK_WARN(kServeTarget, "could not read a link record", {"error", found.error().to_string()});
    co_return plain(503, "temporarily unavailable");
  }
  const LinkRecord& link = *found;
  const Request req{state, link, id, who, ua, at};
  // 6-7. State, and the one expiry notice. A link ends with its owner's
  // account.
  LinkState st = state_at(link, at);
  // The owner is asked about only while the link is live, so an expired or exhausted link keeps
  // its own state in the audit row and costs no account lookup.
  if (st == LinkState::Live && state.owner_gone && co_await state.owner_gone(link.tenant, link.owner))
    st = LinkState::Revoked;
  if (st != LinkState::Live) {
    co_await req.record(state_name(st));
    if (st == LinkState::Expired) {
      // Several requests may find the link expired, and only one whose claim comes back true sends
      // the notice. A failed claim sends none, and the client gets its 410 either way.
      auto claimed = co_await state.links->claim_expiry_notice(id);
      if (claimed && *claimed && state.expiry) state.expiry->expired(link.tenant, link.owner, link.filename, link.downloads);
    }
    co_return plain(410, "This download link is no longer available.");
  }
  // 8. Password.
  if (link.password_phc) {
    const std::string client = client_address(peer, headers, state.trusted_proxies.get());
    // Guesses count per IPv4 address and per IPv6 /64, the block one
    // client holds, as the login lock-out counts them.
    auto key = hygiene::IpKey::parse(client);
    // Bytes 8 to 15 are the lower 64 bits. With them cleared, addresses that differ only there
    // share one count, so moving about within a /64 gains no further guesses.
    if (key && !key->v4) std::fill(key->bytes.begin() + 8, key->bytes.end(), 0);
    const auto now = std::chrono::steady_clock::now();
    // The block is tested before the password is looked at, so a throttled client costs no hash
    // check and is refused even with the right password. It also gets the 429 in place of the
    // form.
    if (key && state.guesses->auth_blocked(*key, now)) {
      co_await req.record("password_throttled");
      core::metrics::LINK_PASSWORD_THROTTLED.inc();
      Response r = plain(429, "Too many incorrect passwords. Try again later.");
      r.headers.set("Retry-After", "900");
      co_return r;
    }
    // This is the normal first visit: a GET carries no password. It is audited but not counted as
    // a failure, so reloading the form never locks anyone out.
    if (!password) {
      co_await req.record("password_required");
      co_return password_page("Enter the password the sender gave you. It was not sent with this link.");
    }
    const bool ok = co_await admin::account::verify_secret_async(*link.password_phc, *password);
    if (!ok) {
      // Only a wrong password adds to the count, and a right one does not reset it.
      if (key) state.guesses->record_auth_failure(*key, now);
      core::metrics::LINK_PASSWORD_REFUSED.inc();
      co_await req.record("password_wrong");
      co_return password_page("That password was not correct. Try again.");
    }
  }
  // HEAD: the head a download would get, from the record alone. The body
  // is neither read nor scanned, and no download is taken.
  if (head) {
    if (link.av && link.av->state == "infected")
      co_return plain(403, "This file was refused: it matched a malware signature.");
    Response r(200);
    r.headers.set("Content-Type", safe_content_type(link.content_type));
    r.headers.set("Content-Disposition", disposition(link.filename));
    // The size comes from the record because no blob is opened for HEAD. NoBody then lets the
    // answer keep this length while sending no bytes.
    r.headers.set("Content-Length", std::to_string(link.size));
    r.stream = std::make_shared<NoBody>();
    hardened_with(r, kPlainPolicy);
    co_return r;
  }
  // 9. Blob address.
  auto blob_id = hex32(link.blob_sha_hex);
  if (!blob_id) {
    MIRVAK_WARN(kServeTarget, "link record has an unreadable blob address", {"owner", core::logsafe::Addr(link.owner)});
    co_await req.record("corrupt");
    co_return plain(503, "temporarily unavailable");
  }
  const store::BlobId blob = *store::BlobId::from_hex(link.blob_sha_hex);
  const store::Store& st_handle = state.links->store();
  // 10-11. Body and malware decision: a body that is to be scanned is held
  // whole (behind the gate); any other is streamed after its check.
  const bool infected_already = link.av && link.av->state == "infected";
  // A file already known to be infected is not scanned again. It takes the other branch, where
  // av_decision refuses it from the stored verdict.
  bool may_scan = !infected_already && state.av && state.av->clamd;
  if (may_scan && link.av && link.av->state == "clean" && link.av->signatures) {
    // A clean verdict no older than the scanner's signatures is reused, so
    // the body need not be held for a scan.
    auto version = co_await state.av->clamd->engine_version();
    // A verdict made with signatures 120 is reused while the scanner is at 120 and scanned again
    // once it reports 121. If the scanner gives no version, may_scan stays true and the scan
    // itself decides.
    if (version && version->signatures && *link.av->signatures >= *version->signatures) may_scan = false;
  }
  std::shared_ptr<void> slot;
  std::string whole;
  std::unique_ptr<store::BlobReader> reader;
  std::uint64_t size = 0;
  AvDecision decision;
  if (may_scan) {
    // The slot is taken before the blob is read; the other way round, waiting requests would
    // already hold their bodies in memory.
    if (state.buffers) slot = co_await state.buffers->acquire();
    auto body = co_await st_handle.read_blob(blob);
    if (!body) {
      MIRVAK_WARN(kServeTarget, "link blob could not be read", {"error", body.error().to_string()});
      co_await req.record("storage_error");
      co_return plain(503, "temporarily unavailable");
    }
    whole = std::move(*body);
    size = whole.size();
    decision = co_await av_decision(state, link, id, whole, at);
  } else {
    // A file with piece digests is checked piece by piece; one stored
    // before they existed, whole.
    auto pieces = blob_pieces(link);
    // The error is only a starting value, as the type needs one; both branches below replace it.
    std::expected<std::unique_ptr<store::BlobReader>, store::StoreError> opened =
        std::unexpected(store::StoreError::blob("dispatch failure"));
    if (pieces) opened = co_await st_handle.stream_blob(blob, std::move(*pieces));
    else opened = co_await st_handle.stream_blob(blob);
    if (!opened) {
      MIRVAK_WARN(kServeTarget, "link blob could not be read", {"error", opened.error().to_string()});
      co_await req.record("storage_error");
      co_return plain(503, "temporarily unavailable");
    }
    reader = std::move(*opened);
    size = reader->size();
    // An empty body is enough here, since av_decision answers from the stored verdict before it
    // looks at the body.
    if (infected_already) decision = co_await av_decision(state, link, id, {}, at);
  }
  // 12. Apply the decision.
  std::string_view outcome = "served";
  switch (decision.kind) {
    case AvDecision::Kind::Infected:
      core::metrics::LINK_AV_INFECTED.inc();
      MIRVAK_WARN(kServeTarget, "refused to serve a link-attachment that matched a malware signature",
                  {"owner", core::logsafe::Addr(link.owner)}, {"detection", decision.signature});
      co_await req.record("infected");
      co_return plain(403, "This file was refused: it matched a malware signature.");
    case AvDecision::Kind::Unscanned:
      core::metrics::LINK_AV_UNAVAILABLE.inc();
      MIRVAK_WARN(kServeTarget,
                  "refusing a link-attachment download because it could not be scanned and links.av_fail_open is "
                  "off: " + decision.reason->message(),
                  {"owner", core::logsafe::Addr(link.owner)}, {"reason", decision.reason->kind_name()});
      co_await req.record("unscanned");
      co_return plain(503, "temporarily unavailable");
    case AvDecision::Kind::ServeUnscanned:
      core::metrics::LINK_AV_FAIL_OPEN_SERVED.inc();
      MIRVAK_WARN(kServeTarget,
                  "SERVING A LINK-ATTACHMENT WITH NO MALWARE VERDICT because links.av_fail_open is on: " +
                      decision.reason->message(),
                  {"owner", core::logsafe::Addr(link.owner)}, {"reason", decision.reason->kind_name()});
      outcome = "served_unscanned";
      break;
    case AvDecision::Kind::Serve: break;
  }
  // 13. Count the download, and its audit row with it (one commit).
  {
    // (A named row: GCC 12 frees a temporary argument of a coroutine call
    // under co_await twice.)
    AuditRow served{at, who, ua, std::string(outcome), size};
    // State was checked several waits ago, so the claim can still be refused, for example when
    // another download has meanwhile taken the last one allowed. The claim writes the success row
    // itself, which is why no req.record follows. The row holds the file's full size, set before a
    // byte is sent, so it does not show how much the client received.
    auto claim = co_await state.links->claim_download(id, at, served);
    if (!claim) {
      MIRVAK_WARN(kServeTarget, "could not take a download against the cap", {"error", claim.error().to_string()});
      co_await req.record("count_failed");
      co_return plain(503, "temporarily unavailable");
    }
    if (claim->kind == Claim::Kind::Gone) co_return plain(404, "not found");
    if (claim->kind == Claim::Kind::Refused) {
      if (claim->state == LinkState::Exhausted) core::metrics::LINK_DOWNLOAD_CAP_REFUSED.inc();
      co_await req.record(state_name(claim->state));
      co_return plain(410, "This download link is no longer available.");
    }
  }
  // 14. The file.
  Response r(200);
  r.headers.set("Content-Type", safe_content_type(link.content_type));
  r.headers.set("Content-Disposition", disposition(link.filename));
  // The length comes from the opened blob or the body in memory, not from the record, so it agrees
  // with what is sent.
  r.headers.set("Content-Length", std::to_string(size));
  if (reader) {
    r.stream = std::make_shared<BlobBody>(std::move(reader), link.owner);
  } else {
    r.body = std::move(whole);
  }
  hardened_with(r, kPlainPolicy);
  co_return r;
}

// ---- The router -------------------------------------------------------------------------------

http::Router router(std::shared_ptr<const DownloadState> state) {
  // Builds one handler per route form. Each holds a share of the state, so the state lives as long
  // as the routes do. The captures sit in the handler object and not in the coroutine frame, so a
  // handler must outlive the requests running in it.
  auto entry = [state](bool celled, bool post) -> http::Handler {
    const std::string_view route = celled ? "/d/{cell}/{token}" : "/d/{token}";
    return [state, celled, post, route](http::Request& req) -> asio::awaitable<Response> {
      std::optional<std::string> cell;
      if (celled) cell = std::string(req.param("cell").value_or(""));
      std::string token(req.param("token").value_or(""));
      std::string peer = req.connection ? req.connection->peer_address : std::string();
      std::optional<std::string> password;
      if (post) {
        auto body = co_await req.read_body();
        if (!body) co_return std::move(body).error();
        if (!core::is_valid_utf8(*body)) co_return Response::text(400, "Request body is not valid UTF-8");
        // Stays empty when the form lacks the field, and serve_link then shows the form again as
        // it does for a GET.
        password = form_field(*body, "password");
      }
      const bool head = req.method == "HEAD";
      // A failure is logged with the route, never the path: it holds the
      // token.
      try {
        co_return co_await serve_link(*state, std::move(cell), std::move(token), std::move(peer), req.headers,
                                      std::move(password), head);
      } catch (const boost::system::system_error& e) {
        // A cancelled operation is passed on to the caller, not logged as a failure and answered
        // with a 500.
        if (e.code() == asio::error::operation_aborted) throw;
        MIRVAK_ERROR(kServeTarget, "a download request failed", {"route", route}, {"method", req.method},
                     {"error", std::string(e.what())});
      } catch (const std::exception& e) {
        MIRVAK_ERROR(kServeTarget, "a download request failed", {"route", route}, {"method", req.method},
                     {"error", std::string(e.what())});
      }
      co_return plain(500, "internal error");
    };
  };
  http::RouteOptions form;
  // The limit is given to the POST routes alone, as the handlers of the GET routes never read a
  // body.
  form.body_limit = kFormBodyLimit;
  http::Router r;
  r.get("/d/{token}", entry(false, false));
  r.post("/d/{token}", entry(false, true), form);
  r.get("/d/{cell}/{token}", entry(true, false));
  r.post("/d/{cell}/{token}", entry(true, true), form);
  return r;
}

}  // namespace mirvak::links
