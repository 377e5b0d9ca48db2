// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "jmap/email/download.hpp"

#include "core/admission.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/text.hpp"
#include "jmap/email/blobs.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

namespace mirvak::jmap {

using boost::asio::awaitable;

namespace {
constexpr std::string_view kDownloadLog = "mirvak_jmap::download";

http::Response failure(unsigned status, std::string word) { return http::Response::text(status, std::move(word)); }

// The UTF-8 sequences of a text with their code points; a byte that starts
// no valid sequence stands alone with the code point U+FFFD.
struct Char {
  std::string_view bytes;
  char32_t cp;
};
std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (!ok) {
      out.push_back({s.substr(i, 1), U'\uFFFD'});
      ++i;
      continue;
    }
    out.push_back({s.substr(i, n), cp});
    i += n;
  }
  return out;
}

bool is_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\u00A0' || c == U'\u3000' || (c >= 0x2000 && c <= 0x200A); }

}  // namespace

std::string safe_download_name(std::string_view name) {
  std::vector<Char> kept;
  for (const auto& c : chars_of(name)) {
    if (c.cp <= 0x1f || (c.cp >= 0x7f && c.cp <= 0x9f) || c.cp == U'"' || c.cp == U'/' || c.cp == U'\\') continue;
    if (kept.size() == 120) break;
    kept.push_back(c);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && is_space(kept[b].cp)) ++b;
  while (e > b && is_space(kept[e - 1].cp)) --e;
  while (b < e && kept[b].cp == U'.') ++b;
  while (e > b && kept[e - 1].cp == U'.') --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out.append(kept[i].bytes);
  return out.empty() ? std::string("download") : out;
}

std::string safe_download_type(std::string_view media_type) {
  std::string t(media_type);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  constexpr std::string_view kOctets = "application/octet-stream";
  for (std::string_view p : {"text/html", "application/xhtml", "image/svg", "application/xml", "text/xml"})
    if (t.starts_with(p)) return std::string(kOctets);
  if (t.find("javascript") != std::string::npos || t.find("ecmascript") != std::string::npos)
    return std::string(kOctets);
  for (unsigned char c : t)
    if (c >= 0x7f || c < 0x20 || c == '"' || c == ',' || c == ';') return std::string(kOctets);
  return t;
}

http::Response serve(std::string octets, std::string_view media_type, std::string_view name) {
  const std::string file = safe_download_name(name);
  // RFC 6266: a plain quoted name for every client, and the exact name as
  // filename* (RFC 8187 UTF-8, percent-encoded) when it is not ASCII.
  std::string ascii;
  bool plain = true;
  for (unsigned char c : file) {
    if (c >= 0x80) {
      plain = false;
      if ((c & 0xc0) != 0x80) ascii.push_back('_');
    } else {
      ascii.push_back(static_cast<char>(c));
    }
  }
  std::string disposition = "attachment; filename=\"" + ascii + "\"";
  if (!plain) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    disposition += "; filename*=UTF-8''";
    for (unsigned char c : file) {
      const bool attr = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      if (attr) {
        disposition.push_back(static_cast<char>(c));
      } else {
        disposition.push_back('%');
        disposition.push_back(kHex[c >> 4]);
        disposition.push_back(kHex[c & 0x0f]);
      }
    }
  }
  http::Response r(200);
  r.headers.set("content-type", safe_download_type(media_type));
  r.headers.set("content-disposition", disposition);
  r.headers.set("x-content-type-options", "nosniff");
  r.headers.set("cache-control", "private, max-age=3600");
  r.body = std::move(octets);
  return r;
}

namespace {

// The pieces of a checked blob as the response body. A read that fails
// half-way cuts the connection: the head has gone out already.
class ReaderSource final : public http::BodySource {
 public:
  explicit ReaderSource(std::unique_ptr<store::BlobReader> reader) : reader_(std::move(reader)) {}
  awaitable<std::optional<std::string>> next() override {
    auto piece = co_await reader_->next();
    if (!piece) throw std::runtime_error("blob read failed: " + piece.error().to_string());
    if (piece->empty()) co_return std::nullopt;
    co_return std::move(*piece);
  }
  void limit_pieces(std::size_t most) override { reader_->limit_pieces(most); }

