// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "ldap/client.hpp"
#include "ldap/testing/slapd.hpp"
#include "net/connector.hpp"
#include "net/testing/http_test_server.hpp"

namespace mirvak::ldap {
namespace {

namespace asio = boost::asio;
using core::env::Source;
using net::testing::run;

// The test tree: users with mail and displayName, a user whose own entry is
// unreadable once bound, two entries sharing one mail, a user without mail.
const std::string kTree =
    "dn: uid=alice@example.org,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: alice@example.org\ncn: Alice\nsn: A\n"
    "mail:  Alice.Smith@Example.ORG \ndisplayName: Alice Smith\nuserPassword: alice-pw\n\n"
    "dn: uid=a\\,b@example.org,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: a,b@example.org\ncn: Comma\nsn: C\nuserPassword: comma-pw\n\n"
    "dn: uid=private@example.org,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: private@example.org\ncn: P\nsn: P\nmail: p@example.org\n"
    "displayName: Hidden\nuserPassword: private-pw\n\n"
    "dn: uid=bob,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: bob\ncn: Bob\nsn: B\nmail: bob@example.org\nuserPassword: bob-pw\n\n"
    "dn: uid=twin1,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: twin1\ncn: T\nsn: T\nmail: twin@example.org\nuserPassword: t\n\n"
    "dn: uid=twin2,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: twin2\ncn: T\nsn: T\nmail: twin@example.org\nuserPassword: t\n\n"
    "dn: uid=star,ou=people,dc=example,dc=org\n"
    "objectClass: inetOrgPerson\nuid: star\ncn: S\nsn: S\nmail: a*@example.org\nuserPassword: star-pw\n\n";

class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = new testing::Slapd(kTree); }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  static Directory directory(Source::Map vars, bool trust_ca = true) {
    auto tls = tls_config(trust_ca ? slapd_->ca_pem() : "");
    EXPECT_TRUE(tls) << tls.error();
    vars.emplace("MIRVAK_LDAP_DOMAINS", "example.org");
    auto cfg = config_from_env(Source(std::move(vars)), *tls);
    EXPECT_TRUE(cfg) << cfg.error();
    return Directory(std::move(**cfg));
  }
  static Directory template_dir(bool starttls = true, bool trust_ca = true) {
    return directory({{"MIRVAK_LDAP_URL", starttls ? slapd_->ldap_url() : slapd_->ldaps_url()},
                      {"MIRVAK_LDAP_USER_DN", "uid=%u,ou=people,dc=example,dc=org"},
                      {"MIRVAK_LDAP_TIMEOUT_MS", "3000"}},
                     trust_ca);
  }
  static Directory search_dir(std::string bind_password = testing::Slapd::kAdminPassword) {
    return directory({{"MIRVAK_LDAP_URL", slapd_->ldaps_url()},
                      {"MIRVAK_LDAP_BASE", "ou=people,dc=example,dc=org"},
                      {"MIRVAK_LDAP_BIND_DN", testing::Slapd::kAdminDn},
                      {"MIRVAK_LDAP_BIND_PASSWORD", bind_password},
                      {"MIRVAK_LDAP_TIMEOUT_MS", "3000"}});
  }

  static inline testing::Slapd* slapd_ = nullptr;
};

std::expected<Directory::Outcome, LdapError> login(const Directory& d, std::string user, std::string pw) {
  return run(d.try_authenticate(std::move(user), std::move(pw)));
}

