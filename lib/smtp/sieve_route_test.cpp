// GCC misreads coroutine frame allocation in Asio (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "smtp/sieve_route.hpp"

#include <gtest/gtest.h>

#include "admin/registry/registry.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "kv/testing/kv_testing.hpp"

namespace mirvak::smtp {
namespace {

using kv::testing::run_sync;

class SieveRouteTest : public ::testing::Test {
 protected:
  SieveRouteTest() {
    kv::EmbeddedOptions options;
    options.sync = false;
    auto db = kv::Database::open(dir_.sub("db"), options);
    if (!db) throw std::runtime_error(db.error().message());
    reg_ = std::make_unique<admin::ProvisionRegistry>(*db);
  }

  void script(const std::string& owner, const std::string& name, const std::string& text) {
    ASSERT_TRUE(run_sync(reg_->sieve_put_script(owner, name, text)));
  }
  void activate(const std::string& owner, const std::string& name) {
    ASSERT_TRUE(run_sync(reg_->sieve_set_active(owner, name)).value());
  }
  sieve::Outcome route(const Recipient& r, const std::string& msg, const std::string& sender = "s@x.org") {
    return run_sync(sieve_route(reg_.get(), r, msg, sender));
  }

  static Recipient rcpt(std::string local, std::string domain) {
    Recipient r;
    r.local = std::move(local);
    r.domain = std::move(domain);
    return r;
  }

  kv::testing::TempDir dir_;
  std::unique_ptr<admin::ProvisionRegistry> reg_;
};

sieve::Outcome filed(std::vector<std::string> boxes, std::vector<std::string> flags = {}) {
  sieve::Outcome o;
  o.mailboxes = std::move(boxes);
  o.flags = std::move(flags);
  o.explicit_ = true;
  return o;
}

const std::string kMsg = "From: a@x.org\r\nTo: bob@example.com\r\nSubject: hello\r\n\r\nbody text\r\n";

TEST_F(SieveRouteTest, AddressesShownToTheScript) {
  struct Case {
    Recipient r;
    std::string owner, shown;
  };
  Recipient resolved = rcpt("Bob", "example.com");
  resolved.mailbox = std::make_pair("t1", "robert@example.com");
  Recipient detailed = resolved;
  detailed.detail = "lists";
  Recipient unresolved = rcpt("ÄLICE", "example.com");
  unresolved.detail = "x";
  Recipient no_at = rcpt("carol", "example.com");
  no_at.mailbox = std::make_pair("t1", "carol");
  no_at.detail = "x";
  const std::vector<Case> cases = {
      {rcpt("Bob", "example.com"), "bob@example.com", "bob@example.com"},
      {resolved, "bob@example.com", "robert@example.com"},
      {detailed, "bob@example.com", "robert+lists@example.com"},
      {unresolved, "älice@example.com", "älice+x@example.com"},
      {no_at, "carol@example.com", "carol"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_owner(c.r), c.owner);
    EXPECT_EQ(envelope_recipient_shown(c.r), c.shown);
  }
}

TEST_F(SieveRouteTest, ActiveScriptFilesFlagsAndSeesTheEnvelope) {
  // No directory, or no script: the plain keep.
  EXPECT_EQ(run_sync(sieve_route(nullptr, rcpt("bob", "example.com"), kMsg, "")), default_outcome());
  EXPECT_EQ(route(rcpt("bob", "example.com"), kMsg), default_outcome());
  EXPECT_FALSE(default_outcome().explicit_);

  // The script is found under the lower-cased local part and sees that
  // address (with the detail put back) as its envelope recipient.
  script("bob@example.com", "main",
         "require [\"fileinto\", \"imap4flags\", \"envelope\", \"subaddress\"];\n"
         "if envelope :detail \"to\" \"work\" { fileinto :flags \"\\\\Flagged\" \"Work\"; stop; }\n"
         "if envelope :is \"to\" \"bob@example.com\" { addflag \"\\\\Seen\"; fileinto \"Plain\"; }\n");
  activate("bob@example.com", "main");
  EXPECT_EQ(route(rcpt("BOB", "example.com"), kMsg), filed({"Plain"}, {"\\Seen"}));
  Recipient work = rcpt("bob", "example.com");
  work.detail = "work";
  EXPECT_EQ(route(work, kMsg), filed({"Work"}, {"\\Flagged"}));
}

TEST_F(SieveRouteTest, BrokenScriptsAndIncludesFallBack) {
  core::log::Capture cap(core::log::Level::warn);
  // A stored script that no longer parses keeps into INBOX.
  script("a@example.com", "bad", "fileinto \"x\"");
  activate("a@example.com", "bad");
  EXPECT_EQ(route(rcpt("a", "example.com"), kMsg), default_outcome());
  EXPECT_TRUE(cap.contains("stored sieve script no longer parses; keeping"));

  // An include that does not parse is left out and logged; the script
  // needing it fails into the plain keep; an optional one is skipped.
  const std::string req = "require [\"include\", \"fileinto\"];\n";
  script("b@example.com", "broken", "fileinto");
  script("b@example.com", "good", "require \"fileinto\"; fileinto \"Good\";");
  script("b@example.com", "main", req + "include :optional \"broken\"; include \"good\"; fileinto \"After\";");
  activate("b@example.com", "main");
  EXPECT_EQ(route(rcpt("b", "example.com"), kMsg), filed({"Good", "After"}));
  EXPECT_TRUE(cap.contains("an included sieve script does not parse; treating it as missing"));

  script("b@example.com", "main2", req + "include \"broken\"; fileinto \"After\";");
  activate("b@example.com", "main2");
  EXPECT_EQ(route(rcpt("b", "example.com"), kMsg), default_outcome());

  // A global include is never fetched, even when a personal script of
  // that name exists.
  script("b@example.com", "main3", req + "include :global \"good\"; fileinto \"After\";");
  activate("b@example.com", "main3");
  EXPECT_EQ(route(rcpt("b", "example.com"), kMsg), default_outcome());
}

TEST_F(SieveRouteTest, IncludesResolveThreeLevelsAndSixteenScripts) {
  const std::string req = "require [\"include\", \"fileinto\"];\n";
  // Three levels below the top script are fetched, a fourth is not.
  script("c@example.com", "l1", req + "include \"l2\"; fileinto \"one\";");
  script("c@example.com", "l2", req + "include \"l3\"; fileinto \"two\";");
  script("c@example.com", "l3", req + "include :optional \"l4\"; include :optional \"l3\"; fileinto \"three\";");
  script("c@example.com", "l4", req + "fileinto \"four\";");
  script("c@example.com", "top", req + "include \"l1\"; include \"l1\";");
  auto top = sieve::parse(req + "include \"l1\"; include :once \"l1\";").value();
  auto includes = run_sync(resolve_includes(*reg_, "c@example.com", top));
  std::vector<std::string> names;
  for (const auto& [name, s] : includes.personal) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"l1", "l2", "l3"}));
  EXPECT_TRUE(includes.global.empty());

  // Twenty personal includes: the first sixteen are fetched, the bound is
  // logged once, and the run fails when a later one is needed.
  std::string many = req;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "s" + std::to_string(i);
    script("d@example.com", name, "require \"fileinto\"; fileinto \"" + name + "\";");
    many += "include \"" + name + "\";\n";
  }
  script("d@example.com", "many", many);
  activate("d@example.com", "many");
  core::log::Capture cap(core::log::Level::warn);
  auto parsed = sieve::parse(many).value();
  auto got = run_sync(resolve_includes(*reg_, "d@example.com", parsed));
  EXPECT_EQ(got.personal.size(), 16u);
  EXPECT_TRUE(got.personal.contains("s15"));
  EXPECT_FALSE(got.personal.contains("s16"));
  EXPECT_EQ(cap.count("sieve include fan-out hit its bound; the rest are not fetched"), 1u);
  EXPECT_EQ(route(rcpt("d", "example.com"), kMsg), default_outcome());
}