 private:
  std::unique_ptr<store::BlobReader> reader_;
};

// A download cut out of its message takes this many times the message's
// size: the message's octets read whole and the part decoded from them.
constexpr std::uint64_t kPartCopies = 2;

// `n` bytes of the body budget and of one account's share of it, given
// back when the last owner lets go (the answer sent, or its connection
// ended); none where the state has no budget; or the refusal to answer.
std::variant<std::shared_ptr<core::ShareHold>, http::Response> hold_answer(const JmapState& state, std::string key,
                                                                         std::uint64_t n) {
  static core::RefusalNote budget_note(&core::metrics::BODY_MEMORY_REFUSED, std::chrono::seconds(60));
  static core::RefusalNote share_note(&core::metrics::BODY_MEMORY_ACCOUNT_REFUSED, std::chrono::seconds(60));
  if (!state.body_budget) return std::shared_ptr<core::ShareHold>();
  auto hold = std::make_shared<core::ShareHold>(state.body_budget, state.body_shares, std::move(key));
  const auto short_of = hold->add(n);
  if (!short_of) return hold;
  if (*short_of == core::ShareHold::Short::share) {
    if (auto count = share_note.note())
      MIRVAK_WARN(kDownloadLog, "download refused: the account holds its share of the body memory budget",
                  {"bytes", n}, {"share", state.body_shares->max()}, {"not_logged", *count - 1});
    auto r = http::Response::text(429, "this account has too much being downloaded at once, try later");
    r.headers.add("retry-after", "5");
    return r;
  }
  if (auto count = budget_note.note())
    MIRVAK_WARN(kDownloadLog,
                *short_of == core::ShareHold::Short::tenant
                    ? "download refused: the tenant's accounts hold its share of the body memory budget"
                    : "download refused: no room for it in memory",
                {"bytes", n}, {"in_use", state.body_budget->used()}, {"not_logged", *count - 1});
  auto r = http::Response::text(503, "server busy, try later");
  r.headers.add("retry-after", "5");
  return r;
}

// Octets made in memory as the response body, a piece at a time, with the
// hold that counts them.
class HeldSource final : public http::BodySource {
 public:
  HeldSource(std::string octets, std::shared_ptr<core::ShareHold> hold, std::uint64_t min_rate)
      : octets_(std::move(octets)), hold_(std::move(hold)) {
    if (min_rate > 0 && hold_)
      deadline_ = std::chrono::steady_clock::now() + kSlack +
                  std::chrono::seconds(std::min<std::uint64_t>(hold_->bytes() / min_rate, 86400 * 365));
    min_rate_ = min_rate;
  }
  awaitable<std::optional<std::string>> next() override {
    if (at_ >= octets_.size()) {
      release();
      co_return std::nullopt;
    }
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      static core::RefusalNote note(&core::metrics::BODY_ANSWER_SLOW, std::chrono::seconds(60));
      if (auto cut = note.note())
        MIRVAK_INFO(kDownloadLog, "download cut off: its client took it too slowly for the body memory it holds",
                    {"bytes", octets_.size()}, {"sent", at_}, {"min_rate", min_rate_}, {"not_logged", *cut - 1});
      release();
      throw std::runtime_error("download taken too slowly");
    }
    const std::size_t n = std::min({kPiece, most_, octets_.size() - at_});
    std::string piece = octets_.substr(at_, n);
    at_ += n;
    if (at_ >= octets_.size()) release();
    co_return piece;
  }
  bool ended() const override { return at_ >= octets_.size(); }
  void limit_pieces(std::size_t most) override { most_ = std::max<std::size_t>(most, 1); }

 private:
  static constexpr std::size_t kPiece = 256 << 10;
  std::size_t most_ = kPiece;
  static constexpr std::chrono::seconds kSlack{30};
  void release() {
    std::string().swap(octets_);
    at_ = 0;
    hold_.reset();
  }
  std::string octets_;
  std::size_t at_ = 0;
  std::shared_ptr<core::ShareHold> hold_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint64_t min_rate_ = 0;
};