TEST_F(DirectoryTest, TemplateModeOverStartTlsAndImplicitTls) {
  for (bool starttls : {true, false}) {
    SCOPED_TRACE(starttls ? "starttls" : "ldaps");
    Directory d = template_dir(starttls);
    auto ok = login(d, "alice@example.org", "alice-pw");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->answer, Directory::Answer::Authenticated);
    EXPECT_EQ(ok->user.dn, "uid=alice@example.org,ou=people,dc=example,dc=org");
    EXPECT_EQ(ok->user.mail, "alice.smith@example.org");  // trimmed, lower-cased
    EXPECT_EQ(ok->user.display_name, "Alice Smith");

    auto wrong = login(d, "alice@example.org", "nope");
    ASSERT_TRUE(wrong) << wrong.error().message();
    EXPECT_EQ(wrong->answer, Directory::Answer::Refused);
    auto unknown = login(d, "nobody@example.org", "x");
    ASSERT_TRUE(unknown) << unknown.error().message();
    EXPECT_EQ(unknown->answer, Directory::Answer::Refused);
  }
}

TEST_F(DirectoryTest, TemplateModeEscapesAndToleratesAnUnreadableEntry) {
  Directory d = template_dir();
  // The comma of the login is escaped into the DN.
  auto comma = login(d, "a,b@example.org", "comma-pw");
  ASSERT_TRUE(comma) << comma.error().message();
  EXPECT_EQ(comma->answer, Directory::Answer::Authenticated);
  EXPECT_EQ(comma->user.dn, "uid=a\\,b@example.org,ou=people,dc=example,dc=org");
  EXPECT_EQ(comma->user.mail, "a,b@example.org");  // no mail attribute: the login
  EXPECT_EQ(comma->user.display_name, "");
  // Bound, but not allowed to read its own entry: still authenticated.
  auto hidden = login(d, "private@example.org", "private-pw");
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_EQ(hidden->answer, Directory::Answer::Authenticated);
  EXPECT_EQ(hidden->user.mail, "private@example.org");
  EXPECT_EQ(hidden->user.display_name, "");
  // Not ours, or no password: nothing is sent.
  EXPECT_EQ(login(d, "alice@other.org", "alice-pw")->answer, Directory::Answer::Unknown);
  EXPECT_EQ(login(d, "alice@example.org", "")->answer, Directory::Answer::Refused);
}

TEST_F(DirectoryTest, SearchMode) {
  Directory d = search_dir();
  auto bob = login(d, "bob@example.org", "bob-pw");
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_EQ(bob->answer, Directory::Answer::Authenticated);
  EXPECT_EQ(bob->user.dn, "uid=bob,ou=people,dc=example,dc=org");
  EXPECT_EQ(bob->user.mail, "bob@example.org");
  EXPECT_EQ(login(d, "bob@example.org", "wrong")->answer, Directory::Answer::Refused);
  EXPECT_EQ(login(d, "carol@example.org", "x")->answer, Directory::Answer::Unknown);
  // "*" in the login is matched literally: only the entry whose mail is a*.
  auto star = login(d, "a*@example.org", "star-pw");
  ASSERT_TRUE(star) << star.error().message();
  EXPECT_EQ(star->user.dn, "uid=star,ou=people,dc=example,dc=org");
  // Two entries for one login is a directory fault, not a refusal.
  auto twins = login(d, "twin@example.org", "t");
  ASSERT_FALSE(twins);
  EXPECT_EQ(twins.error().message(),
            "protocol: the search matched 2 entries; a login filter must identify exactly one");
  // A refused service account is a directory failure.
  auto service = login(search_dir("wrong"), "bob@example.org", "bob-pw");
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().message(), "server refused with code 49");
}

