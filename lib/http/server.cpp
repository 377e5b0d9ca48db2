#include "http/server_internal.hpp"

#include "http/framing.hpp"

#include "core/awaitable_ops.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/stream_pace.hpp"
#include "net/listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>

namespace mirvak::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using asio::use_awaitable;
constexpr auto server_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kTarget = "mirvak_http";

std::string BoundAddress::to_string() const {
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

ServerOptions ServerOptions::from_env(const core::env::Source& env, std::vector<std::string>* warnings) {
  ServerOptions o;
  auto read = [&](std::string_view name, std::uint64_t fallback, std::uint64_t low, std::uint64_t high) {
    auto text = core::env::get(env, name);
    if (!text) return fallback;
    auto v = core::env::parse_unsigned(*text, 64);
    if (v && *v >= low && *v <= high) return *v;
    if (warnings)
      warnings->push_back(fmt::format("{} is not a number from {} to {}; the default {} applies", name, low, high,
                                      fallback));
    return fallback;
  };
  using std::chrono::seconds;
  auto secs = [](std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count() / 1000); };
  o.header_timeout = seconds(read("MIRVAK_HTTP_HEADER_TIMEOUT_SECS", secs(o.header_timeout), 1, 3600));
  o.body_deadline = seconds(read("MIRVAK_HTTP_BODY_DEADLINE_SECS", secs(o.body_deadline), 1, 86400));
  o.body_min_rate = read("MIRVAK_HTTP_BODY_MIN_RATE", o.body_min_rate, 0, UINT32_MAX);
  o.write_timeout = seconds(read("MIRVAK_HTTP_WRITE_TIMEOUT_SECS", secs(o.write_timeout), 1, 3600));
  return o;
}

std::uint64_t Server::State::enter(std::shared_ptr<ConnControl> ctl) {
  std::lock_guard lock(mu);
  const auto id = next_id++;
  conns.emplace(id, std::move(ctl));
  return id;
}

void Server::State::leave(std::uint64_t id) {
  std::lock_guard lock(mu);
  conns.erase(id);
}

namespace {

bool is_timeout(const boost::system::error_code& ec) { return ec == beast::error::timeout; }

// ---- HTTP/1.1 --------------------------------------------------------------

template <class Stream>
PlainStream& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

// A read that waits for a silent client asks for this much; once bytes are
// there, for as many as have arrived, up to kReadMax. (A readiness wait that
// holds no buffer at all would miss bytes whose arrival was signalled before
// it began.)
constexpr std::size_t kWaitRead = 512;
constexpr std::size_t kReadMax = 64u << 10;

// Bytes the kernel holds for the socket right now (0 when it cannot tell).
std::size_t readable_now(PlainStream& stream) {
  boost::system::error_code ec;
  const std::size_t n = stream.socket().available(ec);
  return ec ? 0 : n;
}

// A read buffer of the connection is given back while the connection waits
// for its client; it is kept while it holds bytes not parsed yet.
void release_idle(beast::flat_buffer& buffer) {
  if (buffer.size() == 0 && buffer.capacity() > kWaitRead) buffer.shrink_to_fit();
}
// A TLS record carries at most 16 KiB.
constexpr std::size_t kTlsPiece = 16u << 10;

// The body of the request being served, read from the connection on demand.
// Nothing is reserved on the client's word: a piece is sized by the bytes
// that have arrived, and while the client is silent the body holds a small
// one. The time spent waiting for the client is counted against the
// body's budget.
template <class Stream>
class H1Body final : public BodyReader {
 public:
  H1Body(Stream& stream, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& options, bool expect_continue)
      : stream_(&stream), buffer_(&buffer), parser_(&parser), options_(options), expect_continue_(expect_continue) {}

  asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t max) override {
    if (!stream_) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request has ended"});
    if (broken_) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the body could not be read"});
    if (parser_->is_done()) co_return std::string();
    if (max == 0) max = 1;
    if (expect_continue_ && !continued_) {
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest(*stream_).expires_after(options_.write_timeout);
      auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue), server_tuple_awaitable);
      if (ec) co_return fail(BodyError::Kind::Io, ec.message());
    }
    // The bytes are parsed into a scratch of this call only (a chunk header
    // alone gives none), then handed out at the size that came.
    std::unique_ptr<char[]> scratch;
    std::size_t scratch_size = 0;
    while (!parser_->is_done()) {
      if (budget_.left() <= Clock::duration::zero()) co_return fail_slow("the body arrived too slowly");
      std::size_t size = std::min(max, kTlsPiece);
      if constexpr (std::is_same_v<Stream, PlainStream>) {
        // A piece as large as what has arrived; a small one while nothing has.
        const std::size_t arrived = readable_now(*stream_);
        if (arrived == 0)
          release_idle(*buffer_);
        else
          buffer_->reserve(buffer_->size() + std::clamp(arrived, kWaitRead, kReadMax));
        size = std::min(max, std::max(buffer_->size() + arrived, kWaitRead));
      }
      if (size > scratch_size) {
        scratch = std::make_unique_for_overwrite<char[]>(size);
        scratch_size = size;
      }
      auto& body = parser_->get().body();
      body.data = scratch.get();
      body.size = size;
      const auto reading = Clock::now();
      lowest(*stream_).expires_at(reading + budget_.next_wait());
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, *buffer_, *parser_, server_tuple_awaitable);
      budget_.waited(Clock::now() - reading);
      const std::size_t got = size - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return fail_read(ec);
      if (got > 0) {
        budget_.received(got);
        co_return std::string(scratch.get(), got);
      }
    }
    co_return std::string();
  }

  std::optional<std::uint64_t> announced_length() const override {
    if (!parser_) return std::nullopt;
    auto n = parser_->content_length();
    if (n) return *n;
    return std::nullopt;
  }

  // The parser refuses a chunk that would take the body past the limit.
  void limit(std::uint64_t bytes) override {
    if (parser_ && !parser_->is_done()) parser_->body_limit(bytes >= budget_.bytes() ? bytes - budget_.bytes() : 0);
  }

  // True when body bytes are at hand without waiting for the client.
  bool at_hand() {
    if (!stream_ || broken_) return false;
    if (buffer_->size() > 0) return true;
    boost::system::error_code ec;
    return lowest(*stream_).socket().available(ec) > 0 && !ec;
  }

  bool continue_sent() const { return continued_; }
  bool broken() const { return broken_; }
  void detach() { stream_ = nullptr; }

 private:
  std::unexpected<BodyError> fail(BodyError::Kind kind, std::string message) {
    broken_ = true;
    return std::unexpected(BodyError{kind, std::move(message)});
  }

  // A client too slow with its body is disconnected, as a stalled one is.
  std::unexpected<BodyError> fail_slow(std::string message) {
    lowest(*stream_).close();
    return fail(BodyError::Kind::Timeout, std::move(message));
  }

  std::unexpected<BodyError> fail_read(const boost::system::error_code& ec) {
    if (is_timeout(ec))
      return fail_slow(budget_.left() <= Clock::duration::zero() ? "the body arrived too slowly"
                                                                  : "timed out reading the body");
    if (ec == bhttp::error::body_limit) return fail(BodyError::Kind::TooLarge, "length limit exceeded");
    return fail(BodyError::Kind::Io, ec.message());
  }

  Stream* stream_;
  beast::flat_buffer* buffer_;
  Parser* parser_;
  const ServerOptions& options_;
  bool expect_continue_;
  bool continued_ = false;
  bool broken_ = false;
  BodyBudget budget_{options_};
};

