// The scanner's command line, its reading of the environment file, and the
// scan itself on a scratch embedded store held open by another handle (as
// the running server holds it).
#include "scan.hpp"

#include "kv/testing/kv_testing.hpp"
#include "net/runtime.hpp"
#include "store/keys/keyspace.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

namespace mirvak::sievescan {
namespace {

using store::Keyspace;

// Tests the scanner from its command line to its report, using plain strings for the parsing parts
// and a real embedded store in a temporary directory for the rest. The fixture keeps a writable
// handle open while run_scan opens its own read-only view of the same directory, so a test writes
// through one handle and scans through the other. The view may lag behind the writer, so a test
// sets expected_ after put and before run_scan, which repeats the scan until that many scripts are
// seen.
TEST(SieveScanArgs, OnlyTheEnvFileOptionRuns) {
  struct Case {
    std::vector<std::string_view> args;
    bool run;
    int status;
    std::string env_file;
  };
  const std::vector<Case> cases = {
      {{}, true, 0, "/etc/quorvel/mirvakd.env"},
      {{"--env-file", "/srv/x.env"}, true, 0, "/srv/x.env"},
      {{"--env-file"}, false, 2, ""},
      {{"--env-file", ""}, false, 2, ""},
      {{"--all"}, false, 2, ""},
      {{"--help"}, false, 0, ""},
      {{"--version"}, false, 0, ""},
  };
  for (const Case& c : cases) {
    const Parsed p = parse_args(c.args);
    EXPECT_EQ(p.run, c.run) << p.err;
    EXPECT_EQ(p.status, c.status) << p.err;
    // Compared for runs alone: parse_args fills in the default path before it looks at any
    // argument, so "--help" also returns with env_file set.
    if (c.run) {
      EXPECT_EQ(p.env_file, c.env_file);
    }
    if (c.status == 2) {
      EXPECT_TRUE(p.err.starts_with("mirvak-sieve-scan: ")) << p.err;
    }
  }
  EXPECT_TRUE(parse_args({"--version"}).out.starts_with("mirvak-sieve-scan "));
}

TEST(SieveScanEnv, TheStoreSettingsComeFromTheFile) {
  // The sample mixes a comment, an unrelated setting, blanks around the name and the equals sign,
  // quotes and a CRLF ending; none of these may end up in the path.
  auto a = location_from_env(
      "# written by quorvel\nMIRVAK_SMTP_ADDR=0.0.0.0:25\n  MIRVAK_DATA_DIR = \"/var/lib/quorvel/data\"\r\n");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->data_dir, "/var/lib/quorvel/data");
  EXPECT_EQ(a->cluster_file, "");
  auto b = location_from_env("MIRVAK_FDB_CLUSTER_FILE=/etc/foundationdb/fdb.cluster\nMIRVAK_DATA_DIR=/d\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cluster_file, "/etc/foundationdb/fdb.cluster");
  // Neither named: the server's default, as mirvakd takes it.
  for (const char* text : {"# MIRVAK_DATA_DIR=/d\nMIRVAK_SMTP_ADDR=x\n", ""}) {
    auto c = location_from_env(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->data_dir, "./var/data");
  }
}

// Members are destroyed in reverse order, so owner_ closes the store before rt_ and dir_ go. Keep
// dir_ declared ahead of owner_.
class SieveScan : public ::testing::Test {
 protected:
  SieveScan() {
    std::filesystem::create_directories(std::filesystem::path(dir_.path()) / "kv");
    kv::EmbeddedOptions o;
    o.sync = false;
    owner_.emplace(kv::Database::open((std::filesystem::path(dir_.path()) / "kv").string(), o).value());
  }
  void put(std::vector<std::pair<std::string, std::string>> rows) {
    // The outer lambda captures nothing and takes the handle and the rows by value, so the
    // coroutine frame owns them. The inner one may refer to rows because the outer frame waits for
    // it.
    auto r = rt_.block_on([](kv::Database db, std::vector<std::pair<std::string, std::string>> rows)
                              -> boost::asio::awaitable<kv::Result<void>> {
      co_return co_await db.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
        for (const auto& [k, v] : rows) tr.set(k, v);
        co_return kv::Result<void>{};
      });
    }(*owner_, std::move(rows)));
    ASSERT_TRUE(r);
  }
  ScanResult run_scan() {
    auto view = open_view(StoreLocation{"", "", dir_.path()});
    EXPECT_TRUE(view) << view.error();
    // The sleeps add up to at most 100 times 50 ms, about 5 seconds, before the test gives up.
    for (int i = 0; i < 100; ++i) {  // the view catches up within about 100 ms
      auto r = rt_.block_on(scan(*view));
      EXPECT_TRUE(r) << r.error();
      // With expected_ left at 0 the first scan is accepted at once.
      if (r->scripts >= expected_) return *r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // FAIL returns without a value and so cannot be used in a function that returns a ScanResult.
    ADD_FAILURE() << "the view never saw the scripts";
    return {};
  }
  kv::testing::TempDir dir_;
  net::Runtime rt_{1, 1};
  std::optional<kv::Database> owner_;
  std::uint64_t expected_ = 0;
};

TEST_F(SieveScan, EveryStoredScriptAndUnmatchedDeliveryCopyIsParsed) {
  const std::string good = "require \"fileinto\";\nif header :contains \"subject\" \"x\" { fileinto \"X\"; }\n";
  const std::string bad = "require \"fileinto\";\nif header :contains \"subject\" \"x\" {\n  fileinto \"X\"\n}\n";
  put({{Keyspace::prov_sieve_script("a@x.example", "filters"), good},
       {Keyspace::prov_sieve("a@x.example"), good},  // the active script's copy: not parsed again
       {Keyspace::prov_sieve_script("b@x.example", "old"), bad},
       {Keyspace::prov_sieve_script("b@x.example", "new\nline"), good},
       {Keyspace::prov_sieve("c@x.example"), "stop"},  // a copy with no stored script
       {Keyspace::prov_sieve_active("a@x.example"), "filters"}});
  expected_ = 4;
  const ScanResult r = run_scan();
  EXPECT_EQ(r.scripts, 4u);
  ASSERT_EQ(r.broken.size(), 2u);
  EXPECT_EQ(r.broken[0].account, "b@x.example");
  EXPECT_EQ(r.broken[0].script, "old");
  EXPECT_EQ(r.broken[0].line, 4u);
  EXPECT_EQ(r.broken[1].account, "c@x.example");
  EXPECT_EQ(r.broken[1].script, "");
  const std::string text = report(r);
  EXPECT_TRUE(text.starts_with("b@x.example: script \"old\" does not parse, line 4: ")) << text;
  EXPECT_NE(text.find("c@x.example: the active script (the copy delivery runs) does not parse"), std::string::npos);
  // The newline at the start of the searched text proves that the count begins a line of its own.
  EXPECT_NE(text.find("\n4 stored Sieve script(s) checked with the parser of mirvak "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(": 2 do(es) not parse\n")) << text;
}

TEST_F(SieveScan, AStoreWithoutScriptsPasses) {
  const ScanResult r = run_scan();
  EXPECT_EQ(r.scripts, 0u);
  EXPECT_TRUE(r.broken.empty());
  EXPECT_TRUE(report(r).ends_with(": every one parses\n"));
}

TEST(SieveScanStore, AMissingStoreIsNoVerdict) {
  kv::testing::TempDir dir;
  auto view = open_view(StoreLocation{"", "", dir.path()});
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().find("no store in "), std::string::npos);
  // Looking for a store must not create one, not even an empty directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()) / "kv"));
}


TEST_F(SieveScan, AStoreDirectoryHoldingAFifoOrALinkIsRefusedNamingIt) {
  const StoreLocation where{"", "", dir_.path()};
  // The files of a store in use must pass first, or the refusals below would prove nothing.
  EXPECT_TRUE(refuse_odd_entries(where));
  const auto kv = std::filesystem::path(dir_.path()) / "kv";
  ASSERT_EQ(::mkfifo((kv / "CURRENT.fifo").c_str(), 0600), 0);
  auto refused = refuse_odd_entries(where);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to read the store: " + (kv / "CURRENT.fifo").string() +
                                 " is neither a regular file nor a directory");
  // Removed before the link is made, so that the next refusal can come from the link alone.
  std::filesystem::remove(kv / "CURRENT.fifo");
  std::filesystem::create_symlink("/etc/hostname", kv / "OPTIONS-1");
  EXPECT_FALSE(refuse_odd_entries(where));
  std::filesystem::remove(kv / "OPTIONS-1");
  // A file swapped for a FIFO after the look (the service's race) is refused by the open itself, which does not
  // wait for a writer.
  ASSERT_TRUE(refuse_odd_entries(where));
  // The real file stays in kv/ under another name, so it can be put back at the end.
  std::filesystem::rename(kv / "CURRENT", kv / "CURRENT.real");
  ASSERT_EQ(::mkfifo((kv / "CURRENT").c_str(), 0600), 0);
  // Opened on another thread so that an open stuck on the FIFO shows up as a timeout and does not
  // hang the test itself.
  auto view = std::async(std::launch::async, [&] { return open_view(where); });
  if (view.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Opening the write end releases a reader blocked in open. Without it, leaving through FAIL
    // would hang, because the destructor of a future from std::async waits for its thread.
    // O_NONBLOCK keeps this open from waiting when there is no reader.
    const int writer = ::open((kv / "CURRENT").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "the open of the store waited on a FIFO";
  }
  auto opened = view.get();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().find((kv / "CURRENT").string() + ": not a regular file"), std::string::npos)
      << opened.error();
  // The store gets its own file back before the fixture closes owner_.
  std::filesystem::remove(kv / "CURRENT");
  std::filesystem::rename(kv / "CURRENT.real", kv / "CURRENT");
}

}  // namespace
}  // namespace mirvak::sievescan