// One conversation on one connection; each step's result as text.
asio::awaitable<std::vector<std::string>> guards_and_results(const Directory& d) {
  std::vector<std::string> seen;
  auto text = [](const auto& r) -> std::string {
    if (!r) return r.error().message();
    return "ok";
  };
  auto client = co_await d.connect();
  if (!client) {
    seen.push_back(client.error().message());
    co_return seen;
  }
  auto empty_pw = co_await client->bind("cn=x", "");
  seen.push_back(text(empty_pw));
  auto empty_dn = co_await client->bind("", "pw");
  seen.push_back(text(empty_dn));
  auto bad = co_await client->bind(testing::Slapd::kAdminDn, "wrong");
  seen.push_back(bad ? std::to_string(bad->code) : bad.error().message());
  auto good = co_await client->bind(testing::Slapd::kAdminDn, testing::Slapd::kAdminPassword);
  seen.push_back(good ? std::to_string(good->code) : good.error().message());
  const Filter f = *parse_filter("(mail=%u)");
  const std::vector<std::string> attrs{"mail"};
  auto none = co_await client->find_one("ou=people,dc=example,dc=org", 2, f, "nobody@example.org", attrs);
  seen.push_back(none ? (none->has_value() ? "entry" : "none") : none.error().message());
  auto missing = co_await client->find_one("ou=gone,dc=example,dc=org", 2, f, "x", attrs);
  seen.push_back(text(missing));
  co_await client->unbind();
  co_return seen;
}

TEST_F(DirectoryTest, ClientGuardsAndSearchResults) {
  Directory d = template_dir();
  EXPECT_EQ(run(guards_and_results(d)),
            (std::vector<std::string>{
                "protocol: refusing a bind with an empty password: LDAP would treat it as anonymous and succeed",
                "protocol: refusing a bind with an empty DN", "49", "0", "none", "server refused with code 32"}));
}

TEST_F(DirectoryTest, UntrustedCertificateIsATlsError) {
  for (bool starttls : {true, false}) {
    auto r = login(template_dir(starttls, /*trust_ca=*/false), "alice@example.org", "alice-pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LdapError::Kind::Tls) << r.error().message();
  }
}

TEST_F(DirectoryTest, StoppedServerTimesOut) {
  Directory d = directory({{"MIRVAK_LDAP_URL", slapd_->ldap_url()},
                           {"MIRVAK_LDAP_USER_DN", "uid=%u,ou=people,dc=example,dc=org"},
                           {"MIRVAK_LDAP_TIMEOUT_MS", "300"}});
  slapd_->pause();
  auto r = login(d, "alice@example.org", "alice-pw");
  slapd_->resume();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "timed out");
  // And it answers again once resumed.
  auto again = login(d, "alice@example.org", "alice-pw");
  ASSERT_TRUE(again) << again.error().message();
}

// A scripted server on loopback: accepts one connection, reads the StartTLS
// request and writes `reply`.
class Scripted {
 public:
  explicit Scripted(std::string reply) : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, reply = std::move(reply)] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      char buf[31];
      asio::read(s, asio::buffer(buf), ec);
      asio::write(s, asio::buffer(reply), ec);
      s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      char more[16];
      s.read_some(asio::buffer(more), ec);  // until the client closes
    });
  }
  ~Scripted() {
    acceptor_.close();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(DirectoryScripted, StartTlsRepliesAreChecked) {
  // Extended response, id 1, success; then variations.
  const std::string ok("\x30\x0c\x02\x01\x01\x78\x07\x0a\x01\x00\x04\x00\x04\x00", 14);
  std::string wrong_id = ok;
  wrong_id[4] = '\x05';
  std::string refused = ok;
  refused[9] = '\x02';
  std::string bind_reply = ok;
  bind_reply[5] = '\x61';
  const std::pair<std::string, std::string> cases[] = {
      {ok + "\x30", "protocol: unexpected data between StartTLS and the TLS handshake"},
      {wrong_id, "reply to message 5, expected 1"},
      {refused, "server refused with code 2"},
      {bind_reply, "protocol: the server did not answer StartTLS with an extended response"},
      {std::string("\x02\x01\x01", 3), "protocol: expected tag 0x30, got 0x02"},
      {"", "io: the directory closed the connection"},
  };
  for (const auto& [reply, want] : cases) {
    Scripted server(reply);
    auto tls = tls_config("");
    auto cfg = config_from_env(Source{{"MIRVAK_LDAP_URL", "ldap://127.0.0.1:" + std::to_string(server.port())},
                                      {"MIRVAK_LDAP_DOMAINS", "example.org"},
                                      {"MIRVAK_LDAP_USER_DN", "uid=%u"},
                                      {"MIRVAK_LDAP_TIMEOUT_MS", "2000"}},
                               *tls);
    Directory d(std::move(**cfg));
    auto c = run(d.connect());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), want);
  }
}

