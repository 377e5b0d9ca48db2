// A real S3-compatible server for tests: moto_server from the machine's
// Python, started on a free loopback port with signature checking switched on
// after the set-up calls of moto_setup.py. Start-up failures throw: a test
// that needs the server fails rather than skipping.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace mirvak::store::testing {

class MotoServer {
 public:
  MotoServer();
  ~MotoServer();
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  std::string endpoint;            // "http://127.0.0.1:<port>"
  std::uint16_t port = 0;
  std::string access_key;          // full S3 rights, account of its own
  std::string secret_key;
  std::string foreign_access_key;  // another account, owner of "foreign-bucket"
  std::string foreign_secret_key;

 private:
  void start(const std::string& moto, const std::string& python);
  void stop();  // the server, then the directory

  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace mirvak::store::testing
