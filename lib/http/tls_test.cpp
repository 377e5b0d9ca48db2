// TLS and mutual-TLS listeners driven by curl and python3's ssl module.
#include "http/server.hpp"
#include "http/testing/harness.hpp"
#include "http/tls.hpp"
#include "http/websocket.hpp"

#include <gtest/gtest.h>

namespace mirvak::http {
namespace {

using boost::asio::awaitable;
using testing::python;
using testing::run;

// Reports what the handler sees of the connection, as one line the tests compare whole. The
// fingerprint is given by its length, so the expected text does not depend on the certificate that
// was generated.
Router who() {
  Router r;
  r.get("/who", [](Request& req) -> awaitable<Response> {
    const auto& c = *req.connection;
    std::string out = std::string(c.tls ? "tls" : "plain") + " alpn=" + c.alpn;
    if (c.client_certificate) {
      out += " cn=" + c.client_certificate->common_name;
      for (const auto& n : c.client_certificate->dns_names) out += " dns=" + n;
      out += " fp=" + std::to_string(c.client_certificate->fingerprint_sha256.size());
    }
    co_return Response::text(200, out);
  });
  return r;
}

class Tls : public ::testing::Test {
 protected:
  // The certificates are made once for the suite and shared by its tests, which only read them. A
  // file a test adds under pki_->dir goes away with the directory at teardown.
  static void SetUpTestSuite() { pki_ = new testing::Pki(testing::make_pki("tls")); }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(pki_->dir);
    delete pki_;
  }
  static testing::Pki* pki_;
};
testing::Pki* Tls::pki_ = nullptr;

TEST_F(Tls, ServesHttpsAndChecksClientCertificates) {
  testing::TestServer s(who());
  auto tls = TlsConfig::from_files(pki_->server_cert, pki_->server_key);
  ASSERT_TRUE(tls) << tls.error();
  auto mtls = TlsConfig::from_files(pki_->server_cert, pki_->server_key, pki_->ca_cert);
  ASSERT_TRUE(mtls) << mtls.error();
  // Port 0 lets the system choose a free port, which the result carries. Both listeners belong to
  // the same server and differ only in the client CA.
  auto plain_tls = s.server().listen_tls("127.0.0.1:0", *tls);
  auto mutual = s.server().listen_tls("127.0.0.1:0", *mtls);
  ASSERT_TRUE(plain_tls && mutual);
  const std::string url = "https://127.0.0.1:" + std::to_string(plain_tls->port) + "/who";
  const std::string murl = "https://localhost:" + std::to_string(mutual->port) + "/who";

  // --http1.1 keeps curl from offering h2, which the server would prefer, so that the alpn part of
  // the answer is fixed.
  EXPECT_EQ(run({"curl", "-s", "--http1.1", "--cacert", pki_->ca_cert, url}).out, "tls alpn=http/1.1");
  // Without a client certificate, and with one of another CA: refused in the handshake.
  auto none = run({"curl", "-s", "-w", "%{http_code}", "--cacert", pki_->ca_cert, murl});
  // curl prints 000 for http_code when it received no HTTP response at all.
  EXPECT_EQ(none.out, "000");
  EXPECT_NE(none.exit_code, 0);
  auto other = run({"curl", "-s", "-w", "%{http_code}", "--cacert", pki_->ca_cert, "--cert", pki_->other_client_cert,
                    "--key", pki_->other_client_key, murl});
  EXPECT_EQ(other.out, "000");
  // The listener goes on; a client under the CA is admitted and named to the handler.
  auto admitted = run({"curl", "-s", "--http1.1", "--cacert", pki_->ca_cert, "--cert", pki_->client_cert, "--key",
                       pki_->client_key, murl});
  // fp=64 is the length of a SHA-256 digest in hex: 32 bytes at two digits each.
  EXPECT_EQ(admitted.out, "tls alpn=http/1.1 cn=client-one dns=dns-1.example fp=64");
}

// Bodies larger than one TLS record reach HTTP/1.1 clients whole, also
// when the client asks for the connection to close after the answer.
TEST_F(Tls, LargeBodiesArriveWhole) {
  Router r;
  // A TLS record carries at most 16384 bytes of plaintext, so 200000 bytes take at least 13
  // records.
  r.get("/big", [](Request&) -> awaitable<Response> { co_return Response::text(200, std::string(200000, 'z')); });
  testing::TestServer s(std::move(r));
  auto tls = TlsConfig::from_files(pki_->server_cert, pki_->server_key);
  ASSERT_TRUE(tls) << tls.error();
  auto bound = s.server().listen_tls("127.0.0.1:0", *tls);
  ASSERT_TRUE(bound);
  const std::string url = "https://127.0.0.1:" + std::to_string(bound->port) + "/big";
  // The runs cover HTTP/1.1 with its default keep-alive, HTTP/1.1 closed after the answer, and
  // HTTP/2. The last argument of each set labels a failure.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--http1.1"}, {"--http1.1", "-H", "Connection: close"}, {"--http2"}}) {
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", "--cacert",
                                     pki_->ca_cert};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    auto got = run(argv);
    EXPECT_EQ(got.out, "200000") << extra.back();
  }
}

