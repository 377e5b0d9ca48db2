// mirvak_bench_links: file-link downloads through the built mirvakd's
// download listener beside a static file server on the same machine, and
// the time to create a link by upload.
//
//   - anchor: `python3 -m http.server` serving the same file from a
//     directory, fetched with curl to /dev/null;
//   - download: GET /d/<token> of a link to that file, fetched with curl
//     the same way (no scanner: the body is streamed from the blob store);
//   - create: POST /account/links of a 30 MiB file (multipart, curl), the
//     time until the 201 answer.
// MIRVAK_BENCH_MIRVAKD, when set, is the mirvakd to run instead of this
// build's (to measure an earlier tree the same way).
// Each figure is the median of the rounds; the download is also given as a
// ratio to the anchor of the same run. Several sizes (a comma-separated
// list of MiB) are fetched in turn within each round, so that every size
// sees the same spells of load on a shared machine.
//
// Usage: mirvak_bench_links [download MiB, or a list such as 1,10,100
// (default 100)] [rounds (default 3)] [directory (default the system's
// temporary directory)]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "daemon.hpp"

namespace {

using namespace mirvak::bench;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void write_random(const fs::path& p, std::size_t size, unsigned seed) {
  std::string data(size, '\0');
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = gen();
    std::memcpy(data.data() + i, &v, 8);
  }
  std::ofstream(p, std::ios::binary) << data;
}