// A scripted directory behind StartTLS: after the handshake it answers each
// request it reads with the next canned reply.
class ScriptedTls {
 public:
  ScriptedTls(const net::testing::TestPki& pki, std::vector<std::string> replies)
      : ctx_(asio::ssl::context::tls_server), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(pki.server.cert_file);
    ctx_.use_private_key_file(pki.server.key_file, asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, replies = std::move(replies)] {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      char req[31];
      asio::read(s, asio::buffer(req), ec);
      const std::string ok("\x30\x0c\x02\x01\x01\x78\x07\x0a\x01\x00\x04\x00\x04\x00", 14);
      asio::write(s, asio::buffer(ok), ec);
      asio::ssl::stream<asio::ip::tcp::socket&> tls(s, ctx_);
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      std::string pending;
      for (const auto& reply : replies) {
        for (;;) {  // one whole request
          auto len = message_length(pending);
          if (len && len->has_value() && pending.size() >= **len) {
            pending.erase(0, **len);
            break;
          }
          char buf[4096];
          const std::size_t n = tls.read_some(asio::buffer(buf), ec);
          if (ec) return;
          pending.append(buf, n);
        }
        asio::write(tls, asio::buffer(reply), ec);
      }
      char more[64];
      tls.read_some(asio::buffer(more), ec);
    });
  }
  ~ScriptedTls() {
    acceptor_.close();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::string entry_reply(std::int64_t id, const std::string& dn) {
  Writer w;
  w.constructed(0x30, [&](Writer& m) {
    m.integer(id);
    m.constructed(0x64, [&](Writer& op) {
      op.octets(dn);
      op.constructed(0x30, [](Writer&) {});
    });
  });
  return std::move(w).bytes();
}

std::string result_reply(std::int64_t id, std::uint8_t tag, std::int64_t code) {
  Writer w;
  w.constructed(0x30, [&](Writer& m) {
    m.integer(id);
    m.constructed(tag, [&](Writer& op) {
      op.enumerated(code);
      op.octets("");
      op.octets("");
    });
  });
  return std::move(w).bytes();
}

asio::awaitable<std::string> search_once(const Directory& d) {
  auto client = co_await d.connect();
  if (!client) co_return "connect: " + client.error().message();
  const Filter f = *parse_filter("(mail=%u)");
  const std::vector<std::string> attrs{"mail"};
  auto r = co_await client->find_one("dc=x", 2, f, "a@example.org", attrs);
  co_return r ? (r->has_value() ? "entry " + (*r)->dn : "none") : r.error().message();
}

TEST(DirectoryScripted, SearchAnswersAreChecked) {
  auto dir = net::testing::temp_dir("ldap-scripted");
  auto pki = net::testing::make_test_pki(dir, "dir", {"127.0.0.1"});
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += entry_reply(2, "uid=" + std::to_string(i));
  const std::string reference("\x30\x07\x02\x01\x02\x73\x02\x04\x00", 9);
  const std::pair<std::string, std::string> cases[] = {
      {entry_reply(2, "uid=a") + result_reply(2, 0x65, 0), "entry uid=a"},
      {entry_reply(2, "uid=a") + entry_reply(2, "uid=b") + result_reply(2, 0x65, 4),
       "protocol: the search matched 2 entries; a login filter must identify exactly one"},
      {entry_reply(2, "uid=a") + reference + result_reply(2, 0x65, 0),
       "protocol: the directory referred us to another server; referrals are not followed"},
      {nine + result_reply(2, 0x65, 0), "protocol: search returned more than 8 entries"},
      {result_reply(2, 0x65, 32), "server refused with code 32"},
      {result_reply(7, 0x65, 0), "reply to message 7, expected 2"},
      {result_reply(2, 0x61, 0),
       "protocol: unexpected Bind(LdapResult { code: 0, matched_dn: \"\", diagnostic: \"\" }) during a search"},
  };
  for (const auto& [reply, want] : cases) {
    ScriptedTls server(pki, {reply});
    auto tls = tls_config(pki.ca_pem);
    auto cfg = config_from_env(Source{{"MIRVAK_LDAP_URL", "ldap://127.0.0.1:" + std::to_string(server.port())},
                                      {"MIRVAK_LDAP_DOMAINS", "example.org"},
                                      {"MIRVAK_LDAP_USER_DN", "uid=%u"},
                                      {"MIRVAK_LDAP_TIMEOUT_MS", "2000"}},
                               *tls);
    Directory d(std::move(**cfg));
    EXPECT_EQ(run(search_once(d)), want);
  }
}

// ---------------------------------------------------------------------------
// Configuration

TEST(LdapConfig, Urls) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    bool starttls;
    std::string error;
  };
  const Case cases[] = {
      {"ldap://dir.example.org", "dir.example.org", 389, true, ""},
      {" LDAPS://Dir.Example.org:3269/ ", "Dir.Example.org", 3269, false, ""},
      {"ldaps://h:+10", "h", 10, false, ""},
      {"ldaps://dir/ou=x", "", 0, false, "bad ldap url: an ldap url here is host and port only, with no path"},
      {"ldap://dir:65536", "", 0, false, "bad ldap url: \"65536\" is not a port"},
      {"ldap://:389", "", 0, false, "bad ldap url: no host"},
      {"dir.example.org", "", 0, false, "bad ldap url: \"dir.example.org\" has no scheme; use ldaps://host"},
      {"http://x", "", 0, false, "bad ldap url: scheme \"http\" is not ldap or ldaps"},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->starttls, c.starttls);
  }
}