// The active script run through an include of its own name is a loop: the
// run fails into the plain keep, whether the include is direct or through
// another script, and with ":once" too; the active script is never fetched
// as an include.
TEST_F(SieveRouteTest, IncludingTheActiveScriptIsALoop) {
  const std::string req = "require [\"include\", \"fileinto\"];\n";
  const std::string owner = "e@example.com";
  script(owner, "other", req + "include :once \"main\"; fileinto \"Other\";");
  script(owner, "leaf", req + "fileinto \"Leaf\";");
  struct Case {
    std::string main;
    sieve::Outcome want;
  };
  for (const auto& c : std::vector<Case>{
           {req + "include \"main\"; fileinto \"Main\";", default_outcome()},
           {req + "include :once \"main\"; fileinto \"Main\";", default_outcome()},
           {req + "include :optional :once \"main\"; fileinto \"Main\";", default_outcome()},
           {req + "include \"other\"; fileinto \"Main\";", default_outcome()},
           // An include of another name still works, and so does a global one.
           {req + "include \"leaf\"; fileinto \"Main\";", filed({"Leaf", "Main"})},
           {req + "include :global :optional \"main\"; fileinto \"Main\";", filed({"Main"})},
       }) {
    script(owner, "main", c.main);
    activate(owner, "main");
    EXPECT_EQ(route(rcpt("e", "example.com"), kMsg), c.want) << c.main;
  }
  auto top = sieve::parse(req + "include \"main\"; include \"other\";").value();
  auto includes = run_sync(resolve_includes(*reg_, owner, top, "main"));
  EXPECT_EQ(includes.active, "main");
  EXPECT_FALSE(includes.personal.contains("main"));
  EXPECT_TRUE(includes.personal.contains("other"));
}

TEST_F(SieveRouteTest, BodyTextForBodyTests) {
  // Plain text is capped at 1 MiB exactly, on a character boundary.
  const std::string big = "Subject: big\r\n\r\n" + std::string(3 << 20, 'a');
  EXPECT_EQ(route_body_text(big)->size(), kRouteBodyTextCap);
  const std::string euro = "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                           std::string(kRouteBodyTextCap - 1, 'a') + "\xE2\x82\xAC" + "tail";
  EXPECT_EQ(*route_body_text(euro), std::string(kRouteBodyTextCap - 1, 'a'));
  // Each text part ends with a line feed; an attachment alone gives empty text.
  EXPECT_EQ(*route_body_text("Subject: s\r\n\r\nhello\r\n"), "hello\r\n\n");
  const std::string attachment =
      "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n";
  EXPECT_EQ(*route_body_text(attachment), "");
  const std::string qp =
      "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=E9 secret\r\n";
  EXPECT_EQ(*route_body_text(qp), "café secret\r\n\n");

  // A body test matches decoded text.
  script("e@example.com", "body", "require [\"body\", \"fileinto\"]; if body :contains \"café\" { fileinto \"Cafe\"; }");
  activate("e@example.com", "body");
  EXPECT_EQ(route(rcpt("e", "example.com"), qp), filed({"Cafe"}));
  EXPECT_EQ(route(rcpt("e", "example.com"), kMsg), default_outcome());
}

}  // namespace
}  // namespace mirvak::smtp