// The request target and Host per RFC 9112 3.2 and 3.2.2: more than one
// Host field is refused; an absolute-form target ("http://host/path") is
// served as its origin form, with the target's authority as the Host (the
// received Host is then ignored). 0 when the request may go on, else the
// status to refuse with.
unsigned target_refusal(const Parser::value_type& head, Request& request) {
  if (head.count(bhttp::field::host) > 1) return 400;
  std::string_view target = request.target;
  std::size_t scheme = 0;
  if (target.size() >= 7 && iequals(target.substr(0, 7), "http://"))
    scheme = 7;
  else if (target.size() >= 8 && iequals(target.substr(0, 8), "https://"))
    scheme = 8;
  else
    return 0;
  std::string_view rest = target.substr(scheme);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return 400;
  for (unsigned char c : authority)
    if (c <= 0x20 || c >= 0x7f) return 400;
  std::string origin = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (origin.front() == '?') origin.insert(origin.begin(), '/');
  if (origin.front() == '#') origin = "/";
  if (auto hash = origin.find('#'); hash != std::string::npos) origin.resize(hash);
  std::string host(authority);
  request.target = std::move(origin);
  request.headers.set("Host", std::move(host));
  return 0;
}

bool status_has_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

std::string hex_size(std::size_t n) { return fmt::format("{:x}", n); }

// Writes the status line and header fields.
std::string serialize_head(const Response& r, bool keep_alive, bool chunked, std::optional<std::uint64_t> length) {
  std::string out;
  out.reserve(256);
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
  for (const auto& [name, value] : r.headers) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection"))
      continue;
    if (!safe_header_name(name) || !safe_header_value(value)) {
      MIRVAK_WARN(kTarget, "http response header dropped: not valid on the wire", {"name", name});
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (!r.headers.contains("date")) {
    out += "date: ";
    out += http_date();
    out += "\r\n";
  }
  if (length) fmt::format_to(std::back_inserter(out), "content-length: {}\r\n", *length);
  if (chunked) out += "transfer-encoding: chunked\r\n";
  if (!keep_alive) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

// Asio's own completion conditions hand the socket at most 64 KiB per write
// call, and every call that completes goes back through the scheduler: a
// large body went out in hundreds of small sends, each a thread hand-off.
// This one offers the socket as much as it may take at once.
struct TransferLarge {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const { return ec ? 0 : kMaxWriteSize; }
  static constexpr std::size_t kMaxWriteSize = std::size_t{16} << 20;
};

// The octets written to the connection's socket that the peer has not
// taken yet (its send queue); none when that cannot be read.
std::optional<std::size_t> send_queue(tcp::socket& socket) {
  int n = 0;
  if (::ioctl(socket.native_handle(), TIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

// A response written to a client that took nothing of it for the write
// time-out: counted, and logged once a minute at most.
void note_stalled(tcp::socket& socket, const ServerOptions& options) {
  static core::RefusalNote note(&core::metrics::HTTP_SEND_STALLED, std::chrono::seconds(60));
  if (auto cut = note.note()) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    MIRVAK_INFO(kTarget, "http response cut off: the client took nothing of it for the write time-out",
                {"peer", ec ? std::string("-") : peer.address().to_string()},
                {"write_timeout_secs", static_cast<std::uint64_t>(options.write_timeout.count() / 1000)},
                {"queued", send_queue(socket).value_or(0)}, {"not_logged", *cut - 1});
  }
}

// The time-out of a write to a client: the write ends once write_timeout
// has passed without progress, progress being octets the socket took of
// it or octets the peer took of the send queue (the kernel hands a writer
// room only once a good part of a long queue has gone, which a slow reader
// may take longer than the time-out to free). What the client takes,
// however slowly, keeps the write going. Lives on the connection's strand;
// the write marks it done (and cancels it) when it ends.
class WriteStall : public std::enable_shared_from_this<WriteStall> {
 public:
  WriteStall(const asio::any_io_executor& ex, tcp::socket& socket, std::chrono::milliseconds limit)
      : timer_(ex), socket_(&socket), limit_(limit) {}
  void start() {
    progress_ = Clock::now();
    queued_ = send_queue(*socket_);
    wait(progress_ + limit_);
  }
  void progress() { progress_ = Clock::now(); }
  // The write has ended: the socket is not touched again.
  void done() {
    done_ = true;
    timer_.cancel();
  }
  bool stalled() const { return stalled_; }

 private:
  void wait(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->done_) return;
      const auto now = Clock::now();
      const auto queued = send_queue(*self->socket_);
      if (queued && self->queued_ && *queued < *self->queued_) self->progress_ = now;
      self->queued_ = queued;
      if (self->progress_ + self->limit_ > now) {
        self->wait(self->progress_ + self->limit_);
        return;
      }
      self->stalled_ = true;
      boost::system::error_code ignored;
      self->socket_->cancel(ignored);
    });
  }
  asio::steady_timer timer_;
  tcp::socket* socket_;
  std::chrono::milliseconds limit_;
  Clock::time_point progress_{};
  std::optional<std::size_t> queued_;
  bool done_ = false;
  bool stalled_ = false;
};

// A completion condition that offers the socket as much as TransferLarge
// and tells the write's stall watch of each piece taken.
struct TransferWatched {
  WriteStall* stall;
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    stall->progress();
    return ec ? 0 : TransferLarge::kMaxWriteSize;
  }
};

