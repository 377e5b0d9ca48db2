// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "links/create.hpp"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace mirvak::links {

namespace asio = boost::asio;
using http::Response;

namespace {

constexpr std::string_view kCreateTarget = "mirvak_links::create";
// The most of a declared length that is reserved before the body comes (the
// route's body limit refuses more).
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 28;

void no_store(Response& r) { r.headers.set("Cache-Control", "no-store"); }

// The optional members are left out when not given, not written as null: a 429 for the account
// bound has "limit" but no "detection" key. The answer is marked no-store here, so callers need
// not do it again.
Response problem_with(unsigned status, std::string_view error, std::string_view description,
                      std::optional<std::string_view> detection = std::nullopt,
                      std::optional<std::uint64_t> limit = std::nullopt) {
  core::JsonWriter w;
  w.begin_object();
  w.member("error", error);
  w.member("description", description);
  if (detection) w.member("detection", *detection);
  if (limit) w.member("limit", *limit);
  w.end_object();
  Response r = Response::json(status, w.take());
  no_store(r);
  return r;
}

// Folds ASCII letters alone and leaves bytes from 0x80 up as they are, so UTF-8 text stays whole
// and the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A header parameter of a part's Content-Disposition: name="value" or
// name=value, the parameter name matched exactly after a ";" (not one
// inside a quoted value).
std::optional<std::string> disposition_param(std::string_view value, std::string_view name) {
  // i stands on the ";" before the parameter being looked at, so the text before the first ";"
  // (the media type or "form-data") is not taken for a parameter.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos) {
    std::string_view rest = value.substr(i + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // The "=" found may belong to a later parameter. In `form-data; foo; name="x"` the first turn
    // compares "foo; name" with "name", fails, and the scan below moves on to the real one.
    const std::size_t eq = rest.find('=');
    // Only the header's side is folded, so callers must pass the name in lower case.
    if (eq != std::string_view::npos && lower(core::trim_white_space(rest.substr(0, eq))) == name) {
      std::string_view v = rest.substr(eq + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (v.starts_with('"')) {
        std::string out;
        for (std::size_t k = 1; k < v.size(); ++k) {
          // A backslash gives the next character literally: "a\"b" is read as a"b, and the escaped
          // quote does not end the value.
          if (v[k] == '\\' && k + 1 < v.size()) {
            out.push_back(v[++k]);
          } else if (v[k] == '"') {
            return out;
          } else {
            out.push_back(v[k]);
          }
        }
        // A quoted value with no closing quote gives none instead of the part read so far, and
        // ends the search.
        return std::nullopt;
      }
      // An unquoted value runs to the next ";" or the end. `name=` therefore gives an empty
      // string, which is not the same as none.
      return std::string(core::trim_white_space(v.substr(0, v.find(';'))));
    }
    // On to the next parameter: a ";" inside a quoted value is not one.
    std::size_t next = 0;
    bool quoted = false;
    for (; next < rest.size(); ++next) {
      if (quoted && rest[next] == '\\') {
        ++next;
      } else if (rest[next] == '"') {
        quoted = !quoted;
      } else if (!quoted && rest[next] == ';') {
        break;
      }
    }
    // rest is a view into value, so the pointer difference turns next back into an index of value.
    // In `form-data; filename="a;b"; name=x` rest starts at 11 and next is 14, so i becomes 25,
    // the ";" before name. The test is >= because an escape at the very end pushes next one past
    // the size.
    i = next >= rest.size() ? std::string_view::npos : static_cast<std::size_t>(rest.data() - value.data()) + next;
  }
  return std::nullopt;
}

}  // namespace

// ---- Upload gate ----------------------------------------------------------------------

struct UploadGate::Counts {
  // Guards both counts, which change together: total is the sum of the per-account counts, and an
  // account with nothing in progress has no entry.
  std::mutex mutex;
  std::size_t total = 0;
  std::unordered_map<std::string, std::size_t> per_account;
};

// A bound of 0 is raised to 1, so a gate cannot be set up to refuse every upload.
UploadGate::UploadGate(std::size_t per_account, std::size_t total)
    : per_account_(per_account == 0 ? 1 : per_account),
      total_(total == 0 ? 1 : total),
      counts_(std::make_shared<Counts>()) {}
UploadGate::~UploadGate() = default;

// Checks and counts under one lock, so two uploads cannot both take the last place. The caller
// must hold the returned pass for as long as the upload counts, since dropping its last copy gives
// the place back.
std::expected<std::shared_ptr<void>, UploadGate::Refusal> UploadGate::enter(const std::string& account) const {
  {
    std::lock_guard lock(counts_->mutex);
    auto it = counts_->per_account.find(account);
    const std::size_t mine = it == counts_->per_account.end() ? 0 : it->second;
    // The account's own bound is tested first: with bounds of 2 and 3, an account that has 2 in
    // progress is told Account even when the total is also 3.
    if (mine >= per_account_) return std::unexpected(Refusal::Account);
    if (counts_->total >= total_) return std::unexpected(Refusal::Total);
    ++counts_->total;
    if (it == counts_->per_account.end()) counts_->per_account.emplace(account, 1);
    else ++it->second;
  }
  // The pass keeps the counts alive, so it may outlive the gate.
  return std::shared_ptr<void>(nullptr, [counts = counts_, account](void*) {
    // Runs when the last copy of the pass goes. The pass holds a null pointer but still owns this
    // deleter, so it tests false as a bool: whether a place was given must be read from the
    // expected, not from the pass.
    std::lock_guard lock(counts->mutex);
    --counts->total;
    auto it = counts->per_account.find(account);
    // An entry that falls to zero is erased, so the map does not grow with accounts that have
    // finished.
    if (it != counts->per_account.end() && --it->second == 0) counts->per_account.erase(it);
  });
}

// Makes a declared name fit to store and show, with at most 120 characters. Characters that are
// dropped do not count towards the 120.
std::string safe_filename(std::string_view declared) {
  std::string kept;
  std::size_t count = 0;
  for (std::string_view rest = declared; !rest.empty() && count < 120;) {
    auto one = core::decode_utf8_one(rest);
    const std::string_view bytes = rest.substr(0, one.length);
    rest.remove_prefix(one.length);
    const char32_t c = one.code_point;
    // Control characters and both path separators are dropped, not replaced: "../a\b.txt" becomes
    // "..ab.txt".
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '/' || c == '\\') continue;
    if (one.valid) kept.append(bytes);
    else core::append_utf8(kept, 0xFFFD);
    ++count;
  }
  // Trimmed after the filter, because dropping characters can leave blanks at the ends: " / " is
  // reduced to two spaces, then to nothing, and gets the fallback name.
  std::string out(core::trim_white_space(kept));
  return out.empty() ? std::string("attachment.bin") : out;
}

