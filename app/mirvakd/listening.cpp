#include "listening.hpp"

#include "core/log.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace mirvak::daemon {
namespace {

struct HeldLine {
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct Held {
  std::mutex mu;
  bool printing = false;
  std::vector<HeldLine> lines;
};

Held& held() {
  static Held h;
  return h;
}

void print(const HeldLine& line) {
  std::vector<core::log::Field> fields;
  fields.reserve(line.fields.size());
  for (const auto& [key, value] : line.fields) fields.emplace_back(key, value);
  core::log::emit(core::log::Level::info, line.target, line.message, std::span<const core::log::Field>(fields));
}

std::atomic<std::size_t> handed_over{0};

// A process's name as the process table gives it (its own choice of at
// most 15 bytes): what is not printable ASCII is shown as "?".
std::string process_name(const std::string& proc, const std::string& pid) {
  std::ifstream in(proc + "/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  for (char& c : name)
    if (c < 0x20 || c > 0x7e) c = '?';
  return name.empty() ? "?" : name;
}

// The processes other than this one that hold each of the socket inodes, as
// far as the process table shows them (all of them to root, one's own
// otherwise): "python3 (pid 4242)", several joined with ", ".
std::map<std::string, std::string> processes_holding(const std::vector<std::string>& inodes,
                                                     const std::string& proc) {
  std::map<std::string, std::string> out;
  if (inodes.empty()) return out;
  DIR* all = ::opendir(proc.c_str());
  if (all == nullptr) return out;
  std::map<std::string, int> shown;  // names per inode, at most three
  // Not this process: a socket it holds is one handed over to it, which the
  // hint about the service manager speaks of.
  const std::string self = std::to_string(::getpid());
  while (const dirent* e = ::readdir(all)) {
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fd_dir = proc + "/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char target[64] = {};
      const ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string_view link(target, static_cast<std::size_t>(n));
      if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
      const std::string inode(link.substr(8, link.size() - 9));
      if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
      const std::string entry = process_name(proc, pid) + " (pid " + pid + ")";
      std::string& text = out[inode];
      if (text.ends_with(entry)) continue;  // another descriptor of the same process
      int& count = shown[inode];
      if (count < 3) text += (text.empty() ? "" : ", ") + entry;
      ++count;
    }
    ::closedir(fds);
  }
  ::closedir(all);
  return out;
}

// Whether the service manager has a say in this server's ports: it handed
// sockets over at the start, or a socket unit of mirvakd is installed.
bool service_manager_sockets() {
  if (handed_over.load() > 0) return true;
  for (const char* dir : {"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system",
                          "/lib/systemd/system"}) {
    // mirvakd.socket of earlier installs, or a unit per listener (mirvakd-smtp.socket, ...).
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("mirvakd") && name.ends_with(".socket")) return true;
    }
  }
  return false;
}

// The listening sockets on port in the kernel's tables (proc_net/tcp and
// tcp6), each as "127.0.0.1:8080, a listening socket of root (uid 0)", and
// the processes that hold it where the process table shows them
// (", process python3 (pid 4242)").
struct Holder {
  std::string text;
  unsigned uid = 0;
  std::string inode;
};