// The buffers in one gathered write, without copying them together (over
// TLS one after the other), under the write time-out of WriteStall. What
// a plain socket takes at once is written without a timer.
template <class Stream, class Buffers>
asio::awaitable<bool> write_buffers(Stream& stream, const ServerOptions& options, const Buffers& buffers) {
  tcp::socket& socket = lowest(stream).socket();
  lowest(stream).expires_never();
  std::vector<asio::const_buffer> rest;
  const Buffers* whole = &buffers;
  bool from_rest = false;
  if constexpr (!std::is_same_v<Stream, TlsStream>) {
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    std::size_t done = 0;
    if (!ec) {
      while (done < total) {
        rest.clear();
        std::size_t skip = done;
        for (const auto& b : buffers) {
          if (skip >= b.size()) {
            skip -= b.size();
            continue;
          }
          rest.push_back(asio::const_buffer(b) + skip);
          skip = 0;
        }
        const std::size_t n = socket.write_some(rest, ec);
        if (ec || n == 0) break;
        done += n;
      }
      if (done == total) co_return true;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    }
    if (done > 0) from_rest = true;
  }
  auto stall = std::make_shared<WriteStall>(co_await asio::this_coro::executor, socket, options.write_timeout);
  stall->start();
  bool fine = true;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // One piece at a time: Beast's TLS stream, handed a sequence of several
    // buffers, reports bytes as written that never reach the peer (a body
    // beyond one record after a head arrived as nothing at all).
    for (const auto& b : *whole) {
      if (b.size() == 0) continue;
      auto [ec, n] = co_await asio::async_write(stream, b, TransferWatched{stall.get()}, server_tuple_awaitable);
      if (ec) {
        fine = false;
        break;
      }
    }
  } else {
    boost::system::error_code ec;
    if (from_rest)
      std::tie(ec, std::ignore) =
          co_await asio::async_write(socket, rest, TransferWatched{stall.get()}, server_tuple_awaitable);
    else
      std::tie(ec, std::ignore) =
          co_await asio::async_write(socket, *whole, TransferWatched{stall.get()}, server_tuple_awaitable);
    fine = !ec;
  }
  stall->done();
  if (stall->stalled()) note_stalled(socket, options);
  co_return fine;
}

// The pieces in one gathered write.
template <class Stream, class... Pieces>
asio::awaitable<bool> write_all(Stream& stream, const ServerOptions& options, const Pieces&... pieces) {
  const std::array<asio::const_buffer, sizeof...(Pieces)> buffers{asio::buffer(std::string_view(pieces))...};
  co_return co_await write_buffers(stream, options, buffers);
}

// The head, the body and the body's further pieces in one gathered write.
template <class Stream>
asio::awaitable<bool> write_with_more(Stream& stream, const ServerOptions& options, std::string_view head,
                                      const Response& response) {
  if (response.body_more.empty()) co_return co_await write_all(stream, options, head, response.body);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(response.body_more.size() + 2);
  buffers.push_back(asio::buffer(head));
  buffers.push_back(asio::buffer(response.body));
  for (const auto& piece : response.body_more) buffers.push_back(asio::buffer(piece));
  co_return co_await write_buffers(stream, options, buffers);
}

// ---- Streamed bodies -------------------------------------------------------

// The source's next piece (none: the body has ended), or false when the
// source failed: logged here, and the body is cut.
template <class Piece, class Next>
asio::awaitable<std::pair<bool, std::optional<Piece>>> fetch_piece(Next next) {
  try {
    co_return std::pair<bool, std::optional<Piece>>{true, co_await next()};
  } catch (const std::exception& e) {
    MIRVAK_WARN(kTarget, "http response body failed", {"error", std::string(e.what())});
  }
  co_return std::pair<bool, std::optional<Piece>>{false, std::nullopt};
}

asio::awaitable<std::pair<bool, std::optional<std::string>>> fetch_bytes(BodySource& source) {
  return fetch_piece<std::string>([&source] { return source.next(); });
}

asio::awaitable<std::pair<bool, std::optional<FilePiece>>> fetch_range(BodySource& source) {
  return fetch_piece<FilePiece>([&source] { return source.next_file_piece(); });
}