TEST_F(Tls, ReplacedCertificateServesNewConnections) {
  testing::TestServer s(who());
  auto tls = TlsConfig::from_files(pki_->server_cert, pki_->server_key);
  ASSERT_TRUE(tls) << tls.error();
  auto bound = s.server().listen_tls("127.0.0.1:0", *tls);
  ASSERT_TRUE(bound);
  // The default context verifies the server against the CA given, so a printed name also shows
  // that the certificate was accepted. Each run opens a new connection and so makes a new
  // handshake.
  const std::string probe = R"(
import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[1])
c = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[2]))), server_hostname="localhost")
print(dict(x[0] for x in c.getpeercert()["subject"])["commonName"])
)";
  EXPECT_EQ(python(probe, {pki_->ca_cert, std::to_string(bound->port)}).out, "server-one\n");
  // The listener is left running; only the TlsConfig it was given changes.
  ASSERT_TRUE((*tls)->replace_files(pki_->server2_cert, pki_->server2_key));
  EXPECT_EQ(python(probe, {pki_->ca_cert, std::to_string(bound->port)}).out, "server-two\n");
  // A replacement that fails leaves the identity as it was.
  EXPECT_FALSE((*tls)->replace_files(pki_->server_cert, pki_->server2_key));
  EXPECT_EQ(python(probe, {pki_->ca_cert, std::to_string(bound->port)}).out, "server-two\n");
}

TEST_F(Tls, WebSocketOverTls) {
  Router r;
  r.get("/ws", [](Request& req) -> awaitable<Response> {
    auto up = WebSocketUpgrade::from_request(req);
    if (!up) co_return std::move(up).error();
    // The name is copied out of the request and captured by value, so the session holds its own
    // string and does not reach back into req.
    const std::string cn = req.connection->client_certificate ? req.connection->client_certificate->common_name : "";
    co_return up->accept({}, [cn](WebSocket ws) -> awaitable<void> {
      // receive() gives an error once the connection has ended, and that ends the loop.
      while (auto m = co_await ws.receive()) {
        if (!co_await ws.send_text(cn + ":" + m->data)) co_return;
      }
    });
  });
  testing::TestServer s(std::move(r));
  auto mtls = TlsConfig::from_files(pki_->server_cert, pki_->server_key, pki_->ca_cert);
  ASSERT_TRUE(mtls) << mtls.error();
  auto bound = s.server().listen_tls("127.0.0.1:0", *mtls);
  ASSERT_TRUE(bound);
  auto got = python(R"(
import asyncio, ssl, sys, websockets
ctx = ssl.create_default_context(cafile=sys.argv[1])
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
async def main():
    async with websockets.connect(sys.argv[4], ssl=ctx, max_size=None) as ws:
        await ws.send("x" * 300000)
        print(len(await ws.recv()))
        await ws.send(["a", "b"])
        print(await ws.recv())
asyncio.run(main())
)", {pki_->ca_cert, pki_->client_cert, pki_->client_key, "wss://localhost:" + std::to_string(bound->port) + "/ws"});
  // The echo puts "client-one:" in front, 11 characters, so 300000 becomes 300011. The list goes
  // out as one message in two fragments, and receive() returns them joined, hence "ab".
  EXPECT_EQ(got.out, "300011\nclient-one:ab\n");
}

TEST_F(Tls, ConfigurationErrorsNameTheFile) {
  const std::string only_key = (pki_->dir / "only-key.pem").string();
  // A PEM file with a key and no certificate: it serves below both as a bad CA file and as a bad
  // chain file.
  std::filesystem::copy_file(pki_->client_key, only_key, std::filesystem::copy_options::overwrite_existing);
  struct Case {
    std::string cert, key;
    std::optional<std::string> ca;
    // Only the start is compared, because the mismatch message goes on with OpenSSL's own text.
    std::string error_prefix;
  };
  // Each case spoils one input and keeps the others usable, so the message can be tied to that
  // input.
  const std::vector<Case> cases = {
      {pki_->server_cert, pki_->server_key, only_key, only_key + ": no certificates — every client would be refused"},
      {pki_->server_cert, pki_->client_key, std::nullopt, "server certificate and key do not match: "},
      {only_key, pki_->server_key, std::nullopt, only_key + ": no certificate"},
      {pki_->server_cert, pki_->server_cert, std::nullopt, pki_->server_cert + ": no private key"},
      {pki_->server_cert, "/nonexistent/key.pem", std::nullopt, "/nonexistent/key.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = TlsConfig::from_files(c.cert, c.key, c.ca);
    ASSERT_FALSE(r) << c.error_prefix;
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix);
  }
}

}  // namespace
}  // namespace mirvak::http
