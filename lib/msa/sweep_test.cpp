// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "msa/sweep.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/time.hpp"
#include "kv/testing/kv_testing.hpp"
#include "msa/msa.hpp"
#include "net/blocking.hpp"
#include "store/keys/keyspace.hpp"

namespace mirvak::msa {
namespace {

using kv::testing::run_sync;
using store::Keyspace;

// Gives each test an embedded database in its own temporary directory. The helpers run one
// transaction each and block until it is done, so the steps of a test happen strictly in order.
class MarkerSweepTest : public ::testing::Test {
 protected:
  MarkerSweepTest() : db_(open()) {}
  kv::Database open() {
    kv::EmbeddedOptions options;
    options.sync = false;
    return kv::Database::open(dir_.sub("db"), options).value();
  }
  // Writes through note_submission_marker, so the marker and its index row both appear, as they do
  // in the pipeline.
  void note(const std::string& marker, std::uint64_t at) {
    ASSERT_TRUE(run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      note_submission_marker(tr, marker, SubmissionMarker{at, std::string(32, 'a'), true, "acc-x-0"});
      co_return kv::Result<void>{};
    })));
  }
  // Clears the one key only, unlike clear_submission_marker, so a test can leave an index row
  // without its marker.
  void clear(const std::string& key) {
    ASSERT_TRUE(run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<void>> {
      tr.clear(key);
      co_return kv::Result<void>{};
    })));
  }
  std::vector<std::string> keys(const std::string& begin, const std::string& end) {
    auto rows = run_sync(db_.run([&](kv::Transaction& tr) -> boost::asio::awaitable<kv::Result<kv::RangeResult>> {
                  co_return co_await tr.get_range(begin, end);
                })).value();
    std::vector<std::string> out;
    for (auto& r : rows.rows) out.push_back(r.key);
    return out;
  }
  std::vector<std::string> markers() {
    const std::string p = Keyspace::tenant_root("t1");
    return keys(p, Keyspace::prefix_end(p));
  }
  std::vector<std::string> index() {
    const std::string p = Keyspace::submission_queued_at_prefix();
    return keys(p, Keyspace::prefix_end(p));
  }

  kv::testing::TempDir dir_;
  // Declared after dir_ because open() uses dir_ while db_ is being initialised; on teardown the
  // database goes before its directory.
  kv::Database db_;
};

TEST_F(MarkerSweepTest, ClearsOnlyMarkersPastTheirTimeInBoundedPasses) {
  const std::uint64_t t0 = 1'000'000;
  // Here now is 1604801, which makes t0 the newest write time that is past: 1000000 + 604800 is
  // one second short of now.
  const std::uint64_t now = t0 + kRetryMemorySecs + 1;
  auto m = [](const char* name) { return Keyspace::submission_queued("t1", "a@x.example", name); };
  note(m("old"), t0);                             // past its time: goes
  note(m("again"), t0);                           // written again later: stays
  // Overwrites the marker's value with the later time but adds a second index row, so the row at
  // t0 is now out of date.
  note(m("again"), t0 + 2 * 86400);
  note(m("gone"), t0);                            // marker already removed: its row goes
  clear(m("gone"));
  // Written at 1000001, one second after t0, so a limit that is off by one would show up here.
  note(m("edge"), now - kRetryMemorySecs);        // exactly at its limit: still answers retries
  note(m("new"), t0 + 86400);

  // Three index rows carry t0: "old", "again" and "gone". A limit of 2 therefore takes two of them
  // and reports more, and the second pass takes the last.
  auto first = run_sync(sweep_submission_markers(db_, now, 2)).value();
  EXPECT_EQ(first.examined, 2u);
  EXPECT_TRUE(first.more);
  auto second = run_sync(sweep_submission_markers(db_, now, 2)).value();
  EXPECT_EQ(second.examined, 1u);
  EXPECT_FALSE(second.more);
  // Only "old" loses its marker; "again" is fresh and "gone" has none. Which pass clears it
  // depends on how the marker keys sort, so the test adds both counts.
  EXPECT_EQ(first.cleared + second.cleared, 1u);
  // The first two passes deleted the rows they examined, so nothing past its time is left to read.
  auto third = run_sync(sweep_submission_markers(db_, now, 2)).value();
  EXPECT_EQ(third.examined, 0u);

  EXPECT_EQ(markers(), (std::vector<std::string>{m("again"), m("edge"), m("new")}));
  // Rows sort by write time because it is stored big-endian: 1000001, 1086400, then 1172800. The
  // old row of "again" at t0 is gone.
  EXPECT_EQ(index(), (std::vector<std::string>{Keyspace::submission_queued_at(now - kRetryMemorySecs, m("edge")),
                                               Keyspace::submission_queued_at(t0 + 86400, m("new")),
                                               Keyspace::submission_queued_at(t0 + 2 * 86400, m("again"))}));

  // The index layout: its family word, the write time, the marker key.
  EXPECT_EQ(Keyspace::submission_queued_at(7, std::string("k\0x", 3)),
            std::string("subqat\0\0\0\0\0\0\0\0\x07\0k\0x", 19));
  // These 15 bytes are the 7-byte prefix and the 8-byte time without the NUL that follows; the
  // parser needs at least 16.
  EXPECT_FALSE(parse_submission_queued_at(std::string("subqat\0\0\0\0\0\0\0\0\x07", 15)));
  EXPECT_FALSE(parse_submission_queued_at(m("old")));

  // A clock before the memory span has nothing to sweep.
  EXPECT_EQ(run_sync(sweep_submission_markers(db_, 5, 10)).value().examined, 0u);
}

