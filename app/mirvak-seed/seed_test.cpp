/*
 * Checks mirvak-seed at two levels. The SeedOptions and SeedBody tests call the option parser, the
 * report lines and the message generator in process, while the SeedRun tests start the built
 * program through run_seed and judge its exit status and its two output streams. Where a run
 * should leave data, a Filled object then opens the same data directory and compares accounts,
 * credentials, messages, summaries and threads with values recomputed by make_body and the
 * summarizer. The program and Filled both need the store for themselves, so a test must finish one
 * before it starts the other. State is kept in a temporary directory per test, and several tests
 * run the program more than once over it on purpose.
 */
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin/credentials/account.hpp"
#include "admin/registry/registry.hpp"
#include "body.hpp"
#include "imap/summary.hpp"
#include "kv/testing/kv_testing.hpp"
#include "net/blocking.hpp"
#include "options.hpp"
#include "store/keys/keyspace.hpp"
#include "store/store.hpp"
#include "store/testing/moto.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// POSIX leaves it to the program to declare this variable; run_seed copies the child's environment
// from it.
extern char** environ;

namespace mirvak::seed {
namespace {

using kv::testing::run_sync;
using kv::testing::TempDir;

// ---- Command line -------------------------------------------------------------

std::vector<std::string_view> words(std::initializer_list<std::string_view> w) {
  // The program name goes first, as in a real argv, so the cases below list only what a user would
  // type after it.
  std::vector<std::string_view> out{"mirvak-seed"};
  out.insert(out.end(), w.begin(), w.end());
  return out;
}

TEST(SeedOptions, ValuesAreTheWordAfterTheFirstOccurrence) {
  struct Case {
    std::vector<std::string_view> args;
    std::uint64_t mailboxes;
  };
  // A value that is not a plain decimal number leaves the default of 1000000 in place instead of
  // stopping the parse. The two long numbers sit on either side of the limit: 18446744073709551615
  // is the largest 64-bit value and is taken, one more does not fit and gives the default. In the
  // last case "--mailboxes=3" is not the option, and "0042" is read as decimal 42, not as octal.
  const Case cases[] = {
      {words({}), 1000000},
      {words({"--mailboxes", "10", "--mailboxes", "20"}), 10},
      {words({"--mailboxes"}), 1000000},
      {words({"--mailboxes", "1e6"}), 1000000},
      {words({"--mailboxes", "-5"}), 1000000},
      {words({"--mailboxes", ""}), 1000000},
      {words({"--mailboxes", "+"}), 1000000},
      {words({"--mailboxes", " 7"}), 1000000},
      {words({"--mailboxes", "18446744073709551616"}), 1000000},
      {words({"--mailboxes", "18446744073709551615"}), 18446744073709551615ull},
      {words({"--mailboxes", "+7"}), 7},
      {words({"stray", "--mailboxes=3", "--mailboxes", "0042"}), 42},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_settings(c.args, {}).mailboxes, c.mailboxes) << ::testing::PrintToString(c.args);

  // The word after an option is its value even when it looks like an option itself. "--domain" is
  // therefore the tenant's name here and still introduces "x" as the domain.
  const Settings s = read_settings(words({"--tenant", "--domain", "x"}), {});
  EXPECT_EQ(s.tenant, "--domain");
  EXPECT_EQ(s.domain, "x");
}

TEST(SeedOptions, SizesAndStartLine) {
  struct Case {
    std::vector<std::string_view> args;
    std::string line;
  };
  // The message size is the bytes per mailbox divided by the messages per mailbox, with a floor of
  // 256: 1000 / 20 = 50 becomes 256, and 1000000 x 20 x 256 bytes prints as 5.1 GB, in units of
  // 10^9. With 0 messages the size stays at the whole 2000 bytes, so nothing is divided by zero.
  // Profile names are case-sensitive: "nvme_2TB" keeps the default of 65000. An explicit
  // --bytes-per-mailbox wins over the profile.
  const Case cases[] = {
      {words({}),
       "seed: 1000000 mailboxes (from 0) \u00d7 20 msgs \u00d7 ~65000B = ~1300.0 GB blobs, "
       "tenant=LoadTest domain=mirvak-load.test conc=512\n"},
      {words({"--profile", "nvme_2tb"}),
       "seed: 1000000 mailboxes (from 0) \u00d7 20 msgs \u00d7 ~30000B = ~600.0 GB blobs, "
       "tenant=LoadTest domain=mirvak-load.test conc=512\n"},
      {words({"--profile", "nvme_2TB", "--mailboxes", "3", "--start-index", "9"}),
       "seed: 3 mailboxes (from 9) \u00d7 20 msgs \u00d7 ~65000B = ~0.0 GB blobs, "
       "tenant=LoadTest domain=mirvak-load.test conc=512\n"},
      {words({"--profile", "nvme_2tb", "--bytes-per-mailbox", "2000", "--msgs-per-mailbox", "0"}),
       "seed: 1000000 mailboxes (from 0) \u00d7 0 msgs \u00d7 ~2000B = ~0.0 GB blobs, "
       "tenant=LoadTest domain=mirvak-load.test conc=512\n"},
      {words({"--bytes-per-mailbox", "1000", "--tenant", "T", "--domain", "d.test",
              "--concurrency", "8", "--password", "not-shown-1"}),
       "seed: 1000000 mailboxes (from 0) \u00d7 20 msgs \u00d7 ~256B = ~5.1 GB blobs, "
       "tenant=T domain=d.test conc=8\n"},
      {words({"--bytes-per-mailbox", "10", "--msgs-per-mailbox", "0", "--mailboxes", "1"}),
       "seed: 1 mailboxes (from 0) \u00d7 0 msgs \u00d7 ~256B = ~0.0 GB blobs, "
       "tenant=LoadTest domain=mirvak-load.test conc=512\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_settings(c.args, {}).start_line(), c.line);
}

TEST(SeedOptions, PasswordFromTheOptionElseTheEnvironment) {
  // Both sources are set in the first check, which shows that the option wins. With neither, the
  // password is empty, and it is the set-up that later refuses to run (see SetUpRefusals).
  const core::env::Source env{{"MIRVAK_SEED_PASSWORD", "from-env-1"}};
  EXPECT_EQ(read_settings(words({"--password", "from-arg-1"}), env).password, "from-arg-1");
  EXPECT_EQ(read_settings(words({}), env).password, "from-env-1");
  EXPECT_EQ(read_settings(words({}), {}).password, "");
}

TEST(SeedOptions, SummariesOnUnlessOff) {
  EXPECT_TRUE(read_settings(words({}), {}).summaries);
  EXPECT_FALSE(read_settings(words({"--summaries", "off"}), {}).summaries);
  EXPECT_TRUE(read_settings(words({"--summaries", "on"}), {}).summaries);
  // Only the exact lower-case word turns summaries off; any other spelling tried here leaves them
  // on.
  EXPECT_TRUE(read_settings(words({"--summaries", "OFF"}), {}).summaries);
  // A missing value is caught by the command line check, which gives a refusal where read_settings
  // would fall back to a default.
  EXPECT_EQ(check_command_line(words({"--summaries"})).kind, CommandLine::Kind::Refused);
}

TEST(SeedOptions, InlineThreshold) {
  // Unset and empty both mean the default of 65536, while "off" and "0" both mean a threshold of
  // 0, which stores no body inline. Text that is not a whole number, such as "64k" or " 100",
  // counts as no setting rather than as its leading digits.
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {std::nullopt, 65536}, {"", 65536},       {"off", 0},     {"OFF", 65536},
      {"200000", 200000},    {"+100", 100},     {"-1", 65536},  {"64k", 65536},
      {" 100", 65536},       {"abc", 65536},    {"0", 0},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(inline_threshold(value), want) << value.value_or("(unset)");
  // The store caps whatever the variable asks for.
  store::Store st(kv::Database{}, nullptr);
  // The store has neither a database nor a blob store behind it, which is enough because only the
  // setting is written and read back. The 200000 asked for comes out as 90000.
  st.with_inline_max(inline_threshold("200000"));
  EXPECT_EQ(st.inline_max(), 90000u);
}

TEST(SeedOptions, ReportLines) {
  // The rate is an argument and is not worked out from the totals: 1200 messages in 19.6 s would
  // be about 61 per second, yet the line shows the 117 it was given. Seconds are rounded rather
  // than cut, so 19.6 prints as 20 and 0.4 as 0.
  EXPECT_EQ(progress_line(3, 1200, 2, 117, 19.6),
            "  \u2026 accounts=3 delivered=1200 errors=2 (117 msg/s, 20s)\n");
  EXPECT_EQ(closing_line(0, 0, 0, 0.4), "done: 0 accounts, 0 messages, 0 errors in 0s\n");
  EXPECT_EQ(closing_line(20, 1000, 1, 61.5), "done: 20 accounts, 1000 messages, 1 errors in 62s\n");
}

// ---- Message text ---------------------------------------------------------------

std::vector<std::string> words_after_header(std::uint64_t i, std::uint64_t j, std::size_t n) {
  const std::string header = header_block(i, j);
  // A filler word is 16 hex digits and a space, 17 bytes, so a target of 17 * n bytes past the
  // header leaves room for n words. The stream extraction below skips spaces and line breaks
  // alike, so breaks in the text do not matter.
  const std::string text = make_body(i, j, header.size() + 17 * n);
  std::vector<std::string> out;
  std::istringstream in(text.substr(header.size()));
  std::string w;
  while (out.size() < n && in >> w) out.push_back(w);
  return out;
}

TEST(SeedBody, KnownFillerWords) {
  // Fixed words pin the generator itself, which comparing make_body with make_body could not do: a
  // changed generator would still agree with itself. The three pairs show that the account number
  // and the message number each change the sequence.
  EXPECT_EQ(words_after_header(0, 0, 3),
            (std::vector<std::string>{"47e4ce4b896cdd1d", "abcfa6a8e079651d", "b9d10d8feb731f57"}));
  EXPECT_EQ(words_after_header(1, 0, 2), (std::vector<std::string>{"102aceb9af8e2597", "24b89d23169e484a"}));
  EXPECT_EQ(words_after_header(0, 1, 2), (std::vector<std::string>{"8fc99c9712d9ba3a", "579f4d51c0f2ca3a"}));
}

TEST(SeedBody, HeaderAndLineBreaks) {
  // The header depends on the two numbers alone. The date is fixed, and the To address keeps
  // mirvak-load.test even when a run uses another --domain, so a message can be rebuilt later from
  // its numbers and its size.
  EXPECT_EQ(header_block(12, 3),
            "From: sender3@example.net\r\nTo: user12@mirvak-load.test\r\nSubject: seed 12/3\r\n"
            "Message-ID: <12.3@mirvak-seed>\r\nDate: Thu, 01 Jan 2026 00:00:00 +0000\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");

  // A 200-byte header: words end at 217 and 234, a line break (236), then
  // 253, 270, 287 and 304 and a line break.
  const std::string header(200, 'h');
  std::string a = header;
  fill_to(a, 5, 6, 300);
  // At 287 bytes the target of 300 is not reached, so one more whole word is added (304) and the
  // line break after it makes 306. Words are never cut to hit the target exactly.
  EXPECT_EQ(a.size(), 306u);
  EXPECT_EQ(a.substr(234, 2), "\r\n");
  EXPECT_EQ(a.substr(304), "\r\n");
  EXPECT_EQ(a[233], ' ');
  std::string b = header;
  fill_to(b, 5, 6, 256);
  // 253 is still under 256, so the next word takes the text to 270. No break is due there, and the
  // text ends in the word's space.
  EXPECT_EQ(b.size(), 270u);
  EXPECT_EQ(b.back(), ' ');
  // A larger target only extends the text of a smaller one; the target decides where the filler
  // stops, not what it contains.
  EXPECT_EQ(b, a.substr(0, 270));
  // A header already past the target is the whole message.
  std::string c = header;
  fill_to(c, 5, 6, 150);
  EXPECT_EQ(c, header);

  for (std::uint64_t target : {256u, 1000u, 65000u}) {
    const std::string m = make_body(7, 9, target);
    EXPECT_GE(m.size(), target);
    // The worst case is a text one byte short of the target: a word of 17 bytes takes it to target
    // + 16, and a line break after it to target + 18.
    EXPECT_LE(m.size(), target + 18);
    EXPECT_EQ(m, make_body(7, 9, target));
    EXPECT_NE(m, make_body(7, 8, target));
    // Lines stay short and every one ends with CR LF but the last.
    std::size_t at = 0, longest = 0;
    for (std::size_t nl; (nl = m.find("\r\n", at)) != std::string::npos; at = nl + 2)
      longest = std::max(longest, nl - at);
    // 85 bytes is five filler words of 17 bytes; the CR LF is not counted in the length.
    EXPECT_LE(longest, 85u);
  }
}

// ---- The program against real stores -------------------------------------------

struct Outcome {
  // The exit code, or -1 when the program did not exit normally, such as when a signal ended it.
  // No test expects -1, so a crash cannot pass for a refusal.
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps CR LF as written. A file that cannot be opened reads as an empty string, not
// as an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the built program with `args`, the test's environment without any
// MIRVAK_ variable, plus `env`.
Outcome run_seed(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  // The path is a macro that the build must define. posix_spawn takes it as it stands and does not
  // search PATH.
  const char* bin = MIRVAK_SEED_BIN_PATH;
  TempDir io;
  // Files are used rather than pipes, so the child cannot block on a full pipe while this process
  // waits for it. The separate files let a test tell which stream a text went to.
  const std::string out_path = io.sub("out"), err_path = io.sub("err");
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  // Settings in the developer's or the build machine's environment, such as a MIRVAK_S3_ENDPOINT,
  // would otherwise send the run to another store. The remaining variables are kept because the
  // program may need them to start, for example to find its shared libraries.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("MIRVAK_", 0) != 0) env_s.emplace_back(*e);
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  // These hold bare pointers into argv_s and envp's source strings, so they are filled only once
  // both string vectors are complete. A later push_back could move the strings and leave the
  // pointers dangling.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  // posix_spawn finds the end of either array by its null pointer.
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno. It fills pid
  // only on success, so the check on rc has to come before waitpid.
  const int rc = posix_spawn(&pid, bin, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  Outcome o;
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // The files are read after waitpid, when the child has ended and its output is complete.
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  return o;
}

// Error types name their text differently: kv::Error has message(), the others used here have
// to_string(). Overload resolution prefers this non-template function for kv::Error, which lets
// ok() handle both kinds.
std::string text_of(const kv::Error& e) { return e.message(); }
template <class E>
std::string text_of(const E& e) {
  return e.to_string();
}

// Unwraps a result or throws. GoogleTest reports an exception that leaves a test body as a failure
// of that test, so callers can use the value directly. An optional inside the result is passed on
// as it is: "not found" is a value here, not a failure.
template <class T, class E>
T ok(std::expected<T, E> r) {
  if (!r) throw std::runtime_error("operation failed: " + text_of(r.error()));
  return std::move(*r);
}

// Used both as the password to set and as the text to look for in the output, which must not
// contain it. It has 12 characters, above the minimum of 8 that the program demands.
constexpr std::string_view kPassword = "Seed-pass-42";
// 20 accounts of 50 messages make the 1000 messages expected in the closing line. kSize is the
// target of a message, so the stored bodies can be up to 18 bytes longer.
constexpr std::uint64_t kAccounts = 20, kMessages = 50, kSize = 1000;

// What a filled store holds, read back through the store and the registry.
class Filled {
 public:
  // Bodies from `blobs`, or without one from the files under `dir`.
  Filled(const std::string& dir, std::shared_ptr<store::BlobStore> blobs)
      : db_(open(dir)),
        store_(db_, blobs ? std::move(blobs) : store::BlobStore::open_files(dir, pool_)),
        reg_(db_) {
    // thread_of and thread_members are read in expect_mailbox, after a run that had MIRVAK_THREADS
    // set to "on".
    store_.set_threads(store::ThreadMode::On);
  }

  // The key-value store of the data directory `dir`.
  static kv::Database open(const std::string& dir) {
    // The program keeps its key-value store in the "kv" folder of the data directory, so this must
    // name the same folder. The store admits one holder at a time: opening fails while another has
    // it, and a run of the program fails while the returned handle is held.
    auto db = kv::Database::open((std::filesystem::path(dir) / "kv").string());
    if (!db) throw std::runtime_error(db.error().message());
    return *db;
  }

  // For tests where the tenant must exist: a missing one throws. A test that expects no tenant
  // asks the registry directly instead.
  std::string tenant(const std::string& name) {
    auto id = ok(run_sync(reg_.tenant_id_by_name(name)));
    if (!id) throw std::runtime_error("no tenant " + name);
    return *id;
  }

  // Reads the stored record straight by its key, empty when the account has no password. The raw
  // hash is what lets a test show that a second run left it untouched.
  std::optional<std::string> credential(const std::string& account_id) {
    // Capturing by reference is sound because run_sync returns only when the coroutine has
    // finished, while account_id is still alive.
    return ok(run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await tr.get(store::Keyspace::prov_cred(account_id));
    })));
  }

  // Checks that account i holds `copies` copies of its messages, in order.
  void expect_mailbox(const std::string& tenant, std::uint64_t i, std::uint64_t copies, bool threads) {
    SCOPED_TRACE("account " + std::to_string(i));
    const std::string account = "user" + std::to_string(i) + "@mirvak-load.test";
    EXPECT_EQ(ok(run_sync(store_.message_count(tenant, account, "INBOX"))), copies * kMessages);
    const auto uids = ok(run_sync(store_.list_uids(tenant, account, "INBOX")));
    // ASSERT_ leaves only this function, not the test that called it, so a bad mailbox does not
    // stop the check of the next account. It must hold before the loop, which takes the number of
    // messages from the list.
    ASSERT_EQ(uids.size(), copies * kMessages);
    for (std::uint64_t k = 0; k < uids.size(); ++k) {
      // Uids start at 1 and have no gaps, even after a second run: with two copies they go from 1
      // to 100.
      ASSERT_EQ(uids[k], k + 1);
      const auto body = ok(run_sync(store_.fetch(tenant, account, "INBOX", uids[k])));
      ASSERT_TRUE(body);
      // The modulo maps a second copy back to the message it repeats: uid 51 is k = 50, and 50 %
      // 50 = 0, so it must equal message 0. This also proves that messages are stored in order of
      // their numbers.
      ASSERT_EQ(*body, make_body(i, k % kMessages, kSize)) << "uid " << uids[k];
      // Every message has the summary record delivery would have written.
      EXPECT_EQ(summary(tenant, account, uids[k]), imap::ImapSummarizer().summarize(*body)) << "uid " << uids[k];
      if (!threads) continue;
      const auto thread = ok(run_sync(store_.thread_of(tenant, account, "INBOX", uids[k])));
      ASSERT_TRUE(thread);
      if (k < kMessages) {
        // The first copy starts a thread per message; a second copy
        // carries the same Message-ID and joins it.
        EXPECT_EQ(*thread, "TINBOX:" + std::to_string(uids[k]));
      } else {
        // Uid 51 repeats the message of uid 1, so its thread is "TINBOX:1", named after the first
        // message in it.
        EXPECT_EQ(*thread, "TINBOX:" + std::to_string(uids[k] - kMessages));
      }
      // The limit of 10 is above the one or two members expected, so surplus members would show up
      // in the count.
      const auto members = ok(run_sync(store_.thread_members(tenant, account, *thread, 10)));
      EXPECT_EQ(members.size(), copies);
    }
  }

  admin::ProvisionRegistry& reg() { return reg_; }
  store::Store& st() { return store_; }

  // The stored summary record of a message ("" when there is none).
  std::string summary(const std::string& tenant, const std::string& account, std::uint64_t uid) {
    const std::string key = store::Keyspace::message_summary(tenant, account, "INBOX", uid);
    auto got = ok(run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<std::optional<std::string>>> {
      co_return co_await tr.get(key);
    })));
    return got.value_or("");
  }

