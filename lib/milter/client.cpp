/*
 * Consults an external mail filter over the milter protocol about one message and turns its
 * answers into a single Outcome. Milter::converse connects over a Unix or TCP socket and hands the
 * stream to a Conversation, which negotiates and then sends the envelope, headers and body in
 * protocol order. Answers pass through an Accumulator, which gathers header and quarantine
 * requests until one of them decides the verdict. Connecting, writing and reading all run against
 * the caller's one deadline. Failures come back as an Unavailable verdict, which smtp_reply turns
 * into a refusal only under the Defer posture.
 */
#include "milter/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <charconv>
#include <expected>

#include "core/awaitable_ops.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "net/connector.hpp"

namespace mirvak::milter {
namespace asio = boost::asio;
using namespace mirvak::core::awaitable_ops;
using Clock = std::chrono::steady_clock;

namespace {

using core::trim;

// The longest prefix of whole UTF-8 characters of at most `limit` bytes.
std::string_view cut_at_char(std::string_view s, std::size_t limit) {
  // When the text is too long, s[end] is the first byte to be cut. If it continues a character,
  // the cut moves back to that character's start: "aé" is three bytes, so a limit of 2 gives "a",
  // not half of the é.
  if (s.size() <= limit) return s;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

// Short fixed word for the failure; a protocol failure takes the more exact word of its
// ProtoError.
std::string_view Unavailable::kind_word() const {
  switch (kind) {
    case Kind::Unreachable: return "unreachable";
    case Kind::Timeout: return "timeout";
    case Kind::TooLarge: return "too_large";
    case Kind::Protocol: return proto.kind_word();
    case Kind::Refused: return "refused";
  }
  // Reached only if kind holds none of the listed values; a new kind needs its own case here and
  // in message().
  return {};
}

std::string Unavailable::message() const {
  switch (kind) {
    case Kind::Unreachable: return "the filter could not be reached";
    case Kind::Timeout: return "the filter did not answer in time";
    // size and budget are read for this kind alone.
    case Kind::TooLarge: return fmt::format("message of {} bytes is over the {}-byte filter budget", size, budget);
    case Kind::Protocol: return fmt::format("the filter broke the protocol: {}", proto.message());
    case Kind::Refused: return "the filter refused the connection";
  }
  return {};
}

// A bad name refuses the whole field, while a bad value is repaired: a changed name would be a
// different header, but a value without its control characters can still be used.
std::optional<HeaderField> clean_header(std::string_view name, std::string_view value) {
  name = trim(name);
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    // Only visible ASCII without the colon is allowed, since the colon ends a header's name.
    if (b < 0x21 || b > 0x7E || c == ':') return std::nullopt;
  }
  // The value arrives already decoded to valid UTF-8.
  std::string cleaned;
  cleaned.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    auto b = static_cast<unsigned char>(value[i]);
    // A line break left in the value could start a header line of its own. Each one becomes a
    // space, so CR LF gives two.
    if (b == '\r' || b == '\n') {
      cleaned.push_back(' ');
      ++i;
    } else if (b < 0x20 || b == 0x7F) {
      // The other control characters, tab and DEL included, are dropped with nothing in their
      // place.
      ++i;
    } else if (b == 0xC2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      i += 2;  // U+0080..U+009F
    } else {
      cleaned.push_back(value[i]);
      ++i;
    }
  }
  // The value is trimmed after the replacement, so that line breaks at its ends, now spaces, go as
  // well.
  return HeaderField{std::string(name), std::string(trim(cleaned))};
}

// Hands over everything gathered, whatever the verdict, so a rejection also carries the headers
// collected before it. The lists are cleared because a moved-from container has no specified
// content.
Outcome Accumulator::take(Verdict verdict) {
  Outcome out{std::move(verdict), std::move(headers_), std::move(unhonoured_)};
  headers_.clear();
  unhonoured_.clear();
  quarantine_.reset();
  return out;
}

// A pending quarantine replaces only an Accept. If the filter asked for quarantine and then
// rejects, the rejection stands and the quarantine reason is dropped.
Outcome Accumulator::finish(Verdict verdict) {
  auto reason = std::exchange(quarantine_, std::nullopt);
  if (reason && std::holds_alternative<verdict::Accept>(verdict))
    return take(verdict::Quarantine{std::move(*reason)});
  return take(std::move(verdict));
}

void Accumulator::add_header(std::string_view name, std::string_view value, const Negotiated& negotiated) {
  std::optional<HeaderField> field;
  // The action must have been negotiated, and both caps must hold. The byte cap counts name and
  // value as received, before cleaning shortens them.
  if ((negotiated.actions & kActAddHeader) != 0 && headers_.size() < kMaxAddedHeaders &&
      name.size() + value.size() <= kMaxAddedHeaderBytes)
    field = clean_header(name, value);
  // A refused header does not end the consultation; its code 'h' is noted in the outcome so that
  // the caller can see it was not honoured.
  if (field)
    headers_.push_back(std::move(*field));
  else
    unhonoured_.push_back('h');
}

// Folds one answer into the state. nullopt means the conversation goes on; an Outcome means it is
// over and the state has been emptied. at_end tells whether the end of the message was already
// sent, and it changes only the meaning of Continue.
std::optional<Outcome> Accumulator::apply(Response response, const Negotiated& negotiated, bool at_end) {
  using namespace response;
  return std::visit(
      [&]<class R>(R& r) -> std::optional<Outcome> {
        if constexpr (std::is_same_v<R, Continue>) {
          // Before the end of the message, Continue just asks for the next command; after it,
          // there is nothing left to send and it means acceptance.
          if (!at_end) return std::nullopt;
          return finish(verdict::Accept{});
        } else if constexpr (std::is_same_v<R, Accept>) {
          // Accept ends the consultation at any stage, with the rest of the message unsent; a
          // quarantine asked for earlier still wins in finish.
          return finish(verdict::Accept{});
        } else if constexpr (std::is_same_v<R, Reject>) {
          return finish(verdict::Reject{std::string(kDefaultReject)});
        } else if constexpr (std::is_same_v<R, Tempfail>) {
          return finish(verdict::Tempfail{std::string(kDefaultTempfail)});
        } else if constexpr (std::is_same_v<R, Discard>) {
          // A discard ends as a quarantine with this fixed reason, which replaces any reason the
          // filter gave before.
          quarantine_.reset();
          return take(verdict::Quarantine{"filter asked to discard"});
        } else if constexpr (std::is_same_v<R, Progress> || std::is_same_v<R, Skip>) {
          // Neither carries a decision, so the caller goes on reading or sending.
          return std::nullopt;
        } else if constexpr (std::is_same_v<R, ReplyCode>) {
          std::string_view text = r.text;
          // Only the first line of the reply is kept; without a line break, find_first_of gives
          // npos and substr keeps the whole text.
          text = text.substr(0, text.find_first_of("\r\n"));
          text = trim(cut_at_char(text, kMaxReplyBytes));
          std::string reply = text.empty() ? std::string(kDefaultReject) : std::string(text);
          // A hyphen after the code announces further lines, which were just cut off. "550-no"
          // followed by "550 way" becomes "550 no".
          if (reply.size() > 3 && reply[3] == '-') reply[3] = ' ';
          // The first digit decides between a temporary and a permanent refusal; any other code is
          // a protocol failure and not a verdict on the message.
          if (reply.front() == '4') return finish(verdict::Tempfail{std::move(reply)});
          if (reply.front() == '5') return finish(verdict::Reject{std::move(reply)});
          return finish(Unavailable::protocol(ProtoError::malformed("reply code was neither 4xx nor 5xx")));
        } else if constexpr (std::is_same_v<R, AddHeader> || std::is_same_v<R, InsertHeader>) {
          add_header(r.name, r.value, negotiated);
          return std::nullopt;
        } else if constexpr (std::is_same_v<R, response::Quarantine>) {
          // A later request overwrites the reason of an earlier one. Without the negotiated action
          // it is only noted as 'q'.
          if ((negotiated.actions & kActQuarantine) != 0)
            quarantine_ = std::move(r.reason);
          else
            unhonoured_.push_back('q');
          return std::nullopt;
        } else if constexpr (std::is_same_v<R, Unoffered>) {
          unhonoured_.push_back(r.code);
          return std::nullopt;
        } else {
          // An answer type added to Response without a branch above stops the build here and is
          // not taken for a refused connection.
          static_assert(std::is_same_v<R, ConnFail>);
          return finish(Unavailable::refused());
        }
      },
      response);
}

// nullopt means there is no refusal to send: the message was accepted or quarantined, or the
// filter failed and the posture is not Defer.
std::optional<std::string> smtp_reply(const Outcome& outcome, OnError posture) {
  if (auto* r = std::get_if<verdict::Reject>(&outcome.verdict)) return r->reply;
  if (auto* t = std::get_if<verdict::Tempfail>(&outcome.verdict)) return t->reply;
  if (std::holds_alternative<Unavailable>(outcome.verdict) && posture == OnError::Defer)
    return std::string(kUnavailableReply);
  return std::nullopt;
}

// Sorts an address into Inet or Unix with its prefix removed. Only the kind is settled here; host
// and port are split when connecting.
std::optional<FilterAddr> FilterAddr::parse(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  // A prefix with nothing after it is no address.
  auto with = [](Kind kind, std::string_view rest) -> std::optional<FilterAddr> {
    if (rest.empty()) return std::nullopt;
    return FilterAddr{kind, std::string(rest)};
  };
  if (text.starts_with("inet:")) return with(Kind::Inet, text.substr(5));
  if (text == "unix:") return std::nullopt;
  if (text.starts_with("tcp://")) return with(Kind::Inet, text.substr(6));
  if (text.starts_with("inet6:")) return with(Kind::Inet, text.substr(6));
  if (text.starts_with("unix://")) return with(Kind::Unix, text.substr(7));
  if (text.starts_with("unix:")) return with(Kind::Unix, text.substr(5));
  if (text.starts_with("local:")) return with(Kind::Unix, text.substr(6));
  if (text.front() == '/') return FilterAddr{Kind::Unix, std::string(text)};
  // Has to stay last, because each prefix above contains a colon too. Any other text with a colon
  // is taken as host:port.
  if (text.find(':') != std::string_view::npos) return FilterAddr{Kind::Inet, std::string(text)};
  return std::nullopt;
}

namespace {

// Either the conversation goes on, or it ended: with an Outcome from the
// filter's answers (Q is still sent), or with a failure (no Q).
struct Ended {
  std::optional<Outcome> outcome;  // from the answers
  Unavailable failure{Unavailable::Kind::Unreachable};
};

// Holds the state of one consultation: the negotiated options and the gathered requests both
// belong to a single message, so each connection gets its own object. The stream and the Milter
// are held by reference and must outlive run().
template <class Stream>
class Conversation {
 public:
  Conversation(Stream& io, const Milter& milter, Clock::time_point deadline)
      : io_(io), milter_(milter), deadline_(deadline) {}