// Drives the real submission path rather than the helpers, to show that a success removes both the
// marker and its index row.
TEST_F(MarkerSweepTest, PipelineMarkersAreIndexedAndSwept) {
  net::BlockingPool pool(1);
  store::Store st(db_, store::BlobStore::open_files(dir_.sub("blobs"), pool));
  const std::string pem_path = dir_.sub("dkim.pem");
  // Makes a throwaway key with the openssl command, which must be on the PATH; 1024 bits keep this
  // quick.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + pem_path +
                         " 2>/dev/null").c_str()),
            0);
  std::ifstream in(pem_path);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  Signer signer = std::make_shared<const mailauth::DkimSignerRsa>(
      mailauth::DkimSignerRsa::from_pkcs8_pem(pem, "platform.example", "s1").value());
  auto sink = MsaSink::create(MsaServices{admin::ProvisionRegistry(db_), st, queue::OutboundQueue(db_), nullptr,
                                          nullptr, signer, nullptr, nullptr, nullptr});
  const std::string msg = "From: <x@outside.example>\r\nSubject: s\r\n\r\nbody\r\n";
  ASSERT_TRUE(run_sync(sink->submit("", "x@outside.example", {"far@remote.example"}, msg)));
  // Identical to the first submission. Had the first left its marker behind, this one would pass
  // for a retry and queue nothing, and the count below would be 1.
  ASSERT_TRUE(run_sync(sink->submit("", "x@outside.example", {"far@remote.example"}, msg)));
  EXPECT_EQ(run_sync(queue::OutboundQueue(db_).list(10)).value().size(), 2u)
      << "a message sent again after a success is sent again";
  EXPECT_TRUE(index().empty()) << "a finished submission leaves no marker";
  // An empty index does not prove that the marker itself is gone, so the keys under the sender's
  // domain are checked too.
  const std::string root = Keyspace::tenant_root("outside.example");
  EXPECT_TRUE(keys(root, Keyspace::prefix_end(root)).empty());
}

// Pins the stored bytes in both directions. The second case matters most: a bare "+" means handed
// off with no ids, and must not read as not handed off.
TEST(SubmissionMarker, ValueLayout) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    SubmissionMarker marker;
    std::string value;
  } cases[] = {
      {{7, id, false, ""}, std::string("\0\0\0\0\0\0\0\x07", 8) + id},
      {{7, id, true, ""}, std::string("\0\0\0\0\0\0\0\x07", 8) + id + "+"},
      {{7, id, true, "acc-a-0,acc-b-relay"}, std::string("\0\0\0\0\0\0\0\x07", 8) + id + "+acc-a-0,acc-b-relay"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_marker(c.marker), c.value);
    EXPECT_EQ(decode_marker(c.value), c.marker);
    EXPECT_EQ(marker_written(c.value), 7u);
  }
  // Other shapes (an older version's "time, then the queued ids") read as none.
  const std::string t(8, '\0');
  // In turn: '-' inside the attempt id, 'x' where '+' belongs, 13 bytes, 8 bytes, and upper-case
  // hex digits.
  for (const std::string& v : {t + "acc-0123456789abcdef0123456789abcdef-0", t + id + "x", t + "short", t,
                               t + "0123456789ABCDEF0123456789ABCDEF"})
    EXPECT_FALSE(decode_marker(v)) << v.substr(8);
}

}  // namespace
}  // namespace mirvak::msa