 private:
  // The order of the members matters. The store's file-based bodies use pool_, and store_ and reg_
  // are built from db_, so both must be constructed first; destruction runs in reverse, and the
  // pool goes last.
  net::BlockingPool pool_{2};
  kv::Database db_;
  store::Store store_;
  admin::ProvisionRegistry reg_;
};

// The program takes a size per mailbox, not per message: 50 x 1000 = 50000 bytes, which it divides
// by 50 messages to get back to kSize.
std::vector<std::string> fill_args() {
  return {"--mailboxes", std::to_string(kAccounts), "--msgs-per-mailbox", std::to_string(kMessages),
          "--bytes-per-mailbox", std::to_string(kAccounts ? kMessages * kSize : 0), "--concurrency", "4"};
}

TEST(SeedRun, FillsAccountsAndMessagesAndRerunAppendsAgain) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"MIRVAK_DATA_DIR", dir.sub("data")},
                                               {"MIRVAK_SEED_PASSWORD", std::string(kPassword)},
                                               {"MIRVAK_THREADS", "on"}};
  const Outcome first = run_seed(fill_args(), env);
  ASSERT_EQ(first.status, 0) << first.err;
  // rfind with position 0 matches only at the very start, so a result of 0 means that the start
  // line is the first thing on standard error.
  EXPECT_EQ(first.err.rfind("seed: 20 mailboxes (from 0) \u00d7 50 msgs \u00d7 ~1000B = ~0.0 GB blobs, "
                            "tenant=LoadTest domain=mirvak-load.test conc=4\n",
                            0),
            0u)
      << first.err;
  EXPECT_NE(first.err.find("done: 20 accounts, 1000 messages, 0 errors in "), std::string::npos) << first.err;
  // A run under ten seconds prints no progress line.
  EXPECT_EQ(first.err.find("\u2026"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find(kPassword), std::string::npos);
  EXPECT_EQ(first.out.find(kPassword), std::string::npos);

  std::map<std::string, std::string> hashes;
  {
    // The block ends the life of this Filled, and with it the hold on the store, before the second
    // run starts. Without that the second run would be refused as in
    // RefusesAStoreInUseAndChangesNothing.
    Filled f(dir.sub("data"), nullptr);
    const std::string tenant = f.tenant("LoadTest");
    const auto rec = ok(run_sync(f.reg().get_tenant(tenant)));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->plan_id, "default");
    for (std::uint64_t i = 0; i < kAccounts; ++i) {
      const std::string address = "user" + std::to_string(i) + "@mirvak-load.test";
      const auto acct = ok(run_sync(f.reg().account_by_address(address)));
      ASSERT_TRUE(acct) << address;
      EXPECT_EQ(acct->tenant_id, tenant);
      const auto cred = f.credential(acct->id);
      ASSERT_TRUE(cred) << address;
      hashes[acct->id] = *cred;
      if (i == 0) {
        EXPECT_TRUE(admin::account::verify_secret(*cred, kPassword));
        EXPECT_FALSE(admin::account::verify_secret(*cred, "wrong-password"));
      }
      f.expect_mailbox(tenant, i, 1, true);
    }
    // The range is start_index up to, but not including, start_index + mailboxes: with 0 and 20
    // the last account is user19.
    EXPECT_FALSE(ok(run_sync(f.reg().account_by_address("user20@mirvak-load.test"))));
  }

  // Again over the same range, with another password: nothing is created
  // or changed, every account gets a second copy of its messages.
  auto env2 = env;
  env2["MIRVAK_SEED_PASSWORD"] = "Other-pass-43";
  const Outcome second = run_seed(fill_args(), env2);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("done: 0 accounts, 1000 messages, 0 errors in "), std::string::npos) << second.err;
  Filled f(dir.sub("data"), nullptr);
  const std::string tenant = f.tenant("LoadTest");
  // The string is compared with an optional, so a credential that has gone missing fails the check
  // just as a changed one does.
  for (const auto& [id, hash] : hashes) EXPECT_EQ(f.credential(id), hash);
  // A sample of accounts 0, 7 and 14; the closing line has already confirmed the total of 1000 new
  // messages.
  for (std::uint64_t i = 0; i < kAccounts; i += 7) f.expect_mailbox(tenant, i, 2, true);
}

