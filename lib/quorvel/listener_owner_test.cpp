/*
 * Tests the owner lookup on real loopback connections, first against this machine's own socket
 * tables and then against an altered copy in a temporary directory. Both ends of a Pair belong to
 * the test process, so its own user is the true owner, and another owner can be shown only by
 * rewriting the table.
 */
#include "quorvel/listener_owner.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>
#include <sstream>

namespace mirvak::quorvel::listener_owner {
namespace {

// Closes its descriptor when it goes out of scope. It must not be copied, or the same number would
// be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A listener on 127.0.0.1 and a connection to it.
struct Pair {
  Fd listener, client;
  unsigned port = 0;
  Pair() {
    listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener.fd, 4), 0);
    // The bind asked for port 0, so the kernel picked a free one; reading the address back gives
    // the port and the destination for connect(). No accept() is needed, because the kernel
    // completes the handshake for the backlog.
    socklen_t len = sizeof a;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    client.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
};

TEST(ListenerOwner, TheServersEndOfALoopbackConnectionIsFoundWithItsOwner) {
  Pair p;
  auto owner = peer_owner(p.client.fd);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, ::geteuid());
  EXPECT_FALSE(refusal(p.client.fd, "127.0.0.1:" + std::to_string(p.port)));
}

TEST(ListenerOwner, AListenerOfAnotherUserIsRefusedByName) {
  Pair p;
  // This machine's table with the server's end given to uid 65534.
  const auto dir = std::filesystem::temp_directory_path() / ("listener-owner-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ifstream in("/proc/net/tcp");
  std::stringstream table;
  table << in.rdbuf();
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", p.port);
  std::string text = table.str(), out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  out += line + "\n";
  bool changed = false;
  while (std::getline(lines, line)) {
    std::istringstream split(line);
    std::vector<std::string> w;
    for (std::string word; split >> word;) w.push_back(word);
    // Picks the server's end of the connection: its local end is the listener's port and its state
    // is not listening. The client's row has that port on the remote side.
    if (w.size() > 7 && w[1] == std::string("0100007F:") + port_hex && w[3] != "0A") {
      w[7] = "65534";
      line.clear();
      for (const auto& word : w) line += word + " ";
      changed = true;
    }
    out += line + "\n";
  }
  ASSERT_TRUE(changed) << text;
  std::ofstream(dir / "tcp") << out;
  // A heading alone means no rows, so the answer can come only from the tcp table.
  std::ofstream(dir / "tcp6") << "  sl  local_address remote_address\n";
  auto why = refusal(p.client.fd, "127.0.0.1:" + std::to_string(p.port), dir.string());
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("the socket listening there belongs to "), std::string::npos) << *why;
  EXPECT_NE(why->find("(uid 65534)"), std::string::npos) << *why;
  // A peer that is not in the tables (another machine's) is refused too.
  std::ofstream(dir / "tcp") << "  sl  local_address remote_address\n";
  why = refusal(p.client.fd, "127.0.0.1:" + std::to_string(p.port), dir.string());
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("is not in this machine's socket table"), std::string::npos) << *why;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirvak::quorvel::listener_owner
