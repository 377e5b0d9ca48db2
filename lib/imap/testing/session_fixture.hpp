// What the IMAP session tests share: a python3 client script of this folder
// run to its end, and a registry with the tenant t1 (example.org) whose
// accounts alice and bob sign in with "correct horse", beside a store on
// the registry's database and a runtime of two threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "admin/testing/registry_fixture.hpp"
#include "net/runtime.hpp"
#include "store/store.hpp"

namespace mirvak::imap::testing {

// Runs `python3 <script> <args>` with its standard error joined to its
// output; gives its exit status (as pclose gives it) and the output.
inline std::pair<int, std::string> run_python(const std::string& script, const std::string& args) {
  const std::string cmd = "python3 " + script + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  return {rc, out};
}

class ImapSessionTest : public admin::testing::RegistryTest {
 protected:
  ImapSessionTest() : runtime_(2), store_(db_, nullptr) {
    store_.with_inline_max(90000);
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    for (auto local : {"alice", "bob"}) {
      auto a = create("t1", local, "example.org");
      auto set = admin::testing::run_sync(reg().set_password(a.id, "correct horse"));
      if (!set || !*set) throw std::runtime_error("set_password failed");
    }
  }
  ~ImapSessionTest() override { runtime_.stop(); }

  net::Runtime runtime_;
  store::Store store_;
};

}  // namespace mirvak::imap::testing