std::vector<Holder> listeners_on(unsigned port, const std::string& proc_net) {
  std::vector<Holder> out;
  for (const char* table : {"/tcp", "/tcp6"}) {
    std::ifstream in(proc_net + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string word; words >> word && w.size() < 10;) w.push_back(word);
      if (w.size() < 8 || w[3] != "0A") continue;
      const std::size_t colon = w[1].find(':');
      if (colon == std::string::npos) continue;
      const std::string hex_ip = w[1].substr(0, colon), hex_port = w[1].substr(colon + 1);
      unsigned p = 0, uid = 0;
      if (std::from_chars(hex_port.data(), hex_port.data() + hex_port.size(), p, 16).ec != std::errc() || p != port)
        continue;
      if (std::from_chars(w[7].data(), w[7].data() + w[7].size(), uid).ec != std::errc()) continue;
      std::string host;
      if (hex_ip.size() == 8) {
        // One 32-bit word as the table prints it: the address's bytes in host order.
        std::uint32_t v = 0;
        std::from_chars(hex_ip.data(), hex_ip.data() + 8, v, 16);
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &v, text, sizeof text);
        host = text;
      } else if (hex_ip.size() == 32) {
        // Four such words.
        unsigned char bytes[16];
        for (int i = 0; i < 4; ++i) {
          std::uint32_t v = 0;
          std::from_chars(hex_ip.data() + i * 8, hex_ip.data() + i * 8 + 8, v, 16);
          std::memcpy(bytes + i * 4, &v, 4);
        }
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, bytes, text, sizeof text);
        host = std::string("[") + text + "]";
      } else {
        continue;
      }
      std::string owner = "uid " + std::to_string(uid);
      std::vector<char> buf(16384);
      passwd pw{}, *found = nullptr;
      if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
        owner = std::string(found->pw_name) + " (" + owner + ")";
      out.push_back({host + ":" + std::to_string(port) + ", a listening socket of " + owner, uid,
                     w.size() >= 10 && w[9] != "0" ? w[9] : std::string()});
    }
  }
  std::vector<std::string> inodes;
  for (const Holder& h : out)
    if (!h.inode.empty()) inodes.push_back(h.inode);
  const std::string proc = proc_net.ends_with("/net") ? proc_net.substr(0, proc_net.size() - 4) : "/proc";
  const auto holding = processes_holding(inodes, proc);
  for (Holder& h : out)
    if (auto it = holding.find(h.inode); it != holding.end())
      h.text += (it->second.find(", ") == std::string::npos ? ", process " : ", processes ") + it->second;
  return out;
}

}  // namespace

void note_handed_over_sockets(std::size_t sockets) { handed_over.store(sockets); }

void announce_listening(std::string_view target, std::string_view message,
                        std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  HeldLine line{std::string(target), std::string(message), {}};
  for (const auto& [key, value] : fields) line.fields.emplace_back(std::string(key), value);
  Held& h = held();
  {
    std::lock_guard lock(h.mu);
    if (!h.printing) {
      h.lines.push_back(std::move(line));
      return;
    }
  }
  if (core::log::enabled(core::log::Level::info, line.target)) print(line);
}

void print_listening() {
  Held& h = held();
  std::vector<HeldLine> lines;
  {
    std::lock_guard lock(h.mu);
    h.printing = true;
    lines.swap(h.lines);
  }
  for (const HeldLine& line : lines)
    if (core::log::enabled(core::log::Level::info, line.target)) print(line);
}

std::string listen_error(std::string_view variable, std::string_view addr, std::string_view error,
                         const std::string& proc_net) {
  for (const std::string_view lead : {std::string_view(""), std::string_view("cannot listen on ")}) {
    const std::string prefix = std::string(lead) + std::string(addr) + ": ";
    if (error.starts_with(prefix)) {
      error.remove_prefix(prefix.size());
      break;
    }
  }
  std::string text(variable);
  text += '=';
  text += addr;
  text += ": ";
  text += error;
  // Who holds the port, as far as the kernel's tables tell.
  unsigned port = 0;
  const std::size_t colon = addr.rfind(':');
  if (error.find("in use") != std::string_view::npos && colon != std::string_view::npos &&
      std::from_chars(addr.data() + colon + 1, addr.data() + addr.size(), port).ec == std::errc() && port != 0) {
    const std::vector<Holder> holders = listeners_on(port, proc_net);
    bool root = false;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      text += (i ? "; " : " (held by ") + holders[i].text;
      root = root || holders[i].uid == 0;
    }
    // A socket of root's, on a host where the service manager holds sockets
    // of this server, may be one of the manager's for another address.
    if (root && service_manager_sockets())
      text += "; a socket of root's is the service manager's where a socket unit of the server's (mirvakd-*.socket) "
              "holds another address of the port: "
              "`quorvel doctor` names the difference";
    if (!holders.empty()) text += ")";
  }
  return text;
}

}  // namespace mirvak::daemon
