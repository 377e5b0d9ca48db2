// HTTP/2 on nghttp2: one session per connection, one task per stream
// running the same router as HTTP/1.1. The bytes come and go through an
// H2Transport (the server's TLS stream).
//
// Everything of a connection runs on its strand: the reader (bytes in,
// nghttp2_session_mem_recv), the writer (nghttp2_session_mem_send, bytes
// out), the stream tasks and nghttp2's callbacks, so the session needs no
// lock. Request bodies are flow-controlled: the window opens as the handler
// reads, so a client cannot push more than the window ahead of a handler.
// Response bodies are pulled from the handler's BodySource as the peer's
// window allows, with at most kOutHighWater bytes buffered per stream.
#include "http/h2.hpp"

#include "core/admission.hpp"
#include "core/awaitable_ops.hpp"
#include "core/text.hpp"
#include "http/dispatch.hpp"

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "core/stream_pace.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>

namespace mirvak::http {

std::optional<ConnectionPrincipal::Refusal> ServerPrincipal::admit(const std::string& tenant,
                                                                  const std::string& account) {
  std::lock_guard lock(mu_);
  if (ended_) return std::nullopt;  // a task that outlived its connection: nothing to hold
  if (!tenant.empty() && (tenant != tenant_ || account != account_)) {
    // The place of whoever the connection was for goes back first: a
    // connection is one principal's at a time.
    places_ = {};
    tenant_.clear();
    account_.clear();
    const std::string key = tenant + '\0' + account;
    auto taken = core::take_login({per_account_, per_tenant_, nullptr}, tenant, key, {});
    if (auto* full = std::get_if<core::LoginFull>(&taken)) {
      refusals_.fetch_add(1, std::memory_order_acq_rel);
      if (*full == core::LoginFull::account) {
        static core::RefusalNote note(&core::metrics::ACCOUNT_CAP_REFUSED_HTTP);
        if (auto refused = note.note())
          MIRVAK_INFO("mirvak_http",
                      "http requests refused: an account holds its cap of connections; it is told to try later",
                      {"tenant", tenant}, {"account", account}, {"max_per_account", per_account_->max()},
                      {"refused", *refused});
        return Refusal::account;
      }
      static core::RefusalNote note(&core::metrics::TENANT_CAP_REFUSED_HTTP);
      if (auto refused = note.note()) {
        // The account of the tenant holding the most, so that the operator
        // sees whose connections (which client pool) fill the share.
        std::string most;
        std::uint64_t most_held = 0;
        if (per_account_)
          if (auto top = per_account_->most_held(tenant + '\0')) {
            most = top->first.substr(tenant.size() + 1);
            most_held = top->second;
          }
        MIRVAK_INFO("mirvak_http",
                    "http requests refused: a tenant holds its share of the connections; it is told to try later",
                    {"tenant", tenant}, {"max_per_tenant", per_tenant_->max()}, {"held", per_tenant_->held(tenant)},
                    {"account_holding_most", most}, {"account_connections", most_held}, {"refused", *refused});
      }
      return Refusal::tenant;
    }
    places_ = std::move(std::get<core::LoginPlaces>(taken));
    tenant_ = tenant;
    account_ = account;
  }
  if (!authenticated_.exchange(true, std::memory_order_acq_rel) && on_authenticated_) on_authenticated_();
  return std::nullopt;
}

void ServerPrincipal::release() {
  std::lock_guard lock(mu_);
  ended_ = true;
  places_ = {};
}


namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kOutHighWater = 256u << 10;
constexpr std::size_t kWritePiece = 16u << 10;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;

// A timer used as a wake-up: wait() returns when woken or when the time-out
// passes (then false).
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex) {}
  void wake() {
    woken_ = true;
    timer_.cancel();
  }
  asio::awaitable<bool> wait(std::chrono::milliseconds timeout) {
    if (woken_) {
      woken_ = false;
      co_return true;
    }
    timer_.expires_after(timeout);
    auto [ec] = co_await timer_.async_wait(tuple_awaitable);
    woken_ = false;
    co_return static_cast<bool>(ec);
  }

 private:
  asio::steady_timer timer_;
  bool woken_ = false;
};

