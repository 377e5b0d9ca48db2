// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// A JMAP WebSocket session on loopback over a scratch store, with an account
// made through the registry, driven by python3-websockets.

#include "admin/testing/registry_fixture.hpp"
#include "auth/verify.hpp"
#include "core/metrics.hpp"
#include "http/testing/harness.hpp"
#include "jmap/jmap.hpp"
#include "jmap/websocket.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace mirvak::jmap {
namespace {

// Opens a socket with Basic credentials and prints the Close it ends with.
constexpr const char* kClient = R"(
import asyncio, base64, sys
import websockets

async def main():
    port, user, password = sys.argv[1:4]
    auth = base64.b64encode(f"{user}:{password}".encode()).decode()
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/jmap/ws", subprotocols=["jmap"],
                                  extra_headers={"Authorization": "Basic " + auth}, open_timeout=30)
    try:
        await asyncio.wait_for(ws.recv(), 30)
    except websockets.exceptions.ConnectionClosed:
        pass
    print(ws.close_code, ws.close_reason)

asyncio.run(main())
)";

class WsSessionTest : public admin::testing::RegistryTest {
 protected:
  WsSessionTest() : store_(db_, nullptr) {
    seed_tenant("t1", admin::TenantStatus::Active, {"example.org"});
    alice_ = create("t1", "alice", "example.org").id;
    set_password("password-one");
  }
  void set_password(const std::string& password) {
    auto set = admin::testing::run_sync(reg().set_password(alice_, password));
    if (!set) throw std::runtime_error("set_password failed: " + set.error().to_string());
    if (!*set) throw std::runtime_error("set_password: no such account");
  }
  store::Store store_;
  std::string alice_;
};

TEST_F(WsSessionTest, AChangedPasswordClosesAnOpenSessionAtTheNextRecheck) {
  WsConfig config;
  config.recheck_every = 1;
  config.max_age = 0;
  auto runtime = std::make_shared<const WsRuntime>(config);
  http::testing::TestServer server(
      router(JmapState{store_, auth::Credentials(reg()), "", nullptr, std::nullopt, runtime}));
  const auto revoked = core::metrics::JMAP_WS_REVOKED.value();
  std::thread changer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (runtime->live->total() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Re-checks with an unchanged credential keep the session.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    set_password("password-two");
  });
  auto r = http::testing::python(kClient, {std::to_string(server.port()), "alice@example.org", "password-one"});
  changer.join();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "1008 credentials are no longer valid\n");
  EXPECT_EQ(core::metrics::JMAP_WS_REVOKED.value(), revoked + 1);
  // The slot is given back when the session has ended.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (runtime->live->total() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runtime->live->total(), 0u);
  EXPECT_EQ(runtime->live->accounts(), 0u);
}

}  // namespace
}  // namespace mirvak::jmap
