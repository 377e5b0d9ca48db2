/*
 * Runs command lines through the parser and compares the outcome with what an operator would see,
 * then tests the staleness setting and the name and endpoint grammars directly. The command-line
 * tests go through one helper that supplies a cell id unless a test passes another environment. A
 * parse has three outcomes here: a refusal or confirmation request with a nonzero status and error
 * text, help with status 0 and output text, or an invocation ready to run. No store is opened,
 * since these checks come before that step.
 */
#include "frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirvak::cellops {
namespace {

// The default environment sets a cell id, so a test about arguments is not refused for lacking
// one. Tests of the cell id check, and of help without it, pass their own environment.
Parsed parse_words(std::vector<std::string> words, core::env::Source env = {{"MIRVAK_CELL_ID", "c1"}}) {
  // The views borrow from `words`, which lives until the function returns. The result keeps its
  // text in strings of its own, so it may outlive them.
  std::vector<std::string_view> views(words.begin(), words.end());
  return parse(views, env);
}

// One refused command line: status 2 is a refusal, status 1 a request to confirm with --yes.
struct Refusal {
  std::vector<std::string> args;
  int status;
  std::string err;  // text standard error must contain ("usage:" for the usage)
};

// Pins the order of the checks as well as their texts. A pause with neither --reason nor --yes
// ends with 2, so the arguments are judged before confirmation is asked for; with a reason it ends
// with 1. Limits are tried one step outside: 301 seconds against a maximum of 300, and
// 18446744073709551616, which is 2^64 and one more than 64 bits hold.
TEST(CellOpsFrame, RefusesBeforeTheStoreIsOpened) {
  const std::vector<Refusal> cases = {
      {{}, 2, "usage:\n  mirvak-cell-ops list\n"},
      {{"--cell", "c1", "show"}, 2, "the subcommand comes first (got \"--cell\")"},
      {{"lsit"}, 2, "unknown subcommand \"lsit\""},
      {{"List"}, 2, "unknown subcommand"},
      {{"show", "--cell"}, 2, "--cell needs a value"},
      {{"show"}, 2, "usage:"},
      {{"list", "--domian", "x.org"}, 2, "unknown option \"--domian\""},
      {{"list", "-y"}, 2, "unknown option \"-y\""},
      {{"route", "--domain", "a.org", "b.org"}, 2, "unexpected argument \"b.org\""},
      {{"bind", "--domain", "a.org"}, 2, "usage:"},
      {{"audit"}, 2, "usage:"},
      {{"list", "--secs", "0"}, 2, "--secs must be a positive number of seconds (got \"0\")\n"},
      {{"list", "--secs", "abc"}, 2, "--secs must be a positive number of seconds (got \"abc\")\n"},
      {{"list", "--secs", "-5"}, 2, "(got \"-5\")"},
      {{"list", "--secs", " 5"}, 2, "(got \" 5\")"},
      {{"list", "--secs", "18446744073709551616"}, 2, "--secs must be a positive"},
      {{"list", "--status", "up"}, 2, "--status must be one of: active, draining, down (got \"up\")\n"},
      {{"list", "--status", "Active"}, 2, "--status must be one of"},
      {{"list", "--capacity", "x"}, 2, "--capacity must be a whole number of mailboxes (got \"x\")\n"},
      {{"pause", "--domain", "d.org", "--reason", "r", "--secs", "301", "--yes"},
       2,
       "--secs 301 exceeds the 300s maximum a write-pause may be set for. That ceiling is the bound the gate asks "
       "for; it is not a default to raise.\n"},
      {{"pause", "--domain", "d.org"}, 2, "pause needs --reason. It is the only explanation"},
      {{"pause", "--domain", "d.org", "--reason", "a\nb", "--yes"}, 2,
       "--reason must not contain control characters (got \"a\\nb\")"},
      {{"pause", "--domain", "d.org", "--reason", "r"}, 1,
       "pause REFUSES WRITES for d.org on this cell for 60s.\n\nReads keep working; senders get a temporary failure "
       "and retry, so no mail is lost. It lifts itself when the window ends.\n\nRe-run with --yes.\n"},
      {{"bind", "--domain", "D.org", "--cell", "c2"}, 1,
       "About to bind D.org to cell c2.\nFrom the moment this commits, that cell serves the domain's mail and\n"
       "the previous owner FENCES it \u2014 it stops serving"},
      // "--yes" taken as the value of --cell confirms nothing.
      {{"bind", "--domain", "d.org", "--cell", "--yes"}, 1, "About to bind d.org to cell --yes."},
      {{"unbind", "--domain", "d.org"}, 1, "About to UNBIND d.org.\nThe domain will then belong to no cell"},
      {{"bind", "--domain", "bad domain.org", "--cell", "c2", "--yes"}, 2,
       "--domain must be a domain name: invalid domain name \"bad domain.org\""},
      {{"pause", "--domain", "a..org", "--reason", "r", "--yes"}, 2, "--domain must be a domain name"},
      {{"route", "--domain", "x@y.org"}, 2, "--domain must be a domain name"},
      {{"resume", "--domain", "_dmarc.y.org"}, 2, "--domain must be a domain name"},
      {{"unbind", "--domain", "y.org.", "--yes"}, 2, "--domain must be a domain name"},
      {{"bind", "--domain", "d.org", "--cell", "c\r2", "--yes"}, 2, "--cell must not contain control characters"},
      {{"put", "--cell", "c2", "--smtp", "mx.example"}, 2,
       "--smtp must be host:port, a host name (never an IP literal: the proxies verify the certificate name) and a "
       "port from 1 to 65535 (got \"mx.example\")"},
      {{"put", "--cell", "c2", "--smtp", "10.0.0.1:25"}, 2, "--smtp must be host:port, a host name (never an IP"},
      {{"put", "--cell", "c2", "--imap", "[::1]:143"}, 2, "--imap must be host:port"},
      {{"put", "--cell", "c2", "--pop3", "203.0.113.300:110"}, 2, "--pop3 must be host:port"},
      {{"put", "--cell", "c2", "--https", "https://10.0.0.1/"}, 2, "--https must be an https:// URL with a host name"},
      {{"put", "--cell", "c2", "--https", "https://[2001:db8::1]:8443/jmap"}, 2, "--https must be"},
      {{"put", "--cell", "c2", "--imap", "mx.example:0"}, 2, "--imap must be host:port"},
      {{"put", "--cell", "c2", "--pop3", "mx\r\nRCPT:110"}, 2, "--pop3 must be host:port"},
      {{"put", "--cell", "c2", "--sieve", "::1:4190"}, 2, "--sieve must be host:port"},
      {{"put", "--cell", "c2", "--download", "a b:8081"}, 2, "--download must be host:port"},
      {{"put", "--cell", "c2", "--https", "http://cell2.example"}, 2,
       "--https must be an https:// URL with a host name (never an IP literal) and no user, query or fragment (got "
       "\"http://cell2.example\")"},
      {{"put", "--cell", "c2", "--https", "https://"}, 2, "--https must be"},
      {{"put", "--cell", "c2", "--https", "https://u:p@cell2.example/"}, 2, "--https must be"},
      {{"put", "--cell", "c2", "--https", "https://cell2.example/?a=b"}, 2, "--https must be"},
      {{"put", "--cell", "c2", "--https", "https://cell2.example/a b"}, 2, "--https must be"},
      {{"put", "--cell", "c2", "--https", "https://cell2.example:99999/"}, 2, "--https must be"},
      {{"put", "--cell", "c\xff"}, 2, "--cell must be UTF-8 text (got \"c\xff\")"},
      {{"history", "--limit", "ten"}, 2, "--limit must be a whole number of entries (got \"ten\")"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets around each argument make empty, blank or split words visible in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "] ";
    const Parsed p = parse_words(c.args);
    // An empty `run` is what makes the program print the texts and return before it opens the
    // store.
    EXPECT_FALSE(p.run) << shown;
    EXPECT_EQ(p.status, c.status) << shown << p.err;
    // A substring match lets a case name just the telling part of a long message.
    EXPECT_NE(p.err.find(c.err), std::string::npos) << shown << "\n" << p.err;
    EXPECT_TRUE(p.out.empty()) << shown;
  }
}

// An empty cell id is refused exactly like an unset one. The whole text is compared, because it
// tells the operator how to run the command.
TEST(CellOpsFrame, TheCellIdIsCheckedAfterTheArguments) {
  for (const core::env::Source& env : {core::env::Source{}, core::env::Source{{"MIRVAK_CELL_ID", ""}}}) {
    const Parsed p = parse_words({"list"}, env);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.err,
              "MIRVAK_CELL_ID is not set. Run this on a cell, with its environment file:\n"
              "  mirvak-cell-ops --env-file /etc/quorvel/mirvakd.env ...\n");
    // An argument refusal comes first.
    EXPECT_NE(parse_words({"list", "--secs", "0"}, env).err.find("--secs"), std::string::npos);
  }
}

TEST(CellOpsFrame, AcceptedInvocations) {
  {
    // Options are given out of order, and "+300" tests both the optional sign and the highest
    // pause length accepted.
    const Parsed p = parse_words({"pause", "--yes", "--secs", "+300", "--reason", "", "--domain", "D.org"});
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.run->secs, 300u);
    // An empty reason counts as given, whereas a pause with no --reason at all is refused.
    EXPECT_EQ(p.run->value("--reason"), "");
    EXPECT_EQ(p.run->domain, "D.org");
    EXPECT_EQ(p.run->local_cell, "c1");
  }
  {
    // Without --secs the default of 60 from the invocation applies.
    const Parsed p = parse_words({"pause", "--domain", "d.org", "--reason", "move", "--yes"});
    ASSERT_TRUE(p.run);
    EXPECT_EQ(p.run->secs, 60u);
  }
  {
    // The first occurrence counts; --yes makes no difference to put; an
    // empty endpoint empties the field; a domain of only spaces is left to
    // the registry's refusal.
    const Parsed p = parse_words({"put", "--cell", "a", "--cell", "b", "--smtp", "", "--https",
                                  "https://cell2.example:8443/jmap", "--imap", "imap.cell2.example:143", "--capacity",
                                  "0"});
    // The assertion ends the test here on a refusal, so the lines below never read an empty `run`.
    ASSERT_TRUE(p.run) << p.err;
    EXPECT_EQ(p.run->cell, "a");
    // Zero is a valid capacity and differs from an option not given; --secs, by contrast, refuses
    // 0.
    EXPECT_EQ(p.run->capacity, 0u);
    EXPECT_FALSE(p.run->yes);
    EXPECT_TRUE(parse_words({"bind", "--domain", "  ", "--cell", "c2", "--yes"}).run);
    // A leading space in a cell name passes; the refusals tested for --cell are control characters
    // and text that is not UTF-8.
    EXPECT_TRUE(parse_words({"put", "--cell", " c2"}).run);
    const Parsed idn = parse_words({"route", "--domain", " B\u00fccher.Example "});
    // The key drops the outer spaces, lower-cases the name and encodes labels beyond ASCII:
    // "Bücher" becomes "xn--bcher-kva" and "Example" becomes "example".
    ASSERT_TRUE(idn.run) << idn.err;
    EXPECT_EQ(idn.run->domain_key, "xn--bcher-kva.example");
    EXPECT_EQ(parse_words({"route", "--domain", "Shop.Example"}).run->domain_key, "shop.example");
    EXPECT_EQ(parse_words({"bind", "--domain", "  ", "--cell", "c2", "--yes"}).run->domain_key, "  ");
    // An empty --domains still counts as given, while audit without the option gets the usage.
    EXPECT_TRUE(parse_words({"audit", "--domains", ""}).run);
    EXPECT_TRUE(parse_words({"put", "--cell", "c2", "--https", "https://cell2.example"}).run);
  }
  {
    // Status words match in lower case; "Active" is among the refusals above.
    const Parsed p = parse_words({"list", "--status", "draining"});
    ASSERT_TRUE(p.run);
    EXPECT_EQ(p.run->status, cells::CellStatus::Draining);
  }
}