TEST(SeedRun, RefusesAStoreInUseAndChangesNothing) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"MIRVAK_DATA_DIR", dir.sub("data")},
                                               {"MIRVAK_SEED_PASSWORD", std::string(kPassword)}};
  {
    // Another process's hold on the directory is the same lock as this one.
    kv::Database holder = Filled::open(dir.sub("data"));
    const Outcome o = run_seed(fill_args(), env);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Error: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("store_in_use"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("done:"), std::string::npos) << o.err;
  }
  Filled f(dir.sub("data"), nullptr);
  // A missing tenant shows that the refusal came before the set-up wrote its first record.
  EXPECT_FALSE(ok(run_sync(f.reg().tenant_id_by_name("LoadTest"))));
}

TEST(SeedRun, SetUpRefusals) {
  TempDir dir;
  const std::string data = dir.sub("data");
  // A cluster file that can be read, so that what fails is the client library.
  const std::string cluster = dir.sub("fdb.cluster");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any child reads the file.
  std::ofstream(cluster) << "test:test@127.0.0.1:4500\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Refusals of the set-up exit with 1, unlike a bad command line, which exits with 2. In the
  // range case, 18446744073709551615 + 2 would wrap around to 1 in 64 bits, so it has to be
  // refused before any account number is computed.
  const Case cases[] = {
      {{"--mailboxes", "1"}, {{"MIRVAK_DATA_DIR", data}}, "Error: no password: give --password or set MIRVAK_SEED_PASSWORD\n"},
      {{"--mailboxes", "1"},
       {{"MIRVAK_DATA_DIR", data}, {"MIRVAK_SEED_PASSWORD", "x"}},
       "Error: the password is refused (password too short (min 8 chars)): nothing was created"},
      {{"--mailboxes", "1", "--tenant", "   "},
       {{"MIRVAK_DATA_DIR", data}, {"MIRVAK_SEED_PASSWORD", std::string(kPassword)}},
       "Error: invalid: tenant name must not be empty\n"},
      {{"--mailboxes", "2", "--start-index", "18446744073709551615"},
       {{"MIRVAK_DATA_DIR", data}, {"MIRVAK_SEED_PASSWORD", std::string(kPassword)}},
       "Error: --start-index plus --mailboxes passes the largest account number\n"},
      {{"--mailboxes", "1"},
       {{"MIRVAK_DATA_DIR", data},
        {"MIRVAK_SEED_PASSWORD", std::string(kPassword)},
        {"MIRVAK_FDB_CLUSTER_FILE", cluster},
        {"MIRVAK_FDB_LIBRARY", "/nonexistent/libfdb_c.so"}},
       "Error: store could not be opened: the FoundationDB client library /nonexistent/libfdb_c.so could not be "
       "loaded"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_seed(c.args, c.env);
    EXPECT_EQ(o.status, 1) << c.error;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
  }
}

TEST(SeedRun, EdgeRanges) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"MIRVAK_DATA_DIR", dir.sub("data")},
                                               {"MIRVAK_SEED_PASSWORD", std::string(kPassword)}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // The cases run in this order on one data directory, and the later ones build on the earlier:
  // the last is refused only because the one before it has registered mixed.test for LoadTest. The
  // program trims and lower-cases " Mixed.TEST ", which is why the two names meet.
  const Case cases[] = {
      {{"--mailboxes", "0"}, 0, "done: 0 accounts, 0 messages, 0 errors in 0s\n"},
      // Concurrency 0 works as 1.
      {{"--mailboxes", "2", "--msgs-per-mailbox", "0", "--concurrency", "0"}, 0,
       "done: 2 accounts, 0 messages, 0 errors in "},
      // The domain is registered trimmed and in lower case, and the mail
      // goes where the server will look for it.
      {{"--mailboxes", "1", "--start-index", "9", "--msgs-per-mailbox", "1", "--domain", " Mixed.TEST "}, 0,
       "done: 1 accounts, 1 messages, 0 errors in "},
      // A domain hosted by another tenant is not taken over.
      {{"--mailboxes", "1", "--tenant", "Other", "--domain", "mixed.test"}, 1,
       "Error: domain mixed.test is hosted by another tenant\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_seed(c.args, env);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.text), std::string::npos) << o.err;
  }
  Filled f(dir.sub("data"), nullptr);
  const std::string tenant = f.tenant("LoadTest");
  const auto acct = ok(run_sync(f.reg().account_by_address("user9@mixed.test")));
  ASSERT_TRUE(acct);
  EXPECT_TRUE(f.credential(acct->id));
  // With no --bytes-per-mailbox the default of 1300000 bytes goes to the single message. That is
  // far above the store's inline limit, so this also reads a body back from the files under the
  // data directory.
  EXPECT_EQ(ok(run_sync(f.st().fetch(tenant, "user9@mixed.test", "INBOX", 1))), make_body(9, 0, 1300000));
  // Made by the case with concurrency 0, which shows that the run did both of its accounts and did
  // not stall.
  EXPECT_TRUE(ok(run_sync(f.reg().account_by_address("user1@mirvak-load.test"))));
  // The refused run made its tenant, but no account.
  EXPECT_TRUE(ok(run_sync(f.reg().tenant_id_by_name("Other"))));
  // The tenant is recorded before its claim on the domain is checked, and accounts come only after
  // the claim succeeds.
  EXPECT_FALSE(ok(run_sync(f.reg().account_by_address("user0@mixed.test"))));
}

