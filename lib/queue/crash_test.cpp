// The queue loses nothing when its runner dies mid-run: a runner process is
// killed with SIGKILL while it delivers, and afterwards every entry is either
// recorded as delivered or still queued; the next runner delivers the rest.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "queue/testing/queue_fixture.hpp"
#include "store/keys/keyspace.hpp"
#include "store/keys/values.hpp"

extern char** environ;

namespace mirvak::queue {
namespace {

using store::Keyspace;
using testing::make_entry;
using testing::ok;

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class CountingTransport : public Transport {
 public:
  boost::asio::awaitable<DeliveryOutcome> deliver(const QueueEntry& e) override {
    ids.push_back(e.id);
    co_return DeliveryOutcome{OutcomeKind::Delivered, "mx", "250 ok"};
  }
  std::vector<std::string> ids;
};

TEST(QueueCrash, KilledRunnerLosesNoEntry) {
  kv::testing::TempDir dir;
  const std::string log = dir.sub("delivered.log");
  constexpr int kEntries = 400;
  std::vector<std::string> ids;
  {
    kv::Database db = testing::open_db(dir.sub("db"));
    OutboundQueue q(db);
    for (int i = 0; i < kEntries; ++i) {
      ids.push_back("crash-" + std::to_string(i));
      ok(kv::testing::run_sync(q.enqueue(make_entry(ids.back()), 1)));
    }
  }

  const std::string child = MIRVAK_QUEUE_CRASH_CHILD;
  std::vector<std::string> args{child, dir.path(), log};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Kill it once a fair share is delivered, in the middle of the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_lines(log).size() < kEntries / 4 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the runner process ended by itself";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const auto first_run = read_lines(log);
  ASSERT_GE(first_run.size(), static_cast<std::size_t>(kEntries / 4));
  ASSERT_LT(first_run.size(), static_cast<std::size_t>(kEntries)) << "killed too late to test anything";

  kv::Database db = testing::open_db(dir.sub("db"));
  OutboundQueue q(db);
  const std::set<std::string> logged(first_run.begin(), first_run.end());
  std::set<std::string> queued;
  for (auto& item : ok(kv::testing::run_sync(q.list(kEntries * 2)))) queued.insert(item.id);
  int delivered = 0;
  for (const auto& id : ids) {
    auto state = ok(kv::testing::run_sync(q.audit_state("acc-" + id)));
    ASSERT_TRUE(state) << id;
    const bool done = *state == store::kAuditDelivered;
    delivered += done;
    // Delivered and settled, or still in the queue: never neither, never both.
    EXPECT_NE(done, queued.count(id) == 1) << id;
    if (done) {
      EXPECT_TRUE(logged.count(id)) << id << " settled but never delivered";
    }
  }
  EXPECT_GT(delivered, 0);

  // The next runner reaps the dead runner's claims and delivers the rest.
  kv::testing::TempDir blobs_dir;
  net::BlockingPool pool(1);
  store::Store st(db, store::BlobStore::open_files(blobs_dir.path(), pool));
  auto t = std::make_shared<CountingTransport>();
  const std::uint64_t later = store::now_secs() + 3600;
  for (int pass = 0; pass < 100; ++pass)
    if (ok(kv::testing::run_sync(q.run_once(st, t, "next", later, 64))) == 0) break;
  EXPECT_EQ(ok(kv::testing::run_sync(q.depth())), 0u);
  for (const auto& id : ids)
    EXPECT_EQ(ok(kv::testing::run_sync(q.audit_state("acc-" + id))), std::optional<std::uint8_t>(1)) << id;
  // Nothing settled by the killed runner is delivered again.
  for (const auto& id : t->ids) EXPECT_EQ(queued.count(id), 1u) << id;
}

}  // namespace
}  // namespace mirvak::queue
