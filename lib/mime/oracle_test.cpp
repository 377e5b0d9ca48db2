// Our reading of real-world messages against Python's email package.
// Corpus: CPython's email test messages (Debian libpython3.11-testsuite) and
// our own torture messages in testdata/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "mime/testing/oracle.hpp"

namespace mirvak::mime {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCpythonCorpus = "/usr/lib/python3.11/test/test_email/data";

TEST(MimeOracle, AgreesWithPythonEmailOnRealMessages) {
  std::vector<fs::path> files;
  ASSERT_TRUE(fs::is_directory(kCpythonCorpus))
      << kCpythonCorpus << " is missing: scripts/install-deps installs libpython3.11-testsuite";
  for (const auto& e : fs::directory_iterator(kCpythonCorpus))
    if (e.path().filename().string().starts_with("msg_")) files.push_back(e.path());
  fs::path ours = fs::path(testing::source_dir()) / "lib/mime/testdata";
  for (const auto& e : fs::directory_iterator(ours))
    if (e.path().extension() == ".eml") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 40u);
  auto r = testing::run_oracle(files);
  EXPECT_TRUE(r.passed) << r.output;
}

}  // namespace
}  // namespace mirvak::mime