TEST(SeedRun, SummariesOffStoresTheMessagesWithoutRecords) {
  TempDir dir;
  const std::map<std::string, std::string> env{{"MIRVAK_DATA_DIR", dir.sub("data")},
                                               {"MIRVAK_SEED_PASSWORD", std::string(kPassword)}};
  const Outcome o = run_seed({"--mailboxes", "1", "--msgs-per-mailbox", "3", "--bytes-per-mailbox", "3000",
                              "--summaries", "off"},
                             env);
  ASSERT_EQ(o.status, 0) << o.err;
  Filled f(dir.sub("data"), nullptr);
  const std::string tenant = f.tenant("LoadTest");
  const std::string account = "user0@mirvak-load.test";
  for (std::uint64_t uid = 1; uid <= 3; ++uid) {
    // Uids count from 1 and message numbers from 0, hence uid - 1. The size is 3000 / 3 = 1000
    // bytes.
    EXPECT_EQ(ok(run_sync(f.st().fetch(tenant, account, "INBOX", uid))), make_body(0, uid - 1, 1000));
    EXPECT_EQ(f.summary(tenant, account, uid), "") << "uid " << uid;
  }
}

TEST(SeedRun, RefusedMessagesAreCountedAndTheRunGoesOn) {
  // Every body goes to the files of the object store, whose folder cannot
  // be made: each message fails on its own, the accounts are still made.
  TempDir dir;
  std::filesystem::create_directories(dir.sub("data"));
  // An ordinary file under the name of the folder blocks its creation for any user, which taking
  // away permissions would not do for root.
  std::ofstream(dir.sub("data") + "/blobs") << "not a folder";
  const Outcome o = run_seed({"--mailboxes", "2", "--msgs-per-mailbox", "3", "--concurrency", "2"},
                             {{"MIRVAK_DATA_DIR", dir.sub("data")},
                              {"MIRVAK_SEED_PASSWORD", std::string(kPassword)},
                              {"MIRVAK_BLOB_INLINE_MAX", "off"}});
  EXPECT_EQ(o.status, 0) << o.err;
  // Two accounts of three messages give six errors. The exit status stays 0, since refused
  // messages are counted but do not fail a run.
  EXPECT_NE(o.err.find("done: 2 accounts, 0 messages, 6 errors in "), std::string::npos) << o.err;
  Filled f(dir.sub("data"), nullptr);
  const std::string tenant = f.tenant("LoadTest");
  EXPECT_EQ(ok(run_sync(f.st().message_count(tenant, "user1@mirvak-load.test", "INBOX"))), 0u);
}