// A part read from its message's body as the answer is sent: the octets
// of its range decoded a piece at a time, so that the answer holds a
// piece or two whatever the part's size. The rest of the body is read
// too, for its digest: the last piece is given only once the whole body
// has matched it. A body that fails or does not give the octets announced
// cuts the connection: the head has gone out already.
class PartSource final : public http::BodySource {
 public:
  PartSource(std::unique_ptr<store::BlobReader> reader, const PartRange& range)
      : reader_(std::move(reader)), range_(range), decoder_(range.decoding) {}
  awaitable<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    while (true) {
      auto piece = co_await reader_->next();
      if (!piece) fail("the message body failed on the way: " + piece.error().to_string());
      if (piece->empty()) {
        if (at_ != reader_->size()) fail("the message body ended early");
        std::string last = std::move(held_);
        decoder_.finish(last);
        ended_ = true;
        count(last);
        if (sent_ != range_.size) fail("the part decoded to another length than announced");
        if (last.empty()) co_return std::nullopt;
        co_return last;
      }
      const std::uint64_t begin = at_, end = at_ + piece->size();
      at_ = end;
      const std::uint64_t lo = std::clamp(range_.start, begin, end), hi = std::clamp(range_.end, begin, end);
      if (hi <= lo) continue;
      std::string out;
      decoder_.feed(std::string_view(*piece).substr(lo - begin, hi - lo), out);
      // The part's last octets are kept back until the body is known to
      // match (the rest of it read); every piece before goes out at once.
      if (hi == range_.end) {
        held_ += out;
        continue;
      }
      if (out.empty()) continue;
      count(out);
      co_return out;
    }
  }
  bool ended() const override { return ended_; }
  void limit_pieces(std::size_t most) override { reader_->limit_pieces(most); }

 private:
  void count(const std::string& out) {
    sent_ += out.size();
    if (sent_ > range_.size) fail("the part decoded to more octets than announced");
  }
  [[noreturn]] void fail(const std::string& why) {
    MIRVAK_WARN(kDownloadLog, "jmap part download cut off", {"why", why}, {"mailbox", range_.place.first},
                {"uid", range_.place.second});
    throw std::runtime_error("part download failed: " + why);
  }
  std::unique_ptr<store::BlobReader> reader_;
  PartRange range_;
  mime::BodyDecoder decoder_;
  std::uint64_t at_ = 0;    // octets of the body read
  std::uint64_t sent_ = 0;  // octets of the part given
  std::string held_;
  bool ended_ = false;
};

// A part of a message at least this large is read from its body as it is
// sent; a smaller message (an inline body among them) is cut in memory.
constexpr std::uint64_t kPartStreamFrom = 256 << 10;

}  // namespace

http::Response serve_stream(std::unique_ptr<store::BlobReader> reader, std::string_view media_type,
                            std::string_view name) {
  http::Response r = serve(std::string(), media_type, name);
  r.headers.set("content-length", std::to_string(reader->size()));
  r.stream = std::make_shared<ReaderSource>(std::move(reader));
  return r;
}