class H2Connection;

struct H2Stream {
  H2Stream(std::int32_t id, const asio::any_io_executor& ex) : id(id), body_event(ex), out_event(ex) {}
  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool too_large = false;   // header list beyond the limits: answered 431
  bool started = false;
  // Request body, as received and not yet read by the handler.
  std::deque<std::string> body;
  std::size_t body_buffered = 0;
  bool body_end = false;
  Event body_event;
  // Response body waiting to be sent.
  std::string out;
  std::size_t out_pos = 0;
  bool out_end = false;
  bool deferred = false;
  Event out_event;
  bool closed = false;
  bool answered = false;  // the handler is done: body bytes still coming are dropped
  asio::cancellation_signal cancel;
};

// The body of a stream's request. The request (and with it this reader)
// belongs to the stream, so the reader holds the stream weakly: a strong
// reference would keep the two alive together after the stream ended.
class H2Body final : public BodyReader {
 public:
  H2Body(H2Connection& conn, const std::shared_ptr<H2Stream>& stream, const ServerOptions& options)
      : conn_(&conn), stream_(stream), budget_(options) {}
  asio::awaitable<std::expected<std::string, BodyError>> read(std::size_t max) override;
  std::optional<std::uint64_t> announced_length() const override {
    auto stream = stream_.lock();
    if (!stream) return std::nullopt;
    auto cl = stream->request.headers.get("content-length");
    if (!cl) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *cl) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
  }

 private:
  H2Connection* conn_;
  std::weak_ptr<H2Stream> stream_;
  BodyBudget budget_;
};

class H2Connection {
 public:
  H2Connection(const Router& router, const ServerOptions& options, H2Transport& transport, ConnControl& ctl,
               std::shared_ptr<const ConnectionInfo> info, const asio::any_io_executor& ex)
      : router_(router),
        options_(options),
        transport_(transport),
        ctl_(ctl),
        info_(std::move(info)),
        ex_(ex),
        write_event_(ex),
        tasks_event_(ex),
        watchdog_timer_(ex) {}

  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run() {
    using namespace mirvak::core::awaitable_ops;
    if (!setup()) co_return;
    ctl_.on_drain = [this] {
      draining_ = true;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      notify();
    };
    ctl_.on_close = [this] { close_now(); };
    last_activity_ = std::chrono::steady_clock::now();
    co_await (read_loop() && write_loop() && watchdog());
    for (auto& [id, s] : streams_) s->cancel.emit(asio::cancellation_type::all);
    streams_.clear();
    // Stream tasks use this connection until they end; they were cancelled.
    while (tasks_ > 0) co_await tasks_event_.wait(std::chrono::milliseconds(5));
  }

  void notify() { write_event_.wake(); }

  void consumed(H2Stream& s, std::size_t n) {
    if (done_) return;
    if (s.closed)
      nghttp2_session_consume_connection(session_, n);
    else
      nghttp2_session_consume(session_, s.id, n);
    notify();
  }

  const ServerOptions& options() const { return options_; }