// A range of a file handed to the kernel for the socket, waiting (up to the
// write time-out each time) whenever the socket is full. The sources read
// (and check) a range before they hand it out, so its pages are in the
// page cache and sendfile does not wait for the disk.
asio::awaitable<bool> send_file_piece(PlainStream& stream, const ServerOptions& options, FilePiece piece) {
  using namespace mirvak::core::awaitable_ops;
  tcp::socket& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = static_cast<off_t>(piece.offset);
  std::size_t left = piece.length;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The write time-out counts from the last progress: octets sendfile
  // handed to the socket, or octets the peer took of its send queue.
  auto progress = Clock::now();
  std::optional<std::size_t> queued;
  while (left > 0) {
    const ssize_t n = ::sendfile(socket.native_handle(), piece.fd, &offset, std::min(left, std::size_t{16} << 20));
    if (n > 0) {
      left -= static_cast<std::size_t>(n);
      progress = Clock::now();
      continue;
    }
    if (n == 0) co_return false;  // the file is shorter than the piece
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // A client that went away is no news; anything else is worth a line.
      if (errno != EPIPE && errno != ECONNRESET)
        MIRVAK_WARN(kTarget, "http response body failed: sendfile refused", {"error", std::string(std::strerror(errno))});
      co_return false;
    }
    const auto now = Clock::now();
    const auto shorter = send_queue(socket);
    if (shorter && queued && *shorter < *queued) progress = now;
    queued = shorter;
    if (progress + options.write_timeout <= now) {
      note_stalled(socket, options);
      co_return false;
    }
    // Woken when the socket has room, or to look at the queue again a
    // second (at most) later.
    timer.expires_at(std::min(progress + options.write_timeout, now + std::chrono::seconds(1)));
    auto waited = co_await (socket.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable)) ||
                            timer.async_wait(asio::as_tuple(use_awaitable)));
    if (waited.index() == 0 && std::get<0>(std::get<0>(waited))) co_return false;
  }
  co_return true;
}

// The head of a streamed answer. Before a body of file pieces on a plain
// connection, a head the socket takes at once is written there directly
// (the pieces go the same way, with sendfile), which spares the trip
// through the executor that an asynchronous write's completion takes
// before the first piece; what the socket does not take is written as
// any other head.
template <class Stream>
asio::awaitable<bool> write_head(Stream& stream, const ServerOptions& options, const std::string& head, bool file_body) {
  std::string_view left = head;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    if (file_body) {
      tcp::socket& socket = stream.socket();
      boost::system::error_code ec;
      socket.native_non_blocking(true, ec);
      if (!ec) {
        ssize_t n;
        do n = ::send(socket.native_handle(), left.data(), left.size(), MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
        if (left.empty()) co_return true;
      }
    }
  }
  co_return co_await write_all(stream, options, left);
}

// A body of the given length from the source, each piece fetched while the
// one before is being sent; sendfile for file pieces on a plain connection.
// The fetch is begun first: a send that completes without waiting (a
// sendfile into a socket with room, a write that the stream takes at once)
// runs to its end before the other branch starts, so a fetch begun second
// would wait for it and the two would not overlap.
// False when it could not be sent whole (the connection must then close).
template <class Stream>
asio::awaitable<bool> send_known_length(Stream& stream, const ServerOptions& options, BodySource& source,
                                        std::uint64_t length) {
  using namespace mirvak::core::awaitable_ops;
  std::uint64_t sent = 0;
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    if (source.file_pieces()) {
      auto [fine, piece] = co_await fetch_range(source);
      while (fine && piece) {
        const FilePiece current = *piece;
        if (current.length > length - sent) co_return false;
        sent += current.length;
        if (current.length == 0) {
          std::tie(fine, piece) = co_await fetch_range(source);
          continue;
        }
        auto [next, written] = co_await (fetch_range(source) && send_file_piece(stream, options, current));
        if (!written) co_return false;
        std::tie(fine, piece) = std::move(next);
      }
      co_return fine && sent == length;
    }
  }
  // Bytes: read as the client takes them (core::stream_paced).
  bool fine = true;
  auto read = [&](std::size_t most) -> asio::awaitable<std::optional<std::string>> {
    source.limit_pieces(most);
    auto [ok, piece] = co_await fetch_bytes(source);
    if (!ok || (piece && piece->size() > length - sent)) {
      fine = false;
      co_return std::nullopt;
    }
    if (piece) sent += piece->size();
    co_return std::move(piece);
  };
  // A coroutine of its own, so that the view lives in its frame while the
  // write runs.
  auto write = [&](std::string_view bytes) -> asio::awaitable<bool> {
    co_return co_await write_all(stream, options, bytes);
  };
  const bool written = co_await core::stream_paced(read, write, [&] { return send_queue(lowest(stream).socket()); });
  co_return written && fine && sent == length;
}

// Answers a refusal of the server itself and ends the connection.
template <class Stream>
asio::awaitable<void> refuse(Stream& stream, const ServerOptions& options, unsigned status) {
  Response r(status);
  auto head = serialize_head(r, false, false, 0);
  co_await write_all(stream, options, head);
}

template <class Stream>
asio::awaitable<void> shut(Stream& stream) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    lowest(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(server_tuple_awaitable);
  }
  boost::system::error_code ec;
  lowest(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
  lowest(stream).close();
}

// After an answer that left the request's body unread: stops sending and
// reads away what the client still sends (at most 64 KiB, for at most a
// second), so that closing does not reset the answer away before the
// client has read it.
template <class Stream>
asio::awaitable<void> linger_close(Stream& stream) {
  if constexpr (std::is_same_v<Stream, PlainStream>) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 1024> sink;
    for (std::size_t drained = 0; drained < (64u << 10);) {
      auto [ec, got] = co_await stream.async_read_some(asio::buffer(sink), server_tuple_awaitable);
      if (ec) break;
      drained += got;
    }
  }
}