// Help wins over the other checks: the environment has no cell id, and the pause line lacks its
// reason, yet both end with 0.
TEST(CellOpsFrame, HelpChangesNothingAndEndsWithZero) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"bind", "--help"}, {"pause", "--domain", "d.org", "-h"}, {"help", "audit"}}) {
    const Parsed p = parse_words(words, core::env::Source{});
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.status, 0);
    EXPECT_FALSE(p.out.empty());
    EXPECT_TRUE(p.err.empty());
  }
  EXPECT_EQ(parse_words({"--help"}).out, usage());
  EXPECT_EQ(parse_words({"bind", "--help"}).out, subcommand_help("bind"));
  EXPECT_NE(subcommand_help("bind").find("--yes"), std::string::npos);
}

// Malformed or empty text falls back to 6 hours, 6 * 3600 * 1000 = 21,600,000 ms. "0" is a valid
// setting and stays 0 instead of taking the default. The largest 64-bit number of seconds would
// overflow when multiplied by 1000, so the result stops at the maximum.
TEST(CellOpsFrame, StalenessSetting) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {"-5", 21'600'000}, {"six", 21'600'000}, {"", 21'600'000}, {"+10", 10'000},
      {"0", 0},           {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, ms] : cases)
    EXPECT_EQ(serving_staleness_ms(core::env::Source{{"MIRVAK_CELL_SERVING_STALENESS_SECS", text}}), ms) << text;
  EXPECT_EQ(serving_staleness_ms(core::env::Source{}), 21'600'000u);
}