 private:
  bool setup() {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Connection::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, 64u << 10);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.http2_max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(options_.max_header_bytes)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 3);
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  void close_now() {
    if (done_) return;
    done_ = true;
    transport_.close();
    watchdog_timer_.cancel();
    for (auto& [id, s] : streams_) {
      s->cancel.emit(asio::cancellation_type::all);
      s->body_event.wake();
      s->out_event.wake();
    }
    notify();
  }

  asio::awaitable<void> read_loop() {
    std::array<std::uint8_t, 16384> buf;
    while (!done_) {
      auto [ec, n] = co_await transport_.read_some(asio::buffer(buf));
      if (ec) break;
      last_activity_ = std::chrono::steady_clock::now();
      const auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        MIRVAK_DEBUG("mirvak_http", "http2 session failed", {"peer", info_->peer()},
                     {"error", std::string(nghttp2_strerror(static_cast<int>(rv)))});
        break;
      }
      notify();
    }
    // The peer is gone or broke the protocol: flush what can go, then stop.
    reading_done_ = true;
    notify();
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      if (done_) break;
      std::string out;
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close_now();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (out.size() >= (64u << 10)) break;
      }
      if (!out.empty()) {
        // A record's worth at a time: each one the socket takes is progress
        // for the write time-out (watchdog).
        write_started_ = std::chrono::steady_clock::now();
        queued_ = transport_.queued();
        writing_ = true;
        boost::system::error_code ec;
        for (std::size_t at = 0; at < out.size() && !ec;) {
          const std::size_t n = std::min(out.size() - at, kWritePiece);
          ec = co_await transport_.write(asio::buffer(out.data() + at, n));
          at += n;
          write_started_ = std::chrono::steady_clock::now();
        }
        writing_ = false;
        if (ec) {
          close_now();
          co_return;
        }
        last_activity_ = std::chrono::steady_clock::now();
        continue;
      }
      const bool want = nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
      if (reading_done_ || !want || (draining_ && streams_.empty())) break;
      ctl_.busy = !streams_.empty();
      co_await write_event_.wait(std::chrono::hours(24));
    }
    close_now();
  }

  // Idle and write time-outs (the socket's own expiry cannot tell a read from a write here).
  asio::awaitable<void> watchdog() {
    auto& t = watchdog_timer_;
    while (!done_) {
      t.expires_after(std::chrono::milliseconds(250));
      co_await t.async_wait(tuple_awaitable);
      const auto now = std::chrono::steady_clock::now();
      if (writing_) {
        // Octets the peer took of the send queue are progress too.
        const auto queued = transport_.queued();
        if (queued && queued_ && *queued < *queued_) write_started_ = now;
        queued_ = queued;
        if (now - write_started_ > options_.write_timeout) {
          static core::RefusalNote note(&core::metrics::HTTP_SEND_STALLED, std::chrono::seconds(60));
          if (auto cut = note.note())
            MIRVAK_INFO("mirvak_http", "http response cut off: the client took nothing of it for the write time-out",
                        {"peer", info_->peer()},
                        {"write_timeout_secs", static_cast<std::uint64_t>(options_.write_timeout.count() / 1000)},
                        {"queued", queued.value_or(0)}, {"not_logged", *cut - 1});
          close_now();
        }
      }
      if (streams_.empty() && now - last_activity_ > options_.idle_timeout) close_now();
    }
  }

  static H2Connection& self(void* p) { return *static_cast<H2Connection*>(p); }

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (c.draining_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto s = std::make_shared<H2Stream>(frame->hd.stream_id, c.ex_);
    s->request.version = Version::Http2;
    s->request.connection = c.info_;
    s->request.principal = c.ctl_.principal;
    c.streams_.emplace(s->id, std::move(s));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& c = self(user);
    // The request's own header block only: trailer fields come while the
    // handler runs, and the request's fields must not change under it.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = c.find(frame->hd.stream_id);
    if (!s || s->started) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > c.options_.max_header_bytes ||
        s->request.headers.size() >= c.options_.max_header_count) {
      s->too_large = true;
      return 0;
    }
    if (n == ":method") {
      s->request.method = v;
    } else if (n == ":path") {
      s->request.target = v;
    } else if (n == ":authority") {
      s->request.headers.add("host", std::string(v));
    } else if (!n.empty() && n[0] == ':') {
      // :scheme and :protocol need nothing here.
    } else {
      s->request.headers.add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    auto s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->started) {
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->body_end = true;
      s->started = true;
      // The task's cancellation state lives in the signal it is bound to:
      // the completion handler keeps the stream, and with it the signal,
      // until the task has ended, however early the stream is closed.
      asio::co_spawn(c.ex_, c.serve_stream(s),
                     asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr) {}));
    } else if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->body_end = true;
      s->body_event.wake();
    } else if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      s->body_end = true;  // trailers end the body
      s->body_event.wake();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& c = self(user);
    auto s = c.find(id);
    if (!s) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    if (s->answered) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    s->body.emplace_back(reinterpret_cast<const char*>(data), len);
    s->body_buffered += len;
    s->body_event.wake();
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto s = it->second;
    c.streams_.erase(it);
    s->closed = true;
    if (s->body_buffered > 0) nghttp2_session_consume_connection(session, s->body_buffered);
    s->body.clear();
    s->body_buffered = 0;
    s->body_event.wake();
    s->out_event.wake();
    if (!s->out_end) s->cancel.emit(asio::cancellation_type::all);  // the peer reset it
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    const std::size_t left = s->out.size() - s->out_pos;
    if (left == 0) {
      if (s->out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(left, length);
    std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    if (s->out_pos == s->out.size()) {
      s->out.clear();
      s->out_pos = 0;
      if (s->out_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    s->out_event.wake();
    return static_cast<ssize_t>(n);
  }

  void push_out(H2Stream& s, std::string piece, bool end) {
    if (s.closed || done_) return;
    s.out += piece;
    s.out_end = s.out_end || end;
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    notify();
  }

  asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> s) {
    ++tasks_;
    struct Done {
      H2Connection& c;
      ~Done() {
        if (--c.tasks_ == 0) c.tasks_event_.wake();
      }
    } done{*this};
    Response response;
    if (s->too_large) {
      response = Response(431);
    } else if (s->request.method.empty() || s->request.target.empty()) {
      response = Response(400);
    } else {
      s->request.set_body_reader(std::make_shared<H2Body>(*this, s, options()));
      const std::uint64_t refusals = ctl_.principal ? ctl_.principal->refusals() : 0;
      response = co_await dispatch(router_, s->request);
      // Its tenant held its share of the connections: the connection takes
      // no new stream and ends once those running have been answered.
      if (ctl_.principal && ctl_.principal->refusals() != refusals && !draining_ && !done_ && ctl_.on_drain)
        ctl_.on_drain();
    }
    if (s->closed || done_) co_return;
    // A body the handler left unread would hold the flow-control windows shut.
    s->answered = true;
    if (s->body_buffered > 0) {
      nghttp2_session_consume(session_, s->id, s->body_buffered);
      s->body.clear();
      s->body_buffered = 0;
    }
    const bool head_only = s->request.method == "HEAD";
    const bool no_body = head_only || response.status == 204 || response.status == 304 || response.status < 200;
    if (response.upgrade) response = Response(501);

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    bool has_length = false;
    for (const auto& [name, value] : response.headers) {
      if (iequals(name, "connection") || iequals(name, "transfer-encoding") || iequals(name, "keep-alive") ||
          iequals(name, "upgrade") || iequals(name, "proxy-connection"))
        continue;
      if (!safe_header_name(name) || !safe_header_value(value)) continue;
      std::string lower = core::ascii_lower(name);
      if (lower == "content-length") {
        if (!response.stream) continue;
        has_length = true;
      }
      fields.emplace_back(std::move(lower), value);
    }
    if (!response.headers.contains("date")) fields.emplace_back("date", http_date());
    // HTTP/2 frames the body itself: further pieces join it.
    for (const auto& piece : response.body_more) response.body += piece;
    response.body_more.clear();
    if (!response.stream && !(response.status == 204 || response.status == 304 || response.status < 200))
      fields.emplace_back("content-length", std::to_string(response.body.size()));
    (void)has_length;
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                               n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    if (no_body || (!response.stream && response.body.empty())) {
      s->out_end = true;
      nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), nullptr);
      notify();
      co_return;
    }
    nghttp2_data_provider provider;
    provider.source.ptr = s.get();
    provider.read_callback = &H2Connection::read_body;
    if (!response.stream) {
      s->out = std::move(response.body);
      s->out_end = true;
      nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), &provider);
      notify();
      co_return;
    }
    nghttp2_submit_response(session_, s->id, nva.data(), nva.size(), &provider);
    notify();
    for (;;) {
      while (!s->closed && !done_ && s->out.size() - s->out_pos >= kOutHighWater)
        co_await s->out_event.wait(std::chrono::hours(24));
      if (s->closed || done_) co_return;
      std::optional<std::string> piece;
      try {
        // Pieces no larger than the stream's buffer needs: the flow control
        // windows and the buffer pace what the stream holds.
        response.stream->limit_pieces(core::StreamPace::kLeast);
        piece = co_await response.stream->next();
      } catch (const std::exception& e) {
        MIRVAK_WARN("mirvak_http", "http response body failed", {"error", std::string(e.what())});
        if (!s->closed && !done_) {
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
          notify();
        }
        co_return;
      }
      if (!piece) {
        push_out(*s, {}, true);
        co_return;
      }
      push_out(*s, std::move(*piece), false);
    }
  }

  friend class H2Body;

  const Router& router_;
  const ServerOptions& options_;
  H2Transport& transport_;
  ConnControl& ctl_;
  std::shared_ptr<const ConnectionInfo> info_;
  asio::any_io_executor ex_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  Event write_event_;
  std::size_t tasks_ = 0;  // stream tasks running
  Event tasks_event_;      // woken when the last one ends
  asio::steady_timer watchdog_timer_;
  bool done_ = false;
  bool draining_ = false;
  bool reading_done_ = false;
  bool writing_ = false;
  std::chrono::steady_clock::time_point last_activity_{};
  std::chrono::steady_clock::time_point write_started_{};  // of the write, then of its last progress
  std::optional<std::size_t> queued_;                      // the send queue at the watchdog's last look
};