template <class Stream>
asio::awaitable<void> serve_http1_impl(Server::State& state, Stream& stream, ConnControl& ctl,
                                       std::shared_ptr<const ConnectionInfo> info) {
  const ServerOptions& options = state.options;
  beast::flat_buffer buffer;
  bool first = true;
  ctl.on_drain = [&ctl, &stream] {
    if (!ctl.busy) lowest(stream).close();
  };
  ctl.on_close = [&stream] { lowest(stream).close(); };
  // The first request's header section is due within header_timeout of
  // the accept; a later one's within header_timeout of its first byte.
  auto header_deadline = Clock::now() + options.header_timeout;
  bool linger = false;  // the last answer left a body unread
  for (;;) {
    if (state.draining) break;
    // Wait for the first byte of the next request within the idle time,
    // holding a small read buffer meanwhile.
    if (buffer.size() == 0) {
      const bool unauth_idle = !ctl.authenticated() && options.unauth_idle_timeout.count() != 0 &&
                               options.unauth_idle_timeout < options.idle_timeout;
      const auto idle = unauth_idle ? options.unauth_idle_timeout : options.idle_timeout;
      const auto wait_deadline = first ? header_deadline : Clock::now() + idle;
      std::size_t want = 4096;
      if constexpr (std::is_same_v<Stream, PlainStream>) {
        const std::size_t arrived = readable_now(stream);
        if (arrived == 0) release_idle(buffer);
        want = std::clamp(arrived, kWaitRead, kReadMax);
      }
      lowest(stream).expires_at(wait_deadline);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), server_tuple_awaitable);
      if (ec) {
        // A connection without an authenticated request that kept silent
        // past its shorter keep-alive.
        if (!first && unauth_idle && is_timeout(ec)) {
          static core::RefusalNote note(&core::metrics::HTTP_UNAUTH_IDLE_CLOSED, std::chrono::seconds(60));
          if (auto closed = note.note())
            MIRVAK_INFO(kTarget,
                        "http connections closed: idle without an authenticated request past "
                        "MIRVAK_HTTP_UNAUTH_IDLE_SECS",
                        {"idle_secs", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                      options.unauth_idle_timeout)
                                                                      .count())},
                        {"closed", *closed});
        }
        break;
      }
      buffer.commit(n);
    }
    if (!first) header_deadline = Clock::now() + options.header_timeout;
    first = false;
    ctl.busy = true;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    lowest(stream).expires_at(header_deadline);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, server_tuple_awaitable);
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await refuse(stream, options, 431);
      } else if (!is_timeout(hec) && hec != bhttp::error::end_of_stream && hec != asio::error::eof &&
                 hec != asio::error::operation_aborted && hec != asio::error::connection_reset &&
                 hec != asio::ssl::error::stream_truncated) {
        co_await refuse(stream, options, 400);
      }
      break;
    }
    const auto& head = parser.get();
    if (std::distance(head.begin(), head.end()) > static_cast<std::ptrdiff_t>(options.max_header_count)) {
      co_await refuse(stream, options, 431);
      break;
    }
    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.version = head.version() < 11 ? Version::Http10 : Version::Http11;
    for (const auto& f : head) request.headers.add(std::string(f.name_string()), std::string(f.value()));
    if (const auto length = parser.content_length()) merge_content_lengths(request.headers, *length);
    if (const unsigned status = framing_refusal(request.headers, request.version)) {
      co_await refuse(stream, options, status);
      linger = true;  // its body is unread
      break;
    }
    if (const unsigned status = target_refusal(head, request)) {
      co_await refuse(stream, options, status);
      linger = true;
      break;
    }
    request.connection = info;
    request.principal = ctl.principal;
    bool expect_continue = false;
    if (auto e = request.headers.get("expect"); e && iequals(*e, "100-continue") && head.version() >= 11)
      expect_continue = true;
    auto body = std::make_shared<H1Body<Stream>>(stream, buffer, parser, options, expect_continue);
    request.set_body_reader(body);
    const bool head_only = request.method == "HEAD";

    // The handler runs as a task of its own that a forced close cancels.
    asio::cancellation_signal cancel;
    ctl.on_close = [&stream, &cancel] {
      cancel.emit(asio::cancellation_type::all);
      lowest(stream).close();
    };
    const std::uint64_t refusals = ctl.principal ? ctl.principal->refusals() : 0;
    Response response = co_await asio::co_spawn(
        co_await asio::this_coro::executor, dispatch(state.router, request),
        asio::bind_cancellation_slot(cancel.slot(), use_awaitable));
    ctl.on_close = [&stream] { lowest(stream).close(); };
    // Its tenant held its share of the connections: closed after the answer.
    const bool refused = ctl.principal && ctl.principal->refusals() != refusals;

    // The rest of an unread body: read away what is small and has arrived,
    // else the connection cannot carry another request. The answer does not
    // wait for a body still on its way: it goes out, and the connection
    // closes once the client has had a moment to read it.
    bool keep_alive = head.keep_alive() && !state.draining && !refused && (ctl.authenticated() || !ctl.in_reserve);
    if (head.keep_alive() && !state.draining && !refused && !ctl.authenticated() && ctl.in_reserve) {
      // Taken from the part of the cap kept for logins, and this request
      // was not authenticated: closed after its answer.
      static core::RefusalNote note(&core::metrics::LOGIN_RESERVE_CLOSED_HTTP, std::chrono::seconds(60));
      if (auto closed = note.note())
        MIRVAK_INFO(kTarget,
                    "http connections closed: taken from the part of the cap kept for logins, they carried a request "
                    "that was not authenticated",
                    {"peer", info->peer()}, {"closed", *closed});
    }
    if (!parser.is_done()) {
      if (body->broken() || (expect_continue && !body->continue_sent())) {
        keep_alive = false;
      } else {
        std::size_t drained = 0;
        while (!parser.is_done() && drained <= (256u << 10) && body->at_hand()) {
          auto piece = co_await body->read(64u << 10);
          if (!piece || piece->empty()) break;
          drained += piece->size();
        }
        if (!parser.is_done()) {
          keep_alive = false;
          linger = !body->broken();
        }
      }
    }
    body->detach();

    if (response.status == 101 && response.upgrade) {
      if (head_only || request.method != "GET") {
        co_await refuse(stream, options, 400);
        break;
      }
      ctl.busy = true;
      co_await run_websocket(*response.upgrade, stream, parser.get().base(), buffer);
      co_return;
    }

    const bool send_body = !head_only && status_has_body(response.status);
    bool ok = true;
    if (response.stream && send_body) {
      std::optional<std::uint64_t> length;
      bool chunked = true;
      if (auto cl = response.headers.get("content-length")) {
        std::uint64_t n = 0;
        auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (e == std::errc() && p == cl->data() + cl->size()) {
          length = n;
          chunked = false;
        }
      }
      // An HTTP/1.0 client knows no chunks: a body of unknown length ends
      // with the connection.
      const bool until_close = chunked && head.version() < 11;
      if (until_close) {
        chunked = false;
        keep_alive = false;
      }
      ok = co_await write_head(stream, options, serialize_head(response, keep_alive, chunked, length),
                               !chunked && !until_close && response.stream->file_pieces());
      if (ok && until_close) {
        while (ok) {
          auto [fine, piece] = co_await fetch_bytes(*response.stream);
          if (!fine) ok = false;
          if (!fine || !piece) break;
          if (!piece->empty()) ok = co_await write_all(stream, options, *piece);
        }
      } else if (ok && !chunked) {
        ok = co_await send_known_length(stream, options, *response.stream, *length);
      } else {
        // Chunked (event streams among them): one piece at a time, since the
        // next may be long in coming. A forced close (the server's stop)
        // cancels the wait for it: the body ends with its connection rather
        // than at its next piece, which an event stream may be seconds from.
        bool ended = false;
        asio::cancellation_signal cancel_fetch;
        ctl.on_close = [&stream, &cancel_fetch] {
          cancel_fetch.emit(asio::cancellation_type::all);
          lowest(stream).close();
        };
        while (ok) {
          auto [fine, piece] =
              co_await asio::co_spawn(co_await asio::this_coro::executor, fetch_bytes(*response.stream),
                                      asio::bind_cancellation_slot(cancel_fetch.slot(), use_awaitable));
          if (!fine) ok = false;
          if (!fine || !piece) break;
          if (piece->empty()) continue;
          const std::string size_line = hex_size(piece->size()) + "\r\n";
          // The last piece goes out with the body's end.
          if (response.stream->ended()) {
            ok = co_await write_all(stream, options, size_line, *piece, std::string_view("\r\n0\r\n\r\n"));
            ended = true;
            break;
          }
          ok = co_await write_all(stream, options, size_line, *piece, std::string_view("\r\n"));
        }
        if (ok && !ended) ok = co_await write_all(stream, options, "0\r\n\r\n");
        if (response.stream->closes_connection()) keep_alive = false;
        ctl.on_close = [&stream] { lowest(stream).close(); };
      }
    } else {
      std::optional<std::uint64_t> length;
      if (status_has_body(response.status)) {
        length = response.body.size();
        for (const auto& piece : response.body_more) *length += piece.size();
      }
      if (response.stream && head_only) {
        length.reset();
        if (auto cl = response.headers.get("content-length")) {
          std::uint64_t n = 0;
          auto [p, e] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
          if (e == std::errc()) length = n;
        }
      }
      const std::string head = serialize_head(response, keep_alive, false, length);
      if (send_body) ok = co_await write_with_more(stream, options, head, response);
      else ok = co_await write_all(stream, options, head);
    }
    response.stream.reset();
    ctl.busy = false;
    if (!ok || !keep_alive) break;
  }
  if (linger) co_await linger_close(stream);
  co_await shut(stream);
}