  asio::awaitable<Outcome> run(const MilterEnvelope& env, std::string_view message) {
    auto ended = co_await steps(env, message);
    if (ended.outcome) {
      // The filter is told goodbye when its own answers ended the talk. That includes an
      // Unavailable made by apply, such as a reply code that is neither 4xx nor 5xx.
      co_await send_ignoring('Q', {});
      boost::system::error_code ignored;
      io_.close(ignored);
      co_return std::move(*ended.outcome);
    }
    boost::system::error_code ignored;
    io_.close(ignored);
    // Headers and codes gathered before a broken conversation are dropped, so a filter that failed
    // halfway changes nothing.
    co_return Outcome{ended.failure, {}, {}};
  }

 private:
  using Step = std::expected<void, Ended>;
  // fail ends the steps without a goodbye; done carries the outcome apply produced. Both travel as
  // the error of a Step, which is how a nested step stops the whole sequence.
  static std::unexpected<Ended> fail(Unavailable u) { return std::unexpected(Ended{std::nullopt, u}); }
  static std::unexpected<Ended> done(Outcome o) { return std::unexpected(Ended{std::move(o), {}}); }

  asio::awaitable<std::expected<void, Unavailable>> send(char code, std::string_view payload) {
    // A filter that stops reading must not hold the message past the
    // consultation's deadline.
    auto bytes = frame(code, payload);
    asio::steady_timer timer(io_.get_executor(), deadline_);
    // Whichever finishes first cancels the other. The frame's bytes stay alive meanwhile because
    // they are a local of this suspended coroutine.
    auto result = co_await (asio::async_write(io_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer, so the deadline passed before the write was complete.
    if (result.index() == 1) co_return std::unexpected(Unavailable::timeout());
    auto [ec, n] = std::get<0>(result);
    // A filter that accepted the connection and then closed it is gone
    // whether we notice while writing or while reading its answer.
    if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset)
      co_return std::unexpected(Unavailable::protocol(ProtoError::truncated()));
    if (ec || n != bytes.size()) co_return std::unexpected(Unavailable::unreachable());
    co_return std::expected<void, Unavailable>{};
  }

  asio::awaitable<void> send_ignoring(char code, std::string_view payload) {
    // A goodbye that cannot be written (or hangs) changes nothing.
    asio::steady_timer timer(io_.get_executor(), std::min(deadline_, Clock::now() + milter_.reply_timeout));
    auto bytes = frame(code, payload);
    co_await (asio::async_write(io_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }

  // Reads exactly buf.size() bytes before `until`.
  asio::awaitable<std::expected<void, Unavailable>> read_exact(asio::mutable_buffer buf, asio::steady_timer& timer) {
    // The caller owns the timer, so several reads can share one time limit.
    auto result = co_await (asio::async_read(io_, buf, asio::as_tuple(asio::use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return std::unexpected(Unavailable::timeout());
    auto [ec, n] = std::get<0>(result);
    if (!ec && n == buf.size()) co_return std::expected<void, Unavailable>{};
    // A filter that exits with our frame still unread in its socket resets
    // the connection instead of ending it: that is the filter going away too.
    if (ec == asio::error::eof || ec == asio::error::connection_reset)
      co_return std::unexpected(Unavailable::protocol(ProtoError::truncated()));
    // Errors other than a closed or reset connection count as unreachable and not as a broken
    // protocol.
    co_return std::unexpected(Unavailable::unreachable());
  }

  asio::awaitable<std::expected<std::pair<char, std::string>, Unavailable>> read_frame() {
    // One timer covers both the length and the body, so a filter sending a byte at a time gains no
    // extra time. The next frame starts a new reply_timeout, still bounded by the deadline.
    asio::steady_timer timer(io_.get_executor(), std::min(deadline_, Clock::now() + milter_.reply_timeout));
    unsigned char len[4];
    if (auto r = co_await read_exact(asio::buffer(len), timer); !r) co_return std::unexpected(r.error());
    // The length is big-endian and counts the code byte: 00 00 00 05 announces one code and four
    // bytes of payload.
    std::uint32_t n = std::uint32_t{len[0]} << 24 | std::uint32_t{len[1]} << 16 | std::uint32_t{len[2]} << 8 | len[3];
    // Checked before the buffer is allocated, so a filter cannot make the server reserve more than
    // kMaxFrame. Zero is refused because body[0] must exist.
    if (n < 1 || n > kMaxFrame) co_return std::unexpected(Unavailable::protocol(ProtoError::bad_length(n)));
    std::string body(n, '\0');
    if (auto r = co_await read_exact(asio::buffer(body), timer); !r) co_return std::unexpected(r.error());
    char code = body[0];
    body.erase(0, 1);
    co_return std::pair{code, std::move(body)};
  }

  enum class Answer { Continue, Skip };

  // The answer to one command: progress frames are skipped, a skip is
  // reported, anything else goes through the accumulator.
  asio::awaitable<std::expected<Answer, Ended>> reply_raw() {
    for (;;) {
      auto got = co_await read_frame();
      if (!got) co_return fail(got.error());
      auto& [code, payload] = *got;
      // A progress frame only buys time: the loop reads again with a fresh reply timeout.
      if (code == 'p') continue;
      // Skip is returned before decoding because it concerns the sender of the body, not the
      // verdict.
      if (code == 's') co_return Answer::Skip;
      auto decoded = decode_response(code, payload);
      if (!decoded) co_return fail(Unavailable::protocol(decoded.error()));
      // at_end is false here, so Continue yields no outcome and the next command may be sent.
      if (auto out = acc_.apply(std::move(*decoded), negotiated_, false)) co_return done(std::move(*out));
      co_return Answer::Continue;
    }
  }

  // Sends one command and waits for its answer. A Skip is treated like Continue, so body chunks,
  // where Skip matters, do not go through here.
  asio::awaitable<Step> command(char code, std::string_view payload) {
    if (auto s = co_await send(code, payload); !s) co_return fail(s.error());
    auto a = co_await reply_raw();
    if (!a) co_return std::unexpected(std::move(a.error()));
    co_return Step{};
  }

  // The first byte names the command the macros belong to; name and value follow in turn for each
  // macro.
  static std::string macro_payload(char for_code,
                                   std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
    std::string payload(1, for_code);
    for (auto& [name, value] : list) {
      push_cstr(payload, name);
      push_cstr(payload, value);
    }
    return payload;
  }

  // True when the filter asked not to be sent this stage. The bits are meaningful only once
  // negotiation has filled negotiated_.
  bool skipped(std::uint32_t bit) const { return (negotiated_.protocol & bit) != 0; }

  asio::awaitable<Ended> steps(const MilterEnvelope& env, std::string_view message) {
    auto r = co_await steps_inner(env, message);
    // steps_inner has no successful return: it leaves through fail, done or a failed step, and its
    // last loop runs until one of these. A plain success return added there would make this
    // error() call invalid.
    co_return std::move(r.error());
  }

// A macro and not a function, because its co_return has to leave the coroutine that uses it.
#define MILTER_STEP(expr)                                      \
  do {                                                         \
    auto step_result_ = co_await (expr);                       \
    if (!step_result_) co_return std::move(step_result_);      \
  } while (0)

  asio::awaitable<Step> steps_inner(const MilterEnvelope& env, std::string_view message) {
    // 1. Negotiation.
    if (auto s = co_await send('O', optneg_payload(kVersion, kOfferedActions, OFFERED_PROTOCOL)); !s)
      co_return fail(s.error());
    {
      auto got = co_await read_frame();
      if (!got) co_return fail(got.error());
      // Nothing but an option answer is valid at this point; even a verdict counts as a broken
      // protocol.
      if (got->first != 'O')
        co_return fail(Unavailable::protocol(ProtoError::malformed("the filter answered OPTNEG with something else")));
      auto n = decode_optneg(got->second);
      if (!n) co_return fail(Unavailable::protocol(n.error()));
      // Must be stored before the first skipped() and before any answer reaches the accumulator,
      // since both read it.
      negotiated_ = *n;
    }
    // 2. Connection.
    if (!skipped(kNoConnect)) {
      // Macros go out before the command they describe, so the filter has them when it handles
      // that command.
      auto d = macro_payload('C', {{"j", env.hostname}, {"{daemon_name}", "mirvakd"}, {"i", env.queue_id}});
      // A macro frame gets no answer, hence send and not command; waiting for one would run into
      // the reply timeout.
      if (auto s = co_await send('D', d); !s) co_return fail(s.error());
      std::string payload;
      push_cstr(payload, "[unknown]");
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(std::string(env.client_addr), ec);
      // An address that does not parse does not stop the consultation: the family is sent as 'U',
      // with no address text after it.
      if (ec) {
        payload.push_back('U');
        payload.append(2, '\0');
      } else {
        payload.push_back(addr.is_v4() ? '4' : '6');
        // The two bytes after the family are the port, sent as zero.
        payload.append(2, '\0');
        push_cstr(payload, env.client_addr);
      }
      MILTER_STEP(command('C', payload));
    }
    // 3. HELO.
    if (!skipped(kNoHelo)) {
      std::string payload;
      push_cstr(payload, env.helo);
      MILTER_STEP(command('H', payload));
    }
    // 4. Sender.
    if (!skipped(kNoMail)) {
      // The payload is built by hand because the login and TLS macros are present only for
      // sessions that have them; a missing macro differs from an empty one.
      std::string d(1, 'M');
      auto pair = [&](std::string_view n, std::string_view v) {
        push_cstr(d, n);
        push_cstr(d, v);
      };
      pair("{mail_addr}", env.mail_from);
      if (env.auth_id) {
        pair("{auth_authen}", *env.auth_id);
        pair("{auth_type}", "PLAIN");
      }
      if (env.tls_version) {
        pair("{tls_version}", *env.tls_version);
        pair("{cipher}", env.tls_cipher);
      }
      if (auto s = co_await send('D', d); !s) co_return fail(s.error());
      std::string payload;
      // An empty sender, as bounces have, goes out as "<>".
      push_cstr(payload, fmt::format("<{}>", env.mail_from));
      MILTER_STEP(command('M', payload));
    }
    // 5. Recipients.
    if (!skipped(kNoRcpt)) {
      // Each recipient gets its own macros and its own answer. An answer that ends the
      // conversation does so for the whole message, and later recipients are not sent.
      for (auto rcpt : env.rcpts) {
        auto d = macro_payload('R', {{"{rcpt_addr}", rcpt}});
        if (auto s = co_await send('D', d); !s) co_return fail(s.error());
        std::string payload;
        push_cstr(payload, fmt::format("<{}>", rcpt));
        MILTER_STEP(command('R', payload));
      }
    }
    // 6. Data.
    if (!skipped(kNoData)) MILTER_STEP(command('T', {}));
    // 7. Header fields.
    auto split = split_headers(message);
    // The message is split even when headers are skipped, because the body step needs the other
    // half.
    if (!skipped(kNoHeaders)) {
      for (auto& [name, value] : split.headers) {
        std::string payload;
        push_cstr(payload, name);
        push_cstr(payload, value);
        MILTER_STEP(command('L', payload));
      }
    }
    // 8. End of headers.
    if (!skipped(kNoEoh)) MILTER_STEP(command('N', {}));
    // 9. Body.
    if (!skipped(kNoBody)) {
      // Sent in pieces of at most kBodyChunk bytes: one byte more than that makes two frames, the
      // second holding a single byte. An empty body sends none.
      for (std::size_t at = 0; at < split.body.size(); at += kBodyChunk) {
        if (auto s = co_await send('B', split.body.substr(at, kBodyChunk)); !s) co_return fail(s.error());
        // reply_raw is called directly because command would hide a Skip.
        auto a = co_await reply_raw();
        if (!a) co_return std::unexpected(std::move(a.error()));
        // The filter has seen enough of the body. Only the remaining chunks are left out; the end
        // of the message is still sent.
        if (*a == Answer::Skip) break;
      }
    }
    // 10. End of message.
    if (auto s = co_await send('E', {}); !s) co_return fail(s.error());
    // Many frames may answer this one command. Two added headers followed by Continue go round
    // three times and end as an Accept carrying both. Progress and Skip frames give no outcome in
    // apply, so the loop reads on.
    for (;;) {
      auto got = co_await read_frame();
      if (!got) co_return fail(got.error());
      auto decoded = decode_response(got->first, got->second);
      if (!decoded) co_return fail(Unavailable::protocol(decoded.error()));
      if (auto out = acc_.apply(std::move(*decoded), negotiated_, true)) co_return done(std::move(*out));
    }
  }
#undef MILTER_STEP

  Stream& io_;
  const Milter& milter_;
  Clock::time_point deadline_;
  // Filled once by the option answer, then read to decide which stages to send and which requests
  // to honour.
  Negotiated negotiated_;
  Accumulator acc_;
};


}  // namespace

namespace {

asio::awaitable<Outcome> converse_unix(const Milter& m, const MilterEnvelope& envelope, std::string_view message,
                                       Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  // Connecting has its own limit but cannot outlast the consultation's deadline.
  asio::steady_timer timer(executor, std::min(deadline, Clock::now() + m.connect_timeout));
  auto result = co_await (
      socket.async_connect(asio::local::stream_protocol::endpoint(m.addr.where), asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return Outcome{Unavailable::timeout(), {}, {}};
  // The outer get picks the connect branch, the inner one its error code.
  if (std::get<0>(std::get<0>(result))) co_return Outcome{Unavailable::unreachable(), {}, {}};
  // The socket lives in this coroutine's frame, which stays until run() has finished with its
  // reference. The deadline is passed on unchanged, so time spent connecting is not given back.
  Conversation conversation(socket, m, deadline);
  co_return co_await conversation.run(envelope, message);
}

asio::awaitable<Outcome> converse_tcp(const Milter& m, const MilterEnvelope& envelope, std::string_view message,
                                      Clock::time_point deadline) {
  auto target = net::split_host_port(m.addr.where);
  // An address that cannot be split into host and port is reported as unreachable without trying
  // the network.
  if (!target) co_return Outcome{Unavailable::unreachable(), {}, {}};
  // Takes the smaller of the connect timeout and the time left: with 5 seconds allowed and 2
  // remaining, the limit is 2000 ms. A deadline already past gives zero, not a negative duration.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(m.connect_timeout, std::max<Clock::duration>(deadline - Clock::now(), {})));
  auto socket = co_await net::Connector::system()->connect(target->first, target->second, limit);
  if (!socket) {
    // Only a timeout keeps its own kind; the other connect errors become unreachable.
    bool timed_out = socket.error().kind == net::NetError::Kind::Timeout;
    co_return Outcome{timed_out ? Unavailable::timeout() : Unavailable::unreachable(), {}, {}};
  }
  boost::system::error_code ignored;
  // The exchange consists of small frames, often a macro frame and a command before one answer,
  // which Nagle's algorithm could hold back. Failing to set the option costs only speed, so the
  // error is ignored.
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  Conversation conversation(*socket, m, deadline);
  co_return co_await conversation.run(envelope, message);
}

}  // namespace

asio::awaitable<Outcome> Milter::converse(const MilterEnvelope& envelope, std::string_view message,
                                          Clock::time_point deadline) const {
  // This is no coroutine itself; it returns the inner one. The Milter, the envelope and the
  // message text are passed by reference or view, so they must stay alive until the result has
  // been awaited.
  if (addr.kind == FilterAddr::Kind::Unix) return converse_unix(*this, envelope, message, deadline);
  return converse_tcp(*this, envelope, message, deadline);
}

}  // namespace mirvak::milter