TEST(LdapConfig, FromEnvironment) {
  auto tls = *tls_config("");
  auto cfg = [&](Source::Map m) { return config_from_env(Source(std::move(m)), tls); };
  EXPECT_FALSE(*cfg({{"MIRVAK_LDAP_FILTER", "(uid=%u)"}}));
  const std::pair<Source::Map, std::string> errors[] = {
      {{{"MIRVAK_LDAP_BIND_DN", "cn=x"}}, "MIRVAK_LDAP_BIND_DN is set but MIRVAK_LDAP_URL is not"},
      {{{"MIRVAK_LDAP_URL", "ldaps://h"}},
       "MIRVAK_LDAP_DOMAINS is required: it is the list of mail domains this directory may authenticate, and "
       "without it one tenant's users could be checked against another tenant's directory"},
      {{{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", ","}}, "MIRVAK_LDAP_DOMAINS is empty"},
      {{{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", "x.org"}},
       "set either MIRVAK_LDAP_USER_DN (a DN template) or MIRVAK_LDAP_BASE (a search base)"},
      {{{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", "x.org"}, {"MIRVAK_LDAP_USER_DN", "uid=x"}},
       "MIRVAK_LDAP_USER_DN must contain %u"},
      {{{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", "x.org"}, {"MIRVAK_LDAP_BASE", "dc=x"},
        {"MIRVAK_LDAP_SCOPE", "tree"}},
       "MIRVAK_LDAP_SCOPE \"tree\" is not base/one/sub"},
      {{{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", "x.org"}, {"MIRVAK_LDAP_BASE", "dc=x"},
        {"MIRVAK_LDAP_FILTER", "(uid=bob)"}},
       "MIRVAK_LDAP_FILTER has no %u, so it would match the same entry for every user"},
      {{{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", "x.org"}, {"MIRVAK_LDAP_BASE", "dc=x"},
        {"MIRVAK_LDAP_FILTER", "(uid=%u"}},
       "MIRVAK_LDAP_FILTER: expected ')' at byte 7"},
      {{{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", "x.org"}, {"MIRVAK_LDAP_BASE", "dc=x"},
        {"MIRVAK_LDAP_BIND_DN", "cn=svc"}},
       "MIRVAK_LDAP_BIND_DN is set but MIRVAK_LDAP_BIND_PASSWORD is not; an empty password is an anonymous "
       "bind and would silently succeed"},
  };
  for (const auto& [vars, want] : errors) {
    auto got = cfg(vars);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error(), want);
  }
  auto both = cfg({{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", "x.org"},
                   {"MIRVAK_LDAP_USER_DN", "uid=%u"}, {"MIRVAK_LDAP_BASE", "dc=x"}});
  EXPECT_TRUE(!both && both.error().starts_with("set MIRVAK_LDAP_USER_DN or MIRVAK_LDAP_BASE, not both"));

  auto full = cfg({{"MIRVAK_LDAP_URL", "ldap://h"},
                   {"MIRVAK_LDAP_DOMAINS", " @Example.ORG , ,second.org"},
                   {"MIRVAK_LDAP_BASE", "dc=x"},
                   {"MIRVAK_LDAP_SCOPE", "OneLevel"},
                   {"MIRVAK_LDAP_AUTO_PROVISION", "No"},
                   {"MIRVAK_LDAP_TIMEOUT_MS", "2500"}});
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(full->has_value());
  const LdapConfig& c = **full;
  EXPECT_EQ(c.domains, (std::vector<std::string>{"example.org", "second.org"}));
  EXPECT_EQ(std::get<SearchLookup>(c.lookup).scope, 1);
  EXPECT_EQ(std::get<SearchLookup>(c.lookup).filter.attr, "mail");
  EXPECT_FALSE(c.auto_provision);
  EXPECT_EQ(c.timeout.count(), 2500);
  EXPECT_EQ(c.port, 389);
  EXPECT_TRUE(c.starttls);
  EXPECT_EQ(c.mail_attr, "mail");
  EXPECT_EQ(c.name_attr, "displayName");
  for (const auto& [text, ms] : std::vector<std::pair<std::string, long>>{{"abc", 10000}, {"-5", 10000}, {"+300", 300}}) {
    auto t = cfg({{"MIRVAK_LDAP_URL", "ldaps://h"}, {"MIRVAK_LDAP_DOMAINS", "x.org"},
                  {"MIRVAK_LDAP_USER_DN", "uid=%u"}, {"MIRVAK_LDAP_TIMEOUT_MS", text}});
    EXPECT_EQ((*t)->timeout.count(), ms) << text;
  }

  Directory d(c);
  EXPECT_TRUE(d.owns("bob@EXAMPLE.org"));
  EXPECT_FALSE(d.owns("bob@sub.example.org"));
  EXPECT_FALSE(d.owns("example.org"));
  EXPECT_TRUE(d.owns("a@b@second.org"));
  EXPECT_FALSE(d.owns("a@second.org@b"));
}

TEST(LdapConfig, TrustAndEscaping) {
  EXPECT_EQ(tls_config("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").error(),
            "the CA file contained no certificates");
  auto bad = tls_config("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("could not trust a certificate from the CA file: ")) << bad.error();
  EXPECT_EQ(escape_dn(" #a,b "), "\\ #a\\,b\\ ");
  EXPECT_EQ(escape_dn("a#b"), "a#b");
  EXPECT_EQ(escape_dn("#x=y+z"), "\\#x\\=y\\+z");
  EXPECT_EQ(escape_dn(std::string("a\0b", 3)), "a\\00b");
}

}  // namespace
}  // namespace mirvak::ldap