std::variant<std::monostate, std::int64_t, std::string> optional_number(std::string_view field,
                                                                        std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  if (t.empty()) return std::monostate{};
  std::string_view digits = t;
  bool negative = false;
  // One sign at most is taken off. In "+-5" the "-" is then met as a digit and refused.
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  const std::string refusal = std::string(field) + " must be a whole number";
  // INT64_MAX has 19 digits, and 19 nines still fit in 64 unsigned bits, so the range test below
  // can work on the finished value. Leading zeros count too: a 20-digit "00...05" is refused.
  if (digits.empty() || digits.size() > 19) return refusal;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return refusal;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return refusal;
    v = v * 10 + d;
  }
  const std::uint64_t max = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : static_cast<std::uint64_t>(INT64_MAX);
  if (v > max) return refusal;
  // The magnitude of INT64_MIN, 9223372036854775808, does not fit in an int64_t, so it is returned
  // by name instead of being cast and negated.
  if (negative) return v == max ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::optional<std::string> form_boundary(std::string_view content_type) {
  // The folded copy serves the type test alone. The boundary is taken from the original text,
  // because it must match the body byte for byte.
  const std::string low = lower(core::trim_white_space(content_type));
  if (!low.starts_with("multipart/form-data")) return std::nullopt;
  auto b = disposition_param(content_type, "boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  return b;
}

// Each turn starts with `at` on a delimiter and takes one part. With boundary "b" and body
// `--b\r\nA: 1\r\n\r\nhi\r\n--b--`, the header ends at 9, the data starts at 13 and ends at 15,
// and `at` moves to 17, where "--" after the delimiter ends the reading. Text before the first
// delimiter and after the closing one is ignored.
std::expected<std::vector<FormPart>, std::string> read_multipart(std::string_view body, std::string_view boundary,
                                                                 std::string_view in_place) {
  const std::string delim = "--" + std::string(boundary);
  std::vector<FormPart> parts;
  std::size_t at = body.find(delim);
  if (at == std::string_view::npos) return std::unexpected(std::string("no opening boundary"));
  for (;;) {
    at += delim.size();
    if (body.substr(at, 2) == "--") return parts;
    // The rest of the boundary line.
    const std::size_t eol = body.find("\r\n", at);
    if (eol == std::string_view::npos) return std::unexpected(std::string("a boundary line does not end"));
    const std::size_t head_start = eol + 2;
    // Starts two bytes back so that the line end of the boundary line can be the first half of the
    // blank line. A part without headers then has head_end equal to eol, and the header is taken
    // as empty below.
    const std::size_t head_end = body.find("\r\n\r\n", head_start - 2);
    if (head_end == std::string_view::npos) return std::unexpected(std::string("a part's header does not end"));
    FormPart part;
    std::string_view head = head_end >= head_start ? body.substr(head_start, head_end - head_start) : "";
    for (std::string_view rest = head; !rest.empty();) {
      const std::size_t nl = rest.find("\r\n");
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = lower(core::trim_white_space(line.substr(0, colon)));
      const std::string_view value = core::trim_white_space(line.substr(colon + 1));
      if (name == "content-disposition") {
        part.name = disposition_param(value, "name");
        part.filename = disposition_param(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    const std::size_t data = head_end + 4;
    const std::string next_delim = "\r\n" + delim;
    // The line end before a delimiter belongs to the delimiter and not to the data, so a file that
    // ends in its own "\r\n" keeps it.
    const std::size_t end = body.find(next_delim, data);
    if (end == std::string_view::npos) return std::unexpected(std::string("a part does not end"));
    part.offset = data;
    part.length = end - data;
    // A part with no name compares unequal to in_place and is copied like the others.
    if (in_place.empty() || part.name != in_place) part.body = std::string(body.substr(data, end - data));
    parts.push_back(std::move(part));
    // Skips the "\r\n" so that `at` is on the "--" of the delimiter, as after the first search.
    at = end + 2;
  }
}

namespace {

// The shared first step of the three routes: gives the account, or the refusal of the
// authenticator marked no-store for the caller to return as it is.
asio::awaitable<std::expected<admin::AccountRecord, Response>> who(const CreateState& st, http::Request& req) {
  auto account = co_await st.authenticate(req);
  if (!account) {
    Response r = std::move(account).error();
    no_store(r);
    co_return std::unexpected(std::move(r));
  }
  co_return std::move(*account);
}

asio::awaitable<Response> bounds(const CreateState& st, http::Request& req) {
  auto account = co_await who(st, req);
  if (!account) co_return std::move(account).error();
  core::JsonWriter w;
  w.begin_object();
  if (!st.offloader) {
    w.member("enabled", false).member("thresholdBytes", 0).member("maxBytes", 0).member("maxTtlDays", 0);
    w.key("maxDownloads").null();
    w.member("scanning", false);
  } else {
    const LinkPolicy p = co_await st.offloader->policy_for(account->address);
    // Whole days, rounded down: 90000 seconds is told as 1 day and anything under 86400 as 0.
    const std::int64_t days = p.ttl_secs / 86400;
    w.member("enabled", true).member("thresholdBytes", p.threshold_bytes).member("maxBytes", p.hard_cap_bytes);
    w.member("maxTtlDays", static_cast<std::uint64_t>(days < 0 ? 0 : days));
    if (p.max_downloads > 0) w.member("maxDownloads", p.max_downloads);
    else w.key("maxDownloads").null();
    w.member("scanning", st.offloader->scanner() != nullptr);
  }
  w.end_object();
  Response r = Response::json(200, w.take());
  no_store(r);
  co_return r;
}

// The order of the checks matters: boundary, account, configuration and a place in the gate are
// settled before the first byte of the body is read, so these refusals cost no memory for an
// upload.
asio::awaitable<Response> create(const CreateState& st, http::Request& req) {
  auto boundary = form_boundary(req.headers.get("Content-Type").value_or(""));
  if (!boundary) co_return Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
  auto account = co_await who(st, req);
  if (!account) co_return std::move(account).error();
  if (!st.offloader)
    co_return problem_with(501, "linksNotConfigured",
                           "link-attachments are not configured on this server, so there is nowhere to serve a "
                           "download from");
  // A place among the uploads in progress, held until the answer.
  std::shared_ptr<void> pass;
  if (st.uploads) {
    // The gate compares bytes, so both halves are folded here. The newline keeps tenant "ab" with
    // address "c" apart from tenant "a" with address "bc".
    auto entered = st.uploads->enter(lower(account->tenant_id) + "\n" + lower(account->address));
    if (!entered) {
      Response r = entered.error() == UploadGate::Refusal::Account
                       ? problem_with(429, "tooManyUploads",
                                      "this account already has as many uploads in progress as it may; send this "
                                      "one when one of them has finished",
                                      std::nullopt, st.uploads->per_account())
                       : problem_with(503, "serverBusy",
                                      "the server is taking as many uploads as it can at once; try again shortly",
                                      std::nullopt, st.uploads->total());
      r.headers.set("Retry-After", "5");
      co_return r;
    }
    // Lives in the coroutine's frame, so the place is held through create_link as well and is
    // given back on each return path.
    pass = std::move(*entered);
  }
  // The body in one string of our own (read_body would keep a second
  // copy), dropped once its parts are taken out.
  // The file's bytes are then cut out of it in place: the upload is held
  // once (its declared length is reserved up front, so the string does not
  // grow by copies either).
  std::string body;
  if (auto declared = req.headers.get("Content-Length")) {
    std::uint64_t n = 0;
    auto [p, e] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
    // The declared length is a hint: text such as "12x", or a value over kMaxReserve, merely skips
    // the reservation, and the loop below reads what really comes.
    if (e == std::errc() && p == declared->data() + declared->size() && n <= kMaxReserve)
      body.reserve(static_cast<std::size_t>(n));
  }
  for (;;) {
    // Three outcomes: an error is answered with 413, an empty optional is the end of the body, and
    // anything else is appended.
    auto piece = co_await req.read_chunk(1 << 20);
    if (!piece) co_return problem_with(413, "overHardCap", "the upload was larger than this server will read");
    if (!*piece) break;
    body += **piece;
  }
  // The file part is given as an offset into body, so body must not change until the file is cut
  // out of it below.
  auto parts = read_multipart(body, *boundary, "file");
  if (!parts) {
    MIRVAK_DEBUG(kCreateTarget, "a link upload had a malformed multipart body", {"error", parts.error()});
    co_return problem_with(400, "malformedUpload", "the multipart body could not be read");
  }
  Upload up;
  std::optional<std::pair<std::size_t, std::size_t>> file_at;
  // Parts may come in any order and may repeat: the last "file" wins, as does the last value of a
  // numeric option, where a blank one clears an earlier number.
  for (FormPart& part : *parts) {
    const std::string name = part.name.value_or("");
    if (name == "file") {
      up.filename = safe_filename(part.filename.value_or(""));
      std::string ct(core::trim_white_space(part.content_type.value_or("")));
      // The first 120 characters.
      std::size_t at = 0, count = 0;
      // Steps by whole characters so that the cut does not fall inside a UTF-8 sequence.
      while (at < ct.size() && count < 120) {
        at += core::decode_utf8_one(std::string_view(ct).substr(at)).length;
        ++count;
      }
      ct.resize(at);
      up.content_type = std::move(ct);
      file_at = std::pair{part.offset, part.length};
    } else if (name == "expiresDays" || name == "maxDownloads") {
      // Text that is not valid UTF-8 is read as blank, which leaves the option unset.
      const std::string text = core::is_valid_utf8(part.body) ? part.body : std::string();
      auto n = optional_number(name, text);
      if (auto* refusal = std::get_if<std::string>(&n)) co_return problem_with(400, "optionOutOfBounds", *refusal);
      std::optional<std::int64_t> v;
      if (auto* num = std::get_if<std::int64_t>(&n)) v = *num;
      (name == "expiresDays" ? up.expires_days : up.max_downloads) = v;
    } else if (name == "password") {
      if (core::is_valid_utf8(part.body) && !part.body.empty()) up.password = std::move(part.body);
    }
  }
  if (file_at) {
    // The tail goes first, so that erase moves the file's bytes alone. With offset 100 and length
    // 50 in a 400-byte body, resize leaves 150 bytes and erase the wanted 50.
    body.resize(file_at->first + file_at->second);
    body.erase(0, file_at->first);
    up.body = std::move(body);
  }
  // Frees the buffer before the wait below, also when there was no file part; clear() could keep
  // the capacity.
  std::string().swap(body);
  if (up.filename.empty()) up.filename = "attachment.bin";
  if (up.content_type.empty()) up.content_type = "application/octet-stream";
  auto created = co_await st.offloader->create_link(account->tenant_id, account->address, std::move(up));
  if (!created) {
    const CreateError& e = created.error();
    using K = CreateError::Kind;
    // Each kind has its own status and error code. For Store the cause goes to the log and the
    // caller gets a general text, while the others pass on the error's own words.
    switch (e.kind) {
      case K::TooLarge:
        co_return problem_with(413, "overHardCap", e.to_string(), std::nullopt, static_cast<std::uint64_t>(e.b));
      case K::OutOfRange: co_return problem_with(400, "optionOutOfBounds", e.to_string());
      case K::Infected: co_return problem_with(403, "infected", e.to_string(), e.detail);
      case K::Unscannable: co_return problem_with(503, "scannerUnavailable", e.to_string());
      case K::Empty: co_return problem_with(400, "emptyFile", e.to_string());
      case K::PasswordLength: co_return problem_with(400, "weakPassword", e.to_string());
      case K::Store:
        MIRVAK_ERROR(kCreateTarget, "could not create a link-attachment", {"error", e.to_string()});
        co_return problem_with(500, "serverError", "the link could not be created");
    }
  }
  const Created& c = *created;
  core::JsonWriter w;
  w.begin_object();
  w.member("id", c.id).member("url", c.url).member("filename", c.filename).member("contentType", c.content_type);
  // The same instant twice, as text and as milliseconds.
  w.member("size", c.size).member("expiresAt", iso8601(c.expires_ms)).member("expiresMs", c.expires_ms);
  w.member("expiresDays", c.expiry_days);
  w.member("maxDownloads", c.max_downloads);
  w.member("passwordSet", c.password_set).member("scanned", c.scanned);
  w.end_object();
  Response r = Response::json(201, w.take());
  no_store(r);
  co_return r;
}

asio::awaitable<Response> revoke(const CreateState& st, http::Request& req) {
  auto account = co_await who(st, req);
  if (!account) co_return std::move(account).error();
  if (!st.offloader) co_return problem_with(501, "notConfigured", "link-attachments are not configured on this server");
  constexpr std::string_view kNoSuch = "no such link, or it is not yours";
  // The path carries the 64 hex digits of the link's hash, under which the record is stored, and
  // not the token.
  auto id = hex32(core::trim_white_space(req.param("id").value_or("")));
  if (!id) co_return problem_with(404, "noSuchLink", kNoSuch);
  const Links& links = st.offloader->links();
  auto record = co_await links.get_by_hash(*id);
  // A link that does not exist and one of another owner get the same answer, so a caller cannot
  // find out which ids are in use.
  if (!record || !core::iequals(record->owner, account->address)) co_return problem_with(404, "noSuchLink", kNoSuch);
  // A false result (the link was already revoked) is not an error, so repeating the DELETE gives
  // 204 again.
  auto done = co_await links.revoke(*id, now_ms());
  if (!done) {
    MIRVAK_WARN(kCreateTarget, "revoking a link-attachment failed", {"error", done.error().to_string()});
    co_return problem_with(500, "storageError", "could not revoke that link");
  }
  Response r = Response::empty(204);
  no_store(r);
  co_return r;
}

}  // namespace

http::Router create_router(CreateState state) {
  // The handlers are coroutines that take the state by reference. The shared_ptr in each lambda
  // keeps it alive, so the router must outlive the requests it is serving.
  auto shared = std::make_shared<const CreateState>(std::move(state));
  http::RouteOptions upload;
  // Passed to the POST route alone; the other two keep the router's default options.
  upload.body_limit = kUploadBodyLimit;
  http::Router r;
  r.get("/account/links", [shared](http::Request& req) { return bounds(*shared, req); });
  r.post("/account/links", [shared](http::Request& req) { return create(*shared, req); }, upload);
  r.del("/account/links/{id}", [shared](http::Request& req) { return revoke(*shared, req); });
  return r;
}

}  // namespace mirvak::links