TEST(SeedRun, RefusedPasswordIsAnErrorAndFailsTheRun) {
  // A password the accounts could not take ends the run before the store is
  // opened: no account is left without a password, and a run with a good
  // one makes them as if the first had not been.
  TempDir dir;
  // Seven characters, one below the minimum, to test the limit itself.
  const Outcome o = run_seed({"--mailboxes", "3", "--start-index", "5", "--msgs-per-mailbox", "2",
                              "--password", "1234567", "--concurrency", "1"},
                             {{"MIRVAK_DATA_DIR", dir.sub("data")}});
  EXPECT_EQ(o.status, 1) << o.err;
  // The whole of standard error is compared, so this also proves that neither the start line nor a
  // closing line was printed.
  EXPECT_EQ(o.err,
            "Error: the password is refused (password too short (min 8 chars)): nothing was created; give "
            "--password or MIRVAK_SEED_PASSWORD of 8 characters or more\n");
  EXPECT_FALSE(std::filesystem::exists(dir.sub("data")));
}

TEST(SeedRun, HelpAndUnknownOptionsOpenNothing) {
  TempDir dir;
  const std::string data = dir.sub("data");
  const std::map<std::string, std::string> env{{"MIRVAK_DATA_DIR", data},
                                               {"MIRVAK_SEED_PASSWORD", std::string(kPassword)}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected at the start of standard error ("" for none)
  };
  // Help wins even after valid options and exits with 0, while a command line error exits with 2.
  // "--mailboxes=2" is refused here although read_settings merely passes over it, so a mistyped
  // option cannot start a run with the default of a million mailboxes.
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--mailboxes", "2", "--help"}, 0, ""},
      {{"--mailbox", "2"}, 2, "Error: unknown option \"--mailbox\"\n\nusage: mirvak-seed "},
      {{"--mailboxes", "2", "stray"}, 2, "Error: unknown option \"stray\"\n"},
      {{"--mailboxes", "2", "--msgs-per-mailbox"}, 2, "Error: --msgs-per-mailbox needs a value\n"},
      {{"--mailboxes=2"}, 2, "Error: unknown option \"--mailboxes=2\"\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = run_seed(c.args, env);
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == 0) {
      // Asked-for help goes to standard output and leaves standard error empty. After a mistake
      // the usage text follows the error on standard error, and standard output stays empty.
      EXPECT_EQ(o.out.rfind("usage: mirvak-seed [--option value ...]\n", 0), 0u) << o.out;
      EXPECT_NE(o.out.find("--msgs-per-mailbox N"), std::string::npos) << o.out;
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
      EXPECT_NE(o.err.find("--password P"), std::string::npos) << o.err;
      EXPECT_EQ(o.out, "");
    }
    // No start line, and the store was never made.
    EXPECT_EQ(o.err.find("seed: "), std::string::npos) << o.err;
    // Checked after every case, because the cases share the directory and a store made by one
    // would otherwise be blamed on a later one.
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

TEST(SeedOptions, CommandLineCheck) {
  using Kind = CommandLine::Kind;
  EXPECT_EQ(check_command_line(words({})).kind, Kind::Run);
  // "--domain" is the value of --tenant and an option of its own at once, so "x" is not a stray
  // word. This agrees with how read_settings takes the same line.
  EXPECT_EQ(check_command_line(words({"--mailboxes", "10", "--tenant", "--domain", "x"})).kind, Kind::Run);
  // --help is honoured even where it could be the value of --password; a password spelled like
  // that cannot be given this way.
  EXPECT_EQ(check_command_line(words({"--password", "--help"})).kind, Kind::Help);
  EXPECT_EQ(check_command_line(words({"--mailboxes", "10", "--mailboxes", "20"})).kind, Kind::Run);
  const auto refused = check_command_line(words({"--concurrency", "4", "--bogus", "1"}));
  EXPECT_EQ(refused.kind, Kind::Refused);
  EXPECT_EQ(refused.error, "unknown option \"--bogus\"");
  EXPECT_EQ(check_command_line(words({"--mailboxes"})).error, "--mailboxes needs a value");
}

TEST(SeedRun, SieveFileBecomesEveryAccountsActiveScript) {
  TempDir dir;
  const std::string script = "require \"fileinto\";\r\nfileinto \"Seeded\";\r\n";
  {
    // Both streams close at the end of the block, so the files are complete before the runs read
    // them. Binary mode keeps the CR LF line ends, since the stored script is later compared byte
    // for byte.
    std::ofstream out(dir.sub("rules.sieve"), std::ios::binary);
    out << script;
    std::ofstream bad(dir.sub("bad.sieve"), std::ios::binary);
    bad << "fileinto";
  }
  const std::map<std::string, std::string> env{{"MIRVAK_DATA_DIR", dir.sub("data")},
                                               {"MIRVAK_SEED_PASSWORD", std::string(kPassword)}};
  // A script that does not parse, or a file that cannot be read, stops the
  // run before anything is written.
  for (const auto& [file, error] : std::vector<std::pair<std::string, std::string>>{
           {dir.sub("bad.sieve"), "Error: the Sieve script does not parse: "},
           {dir.sub("missing.sieve"), "Error: cannot read the Sieve script "}}) {
    const Outcome o = run_seed({"--mailboxes", "1", "--sieve-file", file}, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(error), std::string::npos) << o.err;
  }
  // Checked once after both failing runs: neither a script with errors nor an unreadable file got
  // as far as opening the store.
  EXPECT_FALSE(std::filesystem::exists(dir.sub("data") + "/kv"));

  const Outcome o = run_seed({"--mailboxes", "2", "--msgs-per-mailbox", "1", "--sieve-file", dir.sub("rules.sieve")},
                             env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("done: 2 accounts, 2 messages, 0 errors in "), std::string::npos) << o.err;
  Filled f(dir.sub("data"), nullptr);
  for (int i : {0, 1}) {
    const std::string address = "user" + std::to_string(i) + "@mirvak-load.test";
    // Two separate reads: the account's active script, and the script stored under a name. The
    // name is written out here instead of using kSeedScriptName, so a change of the constant shows
    // up as a failure.
    EXPECT_EQ(ok(run_sync(f.reg().get_sieve(address))), script) << address;
    EXPECT_EQ(ok(run_sync(f.reg().sieve_get_script(address, "seed"))), script) << address;
  }
}

TEST(SeedRun, BodiesInARealObjectStore) {
  // A local server that speaks the S3 protocol; it has to live until the end of the test, because
  // both the program and the test's own client read from it.
  store::testing::MotoServer s3;
  TempDir dir;
  std::map<std::string, std::string> env{{"MIRVAK_DATA_DIR", dir.sub("data")},
                                         {"MIRVAK_SEED_PASSWORD", std::string(kPassword)},
                                         {"MIRVAK_S3_ENDPOINT", s3.endpoint},
                                         {"MIRVAK_S3_BUCKET", "seed-bodies"},
                                         {"MIRVAK_S3_ACCESS_KEY", s3.access_key},
                                         {"MIRVAK_S3_SECRET_KEY", s3.secret_key},
                                         {"MIRVAK_BLOB_INLINE_MAX", "off"}};
  // Refused credentials end the run before the store is opened.
  auto refused = env;
  refused["MIRVAK_S3_SECRET_KEY"] = "wrong";
  const Outcome bad = run_seed({"--mailboxes", "2", "--msgs-per-mailbox", "3"}, refused);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Error: "), std::string::npos) << bad.err;
  EXPECT_FALSE(std::filesystem::exists(dir.sub("data")));

  const Outcome o = run_seed({"--mailboxes", "2", "--msgs-per-mailbox", "3", "--bytes-per-mailbox", "3000"}, env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("done: 2 accounts, 6 messages, 0 errors in "), std::string::npos) << o.err;

  // Must name the same endpoint, bucket and keys as env, so that the test's client sees the
  // objects the program wrote.
  store::BlobConfig config = store::BlobConfig::dev();
  config.endpoint = s3.endpoint;
  config.bucket = "seed-bodies";
  config.access_key = s3.access_key;
  config.secret_key = s3.secret_key;
  auto blobs = store::BlobStore::connect(config);
  // Passing blobs by value shares ownership, so the test can go on asking the object store
  // directly next to f.
  Filled f(dir.sub("data"), blobs);
  const std::string tenant = f.tenant("LoadTest");
  for (std::uint64_t i = 0; i < 2; ++i) {
    const std::string account = "user" + std::to_string(i) + "@mirvak-load.test";
    for (std::uint64_t uid = 1; uid <= 3; ++uid) {
      const std::string want = make_body(i, uid - 1, kSize);
      const auto row = ok(run_sync(f.st().message_record(tenant, account, "INBOX", uid)));
      ASSERT_TRUE(row);
      // Not inline: the body is the object store's.
      EXPECT_EQ(ok(run_sync(blobs->get(store::BlobId::for_bytes(want)))), want);
      // The same body again, this time by the path a reader takes: from mailbox and uid through
      // the store to the object.
      EXPECT_EQ(ok(run_sync(f.st().fetch(tenant, account, "INBOX", uid))), want);
    }
  }
}

}  // namespace
}  // namespace mirvak::seed