TEST(CellOpsFrame, NameAndEndpointGrammar) {
  EXPECT_TRUE(domain_name_ok("a.example"));
  // This grammar allows a leading underscore, but --domain is stricter: "_dmarc.y.org" is refused
  // there.
  EXPECT_TRUE(domain_name_ok("_dmarc.x-y.example"));
  // 64 bytes is one more than a label may have.
  EXPECT_FALSE(domain_name_ok(std::string(64, 'a') + ".example"));
  // A trailing dot leaves an empty last label, just as a leading dot leaves an empty first one.
  EXPECT_FALSE(domain_name_ok("example.org."));
  EXPECT_FALSE(domain_name_ok(".example.org"));
  EXPECT_FALSE(domain_name_ok("a/b.org"));
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_FALSE(domain_name_ok("\xff.org"));
  // Endpoints are names: the proxies verify the certificate name.
  for (const char* ip : {"10.0.0.1:25", "[::1]:25", "[2001:db8::1]:25", "1.2.3.400:25", "cell.123:25"})
    EXPECT_FALSE(host_port_ok(ip)) << ip;
  EXPECT_FALSE(https_url_ok("https://10.0.0.1/"));
  EXPECT_FALSE(https_url_ok("https://[::1]:8443/"));
  EXPECT_TRUE(host_port_ok("mx.cell2.example:25"));
  // Digits within a label are fine; the names refused above, such as "cell.123", end in a label
  // made of digits alone.
  EXPECT_TRUE(host_port_ok("mx1.example:25"));
  EXPECT_FALSE(host_port_ok("mx.cell2.example:"));
  EXPECT_FALSE(host_port_ok("mx..example:25"));
  EXPECT_TRUE(https_url_ok("https://cell2.example:8443/"));
  EXPECT_FALSE(https_url_ok("https://cell2.example#x"));
  EXPECT_FALSE(https_url_ok("https://cell2.example/\x01"));
}

}  // namespace
}  // namespace mirvak::cellops
