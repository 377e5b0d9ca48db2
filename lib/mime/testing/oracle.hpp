// Runs testing/email_oracle.py, which reads messages with Python's email
// package and compares its reading with ours (see that script).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mirvak::mime::testing {

std::string source_dir();
// The script's report; passed is true when it found no difference.
struct OracleResult {
  bool passed = false;
  std::string output;
};
OracleResult run_oracle(const std::vector<std::filesystem::path>& files);

}  // namespace mirvak::mime::testing
