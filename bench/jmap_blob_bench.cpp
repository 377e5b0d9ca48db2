// mirvak_bench_jmap_blob: JMAP blob upload and download through the real
// HTTP surface of the built mirvakd, beside a plain file copy of the same
// bytes on the same disk (the physical limit), and the daemon's peak resident
// memory during uploads of growing size.
//
//   - file copy: the blob's bytes read from one file and written to another
//     in 1 MiB pieces, then synced (the daemon syncs what it stores too);
//   - upload: POST /jmap/upload/{account}/ with the blob as the body, one
//     request per round, each round a little different content;
//   - download: GET /jmap/download/{account}/{blobId}/{name} of the uploaded
//     blob, read to its end (checked byte for byte once);
//   - memory: the daemon's peak resident set is reset (clear_refs) before an
//     upload and read (VmHWM) after it; the growth over the resident set
//     before the upload is printed for 1 MiB, the blob size and 70 MiB, once
//     with a Content-Length and once chunked.
//
// Usage: mirvak_bench_jmap_blob [blob MiB (default 25)] [rounds (default 5)]
// [directory (default the system's temporary directory)]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.hpp"
#include "daemon.hpp"

namespace {

using namespace mirvak::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// Resets the process's peak resident set to its current one.
bool reset_peak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  return static_cast<bool>(f);
}

// One HTTP/1.1 connection to the daemon.
class Http {
 public:
  explicit Http(int port) {
    fd_ = dial_loopback(port);
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Http() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response; the body is kept only when `keep` (else counted).
  struct Reply {
    int status = 0;
    std::string head;
    std::string body;
    std::size_t length = 0;
  };
  std::optional<Reply> read_reply(bool keep) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    r.status = std::atoi(r.head.c_str() + 9);
    std::string lower = r.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto cl = lower.find("\r\ncontent-length:");
    if (cl == std::string::npos) return std::nullopt;  // the daemon always sends one here
    const std::size_t want = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    const std::size_t first = std::min(buf_.size(), want);
    if (keep) r.body.assign(buf_, 0, first);
    buf_.erase(0, first);
    r.length = first;
    // The rest straight off the socket, in large reads.
    if (keep) r.body.resize(want);
    while (r.length < want) {
      char* to = keep ? r.body.data() + r.length : big_.data();
      const std::size_t room = keep ? want - r.length : std::min(big_.size(), want - r.length);
      auto n = ::recv(fd_, to, room, 0);
      if (n <= 0) return std::nullopt;
      r.length += static_cast<std::size_t>(n);
    }
    return r;
  }

