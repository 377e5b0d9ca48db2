// The FoundationDB backend's behaviour that needs no cluster: start-up
// errors and the mapping of the client's errors. Its behaviour on a cluster
// is the conformance and concurrency suites' "foundationdb" cases.
#include "kv/database.hpp"

#include <gtest/gtest.h>

namespace mirvak::kv {
namespace {

TEST(FdbBackend, OpenNamesTheMissingClientLibrary) {
  FdbOptions options;
  options.cluster_file = "/nonexistent/fdb.cluster";
  options.library = "/nonexistent/libfdb_c.so";
  auto db = Database::open_fdb(options);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code(), Code::store_open_failed);
  EXPECT_NE(db.error().message().find("/nonexistent/libfdb_c.so"), std::string::npos) << db.error().message();
}

TEST(FdbBackend, ClientErrorsKeepTheirNumberTextAndClass) {
  struct Case {
    int number;
    std::string description;
    bool retryable;
    bool maybe_committed;
    std::string_view name;
    std::string message;
  };
  const Case cases[] = {
      // A code we know: our name and text, the client's classes.
      {1020, "", true, false, "not_committed", "Transaction not committed due to conflict with another transaction"},
      {1021, "", true, true, "commit_unknown_result", "Transaction may or may not have committed"},
      // Codes we have no word for: the client's description is the message.
      {1009, "Request for future version", true, false, "unknown_error", "Request for future version"},
      {1039, "Cluster has been locked", false, false, "unknown_error", "Cluster has been locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    Error e = Error::foreign(c.number, c.description, c.retryable, c.maybe_committed);
    EXPECT_EQ(e.number(), c.number);
    EXPECT_EQ(e.name(), c.name);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.retryable(), c.retryable);
    EXPECT_EQ(e.maybe_committed(), c.maybe_committed);
  }
}

}  // namespace
}  // namespace mirvak::kv
