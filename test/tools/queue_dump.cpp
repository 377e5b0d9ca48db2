// mirvak-test-queue DATA_DIR
//
// Prints the outbound queue of a running (or stopped) mirvakd as JSON, read
// through a read-only view of its store, nearest entry first:
//   [{"id": "...", "sender": "...", "recipients": ["..."], "attempts": 1, "in_flight": false}]
// Exit 1 on any failure, with the reason on stderr. Used by the black-box
// tests to see what stays queued after a delivery attempt.
#include <cstdio>
#include <filesystem>
#include <string>

#include "open_store.hpp"
#include "kv/database.hpp"
#include "net/runtime.hpp"
#include "queue/queue.hpp"

using namespace mirvak;
using testtools::json_text;

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "mirvak-test-queue: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: mirvak-test-queue DATA_DIR");
  auto db = testtools::open_store(argv[1], true);
  if (!db) return fail("open: " + db.error().message());
  net::Runtime rt(2);
  queue::OutboundQueue q(*db);
  std::string out;
  std::string error;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto items = co_await q.list(10000);
    if (!items) {
      error = "list: " + items.error().to_string();
      co_return;
    }
    out = "[";
    for (std::size_t i = 0; i < items->size(); ++i) {
      const auto& it = (*items)[i];
      out += i ? ", " : "";
      out += "{\"id\": " + json_text(it.id) + ", \"sender\": " + json_text(it.sender) + ", \"recipients\": [";
      for (std::size_t r = 0; r < it.recipients.size(); ++r) out += (r ? ", " : "") + json_text(it.recipients[r]);
      out += "], \"attempts\": " + std::to_string(it.attempts) +
             ", \"in_flight\": " + (it.in_flight ? "true" : "false") + "}";
    }
    out += "]";
  }());
  if (!error.empty()) return fail(error);
  std::printf("%s\n", out.c_str());
  return 0;
}
