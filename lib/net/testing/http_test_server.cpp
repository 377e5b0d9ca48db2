/*
 * Serves scripted HTTP replies over plain TCP or TLS from one thread, and makes the certificates
 * such tests need. The accept loop starts a connection coroutine for each socket, which sets up
 * TLS if asked and then lets serve read requests, record them and write what the handler returns.
 * All of these share one State, whose mutex covers what the test thread reads. The PKI helpers run
 * openssl commands in sequence, each using files the previous ones left.
 */
#include "net/testing/http_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace mirvak::net::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Status 200 with body "ok" and keep_alive gives "HTTP/1.1 200 Status", "Content-Length: 2", an
// empty line and "ok". The reason phrase is the word "Status" for any code.
std::string http_response(unsigned status, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers, bool keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
  for (auto& [n, v] : headers) out += fmt::format("{}: {}\r\n", n, v);
  out += fmt::format("Content-Length: {}\r\n{}\r\n", body.size(),
                     keep_alive ? "" : "Connection: close\r\n");
  out += body;
  return out;
}

struct HttpTestServer::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;
  bool handshake = true;
  // Guards requests and connections, which the server thread writes and the test thread reads.
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::size_t connections = 0;
  // Set to the latest possible time, so a coroutine waiting on it stays parked, holding its socket
  // open, until the server goes away.
  asio::steady_timer stop{ioc, asio::steady_timer::time_point::max()};
};

namespace {

template <class Stream>
asio::awaitable<void> serve(HttpTestServer::State* st, Stream& s) {
  asio::streambuf buf;
  for (;;) {
  auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // async_read_until may read past the empty line: n counts the bytes up to and including it, and
  // whatever follows in the buffer is the start of the body.
  std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
  buf.consume(buf.size());
  std::string head = data.substr(0, n);
  std::size_t length = 0;
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The search text is 17 characters long, line break included, so p + 17 is just after the colon.
  // stoul skips the space and stops at the line end. Without the header the length stays 0.
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos)
    length = std::stoul(lower.substr(p + 17));
  std::string body = data.substr(n);
  if (body.size() < length) {
    // Reads only what is still due: with a length of 10 and 4 bytes already buffered, rest takes
    // 6.
    std::string rest(length - body.size(), '\0');
    auto [ec2, m] = co_await asio::async_read(s, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    if (ec2) co_return;
    body += rest.substr(0, m);
  }
  std::string request = head + body;
  {
    // The lock ends with this block, before the handler runs, so a handler may call requests()
    // without deadlock and no lock is held across a co_await.
    std::lock_guard lock(st->mutex);
    st->requests.push_back(request);
  }
  Reply reply = st->handler(request);
  if (reply.hang) {
    co_await st->stop.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(reply.raw), asio::as_tuple(asio::use_awaitable));
  (void)w;
  if (wec || !reply.keep_open) co_return;
  }
}

// The socket is taken by value so that it lives in this coroutine's frame; serve only borrows it,
// and the connection closes when the frame ends.
asio::awaitable<void> connection(HttpTestServer::State* st, tcp::socket sock) {
  if (!st->tls) {
    co_await serve(st, sock);
  } else if (!st->handshake) {
    // Accepts TCP but never speaks TLS.
    co_await st->stop.async_wait(asio::as_tuple(asio::use_awaitable));
  } else {
    asio::ssl::stream<tcp::socket> s(std::move(sock), *st->tls);
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                           asio::as_tuple(asio::use_awaitable));
    // A failed handshake, such as a client rejecting the certificate, ends the connection before
    // the handler sees anything.
    if (ec) co_return;
    co_await serve(st, s);
    // Sends the TLS closing alert so the client can tell a finished reply from a cut one; the
    // outcome is ignored.
    co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> accept_loop(HttpTestServer::State* st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(st->mutex);
      // Counted before any TLS handshake, so connections whose handshake fails or never starts are
      // included.
      ++st->connections;
    }
    asio::co_spawn(st->ioc, connection(st, std::move(sock)), asio::detached);
  }
}

}  // namespace

HttpTestServer::HttpTestServer(Handler handler, std::optional<TlsFiles> tls, bool handshake)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->handshake = handshake;
  if (tls) {
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls->cert_file);
    state_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back after bind. Listening starts
  // before the constructor returns, so a client can connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // Must come before the thread starts: run() returns immediately on a context without work.
  asio::co_spawn(state_->ioc, accept_loop(state_.get()), asio::detached);
  thread_ = std::thread([st = state_.get()] { st->ioc.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Makes run() return even while coroutines are parked or waiting for a client. The join then
  // ensures the thread no longer uses State when it is released.
  state_->ioc.stop();
  thread_.join();
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpTestServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

namespace {

void sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + cmd);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& label,
                      const std::vector<std::string>& names) {
  // Prefixes each file with the label, so "a" gives a-ca.pem and a-server.pem, and PKIs with
  // different labels can share a directory.
  auto p = [&](const std::string& f) { return (dir / (label + "-" + f)).string(); };
  std::string san;
  for (const auto& n : names) {
    bool ip = n.find_first_not_of("0123456789.:") == std::string::npos;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  sh(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {} -out {} "
      "-days 2 -subj '/CN={} test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign",
      p("ca.key"), p("ca.pem"), label));
  sh(fmt::format(
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {} -out {} "
      "-subj '/CN={}'",
      p("server.key"), p("server.csr"), names.empty() ? "server" : names.front()));
  {
    // The inner block closes the file, and so flushes it, before the signing command reads it.
    std::ofstream ext(p("server.ext"));
    ext << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  sh(fmt::format("openssl x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 "
                 "-extfile {}",
                 p("server.csr"), p("ca.pem"), p("ca.key"), p("server.pem"), p("server.ext")));
  // The CA certificate is returned as text but the server's files as paths, so dir must stay in
  // place until they have been loaded.
  return TestPki{slurp(p("ca.pem")), TlsFiles{p("server.pem"), p("server.key")}};
}

std::shared_ptr<asio::ssl::context> server_tls_context(const TestPki& pki) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(pki.server.cert_file);
  ctx->use_private_key_file(pki.server.key_file, asio::ssl::context::pem);
  return ctx;
}

std::filesystem::path write_ca_file(const TestPki& pki, const std::filesystem::path& dir) {
  auto path = dir / "ca.pem";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << pki.ca_pem;
  // Stream writes do not throw by default; flushing here brings out a failed open or write before
  // the path is handed on.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  return path;
}

}  // namespace mirvak::net::testing