// curl's total time in seconds for one request, or -1; `first` takes the
// time to the first byte of the answer.
double timed(const std::string& args, double* first = nullptr) {
  const std::string out =
      capture("curl -sS -o /dev/null -w '%{http_code} %{time_total} %{time_starttransfer}' " + args + " 2>&1");
  if (!out.starts_with("200 ") && !out.starts_with("201 ")) {
    std::printf("FAILED: curl %s: %s\n", args.c_str(), out.c_str());
    return -1;
  }
  char* end = nullptr;
  const double total = std::strtod(out.c_str() + 4, &end);
  if (first) *first = std::strtod(end, nullptr);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes;
  for (std::string list = argc > 1 ? argv[1] : "100"; !list.empty();) {
    const auto comma = list.find(',');
    const long mib = std::atol(list.substr(0, comma).c_str());
    if (mib > 0) sizes.push_back(mib);
    list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
  }
  if (sizes.empty()) {
    std::printf("usage: mirvak_bench_links [MiB[,MiB...]] [rounds] [directory]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const fs::path dir = base / ("mirvak-bench-links-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "www");
  const std::string data = (dir / "data").string();
  const std::string password = "bench-password-1";
  const std::string user = "user0@bench.example";
  auto file_of = [&](long mib) { return dir / "www" / ("file-" + std::to_string(mib) + ".bin"); };
  const fs::path upload = dir / "upload.bin";
  for (long mib : sizes) write_random(file_of(mib), static_cast<std::size_t>(mib) << 20, 7 + static_cast<unsigned>(mib));
  write_random(upload, std::size_t{30} << 20, 8);

  if (run(MIRVAK_SEED_BIN_PATH,
          {"--tenant", "Bench", "--domain", "bench.example", "--mailboxes", "1", "--msgs-per-mailbox", "0",
           "--bytes-per-mailbox", "0", "--concurrency", "1"},
          {"MIRVAK_DATA_DIR=" + data, "MIRVAK_SEED_PASSWORD=" + password}, (dir / "seed.log").string(), kWithErr) != 0) {
    std::printf("mirvak-seed failed (see %s)\n", (dir / "seed.log").c_str());
    return 1;
  }
  const int http = free_port();
  const int dl = free_port();
  const int anchor = free_port();
  // MIRVAK_BENCH_MIRVAKD names another build's mirvakd to measure in its
  // place (an earlier tree, beside this one).
  const char* other = std::getenv("MIRVAK_BENCH_MIRVAKD");
  const std::string mirvakd = other && *other ? other : MIRVAKD_BIN_PATH;
  pid_t daemon = spawn(mirvakd, {},
                       free_listeners({"MIRVAK_DATA_DIR=" + data, "MIRVAK_JMAP_ADDR=127.0.0.1:" + std::to_string(http),
                                       "MIRVAK_LINK_DOMAIN=dl.bench", "MIRVAK_LINK_BASE_URL=http://dl.bench",
                                       "MIRVAK_LINK_ADDR=127.0.0.1:" + std::to_string(dl), "MIRVAK_LOG=warn",
                                       "NO_COLOR=1"}),
                       (dir / "mirvakd.log").string(), kWithErr);
  pid_t server = spawn("/usr/bin/python3", {"-m", "http.server", std::to_string(anchor), "--bind", "127.0.0.1",
                                            "--directory", (dir / "www").string()},
                       {}, (dir / "anchor.log").string(), kWithErr);
  int failures = 0;
  if (!wait_for_port(http) || !wait_for_port(dl) || !wait_for_port(anchor)) {
    std::printf("FAILED: a listener did not come up (see %s)\n", dir.c_str());
    ++failures;
  } else {
    const std::string auth = "-u '" + user + ":" + password + "' ";
    const std::string api = "http://127.0.0.1:" + std::to_string(http) + "/account/links";
    // A link to each file, made once.
    std::vector<std::string> tokens;
    for (long mib : sizes) {
      const std::string made = capture("curl -sS " + auth + "-F 'file=@" + file_of(mib).string() + "' " + api);
      const auto at = made.find("/d/");
      if (at == std::string::npos) {
        std::printf("FAILED: link creation: %s\n", made.substr(0, 300).c_str());
        ++failures;
        break;
      }
      tokens.push_back(made.substr(at + 3, made.find('"', at) - at - 3));
    }
    if (tokens.size() == sizes.size()) {
      const std::size_t n = sizes.size();
      std::vector<std::vector<double>> anchors(n), downloads(n), firsts(n);
      std::vector<double> creates;
      for (int i = 0; i < rounds; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
          const std::string name = file_of(sizes[k]).filename().string();
          anchors[k].push_back(timed("http://127.0.0.1:" + std::to_string(anchor) + "/" + name));
          double first = 0;
          downloads[k].push_back(
              timed("-H 'Host: dl.bench' http://127.0.0.1:" + std::to_string(dl) + "/d/" + tokens[k], &first));
          firsts[k].push_back(first);
        }
        creates.push_back(timed(auth + "-F 'file=@" + upload.string() + "' " + api));
      }
      auto failed = [](const std::vector<double>& v) {
        return std::any_of(v.begin(), v.end(), [](double t) { return t < 0; });
      };
      for (std::size_t k = 0; k < n; ++k)
        if (failed(anchors[k]) || failed(downloads[k])) ++failures;
      if (failed(creates)) ++failures;
      std::printf("links bench: %d rounds, data in %s\n", rounds, dir.c_str());
      for (std::size_t k = 0; k < n; ++k) {
        const double a = median(anchors[k]), d = median(downloads[k]);
        const double mb = static_cast<double>(sizes[k]);
        // The ratio of each round's pair, then their median.
        std::vector<double> ratios;
        for (int i = 0; i < rounds; ++i)
          if (anchors[k][i] > 0) ratios.push_back(downloads[k][i] / anchors[k][i]);
        std::printf("  %4ld MiB static file server (python3 http.server)  %8.4f s  %8.1f MiB/s\n", sizes[k], a,
                    a > 0 ? mb / a : 0);
        std::printf("  %4ld MiB link download (mirvakd /d/<token>)        %8.4f s  %8.1f MiB/s  (%.2fx the anchor's "
                    "time; per round %.2fx, %.0f %% of its rate)\n",
                    sizes[k], d, d > 0 ? mb / d : 0, a > 0 ? d / a : 0, median(ratios),
                    median(ratios) > 0 ? 100.0 / median(ratios) : 0);
        std::printf("  %4ld MiB link download, first byte                 %8.4f s\n", sizes[k], median(firsts[k]));
      }
      std::printf("  link creation, 30 MiB upload                       %8.3f s\n", median(creates));
    }
  }
  stop(server);
  stop(daemon);
  if (failures == 0) fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