// ---- Connections and listeners ------------------------------------------------

ConnectionInfo connection_info(const tcp::socket& socket) {
  ConnectionInfo info;
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (!ec) {
    info.peer_address = peer.address().to_string();
    info.peer_port = peer.port();
  }
  auto local = socket.local_endpoint(ec);
  if (!ec) {
    info.local_address = local.address().to_string();
    info.local_port = local.port();
  }
  return info;
}

std::optional<ClientCertificate> client_certificate(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return std::nullopt;
  ClientCertificate out;
  char* line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  if (line) {
    out.subject = line;
    OPENSSL_free(line);
  }
  char cn[256];
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  if (n > 0) out.common_name.assign(cn, static_cast<std::size_t>(n));
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        const auto* s = g->d.dNSName;
        out.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                   static_cast<std::size_t>(ASN1_STRING_length(s)));
      }
    }
    GENERAL_NAMES_free(names);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
      out.fingerprint_sha256.push_back(kHex[md[i] >> 4]);
      out.fingerprint_sha256.push_back(kHex[md[i] & 15]);
    }
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    out.pem.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  X509_free(cert);
  return out;
}

struct Leave {
  std::shared_ptr<Server::State> state;
  std::uint64_t id;
  std::shared_ptr<void> admitted;  // the admission's place, given back last
  ~Leave() {
    state->leave(id);
    state->open.fetch_sub(1);
  }
};

// The answers to a client the admission check refused: past the
// server-wide cap (or its address's), past its address's share of
// connections without an authenticated request.
constexpr std::string_view kCapRefusal =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 31\r\n"
    "retry-after: 5\r\nconnection: close\r\n\r\ntoo many connections, try later";
constexpr std::string_view kPendingRefusal =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 63\r\n"
    "retry-after: 5\r\nconnection: close\r\n\r\ntoo many connections not logged in from your address, try later";

// Answers a client the admission check refused, on a plain listener: 503
// with `answer`, then the connection is closed once the client has closed
// its side or a second has passed, so that what it sent meanwhile does not
// reset the answer away. Holds nothing but the socket.
asio::awaitable<void> refuse_admission(tcp::socket socket, std::string_view answer) {
  PlainStream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(5));
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), server_tuple_awaitable);
  if (!ec) co_await linger_close(stream);
  stream.close();
}

// A connection's places that it gives up once it has carried an
// authenticated request: among its address's connections without one,
// and in the part of the cap such connections may hold.
struct PendingPlaces {
  std::optional<core::ConnSlot> slot;
  std::optional<core::KeyedSlot> pending;
  void authenticated() {
    pending.reset();
    if (slot) slot->logged_in();
  }
};

asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> state, tcp::socket socket,
                                       std::shared_ptr<TlsConfig> tls, std::shared_ptr<void> admitted,
                                       std::weak_ptr<PendingPlaces> places) {
  auto ctl = std::make_shared<ConnControl>();
  ctl->strand = socket.get_executor();
  if (auto held = places.lock()) ctl->in_reserve = held->slot && held->slot->in_reserve();
  ctl->principal = std::make_shared<ServerPrincipal>(
      state->options.per_tenant,
      [places] {
        if (auto held = places.lock()) held->authenticated();
      },
      state->options.per_account);
  Leave leave{state, state->enter(ctl), std::move(admitted)};
  // The tenant's place goes back when the connection ends, before its other
  // places (a request's task still running keeps the object, not the place).
  struct Release {
    ServerPrincipal& principal;
    ~Release() { principal.release(); }
  } release{*ctl->principal};
  auto info = std::make_shared<ConnectionInfo>(connection_info(socket));
  socket.set_option(tcp::no_delay(true));
  try {
    if (!tls) {
      PlainStream stream(std::move(socket));
      ctl->on_drain = ctl->on_close = [&stream] { stream.close(); };
      co_await serve_http1(*state, stream, *ctl, info);
      ctl->on_drain = ctl->on_close = nullptr;
      co_return;
    }
    auto context = tls->context();
    TlsStream stream(std::move(socket), *context);
    ctl->on_drain = ctl->on_close = [&stream] { beast::get_lowest_layer(stream).close(); };
    beast::get_lowest_layer(stream).expires_after(state->options.handshake_timeout);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, server_tuple_awaitable);
    if (ec) {
      MIRVAK_DEBUG(kTarget, "http tls handshake refused", {"peer", info->peer()}, {"error", ec.message()});
      beast::get_lowest_layer(stream).close();
      ctl->on_drain = ctl->on_close = nullptr;
      co_return;
    }
    info->tls = true;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
    if (alpn) info->alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    info->client_certificate = client_certificate(stream.native_handle());
    std::shared_ptr<const ConnectionInfo> shared = info;
    if (info->alpn == "h2")
      co_await serve_http2(*state, stream, *ctl, shared);
    else
      co_await serve_http1(*state, stream, *ctl, shared);
    ctl->on_drain = ctl->on_close = nullptr;
  } catch (const std::exception& e) {
    ctl->on_drain = ctl->on_close = nullptr;
    MIRVAK_DEBUG(kTarget, "http connection ended", {"peer", info->peer()}, {"error", std::string(e.what())});
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> state, std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<TlsConfig> tls) {
  // Each limit's refusals are counted and logged once in a while, not once
  // each.
  core::RefusalNote cap_note(&core::metrics::CONN_CAP_REFUSED_HTTP);
  core::RefusalNote address_note(&core::metrics::ADDR_CAP_REFUSED_HTTP);
  core::RefusalNote pending_note(&core::metrics::PENDING_ADDR_CAP_REFUSED_HTTP);
  auto refuse = [&](auto& socket, std::string_view answer = kCapRefusal) {
    if (tls) {
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      auto ex = socket.get_executor();
      asio::co_spawn(ex, refuse_admission(std::move(socket), answer), asio::detached);
    }
  };
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(state->executor), server_tuple_awaitable);
    if (state->draining || !acceptor->is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      MIRVAK_ERROR(kTarget, "http accept failed", {"error", ec.message()});
      // Out of descriptors and the like: give the system a moment.
      asio::steady_timer pause(state->executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(server_tuple_awaitable);
      continue;
    }
    std::optional<core::ConnSlot> slot;
    if (state->options.conn_cap) slot = state->options.conn_cap->try_take();
    if (state->open.load() >= state->options.max_connections || (state->options.conn_cap && !slot)) {
      if (auto refused = cap_note.note())
        MIRVAK_WARN(kTarget, "http connections refused: the server-wide connection cap is reached; clients are told to try later",
                    {"max", state->options.conn_cap ? state->options.conn_cap->max() : state->options.max_connections},
                    {"refused", *refused});
      refuse(socket);
      continue;
    }
    std::optional<core::KeyedSlot> address_slot;
    if (state->options.per_address && state->options.per_address->max() != 0) {
      boost::system::error_code pec;
      const auto peer = socket.remote_endpoint(pec);
      if (!pec) {
        auto a = peer.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        address_slot = state->options.per_address->try_take(a.to_string());
        if (!address_slot) {
          if (auto refused = address_note.note())
            MIRVAK_INFO(kTarget, "http connections refused: a client address is at its cap; it is told to try later",
                        {"peer", a.to_string()}, {"max_per_address", state->options.per_address->max()},
                        {"refused", *refused});
          refuse(socket);
          continue;
        }
      }
    }
    std::optional<core::KeyedSlot> pending_slot;
    if (state->options.pending_per_address && state->options.pending_per_address->max() != 0) {
      boost::system::error_code pec;
      const auto peer = socket.remote_endpoint(pec);
      if (!pec) {
        auto a = peer.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
        pending_slot = state->options.pending_per_address->try_take(a.to_string());
        if (!pending_slot) {
          if (auto refused = pending_note.note())
            MIRVAK_INFO(kTarget,
                        "http connections refused: a client address holds its share of connections without an "
                        "authenticated request; it is told to try later",
                        {"peer", a.to_string()}, {"max_per_address", state->options.pending_per_address->max()},
                        {"refused", *refused});
          refuse(socket, kPendingRefusal);
          continue;
        }
      }
    }
    std::shared_ptr<void> admitted;
    if (state->admit) {
      boost::system::error_code pec;
      const auto peer = socket.remote_endpoint(pec);
      if (pec) {
        socket.close(pec);
        continue;
      }
      auto verdict = state->admit(peer.address().to_string());
      if (!verdict) {
        ConnectionInfo who;
        who.peer_address = peer.address().to_string();
        who.peer_port = peer.port();
        if (auto refused = address_note.note())
          MIRVAK_INFO(kTarget, "http connections refused by limiter", {"peer", who.peer()},
                      {"refusal", verdict.error()}, {"refused", *refused});
        refuse(socket);
        continue;
      }
      admitted = std::move(*verdict);
    }
    // The cap's place lives as long as the connection, beside the limiter's.
    auto places = std::make_shared<PendingPlaces>();
    places->slot = std::move(slot);
    places->pending = std::move(pending_slot);
    admitted = std::make_shared<std::pair<std::shared_ptr<PendingPlaces>, std::shared_ptr<void>>>(places,
                                                                                                  std::move(admitted));
    if (address_slot)
      admitted = std::make_shared<std::pair<core::KeyedSlot, std::shared_ptr<void>>>(std::move(*address_slot),
                                                                                     std::move(admitted));
    state->open.fetch_add(1);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(state, std::move(socket), tls, std::move(admitted), places),
                   asio::detached);
  }
}