 private:
  bool fill() {
    char chunk[1 << 16];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
  std::vector<char> big_ = std::vector<char>(std::size_t{4} << 20);
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Copies `from` to `to` in 1 MiB pieces and syncs the copy; the seconds taken.
double timed_copy(const fs::path& from, const fs::path& to) {
  auto t = Clock::now();
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = ::read(in, buf.data(), buf.size());
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      auto w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w <= 0) break;
      off += w;
    }
  }
  ::fsync(out);
  ::close(in);
  ::close(out);
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 25;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const fs::path dir = base / ("mirvak-bench-jmap-blob-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string data = (dir / "data").string();
  const std::string password = "bench-password-1";
  const std::string user = "user0@bench.example";
  const std::string auth = "Authorization: Basic " + mirvak::core::base64_encode(user + ":" + password) + "\r\n";
  // The memory figures come from a second account, so that both stay below
  // the staged cap of one account (four times the largest upload).
  const std::string user2 = "user1@bench.example";
  const std::string auth2 = "Authorization: Basic " + mirvak::core::base64_encode(user2 + ":" + password) + "\r\n";
  const std::size_t size = static_cast<std::size_t>(mib) << 20;

  if (run(MIRVAK_SEED_BIN_PATH,
          {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "2", "--msgs-per-mailbox", "0",
           "--bytes-per-mailbox", "0", "--concurrency", "1"},
          {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, (dir / "seed.log").string(), kWithErr) != 0) {
    std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.log").c_str());
    return 1;
  }
  const int port = free_port();
  pid_t daemon = spawn(MIRVAKD_BIN_PATH, {},
                       free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_JMAP_ADDR=127.0.0.1:" + std::to_string(port),
                        "MIRVAK_LOG=warn", "NO_COLOR=1"}),
                       (dir / "mirvakd.log").string(), kWithErr);
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
  };
  const bool up = wait_for_port(port);

  std::string blob(size, '\0');
  {
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const auto v = gen();
      std::memcpy(blob.data() + i, &v, 8);
    }
  }

  // One upload of `body` (as the second account when `second`), with a
  // Content-Length or chunked in 64 KiB pieces; the blob id, or none.
  auto upload = [&](Http& c, const std::string& body, bool chunked, bool second = false) -> std::optional<std::string> {
    std::string head = "POST /jmap/upload/" + (second ? user2 : user) + "/ HTTP/1.1\r\nHost: bench\r\n" +
                       (second ? auth2 : auth) +
                       "Content-Type: application/octet-stream\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!c.send_all(head)) return std::nullopt;
    if (!chunked) {
      if (!c.send_all(body)) return std::nullopt;
    } else {
      for (std::size_t at = 0; at < body.size(); at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, body.size() - at);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        if (!c.send_all(len) || !c.send_all(std::string_view(body).substr(at, n)) || !c.send_all("\r\n"))
          return std::nullopt;
      }
      if (!c.send_all("0\r\n\r\n")) return std::nullopt;
    }
    auto r = c.read_reply(true);
    if (!r || r->status != 201) {
      fail("upload: " + (r ? r->head + r->body : std::string("no reply")));
      return std::nullopt;
    }
    auto at = r->body.find("\"blobId\":\"");
    if (at == std::string::npos) return std::nullopt;
    at += 10;
    return r->body.substr(at, r->body.find('"', at) - at);
  };

  if (!up) {
    fail("mirvakd did not listen (see " + (dir / "mirvakd.log").string() + ")");
  } else {
    std::printf("jmap blob bench: %ld MiB blob, %d rounds, data in %s\n", mib, rounds, dir.c_str());

    // ---- Plain file copy ------------------------------------------------------
    {
      const fs::path src = dir / "copy-src.bin", dst = dir / "copy-dst.bin";
      {
        int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (::write(fd, blob.data(), blob.size()) != static_cast<ssize_t>(blob.size())) fail("writing the copy source");
        ::fsync(fd);
        ::close(fd);
      }
      std::vector<double> mbs;
      for (int r = 0; r < rounds; ++r) {
        fs::remove(dst);
        mbs.push_back(size / timed_copy(src, dst) / 1e6);
      }
      fs::remove(src);
      fs::remove(dst);
      std::printf("  file copy (read, write, fsync)   median %8.1f MB/s  best %8.1f MB/s\n", median(mbs),
                  *std::max_element(mbs.begin(), mbs.end()));
      std::fflush(stdout);
    }

    // ---- Upload ---------------------------------------------------------------
    std::string blob_id;
    {
      std::vector<double> mbs;
      Http c(port);
      std::string body = blob;
      // The account's unreferenced uploads stay below its staged cap.
      const int upload_rounds = std::min<int>(rounds, static_cast<int>(std::max<std::size_t>(1, (292u << 20) / size)));
      for (int r = 0; r < upload_rounds && failures == 0; ++r) {
        std::memcpy(body.data(), &r, sizeof r);  // each round new content
        auto t = Clock::now();
        auto id = upload(c, body, false);
        const double s = seconds_since(t);
        if (!id) break;
        mbs.push_back(size / s / 1e6);
        if (r == 0) {
          blob = body;
          blob_id = *id;
        }
      }
      if (!mbs.empty())
        std::printf("  upload (Content-Length)          median %8.1f MB/s  best %8.1f MB/s\n", median(mbs),
                    *std::max_element(mbs.begin(), mbs.end()));
      std::fflush(stdout);
    }

    // ---- Download -------------------------------------------------------------
    if (!blob_id.empty()) {
      std::vector<double> mbs;
      Http c(port);
      const std::string req =
          "GET /jmap/download/" + user + "/" + blob_id + "/blob.bin HTTP/1.1\r\nHost: bench\r\n" + auth + "\r\n";
      for (int r = 0; r < rounds && failures == 0; ++r) {
        auto t = Clock::now();
        if (!c.send_all(req)) {
          fail("download request");
          break;
        }
        auto reply = c.read_reply(r == 0);
        const double s = seconds_since(t);
        if (!reply || reply->status != 200 || reply->length != size) {
          fail("download: " + (reply ? reply->head : std::string("no reply")));
          break;
        }
        if (r == 0 && reply->body != blob) fail("download: the bytes differ from the upload");
        mbs.push_back(size / s / 1e6);
      }
      if (!mbs.empty())
        std::printf("  download                         median %8.1f MB/s  best %8.1f MB/s\n", median(mbs),
                    *std::max_element(mbs.begin(), mbs.end()));
      std::fflush(stdout);
    }

    // ---- Peak resident memory during uploads ---------------------------------
    // Each size once with a Content-Length and once chunked.
    std::printf("  daemon peak resident set during one upload (growth over the resident set before it):\n");
    for (std::size_t mb : {std::size_t{1}, static_cast<std::size_t>(mib), std::size_t{70}}) {
      for (bool chunked : {false, true}) {
        std::string body(mb << 20, '\0');
        std::memcpy(body.data(), blob.data(), std::min(body.size(), blob.size()));
        body[0] = static_cast<char>(mb);
        body[1] = chunked ? 'c' : 'l';
        Http c(port);
        if (!reset_peak(daemon)) {
          fail("cannot reset the daemon's peak resident set");
          break;
        }
        const long before = status_kib(daemon, "VmRSS");
        auto id = upload(c, body, chunked, true);
        const long peak = status_kib(daemon, "VmHWM");
        if (!id) break;
        std::printf("    %4zu MiB %-15s  before %7.1f MB  peak %7.1f MB  growth %7.1f MB\n", mb,
                    chunked ? "(chunked)" : "(Content-Length)", before / 1024.0, peak / 1024.0,
                    (peak - before) / 1024.0);
        std::fflush(stdout);
      }
    }
  }

  stop(daemon);
  if (failures == 0) fs::remove_all(dir);
  else std::printf("kept %s for inspection\n", dir.c_str());
  return failures == 0 ? 0 : 1;
}