asio::awaitable<std::expected<std::string, BodyError>> H2Body::read(std::size_t max) {
  const auto stream = stream_.lock();
  if (!stream) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the stream was reset"});
  auto& s = *stream;
  for (;;) {
    if (!s.body.empty()) {
      std::string out;
      while (!s.body.empty() && out.size() < max) {
        auto& front = s.body.front();
        const std::size_t take = std::min(max - out.size(), front.size());
        out.append(front, 0, take);
        if (take == front.size())
          s.body.pop_front();
        else
          front.erase(0, take);
      }
      s.body_buffered -= out.size();
      conn_->consumed(s, out.size());
      budget_.received(out.size());
      co_return out;
    }
    if (s.body_end) co_return std::string();
    if (s.closed) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the stream was reset"});
    if (budget_.left() <= BodyBudget::Clock::duration::zero())
      co_return std::unexpected(BodyError{BodyError::Kind::Timeout, "the body arrived too slowly"});
    const auto started = BodyBudget::Clock::now();
    const bool woken = co_await s.body_event.wait(
        std::chrono::ceil<std::chrono::milliseconds>(budget_.next_wait()));
    budget_.waited(BodyBudget::Clock::now() - started);
    if (!woken)
      co_return std::unexpected(BodyError{BodyError::Kind::Timeout, budget_.left() <= BodyBudget::Clock::duration::zero()
                                                                         ? "the body arrived too slowly"
                                                                         : "timed out reading the body"});
  }
}

}  // namespace

asio::awaitable<void> serve_http2(const Router& router, const ServerOptions& options, H2Transport& transport,
                                  ConnControl& ctl, std::shared_ptr<const ConnectionInfo> info) {
  auto ex = co_await asio::this_coro::executor;
  H2Connection conn(router, options, transport, ctl, std::move(info), ex);
  co_await conn.run();
  ctl.on_drain = ctl.on_close = nullptr;
  transport.close();
}

}  // namespace mirvak::http