std::expected<BoundAddress, std::string> bind_and_accept(const std::shared_ptr<Server::State>& state,
                                                         std::string_view address, std::shared_ptr<TlsConfig> tls) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("listen address needs a port: " + std::string(address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(state->executor);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(std::string(address) + ": " + ec.message());
  if (results.empty()) return std::unexpected(std::string(address) + ": could not resolve to any address");
  std::string last_error;
  for (const auto& entry : results) {
    auto acceptor = std::make_shared<tcp::acceptor>(state->executor);
    ec = net::open_listener(*acceptor, entry.endpoint());
    if (ec) {
      last_error = ec.message();
      continue;
    }
    auto local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(std::string(address) + ": " + ec.message());
    {
      std::lock_guard lock(state->mu);
      state->acceptors.push_back(acceptor);
    }
    asio::co_spawn(state->executor, accept_loop(state, acceptor, std::move(tls)), asio::detached);
    return BoundAddress{local.address().to_string(), local.port()};
  }
  return std::unexpected(std::string(address) + ": " + last_error);
}

}  // namespace

asio::awaitable<void> serve_http1(Server::State& state, PlainStream& stream, ConnControl& ctl,
                                  std::shared_ptr<const ConnectionInfo> info) {
  return serve_http1_impl(state, stream, ctl, std::move(info));
}

asio::awaitable<void> serve_http1(Server::State& state, TlsStream& stream, ConnControl& ctl,
                                  std::shared_ptr<const ConnectionInfo> info) {
  return serve_http1_impl(state, stream, ctl, std::move(info));
}

namespace {

// HTTP/2's bytes: the TLS stream, without its own expiry (the connection
// keeps its idle and write time-outs itself).
class TlsH2Transport final : public H2Transport {
 public:
  explicit TlsH2Transport(TlsStream& stream) : stream_(stream) { beast::get_lowest_layer(stream_).expires_never(); }
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await stream_.async_read_some(buf, server_tuple_awaitable);
    co_return std::pair{ec, n};
  }
  asio::awaitable<boost::system::error_code> write(asio::const_buffer data) override {
    auto [ec, n] = co_await asio::async_write(stream_, data, server_tuple_awaitable);
    co_return ec;
  }
  void close() noexcept override {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
  }
  std::optional<std::size_t> queued() override { return send_queue(beast::get_lowest_layer(stream_).socket()); }

 private:
  TlsStream& stream_;
};

}  // namespace

asio::awaitable<void> serve_http2(Server::State& state, TlsStream& stream, ConnControl& ctl,
                                  std::shared_ptr<const ConnectionInfo> info) {
  TlsH2Transport transport(stream);
  co_await serve_http2(state.router, state.options, transport, ctl, std::move(info));
}

Server::Server(asio::any_io_executor executor, Router router, ServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->router = std::move(router);
  state_->options = options;
}

Server::~Server() {
  state_->draining = true;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<ConnControl>> conns;
  {
    std::lock_guard lock(state_->mu);
    acceptors.swap(state_->acceptors);
    for (auto& [id, c] : state_->conns) conns.push_back(c);
  }
  for (auto& a : acceptors) asio::post(a->get_executor(), [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  for (auto& c : conns)
    asio::post(c->strand, [c] {
      if (c->on_close) c->on_close();
    });
}

Server& Server::with_admission(Admission admit) {
  state_->admit = std::move(admit);
  return *this;
}

std::expected<BoundAddress, std::string> Server::listen(std::string_view address) {
  return bind_and_accept(state_, address, nullptr);
}

std::expected<BoundAddress, std::string> Server::listen_tls(std::string_view address, std::shared_ptr<TlsConfig> tls) {
  if (!tls) return std::unexpected(std::string("listen_tls needs a TLS configuration"));
  return bind_and_accept(state_, address, std::move(tls));
}

std::size_t Server::connections() const { return state_->open.load(); }

asio::awaitable<void> Server::shutdown(std::chrono::milliseconds grace) {
  auto state = state_;
  state->draining = true;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<ConnControl>> conns;
  {
    std::lock_guard lock(state->mu);
    acceptors.swap(state->acceptors);
    for (auto& [id, c] : state->conns) conns.push_back(c);
  }
  for (auto& a : acceptors) {
    boost::system::error_code ec;
    a->close(ec);
  }
  for (auto& c : conns)
    asio::post(c->strand, [c] {
      if (c->on_drain) c->on_drain();
    });
  const auto deadline = std::chrono::steady_clock::now() + grace;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool forced = false;
  while (state->open.load() > 0) {
    // A handler that ignores cancellation is not waited for past this.
    if (forced && std::chrono::steady_clock::now() >= deadline + std::chrono::seconds(1)) break;
    if (!forced && std::chrono::steady_clock::now() >= deadline) {
      forced = true;
      std::vector<std::shared_ptr<ConnControl>> left;
      {
        std::lock_guard lock(state->mu);
        for (auto& [id, c] : state->conns) left.push_back(c);
      }
      for (auto& c : left)
        asio::post(c->strand, [c] {
          if (c->on_close) c->on_close();
        });
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(server_tuple_awaitable);
  }
}

}  // namespace mirvak::http