awaitable<http::Response> download(const JmapState& state, http::Request& request) {
  auto identity = co_await authenticate(state, request);
  if (!identity) co_return std::move(identity).error();
  const std::string claimed(request.param("accountId").value_or(""));
  if (!core::iequals(claimed, identity->account_id)) {
    MIRVAK_WARN(kDownloadLog, "jmap blob download for another account refused", {"authenticated", identity->account_id},
                {"claimed", claimed});
    co_return failure(404, "blobNotFound");
  }
  const std::string blob_id(request.param("blobId").value_or(""));
  const std::string name(request.param("name").value_or(""));
  if (auto upload_id = upload_id_of(blob_id)) {
    auto record = co_await state.store.get_upload(identity->tenant, identity->account, *upload_id);
    if (!record) {
      MIRVAK_WARN(kDownloadLog, "jmap upload lookup failed", {"error", record.error().to_string()});
      co_return failure(500, "serverFail");
    }
    if (!*record || (*record)->reclaimed_ms) co_return failure(404, "blobNotFound");
    auto sha = (*record)->sha();
    if (!sha) co_return failure(404, "blobNotFound");
    // Checked whole before the answer begins, then sent as it is read.
    auto reader = co_await state.store.open_blob(*sha);
    if (!reader) {
      MIRVAK_WARN(kDownloadLog, "jmap upload download storage error", {"error", reader.error().to_string()});
      co_return failure(500, "serverFail");
    }
    co_return serve_stream(std::move(*reader), (*record)->content_type, name);
  }
  // A whole message, of any size stored, is sent from its body as it is
  // read (checked against its digest on the way): an answer the client
  // does not read holds a piece of it, not the whole message.
  if (auto whole = co_await open_message_blob(state.store, identity->tenant, identity->account, blob_id, UINT64_MAX)) {
    if (auto* miss = std::get_if<BlobMiss>(&*whole)) {
      switch (*miss) {
        case BlobMiss::NotFound: co_return failure(404, "blobNotFound");
        case BlobMiss::TooLarge: co_return failure(413, "blobTooLarge");
        case BlobMiss::StorageError:
        case BlobMiss::Busy: co_return failure(500, "serverFail");
      }
    }
    co_return serve_stream(std::move(std::get<std::unique_ptr<store::BlobReader>>(*whole)), "message/rfc822", name);
  }
  // A part is found in its message read whole, held under the body budget
  // and the account's share while it is found. It is then read from the
  // message's body as it is sent, holding nothing of the budget; only a
  // part that cannot be (of a small message, or one whose decoding would
  // hold back much) is cut out in memory, the message and the part held
  // while the answer is made and sent, so that answers nobody reads hold at
  // most the share of one account.
  std::shared_ptr<core::ShareHold> hold;
  std::optional<http::Response> refused;
  const std::function<bool(std::uint64_t)> admit = [&](std::uint64_t size) {
    auto taken = hold_answer(state, identity->tenant + '\0' + identity->account, size * kPartCopies);
    if (auto* answer = std::get_if<http::Response>(&taken)) {
      refused = std::move(*answer);
      return false;
    }
    hold = std::move(std::get<std::shared_ptr<core::ShareHold>>(taken));
    return true;
  };
  auto found = co_await resolve_message_blob(state.store, identity->tenant, identity->account, blob_id, &admit,
                                             kPartStreamFrom, UINT64_MAX);
  if (auto* miss = std::get_if<BlobMiss>(&found)) {
    switch (*miss) {
      case BlobMiss::NotFound: co_return failure(404, "blobNotFound");
      case BlobMiss::TooLarge: co_return failure(413, "blobTooLarge");
      case BlobMiss::StorageError: co_return failure(500, "serverFail");
      case BlobMiss::Busy: co_return std::move(*refused);
    }
  }
  auto& blob = std::get<MessageBlob>(found);
  if (blob.range) {
    hold.reset();
    const PartRange& range = *blob.range;
    auto reader = co_await state.store.stream_blob(range.blob);
    if (!reader) {
      // The message may have been destroyed (and its body collected) since
      // it was read: then it is not found.
      auto again = co_await state.store.message_record(identity->tenant, identity->account, range.place.first,
                                                       range.place.second);
      if (again && !*again) co_return failure(404, "blobNotFound");
      MIRVAK_WARN(kDownloadLog, "jmap message blob storage error", {"error", reader.error().to_string()});
      co_return failure(500, "serverFail");
    }
    if ((*reader)->size() != range.message_size) {
      MIRVAK_WARN(kDownloadLog, "jmap message blob storage error", {"error", "the body is not of its message's size"},
                  {"size", (*reader)->size()}, {"expected", range.message_size});
      co_return failure(500, "serverFail");
    }
    http::Response r = serve(std::string(), blob.media_type, name);
    r.headers.set("content-length", std::to_string(range.size));
    r.stream = std::make_shared<PartSource>(std::move(*reader), range);
    co_return r;
  }
  if (!hold) co_return serve(std::move(blob.octets), blob.media_type, name);
  http::Response r = serve(std::string(), blob.media_type, name);
  r.headers.set("content-length", std::to_string(blob.octets.size()));
  r.stream = std::make_shared<HeldSource>(std::move(blob.octets), std::move(hold), state.body_min_rate);
  co_return r;
}

}  // namespace mirvak::jmap
