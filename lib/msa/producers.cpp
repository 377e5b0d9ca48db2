// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/producers.hpp"

#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "net/spawn.hpp"
#include "queue/dsn.hpp"

namespace mirvak::msa {

namespace asio = boost::asio;

namespace {

// A negative clock reading becomes 0, because a plain cast to unsigned would wrap: -1 would turn
// into 18446744073709551615 and end up in the Date header.
std::uint64_t producer_now_secs() {
  auto s = core::now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool is_control(char32_t c) { return core::is_control(c); }

// Decodes one code point at a time instead of testing bytes, so the two bytes C2 85 reach
// is_control as U+0085. The loop ends only if the decoder reports a length of at least 1 for
// non-empty input. An empty string gives false.
bool has_control(std::string_view s) {
  while (!s.empty()) {
    auto d = core::decode_utf8_one(s);
    if (is_control(d.code_point)) return true;
    s.remove_prefix(d.length);
  }
  return false;
}

constexpr std::string_view kControlRefusal = "control character in recipient or subject";

// 16 random bytes become 32 hex digits without dashes, which form the left side of a Message-ID.
std::string new_uuid_hex() { return core::hex_encode(core::random_bytes(16)); }

}  // namespace

// The arguments go into the header lines verbatim, so a CR LF inside one would end its line and
// start a new header. Callers therefore run has_control on the recipient, and on the subject
// unless it is a fixed text, before calling this.
std::string compose_notice(std::string_view sender, std::string_view recipient, std::string_view subject,
                           std::string_view body, std::uint64_t now, std::string_view uuid_hex) {
  auto at = sender.rfind('@');
  // The last '@' decides, so "a@b@c" gives "c". A sender without one is used whole as the domain.
  std::string_view domain = at == std::string_view::npos ? sender : sender.substr(at + 1);
  std::string out;
  out += fmt::format("From: Quorvel <{}>\r\n", sender);
  out += fmt::format("To: <{}>\r\n", recipient);
  out += fmt::format("Subject: {}\r\n", subject);
  out += fmt::format("Date: {}\r\n", queue::rfc5322_date(now));
  out += fmt::format("Message-ID: <{}@{}>\r\n", uuid_hex, domain);
  out += "Auto-Submitted: auto-generated\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  // The empty line ends the headers. The body follows unchanged, so it must already have CR LF
  // line ends.
  out += "\r\n";
  out += body;
  return out;
}

std::string safe_filename(std::string_view name) {
  const std::string text = core::decode_utf8_lossy(name);
  std::string out;
  std::size_t chars = 0;
  bool only_space = true;
  std::string_view rest(text);
  // The limit counts kept code points, not bytes, so 120 four-byte characters may yield 480 bytes.
  // Dropped control characters do not count: "a\r\nb" becomes "ab" and uses 2 of the 120.
  while (!rest.empty() && chars < 120) {
    auto d = core::decode_utf8_one(rest);
    std::size_t len = d.length;
    if (!is_control(d.code_point)) {
      out.append(rest.substr(0, len));
      ++chars;
      if (!core::is_white_space(d.code_point)) only_space = false;
    }
    rest.remove_prefix(len);
  }
  // The flag starts out true, so an empty name and one made only of control characters also end up
  // here.
  return only_space ? std::string("(unnamed)") : out;
}

asio::awaitable<std::expected<std::string, std::string>> JmapSubmitter::submit(std::string account,
                                                                              std::string from,
                                                                              std::vector<std::string> rcpts,
                                                                              std::string message) {
  // The by-value parameters live in the coroutine frame until the sink finishes, but sink_ is
  // reached through this object, which must outlive the awaitable.
  co_return co_await sink_->submit(account, from, rcpts, message);
}

asio::awaitable<std::expected<void, std::string>> DavScheduleSender::send(std::string from,
                                                                         std::vector<std::string> rcpts,
                                                                         std::string message) {
  // The from address doubles as the account. On success the sink's string is dropped; on failure
  // its error text is passed on.
  auto done = co_await sink_->submit(from, from, rcpts, message);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

namespace {
// The recovery message, or none when the recipient or subject is unsafe.
std::optional<std::string> recovery_message(const std::string& sender, const std::string& to,
                                            const std::string& subject, const std::string& body) {
  // The body is not checked, since it comes after the blank line and cannot add a header.
  if (has_control(to) || has_control(subject)) return std::nullopt;
  std::string crlf;
  crlf.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Puts a CR before each LF, so "a\nb" becomes "a\r\nb". The body must come with bare LF, as an
    // existing CR LF would become CR CR LF.
    if (body[i] == '\n') crlf.push_back('\r');
    crlf.push_back(body[i]);
  }
  return compose_notice(sender, to, subject, crlf, producer_now_secs(), new_uuid_hex());
}
}  // namespace

asio::awaitable<std::expected<void, std::string>> RecoveryMailer::send(std::string to, std::string subject,
                                                                      std::string body) {
  std::optional<std::string> message = recovery_message(sender_, to, subject, body);
  if (!message) co_return std::unexpected(std::string(kControlRefusal));
  std::vector<std::string> rcpts{to};
  auto done = co_await sink_->submit(sender_, sender_, rcpts, *message);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> MsaReportSender::send(std::string from,
                                                                       std::vector<std::string> rcpts,
                                                                       std::string message) {
  // The account is fixed at construction while from varies per call, so the two may differ.
  auto done = co_await sink_->submit(account_, from, rcpts, message);
  if (!done) co_return std::unexpected(done.error());
  co_return std::expected<void, std::string>{};
}

// safe_filename drops line breaks, which keeps the name on its single "File:" line. Being static,
// this can be called from the detached task without a mailer object.
std::string LinkExpiryMailer::body(std::string_view file_name, std::uint64_t downloads) {
  return fmt::format(
      "Somebody tried to download a file you sent, and the link had expired.\r\n"
      "\r\n"
      "File: {}\r\n"
      "Downloads before it expired: {}\r\n"
      "\r\n"
      "The file is no longer available at that link. If they still need it,\r\n"
      "send it again.\r\n"
      "\r\n"
      "You will only be told once for this link.\r\n",
      safe_filename(file_name), downloads);
}

void LinkExpiryMailer::expired(std::string /*tenant*/, std::string owner, std::string file_name,
                               std::uint64_t downloads) {
  // The lambda captures nothing and takes copies as parameters, which the coroutine frame owns.
  // The closure dies when expired returns, possibly before the task ends, so captures would
  // dangle. Copying sender_ and sink_ also frees the task from the mailer's lifetime.
  auto task = [](std::string sender, std::shared_ptr<smtp::SubmitSink> sink, std::string owner,
                 std::string file_name, std::uint64_t downloads) -> asio::awaitable<void> {
    // The caller has no result to wait for, so a refusal or a failed submission shows up only in
    // the log, with no retry here. Nothing here remembers earlier calls either: the caller must
    // ensure one call per link.
    if (has_control(owner)) {
      MIRVAK_WARN("mirvakd::notices", "refusing to mail an expiry notice to a malformed address");
      co_return;
    }
    std::string message = compose_notice(sender, owner, "A download link of yours has expired",
                                         body(file_name, downloads), producer_now_secs(), new_uuid_hex());
    std::vector<std::string> rcpts{owner};
    auto done = co_await sink->submit(sender, sender, rcpts, message);
    if (!done) MIRVAK_WARN("mirvakd::notices", "could not send an expired-link notice", {"error", done.error()});
  };
  // On a strand of its own: submission's malware scan and store writes race
  // waits that end on two threads (an || and an &&), and Asio cancels the
  // loser from the winner's thread, unsafe unless their completions run one
  // at a time.
  net::spawn(asio::make_strand(executor_), task(sender_, sink_, std::move(owner), std::move(file_name), downloads),
             "expired-link notice");
}

}  // namespace mirvak::msa
